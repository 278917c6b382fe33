#pragma once
// The sandbox readiness record of bridge-state.json and the facts of the
// last readiness probe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct BridgeDiagnosticsSnapshot {
  std::int64_t checked_at_epoch_sec = 0;
  std::string virtualization_status;
  std::optional<std::string> virtualization_detail;
  std::string wsl_status;
  std::optional<std::string> wsl_detail;
  bool requires_permission = false;
  bool restart_required = false;
  std::optional<bool> hypervisor_present;
  std::optional<bool> virtualization_firmware_enabled;
  std::optional<bool> vm_monitor_mode_extensions;
  std::optional<bool> second_level_address_translation;
  bool wsl_command_available = false;
  bool wsl_status_ok = false;
  std::optional<std::string> wsl_status_output;
  std::optional<std::string> lxss_manager_status;
  std::optional<std::string> vmcompute_status;
  std::optional<std::string> detection_error;
  bool operator==(const BridgeDiagnosticsSnapshot&) const = default;
};

constexpr auto describe(std::type_identity<BridgeDiagnosticsSnapshot>) {
  using R = BridgeDiagnosticsSnapshot;
  return record<R>("BridgeDiagnosticsSnapshot",
                   required("checkedAtEpochSec", &R::checked_at_epoch_sec),
                   required("virtualizationStatus", &R::virtualization_status),
                   optional("virtualizationDetail", &R::virtualization_detail),
                   required("wslStatus", &R::wsl_status),
                   optional("wslDetail", &R::wsl_detail),
                   required("requiresPermission", &R::requires_permission),
                   required("restartRequired", &R::restart_required),
                   optional("hypervisorPresent", &R::hypervisor_present),
                   optional("virtualizationFirmwareEnabled", &R::virtualization_firmware_enabled),
                   optional("vmMonitorModeExtensions", &R::vm_monitor_mode_extensions),
                   optional("secondLevelAddressTranslation", &R::second_level_address_translation),
                   required("wslCommandAvailable", &R::wsl_command_available),
                   required("wslStatusOk", &R::wsl_status_ok),
                   optional("wslStatusOutput", &R::wsl_status_output),
                   optional("lxssManagerStatus", &R::lxss_manager_status),
                   optional("vmcomputeStatus", &R::vmcompute_status),
                   optional("detectionError", &R::detection_error));
}

struct BridgePersistedState {
  std::uint8_t version = 0;
  std::string setup_state;
  bool restart_required = false;
  std::string virtualization_status;
  BridgeDiagnosticsSnapshot diagnostics;
  std::optional<std::int64_t> last_runtime_reachable_at_epoch_sec;
  std::string runtime_reachability;
  std::string bridge_version;
  std::optional<std::string> runtime_version;
  std::optional<std::string> last_runtime_error;
  std::int64_t updated_at_epoch_sec = 0;
  bool operator==(const BridgePersistedState&) const = default;
};

constexpr auto describe(std::type_identity<BridgePersistedState>) {
  using R = BridgePersistedState;
  return record<R>("BridgePersistedState",
                   required("version", &R::version),
                   required("setupState", &R::setup_state),
                   required("restartRequired", &R::restart_required),
                   required("virtualizationStatus", &R::virtualization_status),
                   required("diagnostics", &R::diagnostics),
                   optional("lastRuntimeReachableAtEpochSec", &R::last_runtime_reachable_at_epoch_sec),
                   required("runtimeReachability", &R::runtime_reachability),
                   required("bridgeVersion", &R::bridge_version),
                   optional("runtimeVersion", &R::runtime_version),
                   optional("lastRuntimeError", &R::last_runtime_error),
                   required("updatedAtEpochSec", &R::updated_at_epoch_sec));
}

inline constexpr std::string_view bridge_state_file_name = "bridge-state.json";
// The bridge's own version, which replaces whatever a loaded file holds.
inline constexpr std::string_view bridge_version = "0.1.0";

// `checkedAtEpochSec` 0 to `detectionError` 16; 17 for any other key.
std::size_t bridge_diagnostics_field_index(std::string_view key) noexcept;
// `version` 0 to `updatedAtEpochSec` 10; 11 for any other key.
std::size_t bridge_state_field_index(std::string_view key) noexcept;

// The record before any probe: nothing known, stamped with `now_epoch_sec`.
BridgePersistedState initial_bridge_state(std::int64_t now_epoch_sec);

// A whole copy, diagnostics included, for a save or a status taken outside the lock.
BridgePersistedState clone_bridge_state(const BridgePersistedState& state);

// The start-up load from bridge-state.json in `config_dir`: the record as read
// with the bridge's own version; the initial record stamped `now_epoch_sec`
// when the folder is unknown or the file is missing, unreadable or does not
// read. Silent, and never writes.
BridgePersistedState load_bridge_state(const std::optional<std::filesystem::path>& config_dir,
                                       std::int64_t now_epoch_sec);

}  // namespace didazur::records
