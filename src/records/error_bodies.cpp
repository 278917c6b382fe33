/*
 * Builds the one line of text a user sees when a hosted call or a sign-in call fails. Both error
 * builders first turn the reply body into text, then try to read it as a JSON error record, and
 * fall back to the HTTP status plus the trimmed body when that gives nothing usable. The status
 * wording comes from a sorted table searched by standard_reason_phrase, which status_with_reason
 * wraps with the number and a placeholder for unlisted codes.
 */
#include "records/error_bodies.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "records/unicode_text.hpp"

namespace didazur::records {

namespace {

// Must stay in ascending order of status, since the lookup is a binary search; an entry out of
// place could make itself or others impossible to find.
constexpr std::pair<std::uint16_t, std::string_view> reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The body as text, or none when it could not be read.
std::optional<std::string> body_text(std::optional<std::string_view> body) {
  if (!body) return std::nullopt;
  // The result is text from here on, which is why the record reads below pass TextForm::Text.
  return utf8_lossy(*body);
}

// A part that is left out when it is blank after trimming.
void add_trimmed(std::vector<std::string>& parts, const std::optional<std::string>& value, std::string_view prefix) {
  if (!value) return;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return;
  parts.push_back(std::string(prefix) + std::string(trimmed));
}

}  // namespace

// The returned view points at a string literal in the table, so it stays valid for the whole run.
std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) noexcept {
  const auto* end = std::end(reason_phrases);
  const auto* it = std::lower_bound(std::begin(reason_phrases), end, status,
                                    [](const auto& entry, std::uint16_t s) { return entry.first < s; });
  // lower_bound stops at the first status not below the one asked for: 306 lands on 307, so the
  // match must still be checked.
  if (it == end || it->first != status) return std::nullopt;
  return it->second;
}

std::string status_with_reason(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(standard_reason_phrase(status).value_or("<unknown status code>"));
}

// With status 404, message "No row", code "P1" and hint "check id" the result is "No row | code=P1
// | hint: check id (HTTP 404 Not Found)".
std::string api_error_text(std::uint16_t status, std::optional<std::string_view> body) {
  const std::string http = "HTTP " + status_with_reason(status);
  const auto text = body_text(body);
  if (!text) return http;

  auto read = read_json_record<ApiErrorBody>(*text, TextForm::Text);
  // JSON without message and error counts as unreadable too, so its raw text is shown: "HTTP 502
  // Bad Gateway: " and then the body.
  if (!read.ok() || (!read.value().message && !read.value().error)) {
    const std::string_view trimmed = trim_unicode_whitespace(*text);
    return trimmed.empty() ? http : http + ": " + std::string(trimmed);
  }
  const ApiErrorBody& error_body = read.value();
  // The first part stands unchanged: untrimmed, and kept even when empty.
  std::vector<std::string> parts{error_body.message ? *error_body.message : *error_body.error};
  add_trimmed(parts, error_body.code, "code=");
  add_trimmed(parts, error_body.details, "");
  add_trimmed(parts, error_body.hint, "hint: ");

  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += parts[i];
  }
  return joined + " (" + http + ")";
}

// Unlike api_error_text, a message found in the body is returned alone, without the status.
std::string sign_in_error_text(SignInCall call, std::uint16_t status, std::optional<std::string_view> body) {
  const std::string text = body_text(body).value_or(std::string());
  auto read = read_json_record<SupabaseOtpError>(text, TextForm::Text);
  if (read.ok()) {
    const SupabaseOtpError& error_body = read.value();
    // The order here sets the priority and differs from the order of the fields in the struct. The
    // first value present wins, even an empty one.
    for (const auto* value : {&error_body.message, &error_body.msg, &error_body.error_description, &error_body.error}) {
      if (*value) return **value;
    }
  }
  const std::string_view endpoint =
      call == SignInCall::Password ? "Supabase password login returned HTTP " : "Supabase OTP endpoint returned HTTP ";
  std::string out = std::string(endpoint) + status_with_reason(status);
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // A body that could not be read became an empty text above, so the line then ends after the
  // status.
  if (!trimmed.empty()) out += ": " + std::string(trimmed);
  return out;
}

}  // namespace didazur::records
