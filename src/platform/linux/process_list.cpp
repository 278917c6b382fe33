#include "platform/process_list.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace didazur::platform {

namespace fs = std::filesystem;

std::vector<ProcessInfo> list_processes(const fs::path& proc) {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>());
    if (!comm.good() && !comm.eof()) continue;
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
