// The workspace snapshot, the active root and the settings flags through
// didazur-invoke: the snapshot's keys, the recent-folder rules, the
// settings file and the start-at-login entry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "invoke_driver/invoke_driver.hpp"
#include "workspace_fixture.hpp"

namespace didazur::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using didazur::testing::InvokeDriver;
using didazur::testing::InvokeExchange;
using testing::slurp;
using testing::WorkspaceHome;

// Each test gets a temporary HOME of its own and one didazur-invoke process that lives for the
// whole test. Commands sent through call() therefore share that process, while settings_file() and
// autostart() look at the disk behind its back, so a test can compare the reply with what was
// saved.
class SnapshotInvoke : public ::testing::Test {
 protected:
  // The bridge event is awaited here so that a test's first command goes to a process that has
  // finished announcing its start. EXPECT is used because gtest's fatal assertions cannot be used
  // in a constructor.
  SnapshotInvoke()
      : invoke_(DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"},
                                 .env = {"HOME=" + home_.home().string(), std::string("PATH=") + std::getenv("PATH"),
                                         "XDG_CONFIG_HOME="}}) {
    EXPECT_TRUE(invoke_.next([](const json& line) { return line.value("event", "") == "brelna://bridge-updated"; }));
  }
  // The destructor body runs before the members go, so the process is awaited while its HOME still
  // exists. A non-zero exit code fails the test even when its own checks passed.
  ~SnapshotInvoke() override { EXPECT_EQ(invoke_.wait_exit(), 0); }

  InvokeExchange call(const std::string& command, const json& args = json::object()) {
    return invoke_.call(command, args, 30s);
  }
  // Parsed from disk again on each call, so a value read before a command says nothing about the
  // file after it. A missing or broken file throws and fails the test.
  json settings_file() const { return json::parse(slurp(home_.config() / "workspace-settings.json")); }
  fs::path autostart() const { return home_.home() / ".config" / "autostart" / "BrelnaConnect.desktop"; }

  // Must stay declared before invoke_: the driver's environment is built from home_, and the
  // reverse order of destruction keeps the folder until the driver is gone.
  WorkspaceHome home_;
  InvokeDriver invoke_;
};

// nlohmann's default object keeps its keys sorted, so the result is alphabetical whatever order
// the process wrote them in.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(SnapshotInvoke, WithoutARootTheSnapshotStillHasAllEightKeys) {
  // The fixture made this folder, and no settings file has been written, so neither a saved root
  // nor the folder is there when the snapshot is asked for.
  fs::remove_all(home_.root());
  const auto e = call("workspace_snapshot", {{"apiBaseUrl", "https://api.example"}});
  ASSERT_TRUE(e.ok().is_object()) << e.reply;
  const auto snapshot = e.ok();
  // Alphabetical to match keys_of(). The lists are compared whole, so an added key fails as surely
  // as a missing one.
  std::vector<std::string> eight = {"activeProject", "activeRoot",  "agentRuntime", "connections",
                                    "fileEntries",   "preview",     "projectDetection", "settings"};
  EXPECT_EQ(keys_of(snapshot), eight);
  // What has no value is present as null, and the file list as an empty array, so a reader can
  // rely on the keys being there.
  EXPECT_EQ(snapshot["activeRoot"], nullptr);
  EXPECT_EQ(snapshot["activeProject"], nullptr);
  EXPECT_EQ(snapshot["projectDetection"], nullptr);
  EXPECT_EQ(snapshot["fileEntries"], json::array());
  EXPECT_EQ(snapshot["preview"]["status"], "idle");
  EXPECT_TRUE(snapshot["connections"]["connectors"].is_array());
  // The address is the apiBaseUrl argument with a fixed path appended. A call without that
  // argument gets null, as the next test shows.
  EXPECT_EQ(snapshot["agentRuntime"]["runtimeBaseUrl"], "https://api.example/api/v1/connect/hermes/openai/v1");
  // All nine settings are reported although no settings file exists.
  EXPECT_EQ(keys_of(snapshot["settings"]).size(), 9u);
}

