/*
 * Binds command names that the page calls to the running-tools probe and the dev-server functions.
 * Handlers keep their own copies of the options, and the shared runtime reaches the dev-server
 * ones as a command argument.
 */
#include "workspace/runtime_commands.hpp"

#include <optional>
#include <string>

#include "workspace/dev_server.hpp"
#include "workspace/running_tools.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::workspace {

void register_runtime_commands(app::CommandTable& commands, const WorkspaceOptions& options) {
  using app::opt_text;
  using app::state;
  using Runtime = SharedWorkspaceRuntime;

  commands.sync("workspace_connections_snapshot",
                [settings = options.runtime] { return workspace_connections_snapshot(settings); });
  // The extractors after the lambda supply its parameters in order: app handle, runtime, then the
  // optional rootPath. Change both lists together.
  commands.blocking(
      "workspace_start_dev_server",
      [options](platform::AppHandle& app, Runtime runtime, std::optional<std::string> root_path) {
        return workspace_start_dev_server(app, options, runtime, root_path);
      },
      app::app, state<Runtime>("runtime"), opt_text("rootPath"));
  commands.blocking(
      "workspace_stop_dev_server",
      [](platform::AppHandle& app, Runtime runtime) { return workspace_stop_dev_server(app, runtime); }, app::app,
      state<Runtime>("runtime"));
  commands.sync(
      "workspace_preview_status", [](Runtime runtime) { return workspace_preview_status(runtime); },
      state<Runtime>("runtime"));
}

}  // namespace didazur::workspace
