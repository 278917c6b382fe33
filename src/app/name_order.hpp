#pragma once
// The order of tool-server and skill names in the lists the page shows.

#include <string>
#include <string_view>

namespace didazur::app {

// Full Unicode lower-casing (root locale) of UTF-8 text.
std::string lower_case_unicode(std::string_view text);

// True when a sorts before b: both fully lower-cased (Unicode), then compared
// byte by byte in UTF-8, a prefix first. Names equal but for case compare
// equal, so a stable sort keeps their order.
bool compare_names_case_insensitive(std::string_view a, std::string_view b);

}  // namespace didazur::app
