// The built-in catalogue, entry by entry.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mcp/builtin_catalog.hpp"

namespace didazur::mcp {
namespace {

// Builds the catalogue once and compares it with a hand-written table position by position, so a
// moved, added or dropped entry fails just as a changed one does. Two helpers flatten the argument
// list and the environment map into strings, which lets a row hold them as plain literals. What is
// alike for the whole table, such as built_in and the absent cwd, is checked by rule rather than
// by column.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

// The map iterates in key order, so the text does not depend on insertion order: SLACK_BOT_TOKEN
// comes before SLACK_TEAM_ID. An empty value still leaves its "KEY=".
std::string env_text(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [key, value] : env) out += (out.empty() ? "" : " ") + key + "=" + value;
  return out;
}

TEST(McpCatalog, HoldsTheTwelveServersInOrder) {
  struct Row {
    const char* id;
    const char* name;
    const char* category;
    const char* icon;
    // One column serves both auto_start and enabled, so a row cannot express an entry where the
    // two differ.
    bool starts;
    // The command, one space, then the joined arguments; placeholders such as ${WORKSPACE_ROOT}
    // stay unexpanded in the catalogue.
    const char* command_line;
    const char* env;
    bool has_install_hint;
  };
  const Row rows[] = {
      {"filesystem", "Filesystem", "core", "folder", true,
       "npx -y @modelcontextprotocol/server-filesystem ${WORKSPACE_ROOT}", "", true},
      {"github", "GitHub", "developer", "github", false, "npx -y @modelcontextprotocol/server-github",
       "GITHUB_PERSONAL_ACCESS_TOKEN=", true},
      {"slack", "Slack", "communication", "slack", false, "npx -y @modelcontextprotocol/server-slack",
       "SLACK_BOT_TOKEN= SLACK_TEAM_ID=", true},
      {"discord", "Discord", "communication", "discord", false, "npx -y @modelcontextprotocol/server-discord",
       "DISCORD_BOT_TOKEN=", true},
      {"brave-search", "Brave Search", "research", "search", false,
       "npx -y @modelcontextprotocol/server-brave-search", "BRAVE_API_KEY=", true},
      {"fetch", "Web Fetch", "research", "link", true, "npx -y @modelcontextprotocol/server-fetch", "", true},
      {"memory", "Memory", "core", "memory", true, "npx -y @modelcontextprotocol/server-memory", "", true},
      {"sequential-thinking", "Sequential Thinking", "core", "brain", false,
       "npx -y @modelcontextprotocol/server-sequential-thinking", "", false},
      {"time", "Time", "core", "clock", true, "npx -y @modelcontextprotocol/server-time", "", false},
      {"blender", "Blender", "creative", "blender", false, "python ${BUNDLE_ADAPTERS}/mcp_blender.py",
       "BLENDER_HOST=127.0.0.1 BLENDER_PORT=9876", true},
      {"unreal", "Unreal Engine 5", "creative", "unreal", false, "python ${BUNDLE_ADAPTERS}/mcp_unreal.py",
       "UNREAL_HOST=127.0.0.1 UNREAL_PORT=30010", true},
      {"ollama", "Ollama", "model", "model", false, "python ${BUNDLE_ADAPTERS}/mcp_ollama.py",
       "OLLAMA_HOST=127.0.0.1", true},
  };
  const auto catalog = builtin_mcp_catalog();
  // Has to stop the test on a mismatch, because the loop reads rows with the catalogue's index.
  ASSERT_EQ(catalog.size(), std::size(rows));
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& entry = catalog[i];
    const auto& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entry.id, row.id);
    EXPECT_EQ(entry.name, row.name);
    EXPECT_EQ(entry.category, row.category);
    EXPECT_EQ(entry.icon, row.icon);
    EXPECT_EQ(entry.auto_start, row.starts);
    EXPECT_EQ(entry.enabled, row.starts);
    EXPECT_EQ(entry.command + " " + joined(entry.args), row.command_line);
    EXPECT_EQ(env_text(entry.env), row.env);
    EXPECT_EQ(entry.install_hint.has_value(), row.has_install_hint);
    EXPECT_TRUE(entry.built_in);
    EXPECT_EQ(entry.cwd, std::nullopt);
    EXPECT_FALSE(entry.description.empty());
    ASSERT_TRUE(entry.homepage.has_value());
    // A search limited to position 0 makes this a prefix test; the assertion above guards the
    // dereference.
    EXPECT_EQ(entry.homepage->rfind("https://", 0), 0u);
  }
  EXPECT_EQ(catalog[11].install_hint, "Install Ollama from https://ollama.com.");
  // Each call builds its own equal copy.
  EXPECT_EQ(builtin_mcp_catalog(), catalog);
}

}  // namespace
}  // namespace didazur::mcp
