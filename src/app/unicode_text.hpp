#pragma once
// Two text checks of start-up: UTF-8 validity and Unicode white space.

#include <string_view>

namespace didazur::app {

bool is_valid_utf8(std::string_view text);

// The text without Unicode white space at either end; text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace didazur::app
