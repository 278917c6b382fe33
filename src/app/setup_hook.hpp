#pragma once
// The setup hook that the shell runs once the main window exists: the tray
// with its menu, start hidden, and the start-up services.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace didazur::app {

struct SetupServices {
  // Both trayKeepsRunning and startMinimized are set in the workspace settings.
  std::function<bool()> should_start_hidden;
  // Starts the loopback sign-in callback server on a thread of its own.
  std::function<void(platform::ShellApp&)> start_auth_callback_server;
  // Runs the start-up sandbox readiness probe; setup_app gives it a plain thread.
  std::function<void(platform::ShellApp&)> run_readiness_probe;
};

std::vector<platform::TrayMenuItem> tray_menu_items();

std::string build_tray(platform::ShellApp& app);
void handle_tray_menu_event(platform::AppHandle& app, std::string_view item_id);
void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event);
void show_main_window(platform::AppHandle& app);
void hide_main_window(platform::AppHandle& app);

// An empty text on success, else the tray's error.
std::string setup_app(platform::ShellApp& app, const SetupServices& services);

}  // namespace didazur::app
