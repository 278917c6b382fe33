#pragma once
// The central mutable record of the native side and its one lock. Sign-in,
// pairing and provider, sandbox readiness and QA keep their state here; the
// status records are copies taken under the lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/device_identity.hpp"
#include "platform/locked.hpp"
#include "records/bridge_persisted_state.hpp"
#include "records/qa_status.hpp"
#include "records/runtime_auth_session.hpp"

namespace didazur::app {

inline constexpr const char* default_provider_base_url = "http://127.0.0.1:11434";
inline constexpr const char* default_relay_url = "http://127.0.0.1:8788";
inline constexpr std::uint16_t auth_callback_port = 38965;
inline constexpr const char* auth_callback_url = "http://127.0.0.1:38965/auth/callback";

// Device, pairing and model provider (reported as PairStatus).
struct PairingState {
  std::string device_id;
  std::string device_name;
  bool paired = false;
  std::optional<std::int64_t> last_paired_at_epoch_sec;
  std::vector<std::string> models;
  std::optional<std::string> last_error;
  std::optional<std::string> tunnel_secret;
  std::optional<std::string> server_tunnel_url;
  std::optional<std::string> provider_base_url = std::string(default_provider_base_url);
  std::optional<std::string> provider_api_key;
  std::optional<std::string> relay_url = std::string(default_relay_url);
  // The API base of the last pairing, for the heartbeats and the disconnect.
  std::optional<std::string> pairing_api_base;
  bool heartbeat_running = false;
  bool tunnel_running = false;
};

// QA settings, counters and the last run: kept as the QaStatus record itself,
// so its status snapshot is a copy.
records::QaStatus initial_qa_status();

// Sandbox readiness, relay and tunnel (reported as BridgeStatus).
struct BridgeState {
  records::BridgePersistedState record;
  std::optional<std::string> tunnel_public_url;
  bool relay_started = false;
};

// A magic link that waits for its session: the address it went to, and the
// sign-in service that sent it, which confirms the session it leads to.
struct PendingMagicLink {
  std::string email{};
  std::string supabase_url{};
  std::string anon_key{};
  bool operator==(const PendingMagicLink&) const = default;
};

// Sign-in (reported as AuthStatus).
struct AuthState {
  std::optional<records::RuntimeAuthSession> session;
  std::optional<PendingMagicLink> pending_link;
  std::optional<std::string> last_error;
  std::optional<std::string> last_event;
  std::optional<std::string> callback_last_error;
  std::uint16_t callback_port = auth_callback_port;
  bool callback_ready = false;
};

struct DesktopState {
  PairingState pairing;
  records::QaStatus qa = initial_qa_status();
  BridgeState bridge;
  AuthState auth;
};

using SharedDesktopState = std::shared_ptr<platform::Locked<DesktopState>>;

inline constexpr const char* desktop_state_poisoned = "desktop state lock poisoned";

// The state at start-up, before it is shared: the device identity, the
// bridge record restored or initial, and the restored session if any.
DesktopState initial_desktop_state(const DeviceIdentity& device,
                                   records::BridgePersistedState bridge_record,
                                   std::optional<records::RuntimeAuthSession> session);

// Takes the session read back from the credential store as the signed-in one.
void restore_session(DesktopState& state, records::RuntimeAuthSession session);

SharedDesktopState share_desktop_state(DesktopState state);

}  // namespace didazur::app
