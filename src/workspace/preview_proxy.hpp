#pragma once
// The preview proxy: a loopback HTTP server in front of the dev server.
// Every request goes to the current upstream URL; HTML answers get the
// selection overlay, every answer is marked not cacheable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_server.hpp"
#include "records/result.hpp"
#include "workspace/runtime_settings.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace {

// The overlay script with the origins it answers to.
std::string selection_overlay_script(const std::vector<std::string>& embed_origins);

// The page with the overlay before its last "</body>" (at the end without
// one); unchanged when it already holds the overlay's marker.
std::string inject_selection_overlay(std::string_view page, const std::vector<std::string>& embed_origins);

// The bound listener of the proxy, not yet served.
struct PreviewProxyListener {
  std::unique_ptr<platform::LoopbackServer> server;
  std::shared_ptr<void> slot;
  std::uint16_t port() const;
};

// Binds the listener on 127.0.0.1 and the configured port. Error: the
// system's text.
records::Result<PreviewProxyListener> bind_preview_proxy(const RuntimeSettings& settings);

// Builds the forwarding client and serves the listener on its own thread for
// the rest of the runtime's life. When the client cannot be built, the proxy
// error is set and the listener closes.
void run_preview_proxy(const SharedWorkspaceRuntime& runtime, const RuntimeSettings& settings,
                       PreviewProxyListener listener);

}  // namespace didazur::workspace
