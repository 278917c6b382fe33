/*
 * Supplies the default embed origins and the client options for loopback requests.
 */
#include "workspace/runtime_settings.hpp"

#include "platform/window_shell.hpp"

namespace didazur::workspace {

std::vector<std::string> default_embed_origins() {
  return {std::string(platform::kPageOrigin), DIDAZUR_HOSTED_WEB_ORIGIN};
}

platform::HttpClientOptions loopback_http_options(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  // Reports each variable as unset, so HTTP_PROXY and its like cannot divert these requests.
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return options;
}

}  // namespace didazur::workspace
