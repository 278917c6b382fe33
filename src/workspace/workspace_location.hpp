#pragma once
// A path the policy accepted, held open. Its entry is reached from an open
// folder (the root it lies in, or for a root itself the folder holding it)
// and never by the path text again, so a folder swapped for a link after the
// check cannot lead the operation outside.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "records/result.hpp"

namespace didazur::workspace {

struct WorkspaceLocation {
  std::filesystem::path path;  // the resolved path, as the replies show it
  platform::UniqueFd anchor;   // the folder everything is reached from
  int anchor_error = 0;        // why `anchor` could not be opened, when it could not
  std::string beneath;         // the entry's names below the anchor, never empty
  std::uint64_t resolve = 0;   // how `beneath` may be resolved (openat2)
  bool is_root = false;        // one of the attached folders itself
};

// openat2 on `dir_fd`: flags and mode as for openat, `resolve` as for
// openat2. Gives the descriptor, or -1 with errno, EXDEV when the way led
// outside `dir_fd` (or met a link where none may be).
int open_beneath(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve);

// The location's entry opened, links followed only while they stay beneath.
int open_location(const WorkspaceLocation& location, int flags, mode_t mode = 0);

// The folder that holds the entry, open, and the entry's own name.
struct HeldEntry {
  platform::UniqueFd folder;
  std::string name;
};
// Error: the errno.
records::Result<HeldEntry, int> open_entry_folder(const WorkspaceLocation& location);
// The same, creating the missing folders on the way. Error: "Failed to
// create {}: {}" for the entry's folder, or the policy's outside text.
records::Result<HeldEntry, std::string> make_entry_folder(const WorkspaceLocation& location);

// The reply for an error met while reaching an entry: the policy's outside
// text when the way led outside, else `failure` and the system's text.
std::string reach_failure(std::string_view failure, int error);

}  // namespace didazur::workspace
