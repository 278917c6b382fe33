#include "mcp/mcp_runtime.hpp"

namespace didazur::mcp {

SharedMcpRuntime new_shared_mcp_runtime() {
  return std::make_shared<platform::Locked<McpRuntime>>(mcp_runtime_poisoned);
}

}  // namespace didazur::mcp