TEST_F(SnapshotInvoke, ChoosingAFolderMakesItActiveAndFirstAmongTheRecentOnes) {
  home_.file("index.html", "<html></html>");
  // No root is active, and the folder about to be chosen stands second in the list, so a move to
  // the front would show.
  home_.write_roots(std::nullopt, {"/recent/a", home_.root().string()});
  // The spaces and the newline around the path are trimmed: the checks below expect the bare path.
  auto e = call("workspace_set_active_root", {{"path", "  " + home_.root().string() + " \n"}});
  ASSERT_TRUE(e.ok().is_object()) << e.reply;
  EXPECT_EQ(e.payloads("brelna://workspace-updated").size(), 1u);
  EXPECT_EQ(e.ok()["activeRoot"], home_.root().string());
  EXPECT_EQ(e.ok()["fileEntries"][0]["name"], "index.html");
  EXPECT_EQ(e.ok()["projectDetection"]["rootPath"], home_.root().string());
  EXPECT_EQ(e.ok()["agentRuntime"]["runtimeBaseUrl"], nullptr);
  // Already listed: it keeps its place and is not doubled.
  EXPECT_EQ(settings_file()["activeLocalRoot"], home_.root().string());
  // The list is unchanged, in order as well as content. "/recent/a" also stays, so choosing one
  // folder does not disturb the other entries.
  EXPECT_EQ(settings_file()["customRoots"], json({"/recent/a", home_.root().string()}));

  // Thirteen distinct folders: the oldest goes, twelve stay, newest first.
  std::vector<std::string> chosen;
  // Two entries are already listed, so thirteen new ones make fifteen candidates for twelve
  // places. What remains is f12 down to f1: "/recent/a", the first root and f0 have dropped out.
  for (int i = 0; i < 13; ++i) {
    const auto folder = home_.folder(home_.home() / ("f" + std::to_string(i))).string();
    const auto chosen_now = call("workspace_set_active_root", {{"path", folder}});
    ASSERT_TRUE(chosen_now.ok().is_object()) << chosen_now.reply;
    // Inserting at the front builds the expected newest-first order.
    chosen.insert(chosen.begin(), folder);
  }
  // Index 12 holds f0, the first folder chosen, and is what this cuts off.
  chosen.resize(12);
  EXPECT_EQ(settings_file()["customRoots"], json(chosen));
}

TEST_F(SnapshotInvoke, ABlankPathOrOneThatIsNoFolderChangesNothing) {
  // Gives the test a settings file whose exact bytes can be compared at the end.
  home_.attach_root();
  const std::string before = slurp(home_.config() / "workspace-settings.json");
  const auto file = home_.file("notes.txt", "x");
  // The last case is a relative path. A folder named "game" does exist in the temporary HOME, yet
  // the name is not looked up there and gets the same answer as a missing folder.
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {"  \t ", "Choose a project folder first"},
      {file.string(), "Project folder was not found on this machine"},
      {(home_.home() / "missing").string(), "Project folder was not found on this machine"},
      {"game", "Project folder was not found on this machine"},
  };
  for (const auto& c : cases) {
    const auto e = call("workspace_set_active_root", {{"path", c.path}});
    EXPECT_EQ(e.error(), c.error) << c.path;
    // A refused choice sends no events, so listeners are not told of a change that did not happen.
    EXPECT_TRUE(e.events.empty()) << c.path;
  }
  // Comparing bytes rather than parsed JSON also catches a rewrite that has the same values in
  // another layout.
  EXPECT_EQ(slurp(home_.config() / "workspace-settings.json"), before);
}

