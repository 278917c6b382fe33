#pragma once
// Text encodings of URLs, tokens and untrusted bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace didazur::platform {

// RFC 4648 base64url without padding. Fails on "=", a character outside the
// alphabet, an impossible length or non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// RFC 4648 standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// The strict inverse of base64_encode: padding required, no white space.
// On failure `fault` (when given) says what is wrong and where.
std::optional<std::string> base64_decode(std::string_view text, std::string* fault = nullptr);

// application/x-www-form-urlencoded pairs in their order: "&" between pairs,
// the first "=" between name and value, "+" as a space, percent escapes
// decoded (malformed ones kept as written), bytes that are not UTF-8 replaced
// by U+FFFD, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// Every byte but ALPHA, DIGIT and "-._~" as %XX, and the dots of a "." or
// ".." segment too: safe as one path segment.
std::string percent_encode_path_segment(std::string_view text);
// The form encoding of a query value: ALPHA, DIGIT and "*-._" kept, a space
// as "+", every other byte as %XX.
std::string percent_encode_query_value(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace didazur::platform
