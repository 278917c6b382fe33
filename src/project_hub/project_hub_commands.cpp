#include "project_hub/project_hub_commands.hpp"

#include <string>

#include "project_hub/hub_snapshot.hpp"
#include "project_hub/local_project_commands.hpp"

namespace didazur::project_hub {

void register_project_hub_commands(app::CommandTable& commands, const ProjectHubSettings& settings) {
  using app::SharedDesktopState;
  const auto desktop = app::state<SharedDesktopState>("state");

  commands.task(
      "project_hub_snapshot",
      [settings](SharedDesktopState s, std::string api_base_url) {
        return load_project_hub_snapshot(s, api_base_url, settings);
      },
      desktop, app::text("apiBaseUrl"));

  register_local_project_commands(commands, settings);
}

}  // namespace didazur::project_hub
