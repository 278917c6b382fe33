#pragma once
// Pairing this machine with the signed-in account as a model runtime: the
// pairing flow (gate, relay, provider probe, tunnel, the two hosted calls,
// then the heartbeat), and the hidden agent runtime session, which runs the
// same flow from the stored settings unless a pairing is already in force.

#include <optional>
#include <string>
#include <vector>

#include "app/desktop_state.hpp"
#include "pairing/pairing_settings.hpp"
#include "platform/shell.hpp"
#include "records/command_results.hpp"
#include "records/pair_status.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

using app::SharedDesktopState;

inline constexpr const char* pair_login_required = "Login required before pairing a device";
inline constexpr const char* runtime_login_required = "Login required before preparing the Kipo runtime";

struct PairDeviceArgs {
  std::string api_base_url;
  std::string provider_base_url;
  std::string device_name;
  std::optional<std::string> preferred_model;
};

// The offered model list: the preferred model (trimmed; blank means none)
// moved to the front, or put there when the list lacks it.
std::vector<std::string> offer_preferred_model(std::vector<std::string> models,
                                               const std::optional<std::string>& preferred);

// Runs under the settings' pairing lock.
records::Result<records::PairDeviceResult> pair_device_secure(platform::EventSink& app,
                                                              const SharedDesktopState& state,
                                                              const SharedBridgeRuntime& runtime,
                                                              const PairingSettings& settings,
                                                              const PairDeviceArgs& args);

// Runs under the settings' pairing lock; answers the pairing status.
records::Result<records::PairStatus> ensure_runtime_session_hidden(platform::EventSink& app,
                                                                   const SharedDesktopState& state,
                                                                   const SharedBridgeRuntime& runtime,
                                                                   const PairingSettings& settings,
                                                                   const std::string& api_base_url);

}  // namespace didazur::pairing
