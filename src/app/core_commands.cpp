/*
 * Adds the app_info command as a task, given the application handle and shared state.
 */
#include "app/core_commands.hpp"

#include "app/app_info.hpp"

namespace didazur::app {

void register_core_commands(CommandTable& commands) {
  commands.task("app_info", app_info, app, state<SharedDesktopState>("state"));
}

}  // namespace didazur::app
