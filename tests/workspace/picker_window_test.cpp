// The pickers in the program's own window under a private X server: the
// page asks, GTK's file dialog opens modal to the window (no desktop portal
// here) and is answered as a user would, through the test control.

#include <gtest/gtest.h>

#include <algorithm>

#include "shell_demo/shell_driver.hpp"
#include "shell_demo/tray_menu.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

using didazur::testing::ShellDriver;
using nlohmann::json;
using testing::WorkspaceHome;

class WorkspacePickerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.attach_root();
    a_ = home_.file("a.txt", "a").string();
    b_ = home_.file("b b.txt", "b").string();
    assets_ = home_.folder("assets").string();
    ShellDriver::Options options;
    options.program = DIDAZUR_PROGRAM;
    options.home = home_.home().string();
    options.quiet = true;
    program_ = std::make_unique<ShellDriver>(options);
    ASSERT_TRUE(program_->wait_loaded());
  }

  // Starts the page's call; the dialog then waits for its answer.
  void start(const std::string& command) {
    auto started = program_->eval("window.__picked = __BRELNA__.invoke('" + command +
                                  "', {}).then((v) => ({ok: v}), (e) => ({error: String(e)}));");
    ASSERT_TRUE(started.ok) << started.error;
  }
  json picked() {
    auto result = program_->eval("return await window.__picked;");
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }
  ShellDriver::Result answer(json request) {
    request["op"] = "file_dialog";
    return program_->request(std::move(request));
  }

  WorkspaceHome home_;
  std::string a_, b_, assets_;
  std::unique_ptr<ShellDriver> program_;
};

TEST_F(WorkspacePickerWindow, ChoosesFilesAFolderOrNothing) {
  start("workspace_pick_files");
  auto shown = answer({{"choose", {a_, b_}}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value, (json{{"title", ""},
                               {"modal", true},
                               {"transientForMain", true},
                               {"folderOnly", false},
                               {"multiple", true},
                               {"currentFolder", home_.root().string()}}));
  json files = picked();
  ASSERT_TRUE(files["ok"].is_array()) << files;
  std::vector<std::string> chosen = files["ok"].get<std::vector<std::string>>();
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<std::string>{a_, b_}));

  start("workspace_pick_folder");
  shown = answer({{"choose", {assets_}}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value["folderOnly"], true);
  EXPECT_EQ(shown.value["multiple"], false);
  EXPECT_EQ(picked(), (json{{"ok", assets_}}));

  for (const char* command : {"workspace_pick_files", "workspace_pick_folder"}) {
    start(command);
    ASSERT_TRUE(answer({{"cancel", true}}).ok);
    EXPECT_EQ(picked(), (json{{"ok", nullptr}})) << command;
  }
}

// Never GTK's "Recent" view, which takes no typed path: the folder dialog
// opens in the projects root once it exists, else in the home folder; a
// path typed there (or in the file dialog) and Return choose it.
TEST_F(WorkspacePickerWindow, DialogsOpenInTheProjectsRootElseHomeAndTakeATypedPath) {
  start("workspace_pick_folder");
  auto shown = answer({{"cancel", true}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value["currentFolder"], home_.home().string());
  EXPECT_EQ(picked(), (json{{"ok", nullptr}}));

  const auto projects = home_.folder(home_.home() / "Brelna" / "Projects").string();
  start("workspace_pick_folder");
  shown = answer({{"type", assets_ + "\n"}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value["currentFolder"], projects);
  EXPECT_EQ(picked(), (json{{"ok", assets_}}));

  start("workspace_pick_files");
  shown = answer({{"type", b_ + "\n"}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.value["currentFolder"], home_.root().string());
  EXPECT_EQ(picked(), (json{{"ok", {b_}}}));
}

TEST_F(WorkspacePickerWindow, QuittingFromTheTrayEndsTheProgramWhileADialogWaits) {
  start("workspace_pick_folder");
  // The dialog is modal: the window cannot be closed, but the tray's Quit still ends everything.
  ASSERT_TRUE(program_->eval("await new Promise((r) => setTimeout(r, 300));").ok);
  didazur::testing::TrayMenu tray(program_->request({{"op", "bus"}}).value.get<std::string>());
  ASSERT_TRUE(tray.click("Quit"));
  EXPECT_EQ(program_->wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace didazur::workspace
