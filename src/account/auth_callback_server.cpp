/*
 * Serves the loopback page that finishes a magic-link sign-in. A GET delivers the page, whose
 * script posts the address back; that post is checked for its source and body, then matched with
 * the pending link in the shared state. The token is confirmed by the sign-in service before the
 * link is used up and the session stored. Failures in the callback itself are recorded in the
 * sign-in status, while refusals and unanswered confirmations leave it alone. At start-up the port
 * must be bound and published to the handler before serving begins.
 */
#include "account/auth_callback_server.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "account/hosted_requests.hpp"
#include "account/session_confirmation.hpp"
#include "account/stored_session.hpp"
#include "app/clock.hpp"
#include "app/status_events.hpp"
#include "platform/locked.hpp"
#include "records/unicode_text.hpp"
#include "platform/encoding.hpp"
#include "platform/loopback_responses.hpp"
#include "records/record.hpp"

namespace didazur::account {
namespace {

using platform::LoopbackRequest;
using platform::LoopbackResponse;

// Used both for the route and for the address written into the page, so the two cannot drift
// apart.
constexpr std::string_view capture_path = "/auth/capture";
constexpr std::string_view no_access_token = "Auth callback did not include access_token.";
constexpr std::string_view pkce_code_returned =
    "Auth callback returned a code (PKCE exchange) but this beta build expects access_token in the callback "
    "URL. Supabase may be using a different magic-link flow.";

using platform::html_response;
using platform::json_response;
using platform::text_response;

// The callback page is never shown inside another page: a frame would let
// any site open it with an address of its choosing.
LoopbackResponse callback_page_response() {
  LoopbackResponse response = html_response(200, auth_callback_page(capture_path));
  response.headers.push_back({"Content-Security-Policy", "frame-ancestors 'none'"});
  response.headers.push_back({"X-Frame-Options", "DENY"});
  return response;
}

records::json::Value ok_message_json(const CaptureOutcome& outcome) {
  return platform::ok_message_json({outcome.ok, outcome.message});
}

// Changes A to Z only and ignores the locale; other bytes pass through untouched.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lets the caller reject repeated headers, where a single lookup would hide that there are two
// conflicting values.
std::size_t header_count(const LoopbackRequest& request, std::string_view name) {
  std::size_t count = 0;
  for (const auto& header : request.headers) count += platform::header_name_equals(header.name, name) ? 1 : 0;
  return count;
}

// Only the callback page itself may post a capture: its own host and port
// (no rebound name), its own origin when the browser names one, and a JSON
// body, which a cross-site form or no-cors request cannot send.
bool comes_from_callback_page(const LoopbackRequest& request, std::uint16_t bound_port) {
  if (header_count(request, "Host") != 1 || header_count(request, "Origin") > 1 ||
      header_count(request, "Content-Type") != 1) {
    return false;
  }
  const std::string host = ascii_lowered(*request.header("Host"));
  const std::string port = std::to_string(bound_port);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  if (auto origin = request.header("Origin"); origin && ascii_lowered(*origin) != "http://" + host) return false;
  auto content_type = request.header("Content-Type");
  if (!content_type) return false;
  std::string_view media(*content_type);
  // Parameters and surrounding blanks are dropped: "Application/JSON ; charset=utf-8" ends up as
  // "application/json". Without a semicolon, find gives npos and the whole value is kept.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return ascii_lowered(media) == "application/json";
}

LoopbackResponse answer_capture(platform::EventSink& app, const app::SharedDesktopState& state,
                                const AccountSettings& settings, std::uint16_t bound_port,
                                const LoopbackRequest& request) {
  // The source is checked before the body, so a foreign request learns nothing about how its body
  // was read.
  if (!comes_from_callback_page(request, bound_port)) {
    return json_response(403, ok_message_json({false, "Forbidden: captures come only from the callback page"}));
  }
  if (request.body_error) {
    return json_response(400, ok_message_json({false, "Failed to read callback body: " + *request.body_error}));
  }
  // What lies past the limit was never read; a cut text usually no longer
  // reads as a request.
  if (!platform::is_valid_utf8(request.body)) {
    return json_response(400, ok_message_json({false, "Failed to read callback body: the body is not valid UTF-8"}));
  }
  auto read = records::read_json_record<records::AuthCaptureRequest>(request.body, records::TextForm::Text);
  // An unreadable record becomes an empty request instead of an error of its own. It is then
  // refused if no link is pending, or recorded as a missing access token.
  const records::AuthCaptureRequest capture = read ? std::move(read).value() : records::AuthCaptureRequest{};
  const CaptureOutcome outcome = handle_auth_capture(app, state, settings, capture);
  return json_response(outcome.status, ok_message_json(outcome));
}

CaptureOutcome refused_capture() { return {false, std::string(no_sign_in_waiting), 403}; }

std::optional<std::string> param(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Leading "#" signs go first, then leading "?" signs, so "#?a=1" yields a = 1, while "?#a=1" keeps
// the "#" in the name.
std::map<std::string, std::string> parse_callback_params(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  while (!text.empty() && text.front() == '?') text.remove_prefix(1);
  std::map<std::string, std::string> params;
  // A repeated name keeps its last value: "a=1&a=2" gives 2.
  for (auto& [name, value] : platform::parse_form_urlencoded(text)) params[std::move(name)] = std::move(value);
  return params;
}

CaptureOutcome handle_auth_capture(platform::EventSink& app, const app::SharedDesktopState& state,
                                   const AccountSettings& settings, const records::AuthCaptureRequest& request) {
  // Takes a copy, which serves the confirmation without the lock and is compared with the state
  // again afterwards.
  const auto pending = state->with([](app::DesktopState& s) { return s.auth.pending_link; });
  // Checked before anything is parsed, so a stray callback cannot leave an error in the status.
  if (!pending) return refused_capture();
  auto params = parse_callback_params(request.search.value_or(""));
  // The fragment's values win over the query's.
  for (auto& [name, value] : parse_callback_params(request.hash.value_or(""))) params[name] = std::move(value);

  std::string failure;
  const auto access_token = param(params, "access_token");
  // The order decides which message wins. An error from the service beats a token, and its
  // description beats the bare code: "error=denied&error_description=Link+expired" reports "Link
  // expired". A blank token falls through to the last two cases.
  if (params.empty()) {
    failure = no_access_token;
  } else if (auto description = param(params, "error_description")) {
    failure = std::move(*description);
  } else if (auto error = param(params, "error")) {
    failure = std::move(*error);
  } else if (access_token && !records::trim_unicode_whitespace(*access_token).empty()) {
    // Asked without the lock held; the link stays pending unless confirmed.
    const SessionConfirmation confirmed = confirm_captured_session(*pending, *access_token, settings);
    switch (confirmed.outcome) {
      case SessionConfirmation::Outcome::confirmed: break;
      case SessionConfirmation::Outcome::refused: return refused_capture();
      case SessionConfirmation::Outcome::unanswered:
        return {false, std::string(unconfirmed_prefix) + confirmed.failure, 502};
    }
    // A sign-out or a newer link during the question voids this answer.
    const bool still_pending = state->with([&](app::DesktopState& s) {
      // Comparing and clearing happen in one locked step, so of two captures for the same link
      // just one can go on to store a session.
      if (s.auth.pending_link != pending) return false;
      s.auth.pending_link.reset();
      return true;
    });
    if (!still_pending) return refused_capture();
    SignedInTokens tokens;
    tokens.access_token = *access_token;
    // Identity comes from the service's answer, not from the callback's parameters, which whoever
    // opened the address could choose.
    tokens.user_id = confirmed.user_id;
    tokens.email = confirmed.email;
    tokens.identity_confirmed = true;
    tokens.refresh_token = param(params, "refresh_token");
    tokens.token_type = param(params, "token_type");
    // A missing value and one that is not a decimal number both count as absent.
    auto decimal = [&](const char* name) -> std::optional<std::int64_t> {
      auto text = param(params, name);
      return text ? parse_i64_decimal(*text) : std::nullopt;
    };
    tokens.expires_at_epoch_sec =
        session_expiry_epoch_sec(decimal("expires_at"), decimal("expires_in"), app::now_epoch_sec());
    store_auth_session(app, state, *settings.credentials, tokens, "Magic link login completed");
    return {true, "Magic link session received", 200};
  } else if (params.contains("code")) {
    failure = pkce_code_returned;
  } else {
    failure = no_access_token;
  }
  // Reached only by the branches that set failure; success, refusal and an unanswered confirmation
  // have returned by now. The result keeps the default status 400.
  record_auth_error(state, app, failure);
  return {false, std::move(failure)};
}

LoopbackResponse answer_auth_callback_request(platform::EventSink& app, const app::SharedDesktopState& state,
                                              const AccountSettings& settings, std::uint16_t bound_port,
                                              const LoopbackRequest& request) {
  // Method and path must both match, so a POST to the callback page's path gets 404 as well.
  const std::string_view path = request.path();
  if (request.method == "GET" && path == "/auth/callback") return callback_page_response();
  if (request.method == "POST" && path == capture_path) return answer_capture(app, state, settings, bound_port, request);
  if (request.method == "GET" && path == "/health") return json_response(200, records::json::Value{{"status", "ok"}});
  return text_response(404, "Not found");
}

std::optional<std::uint16_t> AuthCallbackServer::port() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

std::unique_ptr<AuthCallbackServer> start_auth_callback_server(platform::EventSink& app,
                                                               const app::SharedDesktopState& state,
                                                               const AccountSettings& settings) {
  // The handler learns the bound port once binding is done, before serving starts.
  auto bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  // The application handle is held by reference, while state, settings and the port holder are
  // copies that live as long as the handler.
  auto handler = [&app, state, settings, bound_port](const LoopbackRequest& request) {
    return answer_auth_callback_request(app, state, settings, bound_port->load(), request);
  };
  auto bound = platform::LoopbackServer::bind(
      {.host = "127.0.0.1",
       .port = settings.callback_port,
       .body_limit = capture_body_limit,
       .request_deadline = settings.callback_request_deadline},
      std::move(handler));
  // A failed bind does not stop the program: the reason goes into the status, and the caller gets
  // a server object without a port.
  if (!bound) {
    state->with([&](app::DesktopState& s) {
      s.auth.callback_ready = false;
      s.auth.callback_last_error = std::string(bind_failure_prefix) + bound.error();
    });
    app::emit_auth_updated(state, app);
    return std::make_unique<AuthCallbackServer>(nullptr);
  }
  std::unique_ptr<platform::LoopbackServer> server = std::move(bound).value();
  // Must come before start(): comes_from_callback_page compares Host with this value and would
  // refuse every capture while it is 0. With a configured port of 0, the real number is known only
  // now.
  bound_port->store(server->port());
  state->with([&](app::DesktopState& s) {
    s.auth.callback_ready = true;
    s.auth.callback_last_error.reset();
    s.auth.callback_port = server->port();
  });
  app::emit_auth_updated(state, app);
  try {
    server->start();
  } catch (const std::system_error&) {
    // Without its thread the server could not answer, although the status already says it is
    // ready, so the program ends here.
    platform::fatal_error("failed to spawn thread");
  }
  return std::make_unique<AuthCallbackServer>(std::move(server));
}

}  // namespace didazur::account
