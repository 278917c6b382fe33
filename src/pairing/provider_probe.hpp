#pragma once
// The model provider probe: does a provider answer at a base URL, and which
// models does it offer.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "records/command_results.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

struct ProviderProbeSettings {
  // Each candidate request as a whole: connecting, sending and the whole reply.
  std::chrono::milliseconds request_timeout{10000};
  // A model list is small; a longer reply counts as unreadable.
  std::size_t reply_limit = 16 * 1024 * 1024;
  platform::EnvLookup env = platform::process_env;
};

// Tries "{base}/v1/models", "{base}/models" and "{base}/api/tags" one after
// another and gives the first list that names a model, sorted without repeats.
records::Result<records::ProviderProbeResult> probe_model_provider(std::string_view base_url,
                                                                   const std::optional<std::string>& api_key,
                                                                   const ProviderProbeSettings& settings = {});

}  // namespace didazur::pairing
