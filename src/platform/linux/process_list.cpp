#include "platform/process_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "platform/encoding.hpp"

namespace didazur::platform {

namespace fs = std::filesystem;

namespace {

// PF_KTHREAD among the flags of /proc/PID/stat.
constexpr unsigned long kernel_thread_flag = 0x00200000;

// At most `limit` bytes of a /proc file, whatever they hold. Plain reads: a
// process that ends meanwhile fails the read with ESRCH, which a stream
// would throw for.
std::optional<std::string> read_prefix(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  ssize_t n = 0;
  while (bytes.size() < limit && (n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return bytes;
}

// The stat line's flags: the seventh field after the name's closing
// parenthesis (the name itself may hold anything).
bool is_kernel_thread(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 7; ++i) {
    if (!(fields >> field)) return false;
  }
  try {
    return (std::stoul(field) & kernel_thread_flag) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

// A program's name as the desktop shows it: its file name without the extension.
std::string program_name(std::string_view path) {
  std::string name = fs::path(path).stem().string();
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return utf8_lossy(name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

std::vector<ProcessInfo> list_processes(const fs::path& proc) {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) continue;
    const auto stat = read_prefix(it->path() / "stat", 4096);
    if (!stat || is_kernel_thread(*stat)) continue;
    // Kernel threads (and processes already ended) have no command line.
    const auto command_line = read_prefix(it->path() / "cmdline", 4096);
    if (!command_line || command_line->empty()) continue;

    ProcessInfo info{static_cast<pid_t>(std::stol(id)), {}, std::nullopt};
    std::error_code link_error;
    std::string exe = fs::read_symlink(it->path() / "exe", link_error).string();
    if (!link_error && !exe.empty()) {
      constexpr std::string_view deleted = " (deleted)";
      if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
      info.name = program_name(exe);
      info.path = utf8_lossy(exe);
    } else {
      // Another user's process: the first word of its command line.
      const std::string first = command_line->substr(0, command_line->find('\0'));
      info.name = program_name(first.substr(0, first.find(' ')));
    }
    if (info.name.empty()) continue;
    processes.push_back(std::move(info));
  }
  return processes;
}

}  // namespace didazur::platform
