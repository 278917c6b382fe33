#pragma once
// Ports, addresses, periods and limits of the dev server, the preview proxy
// and the running-tools probe. Tests shorten or move them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace didazur::workspace {

// The app page's origin and the hosted service's web origin (a build setting).
std::vector<std::string> default_embed_origins();

struct RuntimeSettings {
  std::uint16_t proxy_port = 39151;
  // The forwarded request as a whole, body included.
  std::chrono::milliseconds forward_timeout{20000};
  std::size_t proxy_body_limit = 32 * 1024 * 1024;
  std::size_t proxy_answer_limit = 256 * 1024 * 1024;
  // The windows whose select-mode messages the overlay obeys and to which it
  // posts the selection.
  std::vector<std::string> embed_origins = default_embed_origins();
  // The watcher's pause between two passes, and its check of the dev server.
  std::chrono::milliseconds watch_period{2000};
  std::chrono::milliseconds ready_check_timeout{2000};
  // The running-tools probe's question to the local model runner.
  std::string ollama_tags_url = "http://127.0.0.1:11434/api/tags";
  std::chrono::milliseconds ollama_timeout{2000};
};

// A client for questions to loopback servers: the time-out of the whole
// request, and never a proxy from the environment.
platform::HttpClientOptions loopback_http_options(std::chrono::milliseconds timeout);

}  // namespace didazur::workspace
