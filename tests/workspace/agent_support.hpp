#pragma once
// What the agent tests share: the process-list check that a run's whole
// tree has ended.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace didazur::workspace::testing {

// True while some process on the machine has exactly this command line.
inline bool process_running(const std::string& cmdline) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    // Read with plain calls: a process may end while it is looked at.
    const int fd = ::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::replace(text.begin(), text.end(), '\0', ' ');
    found = found || text == cmdline + " ";
  }
  if (proc) ::closedir(proc);
  return found;
}

// Waits a little for processes killed a moment ago to leave the list.
inline bool processes_gone(std::initializer_list<const char*> cmdlines) {
  auto gone = [&] {
    return std::none_of(cmdlines.begin(), cmdlines.end(), [](const char* c) { return process_running(c); });
  };
  for (int i = 0; i < 150 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return gone();
}

}  // namespace didazur::workspace::testing
