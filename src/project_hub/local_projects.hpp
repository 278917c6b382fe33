#pragma once
// Local game projects made on this machine: created from an engine starter
// under the projects root, imported from a folder the user already has, and
// launched, which makes a project the active one. Each ends with the hub
// snapshot, so its reply shows the hub after the change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.hpp"
#include "project_hub/hub_settings.hpp"
#include "project_hub/project_store.hpp"
#include "records/local_project_manifest.hpp"
#include "records/project_hub.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

inline constexpr const char* blank_project_name_message =
    "Choose a project name before creating a local game project";
inline constexpr const char* blank_import_path_message = "Choose a local folder before importing a game project";
inline constexpr const char* import_folder_missing_message = "The selected game project folder was not found";
inline constexpr const char* project_path_gone_message = "The local project path no longer exists";
inline constexpr const char* imported_project_fallback_name = "Imported game project";

struct NewLocalManifest {
  std::string project_id;
  std::string name;
  std::string engine;
  std::filesystem::path folder;
  std::string connect_mode;
  std::string project_source;
  // Stored trimmed; blank counts as absent.
  std::optional<std::string> template_id;
  std::optional<std::string> starter_intent;
  // An import's baseline snapshot instead of a creation's.
  bool imported = false;
};

// A bound game-tier project with a fresh session and summary and its one
// baseline snapshot. Reads the clock only.
records::LocalProjectManifest build_new_local_manifest(const NewLocalManifest& input, const EpochClock& clock);

struct CreateProjectArgs {
  std::string api_base_url;
  std::string project_name;
  std::string engine;
  std::optional<std::string> connect_mode;
  std::optional<std::string> project_source;
  std::optional<std::string> template_id;
  std::optional<std::string> starter_intent;
};

// A new folder under the projects root, never one that is there already,
// with the engine's starter and the manifest. The active project stays.
records::Result<records::ProjectHubSnapshot> create_local_game_project(const app::SharedDesktopState& state,
                                                                       const CreateProjectArgs& args,
                                                                       const ProjectHubSettings& settings);

struct ImportProjectArgs {
  std::string api_base_url;
  std::string local_path;
  std::optional<std::string> project_name;
  std::string engine;
  std::optional<std::string> connect_mode;
  std::optional<std::string> project_source;
  std::optional<std::string> template_id;
  std::optional<std::string> starter_intent;
};

// The folder as an absolute, lexically normal path: the text is trimmed,
// taken against the working folder when relative, "." and ".." resolved
// and a trailing "/" dropped.
std::filesystem::path import_folder_path(std::string_view local_path);

// Writes only the folder's manifest. A readable manifest there keeps its
// identity, hosted links, times and history; one that does not read is
// kept beside it as project.json.unreadable. The active project stays.
records::Result<records::ProjectHubSnapshot> import_local_game_project(const app::SharedDesktopState& state,
                                                                       const ImportProjectArgs& args,
                                                                       const ProjectHubSettings& settings);

// The installed project of that id (find_local_project) whose folder can
// still be looked at (links followed), else project_path_gone_message.
records::Result<LocalProject> find_present_project(std::string_view project_id, const ProjectHubSettings& settings);

// Stamps the launch, readies a game project's binding and runs its
// iteration session, and makes the project the active one.
records::Result<records::ProjectHubSnapshot> launch_project(const app::SharedDesktopState& state,
                                                            const std::string& api_base_url,
                                                            const std::string& project_id,
                                                            const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
