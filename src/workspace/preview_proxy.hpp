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

// inject_selection_overlay for a page that passes on piece by piece: feed
// gives what can go out now, finish the rest. Everything before the last
// "</body>" seen so far goes out at once; past 1 MiB after a "</body>" that
// one is let go, so a page with that much after its last one gets the
// overlay at its end.
class SelectionOverlayStream {
 public:
  explicit SelectionOverlayStream(const std::vector<std::string>& embed_origins);
  std::string feed(std::string_view bytes);
  std::string finish();

 private:
  static constexpr std::string_view kBodyEnd = "</body>";
  static constexpr std::size_t kHeldTail = 1024 * 1024;
  static std::size_t complete_utf8(std::string_view text);
  static std::size_t possible_start(std::string_view text);

  std::string script_;
  std::string partial_;  // an unfinished UTF-8 sequence at the end
  std::string held_;     // from the last "</body>", or what may begin one
  std::string marker_tail_;
  bool marked_ = false;
};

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
