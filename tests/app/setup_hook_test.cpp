/*
 * Runs setup_app against a RecordingApp and compares the ordered list of requests it makes. The
 * order is tray first, then hiding the window if asked, then the callback server, with the
 * readiness probe on a separate thread. A tray failure ends the hook early. The tray description
 * kept by the recorder is then used to fire menu and icon events and see what they ask of the
 * window.
 */
#include "app/setup_hook.hpp"

#include <gtest/gtest.h>

#include <future>

#include "recording_app/recording_app.hpp"

namespace didazur::app {
namespace {

using platform::TrayIconEvent;
using Strings = std::vector<std::string>;

TEST(SetupHook, BuildsTheTrayThenHidesWhenAskedThenStartsTheServices) {
  struct Case {
    bool start_hidden;
    Strings requests;
  };
  const Case cases[] = {
      {false, {"tray", "callback server"}},
      {true, {"tray", "hide", "callback server"}},
  };
  for (const auto& c : cases) {
    testing::RecordingApp app;
    std::promise<std::thread::id> probe_thread;
    SetupServices services;
    // The callbacks capture locals by reference, so those locals must outlive the hook and the
    // probe thread, which is why the test waits for the probe below.
    services.should_start_hidden = [&] { return c.start_hidden; };
    services.start_auth_callback_server = [&](platform::ShellApp& a) {
      EXPECT_EQ(&a, &app);
      app.open_with_default_handler("callback server");  // recorded in order with the window requests
    };
    services.run_readiness_probe = [&](platform::ShellApp&) { probe_thread.set_value(std::this_thread::get_id()); };
    EXPECT_EQ(setup_app(app, services), "");
    auto probe = probe_thread.get_future();
    // The time limit turns a probe that never starts into a failed test instead of an endless
    // wait.
    ASSERT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(probe.get(), std::this_thread::get_id()) << "the probe runs on a thread of its own";

    Strings requests = app.requests();
    for (auto& r : requests) {
      // The recorder puts "open " before the opened target; dropping it lets the list match the
      // expected step names.
      if (r == "open callback server") r = "callback server";
    }
    EXPECT_EQ(requests, c.requests);
    auto tray = app.tray();
    ASSERT_EQ(tray.items.size(), 3u);
    EXPECT_EQ(tray.items[0].id, "show");
    EXPECT_EQ(tray.items[0].text, "Open Brelna Didazur");
    EXPECT_EQ(tray.items[1].id, "hide");
    EXPECT_EQ(tray.items[1].text, "Hide to Tray");
    EXPECT_EQ(tray.items[2].id, "quit");
    EXPECT_EQ(tray.items[2].text, "Quit");
  }
}

TEST(SetupHook, ATrayFailureFailsTheHookBeforeAnythingElse) {
  testing::RecordingApp app;
  app.set_tray_error("no status notifier");
  bool started = false;
  SetupServices services;
  // Hiding is asked for on purpose: the single "tray" request below shows that the hook stopped
  // before it got to hide the window.
  services.should_start_hidden = [] { return true; };
  services.start_auth_callback_server = [&](platform::ShellApp&) { started = true; };
  services.run_readiness_probe = [&](platform::ShellApp&) { started = true; };
  EXPECT_EQ(setup_app(app, services), "no status notifier");
  EXPECT_EQ(app.requests(), Strings{"tray"});
  EXPECT_FALSE(started);
}

TEST(SetupHook, TrayMenuAndIconDriveTheWindow) {
  testing::RecordingApp app;
  ASSERT_EQ(setup_app(app, SetupServices{}), "");
  auto tray = app.tray();
  struct MenuCase {
    std::string id;
    Strings requests;
  };
  // Menu ids are matched exactly, so "Quit" and "show " do nothing. Showing takes three requests,
  // because a window may be hidden, minimized or behind others.
  const MenuCase menu_cases[] = {
      {"show", {"show", "unminimize", "focus"}},
      {"hide", {"hide"}},
      {"quit", {"exit 0"}},
      {"Quit", {}},
      {"show ", {}},
      {"", {}},
  };
  for (const auto& c : menu_cases) {
    // Clearing first drops the requests of setup and of the previous row, so each comparison
    // covers one event.
    app.clear_requests();
    tray.on_menu(c.id);
    EXPECT_EQ(app.requests(), c.requests) << "menu item '" << c.id << "'";
  }

  struct IconCase {
    TrayIconEvent event;
    bool shows;
  };
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Only a left click on button release shows the window. A click reports both press and release,
  // so reacting to both would show it twice.
  const IconCase icon_cases[] = {
      {{K::Click, B::Left, S::Up}, true},       {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},     {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},       {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : icon_cases) {
    app.clear_requests();
    tray.on_icon(c.event);
    const Strings expected = c.shows ? Strings{"show", "unminimize", "focus"} : Strings{};
    EXPECT_EQ(app.requests(), expected);
  }
}

}  // namespace
}  // namespace didazur::app
