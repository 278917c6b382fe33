/*
 * Connects four page commands to the functions that create, import, launch and steer local game
 * projects. Each handler takes the page's arguments by name, passes them on with the shared
 * desktop state and the settings, and returns the hub snapshot result unchanged.
 */
#include "project_hub/local_project_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "project_hub/iteration_session.hpp"
#include "project_hub/local_projects.hpp"

namespace didazur::project_hub {

// Every handler captures its own copy of settings, so it does not depend on the caller's object
// once registered.
void register_local_project_commands(app::CommandTable& commands, const ProjectHubSettings& settings) {
  using app::opt_text;
  using app::SharedDesktopState;
  using app::text;
  using Opt = std::optional<std::string>;
  const auto desktop = app::state<SharedDesktopState>("state");

  // The descriptors after the handler follow its parameters in order, and the braces follow the
  // argument struct's fields. templateId and starterIntent have the same type, so swapping them in
  // one place would compile and cross their values.
  commands.task(
      "create_local_game_project",
      [settings](SharedDesktopState s, std::string api_base_url, std::string project_name, std::string engine,
                 Opt connect_mode, Opt project_source, Opt template_id, Opt starter_intent) {
        return create_local_game_project(
            s,
            {std::move(api_base_url), std::move(project_name), std::move(engine), std::move(connect_mode),
             std::move(project_source), std::move(template_id), std::move(starter_intent)},
            settings);
      },
      desktop, text("apiBaseUrl"), text("projectName"), text("engine"), opt_text("connectMode"),
      opt_text("projectSource"), opt_text("templateId"), opt_text("starterIntent"));

  // projectName is optional here but required for creation, because an import can take the name
  // from an existing manifest or the folder.
  commands.task(
      "import_local_game_project",
      [settings](SharedDesktopState s, std::string api_base_url, std::string local_path, Opt project_name,
                 std::string engine, Opt connect_mode, Opt project_source, Opt template_id, Opt starter_intent) {
        return import_local_game_project(
            s,
            {std::move(api_base_url), std::move(local_path), std::move(project_name), std::move(engine),
             std::move(connect_mode), std::move(project_source), std::move(template_id), std::move(starter_intent)},
            settings);
      },
      desktop, text("apiBaseUrl"), text("localPath"), opt_text("projectName"), text("engine"),
      opt_text("connectMode"), opt_text("projectSource"), opt_text("templateId"), opt_text("starterIntent"));

  commands.task(
      "launch_project",
      [settings](SharedDesktopState s, std::string api_base_url, std::string project_id) {
        return launch_project(s, api_base_url, project_id, settings);
      },
      desktop, text("apiBaseUrl"), text("projectId"));

  // The action text goes through as received; apply_iteration_action trims it and refuses unknown
  // ones.
  commands.task(
      "update_game_iteration_session",
      [settings](SharedDesktopState s, std::string api_base_url, std::string project_id, std::string action) {
        return update_game_iteration_session(s, api_base_url, project_id, action, settings);
      },
      desktop, text("apiBaseUrl"), text("projectId"), text("action"));
}

}  // namespace didazur::project_hub
