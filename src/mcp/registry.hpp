#pragma once
// The tool-server registry's durable form, mcp-servers.json in the
// configuration folder, and the two folders of the tool servers. The file
// holds the user's own servers and their changes to the built-in ones; the
// registry always starts from the catalogue, with the file laid over it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/device_identity.hpp"
#include "mcp/mcp_runtime.hpp"
#include "records/json/value.hpp"
#include "records/result.hpp"

namespace didazur::mcp {

inline constexpr std::string_view mcp_registry_file_name = "mcp-servers.json";

// %APPDATA%/Brelna/Didazur, else $HOME/.brelna/connect; none without either.
// Creates nothing.
std::optional<std::filesystem::path> mcp_config_dir(const app::EnvReader& env);

// The path of mcp-servers.json. Creates the configuration folder with its
// parents at every call. Errors: "Could not determine config directory",
// "Failed to create config dir: {}".
records::Result<std::filesystem::path> mcp_registry_path(const app::EnvReader& env);

// The configuration folder's "adapters" as text, "./adapters" without one.
// Never fails, creates nothing.
std::string adapters_dir(const app::EnvReader& env);

// Fills an empty registry from the catalogue with mcp-servers.json laid over
// it; a registry holding any entry is left alone, so the file is read once
// per run (and again only once every entry has been removed). A missing or
// unreadable file counts as empty and a damaged entry is skipped; never fails
// and never writes.
void load_mcp_registry(McpRegistry& registry, const app::EnvReader& env);

// Writes the whole registry to mcp-servers.json (owner-only when new). A file
// there that did not load whole is first kept as mcp-servers.json.unreadable,
// said on standard error. Errors: mcp_registry_path's, the keeping's,
// "Failed to write MCP registry: {}".
records::Status<std::string> save_mcp_registry(const McpRegistry& registry, const app::EnvReader& env);

// The file's text for a registry: {"servers": [...], "version": 1}, pretty,
// every entry an object with its keys in ascending byte order, the entries
// by id.
std::string mcp_registry_file_text(const McpRegistry& registry);

// True when every part of the file would load: JSON, a "servers" list and
// each element an entry.
bool mcp_registry_file_reads_whole(std::string_view text);

}  // namespace didazur::mcp
