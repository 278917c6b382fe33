/*
 * Supplies the readiness record at start-up, either as the file held it or in its initial form, so
 * the caller gets a whole record in both cases. The two index functions look keys up in the
 * describe lists.
 */
#include "records/bridge_persisted_state.hpp"

#include "records/file_store.hpp"

namespace didazur::records {

std::size_t bridge_diagnostics_field_index(std::string_view key) noexcept {
  return field_index<BridgeDiagnosticsSnapshot>(key);
}

std::size_t bridge_state_field_index(std::string_view key) noexcept { return field_index<BridgePersistedState>(key); }

BridgePersistedState initial_bridge_state(std::int64_t now_epoch_sec) {
  // Members not set below keep their declared defaults, so diagnostics.checked_at_epoch_sec stays
  // 0.
  BridgePersistedState state;
  state.version = 1;
  state.setup_state = "checking_system";
  state.virtualization_status = "unknown";
  state.diagnostics.virtualization_status = "unknown";
  state.diagnostics.wsl_status = "unknown";
  state.runtime_reachability = "unknown";
  state.bridge_version = bridge_version;
  state.updated_at_epoch_sec = now_epoch_sec;
  return state;
}

BridgePersistedState clone_bridge_state(const BridgePersistedState& state) { return state; }

BridgePersistedState load_bridge_state(const std::optional<std::filesystem::path>& config_dir,
                                       std::int64_t now_epoch_sec) {
  if (!config_dir) return initial_bridge_state(now_epoch_sec);
  auto read = load_record_file<BridgePersistedState>(*config_dir / bridge_state_file_name);
  if (!read) return initial_bridge_state(now_epoch_sec);
  BridgePersistedState state = std::move(*read);
  // Only this member is replaced: a file holding 0.0.9 comes back with 0.1.0 but keeps its own
  // version and update time.
  state.bridge_version = bridge_version;
  return state;
}

}  // namespace didazur::records
