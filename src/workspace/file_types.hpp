#pragma once
// What the editor is told about a file from its name and bytes alone.

#include <string>
#include <string_view>

namespace didazur::workspace {

// ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The text after the last dot of the name, ASCII lower-cased; "text" without
// one (a leading dot alone does not count) or when it is not UTF-8; empty
// when the name ends with a dot.
std::string language_hint(std::string_view name);

// By the extension alone; "application/octet-stream" for anything unknown.
std::string mime_type(std::string_view name);

// A zero byte among the first 8192 bytes, or bytes that are not UTF-8.
bool is_binary_content(std::string_view bytes);

}  // namespace didazur::workspace
