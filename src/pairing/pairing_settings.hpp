#pragma once
// What the pairing area's commands are configured with at start-up: the
// shared checks, relay and runtime they run on, and the limits of the
// pairing flows. The defaults are the program's own; tests shorten them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "account/hosted_requests.hpp"
#include "app/device_identity.hpp"
#include "config/app_config.hpp"
#include "pairing/bridge_runtime.hpp"
#include "pairing/device_heartbeat.hpp"
#include "pairing/provider_probe.hpp"
#include "pairing/readiness_probe.hpp"
#include "pairing/relay_server.hpp"
#include "pairing/secure_tunnel.hpp"
#include "platform/http_client.hpp"

namespace didazur::pairing {

struct PairingFlowSettings {
  // The hosted API base of a disconnect when no pairing has stored one: the
  // origin the page is built with.
  std::string default_api_base = config::policy_origins().api;
  // Each of the two hosted pairing calls as a whole.
  std::chrono::milliseconds hosted_timeout{20000};
  // The disconnect's offline heartbeat as a whole.
  std::chrono::milliseconds offline_heartbeat_timeout{8000};
  // A longer hosted reply counts as one that could not be read.
  std::size_t reply_limit = account::hosted_reply_limit;
  // Proxies of the hosted calls.
  platform::EnvLookup env = platform::process_env;
  // Where the bridge file's folder comes from.
  app::EnvReader config_env = app::read_process_env;
};

struct PairingSettings {
  // The program's one readiness check: the commands, the gate and the
  // start-up probe share its lock.
  std::shared_ptr<SandboxProbe> sandbox_probe = std::make_shared<SandboxProbe>();
  // The program's one local relay; it runs from its first start to the end.
  std::shared_ptr<RelayServer> relay = std::make_shared<RelayServer>();
  ProviderProbeSettings provider_probe{};
  // The tunnel child and the heartbeat's stop flag, registered as a shared state.
  SharedBridgeRuntime bridge_runtime{};
  TunnelSettings tunnel{};
  HeartbeatSettings heartbeat{};
  PairingFlowSettings flow{};
  // Pairing, the hidden runtime session and the disconnect run one after
  // another, so a disconnect never interleaves with a pairing's store.
  std::shared_ptr<std::mutex> pairing_lock = std::make_shared<std::mutex>();
};

}  // namespace didazur::pairing
