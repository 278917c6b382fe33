/*
 * Builds the desktop state for start-up from the device identity, the bridge record and a session
 * if one was found, then wraps it for sharing behind a lock. restore_session works on the bare
 * state without locking, so it fits before sharing or under the lock.
 */
#include "app/desktop_state.hpp"

namespace didazur::app {

records::QaStatus initial_qa_status() {
  records::QaStatus qa;
  qa.enabled = false;
  qa.status = "idle";
  qa.auto_fix_mode = "ask-first";
  qa.confidence_threshold = "medium";
  qa.run_mode = "manual";
  qa.notifications = "passive";
  qa.max_fix_attempts = 3;
  qa.loop_attempt_count = 0;
  return qa;
}

DesktopState initial_desktop_state(const DeviceIdentity& device,
                                   records::BridgePersistedState bridge_record,
                                   std::optional<records::RuntimeAuthSession> session) {
  DesktopState state;
  state.pairing.device_id = device.device_id;
  state.pairing.device_name = device.device_name;
  state.bridge.record = std::move(bridge_record);
  // Without a session the auth part keeps its defaults, and no restore event is recorded.
  if (session) restore_session(state, std::move(*session));
  return state;
}

void restore_session(DesktopState& state, records::RuntimeAuthSession session) {
  state.auth.session = std::move(session);
  state.auth.last_event = "Session restored from keychain";
  state.auth.last_error.reset();
}

SharedDesktopState share_desktop_state(DesktopState state) {
  return std::make_shared<platform::Locked<DesktopState>>(desktop_state_poisoned, std::move(state));
}

}  // namespace didazur::app
