#include "mcp/mcp_commands.hpp"

#include <utility>

#include "app/events.hpp"
#include "mcp/registry.hpp"
#include "mcp/snapshot.hpp"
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
    return snapshot_with_registry_path(r, settings.env);
  });
}

records::Result<records::McpSnapshot> mcp_save_server(platform::EventSink& app, const SharedMcpRuntime& runtime,
                                                      const McpSettings& settings, records::McpServerConfig config) {
  if (records::trim_unicode_whitespace(config.id).empty()) return records::fail("Server id is required");
  auto outcome = runtime->with([&](McpRuntime& r) -> records::Result<records::McpSnapshot> {
    load_mcp_registry(r.registry, settings.env);
    std::string id = config.id;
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
  auto outcome = runtime->with([&](McpRuntime& r) -> records::Result<records::McpSnapshot> {
    load_mcp_registry(r.registry, settings.env);
    r.processes.erase(id);
    r.registry.erase(id);
    r.tools.erase(id);
    r.started_at.erase(id);
    r.last_errors.erase(id);
    r.server_info.erase(id);
    if (auto saved = save_mcp_registry(r.registry, settings.env); !saved.ok()) {
      return records::fail(std::move(saved).error());
    }
    return snapshot_with_registry_path(r, settings.env);
  });
  if (outcome.ok()) app::emit_mcp_updated(app);
  return outcome;
}

void register_mcp_commands(app::CommandTable& commands, const McpSettings& settings) {
  using app::state;
  const auto runtime = state<SharedMcpRuntime>("runtime");

  commands.sync("mcp_snapshot", [settings](SharedMcpRuntime r) { return mcp_snapshot(r, settings); }, runtime);

  commands.sync(
      "mcp_save_server",
      [settings](platform::AppHandle& app, SharedMcpRuntime r, records::McpServerConfig config) {
        return mcp_save_server(app, r, settings, std::move(config));
      },
      app::app, runtime, app::record_arg<records::McpServerConfig>("config"));

  commands.sync(
      "mcp_remove_server",
      [settings](platform::AppHandle& app, SharedMcpRuntime r, std::string id) {
        return mcp_remove_server(app, r, settings, id);
      },
      app::app, runtime, app::text("id"));
}

}  // namespace didazur::mcp
