/*
 * Reads tool-server entries through the shared list reader, with McpServerConfig's description as
 * the schema.
 */
#include "records/tool_servers.hpp"

#include "records/registry_list.hpp"

namespace didazur::records {

std::vector<McpServerConfig> mcp_registry_entries(const json::Value& document) {
  return read_registry_list<McpServerConfig>(document, "servers");
}

}  // namespace didazur::records
