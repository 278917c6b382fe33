/*
 * Sends tool calls to running servers and lists the tools they offer. Both functions first drop
 * servers that have gone, under the runtime lock. A call then leaves that lock, takes the server's
 * own, and holds it through the request and the reading of the reply's state.
 */
#include "mcp/tool_calls.hpp"

#include <memory>
#include <utility>

#include "mcp/mcp_server.hpp"

namespace didazur::mcp {

namespace json = records::json;

records::Result<records::McpToolCallResult> mcp_call_tool(const SharedMcpRuntime& runtime,
                                                          const McpSettings& settings, const std::string& server_id,
                                                          const std::string& tool_name,
                                                          std::optional<json::Value> arguments) {
  // The shared pointer copied out here keeps the server object alive if a stop takes it out of
  // processes during the call.
  auto server = runtime->with([&](McpRuntime& r) -> std::shared_ptr<McpServerProcess> {
    forget_exited_servers(r);
    const auto found = r.processes.find(server_id);
    return found == r.processes.end() ? nullptr : found->second;
  });
  if (!server) return records::fail("MCP server '" + server_id + "' is not running");

  auto guard = server->channel().lock_unless_poisoned();
  if (!guard) return records::fail(mcp_server_poisoned);
  json::Value params = json::Value::object();
  params["arguments"] = arguments && !arguments->is_null() ? std::move(*arguments) : json::Value::object();
  params["name"] = tool_name;
  auto result = mcp_request(server->child(), **guard, "tools/call", params, settings.call_timeout);
  // Checked before the result, so that a failed request also marks the server as gone and the next
  // forget_exited_servers removes it.
  if ((*guard)->stdout_lines.ended()) server->note_output_ended();
  if (!result.ok()) return records::fail(std::move(result).error());

  records::McpToolCallResult reply;
  reply.server_id = server_id;
  reply.tool_name = tool_name;
  reply.raw = std::move(result).value();
  if (reply.raw.is_object()) {
    // A missing or non-boolean isError leaves success at the record's default. The reply still
    // counts as a result when the tool itself reports failure; only a failed request gives an
    // error.
    if (const auto failed = reply.raw.find("isError"); failed != reply.raw.end() && failed->is_boolean()) {
      reply.success = !failed->get<bool>();
    }
    if (const auto content = reply.raw.find("content"); content != reply.raw.end() && content->is_array()) {
      reply.content.assign(content->begin(), content->end());
    }
  }
  return reply;
}

json::Value mcp_aggregate_tools(const SharedMcpRuntime& runtime) {
  return runtime->with([](McpRuntime& r) {
    forget_exited_servers(r);
    json::Value list = json::Value::array();
    for (const auto& [server_id, tools] : r.tools) {
      for (const auto& tool : tools) {
        // Tool "read" of server "files" is named "mcp__files__read"; the first member carries both
        // parts separately, so the name need not be split.
        list.push_back({{"brelna", {{"serverId", server_id}, {"toolName", tool.name}}},
                        {"function",
                         {{"description", tool.description},
                          {"name", "mcp__" + server_id + "__" + tool.name},
                          {"parameters", tool.input_schema}}},
                        {"type", "function"}});
      }
    }
    return list;
  });
}

}  // namespace didazur::mcp
