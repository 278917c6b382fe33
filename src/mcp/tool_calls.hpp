#pragma once
// The two uses of the started servers: one tool call, and every started
// server's tools as function descriptors for OpenAI-compatible tool calling,
// named "mcp__{server id}__{tool name}".

#include <optional>
#include <string>

#include "mcp/mcp_runtime.hpp"
#include "mcp/mcp_settings.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"
#include "records/tool_servers.hpp"

namespace didazur::mcp {

// tools/call on the running server, holding only its own lock while it waits,
// so other servers and commands go on. Arguments absent or null go as {}.
// Errors: "MCP server '{}' is not running", "MCP server lock poisoned", the
// request's texts (the server keeps running either way).
records::Result<records::McpToolCallResult> mcp_call_tool(const SharedMcpRuntime& runtime,
                                                          const McpSettings& settings, const std::string& server_id,
                                                          const std::string& tool_name,
                                                          std::optional<records::json::Value> arguments);

// The descriptors of every started server's tools, each server's in its
// list's order (servers in no fixed order). Never fails.
records::json::Value mcp_aggregate_tools(const SharedMcpRuntime& runtime);

}  // namespace didazur::mcp
