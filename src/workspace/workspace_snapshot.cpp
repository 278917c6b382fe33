/*
 * Gathers the state the page shows into one snapshot, and changes the active root and the settings
 * flags. Both changes load the stored settings, alter that copy, save it and only then send
 * workspace-updated, so a failed save sends no event. Setting the root answers with a fresh
 * snapshot, updating the flags with the settings alone.
 */
#include "workspace/workspace_snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/events.hpp"
#include "platform/display_path.hpp"
#include "records/unicode_text.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/path_policy.hpp"
#include "workspace/start_at_login.hpp"

namespace didazur::workspace {
namespace {

using records::fail;

// stat follows links, so a link to a folder is accepted while a plain file is not.
bool is_existing_folder(const std::string& path) {
  struct stat info {};
  return path_exists(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Tests whether the flag was given and not its value: an absent flag keeps the stored one, a given
// false overwrites it.
void apply(std::optional<bool> given, bool& stored) {
  if (given) stored = *given;
}

}  // namespace

records::Result<WorkspaceSnapshot, std::string> workspace_snapshot(const WorkspaceOptions& options,
                                                                   const SharedWorkspaceRuntime& runtime,
                                                                   const std::optional<std::string>& api_base_url) {
  WorkspaceSnapshot snapshot;
  snapshot.settings = load_workspace_settings(options.env);
  snapshot.active_project = read_active_project_context(options.env);
  // The choice needs both the settings and the project context, so they are loaded first.
  snapshot.active_root = active_workspace_root(snapshot.settings, snapshot.active_project);
  // Without an active root the entries and the detection keep their defaults and the snapshot
  // still succeeds. With one, a failed listing is the one error that fails the whole reply.
  if (snapshot.active_root) {
    auto entries = list_directory_entries(*snapshot.active_root);
    if (!entries.ok()) return fail(std::move(entries).error());
    snapshot.file_entries = std::move(entries).value();
    snapshot.project_detection = detect_project_runtime(*snapshot.active_root, snapshot.active_project);
  }
  snapshot.preview = workspace_preview_status(runtime);
  snapshot.connections = workspace_connections_snapshot(options.runtime);
  snapshot.agent_runtime = workspace_agent_status(options, runtime, api_base_url);
  return snapshot;
}

records::Result<WorkspaceSnapshot, std::string> workspace_set_active_root(platform::EventSink& app,
                                                                          const WorkspaceOptions& options,
                                                                          const SharedWorkspaceRuntime& runtime,
                                                                          const std::string& path) {
  const std::string trimmed(records::trim_unicode_whitespace(path));
  if (trimmed.empty()) return fail(std::string(active_root_texts::blank));
  // Both checks come before the settings are loaded, so a refused path changes nothing.
  if (!is_existing_folder(trimmed)) return fail(std::string(active_root_texts::not_found));
  auto settings = load_workspace_settings(options.env);
  const std::string shown = platform::display_path(trimmed);
  settings.active_local_root = shown;
  auto& recent = settings.custom_roots;
  // The display form is what is stored and compared. A new root goes to the front and the last one
  // drops off when the list is too long: c added to b, a gives c, b, a. A root already listed
  // keeps its place.
  if (std::find(recent.begin(), recent.end(), shown) == recent.end()) {
    recent.insert(recent.begin(), shown);
    if (recent.size() > max_recent_roots) recent.resize(max_recent_roots);
  }
  if (auto saved = save_workspace_settings(options.env, settings); !saved.ok()) return fail(std::move(saved).error());
  app::emit_workspace_updated(app);
  return workspace_snapshot(options, runtime, std::nullopt);
}

records::Result<records::WorkspaceSettings, std::string> workspace_update_settings(platform::EventSink& app,
                                                                                   const WorkspaceOptions& options,
                                                                                   const SettingsFlags& flags) {
  auto settings = load_workspace_settings(options.env);
  // Taken before the flags are applied, which may overwrite it.
  const bool was_at_startup = settings.run_at_startup;
  apply(flags.global_approve_all, settings.global_approve_all);
  apply(flags.tray_keeps_running, settings.tray_keeps_running);
  apply(flags.ask_on_project_scope, settings.ask_on_project_scope);
  apply(flags.ask_on_machine_scope, settings.ask_on_machine_scope);
  apply(flags.run_at_startup, settings.run_at_startup);
  apply(flags.start_minimized, settings.start_minimized);
  apply(flags.allow_hardware_participation, settings.allow_hardware_participation);
  std::optional<AutostartEntry> previous_entry;
  // The login entry is touched only when the value really changes; sending true while true is
  // stored leaves the file alone.
  if (flags.run_at_startup && *flags.run_at_startup != was_at_startup) {
    // The entry is changed before the save because it can be put back. If this step fails, the
    // stored settings are still as they were.
    auto changed = set_start_at_login(options.env, options.agent, *flags.run_at_startup);
    if (!changed.ok()) return fail(std::move(changed).error());
    previous_entry = std::move(changed).value();
  }
  if (auto saved = save_workspace_settings(options.env, settings); !saved.ok()) {
    // Flag and entry stay in step: resending the value would not repair them.
    if (previous_entry) restore_autostart_entry(*previous_entry);
    return fail(std::move(saved).error());
  }
  app::emit_workspace_updated(app);
  return settings;
}

}  // namespace didazur::workspace
