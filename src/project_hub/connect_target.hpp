#pragma once
// open_connect_target: a project folder in the file manager or a web
// address in the browser, through the user's default handlers.

#include <string_view>

#include "app/replies.hpp"
#include "project_hub/hub_settings.hpp"
#include "records/result.hpp"

namespace didazur::project_hub {

// The target trimmed: "http://" or "https://" (exactly so) opens as a web
// address; anything else must be an existing path, handed over absolute.
// Errors: "Nothing to open", "Path does not exist: {}", "Failed to open
// target: {}", "Open command failed".
records::Result<app::NoResult> open_connect_target(std::string_view target, const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
