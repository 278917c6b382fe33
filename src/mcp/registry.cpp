/*
 * Turns the stored server list into the in-memory registry and back again. Loading starts from the
 * catalogue and lays the stored entries over it by id, treating every failure to find, read or
 * parse the file as no stored entries. Saving resolves the path, sets aside a file that would not
 * load completely, and only then writes the whole registry. Both directions get their path from
 * mcp_registry_path, so even a load may create the configuration folder.
 */
#include "mcp/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "mcp/builtin_catalog.hpp"
#include "platform/display_path.hpp"
#include "records/config_dir.hpp"
#include "records/file_store.hpp"
#include "records/json/reader.hpp"
#include "records/json/writer.hpp"
#include "records/record.hpp"
#include "records/unicode_text.hpp"

namespace didazur::mcp {
namespace {

namespace fs = std::filesystem;
using records::McpServerConfig;

bool is_blank(std::string_view text) { return records::trim_unicode_whitespace(text).empty(); }

// The user's changes to a built-in server; what identifies and describes the
// server itself stays the catalogue's.
void lay_over(McpServerConfig& built_in, McpServerConfig stored) {
  // These six fields are taken even when empty or false, so a stored entry with no args clears the
  // catalogue's args. Only the name and description below fall back: a stored name of spaces keeps
  // the catalogue's name.
  built_in.command = std::move(stored.command);
  built_in.args = std::move(stored.args);
  built_in.env = std::move(stored.env);
  built_in.cwd = std::move(stored.cwd);
  built_in.auto_start = stored.auto_start;
  built_in.enabled = stored.enabled;
  if (!is_blank(stored.name)) built_in.name = std::move(stored.name);
  if (!is_blank(stored.description)) built_in.description = std::move(stored.description);
}

// The stored entries of the file, by id (a later one wins); none when the
// file is missing or does not read.
McpRegistry read_stored_entries(const app::EnvReader& env) {
  McpRegistry stored;
  auto path = mcp_registry_path(env);
  if (!path.ok()) return stored;
  auto text = records::read_text_file(path.value());
  if (!text.ok()) return stored;
  auto parsed = records::parse_json_value(text.value(), records::TextForm::Text);
  if (!parsed.ok()) return stored;
  for (auto& entry : records::mcp_registry_entries(parsed.value())) {
    // The id is copied out first, because the entry that holds it is moved away in the same call.
    std::string id = entry.id;
    stored.insert_or_assign(std::move(id), std::move(entry));
  }
  return stored;
}

}  // namespace

std::optional<fs::path> mcp_config_dir(const app::EnvReader& env) {
  // USERPROFILE is passed as absent, unlike in bridge_state_path, so only APPDATA and HOME can
  // decide this folder.
  return records::resolve_config_dir({.appdata = env("APPDATA"), .userprofile = std::nullopt, .home = env("HOME")});
}

records::Result<fs::path> mcp_registry_path(const app::EnvReader& env) {
  const auto dir = mcp_config_dir(env);
  if (!dir) return records::fail("Could not determine config directory");
  std::error_code error;
  // A folder that already exists sets no error, so calling this before every load and save is
  // fine.
  fs::create_directories(*dir, error);
  if (error) return records::fail("Failed to create config dir: " + error.message());
  return *dir / mcp_registry_file_name;
}

std::string adapters_dir(const app::EnvReader& env) {
  const auto dir = mcp_config_dir(env);
  return dir ? platform::display_path(*dir / "adapters") : std::string("./adapters");
}

void load_mcp_registry(McpRegistry& registry, const app::EnvReader& env) {
  if (!registry.empty()) return;
  McpRegistry merged;
  for (auto& entry : builtin_mcp_catalog()) {
    std::string id = entry.id;
    merged.emplace(std::move(id), std::move(entry));
  }
  for (auto& [id, entry] : read_stored_entries(env)) {
    // Matching goes by id alone: a stored id found in the catalogue changes that entry, another
    // one adds a server.
    auto built_in = merged.find(id);
    if (built_in == merged.end()) {
      merged.emplace(id, std::move(entry));  // the user's own server, as stored
    } else {
      lay_over(built_in->second, std::move(entry));
    }
  }
  registry = std::move(merged);
}

std::string mcp_registry_file_text(const McpRegistry& registry) {
  std::vector<const McpServerConfig*> entries;
  for (const auto& [id, entry] : registry) entries.push_back(&entry);
  // Sorting makes the text independent of the map's own order, so equal registries give equal
  // files. Ids compare as bytes: "srv-10" comes before "srv-2".
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  records::json::Value servers = records::json::Value::array();
  // As free values the entries are written with their keys sorted.
  for (const auto* entry : entries) servers.push_back(records::to_value(*entry));
  records::json::Value file = records::json::Value::object();
  file["servers"] = std::move(servers);
  file["version"] = 1;
  return records::write_pretty(file);
}

// Stricter than loading, which skips a damaged entry: here one bad element among many makes the
// answer false. An empty "servers" list counts as whole, a missing one does not.
bool mcp_registry_file_reads_whole(std::string_view text) {
  auto parsed = records::parse_json_value(text, records::TextForm::Text);
  if (!parsed.ok() || !parsed.value().is_object()) return false;
  const auto servers = parsed.value().find("servers");
  if (servers == parsed.value().end() || !servers->is_array()) return false;
  return std::all_of(servers->begin(), servers->end(), [](const records::json::Value& element) {
    return records::read_record_value<McpServerConfig>(element).ok();
  });
}

records::Status<std::string> save_mcp_registry(const McpRegistry& registry, const app::EnvReader& env) {
  auto path = mcp_registry_path(env);
  if (!path.ok()) return records::fail(std::move(path).error());
  // The user's servers in a file that did not load whole are not in memory:
  // overwriting it would lose them.
  auto kept = records::keep_unreadable_file(path.value(), mcp_registry_file_reads_whole);
  // Returning here leaves the old file in place, since nothing has been written yet.
  if (!kept.ok()) return records::fail(std::move(kept).error());
  if (kept.value()) {
    std::fprintf(stderr, "%s did not load whole; kept it as %s\n", path.value().c_str(), kept.value()->c_str());
  }
  // Entries may hold tokens in their environment.
  auto written = records::write_file_whole(path.value(), mcp_registry_file_text(registry),
                                           fs::perms::owner_read | fs::perms::owner_write);
  if (!written.ok()) return records::fail("Failed to write MCP registry: " + written.error());
  return records::Done{};
}

}  // namespace didazur::mcp
