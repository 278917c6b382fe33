#pragma once
// The tool-server page commands and their rows in the command table. Each
// takes the runtime lock for its whole run and loads the registry first,
// except that a start holds it only around its own changes and never while
// it waits on a server (mcp_server.hpp); a command that changes something
// answers with a fresh snapshot and, once the lock is released, announces
// "brelna://mcp-updated" (only on success).

#include <string>

#include "app/command_table.hpp"
#include "mcp/mcp_runtime.hpp"
#include "mcp/mcp_settings.hpp"
#include "platform/shell.hpp"
#include "records/mcp_snapshot.hpp"
#include "records/result.hpp"
#include "records/tool_servers.hpp"

namespace didazur::mcp {

// The snapshot of the runtime as it stands, with the registry path ("" when
// it cannot be resolved). The caller holds the runtime lock.
records::McpSnapshot snapshot_with_registry_path(const McpRuntime& runtime, const app::EnvReader& env);

// Never fails.
records::McpSnapshot mcp_snapshot(const SharedMcpRuntime& runtime, const McpSettings& settings);

// Inserts the entry under its id as given, or replaces the one with that id,
// and saves the registry. Errors: "Server id is required" (nothing else
// happens), the registry save's texts (the change stays in memory).
records::Result<records::McpSnapshot> mcp_save_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                      const McpSettings& settings, records::McpServerConfig config);

// Takes the id out of every map and saves the registry; an unknown id changes
// nothing and the registry is still saved. Errors: the registry save's texts.
records::Result<records::McpSnapshot> mcp_remove_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                        const McpSettings& settings, const std::string& id);

// Starts the entry (a running one succeeds at once). Errors: the start's texts.
records::Result<records::McpSnapshot> mcp_start_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                       const McpSettings& settings, const std::string& id);

// Ends a running server and forgets its tools and start time; its server
// information and last error stay. A start of the id under way is cancelled
// (as remove does). Never fails.
records::McpSnapshot mcp_stop_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                     const McpSettings& settings, const std::string& id);

// Starts every enabled entry marked for automatic start, one after another;
// each failure becomes that server's last error. Never fails.
records::McpSnapshot mcp_autostart(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                   const McpSettings& settings);

// mcp_snapshot, mcp_save_server, mcp_remove_server, mcp_start_server,
// mcp_stop_server, mcp_autostart, mcp_call_tool, mcp_aggregate_tools.
void register_mcp_commands(app::CommandTable& commands, const McpSettings& settings);

}  // namespace didazur::mcp
