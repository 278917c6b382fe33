#pragma once
// The reply of mcp_snapshot and of every tool-server command that changes
// something: one status row per registry entry, sorted by name, the path of
// mcp-servers.json and the built-in catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"
#include "records/tool_servers.hpp"

namespace didazur::records {

// The registry entry's keys first, then what the runtime knows of the server.
struct McpServerSnapshot : McpServerConfig {
  std::string status = "stopped";
  bool running = false;
  std::optional<std::int64_t> started_at_epoch_sec;
  std::vector<McpTool> tools;
  std::optional<std::string> last_error;
  json::Value server_info;  // null when the server never reported any
  bool operator==(const McpServerSnapshot&) const = default;
};

// The entry's fields are those of McpServerConfig's own description.
constexpr auto describe(std::type_identity<McpServerSnapshot>) {
  using R = McpServerSnapshot;
  return std::apply(
      [](auto... entry) {
        return record<R>("McpServerSnapshot", entry...,
                         required("status", &R::status),
                         required("running", &R::running),
                         optional("startedAtEpochSec", &R::started_at_epoch_sec),
                         required("tools", &R::tools),
                         optional("lastError", &R::last_error),
                         required("serverInfo", &R::server_info));
      },
      description_of<McpServerConfig>.fields);
}

struct McpSnapshot {
  std::vector<McpServerSnapshot> servers;
  std::string registry_path;
  std::vector<McpServerConfig> catalog;
  bool operator==(const McpSnapshot&) const = default;
};

constexpr auto describe(std::type_identity<McpSnapshot>) {
  using R = McpSnapshot;
  return record<R>("McpSnapshot",
                   required("servers", &R::servers),
                   required("registryPath", &R::registry_path),
                   required("catalog", &R::catalog));
}

}  // namespace didazur::records
