#pragma once
// What the tunnel stub (tests/support/bin/cloudflared) logged: "pid N" for
// each run, then its arguments, one per line.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace didazur::pairing {

inline std::vector<std::string> stub_log_lines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pids of the stub's runs, in order.
inline std::vector<pid_t> stub_pids(const std::filesystem::path& log) {
  std::vector<pid_t> pids;
  for (const auto& line : stub_log_lines(log)) {
    if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
  }
  return pids;
}

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace didazur::pairing
