#pragma once
// One hub entry per project, from its hosted app, newest build, newest
// downloadable build, local manifest and the active project's id; the
// orders of entries and builds; and the local-only hub snapshot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_hub/hub_settings.hpp"
#include "records/hosted_project_lists.hpp"
#include "records/local_project_manifest.hpp"
#include "records/project_hub.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

// Any of the records may be missing (null). Never fails.
records::HubProject build_project_entry(const records::ApiAppRecord* app, const records::ApiBuildRecord* latest_build,
                                        const records::ApiBuildRecord* deployable_build,
                                        const records::LocalProjectManifest* manifest,
                                        std::optional<std::string_view> active_project_id, const EpochClock& clock);

// The manifest's engine, else gameConfig's "engine", else the tier itself
// unless it is blank or exactly "game".
std::optional<std::string> resolve_project_engine(const std::optional<std::string>& generation_tier,
                                                  const std::optional<std::string>& manifest_engine,
                                                  const records::json::Value* game_config);

// One entry per manifest, in list order, from the manifest alone.
std::vector<records::HubProject> collect_local_project_records(
    const std::vector<records::LocalProjectManifest>& manifests, std::optional<std::string_view> active_project_id,
    const EpochClock& clock);

// The hub's order: the active project first, then by local state ("ready",
// "update_available", "not_installed", any other), then by name. Use with a
// stable sort.
bool compare_project_entries(const records::HubProject& a, const records::HubProject& b);

// Both texts with ASCII letters lower-cased, compared byte by byte, a
// prefix first.
bool compare_names_ci(std::string_view a, std::string_view b);

// Descending updatedAt, else createdAt, else "", compared as bytes. Use with
// a stable sort.
bool compare_builds_newest_first(const records::ApiBuildRecord& a, const records::ApiBuildRecord& b);

// The first build whose status, trimmed and lower-cased, is "deployed" or
// "succeeded"; null when none is.
const records::ApiBuildRecord* select_downloadable_build(const std::vector<records::ApiBuildRecord>& newest_first);

// What the hub reads from disk for one reply.
struct LocalHubSide {
  std::filesystem::path root;
  std::vector<records::LocalProjectManifest> manifests;
  std::optional<records::ActiveProjectContext> active_project;
};

// Resolves and creates the projects root ("Failed to create {}: {}"), lists
// its manifests and reads the active project. An active-project.json that
// does not read counts as none and is left alone, so one damaged file cannot
// keep the hub from answering; a stale one is deleted under the project
// file lock.
records::Result<LocalHubSide> read_local_hub_side(const ProjectHubSettings& settings);

// The snapshot of the local projects alone, cloudProjects empty.
records::Result<records::ProjectHubSnapshot> load_local_project_entries(const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
