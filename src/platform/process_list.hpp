#pragma once
// The processes running on the machine, read from /proc: the listing the
// running-tools probe turns into its records.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace didazur::platform {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;                    // the command name (comm), trimmed
  std::optional<std::string> path;     // the executable; none where unreadable
};

// Every process whose name could be read; those that end mid-scan are left out.
std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc = "/proc");

}  // namespace didazur::platform
