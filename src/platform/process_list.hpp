#pragma once
// The processes running on the machine, read from /proc: the listing the
// running-tools probe turns into its records. Kernel threads are left out.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace didazur::platform {

struct ProcessInfo {
  pid_t pid = 0;
  // The program's file name without its extension, from the executable, else
  // from the first word of the command line; never cut to 15 characters.
  std::string name;
  std::optional<std::string> path;     // the executable; none where unreadable
};

// Every process with a command line and a name; those that end mid-scan are left out.
std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc = "/proc");

}  // namespace didazur::platform
