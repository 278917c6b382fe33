#include "pairing/pairing_commands.hpp"

#include <exception>
#include <string>

#include "app/status_snapshots.hpp"

namespace didazur::pairing {

records::BridgeStatus bridge_status(const SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) { return app::bridge_status_snapshot(s); });
}

records::Result<records::BridgeStatus> bridge_refresh_readiness(platform::EventSink& app,
                                                                const SharedDesktopState& state,
                                                                SandboxProbe& probe) {
  try {
    probe.probe_sandbox_readiness(state, app);
  } catch (const std::exception& e) {
    return records::fail("Bridge readiness check failed: " + std::string(e.what()));
  }
  return bridge_status(state);
}

void register_pairing_commands(app::CommandTable& commands, const PairingSettings& settings) {
  using app::state;
  const auto desktop = state<SharedDesktopState>("state");

  commands.task("bridge_status", [](SharedDesktopState s) { return bridge_status(s); }, desktop);

  // The check waits on a child process: the blocking pool keeps the workers free.
  commands.blocking(
      "bridge_refresh_readiness",
      [probe = settings.sandbox_probe](platform::AppHandle& app, SharedDesktopState s) {
        return bridge_refresh_readiness(app, s, *probe);
      },
      app::app, desktop);
}

}  // namespace didazur::pairing
