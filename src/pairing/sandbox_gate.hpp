#pragma once
// The sandbox gate of pairing and of the hidden runtime session, and the one
// place where pairing, relay, tunnel, heartbeat and disconnect report whether
// the local model runtime is reachable.

#include <optional>
#include <string>

#include "app/desktop_state.hpp"
#include "pairing/readiness_probe.hpp"
#include "platform/shell.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

// Runs a fresh check on the calling thread; fails with the one sentence that
// tells the user what blocks the sandbox, which is also recorded as a failed
// reachability report.
records::Status<> ensure_sandbox_ready(const SharedDesktopState& state, platform::EventSink& app, SandboxProbe& probe);

// Updates the runtime fields and the setup state, saves and announces. Every
// caller gives an error text exactly when reachable is false. The caller must
// not hold the desktop-state lock.
void record_runtime_reachability(const SharedDesktopState& state, platform::EventSink& app, bool reachable,
                                 std::optional<std::string> error, const app::EnvReader& env = app::read_process_env);

}  // namespace didazur::pairing
