/*
 * Holds the facts of the session and the state of the callback in one flat record with its JSON
 * keys. Identity, times and errors are optional, so a status without a session can leave them out.
 * The members are independent: nothing here keeps has_session in step with login_status, user_id
 * or the expiry, so whoever fills the record must set them together.
 */
#pragma once
// The sign-in status: reply of auth_status and auth_sign_out, payload of
// "brelna://auth-updated".

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct AuthStatus {
  bool has_session = false;
  std::string login_status;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  // Absent means no time is given; 0 would be a real moment, the start of 1970.
  std::optional<std::int64_t> expires_at_epoch_sec;
  std::optional<std::int64_t> received_at_epoch_sec;
  std::optional<std::string> pending_email;
  std::optional<std::string> last_error;
  std::optional<std::string> last_event;
  std::string callback_url;
  bool callback_ready = false;
  // Starts at 0 and cannot be absent, so read it together with callback_ready.
  std::uint16_t callback_port = 0;
  // Separate from last_error, so both can be reported at once.
  std::optional<std::string> callback_last_error;
  std::string session_persistence;
  bool operator==(const AuthStatus&) const = default;
};

constexpr auto describe(std::type_identity<AuthStatus>) {
  using R = AuthStatus;
  return record<R>("AuthStatus",
                   required("hasSession", &R::has_session),
                   required("loginStatus", &R::login_status),
                   optional("userId", &R::user_id),
                   optional("email", &R::email),
                   optional("expiresAtEpochSec", &R::expires_at_epoch_sec),
                   optional("receivedAtEpochSec", &R::received_at_epoch_sec),
                   optional("pendingEmail", &R::pending_email),
                   optional("lastError", &R::last_error),
                   optional("lastEvent", &R::last_event),
                   required("callbackUrl", &R::callback_url),
                   required("callbackReady", &R::callback_ready),
                   required("callbackPort", &R::callback_port),
                   optional("callbackLastError", &R::callback_last_error),
                   required("sessionPersistence", &R::session_persistence));
}

}  // namespace didazur::records
