#pragma once
// The pairing area's page commands and what they share.

#include <memory>

#include "app/command_table.hpp"
#include "app/desktop_state.hpp"
#include "pairing/pairing_settings.hpp"
#include "records/bridge_status.hpp"
#include "records/json/value.hpp"
#include "records/pair_status.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

records::BridgeStatus bridge_status(const SharedDesktopState& state);

// A fresh check, then the status it left. Runs on the blocking pool.
records::Result<records::BridgeStatus> bridge_refresh_readiness(platform::EventSink& app,
                                                                const SharedDesktopState& state,
                                                                SandboxProbe& probe);

records::PairStatus pair_status(const SharedDesktopState& state);

// Stores the provider's base URL, key and preferred model, makes sure the
// relay runs (a start failure is only recorded) and announces the pairing
// status. Gives {"baseUrl": the stored base, "ok": true}.
records::Result<records::json::Value> save_provider_config(platform::EventSink& app, const SharedDesktopState& state,
                                                           RelayServer& relay, const std::string& base_url,
                                                           const std::optional<std::string>& api_key,
                                                           const std::optional<std::string>& model);

void register_pairing_commands(app::CommandTable& commands, const PairingSettings& settings);

}  // namespace didazur::pairing
