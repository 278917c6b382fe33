#pragma once
// The device heartbeat: while paired, a loop on a thread of its own posts one
// signed "online" report to the hosted service per period and records the
// outcome as the pairing's last error and the runtime's reachability.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/desktop_state.hpp"
#include "app/device_identity.hpp"
#include "pairing/bridge_runtime.hpp"
#include "platform/http_client.hpp"
#include "platform/shell.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

using app::SharedDesktopState;

inline constexpr const char* heartbeat_path = "/internal/ollama/heartbeat";

struct HeartbeatSettings {
  // From the end of one pass to the next.
  std::chrono::milliseconds period{30000};
  // The whole request.
  std::chrono::milliseconds timeout{15000};
  // The reply is not used; this much of it is read at most.
  std::size_t reply_limit = 64 * 1024;
  // Proxies of the request.
  platform::EnvLookup env = platform::process_env;
  // Where the bridge file's folder comes from.
  app::EnvReader config_env = app::read_process_env;
};

// Whole seconds as milliseconds in decimal, held at the signed 64-bit bounds:
// the text always ends in "000".
std::string heartbeat_timestamp(std::int64_t epoch_sec);

// POSTs the signed body to api_base + heartbeat_path with a client already
// built; fails only when no answer arrived (the HTTP client's text). The
// reply's body is read up to reply_limit.
records::Result<platform::HttpResponse> post_signed_heartbeat(const platform::HttpClient& client,
                                                              const std::string& api_base,
                                                              const std::string& timestamp,
                                                              const std::string& signature,
                                                              const records::json::Value& body,
                                                              std::size_t reply_limit);

// post_signed_heartbeat with a client of the settings' time-out; a client
// that cannot be built is a failure too.
records::Result<platform::HttpResponse> send_device_heartbeat(const std::string& api_base,
                                                              const std::string& timestamp,
                                                              const std::string& signature,
                                                              const records::json::Value& body,
                                                              const HeartbeatSettings& settings);

// Tells the running loop, if any, to end; what it still learns is dropped.
void end_current_heartbeat(const SharedBridgeRuntime& runtime);

// Replaces a running loop by a new one whose first pass runs at once.
// api_base is normalised already.
void start_heartbeat(const SharedBridgeRuntime& runtime, const SharedDesktopState& state, platform::EventSink& app,
                     const std::string& api_base, const HeartbeatSettings& settings = {});

// Stops the running loop, if any; saves the bridge state and announces.
void stop_heartbeat(const SharedBridgeRuntime& runtime, const SharedDesktopState& state, platform::EventSink& app,
                    const app::EnvReader& config_env = app::read_process_env);

}  // namespace didazur::pairing
