#pragma once
// The twelve tool servers the program ships with: nine reference servers run
// through npx and the program's own three Python adapters.

#include <vector>

#include "records/tool_servers.hpp"

namespace didazur::mcp {

// Built afresh at each call, in catalogue order; the caller owns its copy.
// The placeholders ${WORKSPACE_ROOT} and ${BUNDLE_ADAPTERS} stay in the
// arguments: the server start replaces them.
std::vector<records::McpServerConfig> builtin_mcp_catalog();

}  // namespace didazur::mcp
