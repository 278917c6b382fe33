#pragma once
// What the account tests share: a desktop state, a recording application
// handle, an in-memory credential store, and readers of what they hold.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "account/account_settings.hpp"
#include "app/desktop_state.hpp"
#include "records/auth_status.hpp"
#include "recording_app/recording_app.hpp"
#include "support/fakes/fake_credential_store.hpp"
#include "support/fakes/fake_signin_service.hpp"

namespace didazur::account {

class AccountFixture {
 public:
  AccountFixture();

  AccountSettings settings() {
    return {.credentials = &store,
            .callback_port = 0,
            .signin_timeout = std::chrono::seconds(5),
            .capture_confirm_timeout = std::chrono::seconds(5)};
  }

  records::AuthStatus status() const;
  // The statuses announced with "brelna://auth-updated", oldest first.
  std::vector<records::AuthStatus> auth_events() const;
  std::vector<std::string> event_names() const;
  std::optional<std::string> stored_entry() const;
  void sign_in_as(std::string access_token, std::optional<std::string> email = std::nullopt);

  app::SharedDesktopState state;
  testing::RecordingApp app;
  testing::FakeCredentialStore store;
};

// A JWT-shaped token whose payload is the given JSON text; no sign-in
// service accepts its signature.
std::string token_with_payload(std::string_view payload_json);

// The magic link that service sent to that address, as the state keeps it.
app::PendingMagicLink link_sent_by(const testing::FakeSigninService& service, std::string email = "ada@example.com");

// An access token the service issued, valid for an hour, for a user it
// knows by that id (and e-mail, added when new); the token's e-mail claim
// may spell it otherwise.
std::string issued_token(testing::FakeSigninService& service, const std::string& user_id, const std::string& email,
                         std::optional<std::string> email_claim = std::nullopt);

// A port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace didazur::account
