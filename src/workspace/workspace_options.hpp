#pragma once
// What the workspace commands are given at start-up: the environment that
// locates the configuration folder, the desktop opener and the native
// dialogs. Tests hand in a temporary HOME and their own picker.

#include <functional>

#include "app/device_identity.hpp"
#include "platform/desktop_opener.hpp"
#include "platform/file_picker.hpp"
#include "workspace/agent_bridge.hpp"
#include "workspace/agent_settings.hpp"
#include "workspace/runtime_settings.hpp"

namespace didazur::workspace {

struct WorkspaceOptions {
  app::EnvReader env = app::read_process_env;
  platform::DesktopOpener opener;
  // The dialogs in use at the moment of a pick (the window's, once it
  // exists); unset: every pick is a cancel.
  std::function<platform::FilePicker&()> file_picker;
  RuntimeSettings runtime{};
  AgentSettings agent{};
  AgentBridgeSettings agent_bridge{};
};

}  // namespace didazur::workspace
