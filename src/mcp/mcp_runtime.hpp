#pragma once
// What the program knows of the tool servers for its whole run: the registry
// and, per server id, the started process, its tools, its start time, its last
// start failure and the server information it reported. One lock (the runtime
// lock) guards all six maps; a started server's own lock is taken only after it.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/locked.hpp"
#include "records/json/value.hpp"
#include "records/tool_servers.hpp"

namespace didazur::mcp {

// One started server behind its own lock; defined with the server start.
class McpServerProcess;

// The registry's working form, by server id.
using McpRegistry = std::unordered_map<std::string, records::McpServerConfig>;

// Every map is keyed by the server id, compared exactly. Nothing relies on
// their iteration order.
struct McpRuntime {
  McpRegistry registry;
  // "Running" means the id is here; the child itself is never polled.
  std::unordered_map<std::string, std::shared_ptr<McpServerProcess>> processes;
  std::unordered_map<std::string, std::vector<records::McpTool>> tools;
  std::unordered_map<std::string, std::int64_t> started_at;
  std::unordered_map<std::string, std::string> last_errors;
  // Kept after a stop: the page shows what the server reported last.
  std::unordered_map<std::string, records::json::Value> server_info;
};

inline constexpr const char* mcp_runtime_poisoned = "mcp runtime lock poisoned";

using SharedMcpRuntime = std::shared_ptr<platform::Locked<McpRuntime>>;

// Six empty maps behind an unlocked runtime lock.
SharedMcpRuntime new_shared_mcp_runtime();

}  // namespace didazur::mcp
