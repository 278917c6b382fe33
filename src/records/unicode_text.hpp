#pragma once
// Text helpers that the records and their callers share.

#include <initializer_list>
#include <optional>
#include <span>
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

// An enumerated text from the page, a service or a file: trimmed of
// White_Space and its ASCII letters lower-cased, kept only when it is one of
// the allowed texts (compared exactly, in order), else the fallback as given.
// An absent value counts as empty.
std::string pick_allowed_value(std::optional<std::string_view> value, std::span<const std::string_view> allowed,
                               std::string_view fallback);
std::string pick_allowed_value(std::optional<std::string_view> value, std::initializer_list<std::string_view> allowed,
                               std::string_view fallback);

}  // namespace didazur::records
