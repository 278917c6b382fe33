/*
 * Builds the bubblewrap command line that runs a command in a sandbox, and cuts that command off
 * from Unix sockets outside it. The kernel is probed first, then either Landlock scopes or a
 * seccomp filter is chosen, and the choice is carried in a SandboxConfinement. sandbox_command
 * turns the layout into ordered arguments and hands the run to confine_sandbox_run, which attaches
 * a hook before exec for Landlock, or the filter on descriptor 3 for seccomp. The order of
 * arguments matters, since bwrap applies its mounts in turn.
 */
#include "platform/agent_sandbox.hpp"

#include <errno.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace didazur::platform {
namespace {

namespace fs = std::filesystem;

// Landlock's interface as of ABI 6; Debian 12's kernel headers predate it.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_restrict_self 446
#endif
constexpr std::uint32_t landlock_create_ruleset_version = 1U << 0;
constexpr std::uint64_t landlock_scope_abstract_unix_socket = 1ULL << 0;
constexpr std::uint64_t landlock_scope_signal = 1ULL << 1;
constexpr int landlock_scoping_abi = 6;

// Read by the kernel as raw memory along with its size, so field order and widths must match the
// kernel's own structure.
struct LandlockRulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// With the version flag, a null attribute and size 0, the call returns the ABI number instead of a
// ruleset descriptor. A kernel without Landlock, or with it disabled, fails the call, which
// becomes 0.
int landlock_abi() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, landlock_create_ruleset_version);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Only asks whether the kernel knows the errno action; no filter is installed in this process.
bool seccomp_filters_available() {
  std::uint32_t action = SECCOMP_RET_ERRNO;
  return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

// Runs in the child between fork and exec of bwrap, so bwrap and all it
// starts are in the domain; it handles no file-system access, so bwrap's
// mounts stay allowed.
int take_landlock_scopes() noexcept {
  const LandlockRulesetAttr attr{0, 0, landlock_scope_abstract_unix_socket | landlock_scope_signal};
  const long ruleset = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return errno;
  int error = 0;
  // An unprivileged process may restrict itself only after setting no_new_privs, so the prctl has
  // to come first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) {
    // Saved before the close below, which could overwrite errno.
    error = errno;
  }
  ::close(static_cast<int>(ruleset));
  return error;
}

// The filter bwrap loads just before it runs the command. Compared on the
// low 32 bits, as the kernel reads these int arguments; only the native
// architecture's calls pass (libseccomp kills the others, x32 included).
records::Result<std::string, std::string> socket_filter_program() {
  auto failed = [](int error) {
    return records::fail("the sandbox's seccomp filter could not be built: " + std::string(std::strerror(error)));
  };
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return failed(ENOMEM);
  // Frees the filter on each return below, the failing ones included.
  struct Release {
    scmp_filter_ctx filter;
    ~Release() { seccomp_release(filter); }
  } release{filter};
  constexpr std::uint64_t low_bits = 0xffffffffu;
  constexpr std::uint64_t socket_type_bits = 0xf;
  // With the mask, a domain passed as 0x100000001 still counts as AF_UNIX (1); a comparison of the
  // full 64 bits would let it through.
  int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, low_bits, AF_UNIX));
  if (rc == 0) {
    // The mask drops flags such as SOCK_CLOEXEC, so SOCK_DGRAM | SOCK_CLOEXEC is refused too.
    // Stream pairs stay allowed: they are connected to each other for good, whereas a datagram
    // socket can still address another one.
    rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 2,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, low_bits, AF_UNIX),
                          SCMP_A1(SCMP_CMP_MASKED_EQ, socket_type_bits, SOCK_DGRAM));
  }
  // io_uring can open sockets without the socket call, past the rules above. ENOSYS looks like a
  // kernel without it, so programs can fall back.
  if (rc == 0) rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
  // libseccomp returns negative errno values.
  if (rc != 0) return failed(-rc);
  UniqueFd memory(::memfd_create("sandbox-filter", MFD_CLOEXEC));
  if (!memory) return failed(errno);
  if (rc = seccomp_export_bpf(filter, memory.get()); rc != 0) return failed(-rc);
  std::string program;
  char buffer[4096];
  // The export left the file offset at the end, so pread names its offset itself: the bytes
  // gathered so far.
  for (ssize_t got; (got = ::pread(memory.get(), buffer, sizeof buffer, static_cast<off_t>(program.size()))) > 0;) {
    program.append(buffer, static_cast<std::size_t>(got));
  }
  if (program.empty()) return failed(EIO);
  return program;
}

// Counts the names in a path, ignoring repeated and trailing slashes: "/" gives 0, "/home/a" and
// "/home//a/" both give 2.
std::size_t depth(const std::string& path) {
  std::size_t names = 0;
  bool in_name = false;
  for (char c : path) {
    if (c == '/') {
      in_name = false;
    } else if (!in_name) {
      in_name = true;
      ++names;
    }
  }
  return names;
}

