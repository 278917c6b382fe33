/*
 * Creates the tray, then runs the start-up services that were supplied. Menu and icon events come
 * back through callbacks and end in the same few window operations. The callbacks and the probe
 * thread keep a reference to the shell app, so it must outlive them.
 */
#include "app/setup_hook.hpp"

#include <system_error>
#include <thread>

#include "platform/locked.hpp"

namespace didazur::app {

std::vector<platform::TrayMenuItem> tray_menu_items() {
  // The first text of each item is the id that handle_tray_menu_event compares; an id without a
  // branch there does nothing.
  return {{"show", "Open Brelna Didazur"}, {"hide", "Hide to Tray"}, {"quit", "Quit"}};
}

std::string build_tray(platform::ShellApp& app) {
  platform::TraySpec spec;
  spec.items = tray_menu_items();
  spec.on_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
  spec.on_icon = [&app](const platform::TrayIconEvent& event) { handle_tray_icon_event(app, event); };
  return app.create_tray(std::move(spec));
}

void handle_tray_menu_event(platform::AppHandle& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "hide") {
    hide_main_window(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void handle_tray_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event) {
  using platform::TrayIconEvent;
  // Acting on the release alone gives one show per click, not a second one for the press.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up) {
    show_main_window(app);
  }
}

void show_main_window(platform::AppHandle& app) {
  app.show_window();
  app.unminimize_window();
  app.focus_window();
}

void hide_main_window(platform::AppHandle& app) { app.hide_window(); }

std::string setup_app(platform::ShellApp& app, const SetupServices& services) {
  // Comes before hiding, so a failed tray does not leave a hidden window with no icon to bring it
  // back.
  if (std::string error = build_tray(app); !error.empty()) return error;
  if (services.should_start_hidden && services.should_start_hidden()) hide_main_window(app);
  if (services.start_auth_callback_server) services.start_auth_callback_server(app);
  if (services.run_readiness_probe) {
    try {
      // The probe is copied because the detached thread can outlive services.
      std::thread([&app, probe = services.run_readiness_probe] { probe(app); }).detach();
    } catch (const std::system_error&) {
      platform::fatal_error("failed to spawn thread");
    }
  }
  return {};
}

}  // namespace didazur::app
