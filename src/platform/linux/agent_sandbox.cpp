#include "platform/agent_sandbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace didazur::platform {
namespace {

namespace fs = std::filesystem;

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
  if (!error && resolv.string().rfind("/etc/", 0) != 0) {
    args.insert(args.end(), {"--ro-bind", resolv.string(), resolv.string()});
  }
  args.insert(args.end(), {"--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev"});
}

}  // namespace

ChildOptions sandbox_command(const SandboxLayout& layout, const std::vector<std::string>& command) {
  std::vector<std::string> args;
  add_system_folders(args);
  std::vector<const SandboxMount*> mounts;
  for (const auto& mount : layout.mounts) mounts.push_back(&mount);
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const SandboxMount* a, const SandboxMount* b) { return depth(a->target) < depth(b->target); });
  for (const auto* mount : mounts) {
    args.insert(args.end(), {mount->writable ? "--bind" : "--ro-bind", mount->source.string(), mount->target});
  }
  args.insert(args.end(), {"--unshare-all", "--share-net", "--die-with-parent", "--new-session", "--clearenv"});
  for (const auto& [name, value] : layout.env) args.insert(args.end(), {"--setenv", name, value});
  args.insert(args.end(), {"--chdir", layout.home, "--"});
  args.insert(args.end(), command.begin(), command.end());
  return {.program = layout.bwrap.string(), .args = std::move(args), .stdin_mode = ChildStdin::null};
}

int sandbox_exit_code(const ExitStatus& status) {
  if (status.code) return *status.code;
  return 128 + status.signal.value_or(0);
}

}  // namespace didazur::platform