TEST_F(SnapshotInvoke, FlagsChangeAloneAndRunAtStartupKeepsTheEntryInStep) {
  home_.attach_root();
  // attach_root() writes six keys and this call names one more. The reply has all nine, so the
  // update fills in what the file lacked.
  auto e = call("workspace_update_settings", {{"startMinimized", true}});
  ASSERT_TRUE(e.ok().is_object()) << e.reply;
  EXPECT_EQ(e.ok().size(), 9u);
  EXPECT_EQ(e.ok()["startMinimized"], true);
  EXPECT_EQ(e.ok()["trayKeepsRunning"], true);
  // The reply is the complete saved state and not just the flag that was sent.
  EXPECT_EQ(e.ok(), settings_file());
  EXPECT_EQ(e.payloads("brelna://workspace-updated").size(), 1u);
  // A change that leaves out runAtStartup does not create the login entry.
  EXPECT_FALSE(fs::exists(autostart()));

  e = call("workspace_update_settings", {{"runAtStartup", true}});
  ASSERT_TRUE(e.ok().is_object()) << e.reply;
  // The entry names the executable by its canonical path, so a symbolic link in the configured
  // path is resolved before comparing.
  EXPECT_EQ(slurp(autostart()), std::string("[Desktop Entry]\nType=Application\nName=Brelna Didazur\nExec=\"") +
                                    fs::canonical(DIDAZUR_INVOKE).string() + "\"\n");
  EXPECT_EQ(settings_file()["runAtStartup"], true);

  // The entry went missing meanwhile: turning it off still succeeds.
  fs::remove(autostart());
  // A null flag is accepted and globalApproveAll is still false afterwards, while the string "yes"
  // further down is an error and is not converted.
  e = call("workspace_update_settings", {{"runAtStartup", false}, {"globalApproveAll", nullptr}});
  ASSERT_TRUE(e.ok().is_object()) << e.reply;
  EXPECT_EQ(settings_file()["runAtStartup"], false);
  EXPECT_EQ(settings_file()["globalApproveAll"], false);
  EXPECT_EQ(call("workspace_update_settings", {{"runAtStartup", "yes"}}).error().empty(), false);
}

TEST_F(SnapshotInvoke, AnEntryThatCannotBeWrittenSavesNothingAndAFailedSaveTakesTheEntryBack) {
  home_.attach_root();
  const std::string before = slurp(home_.config() / "workspace-settings.json");
  // A regular file at this path means no entry can be created below it, whatever rights the user
  // has, so the failure also occurs for root.
  home_.file(home_.home() / ".config" / "autostart", "a file where the folder belongs");
  auto e = call("workspace_update_settings", {{"runAtStartup", true}});
  // rfind with position 0 tests for a prefix. The rest of the message is the system's text and is
  // left open.
  EXPECT_EQ(e.error().rfind("Failed to write " + autostart().string() + ": ", 0), 0u) << e.reply;
  EXPECT_TRUE(e.events.empty());
  EXPECT_EQ(slurp(home_.config() / "workspace-settings.json"), before);

  // The settings cannot be saved: a file stands where their folder belongs.
  fs::remove(home_.home() / ".config" / "autostart");
  // The blocked autostart path was cleared just before, so now the entry can be written and it is
  // the settings folder that cannot be created.
  fs::remove_all(home_.home() / ".brelna");
  home_.file(home_.home() / ".brelna", "a file where the folder belongs");
  e = call("workspace_update_settings", {{"runAtStartup", true}});
  EXPECT_EQ(e.error().rfind("Failed to create " + home_.config().string() + ": ", 0), 0u) << e.reply;
  // No entry stood before this call, so taking the change back means that none may remain.
  EXPECT_FALSE(fs::exists(autostart()));
}

TEST_F(SnapshotInvoke, ADamagedSettingsFileIsKeptBesideTheNewOne) {
  // The fixture does not create the configuration folder itself, and opening the stream below
  // would fail without any message if it were missing.
  fs::create_directories(home_.config());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // command runs.
  std::ofstream(home_.config() / "workspace-settings.json") << "{ not json";
  const auto e = call("workspace_update_settings", {{"globalApproveAll", true}});
  ASSERT_TRUE(e.ok().is_object()) << e.reply;
  // The damaged bytes are kept exactly as they were under a second name, and the update then
  // starts from defaults instead of failing.
  EXPECT_EQ(slurp(home_.config() / "workspace-settings.json.unreadable"), "{ not json");
  EXPECT_EQ(settings_file()["globalApproveAll"], true);
}

}  // namespace
}  // namespace didazur::workspace
