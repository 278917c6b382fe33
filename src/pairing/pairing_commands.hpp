#pragma once
// The pairing area's page commands and what they share.

#include <memory>

#include "app/command_table.hpp"
#include "app/desktop_state.hpp"
#include "pairing/readiness_probe.hpp"
#include "records/bridge_status.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

struct PairingSettings {
  // The program's one readiness check: the commands, the gate and the
  // start-up probe share its lock.
  std::shared_ptr<SandboxProbe> sandbox_probe = std::make_shared<SandboxProbe>();
};

records::BridgeStatus bridge_status(const SharedDesktopState& state);

// A fresh check, then the status it left. Runs on the blocking pool.
records::Result<records::BridgeStatus> bridge_refresh_readiness(platform::EventSink& app,
                                                                const SharedDesktopState& state,
                                                                SandboxProbe& probe);

void register_pairing_commands(app::CommandTable& commands, const PairingSettings& settings);

}  // namespace didazur::pairing
