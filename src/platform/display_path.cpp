/*
 * Gives a path's native bytes as text by way of utf8_lossy.
 */
#include "platform/display_path.hpp"

#include "platform/encoding.hpp"

namespace didazur::platform {

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace didazur::platform
