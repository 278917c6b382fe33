/*
 * Answers the page's tool-server commands by changing the shared maps under the runtime lock and
 * building the answering snapshot under that lock too. Ending or starting a process can take long,
 * so it happens with the lock released, and so does announcing the update. Stop and remove
 * therefore work in two steps: the server is first moved out of the maps, then ended. A start goes
 * the other way: the registry is loaded and exited servers are dropped before start_mcp_server
 * decides whether the id already runs. register_mcp_commands binds the functions to their command
 * names.
 */
#include "mcp/mcp_commands.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/events.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/registry.hpp"
#include "mcp/snapshot.hpp"
#include "mcp/tool_calls.hpp"
#include "platform/display_path.hpp"
#include "records/unicode_text.hpp"

namespace didazur::mcp {

records::McpSnapshot snapshot_with_registry_path(const McpRuntime& runtime, const app::EnvReader& env) {
  auto path = mcp_registry_path(env);
  return build_mcp_snapshot(runtime, path.ok() ? platform::display_path(path.value()) : std::string());
}

records::McpSnapshot mcp_snapshot(const SharedMcpRuntime& runtime, const McpSettings& settings) {
  return runtime->with([&](McpRuntime& r) {
    load_mcp_registry(r.registry, settings.env);
    // Comes before the snapshot is built, so that a server which exited by itself is no longer
    // listed in processes.
    forget_exited_servers(r);
    return snapshot_with_registry_path(r, settings.env);
  });
}

namespace {

// Takes the id out of processes, as stop and remove do, and gives its
// server to end once the runtime lock is released: ending waits for a tool
// call under way, and no other tool-server command may wait behind that. A
// start of the id under way is cancelled.
std::shared_ptr<McpServerProcess> take_running_server(McpRuntime& runtime, const std::string& id) {
  // Must come before the lookup: a server still starting is not in processes yet, so the early
  // return below would otherwise skip the cancel.
  cancel_mcp_start(runtime, id);
  const auto found = runtime.processes.find(id);
  if (found == runtime.processes.end()) return nullptr;
  // The pointer is moved out before the entry is erased, which keeps the server object alive for
  // the caller to end.
  std::shared_ptr<McpServerProcess> server = std::move(found->second);
  runtime.processes.erase(found);
  return server;
}

// Null means the id was not running. Call it without the runtime lock, because end_mcp_server may
// wait for the server's own lock.
void end_taken_server(const std::shared_ptr<McpServerProcess>& server) {
  if (server) end_mcp_server(*server);
}

}  // namespace

records::Result<records::McpSnapshot> mcp_save_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                      const McpSettings& settings, records::McpServerConfig config) {
  // The trimmed text is only tested, not stored: an id of spaces alone is refused, while " a "
  // passes and stays the key with its spaces.
  if (records::trim_unicode_whitespace(config.id).empty()) return records::fail("Server id is required");
  auto outcome = runtime->with([&](McpRuntime& r) -> records::Result<records::McpSnapshot> {
    load_mcp_registry(r.registry, settings.env);
    // The key is copied out first, because the next call moves config, its id included, into the
    // map.
    std::string id = config.id;
    // A server already running under this id is left alone: it keeps the program and arguments it
    // was started with, and the new entry takes effect at its next start.
    r.registry.insert_or_assign(std::move(id), std::move(config));
    if (auto saved = save_mcp_registry(r.registry, settings.env); !saved.ok()) {
      return records::fail(std::move(saved).error());
    }
    return snapshot_with_registry_path(r, settings.env);
  });
  if (outcome.ok()) app::emit_mcp_updated(app);
  return outcome;
}

records::Result<records::McpSnapshot> mcp_remove_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                        const McpSettings& settings, const std::string& id) {
  // Declared outside the locked section so that the server outlives it and can be ended
  // afterwards.
  std::shared_ptr<McpServerProcess> taken;
  auto outcome = runtime->with([&](McpRuntime& r) -> records::Result<records::McpSnapshot> {
    load_mcp_registry(r.registry, settings.env);
    taken = take_running_server(r, id);
    r.registry.erase(id);
    r.tools.erase(id);
    r.started_at.erase(id);
    r.last_errors.erase(id);
    r.server_info.erase(id);
    // A failed save undoes nothing: the id has left the maps by now, and the function still goes
    // on to end the taken server.
    if (auto saved = save_mcp_registry(r.registry, settings.env); !saved.ok()) {
      return records::fail(std::move(saved).error());
    }
    return snapshot_with_registry_path(r, settings.env);
  });
  // Runs whether or not the save succeeded, since the server is no longer in processes, where a
  // later stop could find it.
  end_taken_server(taken);
  if (outcome.ok()) app::emit_mcp_updated(app);
  return outcome;
}

