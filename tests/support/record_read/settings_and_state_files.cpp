/*
 * Registers the workspace settings and the bridge's state; the diagnostics snapshot has its own
 * name and can be read alone.
 */
#include "records/bridge_persisted_state.hpp"
#include "records/workspace_settings.hpp"

#include "support/record_read/registry.hpp"

namespace {

using namespace didazur::records;

const didazur::test_support::RecordFamily settings_and_state_files([](didazur::test_support::RecordRegistry& r) {
  r.add<WorkspaceSettings>();
  r.add<BridgeDiagnosticsSnapshot>();
  r.add<BridgePersistedState>();
});

}  // namespace
