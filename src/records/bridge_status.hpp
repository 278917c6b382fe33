#pragma once
// The sandbox readiness, relay and tunnel status: reply of bridge_status and
// bridge_refresh_readiness, payload of "brelna://bridge-updated". It is not the
// persisted record: no version or update time, the relay and tunnel added, and
// reachability before its time, the runtime error before the bridge version.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/bridge_persisted_state.hpp"
#include "records/record.hpp"

namespace didazur::records {

struct BridgeStatus {
  std::string setup_state;
  bool restart_required = false;
  std::string virtualization_status;
  BridgeDiagnosticsSnapshot diagnostics;
  std::string runtime_reachability;
  std::optional<std::int64_t> last_runtime_reachable_at_epoch_sec;
  std::optional<std::string> last_runtime_error;
  std::string bridge_version;
  std::optional<std::string> runtime_version;
  bool relay_started = false;
  std::optional<std::string> cloudflared_tunnel_url;
  bool operator==(const BridgeStatus&) const = default;
};

constexpr auto describe(std::type_identity<BridgeStatus>) {
  using R = BridgeStatus;
  return record<R>("BridgeStatus",
                   required("setupState", &R::setup_state),
                   required("restartRequired", &R::restart_required),
                   required("virtualizationStatus", &R::virtualization_status),
                   required("diagnostics", &R::diagnostics),
                   required("runtimeReachability", &R::runtime_reachability),
                   optional("lastRuntimeReachableAtEpochSec", &R::last_runtime_reachable_at_epoch_sec),
                   optional("lastRuntimeError", &R::last_runtime_error),
                   required("bridgeVersion", &R::bridge_version),
                   optional("runtimeVersion", &R::runtime_version),
                   required("relayStarted", &R::relay_started),
                   optional("cloudflaredTunnelUrl", &R::cloudflared_tunnel_url));
}

}  // namespace didazur::records
