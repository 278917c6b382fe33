/*
 * Builds the list of tool servers that the program offers from the start. Each entry is written as
 * a short positional Entry and expanded into a full configuration by one of two helpers:
 * npx_server for the published Node packages, python_adapter for the program's own scripts.
 * Nothing is started or looked up here, and the ${...} placeholders are stored as plain text for
 * whoever launches the server. The strings are contracts with other places: ids form package
 * names, and script names must match the installed files.
 */
#include "mcp/builtin_catalog.hpp"

#include <map>
#include <optional>
#include <string>

namespace didazur::mcp {
namespace {

using records::McpServerConfig;

// Homepage of every entry made by npx_server; python_adapter puts its own in its place.
constexpr const char* reference_servers_home = "https://github.com/modelcontextprotocol/servers";
constexpr const char* ollama_home = "https://ollama.com";

// Filled by position in the catalog, so a new or moved member means changing every entry; several
// neighbours have the same type, and a swap would compile.
struct Entry {
  // Also the end of the npm package name for npx servers, so it cannot be changed freely there.
  const char* id;
  const char* name;
  const char* category;
  const char* icon;
  bool starts_by_itself;  // autoStart and enabled alike
  const char* description;
  std::map<std::string, std::string> env;
  // Left at std::nullopt when there is nothing to tell, as for the "time" entry.
  std::optional<std::string> install_hint;
};

// The id "filesystem" gives the arguments "-y" and "@modelcontextprotocol/server-filesystem". "-y"
// makes npx install a missing package without asking, since a server started by the program has
// nobody to answer the prompt.
McpServerConfig npx_server(Entry e) {
  return McpServerConfig{
      .id = e.id,
      .name = e.name,
      .description = e.description,
      .command = "npx",
      .args = {"-y", std::string("@modelcontextprotocol/server-") + e.id},
      .env = std::move(e.env),
      .cwd = std::nullopt,
      .category = e.category,
      .icon = std::string(e.icon),
      .auto_start = e.starts_by_itself,
      .enabled = e.starts_by_itself,
      .built_in = true,
      .install_hint = std::move(e.install_hint),
      .homepage = std::string(reference_servers_home),
  };
}

McpServerConfig python_adapter(Entry e, const char* script, const char* homepage) {
  // Borrows npx_server for the common fields; command, args and homepage must then all be
  // replaced, or the adapter would keep parts of an npm server.
  auto server = npx_server(std::move(e));
  server.command = "python";
  // Assigned as a whole, which drops "-y" and the package name. For "mcp_blender.py" the single
  // argument is "${BUNDLE_ADAPTERS}/mcp_blender.py".
  server.args = {std::string("${BUNDLE_ADAPTERS}/") + script};
  server.homepage = homepage;
  return server;
}

}  // namespace

// Gives a new vector at each call, so a caller may change its copy without touching later ones.
std::vector<McpServerConfig> builtin_mcp_catalog() {
  std::vector<McpServerConfig> catalog;
  catalog.push_back(npx_server({"filesystem", "Filesystem", "core", "folder", true,
                                "Read/write files inside the active workspace via the official MCP filesystem server.",
                                {}, "Requires Node.js (npx) on PATH."}));
  // back() means the entry just added, so this line has to stay directly below the filesystem
  // entry. Its arguments are then "-y", the package name and the workspace folder that the server
  // may work in.
  catalog.back().args.push_back("${WORKSPACE_ROOT}");
  // Off by default, as it needs a token from the user first; the same goes for the Slack, Discord
  // and Brave Search entries.
  catalog.push_back(npx_server({"github", "GitHub", "developer", "github", false,
                                "Search code, manage issues, and open pull requests via the GitHub MCP server.",
                                {{"GITHUB_PERSONAL_ACCESS_TOKEN", ""}}, "Set GITHUB_PERSONAL_ACCESS_TOKEN in env."}));
  catalog.push_back(npx_server({"slack", "Slack", "communication", "slack", false,
                                "Send messages and search channels using the Slack MCP server.",
                                {{"SLACK_BOT_TOKEN", ""}, {"SLACK_TEAM_ID", ""}},
                                "Set SLACK_BOT_TOKEN and SLACK_TEAM_ID before starting."}));
  catalog.push_back(npx_server({"discord", "Discord", "communication", "discord", false,
                                "Send messages and trigger workflows on Discord via MCP adapters.",
                                {{"DISCORD_BOT_TOKEN", ""}}, "Provide DISCORD_BOT_TOKEN with the bot scope."}));
  catalog.push_back(npx_server({"brave-search", "Brave Search", "research", "search", false,
                                "Web search via the Brave Search API exposed as MCP tools.",
                                {{"BRAVE_API_KEY", ""}}, "Provide BRAVE_API_KEY in env."}));
  catalog.push_back(npx_server({"fetch", "Web Fetch", "research", "link", true,
                                "Fetch URL content and convert HTML to Markdown for the agent.", {},
                                "Requires Node.js."}));
  catalog.push_back(npx_server({"memory", "Memory", "core", "memory", true,
                                "Long-term key/value memory store backed by JSON.", {}, "Requires Node.js."}));
  // Needs no credentials but is off all the same, unlike filesystem, fetch, memory and time, which
  // start by themselves.
  catalog.push_back(npx_server({"sequential-thinking", "Sequential Thinking", "core", "brain", false,
                                "Structured chain-of-thought tool for multi-step reasoning.", {}, std::nullopt}));
  catalog.push_back(npx_server({"time", "Time", "core", "clock", true, "Time/timezone helpers exposed as MCP tools.",
                                {}, std::nullopt}));
  // The hint names adapters/blender_addon.py, which install_adapter_scripts writes under that file
  // name; a rename there has to be repeated here.
  catalog.push_back(python_adapter(
      {"blender", "Blender", "creative", "blender", false,
       "Drive the local Blender instance via the bundled MCP adapter.",
       {{"BLENDER_HOST", "127.0.0.1"}, {"BLENDER_PORT", "9876"}},
       "Install the Brelna Blender add-on (bundled at adapters/blender_addon.py) and enable Edit > Preferences > "
       "Add-ons > Brelna MCP."},
      "mcp_blender.py", "https://docs.blender.org/api/current/info_advanced.html"));
  // The port is quoted because env maps text to text.
  catalog.push_back(python_adapter(
      {"unreal", "Unreal Engine 5", "creative", "unreal", false,
       "Drive UE5 via Web Remote Control + the bundled MCP adapter.",
       {{"UNREAL_HOST", "127.0.0.1"}, {"UNREAL_PORT", "30010"}},
       "Enable Plugins > Web Remote Control + Remote Control API in your UE5 project, then start the Web Remote "
       "Control server."},
      "mcp_unreal.py",
      "https://dev.epicgames.com/documentation/en-us/unreal-engine/remote-control-for-unreal-engine"));
  // ollama_home serves both the hint and the homepage, so the two cannot drift apart. The
  // std::string at the start of the hint is needed because two C strings cannot be joined with +.
  catalog.push_back(python_adapter({"ollama", "Ollama", "model", "model", false,
                                    "Local Ollama model runner exposed as MCP for chat/embeddings.",
                                    {{"OLLAMA_HOST", "127.0.0.1"}},
                                    std::string("Install Ollama from ") + ollama_home + "."},
                                   "mcp_ollama.py", ollama_home));
  return catalog;
}

}  // namespace didazur::mcp
