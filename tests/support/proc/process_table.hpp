#pragma once
// The process table as tests look at it. Plain reads: a process may end
// between the open and the read of its /proc file, and a stream would throw
// for the read's ESRCH.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace didazur::testing {

// A /proc file's bytes; empty once the file or its process is gone.
inline std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Gone, or a zombie nobody reaps: it runs no more.
inline bool process_gone(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

// Every other process's id with its command line, arguments joined by spaces.
inline std::vector<std::pair<pid_t, std::string>> command_lines() {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string text = read_proc_file("/proc/" + name + "/cmdline");
    if (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    found.emplace_back(pid, std::move(text));
  }
  if (proc) ::closedir(proc);
  return found;
}

// The processes whose command line mentions text (zombies have none).
inline std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& [pid, cmdline] : command_lines()) {
    if (cmdline.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// True while some process has exactly this command line.
inline bool process_running(const std::string& cmdline) {
  const auto all = command_lines();
  return std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.second == cmdline; });
}

// Waits a little for a process just started by a child to show up.
inline bool process_shows_up(const std::string& cmdline) {
  for (int i = 0; i < 500; ++i) {
    if (process_running(cmdline)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace didazur::testing
