#pragma once
// bridge-state.json: where it lives and its save. The record is read once at
// start-up (records::load_bridge_state) and afterwards only rewritten.

#include <filesystem>

#include "app/desktop_state.hpp"
#include "app/device_identity.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

using app::SharedDesktopState;

// Computed at every call. Error: "Unable to resolve app state directory".
records::Result<std::filesystem::path> bridge_state_path(const app::EnvReader& env = app::read_process_env);

// Writes the bridge record as it stands. Saves run one at a time and each
// copies the record inside that turn, so an older record never replaces a
// newer file. The caller must not hold the desktop-state lock. A failure
// changes nothing in memory; its text is given back only for the log.
records::Status<> save_bridge_state(const SharedDesktopState& state, const app::EnvReader& env = app::read_process_env);

}  // namespace didazur::pairing
