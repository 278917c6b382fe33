#pragma once
// The one text form in which the workspace and the project hub hand a path
// to the page.

#include <filesystem>
#include <string>

namespace didazur::platform {

// The path as UTF-8 text, bytes that are not UTF-8 shown as U+FFFD. On Linux
// "\" is an ordinary name character, so it is kept: turning it into "/"
// would name another file.
std::string display_path(const std::filesystem::path& path);

}  // namespace didazur::platform
