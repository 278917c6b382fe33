#pragma once
// The one record the page reads the tool servers from.

#include <string>

#include "mcp/mcp_runtime.hpp"
#include "records/mcp_snapshot.hpp"

namespace didazur::mcp {

// One row per registry entry with what the runtime knows of it, sorted by
// name (Unicode lower case, then UTF-8 bytes), the registry path as given and
// the catalogue as built. The caller holds the runtime lock.
records::McpSnapshot build_mcp_snapshot(const McpRuntime& runtime, std::string registry_path);

}  // namespace didazur::mcp
