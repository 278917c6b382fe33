// The configuration folder, the settings queries of the window and saving
// the settings file.

#include "workspace/config_folder.hpp"

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

using testing::WorkspaceHome;

// The first variable that is set decides, and it also decides the subfolder: APPDATA is followed
// by Brelna/Didazur, the other two by .brelna/connect. With none set there is an error instead of
// a guessed folder.
TEST(WorkspaceConfigFolder, ComesFromAppdataThenUserprofileThenHome) {
  struct Case {
    std::optional<std::string> appdata, userprofile, home;
    std::string expected;  // the folder, or the failure text
  };
  const Case cases[] = {
      {"/a", "/u", "/h", "/a/Brelna/Didazur"},
      {"", "/u", "/h", "Brelna/Didazur"},  // set, even empty, wins
      {std::nullopt, "/u", "/h", "/u/.brelna/connect"},
      {std::nullopt, std::nullopt, "/h", "/h/.brelna/connect"},
      {std::nullopt, std::nullopt, std::nullopt, "Unable to resolve the current user's home directory"},
  };
  for (const auto& c : cases) {
    WorkspaceHome home;
    // An absent value unsets the variable, which differs from setting it to an empty text.
    home.set_env("APPDATA", c.appdata);
    home.set_env("USERPROFILE", c.userprofile);
    home.set_env("HOME", c.home);
    auto dir = workspace_config_dir(home.env());
    EXPECT_EQ(dir.ok() ? dir.value().string() : dir.error(), c.expected);
  }
}

// The same home is used throughout while the file changes under it, so an answer remembered from
// an earlier call would fail the next check.
TEST(WorkspaceConfigFolder, WindowQueriesReadTheSettingsFileAtEachCall) {
  WorkspaceHome home;
  // No file: the tray keeps running, the window is not hidden.
  EXPECT_TRUE(tray_keeps_running(home.env()));
  EXPECT_FALSE(should_start_hidden(home.env()));
  struct Case {
    bool tray, minimized, hidden;
  };
  // Starting hidden needs both flags: a minimized start without the tray, as in the second case,
  // still shows the window.
  for (const auto& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    home.write_settings({{"customRoots", nlohmann::json::array()}, {"globalApproveAll", false},
                         {"trayKeepsRunning", c.tray}, {"askOnProjectScope", false}, {"askOnMachineScope", true},
                         {"startMinimized", c.minimized}});
    EXPECT_EQ(should_start_hidden(home.env()), c.hidden);
    EXPECT_EQ(tray_keeps_running(home.env()), c.tray);
  }
  // A file without a required key counts as no file at all.
  home.write_settings({{"globalApproveAll", true}, {"trayKeepsRunning", false}, {"startMinimized", true}});
  // The file says false for the tray, so true here can only come from the fallback. The hidden
  // check below gives false either way, since the file's own tray flag would also prevent it.
  EXPECT_TRUE(tray_keeps_running(home.env()));
  EXPECT_FALSE(should_start_hidden(home.env()));
}

TEST(WorkspaceConfigFolder, SavingCreatesTheFolderAndKeepsADamagedFile) {
  WorkspaceHome home;
  auto settings = records::workspace_settings_fallback();
  settings.custom_roots = {"/work/game"};
  settings.active_local_root = "/work/game";
  ASSERT_TRUE(save_workspace_settings(home.env(), settings).ok());
  const auto file = home.config() / "workspace-settings.json";
  // The 38 characters cover the opening brace, the whole first entry and the start of the next
  // line, which fixes the two-space indent and activeLocalRoot as the first key.
  EXPECT_EQ(testing::slurp(file).substr(0, 38), "{\n  \"activeLocalRoot\": \"/work/game\",\n ");
  EXPECT_EQ(load_workspace_settings(home.env()), settings);

  // The unnamed stream closes at the end of the statement, so the damaged text is on disk before
  // the next save looks at it.
  std::ofstream(file) << "{not json";
  settings.global_approve_all = true;
  ASSERT_TRUE(save_workspace_settings(home.env(), settings).ok());
  // The save succeeds despite the damaged file and keeps its bytes under a second name instead of
  // losing them.
  EXPECT_EQ(testing::slurp(home.config() / "workspace-settings.json.unreadable"), "{not json");
  EXPECT_EQ(load_workspace_settings(home.env()), settings);

  // Without HOME none of the three variables leads to a folder, so the save must report that
  // failure.
  home.set_env("HOME", std::nullopt);
  auto refused = save_workspace_settings(home.env(), settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unable to resolve the current user's home directory");
}

}  // namespace
}  // namespace didazur::workspace
