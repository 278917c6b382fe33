#pragma once
// A local model provider's model list: entries under `data` or `models`, each
// named by `id` or `name`. Read from the reply body's bytes.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace didazur::records {

struct ProviderModelEntry {
  std::optional<std::string> name;
  std::optional<std::string> id;
  bool operator==(const ProviderModelEntry&) const = default;
};

constexpr auto describe(std::type_identity<ProviderModelEntry>) {
  using R = ProviderModelEntry;
  return record<R>("ProviderModelEntry", optional("name", &R::name), optional("id", &R::id));
}

struct ProviderModelsResponse {
  std::optional<std::vector<ProviderModelEntry>> models;
  std::optional<std::vector<ProviderModelEntry>> data;
  bool operator==(const ProviderModelsResponse&) const = default;
};

constexpr auto describe(std::type_identity<ProviderModelsResponse>) {
  using R = ProviderModelsResponse;
  return record<R>("ProviderModelsResponse", optional("models", &R::models), optional("data", &R::data));
}

// The reply's model names: `data` entries, then `models` entries; each entry's
// `id`, else its `name`, trimmed, skipped when blank; sorted in byte order
// without repeats. Empty when the reply names no model.
std::vector<std::string> provider_model_names(const ProviderModelsResponse& reply);

}  // namespace didazur::records
