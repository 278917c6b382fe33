/*
 * Connects the page's commands for the workspace snapshot, the active root, the settings and the
 * agent to the functions that carry them out. Each handler holds its own copy of the options,
 * taken at registration, so the caller's object need not outlive this call. The handlers keep no
 * state of their own; those that need the workspace's state receive the shared runtime as an
 * argument.
 */
#include "workspace/snapshot_commands.hpp"

#include <optional>
#include <string>

#include "workspace/agent_install.hpp"
#include "workspace/agent_status.hpp"
#include "workspace/workspace_snapshot.hpp"

namespace didazur::workspace {

void register_snapshot_commands(app::CommandTable& commands, const WorkspaceOptions& options) {
  using app::opt_flag;
  using app::opt_text;
  using app::state;
  using app::text;
  using Runtime = SharedWorkspaceRuntime;
  using OptText = std::optional<std::string>;
  using Flag = std::optional<bool>;

  // Extractors are matched to parameters by position, and the order differs between commands: here
  // the address comes before the runtime, in workspace_agent_status after it.
  commands.blocking(
      "workspace_snapshot",
      [options](OptText api_base_url, Runtime runtime) { return workspace_snapshot(options, runtime, api_base_url); },
      opt_text("apiBaseUrl"), state<Runtime>("runtime"));
  commands.sync(
      "workspace_set_active_root",
      [options](platform::AppHandle& app, Runtime runtime, std::string path) {
        return workspace_set_active_root(app, options, runtime, path);
      },
      app::app, state<Runtime>("runtime"), text("path"));
  // All seven flags have the same type, so swapping two parameters or two extractors would still
  // compile and change the wrong setting. Keep both lists in the same order.
  commands.sync(
      "workspace_update_settings",
      [options](platform::AppHandle& app, Flag approve_all, Flag tray, Flag ask_project, Flag ask_machine,
                Flag at_startup, Flag minimized, Flag hardware) {
        return workspace_update_settings(app, options,
                                         {.global_approve_all = approve_all,
                                          .tray_keeps_running = tray,
                                          .ask_on_project_scope = ask_project,
                                          .ask_on_machine_scope = ask_machine,
                                          .run_at_startup = at_startup,
                                          .start_minimized = minimized,
                                          .allow_hardware_participation = hardware});
      },
      app::app, opt_flag("globalApproveAll"), opt_flag("trayKeepsRunning"), opt_flag("askOnProjectScope"),
      opt_flag("askOnMachineScope"), opt_flag("runAtStartup"), opt_flag("startMinimized"),
      opt_flag("allowHardwareParticipation"));
  // The agent's status runs a check in the sandbox; install and cancel
  // answer with it, so all three stay off the command thread.
  commands.blocking(
      "workspace_agent_status",
      [options](Runtime runtime, OptText api_base_url) { return workspace_agent_status(options, runtime, api_base_url); },
      state<Runtime>("runtime"), opt_text("apiBaseUrl"));
  commands.blocking(
      "workspace_agent_install",
      [options](platform::AppHandle& app, Runtime runtime) { return workspace_agent_install(app, options, runtime); },
      app::app, state<Runtime>("runtime"));
  commands.blocking(
      "workspace_agent_cancel_install",
      [options](platform::AppHandle& app, Runtime runtime) {
        return workspace_agent_cancel_install(app, options, runtime);
      },
      app::app, state<Runtime>("runtime"));
}

}  // namespace didazur::workspace
