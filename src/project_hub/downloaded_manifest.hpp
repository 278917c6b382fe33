#pragma once
// The manifest of a project that was just downloaded: built from the hosted
// app, the build that was unpacked and the manifest the folder had before.

#include <filesystem>

#include "project_hub/project_values.hpp"
#include "records/hosted_project_lists.hpp"
#include "records/local_project_manifest.hpp"

namespace didazur::project_hub {

// Identity, paths and URLs come from the app and the build; the engine,
// modes, template, starter intent, last launch and connect state carry over
// from the previous manifest. A binding left "unbound" or "pending" becomes
// "launch_ready"; a game-tier project without snapshots gets the download's
// baseline. Never fails.
records::LocalProjectManifest build_downloaded_manifest(const std::filesystem::path& folder,
                                                        const records::LocalProjectManifest* previous,
                                                        const records::ApiAppRecord& app,
                                                        const records::ApiBuildRecord& build, const EpochClock& clock);

}  // namespace didazur::project_hub
