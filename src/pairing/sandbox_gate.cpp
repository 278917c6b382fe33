/*
 * Decides whether the sandbox may be used and writes runtime reachability into the bridge record;
 * a blocked gate takes the same recording path as other reports.
 */
#include "pairing/sandbox_gate.hpp"

#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "pairing/bridge_state_file.hpp"
#include "pairing/readiness_rules.hpp"

namespace didazur::pairing {

records::Status<> ensure_sandbox_ready(const SharedDesktopState& state, platform::EventSink& app, SandboxProbe& probe) {
  probe.probe_sandbox_readiness(state, app);
  // The probe leaves its findings in the shared state, so the record is copied only after it has
  // run.
  const auto record = state->with([](app::DesktopState& s) { return records::clone_bridge_state(s.bridge.record); });
  auto blocked = sandbox_gate_error(record);
  if (!blocked) return records::Done{};
  record_runtime_reachability(state, app, false, *blocked, probe.settings().env);
  return records::fail(std::move(*blocked));
}

void record_runtime_reachability(const SharedDesktopState& state, platform::EventSink& app, bool reachable,
                                 std::optional<std::string> error, const app::EnvReader& env) {
  // The lock is released before saving and announcing, both of which take the state themselves.
  state->with([&](app::DesktopState& s) {
    s.bridge.record = record_after_reachability(s.bridge.record, reachable, std::move(error), app::now_epoch_sec());
  });
  (void)save_bridge_state(state, env);
  app::emit_bridge_updated(state, app);
}

}  // namespace didazur::pairing
