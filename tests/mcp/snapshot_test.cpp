// The snapshot: one row per registry entry with the runtime's maps, the name
// order, the registry path and the catalogue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/builtin_catalog.hpp"
#include "mcp/registry.hpp"
#include "mcp/snapshot.hpp"
#include "mcp_test_support.hpp"

namespace didazur::mcp {
namespace {

// Checks how an McpRuntime's maps become the rows of a snapshot, without starting a server. Each
// test fills the maps by hand or loads the registry under a test home, calls build_mcp_snapshot
// and compares the outcome. Row order is read through names(); the serialized form is compared as
// text, so the order and spelling of the JSON keys count too.
std::vector<std::string> names(const records::McpSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& row : snapshot.servers) out.push_back(row.name);
  return out;
}

TEST(McpSnapshot, FreshInstallation) {
  testing::TestHome home;
  McpRuntime runtime;
  load_mcp_registry(runtime.registry, home.env());
  const auto snapshot = build_mcp_snapshot(runtime, "/r");
  EXPECT_EQ(names(snapshot), (std::vector<std::string>{"Blender", "Brave Search", "Discord", "Filesystem", "GitHub",
                                                       "Memory", "Ollama", "Sequential Thinking", "Slack", "Time",
                                                       "Unreal Engine 5", "Web Fetch"}));
  const auto catalog = builtin_mcp_catalog();
  EXPECT_EQ(snapshot.catalog, catalog);
  for (const auto& row : snapshot.servers) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.status, "stopped");
    EXPECT_FALSE(row.running);
    EXPECT_EQ(row.started_at_epoch_sec, std::nullopt);
    EXPECT_TRUE(row.tools.empty());
    EXPECT_EQ(row.last_error, std::nullopt);
    EXPECT_TRUE(row.server_info.is_null());
    // A row is a server config with runtime fields added. The cast cuts it back to the config
    // part, which must equal the registry entry unchanged.
    EXPECT_EQ(static_cast<const records::McpServerConfig&>(row), runtime.registry.at(row.id));
  }
  EXPECT_EQ(snapshot.registry_path, "/r");
}

TEST(McpSnapshot, RowsSortByLowerCasedName) {
  McpRuntime runtime;
  // By raw bytes "Zeta" would come before "beta"; lower-cased it comes after. The accented names
  // follow z because their code points are higher, and ä (U+00E4) precedes é (U+00E9).
  for (const char* name : {"beta", "Zeta", "Écran", "Alpha", "alpha2", "Ärger"}) {
    runtime.registry[std::string("id-") + name] = testing::server_entry(std::string("id-") + name, name);
  }
  EXPECT_EQ(names(build_mcp_snapshot(runtime, "")),
            (std::vector<std::string>{"Alpha", "alpha2", "beta", "Zeta", "Ärger", "Écran"}));
}

TEST(McpSnapshot, RowsCarryWhatTheRuntimeKnows) {
  McpRuntime runtime;
  runtime.registry["up"] = testing::server_entry("up", "Up");
  runtime.registry["down"] = testing::server_entry("down", "Down");
  // The key alone makes the row "running": the process pointer is null here and the expected text
  // still says so.
  runtime.processes["up"] = nullptr;
  runtime.started_at["up"] = 1766000000;
  runtime.tools["up"] = {{"echo", "Echoes", records::json::Value::object()}};
  runtime.server_info["up"] = {{"name", "up-server"}};
  // A stopped server keeps its last failure and what it reported when it last ran.
  runtime.last_errors["down"] = "Failed to spawn";
  runtime.server_info["down"] = {{"version", "2"}};

  const auto text = records::write_compact(build_mcp_snapshot(runtime, "/home/ana/.brelna/connect/mcp-servers.json"));
  const std::string config = R"("description":"","command":"c","args":[],"env":{},"cwd":null,"category":"",)"
                             R"("icon":null,"autoStart":false,"enabled":true,"builtIn":false,"installHint":null,)"
                             R"("homepage":null,)";
  // "Down" sorts before "Up", so the stopped server's row comes first. What a map lacks for an id
  // is written as null, or as [] for tools.
  const std::string servers =
      R"({"servers":[{"id":"down","name":"Down",)" + config +
      R"("status":"stopped","running":false,"startedAtEpochSec":null,"tools":[],"lastError":"Failed to spawn",)"
      R"("serverInfo":{"version":"2"}},{"id":"up","name":"Up",)" + config +
      R"("status":"running","running":true,"startedAtEpochSec":1766000000,)"
      R"("tools":[{"name":"echo","description":"Echoes","inputSchema":{}}],"lastError":null,)"
      R"("serverInfo":{"name":"up-server"}}],"registryPath":"/home/ana/.brelna/connect/mcp-servers.json",)"
      R"("catalog":[{"id":"filesystem","name":"Filesystem",)";
  // Compares only as far as the start of the first catalogue entry, so changes to the rest of the
  // catalogue leave this test alone.
  EXPECT_EQ(text.substr(0, servers.size()), servers);
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
}  // namespace didazur::mcp
