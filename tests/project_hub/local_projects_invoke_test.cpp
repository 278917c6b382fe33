// The local project commands through didazur-invoke: a real child process
// with a temporary home, signed out, against a private keyring.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "invoke_driver/invoke_driver.hpp"

namespace didazur::project_hub {
namespace {

namespace fs = std::filesystem;
using didazur::testing::InvokeDriver;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One child process serves a whole test, so the projects made by one call are there for the next.
// The expected paths are spelled out here and not taken from the hub's own code, so a change of
// the folder layout shows up.
class LocalProjectsInvokeTest : public ::testing::Test {
 protected:
  // Only HOME decides the folders, as on a usual Linux session.
  static fs::path make_home() {
    ::unsetenv("APPDATA");
    ::unsetenv("USERPROFILE");
    // A writable array, because mkdtemp puts the final name into it.
    char pattern[] = "/tmp/didazur-local-invoke-XXXXXX";
    return ::mkdtemp(pattern);
  }
  ~LocalProjectsInvokeTest() override {
    // The child must have ended before its home is removed, or it could still be writing there.
    invoke_.wait_exit();
    fs::remove_all(home_);
  }

  fs::path root() const { return home_ / "Brelna" / "Projects"; }
  fs::path active_file() const { return home_ / ".brelna" / "connect" / "active-project.json"; }
  json manifest(const fs::path& folder) const {
    return json::parse(read_file(folder / ".brelna-connect" / "project.json"));
  }

  // The reply's value, or the error text as a JSON string.
  json call(const std::string& command, json args) {
    // The arguments arrive by value, so this adds the base to a copy. Signed out, the commands do
    // not need an answer from it.
    args["apiBaseUrl"] = "http://127.0.0.1:1";
    const json reply = invoke_.call(command, args).reply;
    // A success gives an object and a failure a string, so tests check is_object() before they
    // look inside, or compare directly with the error text.
    if (reply.contains("ok")) return reply["ok"];
    return reply.value("error", "(no reply)");
  }

  // Must stay declared before the driver, whose HOME is taken from it when it is constructed.
  fs::path home_ = make_home();
  InvokeDriver invoke_{DIDAZUR_INVOKE,
                       {.args = {"--auth-callback-port", "0"}, .env = {"HOME=" + home_.string()}}};
};

// The project of that name in the reply's local list.
json entry_named(const json& hub, const std::string& name) {
  for (const auto& entry : hub.value("localProjects", json::array())) {
    if (entry["name"] == name) return entry;
  }
  // No match gives a null value, which the is_object() checks of the callers catch.
  return json();
}

TEST_F(LocalProjectsInvokeTest, CreateEachEngineThenLaunchAndIterate) {
  // A list of pairs that each begin with a string becomes a JSON object, so items() below yields
  // the engine as key and its starter file as value.
  const json engines = {{"godot", "project.godot"}, {"threejs", "src/main.js"}, {"ue5", "Config/DefaultGame.ini"},
                        {"sbox", ".sbproj"}};
  for (const auto& [engine, starter_file] : engines.items()) {
    const json hub = call("create_local_game_project", {{"projectName", "Game " + engine},
                                                        {"engine", engine},
                                                        {"connectMode", "new_project"},
                                                        {"projectSource", "brelna_starter"},
                                                        {"templateId", nullptr},
                                                        {"starterIntent", nullptr}});
    ASSERT_TRUE(hub.is_object()) << hub.dump();
    const json entry = entry_named(hub, "Game " + engine);
    ASSERT_TRUE(entry.is_object()) << hub.dump();
    EXPECT_EQ(entry["engine"], engine);
    // Creating a project does not make it active, so it offers "launch" and not "continue", and no
    // active-project.json may exist after the loop.
    EXPECT_EQ(entry["primaryAction"], "launch");
    EXPECT_TRUE(hub["activeProject"].is_null());
    const fs::path folder = entry["localPath"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), root());
    EXPECT_TRUE(fs::is_regular_file(folder / starter_file.get<std::string>())) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder / "brelna.runtime.json"));
    const json m = manifest(folder);
    EXPECT_EQ(m["manifestVersion"], 2);
    EXPECT_EQ(m["templateId"], nullptr);
    EXPECT_EQ(m["connectSnapshots"][0]["trigger"], "project_created");
  }
  EXPECT_FALSE(fs::exists(active_file()));

  // The engine is refused, so call() returns the bare error string. Leaving out the optional
  // arguments is no error, as the "Run" project below shows.
  json hub = call("create_local_game_project", {{"projectName", "Ignored"}, {"engine", "unity"}});
  EXPECT_EQ(hub, "Select Godot, ThreeJS, UE5, or S&Box for this Rivedar Ererera slice");
  // Goes past call() to pass its own apiBaseUrl and keep the whole reply. The engine is the one
  // required argument left out, so the message has to name it.
  const json missing = invoke_.call("create_local_game_project", {{"apiBaseUrl", "x"}, {"projectName", "P"}}).reply;
  EXPECT_EQ(missing.value("error", "").rfind("invalid args `engine` for command `create_local_game_project`", 0), 0u)
      << missing.dump();

  const std::string id = entry_named(call("create_local_game_project", {{"projectName", "Run"}, {"engine", "godot"}}),
                                     "Run")["projectId"];
  hub = call("launch_project", {{"projectId", id}});
  ASSERT_TRUE(hub.is_object()) << hub.dump();
  // Four other projects exist by now, and the launched one has to stand first in the list.
  EXPECT_EQ(hub["localProjects"][0]["projectId"], id);
  EXPECT_EQ(hub["localProjects"][0]["isActive"], true);
  EXPECT_EQ(hub["localProjects"][0]["primaryAction"], "continue");
  // Launching also starts the iteration session, without a separate resume.
  EXPECT_EQ(hub["activeProject"]["connectIterationSession"]["status"], "running");
  EXPECT_EQ(hub["activeProject"]["runtimeKind"], "godot-2d");

  hub = call("update_game_iteration_session", {{"projectId", id}, {"action", "Pause"}});
  ASSERT_TRUE(hub.is_object()) << hub.dump();
  EXPECT_EQ(hub["localProjects"][0]["connectIterationSession"]["status"], "paused");
  // Read from disk, which shows that the pause reached the active project's file as well as the
  // reply.
  const json active = json::parse(read_file(active_file()));
  EXPECT_EQ(active["connectIterationSession"]["lastAction"], "pause");
  EXPECT_EQ(call("update_game_iteration_session", {{"projectId", id}, {"action", "restart"}}),
            "Unsupported iteration action");
  EXPECT_EQ(call("launch_project", {{"projectId", "local-none"}}), "This project is not installed locally yet");
}

