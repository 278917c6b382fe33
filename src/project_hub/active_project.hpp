#pragma once
// The active project: active-project.json in the config folder, a copy of
// the project's manifest data with its preview URL, its local run settings
// (the project's brelna.runtime.json) and the time it became active.

#include <filesystem>
#include <optional>

#include "project_hub/hub_settings.hpp"
#include "records/active_project_context.hpp"
#include "records/file_store.hpp"
#include "records/local_project_manifest.hpp"
#include "records/result.hpp"
#include "records/runtime_metadata.hpp"

namespace didazur::project_hub {

// <config folder>/active-project.json, or connect_app_dir's error.
records::Result<std::filesystem::path> active_project_path(const ProjectHubSettings& settings);

// brelna.runtime.json of the project folder; none when it is missing or
// does not read (one bad value loses all three settings).
std::optional<records::RuntimeMetadata> read_runtime_metadata(const std::filesystem::path& project_folder,
                                                              const ProjectHubSettings& settings);

// The context of the manifest, activated now. Never fails.
records::ActiveProjectContext build_active_project_context(const records::LocalProjectManifest& manifest,
                                                           const ProjectHubSettings& settings);

// None when no file is there. When the project's folder is gone the file is
// deleted and none is given. Errors: connect_app_dir's, "Failed to read {}:
// {}", "Failed to parse {}: {}". Callers hold lock_project_files().
records::Result<std::optional<records::ActiveProjectContext>> read_active_project(const ProjectHubSettings& settings);

// read_active_project of a resolved file.
records::Result<std::optional<records::ActiveProjectContext>> read_active_project_at(
    const std::filesystem::path& file, const ProjectHubSettings& settings);

// Writes the context whole, creating the config folder; a file there that
// does not read is kept beside it first. Errors: connect_app_dir's, "Failed
// to create {}: {}", the keeping error, "Failed to write {}: {}".
records::Result<records::SavedRecordFile> write_active_project(const records::ActiveProjectContext& context,
                                                         const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
