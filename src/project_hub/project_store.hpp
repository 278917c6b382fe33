#pragma once
// The local project store: the config folder and the projects root, the
// naming of new project folders and local ids, and the manifests
// (".brelna-connect/project.json" in each project folder). There is no
// index: the projects are whatever a walk of the root finds.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_hub/hub_settings.hpp"
#include "records/file_store.hpp"
#include "records/local_project_manifest.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

namespace fs = std::filesystem;

inline constexpr const char* home_unresolved_message = "Unable to resolve the current user's home directory";
inline constexpr const char* not_installed_message = "This project is not installed locally yet";
// How far below the projects root a project folder may lie.
inline constexpr int max_project_depth = 4;

// One process-wide lock over reading and rewriting the project files
// (manifests, active-project.json). A command that reads one of them to
// write it back holds it from the read to its last write, never across a
// network call, so two overlapping commands cannot lose one's change.
[[nodiscard]] std::unique_lock<std::mutex> lock_project_files();

// APPDATA/Brelna/Didazur, else <home>/.brelna/connect with <home> from
// USERPROFILE, then HOME; else home_unresolved_message. Creates nothing.
records::Result<fs::path> connect_app_dir(const ProjectHubSettings& settings);

// <home>/Documents/Brelna/Projects when <home>/Documents exists (of any
// kind), else <home>/Brelna/Projects; else home_unresolved_message.
// Creates nothing.
records::Result<fs::path> projects_root(const ProjectHubSettings& settings);

// Creates the missing folders of the file's parent: "Failed to create {}: {}".
records::Status<> ensure_directory(const fs::path& file);

// <folder>/.brelna-connect/project.json
fs::path project_manifest_path(const fs::path& project_folder);

// "Failed to read {}: {}" or "Failed to parse {}: {}" (the path, the cause).
records::Result<records::LocalProjectManifest> read_project_manifest_file(const fs::path& manifest_path,
                                                                          const ProjectHubSettings& settings);

// None when the folder's manifest is missing, unreadable or invalid.
std::optional<records::LocalProjectManifest> read_project_manifest_if_present(const fs::path& project_folder,
                                                                              const ProjectHubSettings& settings);

// Writes the manifest whole, pretty, creating ".brelna-connect"; a file there
// that does not read as a manifest is kept beside it first. Errors: "Failed
// to create {}: {}", the keeping error, "Failed to write {}: {}".
records::Result<records::SavedRecordFile> write_project_manifest(const fs::path& manifest_path,
                                                           const records::LocalProjectManifest& manifest);

// The manifests under the root (itself and up to four levels below), newest
// first by last launch, else download time; a folder that holds a manifest
// is not walked further; of one projectId the first found is kept. Never
// fails: a missing root gives none, unreadable folders and manifests are
// skipped.
std::vector<records::LocalProjectManifest> list_local_manifests(const fs::path& root,
                                                                const ProjectHubSettings& settings);

// The first manifest whose projectId equals the id byte for byte.
const records::LocalProjectManifest* find_project_record(const std::vector<records::LocalProjectManifest>& manifests,
                                                         std::string_view project_id);

struct LocalProject {
  // The manifest's localPath, not the folder it was found in.
  fs::path folder;
  records::LocalProjectManifest manifest;
};

// The installed project of that id: projects_root's error, or
// not_installed_message.
records::Result<LocalProject> find_local_project(std::string_view project_id, const ProjectHubSettings& settings);

// The previous manifest's localPath; else "{slug(name)}-{slug(first 8
// characters of id)}" in the root, with "-{seconds}" appended when that
// name is taken.
fs::path project_folder_path(const fs::path& root, const records::LocalProjectManifest* existing,
                             std::string_view name, std::string_view project_id, const EpochClock& clock);

// "local-{slug(first, game)}-{slug(second, project)}-{seconds}"
std::string new_local_project_id(std::string_view first, std::string_view second, const EpochClock& clock);

}  // namespace didazur::project_hub
