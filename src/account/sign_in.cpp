/*
 * Runs two sign-ins that share their argument checks, request headers and error texts. Both check
 * the input, clear the old pending link and error, then send one POST. The password path reads the
 * tokens out of the reply and stores a session at once; the magic link path first needs a
 * listening callback server and ends with a pending link for the later confirmation. Progress and
 * failures are written to the auth part of the shared state and then announced.
 */
#include "account/sign_in.hpp"

#include <tuple>
#include <utility>

#include "account/auth_callback_server.hpp"
#include "account/hosted_requests.hpp"
#include "account/reply_body.hpp"
#include "account/stored_session.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "records/unicode_text.hpp"
#include "platform/encoding.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/error_bodies.hpp"

namespace didazur::account {
namespace {

using records::json::Value;

// Both sign-ins fill this with a url free of trailing slashes and the other fields trimmed, so
// later code can append "/auth/..." to url and detect blank input with empty().
struct SigninArgs {
  std::string url;
  std::string anon_key;
  std::string email;
};

std::string trimmed(std::string_view text) { return std::string(records::trim_unicode_whitespace(text)); }

// The argument checks shared by both sign-ins; an empty text when they pass.
std::string check_signin_args(const SigninArgs& args) {
  // The first failing check decides the text, so one problem is reported at a time. The e-mail
  // test asks for an "@" and nothing more: "a@" passes and is left to the service.
  if (args.url.empty()) return "Supabase URL is required";
  if (args.anon_key.empty()) return "Supabase anon key is required";
  if (args.email.empty() || args.email.find('@') == std::string::npos) return "A valid email is required";
  return {};
}

// The start of a sign-in: earlier pending e-mail and error cleared, progress shown.
void begin_signin(platform::EventSink& app, const app::SharedDesktopState& state, std::string_view event_text) {
  state->with([&](app::DesktopState& s) {
    s.auth.pending_link.reset();
    s.auth.last_error.reset();
    s.auth.last_event = std::string(event_text);
  });
  app::emit_auth_updated(state, app);
}

// Why the callback server does not listen, from its callback last error.
std::string callback_bind_error(const std::optional<std::string>& last_error) {
  if (!last_error) return "it has not been started";
  std::string_view text(*last_error);
  // The caller puts its own sentence in front, so the stored prefix is dropped; a text without it
  // passes whole.
  if (text.starts_with(bind_failure_prefix)) text.remove_prefix(bind_failure_prefix.size());
  return std::string(text);
}

// The sign-in service's client follows no redirect: the password and the
// anon key go to the address the page named and nowhere else.
records::Result<platform::HttpClient> signin_client(const AccountSettings& settings) {
  return http_client_init_error(
      platform::HttpClient::create({.timeout = settings.signin_timeout, .follow_redirects = false}));
}

platform::HttpRequest signin_request(const SigninArgs& args, std::string path_and_query, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = args.url + std::move(path_and_query);
  // The anon key fills both headers because the user has no access token yet.
  request.headers = {{"apikey", args.anon_key},
                     {"authorization", "Bearer " + args.anon_key},
                     {"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// The error text of a non-2xx answer of the sign-in service.
std::string signin_failure_text(records::SignInCall call, const platform::HttpResponse& response) {
  const auto status = static_cast<std::uint16_t>(response.status);
  // An unreadable body counts as empty.
  if (response.body_error) return records::sign_in_error_text(call, status, std::string_view());
  // JSON with none of these four fields gets the status text plus its key names, so
  // {"access_token": "x"} adds "keys access_token". A body that is not JSON goes on to the last
  // return as it stands.
  if (auto keys = unusable_json_body_keys<records::SupabaseOtpError>(response.body, [](const auto& b) {
        return b.message || b.msg || b.error_description || b.error;
      })) {
    return records::sign_in_error_text(call, status, std::string_view()) + ": " + *keys;
  }
  return records::sign_in_error_text(call, status, response.body);
}

// A member's value, present whatever it holds (null included).
const Value* member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The session object of a password grant reply, and whether it was nested.
std::pair<const Value*, bool> find_session_object(const Value& reply) {
  // Presence decides, not content: a "session" holding null is still chosen, its fields read as
  // absent, and the sign-in fails for want of an access token with no second look at the top
  // level.
  if (const Value* session = member(reply, "session")) return {session, true};
  if (const Value* data = member(reply, "data")) {
    if (const Value* session = member(*data, "session")) return {session, true};
  }
  return {&reply, false};
}

records::Result<records::SignInResult> finish_password_signin(platform::EventSink& app,
                                                              const app::SharedDesktopState& state,
                                                              const AccountSettings& settings,
                                                              const SigninArgs& args,
                                                              const platform::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return records::fail(signin_failure_text(records::SignInCall::Password, response));
  }
  if (response.body_error) return records::fail("Failed to read password login response: " + *response.body_error);
  auto parsed = records::parse_json_value(response.body, records::TextForm::Bytes);
  if (!parsed) {
    return records::fail("Invalid password login response: " + parsed.error().display() +
                         ". Body: " + reply_body_keys(response.body));
  }
  const Value& reply = parsed.value();
  // The session pointer leads into parsed, which must stay alive and unmoved until the tokens are
  // copied out.
  const auto [session, nested] = find_session_object(reply);

  SignedInTokens tokens;
  auto access_token = json_text_field(*session, "access_token");
  if (!access_token) {
    return records::fail("Password login response missing access token. Body: " + reply_body_keys(response.body));
  }
  tokens.access_token = std::move(*access_token);
  tokens.refresh_token = json_text_field(*session, "refresh_token");
  tokens.token_type = json_text_field(*session, "token_type");
  // Either member may be a number or decimal text, or be absent. The current time goes along
  // because expires_in is relative to it.
  tokens.expires_at_epoch_sec = session_expiry_epoch_sec(json_i64_field(*session, "expires_at"),
                                                         json_i64_field(*session, "expires_in"), app::now_epoch_sec());

  const Value* user = find_login_user(member(reply, "user"), reply);
  // Without nesting the session is the reply itself, whose "user" was already tried, so only a
  // nested session is worth another look.
  if (user == nullptr && nested) user = member(*session, "user");
  if (user != nullptr) {
    tokens.user_id = json_text_field(*user, "id");
    tokens.email = json_text_field(*user, "email");
  }
  // The typed e-mail stands in only when the reply names none; the result returned below carries
  // the typed one in either case.
  if (!tokens.email) tokens.email = args.email;

  store_auth_session(app, state, *settings.credentials, tokens, "Password login completed");
  return records::SignInResult{true, args.email, "Password login complete."};
}

}  // namespace

records::Result<records::SignInResult> auth_sign_in_password(platform::EventSink& app,
                                                             const app::SharedDesktopState& state,
                                                             const AccountSettings& settings,
                                                             const PasswordSignIn& request) {
  const SigninArgs args{trim_base_url(request.supabase_url), trimmed(request.supabase_anon_key),
                        trimmed(request.email)};
  // Rejected arguments return before begin_signin, so an earlier pending link survives a typing
  // mistake.
  if (std::string error = check_signin_args(args); !error.empty()) return records::fail(std::move(error));
  // The password is not trimmed, here or below, since spaces may be part of it; one made of spaces
  // alone passes.
  if (request.password.empty()) return records::fail("Password is required");

  begin_signin(app, state, "Signing in with password");
  auto client = signin_client(settings);
  if (!client) return records::fail(std::move(client).error());

  records::json::Writer body;
  body.begin_object();
  body.key("email");
  body.string(args.email);
  body.key("password");
  body.string(request.password);
  body.end_object();

  auto response = send_with_body_limit(
      client.value(), signin_request(args, "/auth/v1/token?grant_type=password", body.take()), settings.signin_reply_limit);
  // Both arms give the same result type, so a failed send and a rejected reply meet in the one
  // record_auth_error call below. On success the session has already been handed to
  // store_auth_session.
  auto outcome = response ? finish_password_signin(app, state, settings, args, response.value())
                          : records::Result<records::SignInResult>(
                                records::fail("Password login failed: " + response.error()));
  if (!outcome) record_auth_error(state, app, outcome.error());
  return outcome;
}

records::Result<records::MagicLinkResult> auth_send_magic_link(platform::EventSink& app,
                                                               const app::SharedDesktopState& state,
                                                               const AccountSettings& settings,
                                                               const MagicLinkRequest& request) {
  const SigninArgs args{trim_base_url(request.supabase_url), trimmed(request.supabase_anon_key),
                        trimmed(request.email)};
  if (std::string error = check_signin_args(args); !error.empty()) return records::fail(std::move(error));

  begin_signin(app, state, "Sending magic link");
  // The link leads back to the port the callback server listens on. When it
  // does not listen, whoever holds that port would receive the session.
  const auto callback = state->with([](app::DesktopState& s) {
    // The three values are copied in one with() call so that the ready flag, port and error belong
    // to the same moment.
    return std::tuple(s.auth.callback_ready, s.auth.callback_port, s.auth.callback_last_error);
  });
  if (!std::get<0>(callback)) {
    std::string failure = "The sign-in callback server is not running: " + callback_bind_error(std::get<2>(callback));
    record_auth_error(state, app, failure);
    return records::fail(std::move(failure));
  }
  // This address goes out three times: as two body members and once in the query, percent-encoded
  // there so that it stays a single value.
  const std::string callback_url = callback_url_for_port(std::get<1>(callback));
  auto client = signin_client(settings);
  if (!client) return records::fail(std::move(client).error());

  records::json::Writer body;
  body.begin_object();
  body.key("create_user");
  body.boolean(true);
  body.key("email");
  body.string(args.email);
  body.key("email_redirect_to");
  body.string(callback_url);
  body.key("redirect_to");
  body.string(callback_url);
  body.end_object();

  auto response = send_with_body_limit(
      client.value(),
      signin_request(args, "/auth/v1/otp?redirect_to=" + platform::percent_encode_query_value(callback_url),
                     body.take()),
      settings.signin_reply_limit);
  // An empty text stands for success from here on, which lets both kinds of failure share one
  // exit. The body of a 2xx answer is not examined, not even for having been cut short.
  std::string failure;
  if (!response) {
    failure = "Failed to send magic link: " + response.error();
  } else if (response.value().status < 200 || response.value().status > 299) {
    failure = signin_failure_text(records::SignInCall::MagicLink, response.value());
  }
  if (!failure.empty()) {
    record_auth_error(state, app, failure);
    return records::fail(std::move(failure));
  }

  state->with([&](app::DesktopState& s) {
    // Set only after a 2xx answer, so a failed attempt leaves no pending link. The URL and anon
    // key are kept with the e-mail because confirm_captured_session has to ask the same service
    // whom the token belongs to.
    s.auth.pending_link = app::PendingMagicLink{args.email, args.url, args.anon_key};
    s.auth.last_error.reset();
    s.auth.last_event = "Magic link email sent";
  });
  app::emit_auth_updated(state, app);
  return records::MagicLinkResult{
      true, args.email, callback_url,
      "Magic link sent. Click it on this same machine. If it opens " + settings.hosted_site_host +
          " instead of 127.0.0.1, your Supabase Magic Link email template is likely hardcoded to Site URL."};
}

}  // namespace didazur::account
