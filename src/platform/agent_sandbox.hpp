#pragma once
// The coding agent's sandbox on Linux: bubblewrap with the system folders
// read-only, private /tmp, /proc and /dev, no display or session-bus
// sockets, a private home, the shared folders at their own paths, the
// network shared, an own session and PID namespace that dies with the
// program, and an environment of named variables only.
//
// Sharing the network also shares the host's abstract Unix sockets (an X
// server's, a session bus's), so every run is confined away from them: with
// Landlock scoping where the kernel has it (ABI 6, Linux 6.12), which also
// keeps it from signalling processes outside, else with a seccomp filter that
// refuses Unix sockets. A run that can take neither does not start.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "records/result.hpp"

namespace didazur::platform {

enum class SocketConfinement {
  landlock,  // the run may reach only abstract sockets made inside it
  // socket(AF_UNIX) refused, and so are datagram socket pairs (one can send
  // to any address) and io_uring (it makes sockets without that call);
  // stream and packet socket pairs stay.
  seccomp,
};

// What a caller asks for: the strongest the kernel offers, or the seccomp
// filter even where Landlock scoping is there.
enum class SandboxRestriction { strongest, seccomp_filter };

inline constexpr const char* sandbox_unconfined_text =
    "the sandbox cannot be kept from the desktop's sockets: this kernel has neither Landlock scoping nor "
    "seccomp filters";
inline constexpr const char* sandbox_no_seccomp_text =
    "the sandbox cannot be kept from the desktop's sockets: this kernel has no seccomp filters";

// The confinement for a kernel with that Landlock ABI (0: none) and with or
// without seccomp filters; the refusal text when there is none to take.
records::Result<SocketConfinement, std::string> choose_socket_confinement(int landlock_abi, bool seccomp_filters,
                                                                          SandboxRestriction wanted);

struct SandboxConfinement {
  SocketConfinement kind = SocketConfinement::landlock;
  std::string seccomp_program{};  // the filter's BPF code, for kind seccomp
};

// What this kernel lets a run take, with the filter built when it is seccomp.
records::Result<SandboxConfinement, std::string> sandbox_confinement(SandboxRestriction wanted);

// Makes a bwrap run take the confinement; command_at is where the command
// begins in its arguments (bwrap's options before it).
void confine_sandbox_run(ChildOptions& bwrap_run, std::size_t command_at, const SandboxConfinement& confinement);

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
  SandboxConfinement confinement{};
};

// bwrap running command (program and arguments) in the layout. The child
// gets a process group of its own (ChildProcess): killing that group ends
// bwrap, and with it every process of the sandbox's PID namespace.
ChildOptions sandbox_command(const SandboxLayout& layout, const std::vector<std::string>& command);

// The exit code of a sandbox run: its own code, or 128 + the signal that
// ended it (bwrap reports a signalled command the same way).
int sandbox_exit_code(const ExitStatus& status);

}  // namespace didazur::platform
