#pragma once
// A private configuration home for the tool-server tests, and the
// environment that points the commands at it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/device_identity.hpp"
#include "records/tool_servers.hpp"
#include "records/temp_folder.hpp"
#include "support/proc/process_table.hpp"

namespace didazur::mcp::testing {

// The environment of a map: a missing name is unset.
inline app::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };
}

// An entry with every key at its default but these.
inline records::McpServerConfig server_entry(std::string id, std::string name, std::string command = "c") {
  records::McpServerConfig entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.command = std::move(command);
  return entry;
}

using didazur::testing::process_gone;

// A killed process may take a moment to be reaped.
inline bool process_gone_soon(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (process_gone(pid)) return true;
  }
  return false;
}

class TestHome {
 public:
  const std::filesystem::path& home() const { return folder_.path(); }
  std::filesystem::path config_dir() const { return home() / ".brelna" / "connect"; }
  std::filesystem::path registry_file() const { return config_dir() / "mcp-servers.json"; }
  app::EnvReader env() const { return env_of({{"HOME", home().string()}}); }

  void write(const std::filesystem::path& relative, std::string_view bytes) const {
    std::filesystem::create_directories((home() / relative).parent_path());
    folder_.write(relative, bytes);
  }
  void write_registry(std::string_view bytes) const { write(".brelna/connect/mcp-servers.json", bytes); }
  std::string read(const std::filesystem::path& relative) const { return folder_.read(relative); }
  std::string read_registry() const { return read(".brelna/connect/mcp-servers.json"); }

 private:
  records::testing::TempFolder folder_;
};

}  // namespace didazur::mcp::testing
