#pragma once
// The project hub's page commands and their rows in the command table.

#include "app/command_table.hpp"
#include "project_hub/hub_settings.hpp"

namespace didazur::project_hub {

// project_hub_snapshot, the local project commands, download_project,
// open_connect_target and the three connect project commands.
void register_project_hub_commands(app::CommandTable& commands, const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
