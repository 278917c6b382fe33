/*
 * Compares header names, finds a header by a linear scan and turns status codes into text; the
 * scan relies on the caseless comparison, the full status text on the phrase lookup.
 */
#include "platform/http_message.hpp"

#include <algorithm>
#include <cstdint>

#include "records/error_bodies.hpp"

namespace didazur::platform {

namespace {

// Independent of the locale, unlike std::tolower; bytes outside A-Z pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header_name_equals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string_view http_reason_phrase(int status) {
  // Checked before the narrowing cast: 65940 would otherwise wrap to 404 and read "Not Found".
  if (status >= 0 && status <= 0xFFFF) {
    if (auto phrase = records::standard_reason_phrase(static_cast<std::uint16_t>(status))) return *phrase;
  }
  return "<unknown status code>";
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

}  // namespace didazur::platform