// /bin, /sbin and the /lib folders: links on a merged-/usr system (kept as
// links), folders elsewhere (bound read-only).
void add_system_folders(std::vector<std::string>& args) {
  args.insert(args.end(), {"--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"});
  constexpr std::array top_level = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
  for (const char* name : top_level) {
    std::error_code error;
    // Looks at the name itself; following the link would report a folder and lose the distinction
    // made below.
    const auto status = fs::symlink_status(name, error);
    if (error) continue;
    if (fs::is_symlink(status)) {
      const auto target = fs::read_symlink(name, error);
      if (!error) args.insert(args.end(), {"--symlink", target.string(), name});
    } else if (fs::is_directory(status)) {
      args.insert(args.end(), {"--ro-bind", name, name});
    }
  }
  // Name resolution through a resolver file kept under /run (systemd-resolved).
  std::error_code error;
  const auto resolv = fs::canonical("/etc/resolv.conf", error);
  // A file that resolves inside /etc already came with the /etc bind; one elsewhere needs its own,
  // or the link in /etc would dangle.
  if (!error && resolv.string().rfind("/etc/", 0) != 0) {
    args.insert(args.end(), {"--ro-bind", resolv.string(), resolv.string()});
  }
  // Placed ahead of the layout's mounts, so that a mount below /tmp lands on the fresh tmpfs
  // instead of being hidden by it.
  args.insert(args.end(), {"--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev"});
}

}  // namespace

// Strongest with ABI 6 gives Landlock; strongest with ABI 5 falls back to seccomp, as does a
// weaker wish at any ABI. Without seccomp filters the fallback fails, with a text that depends on
// the wish.
records::Result<SocketConfinement, std::string> choose_socket_confinement(int landlock_abi, bool seccomp_filters,
                                                                          SandboxRestriction wanted) {
  if (wanted == SandboxRestriction::strongest && landlock_abi >= landlock_scoping_abi) {
    return SocketConfinement::landlock;
  }
  if (seccomp_filters) return SocketConfinement::seccomp;
  return records::fail(std::string(wanted == SandboxRestriction::strongest ? sandbox_unconfined_text
                                                                          : sandbox_no_seccomp_text));
}

// Builds the filter program only when seccomp was chosen, so a failure to build it cannot affect a
// Landlock run.
records::Result<SandboxConfinement, std::string> sandbox_confinement(SandboxRestriction wanted) {
  auto kind = choose_socket_confinement(landlock_abi(), seccomp_filters_available(), wanted);
  if (!kind.ok()) return records::fail(std::move(kind).error());
  if (kind.value() == SocketConfinement::landlock) return SandboxConfinement{.kind = SocketConfinement::landlock};
  auto program = socket_filter_program();
  if (!program.ok()) return records::fail(std::move(program).error());
  return SandboxConfinement{.kind = SocketConfinement::seccomp, .seccomp_program = std::move(program).value()};
}

void confine_sandbox_run(ChildOptions& bwrap_run, std::size_t command_at, const SandboxConfinement& confinement) {
  if (confinement.kind == SocketConfinement::landlock) {
    // Setting this hook makes the spawn take its fork path rather than posix_spawn, and the
    // failure text is put before the system's error.
    bwrap_run.before_exec =
        BeforeExec{.take = take_landlock_scopes, .failure = "the sandbox could not take its Landlock restriction"};
    return;
  }
  auto& args = bwrap_run.args;
  // command_at is the index of the command's first word, clamped to the list. Stepping back over
  // "--" keeps the new option among bwrap's own; after it, "--seccomp" would be read as part of
  // the command.
  auto at = args.begin() + static_cast<std::ptrdiff_t>(std::min(command_at, args.size()));
  if (at != args.begin() && *(at - 1) == "--") --at;
  args.insert(at, {"--seccomp", "3"});
  // The spawn puts these bytes in a memory file that becomes the child's descriptor 3, the number
  // named in the option.
  bwrap_run.fd3_data = confinement.seccomp_program;
}

ChildOptions sandbox_command(const SandboxLayout& layout, const std::vector<std::string>& command) {
  std::vector<std::string> args;
  add_system_folders(args);
  std::vector<const SandboxMount*> mounts;
  for (const auto& mount : layout.mounts) mounts.push_back(&mount);
  // Parents go before what lies inside them: "/home" (1) before "/home/a/work" (3), as a later
  // mount on the parent would cover the deeper one. Mounts of equal depth keep the layout's order.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const SandboxMount* a, const SandboxMount* b) { return depth(a->target) < depth(b->target); });
  for (const auto* mount : mounts) {
    args.insert(args.end(), {mount->writable ? "--bind" : "--ro-bind", mount->source.string(), mount->target});
  }
  // --share-net takes the network back out of --unshare-all. --clearenv must precede the --setenv
  // options, or it would wipe them.
  args.insert(args.end(), {"--unshare-all", "--share-net", "--die-with-parent", "--new-session", "--clearenv"});
  for (const auto& [name, value] : layout.env) args.insert(args.end(), {"--setenv", name, value});
  args.insert(args.end(), {"--chdir", layout.home, "--"});
  // Taken after "--" and before the command is appended, so it points at the command's first word.
  const std::size_t command_at = args.size();
  args.insert(args.end(), command.begin(), command.end());
  ChildOptions run{.program = layout.bwrap.string(), .args = std::move(args), .stdin_mode = ChildStdin::null};
  confine_sandbox_run(run, command_at, layout.confinement);
  return run;
}

// Follows the shell's convention: signal 9 gives 137. A status with neither code nor signal gives
// 128.
int sandbox_exit_code(const ExitStatus& status) {
  if (status.code) return *status.code;
  return 128 + status.signal.value_or(0);
}

}  // namespace didazur::platform