records::Result<records::McpSnapshot> mcp_start_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                       const McpSettings& settings, const std::string& id) {
  // start_mcp_server takes an id found in processes as running and succeeds at once, so a server
  // that has exited must be dropped first or it would not be started again.
  runtime->with([&](McpRuntime& r) {
    load_mcp_registry(r.registry, settings.env);
    forget_exited_servers(r);
  });
  // The start takes the lock only around its own changes, never while it
  // waits on the server, so the other tool-server commands go on meanwhile.
  if (auto started = start_mcp_server(*runtime, id, settings); !started.ok()) {
    return records::fail(std::move(started).error());
  }
  // The lock is taken afresh, so the snapshot also shows what other commands changed while the
  // start was waiting.
  auto snapshot = runtime->with([&](McpRuntime& r) { return snapshot_with_registry_path(r, settings.env); });
  app::emit_mcp_updated(app);
  return snapshot;
}

records::McpSnapshot mcp_stop_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                     const McpSettings& settings, const std::string& id) {
  std::shared_ptr<McpServerProcess> taken;
  auto snapshot = runtime->with([&](McpRuntime& r) {
    load_mcp_registry(r.registry, settings.env);
    taken = take_running_server(r, id);
    r.tools.erase(id);
    r.started_at.erase(id);
    // Built before the process is ended, so the answer already shows the server as stopped even if
    // ending it still has to wait.
    return snapshot_with_registry_path(r, settings.env);
  });
  end_taken_server(taken);
  app::emit_mcp_updated(app);
  return snapshot;
}

records::McpSnapshot mcp_autostart(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                   const McpSettings& settings) {
  // Only the ids are copied out, so that the lock is free between the starts. The registry may
  // change meanwhile, which is why each start looks its entry up again.
  const auto ids = runtime->with([&](McpRuntime& r) {
    load_mcp_registry(r.registry, settings.env);
    forget_exited_servers(r);
    std::vector<std::string> marked;
    for (const auto& [id, entry] : r.registry) {
      if (entry.auto_start && entry.enabled) marked.push_back(id);
    }
    return marked;
  });
  // One start after another, each taking the lock only around its own changes.
  for (const auto& id : ids) {
    // The last argument makes the start check the entry again: one removed, disabled or unmarked
    // since the list was made counts as success and leaves no error.
    auto started = start_mcp_server(*runtime, id, settings, true);
    if (started.ok()) continue;
    // The runtime lock is taken first and the live list's lock inside it, the same order as in
    // start_mcp_server.
    const bool go_on = runtime->with([&](McpRuntime& r) {
      return r.live->unless_ending([&] {
        // A stop or remove that came meanwhile makes the failure no server's.
        if (started.error() == mcp_start_stopped || !r.registry.contains(id)) return;
        // Failures before the first exchange, such as a missing workspace folder or a failed
        // spawn, are recorded here only; start_mcp_server itself records just a failed opening
        // exchange.
        r.last_errors[id] = std::move(started).error();
      });
    });
    // Once the program is closing, the rest are neither started nor marked failed.
    if (!go_on) break;
  }
  auto snapshot = runtime->with([&](McpRuntime& r) { return snapshot_with_registry_path(r, settings.env); });
  app::emit_mcp_updated(app);
  return snapshot;
}

void register_mcp_commands(app::CommandTable& commands, const McpSettings& settings) {
  using app::state;
  const auto runtime = state<SharedMcpRuntime>("runtime");

  // This command and the save below are synchronous, as neither waits on a server process.
  commands.sync("mcp_snapshot", [settings](SharedMcpRuntime r) { return mcp_snapshot(r, settings); }, runtime);

  commands.sync(
      "mcp_save_server",
      [settings](platform::AppHandle& app, SharedMcpRuntime r, records::McpServerConfig config) {
        return mcp_save_server(app, r, settings, std::move(config));
      },
      app::app, runtime, app::record_arg<records::McpServerConfig>("config"));

  // Stop and remove wait for a tool call under way on the server: off the command thread.
  commands.blocking(
      "mcp_remove_server",
      [settings](platform::AppHandle& app, SharedMcpRuntime r, std::string id) {
        return mcp_remove_server(app, r, settings, id);
      },
      app::app, runtime, app::text("id"));

  // Starts and calls wait on the servers: off the command thread.
  commands.blocking(
      "mcp_start_server",
      [settings](platform::AppHandle& app, SharedMcpRuntime r, std::string id) {
        return mcp_start_server(app, r, settings, id);
      },
      app::app, runtime, app::text("id"));

  commands.blocking(
      "mcp_stop_server",
      [settings](platform::AppHandle& app, SharedMcpRuntime r, std::string id) {
        return mcp_stop_server(app, r, settings, id);
      },
      app::app, runtime, app::text("id"));

  // The starts run one after another, so their waiting times add up.
  commands.blocking(
      "mcp_autostart",
      [settings](platform::AppHandle& app, SharedMcpRuntime r) { return mcp_autostart(app, r, settings); }, app::app,
      runtime);

  commands.blocking(
      "mcp_call_tool",
      [settings](SharedMcpRuntime r, std::string server_id, std::string tool_name,
                 std::optional<records::json::Value> arguments) {
        return mcp_call_tool(r, settings, server_id, tool_name, std::move(arguments));
      },
      runtime, app::text("serverId"), app::text("toolName"), app::opt_json("arguments"));

  commands.blocking(
      "mcp_aggregate_tools", [](SharedMcpRuntime r) { return mcp_aggregate_tools(r); }, runtime);
}

}  // namespace didazur::mcp
