// The skills commands through didazur-invoke, a real child process with a
// home folder of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "invoke_driver/invoke_driver.hpp"
#include "records/temp_folder.hpp"

namespace didazur::skills {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::InvokeDriver;

// Each test gets a new home folder and a child process whose HOME points at it, so skills saved by
// one test do not reach the next.
class SkillsInvokeTest : public ::testing::Test {
 protected:
  SkillsInvokeTest() { ::unsetenv("APPDATA"); }

  fs::path skills_file() const { return home_.path() / ".brelna" / "connect" / "skills.json"; }
  // Keeps the reply's order. An error reply has no "ok" key, so at() throws and the test fails
  // instead of seeing an empty list.
  std::vector<std::string> ids(const json& reply) const {
    std::vector<std::string> out;
    for (const auto& skill : reply.at("ok").at("skills")) out.push_back(skill.at("id"));
    return out;
  }

  // Must stay above invoke_: members are initialised in declaration order and invoke_'s
  // initialiser reads this path. Destruction runs in reverse, so the folder outlives the driver.
  records::testing::TempFolder home_;
  InvokeDriver invoke_{DIDAZUR_INVOKE, {.args = {"--auth-callback-port", "0"}, .env = {"HOME=" + home_.path().string()}}};
};

// The whole reply is compared with this object, so a stray extra key fails the test as well as a
// wrong text.
json error(const std::string& text) { return {{"error", text}}; }

// The steps share one child and build on each other: the skill saved here is the one removed at
// the end.
TEST_F(SkillsInvokeTest, SnapshotSaveAndRemoveAnnounceOnlyWhatTheyChanged) {
  auto r = invoke_.call("skills_snapshot");
  // The snapshot lists skills sorted by id, not in the order builtin_skills() gives them, where
  // edit-file comes first.
  EXPECT_EQ(ids(r.reply), (std::vector<std::string>{"blender-scene", "edit-file", "fix-bugs", "format-file", "refactor",
                                                    "run-shell", "slack-broadcast", "summarize-project",
                                                    "unreal-level", "write-tests"}));
  EXPECT_EQ(r.reply["ok"]["registryPath"], skills_file().string());
  EXPECT_TRUE(r.payloads("brelna://skills-updated").empty());
  EXPECT_FALSE(fs::exists(skills_file()));

  // The array form of a skill, as the reader takes it.
  r = invoke_.call("skills_save",
                   {{"skill", json::parse(R"(["lint","Lint","","",null,"","","npm run lint",[],[],true,false])")}});
  // A reference into r.reply, so it has to be used before r is assigned again below.
  const auto& listed = r.reply.at("ok").at("skills");
  // The array form is matched by position: the eighth element, "npm run lint", arrives as
  // shellCommand and the last, false, as builtIn.
  EXPECT_NE(std::find(listed.begin(), listed.end(),
                      json::parse(R"({"id":"lint","name":"Lint","description":"","category":"","icon":null,)"
                                  R"("systemPrompt":"","promptTemplate":"","shellCommand":"npm run lint",)"
                                  R"("allowedTools":[],"requiredServers":[],"enabled":true,"builtIn":false})")),
            listed.end());
  ASSERT_EQ(r.payloads("brelna://skills-updated").size(), 1u);
  EXPECT_TRUE(r.payloads("brelna://skills-updated")[0].at("updatedAtEpochSec").is_number_integer());

  struct Refused {
    std::string command;
    json args;
    std::string error;
  };
  // The blank id is well-formed input refused for its value; the other three fail while the
  // arguments are being read, hence their longer texts.
  const std::vector<Refused> refused = {
      {"skills_save", {{"skill", {{"id", " \t"}, {"name", "Blank"}}}}, "Skill id is required"},
      {"skills_save", {{"skill", nullptr}},
       "invalid args `skill` for command `skills_save`: invalid type: null, expected struct SkillTemplate"},
      {"skills_save", {{"skill", {{"name", "No id"}}}},
       "invalid args `skill` for command `skills_save`: missing field `id`"},
      {"skills_remove", json::object(), "invalid args `id` for command `skills_remove`: command skills_remove missing required key id"},
  };
  for (const auto& c : refused) {
    r = invoke_.call(c.command, c.args);
    EXPECT_EQ(r.reply, error(c.error));
    EXPECT_TRUE(r.payloads("brelna://skills-updated").empty()) << c.error;
  }

  r = invoke_.call("skills_remove", {{"id", "lint"}});
  const auto left = ids(r.reply);
  EXPECT_EQ(std::count(left.begin(), left.end(), "lint"), 0);
  EXPECT_EQ(r.payloads("brelna://skills-updated").size(), 1u);
  const std::string file = home_.read(skills_file().lexically_relative(home_.path()));
  // The saved file carries the built-ins too, and the search for "lint" covers the whole text, so
  // a leftover name or shell command would also be found.
  EXPECT_TRUE(file.find("\"id\": \"run-shell\"") != std::string::npos && file.find("lint") == std::string::npos);
}

TEST_F(SkillsInvokeTest, ARunRepliesWhenItsCommandEndsWithoutHoldingTheOthers) {
  const std::string root = home_.path().string();
  const std::string fifo = (home_.path() / "go").string();
  // Without the FIFO, cat would fail at once and the run would not be pending when the other
  // commands are sent.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shell starts in workspaceRoot, so the relative name go finds the FIFO, and cat blocks on
  // it until a writer opens it.
  invoke_.send("skills_run", {{"request",
                               {{"skillId", "run-shell"},
                                {"filePath", nullptr},
                                {"selection", nullptr},
                                {"instructions", "cat go; printf ' ran in '; pwd -P"},
                                {"workspaceRoot", root}}}});
  // Answered while the run still waits for its input.
  EXPECT_EQ(invoke_.call("skills_run", {{"request", {{"skillId", "nope"}}}}).reply, error("Unknown skill: nope"));
  EXPECT_EQ(invoke_.call("skills_run", {{"request", nullptr}}).reply,
            error("invalid args `request` for command `skills_run`: invalid type: null, expected struct "
                  "SkillRunRequest"));
  // Opening for writing pairs up with the waiting cat. The temporary stream closes at the end of
  // the statement, which gives cat its end of file and lets the run finish.
  std::ofstream(fifo) << "released";
  // The output joins three parts: "released" from cat, " ran in " from printf and the folder with
  // a newline from pwd. As pwd -P resolves links, root must itself be a path without symbolic
  // links.
  EXPECT_EQ(invoke_.next_reply(),
            json({{"ok",
                   {{"skillId", "run-shell"},
                    {"systemPrompt",
                     "You run shell commands carefully and surface stdout/stderr to the user. Refuse destructive "
                     "commands without an explicit confirmation."},
                    {"prompt", "Run: cat go; printf ' ran in '; pwd -P\nIn directory: " + root},
                    {"shellOutput", "released ran in " + root + "\n"},
                    {"shellStatus", 0},
                    {"allowedTools", json::array()},
                    {"requiredServers", json::array()}}}}));
  EXPECT_EQ(invoke_.wait_exit(), 0);
}

}  // namespace
}  // namespace didazur::skills
