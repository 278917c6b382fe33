/*
 * Joins the runtime's separate maps into one list for display. The registry decides which rows
 * exist; the process, start time, tool, error and server info maps are looked up by the same id
 * and only fill in a row.
 */
#include "mcp/snapshot.hpp"

#include <algorithm>

#include "app/name_order.hpp"
#include "mcp/builtin_catalog.hpp"

namespace didazur::mcp {
namespace {

// Gives a pointer into the map, or null without an entry, so a row field with nothing recorded
// keeps its default.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

records::McpSnapshot build_mcp_snapshot(const McpRuntime& runtime, std::string registry_path) {
  records::McpSnapshot snapshot;
  snapshot.servers.reserve(runtime.registry.size());
  for (const auto& [id, entry] : runtime.registry) {
    records::McpServerSnapshot row;
    static_cast<records::McpServerConfig&>(row) = entry;
    // Presence in processes is the whole test: an exited server counts as running until
    // forget_exited_servers has taken it out.
    row.running = runtime.processes.contains(id);
    row.status = row.running ? "running" : "stopped";
    if (const auto* started = find_in(runtime.started_at, id)) row.started_at_epoch_sec = *started;
    if (const auto* tools = find_in(runtime.tools, id)) row.tools = *tools;
    if (const auto* error = find_in(runtime.last_errors, id)) row.last_error = *error;
    if (const auto* info = find_in(runtime.server_info, id)) row.server_info = *info;
    snapshot.servers.push_back(std::move(row));
  }
  std::stable_sort(snapshot.servers.begin(), snapshot.servers.end(), [](const auto& a, const auto& b) {
    return app::compare_names_case_insensitive(a.name, b.name);
  });
  snapshot.registry_path = std::move(registry_path);
  snapshot.catalog = builtin_mcp_catalog();
  return snapshot;
}

}  // namespace didazur::mcp
