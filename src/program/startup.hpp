#pragma once
// Start-up up to handing the handlers to the shell: the device identity, the
// initial desktop state with the restored bridge record and sign-in session,
// the shared states in the registry, the command table and the runtime. The
// window program and the headless driver both start through here.

#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "account/account_settings.hpp"
#include "account/auth_callback_server.hpp"
#include "app/command_table.hpp"
#include "app/desktop_state.hpp"
#include "app/device_identity.hpp"
#include "app/dispatcher.hpp"
#include "app/state_registry.hpp"
#include "desktop_updates/desktop_update_settings.hpp"
#include "mcp/mcp_runtime.hpp"
#include "pairing/pairing_commands.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_picker.hpp"
#include "platform/shell.hpp"
#include "platform/task_runtime.hpp"
#include "qa/qa_settings.hpp"
#include "skills/skills_runtime.hpp"
#include "workspace/workspace_options.hpp"
#include "workspace/workspace_runtime.hpp"

namespace didazur::program {

using app::CommandTable;
using app::DeviceIdentity;
using app::Dispatcher;
using app::EnvReader;
using app::SharedDesktopState;
using app::StateRegistry;

// The credential-store entry of the sign-in session.
using account::auth_session_account;
using account::auth_session_service;

struct StartupInputs {
  EnvReader env = app::read_process_env;
  // Read for the session at start-up, on a thread of its own; sign-in and
  // sign-out write it. Must outlive the application.
  platform::CredentialStore& credentials;
  // The sign-in callback server's port; 0 takes any free one (tests only).
  std::uint16_t auth_callback_port = account::default_callback_port;
  // Whole seconds since the Unix epoch, taken once.
  std::int64_t now_epoch_sec = 0;
  platform::TaskRuntime::Options runtime{};
  // The QA report and check time-outs; tests shorten them.
  qa::QaSettings qa{};
  // The sandbox readiness check's limits and sources.
  pairing::ReadinessSettings readiness{};
  // Where skills.json is and how long a skill's shell command may run.
  skills::SkillsSettings skills{};
  // The self-update's key and install target: the build's key, and no
  // target unless one is given (the program gives its own executable).
  desktop_updates::DesktopUpdateSettings desktop_updates{};
  // The local relay's address and limits.
  pairing::RelaySettings relay{};
  // The tunnel's wait for its address and the heartbeat's period.
  pairing::TunnelSettings tunnel{};
  pairing::HeartbeatSettings heartbeat{};
  // The preview proxy's port, the dev-server watcher and the running-tools probe.
  workspace::RuntimeSettings workspace_runtime{};
  // The agent sandbox's limits and the runtime's install script.
  workspace::AgentSettings workspace_agent{};
};

class Application {
 public:
  // Returns before the stored session is read; everything that reaches the
  // state through the application (the desktop state, the dispatcher's
  // handlers, the callback server) waits for it first.
  explicit Application(const StartupInputs& inputs);
  // Ends the runtime's tasks before anything they reach is destroyed.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const DeviceIdentity& device() const { return device_; }
  const SharedDesktopState& desktop_state() const {
    await_stored_session();
    return desktop_state_;
  }
  const StateRegistry& states() const {
    await_stored_session();
    return states_;
  }
  platform::TaskRuntime& runtime() { return runtime_; }
  // Returns once the stored session has been read and taken.
  void await_stored_session() const { session_restored_.wait(); }

  // The dispatcher over every registered command, answering through app;
  // the workspace's dialogs go to file_picker (none: every pick is a
  // cancel). Called once, when the shell's application handle exists; both
  // must outlive the application.
  Dispatcher& start_dispatcher(platform::AppHandle& app, platform::FilePicker* file_picker = nullptr);

  // The setup hook's start of the loopback sign-in callback server. It runs
  // until stopped or until the application ends; app must outlive it.
  void start_auth_callback_server(platform::AppHandle& app);
  void stop_auth_callback_server() { auth_callback_server_.reset(); }

  // The body of the setup hook's readiness probe thread: one check.
  void run_readiness_probe_thread(platform::EventSink& app);
  // Kills a running check's child and waits for it to end; later checks do nothing.
  void stop_readiness_probe() { pairing_.sandbox_probe->stop(); }
  // Stops the local relay, if it runs, and joins its thread; later starts do nothing.
  void stop_relay_server() { pairing_.relay->stop(); }
  // Stops the heartbeat and kills the tunnel program, joining their threads.
  void stop_bridge_runtime() { pairing::stop_bridge_runtime(pairing_.bridge_runtime); }

  // Kills every tool server that runs or is still starting, so that no
  // command of the runtime waits on one; later starts fail at once. Call
  // before the runtime's shutdown.
  void stop_mcp_servers();

  // Ends the dev server's process group, the preview proxy and their
  // threads; call once the tasks have ended, while app still exists.
  void stop_workspace_runtime();

 private:
  DeviceIdentity device_;
  SharedDesktopState desktop_state_;
  StateRegistry states_;
  CommandTable commands_;
  std::unique_ptr<Dispatcher> dispatcher_;
  platform::TaskRuntime runtime_;
  account::AccountSettings account_;
  pairing::PairingSettings pairing_;
  platform::NoWindowFilePicker no_window_picker_;
  platform::FilePicker* file_picker_ = &no_window_picker_;
  workspace::WorkspaceOptions workspace_;
  std::unique_ptr<account::AuthCallbackServer> auth_callback_server_;
  desktop_updates::DesktopUpdateSettings desktop_updates_;
  workspace::SharedWorkspaceRuntime workspace_runtime_;
  mcp::SharedMcpRuntime mcp_runtime_;
  // The keyring read is a D-Bus round trip (at the first start of a desktop
  // session also the secret service's activation): it runs beside the
  // window's start instead of before it.
  std::shared_future<void> session_restored_;
  std::thread session_reader_;
};

}  // namespace didazur::program
