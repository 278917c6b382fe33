#include "mcp/mcp_runtime.hpp"

#include <algorithm>

#include "mcp/mcp_server.hpp"

namespace didazur::mcp {

bool LiveMcpServers::add(const std::shared_ptr<McpServerProcess>& server) {
  std::lock_guard lock(mutex_);
  if (ending_) return false;
  std::erase_if(servers_, [](const auto& known) { return known.expired(); });
  servers_.push_back(server);
  return true;
}

void LiveMcpServers::end_all() {
  std::vector<std::shared_ptr<McpServerProcess>> ending;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (const auto& known : servers_) {
      if (auto server = known.lock()) ending.push_back(std::move(server));
    }
    servers_.clear();
  }
  // Without the server lock: a call or a start waiting on the server sees
  // its output end and returns.
  for (const auto& server : ending) server->child().kill();
}

SharedMcpRuntime new_shared_mcp_runtime() { return std::make_shared<McpRuntimeLock>(); }

void end_mcp_servers(const SharedMcpRuntime& runtime) { runtime->live().end_all(); }

}  // namespace didazur::mcp
