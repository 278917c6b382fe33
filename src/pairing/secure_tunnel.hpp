#pragma once
// The secure relay tunnel: the outside tunnel program run as a child with the
// relay's local URL, its output read until it prints the public address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/desktop_state.hpp"
#include "app/device_identity.hpp"
#include "platform/child_process.hpp"
#include "pairing/bridge_runtime.hpp"
#include "platform/shell.hpp"

namespace didazur::pairing {

using app::SharedDesktopState;

// The domain of the tunnel service's quick-tunnel addresses.
inline constexpr const char* tunnel_domain = "trycloudflare.com";
inline constexpr const char* tunnel_exited_error = "The secure relay tunnel exited.";
inline constexpr const char* tunnel_timeout_error = "Timed out while waiting for the secure relay tunnel.";

struct TunnelSettings {
  // Looked up on the PATH unless it holds a "/".
  std::string program = "cloudflared";
  std::chrono::milliseconds address_wait{18000};
  std::string domain = tunnel_domain;
  // Set in the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> child_env{};
  // Where the bridge file's folder comes from.
  app::EnvReader config_env = app::read_process_env;
};

// The public address of the tunnel, or nothing when none could be opened.
// Never fails; a held tunnel's address is given again without a new start.
std::optional<std::string> start_secure_tunnel(const SharedBridgeRuntime& runtime, const std::string& relay_url,
                                               const SharedDesktopState& state, platform::EventSink& app,
                                               const TunnelSettings& settings = {});

// Ends a held tunnel program, clears the tunnel fields, saves and announces.
void stop_secure_tunnel(const SharedBridgeRuntime& runtime, const SharedDesktopState& state, platform::EventSink& app,
                        const app::EnvReader& config_env = app::read_process_env);

// The https address under the domain that the line prints, if any.
std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain = tunnel_domain);

}  // namespace didazur::pairing
