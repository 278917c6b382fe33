#pragma once
// The coding agent's sandbox on Linux: bubblewrap with the system folders
// read-only, private /tmp, /proc and /dev, no display or session-bus
// sockets, a private home, the shared folders at their own paths, the
// network shared, an own session and PID namespace that dies with the
// program, and an environment of named variables only.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace didazur::platform {

// One folder (or file) of the host seen inside the sandbox at target.
struct SandboxMount {
  std::filesystem::path source;
  std::string target;
  bool writable = false;
};

struct SandboxLayout {
  std::filesystem::path bwrap;
  // The folder inside that HOME names; the process starts there.
  std::string home;
  // Mounted parents first, whatever the order given, so a folder inside
  // another stays visible; of two at the same place the later wins.
  std::vector<SandboxMount> mounts;
  // The whole environment inside.
  std::vector<std::pair<std::string, std::string>> env;
};

// bwrap running command (program and arguments) in the layout. The child
// gets a process group of its own (ChildProcess): killing that group ends
// bwrap, and with it every process of the sandbox's PID namespace.
ChildOptions sandbox_command(const SandboxLayout& layout, const std::vector<std::string>& command);

// The exit code of a sandbox run: its own code, or 128 + the signal that
// ended it (bwrap reports a signalled command the same way).
int sandbox_exit_code(const ExitStatus& status);

}  // namespace didazur::platform
