/*
 * Turns what a sign-in returned into one session record and keeps it in two places: the shared
 * desktop state and a single credential-store entry. store_auth_session drives the whole path: it
 * builds the record, writes the entry, moves the record into the state, then emits the update.
 * Writing, reading and deleting share the same service and account names, and writing and reading
 * the same record type, so changing either cuts off entries already stored. A failed write comes
 * back as text, a failed read as no session.
 */
#include "account/stored_session.hpp"

#include <limits>

#include "account/account_settings.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "records/unicode_text.hpp"
#include "platform/encoding.hpp"
#include "records/json/reader.hpp"
#include "records/record.hpp"

namespace didazur::account {

// With now at 1000, an expires_in of 3600 gives 4600, and 0 or -5 gives 1000, which is already
// expired. An expires_at is passed on unchecked, even when it lies in the past.
std::optional<std::int64_t> session_expiry_epoch_sec(std::optional<std::int64_t> expires_at,
                                                     std::optional<std::int64_t> expires_in, std::int64_t now) {
  if (expires_at) return expires_at;
  if (!expires_in) return std::nullopt;
  if (*expires_in <= 0) return now;
  // A lifetime past the end of time saturates instead of wrapping round.
  if (*expires_in > std::numeric_limits<std::int64_t>::max() - now) return std::numeric_limits<std::int64_t>::max();
  // Cannot overflow after the check above. That check's own subtraction needs now to be 0 or more,
  // which now_epoch_sec guarantees.
  return now + *expires_in;
}

// "a..b" gives "a", "" and "b"; an empty text gives one empty piece, so the result always has at
// least one element. The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_dot_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    // Without a further stop, dot is npos and substr takes the whole remainder as the last piece.
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::string> access_token_claim(std::string_view access_token, std::string_view claim) {
  const auto parts = split_dot_parts(access_token);
  // The payload is the second piece, so one stop is enough; a missing signature piece does not
  // matter here.
  if (parts.size() < 2) return std::nullopt;
  const auto payload = platform::base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  auto parsed = records::parse_json_value(*payload, records::TextForm::Bytes);
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  const auto& object = parsed.value();
  auto it = object.find(claim);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  const std::string_view trimmed = records::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  // trimmed points into the parsed JSON, which ends with this call, so the text is copied out.
  return std::string(trimmed);
}

records::RuntimeAuthSession build_auth_session(const SignedInTokens& tokens, std::int64_t received_at) {
  records::RuntimeAuthSession session;
  session.access_token = tokens.access_token;
  session.refresh_token = tokens.refresh_token;
  session.token_type = tokens.token_type.value_or("bearer");
  session.expires_at_epoch_sec = tokens.expires_at_epoch_sec;
  session.user_id = tokens.user_id;
  session.email = tokens.email;
  // Each claim is taken on its own: a missing or blank one leaves the given value in place rather
  // than clearing it.
  if (!tokens.identity_confirmed) {
    if (auto sub = access_token_claim(tokens.access_token, "sub")) session.user_id = std::move(sub);
    if (auto email = access_token_claim(tokens.access_token, "email")) session.email = std::move(email);
  }
  session.received_at_epoch_sec = received_at;
  return session;
}

std::string write_stored_session(platform::CredentialStore& store, const records::RuntimeAuthSession& session) {
  const auto written = store.write(auth_session_service, auth_session_account, records::write_compact(session));
  switch (written.status) {
    // The empty text is the success signal that store_auth_session tests for.
    case platform::CredentialStatus::ok: return {};
    case platform::CredentialStatus::unavailable: return "Keyring init failed: " + written.message;
    case platform::CredentialStatus::not_found:
    case platform::CredentialStatus::failed: break;
  }
  return "Keyring save failed: " + written.message;
}

void store_auth_session(platform::EventSink& app, const app::SharedDesktopState& state,
                        platform::CredentialStore& store, const SignedInTokens& tokens, std::string_view event_text) {
  records::RuntimeAuthSession session = build_auth_session(tokens, app::now_epoch_sec());
  // The store is written before the lock is taken; its failure does not undo the sign-in.
  std::string store_error = write_stored_session(store, session);
  // The session is moved from here, so the store write, which still needs it, has to come first.
  state->with([&](app::DesktopState& s) {
    s.auth.session = std::move(session);
    s.auth.pending_link.reset();
    if (store_error.empty()) {
      s.auth.last_error.reset();
    } else {
      s.auth.last_error = std::move(store_error);
    }
    s.auth.last_event = std::string(event_text);
  });
  // Comes after the update has finished, so listeners are told of a state that already holds the
  // new session.
  app::emit_auth_updated(state, app);
}

void delete_stored_session(platform::CredentialStore& store) {
  (void)store.remove(auth_session_service, auth_session_account);
}

std::optional<records::RuntimeAuthSession> read_stored_session(platform::CredentialStore& store) {
  const auto entry = store.read(auth_session_service, auth_session_account);
  // A missing entry and a store that cannot be read look the same to the caller: not signed in.
  if (!entry.ok()) return std::nullopt;
  auto session = records::read_json_record<records::RuntimeAuthSession>(entry.secret, records::TextForm::Bytes);
  if (!session) return std::nullopt;
  return std::move(session).value();
}

}  // namespace didazur::account
