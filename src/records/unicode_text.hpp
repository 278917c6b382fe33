#pragma once
// Text helpers that the records and their callers share.

#include <string>
#include <string_view>

namespace didazur::records {

// True for a code point of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c) noexcept;

// The text without White_Space characters at either end (not only blanks,
// tabs and line ends). Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// The bytes as text: each ill-formed sequence (its longest valid start, or one
// byte) becomes U+FFFD, as a web body is decoded.
std::string utf8_lossy(std::string_view bytes);

}  // namespace didazur::records
