#pragma once
// The signed-in session: built from what the sign-in service returned, kept in
// the desktop state and as compact JSON in the credential store, deleted on
// sign-out and read back at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_state.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell.hpp"
#include "records/runtime_auth_session.hpp"

namespace didazur::account {

// What a sign-in found; store_auth_session turns it into the session.
struct SignedInTokens {
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::string> token_type{};
  std::optional<std::int64_t> expires_at_epoch_sec{};
  std::optional<std::string> user_id{};
  std::optional<std::string> email{};
  // The user id and e-mail are the sign-in service's own answer about the
  // token: they win over its claims.
  bool identity_confirmed = false;
};

// expires_at when given, else now + expires_in (now when it is 0 or less),
// else none.
std::optional<std::int64_t> session_expiry_epoch_sec(std::optional<std::int64_t> expires_at,
                                                     std::optional<std::int64_t> expires_in, std::int64_t now);

// Every piece between full stops, empty ones included.
std::vector<std::string_view> split_dot_parts(std::string_view text);

// A text claim of the access token's payload (decoded, never verified),
// trimmed; absent when the token, payload or claim is not usable.
std::optional<std::string> access_token_claim(std::string_view access_token, std::string_view claim);

// The session as it will be stored: the token's "sub" and "email" claims win
// over the given user and e-mail unless these were confirmed; no token type
// means "bearer".
records::RuntimeAuthSession build_auth_session(const SignedInTokens& tokens, std::int64_t received_at);

// Writes the session's entry; an empty text, or the failure to record as the
// auth last error ("Keyring init failed: {}", "Keyring save failed: {}").
std::string write_stored_session(platform::CredentialStore& store, const records::RuntimeAuthSession& session);

// Builds and keeps the session (also when the store refuses it, which then
// shows as the auth last error), clears the pending magic-link e-mail, sets
// the last event and emits "brelna://auth-updated".
void store_auth_session(platform::EventSink& app, const app::SharedDesktopState& state,
                        platform::CredentialStore& store, const SignedInTokens& tokens, std::string_view event_text);

// Removes the entry; every failure is ignored.
void delete_stored_session(platform::CredentialStore& store);

// The session of the entry, or nothing when it cannot be read or parsed.
std::optional<records::RuntimeAuthSession> read_stored_session(platform::CredentialStore& store);

}  // namespace didazur::account
