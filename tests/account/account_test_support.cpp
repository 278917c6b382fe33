/*
 * Sets up a desktop state for account tests and reads back what the tested code left behind. The
 * fixture's readers cover the three places an outcome shows: the shared state, the recorded events
 * and the credential store. The free functions supply the inputs, namely tokens, a pending link
 * and an unused port.
 */
#include "account_test_support.hpp"

#include "account/stored_session.hpp"
#include "app/clock.hpp"
#include "app/status_snapshots.hpp"
#include "platform/encoding.hpp"
#include "platform/loopback_server.hpp"
#include "records/record.hpp"

namespace didazur::account {

AccountFixture::AccountFixture()
    : state(app::share_desktop_state(app::initial_desktop_state({"Test Device", "tester", "brl-test"}, {}, {}))) {
  // As after the setup hook bound the callback server.
  state->with([](app::DesktopState& s) { s.auth.callback_ready = true; });
}

records::AuthStatus AccountFixture::status() const {
  return state->with([](app::DesktopState& s) { return app::auth_status_snapshot(s); });
}

std::vector<records::AuthStatus> AccountFixture::auth_events() const {
  std::vector<records::AuthStatus> statuses;
  for (const auto& event : app.events()) {
    if (event.name != "brelna://auth-updated") continue;
    // A payload that does not parse is dropped silently, so a malformed announcement shows up as a
    // missing status in the tests' counts.
    auto read = records::read_json_record<records::AuthStatus>(event.payload, records::TextForm::Text);
    if (read) statuses.push_back(std::move(read).value());
  }
  return statuses;
}

std::vector<std::string> AccountFixture::event_names() const {
  std::vector<std::string> names;
  for (const auto& event : app.events()) names.push_back(event.name);
  return names;
}

std::optional<std::string> AccountFixture::stored_entry() const {
  return store.secret(std::string(auth_session_service), std::string(auth_session_account));
}

// Writes the session straight into the state: no event is recorded and the credential store stays
// untouched.
void AccountFixture::sign_in_as(std::string access_token, std::optional<std::string> email) {
  state->with([&](app::DesktopState& s) {
    s.auth.session = build_auth_session({.access_token = std::move(access_token), .email = std::move(email)}, 1700000000);
  });
}

// The third part is a fixed text that does not depend on the payload, so it is no computed
// signature.
std::string token_with_payload(std::string_view payload_json) {
  return platform::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + platform::base64url_encode(payload_json) +
         ".c2lnbmF0dXJl";
}

app::PendingMagicLink link_sent_by(const testing::FakeSigninService& service, std::string email) {
  return {std::move(email), service.base_url(), service.anon_key()};
}

std::string issued_token(testing::FakeSigninService& service, const std::string& user_id, const std::string& email,
                         std::optional<std::string> email_claim) {
  service.add_user(email, "pw", user_id);
  return testing::FakeSigninService::mint_access_token(user_id, email_claim.value_or(email), app::now_epoch_sec() + 3600);
}

std::uint16_t closed_port() {
  auto bound = platform::LoopbackServer::bind({}, [](const platform::LoopbackRequest&) {
    return platform::LoopbackResponse{};
  });
  // The port number is read before bound goes out of scope; the server is then destroyed and the
  // port released. Nothing reserves it afterwards, so use it soon. If binding fails, port 1 stands
  // in.
  return bound ? bound.value()->port() : 1;
}

}  // namespace didazur::account
