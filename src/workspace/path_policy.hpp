#pragma once
// The one access check of every path the page hands to the workspace: it
// must lie inside a folder the user attached (the active root, the recent
// folders, the active project's folder).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/device_identity.hpp"
#include "records/active_project_context.hpp"
#include "records/result.hpp"
#include "records/workspace_settings.hpp"
#include "workspace/workspace_location.hpp"

namespace didazur::workspace {

namespace policy_texts {
inline constexpr std::string_view traversal = "Path traversal segments (..) are not allowed";
inline constexpr std::string_view no_workspace = "No project workspace is attached. Open or attach a project first.";
inline constexpr std::string_view outside = "That path is outside the active workspace roots.";
inline constexpr std::string_view root_delete = "A workspace root cannot be deleted.";
}  // namespace policy_texts

// True for an absolute path without NUL that names something on disk
// (following links). A relative path is never looked up against the
// program's working folder.
bool path_exists(std::string_view path);

// The real path of an existing absolute path (every link resolved); any
// other text unchanged. Never fails.
std::filesystem::path canonicalize_path(std::string_view path);

// active-project.json in the configuration folder, when it reads and its
// folder exists; none otherwise, silently.
std::optional<records::ActiveProjectContext> read_active_project_context(const app::EnvReader& env);

// activeLocalRoot when it exists, else the active project's folder when it
// exists, as stored; else none.
std::optional<std::string> active_workspace_root(const records::WorkspaceSettings& settings,
                                                 const std::optional<records::ActiveProjectContext>& project);

// The same, read afresh from the settings file and active-project.json: the
// root the file commands use, which tool servers get as ${WORKSPACE_ROOT}.
std::optional<std::string> active_workspace_root(const app::EnvReader& env);

// The folders the policy admits paths under, as stored: the active root,
// the recent folders, the active project's folder (some may not exist).
std::vector<std::string> workspace_candidate_roots(const app::EnvReader& env);

// The path an operation acts on: the longest existing part of the path with
// its links resolved, the rest appended. Fails with one of policy_texts.
records::Result<std::filesystem::path, std::string> resolve_workspace_path(const app::EnvReader& env,
                                                                           std::string_view path);

// The path as resolve_workspace_path gives it, held open: what lies beneath
// its root is reached from the root's open folder, and a link met there
// later is followed only while it stays beneath.
records::Result<WorkspaceLocation, std::string> locate_workspace_path(const app::EnvReader& env,
                                                                      std::string_view path);

// For removing and moving: the entry itself (its folder resolved, its own
// name kept), so a link is removed or moved, never what it points to.
records::Result<WorkspaceLocation, std::string> locate_workspace_entry(const app::EnvReader& env,
                                                                       std::string_view path);

}  // namespace didazur::workspace
