#pragma once
// The configuration folder of the program's own files and the user's
// settings file in it, read afresh at every use.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/device_identity.hpp"
#include "records/result.hpp"
#include "records/workspace_settings.hpp"

namespace didazur::workspace {

inline constexpr std::string_view no_home_folder_text = "Unable to resolve the current user's home directory";

// APPDATA/Brelna/Didazur, else USERPROFILE or HOME joined with .brelna/connect.
// Creates nothing. Error: no_home_folder_text.
records::Result<std::filesystem::path, std::string> workspace_config_dir(const app::EnvReader& env);

// The settings file, or the fallback values when the folder is unknown or
// the file is missing or does not read. Never fails, never writes.
records::WorkspaceSettings load_workspace_settings(const app::EnvReader& env);

// Writes the whole settings file, creating its folder; a damaged file that
// stood there is kept beside it as ".unreadable". Errors: the folder's text,
// "Failed to create {}: {}", "Failed to write {}: {}".
records::Status<std::string> save_workspace_settings(const app::EnvReader& env,
                                                     const records::WorkspaceSettings& settings);

// trayKeepsRunning and startMinimized: the window starts hidden in the tray.
bool should_start_hidden(const app::EnvReader& env);
bool tray_keeps_running(const app::EnvReader& env);

}  // namespace didazur::workspace
