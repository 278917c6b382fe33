#pragma once
// bridge-state.json: where it lives and how start-up restores it.

#include <cstdint>
#include <string>

#include "app/device_identity.hpp"
#include "records/bridge_persisted_state.hpp"
#include "records/result.hpp"

namespace didazur::app {

inline constexpr const char* bridge_version = "0.1.0";

// The record before any readiness check, stamped with the given time.
records::BridgePersistedState initial_bridge_state(std::int64_t now);

// APPDATA/Brelna/Didazur/bridge-state.json when APPDATA is set (even empty),
// else <home>/.brelna/connect/bridge-state.json with USERPROFILE, then HOME.
records::Result<std::string> bridge_state_path(const EnvReader& env);

// The file's record with bridgeVersion "0.1.0", or the initial record for
// now when the path, the file or its content is unusable. Writes nothing.
records::BridgePersistedState restore_bridge_state(const EnvReader& env, std::int64_t now);

}  // namespace didazur::app
