#include "platform/process_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace didazur::platform {

namespace fs = std::filesystem;

namespace {

// Plain calls: a process may end between the open and the read, which makes
// the read fail with ESRCH, and a stream would throw for that.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

}  // namespace

std::vector<ProcessInfo> list_processes(const fs::path& proc) {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) continue;
    auto read = read_small_file(it->path() / "comm");
    if (!read) continue;
    std::string name = std::move(*read);
    const auto first = name.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) continue;
    name = name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
    ProcessInfo info{static_cast<pid_t>(std::stol(id)), std::move(name), std::nullopt};
    std::error_code link_error;
    fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
    if (!link_error) info.path = exe.string();
    processes.push_back(std::move(info));
  }
  return processes;
}

}  // namespace didazur::platform
