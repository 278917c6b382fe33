/*
 * Connects the page's account commands to the sign-in code. Registration describes where each
 * handler's arguments come from, and the table later calls the handler with them. The handlers
 * share one desktop state, and the status answers are snapshots taken from it. Sign-out is carried
 * out here, while the password and magic-link commands pass their input on together with the
 * settings.
 */
#include "account/account_commands.hpp"

#include <string>

#include "account/sign_in.hpp"
#include "account/stored_session.hpp"
#include "app/status_events.hpp"
#include "app/status_snapshots.hpp"

namespace didazur::account {

using app::SharedDesktopState;

records::AuthStatus auth_status(const SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) { return app::auth_status_snapshot(s); });
}

records::AuthStatus auth_sign_out(platform::EventSink& app, const SharedDesktopState& state,
                                  platform::CredentialStore& store) {
  // The stored entry goes first, so by the time the events announce the sign-out it has already
  // been dealt with.
  delete_stored_session(store);
  // Session, pending link and pairing change in one step, so no reader of the state sees a
  // signed-out account that is still paired. Clearing the pending link also voids a capture that
  // is being confirmed at that moment.
  state->with([](app::DesktopState& s) {
    s.auth.session.reset();
    s.auth.pending_link.reset();
    s.auth.last_event = "Signed out";
    s.pairing.paired = false;
    s.pairing.tunnel_secret.reset();
    s.pairing.last_error = "Signed out";
  });
  // Sent after the state change has ended, so both events describe the signed-out state.
  app::emit_auth_updated(state, app);
  app::emit_pair_updated(state, app);
  return auth_status(state);
}

void register_account_commands(app::CommandTable& commands, const AccountSettings& settings) {
  using app::state;
  using app::text;
  const auto desktop = state<SharedDesktopState>("state");

  commands.task("auth_status", [](SharedDesktopState s) { return auth_status(s); }, desktop);

  commands.task(
      "auth_sign_in_password",
      [settings](platform::AppHandle& app, SharedDesktopState s, std::string url, std::string key, std::string email,
                 std::string password) {
        return auth_sign_in_password(app, s, settings, {std::move(url), std::move(key), std::move(email),
                                                        std::move(password)});
      },
      app::app, desktop, text("supabaseUrl"), text("supabaseAnonKey"), text("email"), text("password"));

  commands.task(
      "auth_send_magic_link",
      [settings](platform::AppHandle& app, SharedDesktopState s, std::string url, std::string key,
                 std::string email) {
        return auth_send_magic_link(app, s, settings, {std::move(url), std::move(key), std::move(email)});
      },
      app::app, desktop, text("supabaseUrl"), text("supabaseAnonKey"), text("email"));

  commands.task(
      "auth_sign_out",
      [settings](platform::AppHandle& app, SharedDesktopState s) { return auth_sign_out(app, s, *settings.credentials); },
      app::app, desktop);
}

}  // namespace didazur::account
