/*
 * Works out how a project folder would be started, without starting anything.
 * detect_project_runtime tries brelna.runtime.json first, then package.json, and otherwise reports
 * an unknown kind; the first file that parses as JSON decides, and the two are never merged. The
 * package manager is found separately from the files present in the folder, and it shapes the
 * command only when that comes from package.json scripts.
 */
#include "workspace/runtime_detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/display_path.hpp"
#include "records/file_store.hpp"
#include "records/json/reader.hpp"
#include "records/unicode_text.hpp"
#include "workspace/file_types.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using records::json::Value;

// A run settings file or package.json past this is passed over as unreadable.
constexpr std::size_t kMaxProjectFileBytes = 1024 * 1024;

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Missing, oversized and malformed files all come back as nothing, which makes
// detect_project_runtime move on to its next source.
std::optional<Value> read_json_file(const fs::path& path) {
  auto text = records::read_text_file(path, kMaxProjectFileBytes);
  if (!text.ok()) return std::nullopt;
  auto value = records::parse_json_value(text.value(), records::TextForm::Text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The tier is trimmed and lower-cased before the comparison, so " Free " counts as free. No
// project or no tier means not hostable.
bool is_hostable(const std::optional<records::ActiveProjectContext>& project) {
  if (!project || !project->generation_tier) return false;
  const std::string tier = ascii_lower(records::trim_unicode_whitespace(*project->generation_tier));
  return tier == "free" || tier == "advanced" || tier == "fullstack";
}

// A port the dev server can listen on; anything else means none.
std::optional<std::uint16_t> run_settings_port(const Value& value) {
  // Signed and unsigned numbers are read apart so that each is range-checked in its own type
  // before narrowing. 3000 is taken; 0, 70000 and the string "3000" give none.
  if (value.is_number_unsigned()) {
    auto port = value.get<std::uint64_t>();
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  } else if (value.is_number_integer()) {
    auto port = value.get<std::int64_t>();
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

bool has_key(const Value& object, const char* section, const char* key) {
  auto found = object.find(section);
  if (found == object.end() || !found->is_object()) return false;
  auto keys = collect_json_object_keys(*found);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The first match in table order wins, so a package listing both next and astro is treated as next
// on port 3000. Anything unrecognised falls back to vite and the default port, even when vite
// itself is not listed.
std::pair<std::string, std::uint16_t> kind_and_port(const Value& package) {
  const std::array<std::pair<const char*, std::uint16_t>, 3> kinds{
      {{"next", 3000}, {"react-scripts", 3000}, {"astro", 4321}}};
  for (const auto& [kind, port] : kinds) {
    if (has_key(package, "dependencies", kind) || has_key(package, "devDependencies", kind)) return {kind, port};
  }
  return {"vite", default_dev_server_port};
}

// Prefers the "dev" script over "start" and gives nothing when neither is a string. The port is
// written into the command so that the server listens where detection says it does.
std::optional<std::string> package_command(const Value& package, const std::optional<std::string>& manager,
                                           std::uint16_t port) {
  auto scripts = package.find("scripts");
  if (scripts == package.end() || !scripts->is_object()) return std::nullopt;
  auto is_text = [&](const char* name) {
    auto found = scripts->find(name);
    return found != scripts->end() && found->is_string();
  };
  std::string script;
  if (is_text("dev")) {
    script = "dev";
  } else if (is_text("start")) {
    script = "start";
  } else {
    return std::nullopt;
  }
  const std::string tail = " --host 127.0.0.1 --port " + std::to_string(port);
  const std::string pm = manager.value_or("npm");
  if (pm == "yarn") return "yarn " + script + tail;
  if (pm == "pnpm" || pm == "bun") return pm + " run " + script + " --" + tail;
  return "npm run " + script + " --" + tail;
}

}  // namespace

std::vector<std::string> collect_json_object_keys(const Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Order is priority: with both pnpm-lock.yaml and package-lock.json present the answer is pnpm.
// package.json stands last, so a project without a lock file gets npm. Only the folder itself is
// searched, not its parents.
std::optional<std::string> detect_package_manager(const fs::path& folder) {
  const std::array<std::pair<const char*, const char*>, 6> locks{{{"pnpm-lock.yaml", "pnpm"},
                                                                  {"yarn.lock", "yarn"},
                                                                  {"bun.lockb", "bun"},
                                                                  {"bun.lock", "bun"},
                                                                  {"package-lock.json", "npm"},
                                                                  {"package.json", "npm"}}};
  for (const auto& [file, manager] : locks) {
    if (entry_exists(folder / file)) return std::string(manager);
  }
  return std::nullopt;
}

ProjectRuntimeDetection detect_project_runtime(const fs::path& folder,
                                               const std::optional<records::ActiveProjectContext>& project) {
  ProjectRuntimeDetection detection;
  detection.root_path = platform::display_path(folder);
  detection.hostable = is_hostable(project);

  // Any valid JSON here settles the result, even a non-object, which leaves the kind "custom" with
  // no command or port.
  if (auto settings = read_json_file(folder / "brelna.runtime.json")) {
    detection.runtime_kind = "custom";
    if (settings->is_object()) {
      if (auto kind = settings->find("runtime"); kind != settings->end() && kind->is_string()) {
        detection.runtime_kind = kind->get<std::string>();
      }
      if (auto start = settings->find("start"); start != settings->end() && start->is_string()) {
        detection.command = std::string(records::trim_unicode_whitespace(start->get<std::string>()));
      }
      // A port outside 1 to 65535 leaves the field unset; the rest of the settings still apply.
      if (auto port = settings->find("port"); port != settings->end()) detection.port = run_settings_port(*port);
    }
    detection.package_manager = detect_package_manager(folder);
    detection.source = "brelna.runtime.json";
    detection.notes = {"Using brelna.runtime.json for local run settings."};
    return detection;
  }

  if (auto package = read_json_file(folder / "package.json")) {
    detection.package_manager = detect_package_manager(folder);
    // A package.json whose top level is not an object still counts as the source, with the vite
    // defaults and no command.
    auto [kind, port] = package->is_object() ? kind_and_port(*package) : std::pair<std::string, std::uint16_t>{"vite", default_dev_server_port};
    detection.runtime_kind = kind;
    detection.port = port;
    if (package->is_object()) detection.command = package_command(*package, detection.package_manager, port);
    detection.source = "package.json";
    // Without a usable script the notes stay empty, though kind and port are still reported.
    if (detection.command) detection.notes = {"Detected local run command from package.json scripts."};
    return detection;
  }

  detection.runtime_kind = "unknown";
  // Can still name a manager: a package.json that exists but does not parse ends up here with npm.
  detection.package_manager = detect_package_manager(folder);
  detection.source = "none";
  detection.notes = {"No supported local run command was detected yet."};
  return detection;
}

}  // namespace didazur::workspace
