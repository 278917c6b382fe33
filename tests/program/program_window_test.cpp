// The window program under a private X server and session bus, with a
// temporary HOME (the tests' build of it, which the driver can steer): its
// page calls the program's own commands, gets an event, is refused what it
// holds no grant for, and draws its screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell_demo/shell_driver.hpp"
#include "shell_demo/tray_menu.hpp"

namespace {

using didazur::testing::ShellDriver;
using nlohmann::json;
using namespace std::chrono_literals;

class ProgramWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellDriver::Options options;
    options.program = DIDAZUR_PROGRAM;
    program_ = std::make_unique<ShellDriver>(options);
    ASSERT_TRUE(program_->wait_loaded());
  }

  json settle(const std::string& call) { return program_->settle(call); }

  std::unique_ptr<ShellDriver> program_;
};

TEST_F(ProgramWindow, PageReachesItsCommandsAndIsRefusedTheRest) {
  json info = settle("__BRELNA__.invoke('app_info', {})");
  EXPECT_EQ(info["ok"]["appName"], "Brelna Didazur");
  EXPECT_EQ(info["ok"]["appVersion"], "0.1.0");

  EXPECT_EQ(settle("__BRELNA__.invoke('plugin:updater|check', {})"),
            (json{{"error", "Command plugin:updater|check not allowed by ACL"}}));
  // A message without this run's key, as any frame but the app's own page sends it.
  EXPECT_EQ(settle("window.webkit.messageHandlers.__brelna_ipc.postMessage('\\napp_info\\nj{}')"),
            (json{{"ok", "{\"ok\":false,\"error\":\"Command app_info refused: not sent by the app's own page\"}"}}));
  EXPECT_EQ(settle("__BRELNA__.invoke('no_such_command', {})")["error"].is_string(), true);
}

TEST_F(ProgramWindow, CloseSendsTheTrayNoticeThenHidesAndTheTrayQuits) {
  auto listening = program_->eval(
      "window.__hidden = new Promise((r) => __BRELNA__.listen('brelna://tray-hidden', (e) => r(e.payload)));"
      "await 0;");
  ASSERT_TRUE(listening.ok) << listening.error;
  ASSERT_TRUE(program_->request({{"op", "close"}}).ok);
  auto payload = program_->eval("return await window.__hidden;");
  ASSERT_TRUE(payload.ok) << payload.error;
  EXPECT_EQ(payload.value,
            (json{{"message",
                   "Didazur will stay running in the tray. Close again within 5 seconds to hide it, or use Quit from "
                   "the tray menu to close it completely."}}));
  ASSERT_TRUE(program_->request({{"op", "close"}}).ok);
  EXPECT_TRUE(program_->wait_visible(false));

  didazur::testing::TrayMenu tray(program_->request({{"op", "bus"}}).value.get<std::string>());
  ASSERT_TRUE(tray.click("Quit"));
  EXPECT_EQ(program_->wait_exit(10s), 0);
}

// The tray flags as the user's workspace settings file holds them.
TEST(ProgramTraySettings, WorkspaceSettingsDecideStartHiddenAndWhetherCloseEnds) {
  struct Case {
    bool tray_keeps_running;
    bool start_minimized;
    bool starts_visible;
    bool close_ends;
  };
  const Case cases[] = {
      {true, true, false, false},
      {false, true, true, true},
      {false, false, true, true},
  };
  for (const auto& c : cases) {
    auto home = std::filesystem::temp_directory_path() / ("didazur-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(home / ".brelna/connect");
    std::ofstream(home / ".brelna/connect/workspace-settings.json")
        << json{{"activeLocalRoot", nullptr}, {"customRoots", json::array()}, {"globalApproveAll", false},
                {"trayKeepsRunning", c.tray_keeps_running}, {"askOnProjectScope", true},
                {"askOnMachineScope", true}, {"startMinimized", c.start_minimized}}
               .dump(2);
    {
      ShellDriver::Options options;
      options.program = DIDAZUR_PROGRAM;
      options.home = home.string();
      ShellDriver program(options);
      ASSERT_TRUE(program.wait_loaded());
      EXPECT_EQ(program.request({{"op", "window"}}).value["visible"], c.starts_visible);
      ASSERT_TRUE(program.request({{"op", "close"}}).ok);
      if (c.close_ends) {
        EXPECT_EQ(program.wait_exit(10s), 0);
      } else {
        EXPECT_FALSE(program.wait_exit(500ms));
      }
    }
    std::filesystem::remove_all(home);
  }
}

TEST(ProgramStart, WithoutADisplayItStopsWithTheShellsError) {
  auto home = std::filesystem::temp_directory_path() / ("didazur-nodisplay-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY GDK_BACKEND=x11 HOME='" + home.string() + "' '" +
                        DIDAZUR_SHIPPED_PROGRAM + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  int status = pclose(out);
  std::filesystem::remove_all(home);
  EXPECT_NE(status, 0);
  EXPECT_NE(text.find("error while running Brelna Rivedar Ererera: "), std::string::npos) << text;
}

// The tests drive their own build of the window program; the shipped one
// holds nothing that a local process could steer its page with.
TEST(ProgramStart, TheShippedProgramHoldsNoTestControl) {
  std::ifstream file(DIDAZUR_SHIPPED_PROGRAM, std::ios::binary);
  ASSERT_TRUE(file);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_EQ(bytes.find(std::string("DIDAZUR_TEST") + "_CONTROL"), std::string::npos);
}

TEST_F(ProgramWindow, DrawsItsScreen) {
  // The page mounts into #root once it has read its first state.
  auto drawn = program_->eval(R"(
    while (document.getElementById('root').childElementCount === 0) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 200));)");
  ASSERT_TRUE(drawn.ok) << drawn.error;
  std::string path = std::string(DIDAZUR_TEST_OUTPUT_DIR) + "/brelna-connect-desktop.png";
  auto shot = program_->request({{"op", "snapshot"}, {"path", path}});
  ASSERT_TRUE(shot.ok) << shot.error;
  auto stats = didazur::testing::analyse_png(path);
  ASSERT_TRUE(stats.loaded);
  EXPECT_EQ(stats.width, 1040);
  EXPECT_EQ(stats.height, 760);
  EXPECT_GT(stats.colours, 16u);
  EXPECT_GT(stats.non_background, 0.005);
}

}  // namespace
