// The window program's body: start-up, then the window shell's event loop.
// brelna-connect-desktop runs it without a probe (program_main.cpp); the
// window tests' build of it attaches their driver.

#include "program/window_program.hpp"

#include <csignal>

#include "app/clock.hpp"
#include "app/close_to_tray.hpp"
#include "app/setup_hook.hpp"
#include "program/startup.hpp"
#include "config/app_context.hpp"
#include "platform/credential_store.hpp"
#include "platform/locked.hpp"
#include "platform/updater.hpp"
#include "project_hub/project_store.hpp"
#include "workspace/config_folder.hpp"

namespace didazur::program {

int run_window_program(platform::WindowProbeFactory probe, platform::WebViewSettings web_view) {
  // A write to a tool server that has exited must fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto credentials = platform::make_system_credential_store();
  program::Application application({.credentials = *credentials,
                                    .now_epoch_sec = app::now_epoch_sec(),
                                    .desktop_updates = {.install_target = platform::running_executable()}});

  // The tray flags come from the workspace settings, read at every use.
  auto tray_keeps_running = [] { return workspace::tray_keeps_running(app::read_process_env); };
  app::SetupServices services;
  services.should_start_hidden = [] { return workspace::should_start_hidden(app::read_process_env); };
  services.start_auth_callback_server = [&](platform::ShellApp& app) { application.start_auth_callback_server(app); };
  services.run_readiness_probe = [&](platform::ShellApp& app) { application.run_readiness_probe_thread(app); };
  app::CloseToTray close_to_tray;

  config::AppContext context = config::build_app_context_on_context_thread(config::embedded_page_assets());
  platform::WindowShell shell(std::move(context));
  app::Dispatcher& dispatcher = application.start_dispatcher(shell.app(), &shell.file_picker());

  platform::ShellHooks hooks;
  hooks.setup = [&](platform::ShellApp& app) { return app::setup_app(app, services); };
  hooks.close_requested = [&](platform::AppHandle& app) {
    return close_to_tray.handle_window_close_request(app, tray_keeps_running());
  };
  hooks.invoke = dispatcher.invoke_handler();
  hooks.probe = std::move(probe);
  hooks.web_view = web_view;
  // The dialogs open where the user's projects are, once there are any.
  hooks.dialog_folder = []() -> std::optional<std::filesystem::path> {
    auto root = project_hub::projects_root(project_hub::ProjectHubSettings{});
    return root.ok() ? std::optional(std::move(root).value()) : std::nullopt;
  };
  platform::ShellRun run = shell.run(std::move(hooks));
  if (!run.fatal_error.empty()) {
    // Aborting mid-read can leave the secret service it activates starting
    // on a bus that ends with us (a private session's), holding its output.
    application.await_stored_session();
    platform::fatal_error(run.fatal_error);
  }
  const int code = run.exit_code;
  // Tasks, the callback server, the relay, a running readiness check and the
  // dev server's threads may still reach the shell's handle: end them while
  // it exists. Tool servers go first, so that no task waits on one.
  application.stop_auth_callback_server();
  application.stop_bridge_runtime();
  application.stop_relay_server();
  application.stop_readiness_probe();
  application.stop_mcp_servers();
  application.runtime().shutdown();
  application.stop_workspace_runtime();
  return code;
}

}  // namespace didazur::program
