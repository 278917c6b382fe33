/*
 * Calls the hosted service with the session's bearer token and turns the answer into a JSON value
 * or one error text. authorized_json_request keeps a fixed order: token, client, capped send, then
 * parsing for a 2xx answer or the error text and the 401 rule for another status. The session and
 * the sign-in status live in the shared desktop state and are touched here inside with(). The
 * sign-in code reuses the capped send, the URL trimming and the field readers, which report bad
 * input as absent.
 */
#include "account/hosted_requests.hpp"

#include <limits>
#include <utility>

#include "account/reply_body.hpp"
#include "app/status_events.hpp"
#include "records/error_bodies.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_text.hpp"

namespace didazur::account {
namespace {

constexpr std::string_view api_suffix = "/api/v1";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string trim_base_url(std::string_view text) {
  // White space goes first because it would hide a trailing slash: "host/ " becomes "host/" and
  // then "host". A text of slashes alone ends up empty, which the loop's empty test allows for.
  std::string_view trimmed = records::trim_unicode_whitespace(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string normalize_api_base(std::string_view api_base) {
  std::string base = trim_base_url(api_base);
  if (!base.ends_with(api_suffix)) base += api_suffix;
  return base;
}

std::optional<std::string> session_access_token(const app::SharedDesktopState& state) {
  return state->with([](app::DesktopState& s) -> std::optional<std::string> {
    if (!s.auth.session) return std::nullopt;
    return s.auth.session->access_token;
  });
}

records::Result<std::string> require_connect_access_token(const app::SharedDesktopState& state) {
  auto token = session_access_token(state);
  if (!token) return records::fail(connect_login_required);
  return std::move(*token);
}

records::Result<platform::HttpClient> http_client_init_error(records::Result<platform::HttpClient> built) {
  if (!built) return records::fail("HTTP client init failed: " + built.error());
  return built;
}

records::Result<platform::HttpResponse> send_with_body_limit(const platform::HttpClient& client,
                                                             const platform::HttpRequest& request, std::size_t limit) {
  std::string body;
  bool over = false;
  auto sent = client.send_streaming(request, [&](const platform::HttpResponseHead&, std::string_view chunk) {
    // The body never grows past limit, so this subtraction cannot wrap, whereas adding the two
    // sizes could. With a limit of 10 and 8 bytes held, a chunk of 2 fits, while a chunk of 3 is
    // dropped whole and ends the transfer.
    if (chunk.size() > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!sent) return sent;
  platform::HttpResponse response = std::move(sent).value();
  response.body = std::move(body);
  // Going over the limit is reported through body_error and not as a failed send, so callers still
  // see the status and can tell a refusal from an unreadable success.
  if (over) response.body_error = "the reply body is larger than " + std::to_string(limit) + " bytes";
  return response;
}

std::string read_api_error(const platform::HttpResponse& response) {
  const auto status = static_cast<std::uint16_t>(response.status);
  // A body cut short by the connection or the time-out counts as unreadable.
  if (response.body_error) return records::api_error_text(status, std::nullopt);
  // Keys come back only for JSON that has neither field; plain text, or JSON with one of them,
  // goes on whole to the last return.
  if (auto keys = unusable_json_body_keys<records::ApiErrorBody>(response.body, [](const records::ApiErrorBody& b) {
        return b.message || b.error;
      })) {
    return "HTTP " + records::status_with_reason(status) + ": " + *keys;
  }
  return records::api_error_text(status, response.body);
}

bool is_authorization_failure(std::string_view error_text) {
  if (error_text.find("401") != std::string_view::npos) return true;
  std::string lowered(error_text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered.find("unauthorized") != std::string::npos;
}

void apply_unauthorized_rule(const app::SharedDesktopState& state, platform::EventSink& app,
                             std::string_view error_text) {
  if (is_authorization_failure(error_text)) record_auth_error(state, app, unauthorized_message);
}

void record_auth_error(const app::SharedDesktopState& state, platform::EventSink& app, std::string message) {
  // The change is finished and with() has returned before the emit below, which is handed the same
  // state.
  state->with([&](app::DesktopState& s) {
    s.auth.pending_link.reset();
    s.auth.last_error = std::move(message);
    s.auth.last_event = "Auth error";
  });
  app::emit_auth_updated(state, app);
}

records::Result<records::json::Value> authorized_json_request(platform::EventSink& app,
                                                              const app::SharedDesktopState& state,
                                                              std::string_view api_base, std::string_view path,
                                                              std::string_view method,
                                                              const std::optional<records::json::Value>& body,
                                                              const AuthorizedRequestOptions& options) {
  // Without a session the call ends here, before a client is built or anything is sent, and the
  // sign-in status stays as it was.
  auto token = require_connect_access_token(state);
  if (!token) return records::fail(std::move(token).error());

  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = normalize_api_base(api_base) + std::string(path);

  auto client = http_client_init_error(platform::HttpClient::create({.timeout = options.timeout, .env = options.env}));
  if (!client) return records::fail(std::move(client).error());

  request.headers.push_back({"authorization", "Bearer " + token.value()});
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = records::write_compact(*body);
  }

  auto response = send_with_body_limit(client.value(), request, options.reply_limit);
  if (!response) return records::fail("Didazur request failed: " + response.error());
  const platform::HttpResponse& answer = response.value();

  if (answer.status >= 200 && answer.status <= 299) {
    // Tested before parsing, because a body cut short may be incomplete JSON and would give a
    // misleading parse error.
    if (answer.body_error) return records::fail("Invalid Didazur response: " + *answer.body_error);
    auto parsed = records::parse_json_value(answer.body, records::TextForm::Bytes);
    if (!parsed) return records::fail("Invalid Didazur response: " + parsed.error().display());
    return std::move(parsed).value();
  }

  // Only a non-2xx answer gets as far as the 401 rule; failed sends and bad JSON have returned
  // above. The rule reads the text before it is moved into the result.
  std::string error = read_api_error(answer);
  apply_unauthorized_rule(state, app, error);
  return records::fail(std::move(error));
}

std::optional<bool> stored_url_equals(const std::optional<std::string>& stored, std::string_view comparison) {
  if (!stored) return std::nullopt;
  // Only the stored side is trimmed, so comparison must be in trimmed form already: a stored
  // "host/" equals "host", but nothing stored can equal "host/".
  return trim_base_url(*stored) == comparison;
}

std::optional<std::string> json_text_field(const records::json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  std::string_view trimmed = records::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> parse_i64_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits too.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates toward zero and gives the lowest value that can still take this digit.
    // For digit 8 the bound is -922337203685477580 and for 9 it is -922337203685477579, so
    // -922337203685477580 followed by 8 yields min, while followed by 9 it is rejected before the
    // multiplication can overflow.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The smallest value has no positive counterpart: "9223372036854775808" without a minus arrives
  // here equal to min, and negating it would overflow.
  if (value == min) return std::nullopt;
  return -value;
}

std::optional<std::int64_t> json_i64_field(const records::json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  switch (it->type()) {
    case records::json::Value::value_t::number_integer: return it->get<std::int64_t>();
    case records::json::Value::value_t::number_unsigned: {
      const auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    // The text is not trimmed, so " 12" is absent. Floating-point numbers fall to the default and
    // are absent too, even 12.0.
    case records::json::Value::value_t::string: return parse_i64_decimal(it->get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

const records::json::Value* find_login_user(const records::json::Value* found, const records::json::Value& reply) {
  // Only a null pointer starts the search; a found member that holds JSON null is returned as it
  // is. The result points into existing JSON, which must outlive its use.
  if (found != nullptr) return found;
  if (!reply.is_object()) return nullptr;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return nullptr;
  auto user = data->find("user");
  return user == data->end() ? nullptr : &*user;
}

}  // namespace didazur::account
