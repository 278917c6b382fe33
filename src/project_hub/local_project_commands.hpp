#pragma once
// The page commands of local game projects: create, import, launch and the
// iteration controls.

#include "app/command_table.hpp"
#include "project_hub/hub_settings.hpp"

namespace didazur::project_hub {

// create_local_game_project, import_local_game_project, launch_project and
// update_game_iteration_session.
void register_local_project_commands(app::CommandTable& commands, const ProjectHubSettings& settings);

}  // namespace didazur::project_hub
