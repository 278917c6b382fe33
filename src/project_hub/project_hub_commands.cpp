/*
 * Ties the page's command names to the functions that do the work, in one registration call. Each
 * row here pairs a name with a lambda, followed by the sources of its arguments in the order of
 * the lambda's parameters: the shared state, the app handle, or a text the page sends under the
 * given key. The lambdas only add the hub settings, or just their connect requests part, and hand
 * back what the called function returns.
 */
#include "project_hub/project_hub_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "project_hub/cloud_download.hpp"
#include "project_hub/connect_project_commands.hpp"
#include "project_hub/connect_target.hpp"
#include "project_hub/hub_snapshot.hpp"
#include "project_hub/local_project_commands.hpp"

namespace didazur::project_hub {

void register_project_hub_commands(app::CommandTable& commands, const ProjectHubSettings& settings) {
  using app::SharedDesktopState;
  const auto desktop = app::state<SharedDesktopState>("state");

  // Here and in the rows below the lambda captures settings by value, so the row keeps its own
  // copy after the caller's reference is gone. A later change to the caller's object does not
  // reach it.
  commands.task(
      "project_hub_snapshot",
      [settings](SharedDesktopState s, std::string api_base_url) {
        return load_project_hub_snapshot(s, api_base_url, settings);
      },
      desktop, app::text("apiBaseUrl"));

  register_local_project_commands(commands, settings);

  commands.task(
      "download_project",
      [settings](SharedDesktopState s, std::string api_base_url, std::string project_id) {
        return download_cloud_project(s, api_base_url, project_id, settings);
      },
      desktop, app::text("apiBaseUrl"), app::text("projectId"));

  commands.task(
      "open_connect_target", [settings](std::string target) { return open_connect_target(target, settings); },
      app::text("target"));

  commands.task(
      "connect_project_context",
      [settings](platform::AppHandle& app, SharedDesktopState s, std::string api_base_url, std::string app_id) {
        return connect_project_context(app, s, api_base_url, app_id, settings.connect_requests);
      },
      app::app, desktop, app::text("apiBaseUrl"), app::text("appId"));

  commands.task(
      "connect_create_project_attachment",
      [settings](platform::AppHandle& app, SharedDesktopState s, std::string api_base_url, std::string app_id) {
        return connect_create_project_attachment(app, s, api_base_url, app_id, settings.connect_requests);
      },
      app::app, desktop, app::text("apiBaseUrl"), app::text("appId"));

  commands.task(
      "connect_create_local_project_binding",
      [settings](platform::AppHandle& app, SharedDesktopState s, std::string api_base_url, std::string app_id,
                 std::string agent_installation_id, std::string local_root_path,
                 std::optional<std::string> connector_kind) {
        // The view points into connector_kind, the lambda's own parameter, so it holds only until
        // this call returns. An absent kind stays absent instead of turning into an empty text.
        return connect_create_local_project_binding(
            app, s,
            {api_base_url, app_id, agent_installation_id, local_root_path,
             connector_kind ? std::optional<std::string_view>(*connector_kind) : std::nullopt},
            settings.connect_requests);
      },
      app::app, desktop, app::text("apiBaseUrl"), app::text("appId"), app::text("agentInstallationId"),
      app::text("localRootPath"), app::opt_text("connectorKind"));
}

}  // namespace didazur::project_hub
