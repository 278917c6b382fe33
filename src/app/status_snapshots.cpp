/*
 * Maps the parts of the desktop state onto the status records, field by field, except for QA,
 * whose state already is its status record. The builders return values that share nothing with the
 * state by reference, so a caller can use them after releasing the lock. For the tunnel secret and
 * the provider key, only their presence is reported.
 */
#include "app/status_snapshots.hpp"

#include "records/unicode_text.hpp"

namespace didazur::app {

records::AuthStatus auth_status_snapshot(const DesktopState& state) {
  const AuthState& auth = state.auth;
  records::AuthStatus status;
  status.has_session = auth.session.has_value();
  // A session wins over a waiting link: with both present the status is "authenticated", while
  // pending_email is still filled in below.
  if (auth.session) {
    status.login_status = "authenticated";
    status.user_id = auth.session->user_id;
    status.email = auth.session->email;
    status.expires_at_epoch_sec = auth.session->expires_at_epoch_sec;
    status.received_at_epoch_sec = auth.session->received_at_epoch_sec;
  } else {
    // Without a session, the waiting link alone decides between the two remaining states.
    status.login_status = auth.pending_link ? "pending_magic_link" : "login_required";
  }
  if (auth.pending_link) status.pending_email = auth.pending_link->email;
  status.last_error = auth.last_error;
  status.last_event = auth.last_event;
  status.callback_url = auth_callback_url;
  status.callback_ready = auth.callback_ready;
  status.callback_port = auth.callback_port;
  status.callback_last_error = auth.callback_last_error;
  status.session_persistence = session_persistence;
  return status;
}

records::PairStatus pair_status_snapshot(const DesktopState& state) {
  const PairingState& pairing = state.pairing;
  records::PairStatus status;
  status.paired = pairing.paired;
  status.device_id = pairing.device_id;
  status.device_name = pairing.device_name;
  // Any stored secret counts, even an empty one; the key only when not blank.
  status.tunnel_secret_present = pairing.tunnel_secret.has_value();
  status.last_paired_at_epoch_sec = pairing.last_paired_at_epoch_sec;
  status.last_error = pairing.last_error;
  status.server_tunnel_url = pairing.server_tunnel_url;
  status.models = pairing.models;
  status.provider_base_url = pairing.provider_base_url;
  // A key of two spaces is reported as absent, as is no key at all; the test for a value comes
  // first because the dereference needs one.
  status.provider_api_key_present =
      pairing.provider_api_key && !records::trim_unicode_whitespace(*pairing.provider_api_key).empty();
  status.relay_local_url = pairing.relay_url;
  status.heartbeat_running = pairing.heartbeat_running;
  // The record uses another name for this flag, as it does for relay_url just above, so a rename
  // on one side has to be matched here.
  status.cloudflared_running = pairing.tunnel_running;
  return status;
}

records::QaStatus qa_status_snapshot(const DesktopState& state) { return state.qa; }

records::BridgeStatus bridge_status_snapshot(const DesktopState& state) {
  const records::BridgePersistedState& record = state.bridge.record;
  records::BridgeStatus status;
  status.setup_state = record.setup_state;
  status.restart_required = record.restart_required;
  status.virtualization_status = record.virtualization_status;
  status.diagnostics = record.diagnostics;
  status.runtime_reachability = record.runtime_reachability;
  status.last_runtime_reachable_at_epoch_sec = record.last_runtime_reachable_at_epoch_sec;
  status.last_runtime_error = record.last_runtime_error;
  status.bridge_version = record.bridge_version;
  status.runtime_version = record.runtime_version;
  // This flag and the tunnel address come from the live bridge state, not from the persisted
  // record that supplies the fields above.
  status.relay_started = state.bridge.relay_started;
  status.cloudflared_tunnel_url = state.bridge.tunnel_public_url;
  return status;
}

}  // namespace didazur::app
