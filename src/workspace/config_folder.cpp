/*
 * Finds the settings folder from the environment reader it is given, and loads or saves the
 * settings there. The two directions treat an unknown folder differently: loading falls back to
 * default values, while saving returns the error, since the user's change would otherwise be lost
 * unnoticed.
 */
#include "workspace/config_folder.hpp"

#include <cstdio>

#include "records/config_dir.hpp"
#include "records/file_store.hpp"

namespace didazur::workspace {

using records::fail;

records::Result<std::filesystem::path, std::string> workspace_config_dir(const app::EnvReader& env) {
  auto dir = records::resolve_config_dir({env("APPDATA"), env("USERPROFILE"), env("HOME")});
  if (!dir) return fail(std::string(no_home_folder_text));
  return std::move(*dir);
}

records::WorkspaceSettings load_workspace_settings(const app::EnvReader& env) {
  auto dir = workspace_config_dir(env);
  if (!dir.ok()) return records::workspace_settings_fallback();
  return records::load_workspace_settings(dir.value());
}

records::Status<std::string> save_workspace_settings(const app::EnvReader& env,
                                                     const records::WorkspaceSettings& settings) {
  auto dir = workspace_config_dir(env);
  if (!dir.ok()) return fail(std::move(dir).error());
  const auto file = dir.value() / records::workspace_settings_file_name;
  auto saved = records::save_record_file(file, settings);
  if (!saved.ok()) return fail(std::move(saved).error());
  // The save has already succeeded here; the message only tells where the old, unreadable content
  // went.
  if (const auto& kept = saved.value().kept_unreadable) {
    std::fprintf(stderr, "workspace settings: kept the unreadable %s as %s\n", file.c_str(), kept->c_str());
  }
  return records::Done{};
}

bool should_start_hidden(const app::EnvReader& env) {
  const auto settings = load_workspace_settings(env);
  // Both settings must be on: start_minimized true with tray_keeps_running false still opens the
  // window.
  return settings.tray_keeps_running && settings.start_minimized;
}

bool tray_keeps_running(const app::EnvReader& env) { return load_workspace_settings(env).tray_keeps_running; }

}  // namespace didazur::workspace