// The folder lies outside the projects folder and already has a manifest that does not parse, so
// the import has to replace that file without losing its bytes.
TEST_F(LocalProjectsInvokeTest, ImportAdoptsAFolderAndKeepsAnUnreadableManifest) {
  const fs::path folder = home_ / "elsewhere" / "My Game";
  fs::create_directories(folder / ".brelna-connect");
  std::ofstream(folder / ".brelna-connect" / "project.json") << "not json";

  // The path is given with a trailing slash, and the stored localPath must come out without it.
  // With no project name the folder's last part is used; for a path that ends in a slash that part
  // would be empty.
  json hub = call("import_local_game_project", {{"localPath", folder.string() + "/"},
                                                {"projectName", nullptr},
                                                {"engine", "Godot"},
                                                {"connectMode", "import_existing"},
                                                {"projectSource", "local_existing"},
                                                {"templateId", nullptr},
                                                {"starterIntent", nullptr}});
  ASSERT_TRUE(hub.is_object()) << hub.dump();
  // The import succeeds, yet the list stays empty, because the folder is not under
  // Brelna/Projects.
  EXPECT_EQ(hub["localProjects"], json::array());
  // The old content is kept beside the new manifest under an added suffix.
  EXPECT_EQ(read_file(folder / ".brelna-connect" / "project.json.unreadable"), "not json");
  const json m = manifest(folder);
  EXPECT_EQ(m["name"], "My Game");
  EXPECT_EQ(m["localPath"], folder.string());
  EXPECT_EQ(m["connectSnapshots"].size(), 1u);

  // A path of blanks counts as no choice and has a message of its own, apart from that for a
  // folder that does not exist.
  EXPECT_EQ(call("import_local_game_project", {{"localPath", "  "}, {"engine", "godot"}}),
            "Choose a local folder before importing a game project");
  EXPECT_EQ(call("import_local_game_project", {{"localPath", (home_ / "none").string()}, {"engine", "godot"}}),
            "The selected game project folder was not found");
}

}  // namespace
}  // namespace didazur::project_hub
