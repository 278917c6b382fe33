/*
 * Builds the application's shared state and command table, starts its services and ends them in a
 * fixed order. The constructor fills the registry and the table, then leaves the keyring read to a
 * thread of its own; session_restored_ is the gate where code that depends on the sign-in session
 * waits. start_dispatcher later moves the finished table into the dispatcher. At the end, whatever
 * a task might wait on is stopped before the task runtime, and the workspace runtime after it.
 */
#include "program/startup.hpp"

#include <system_error>

#include "account/account_commands.hpp"
#include "account/stored_session.hpp"
#include "app/core_commands.hpp"
#include "desktop_updates/desktop_updates_commands.hpp"
#include "mcp/mcp_commands.hpp"
#include "pairing/pairing_commands.hpp"
#include "project_hub/project_hub_commands.hpp"
#include "qa/qa_commands.hpp"
#include "records/bridge_persisted_state.hpp"
#include "records/config_dir.hpp"
#include "records/record.hpp"
#include "skills/skills_commands.hpp"
#include "workspace/dev_server.hpp"
#include "workspace/path_policy.hpp"
#include "workspace/workspace_commands.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::program {
namespace {

// One shared state per type, in this order.
void register_shared_states(StateRegistry& states, const SharedDesktopState& desktop_state,
                            const pairing::SharedBridgeRuntime& bridge_runtime,
                            const workspace::SharedWorkspaceRuntime& workspace_runtime,
                            const mcp::SharedMcpRuntime& mcp_runtime) {
  states.add<SharedDesktopState>("SharedDesktopState", desktop_state);
  states.add<pairing::SharedBridgeRuntime>("SharedBridgeRuntime", bridge_runtime);
  // Made here with no Application member holding it, unlike the states passed in, which
  // Application keeps so that it can stop or update them itself.
  states.add<desktop_updates::SharedDesktopUpdateState>(
      "SharedDesktopUpdateState",
      desktop_updates::share_desktop_update_state(
          desktop_updates::initial_desktop_update_state(desktop_updates::default_api_base())));
  states.add<desktop_updates::PendingDesktopUpdate>("PendingDesktopUpdate", desktop_updates::new_pending_desktop_update());
  states.add<workspace::SharedWorkspaceRuntime>("SharedWorkspaceRuntime", workspace_runtime);
  states.add<mcp::SharedMcpRuntime>("SharedMcpRuntime", mcp_runtime);
  states.add<skills::SharedSkillsRuntime>("SharedSkillsRuntime", skills::new_shared_skills_runtime());
}

// Each area adds its commands here when its handlers exist.
void register_commands(CommandTable& commands, const account::AccountSettings& account, const StartupInputs& inputs,
                       const pairing::PairingSettings& pairing,
                       const desktop_updates::DesktopUpdateSettings& desktop_updates,
                       const workspace::WorkspaceOptions& workspace) {
  app::register_core_commands(commands);
  account::register_account_commands(commands, account);
  project_hub::register_project_hub_commands(commands, project_hub::ProjectHubSettings{});
  pairing::register_pairing_commands(commands, pairing);
  // ${WORKSPACE_ROOT} is the root the file commands use.
  mcp::register_mcp_commands(
      commands, {.env = inputs.env,
                 .workspace_root = [](const EnvReader& env) { return workspace::active_workspace_root(env); }});
  workspace::register_workspace_commands(commands, workspace);
  qa::register_qa_commands(commands, inputs.qa);
  skills::register_skills_commands(commands, inputs.skills);
  desktop_updates::register_desktop_updates_commands(commands, desktop_updates);
}

// bridge-state.json in the config folder, or the initial record.
records::BridgePersistedState restore_bridge_state(const EnvReader& env, std::int64_t now) {
  const records::ConfigEnvironment folders{env("APPDATA"), env("USERPROFILE"), env("HOME")};
  return records::load_bridge_state(records::resolve_config_dir(folders), now);
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list.
// desktop_state_ reads device_, so device_ must stay declared before it. The file picker is a
// lambda because the commands are registered before start_dispatcher can set the real one;
// file_picker_ is read at each call.
Application::Application(const StartupInputs& inputs)
    : device_(app::read_device_identity(inputs.env)),
      desktop_state_(app::share_desktop_state(
          app::initial_desktop_state(device_, restore_bridge_state(inputs.env, inputs.now_epoch_sec), std::nullopt))),
      runtime_(inputs.runtime),
      account_{.credentials = &inputs.credentials, .callback_port = inputs.auth_callback_port},
      pairing_{.sandbox_probe = std::make_shared<pairing::SandboxProbe>(inputs.readiness),
               .relay = std::make_shared<pairing::RelayServer>(inputs.relay),
               .tunnel = inputs.tunnel,
               .heartbeat = inputs.heartbeat},
      workspace_{.env = inputs.env,
                 .opener = {},
                 .file_picker = [this]() -> platform::FilePicker& { return *file_picker_; },
                 .runtime = inputs.workspace_runtime,
                 .agent = inputs.workspace_agent},
      desktop_updates_(inputs.desktop_updates),
      workspace_runtime_(workspace::new_shared_workspace_runtime()),
      mcp_runtime_(mcp::new_shared_mcp_runtime()) {
  // The runtime is a member, so the inputs cannot supply this pointer. It must be set before
  // register_commands hands the settings to the update commands.
  desktop_updates_.runtime = &runtime_;
  register_shared_states(states_, desktop_state_, pairing_.bridge_runtime, workspace_runtime_, mcp_runtime_);
  register_commands(commands_, account_, inputs, pairing_, desktop_updates_, workspace_);

  std::promise<void> restored;
  session_restored_ = restored.get_future().share();
  try {
    // The capture binds to the credential store itself, not to inputs, which may be a temporary
    // that is gone while the thread still reads. The future is taken beforehand because the
    // promise moves into the thread.
    session_reader_ = std::thread([this, &store = inputs.credentials, restored = std::move(restored)]() mutable {
      if (auto session = account::read_stored_session(store)) {
        // Uses the member directly: desktop_state() would wait for session_restored_, which only
        // this thread fulfils, and so never return.
        desktop_state_->with([&](app::DesktopState& s) { app::restore_session(s, std::move(*session)); });
      }
      // Reached with or without a stored session, and only after the state has taken it, so a
      // released waiter sees the restored state.
      restored.set_value();
    });
  } catch (const std::system_error&) {
    platform::fatal_error("failed to spawn thread");
  }
}

Application::~Application() {
  // Joined first, since the thread writes to desktop_state_ and destroying a joinable std::thread
  // ends the process. The window program has already made the stop calls below while its shell
  // existed, so each of them must bear being called twice.
  session_reader_.join();
  stop_auth_callback_server();
  stop_bridge_runtime();
  stop_relay_server();
  stop_readiness_probe();
  stop_mcp_servers();
  runtime_.shutdown();
  stop_workspace_runtime();
}

void Application::stop_workspace_runtime() { workspace::shutdown_workspace_runtime(workspace_runtime_); }

void Application::stop_mcp_servers() { mcp::end_mcp_servers(mcp_runtime_); }

void Application::run_readiness_probe_thread(platform::EventSink& app) {
  pairing::run_readiness_probe_thread(desktop_state_, app, *pairing_.sandbox_probe);
}

void Application::start_auth_callback_server(platform::AppHandle& app) {
  // A sign-in it captures must not be overwritten by the restore.
  await_stored_session();
  // A second call keeps the running server; after stop_auth_callback_server has reset the pointer,
  // a call starts a new one.
  if (!auth_callback_server_) auth_callback_server_ = account::start_auth_callback_server(app, desktop_state_, account_);
}

Dispatcher& Application::start_dispatcher(platform::AppHandle& app, platform::FilePicker* file_picker) {
  if (file_picker != nullptr) file_picker_ = file_picker;
  // Moves the command table out, so a second call would have no commands to dispatch. states_ is
  // passed directly because states() would block here until the keyring read ends; the lambda
  // leaves that wait to the dispatcher.
  dispatcher_ = std::make_unique<Dispatcher>(std::move(commands_), app, states_, runtime_,
                                             [this] { await_stored_session(); });
  return *dispatcher_;
}

}  // namespace didazur::program
