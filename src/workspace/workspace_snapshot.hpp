/*
 * Pairs the combined workspace record with the name table for its serialized form, and declares
 * the functions that produce or change it. Reading the view and switching the root both answer
 * with a whole WorkspaceSnapshot, so after a switch the caller has the new view without a second
 * call. The settings update answers with the settings alone and takes no runtime. The two calls
 * that change something are also handed an event sink, which the plain read is not. Failures come
 * back as text in the Result.
 */
#pragma once
// The page's one view of the workspace, and the two commands that change
// what it shows: the active root with the recent folders, and the flags of
// the settings file (start at login kept in step with runAtStartup).

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/shell.hpp"
#include "records/active_project_context.hpp"
#include "records/record.hpp"
#include "records/result.hpp"
#include "records/workspace_settings.hpp"
#include "workspace/agent_status.hpp"
#include "workspace/dev_server.hpp"
#include "workspace/file_listing.hpp"
#include "workspace/running_tools.hpp"
#include "workspace/runtime_detection.hpp"
#include "workspace/workspace_options.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace {

// A default-constructed value describes a workspace with no root chosen: the three optionals are
// empty and the file list has no entries.
struct WorkspaceSnapshot {
  records::WorkspaceSettings settings{};
  std::optional<std::string> active_root{};
  std::optional<records::ActiveProjectContext> active_project{};
  std::vector<FileEntry> file_entries{};
  std::optional<ProjectRuntimeDetection> project_detection{};
  PreviewStatus preview{};
  ConnectionsSnapshot connections{};
  AgentRuntimeState agent_runtime{};
};

// The std::type_identity tag lets this overload be picked by type, without a snapshot at hand. The
// quoted names are the serialized ones and differ from the members, as in active_root and
// activeRoot, so renaming a member is local while changing a quoted name changes what readers of
// the record receive. A new member needs an entry here too, with optional for the std::optional
// ones.
constexpr auto describe(std::type_identity<WorkspaceSnapshot>) {
  using R = WorkspaceSnapshot;
  return records::record<R>("WorkspaceSnapshot",
                            records::required("settings", &R::settings),
                            records::optional("activeRoot", &R::active_root),
                            records::optional("activeProject", &R::active_project),
                            records::required("fileEntries", &R::file_entries),
                            records::optional("projectDetection", &R::project_detection),
                            records::required("preview", &R::preview),
                            records::required("connections", &R::connections),
                            records::required("agentRuntime", &R::agent_runtime));
}

namespace active_root_texts {
inline constexpr std::string_view blank = "Choose a project folder first";
inline constexpr std::string_view not_found = "Project folder was not found on this machine";
}  // namespace active_root_texts

inline constexpr std::size_t max_recent_roots = 12;

// The flags the page may send; absent ones keep their stored values.
struct SettingsFlags {
  // Each flag has three states. An explicit false is a change and switches the flag off, while
  // std::nullopt leaves it alone; testing the optional itself is therefore not the same as testing
  // its value.
  std::optional<bool> global_approve_all{};
  std::optional<bool> tray_keeps_running{};
  std::optional<bool> ask_on_project_scope{};
  std::optional<bool> ask_on_machine_scope{};
  std::optional<bool> run_at_startup{};
  std::optional<bool> start_minimized{};
  std::optional<bool> allow_hardware_participation{};
};

records::Result<WorkspaceSnapshot, std::string> workspace_snapshot(const WorkspaceOptions& options,
                                                                   const SharedWorkspaceRuntime& runtime,
                                                                   const std::optional<std::string>& api_base_url);

records::Result<WorkspaceSnapshot, std::string> workspace_set_active_root(platform::EventSink& app,
                                                                          const WorkspaceOptions& options,
                                                                          const SharedWorkspaceRuntime& runtime,
                                                                          const std::string& path);

records::Result<records::WorkspaceSettings, std::string> workspace_update_settings(platform::EventSink& app,
                                                                                   const WorkspaceOptions& options,
                                                                                   const SettingsFlags& flags);

}  // namespace didazur::workspace
