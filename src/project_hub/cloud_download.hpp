#pragma once
// download_project: one of the account's hosted projects becomes a local
// project. The newest finished build's source archive is fetched into the
// downloads folder, unpacked into a staging folder under the projects root,
// given its manifest and moved into the project's place; the reply is the
// hub snapshot after it.

#include <filesystem>
#include <string_view>

#include "app/desktop_state.hpp"
#include "project_hub/hub_settings.hpp"
#include "records/project_hub.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

inline constexpr const char* no_downloadable_build_message =
    "This project does not have a completed downloadable build yet";

// Downloads of one project wait for each other. An installed copy is
// replaced whole and only once the new one is ready: it is moved aside, the
// new folder moved in, and the old one removed last; a failure on the way
// puts it back. A download that fails leaves nothing of its own behind:
// its archive and its staging folder go too. Blocking: runs on the
// command's task.
records::Result<records::ProjectHubSnapshot> download_cloud_project(const app::SharedDesktopState& state,
                                                                    std::string_view api_base_url,
                                                                    std::string_view project_id,
                                                                    const ProjectHubSettings& settings);

// Whether `folder` may be replaced by a download: it is not the root, and
// its parent, links resolved, lies in the root or below it.
bool lies_inside_projects_root(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace didazur::project_hub
