#pragma once
// Ending this machine's service as a model runtime from its own side: the
// heartbeat and the tunnel stop, the hosted service hears one signed
// "offline" heartbeat, and the pairing is forgotten. The relay keeps running.

#include "app/desktop_state.hpp"
#include "pairing/pairing_settings.hpp"
#include "platform/shell.hpp"
#include "records/pair_status.hpp"
#include "records/result.hpp"

namespace didazur::pairing {

inline constexpr const char* runtime_disconnected_error = "Local runtime session disconnected.";

// Runs under the settings' pairing lock; answers the pairing status after it.
records::Result<records::PairStatus> disconnect_device_local(platform::EventSink& app,
                                                             const app::SharedDesktopState& state,
                                                             const SharedBridgeRuntime& runtime,
                                                             const PairingSettings& settings);

}  // namespace didazur::pairing
