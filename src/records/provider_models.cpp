/*
 * Flattens a provider's two optional lists into one sorted list of distinct, trimmed names.
 */
#include "records/provider_models.hpp"

#include <algorithm>

#include "records/unicode_text.hpp"

namespace didazur::records {

std::vector<std::string> provider_model_names(const ProviderModelsResponse& reply) {
  std::vector<std::string> names;
  for (const auto* list : {&reply.data, &reply.models}) {
    // An absent list is skipped, so a reply with neither gives an empty result.
    if (!*list) continue;
    for (const auto& entry : **list) {
      // A blank id is not replaced by the name.
      const auto& chosen = entry.id ? entry.id : entry.name;
      if (!chosen) continue;
      const std::string_view name = trim_unicode_whitespace(*chosen);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  // std::unique drops only adjacent repeats, so sorting has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace didazur::records
