#pragma once
// The project hub snapshot: the account's hosted apps and builds merged with
// the local projects, and the active project. Every command that changes
// projects ends with it, so each reply shows the hub after the change.

#include <string_view>
#include <vector>

#include "app/desktop_state.hpp"
#include "project_hub/hub_entries.hpp"
#include "project_hub/hub_settings.hpp"
#include "records/hosted_project_lists.hpp"
#include "records/project_hub.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

// Without a session, or when either hosted list fails in any way (not sent,
// no answer within the time-out, a status outside 200 to 299, an unreadable
// reply), the local-only snapshot; the list's error is dropped and the
// sign-in status is not touched. Fails only with "HTTP client init failed:
// {}" and the local side's errors. Blocking: runs on the command's task.
records::Result<records::ProjectHubSnapshot> load_project_hub_snapshot(const app::SharedDesktopState& state,
                                                                       std::string_view api_base_url,
                                                                       const ProjectHubSettings& settings);

// The same snapshot, under the name the project commands end with.
records::Result<records::ProjectHubSnapshot> fetch_cloud_projects(const app::SharedDesktopState& state,
                                                                  std::string_view api_base_url,
                                                                  const ProjectHubSettings& settings);

// The merge of the lists with the local side: builds grouped by projectId
// (newest first), one cloud entry per app, one local entry per manifest (a
// copy of the cloud entry of the same id when there is one), both sorted.
records::ProjectHubSnapshot merge_hub_snapshot(std::vector<records::ApiAppRecord> apps,
                                               std::vector<records::ApiBuildRecord> builds, LocalHubSide local,
                                               const EpochClock& clock);

}  // namespace didazur::project_hub
