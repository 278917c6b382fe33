#include "platform/process_list.hpp"

#include <system_error>

#include "records/file_store.hpp"

namespace didazur::platform {

namespace fs = std::filesystem;

std::vector<ProcessInfo> list_processes(const fs::path& proc) {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9) continue;
    // Plain reads: a process that ends meanwhile fails the read with ESRCH,
    // which a stream would throw for; it is left out.
    auto read = records::read_text_file(it->path() / "comm", 4096);
    if (!read.ok()) continue;
    std::string name = std::move(read).value();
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
