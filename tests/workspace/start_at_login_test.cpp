// The start-at-login entry: where it goes, how the executable is quoted,
// and the failures that leave it as it was.

#include <gtest/gtest.h>

#include "workspace/start_at_login.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::WorkspaceHome;

// Special characters are escaped twice, first for the quoted argument and then for the string
// value. A quote becomes \" and then \\", and one backslash becomes two and then four. A percent
// sign is doubled because a single one starts a field code, and a newline becomes the two
// characters \n.
TEST(StartAtLogin, ExecValueFollowsTheDesktopEntryQuoting) {
  struct Case {
    const char* path;
    const char* value;
  } cases[] = {
      {"/usr/bin/brelna", R"("/usr/bin/brelna")"},
      {"/opt/My App/brelna", R"("/opt/My App/brelna")"},
      {R"(/o"d/$x`y)", R"("/o\\"d/\\$x\\`y")"},
      {R"(/back\slash)", R"("/back\\\\slash")"},
      {"/100%/b", R"("/100%%/b")"},
      {"/line\nbreak", R"("/line\nbreak")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.value) << c.path;
}

TEST(StartAtLogin, EntryGoesUnderAnAbsoluteXdgConfigHomeElseDotConfig) {
  // The fixture's environment starts with HOME alone, so the first check covers an unset
  // XDG_CONFIG_HOME.
  WorkspaceHome home;
  const fs::path dot_config = home.home() / ".config" / "autostart" / "BrelnaConnect.desktop";
  EXPECT_EQ(autostart_entry_path(home.env()).value(), dot_config);
  home.set_env("XDG_CONFIG_HOME", "relative/config");
  // A relative value is ignored as if unset. env() copies the variables, so it has to be called
  // again after each set_env().
  EXPECT_EQ(autostart_entry_path(home.env()).value(), dot_config);
  home.set_env("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(autostart_entry_path(home.env()).value(), fs::path("/elsewhere/config/autostart/BrelnaConnect.desktop"));
}

TEST(StartAtLogin, OnWritesTheWholeEntryOffRemovesItAndAMissingOneIsDone) {
  WorkspaceHome home;
  AgentSettings settings;
  // The executable lookup is replaced, which makes the expected bytes fixed. The space in the path
  // shows that the quotes around Exec matter.
  settings.executable_path = [] { return records::Result<fs::path, std::string>(fs::path("/opt/brelna app/run")); };
  const fs::path entry = autostart_entry_path(home.env()).value();

  auto on = set_start_at_login(home.env(), settings, true);
  ASSERT_TRUE(on.ok()) << on.error();
  // The returned value describes what stood there before the change: nothing here, and the removed
  // bytes in the switch-off below.
  EXPECT_FALSE(on.value().contents);
  const std::string written = slurp(entry);
  EXPECT_EQ(written, "[Desktop Entry]\nType=Application\nName=Brelna Didazur\nExec=\"/opt/brelna app/run\"\n");

  auto off = set_start_at_login(home.env(), settings, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off.value().contents, written);
  EXPECT_FALSE(fs::exists(entry));
  // The entry is already gone, and removing it a second time still counts as success.
  EXPECT_TRUE(set_start_at_login(home.env(), settings, false).ok());

  // Putting back what stood before.
  restore_autostart_entry(off.value());
  // The value returned by the removal is enough to rebuild the file, path and bytes included.
  EXPECT_EQ(slurp(entry), written);
}

TEST(StartAtLogin, FailuresNameTheStepAndThePath) {
  WorkspaceHome home;
  AgentSettings settings;
  // A failing lookup stands in for the first step, and its reason is carried through after the
  // fixed text.
  settings.executable_path = [] { return records::Result<fs::path, std::string>(records::fail("no /proc here")); };
  EXPECT_EQ(set_start_at_login(home.env(), settings, true).error(),
            "Could not determine Rivedar Ererera executable path: no /proc here");

  // With the real lookup back, that first step succeeds and the error comes from writing.
  settings.executable_path = own_executable_path;
  // A file where the autostart folder belongs.
  home.file(home.home() / ".config" / "autostart", "not a folder");
  const fs::path entry = autostart_entry_path(home.env()).value();
  const auto written = set_start_at_login(home.env(), settings, true);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("Failed to write " + entry.string() + ": ", 0), 0u) << written.error();

  // A folder with something in it where the entry belongs.
  fs::remove(home.home() / ".config" / "autostart");
  // This makes the entry itself a folder with a file inside. Removing a path does not delete a
  // folder that has contents, so switching off must report the failure.
  home.file(entry / "inside", "x");
  const auto removed = set_start_at_login(home.env(), settings, false);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().rfind("Failed to remove " + entry.string() + ": ", 0), 0u) << removed.error();
}

}  // namespace
}  // namespace didazur::workspace
