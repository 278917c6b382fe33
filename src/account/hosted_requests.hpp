#pragma once
// The rules every call to the hosted service follows: the API base, the
// session gate, the one authorized JSON call, the error text of a failed
// response and the 401 rule; plus the small shared steps of the sign-in
// flows (client build error, reply field readers).
//
// Identifiers put into a path or query go through
// platform::percent_encode_path_segment / percent_encode_query_value first:
//   authorized_json_request(app, state, base,
//       "/connect/projects/" + platform::percent_encode_path_segment(app_id) + "/context", "GET");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.hpp"
#include "platform/http_client.hpp"
#include "platform/shell.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"

namespace didazur::account {

inline constexpr const char* unauthorized_message = "Session expired or unauthorized. Sign in again.";
inline constexpr const char* connect_login_required = "Login required before using Didazur project tools";
inline constexpr std::chrono::milliseconds connect_request_timeout{20000};
inline constexpr std::size_t hosted_reply_limit = 64 * 1024 * 1024;

// Unicode white space off both ends, then every trailing "/".
std::string trim_base_url(std::string_view text);

// trim_base_url, then "/api/v1" appended unless it already ends so (case counts).
std::string normalize_api_base(std::string_view api_base);

// A copy of the stored session's access token, none without a session; the
// lock is held only for the copy.
std::optional<std::string> session_access_token(const app::SharedDesktopState& state);

// A copy of the session's access token, or connect_login_required.
records::Result<std::string> require_connect_access_token(const app::SharedDesktopState& state);

// The client, or "HTTP client init failed: {}".
records::Result<platform::HttpClient> http_client_init_error(records::Result<platform::HttpClient> built);

// Sends and reads at most limit bytes of the reply's body: a longer body ends
// the transfer and counts as one that could not be read whole.
records::Result<platform::HttpResponse> send_with_body_limit(const platform::HttpClient& client,
                                                             const platform::HttpRequest& request, std::size_t limit);

// The one error text of a response outside 200 to 299.
std::string read_api_error(const platform::HttpResponse& response);

// The 401 rule's test: "unauthorized" in any letter case, or "401" anywhere.
bool is_authorization_failure(std::string_view error_text);

// After a failed hosted call: when the text is an authorization failure,
// records unauthorized_message in the sign-in status and announces it.
void apply_unauthorized_rule(const app::SharedDesktopState& state, platform::EventSink& app,
                             std::string_view error_text);

// Clears the pending magic-link e-mail, sets the auth last error and the last
// event "Auth error", then emits "brelna://auth-updated". The session stays.
void record_auth_error(const app::SharedDesktopState& state, platform::EventSink& app, std::string message);

struct AuthorizedRequestOptions {
  std::chrono::milliseconds timeout = connect_request_timeout;
  std::size_t reply_limit = hosted_reply_limit;
  platform::EnvLookup env = platform::process_env;
};

// GET or POST of normalize_api_base(api_base) + path with the bearer token;
// a body goes as compact JSON. Gives the parsed 2xx body (any JSON value) or
// one error text; a non-2xx answer also goes through the 401 rule.
records::Result<records::json::Value> authorized_json_request(platform::EventSink& app,
                                                              const app::SharedDesktopState& state,
                                                              std::string_view api_base, std::string_view path,
                                                              std::string_view method,
                                                              const std::optional<records::json::Value>& body = {},
                                                              const AuthorizedRequestOptions& options = {});

// Absent when nothing is stored; else whether trim_base_url(stored) == comparison.
std::optional<bool> stored_url_equals(const std::optional<std::string>& stored, std::string_view comparison);

// A member that is a string, trimmed of Unicode white space, when not blank.
std::optional<std::string> json_text_field(const records::json::Value& value, std::string_view key);

// A member that is an integer in signed 64-bit range, or a text of an
// optional sign and decimal digits whose value fits.
std::optional<std::int64_t> json_i64_field(const records::json::Value& value, std::string_view key);

// An optional "+" or "-" and one or more ASCII digits, nothing else, in range.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text);

// The user object already found, else "user" of the reply's "data" object.
const records::json::Value* find_login_user(const records::json::Value* found, const records::json::Value& reply);

}  // namespace didazur::account
