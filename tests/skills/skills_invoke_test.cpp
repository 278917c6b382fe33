// The skills commands through didazur-invoke, a real child process with a
// home folder of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "records/temp_folder.hpp"

namespace didazur::skills {
namespace {

namespace fs = std::filesystem;

class SkillsInvokeTest : public ::testing::Test {
 protected:
  // Every output line, reply or event, in order; time stamps shown as n.
  // on_line sees each line as it arrives.
  std::vector<std::string> run(const std::string& input,
                               const std::function<void(const std::string&)>& on_line = {}) {
    home_.write("input.jsonl", input);
    const std::string command = "env -u APPDATA -u USERPROFILE HOME='" + home_.path().string() + "' '" +
                                DIDAZUR_INVOKE + "' --auth-callback-port 0 < '" +
                                (home_.path() / "input.jsonl").string() + "'";
    std::vector<std::string> lines;
    FILE* out = ::popen(command.c_str(), "r");
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      // Only the skills' own lines: the sign-in server announces itself too.
      if (line.rfind("{\"event\":\"brelna://auth-updated\"", 0) != 0) {
        lines.push_back(std::regex_replace(line, std::regex("\"updatedAtEpochSec\":[0-9]+"), "\"updatedAtEpochSec\":n"));
        if (on_line) on_line(lines.back());
      }
      line.clear();
    }
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return lines;
  }

  fs::path skills_file() const { return home_.path() / ".brelna" / "connect" / "skills.json"; }

  records::testing::TempFolder home_;
};

const std::string updated = R"({"event":"brelna://skills-updated","payload":{"updatedAtEpochSec":n}})";

TEST_F(SkillsInvokeTest, SaveAndRemoveAnnounceOnlyWhatTheyDid) {
  const auto lines = run(
      // The page's array form and its removal by id.
      R"({"command":"skills_save","args":{"skill":["lint","Lint","","",null,"","","npm run lint",[],[],true,false]}})"
      "\n"
      R"({"command":"skills_save","args":{"skill":{"id":"  ","name":"Blank"}}})"
      "\n"
      R"({"command":"skills_save","args":{"skill":null}})"
      "\n"
      R"({"command":"skills_save","args":{"skill":{"name":"No id"}}})"
      "\n"
      R"({"command":"skills_remove","args":{"id":"lint"}})"
      "\n"
      R"({"command":"skills_remove","args":{}})"
      "\n");
  ASSERT_EQ(lines.size(), 8u);
  // Each event goes out before the reply of its command.
  EXPECT_EQ(lines[0], updated);
  EXPECT_TRUE(lines[1].find(R"({"id":"lint","name":"Lint","description":"","category":"","icon":null,)"
                            R"("systemPrompt":"","promptTemplate":"","shellCommand":"npm run lint",)"
                            R"("allowedTools":[],"requiredServers":[],"enabled":true,"builtIn":false})") !=
              std::string::npos);
  EXPECT_EQ(lines[2], R"({"error":"Skill id is required"})");
  EXPECT_EQ(lines[3],
            R"({"error":"invalid args `skill` for command `skills_save`: invalid type: null, expected struct SkillTemplate"})");
  EXPECT_EQ(lines[4], R"({"error":"invalid args `skill` for command `skills_save`: missing field `id`"})");
  EXPECT_EQ(lines[5], updated);
  EXPECT_TRUE(lines[6].rfind(R"({"ok":{"skills":[)", 0) == 0 && lines[6].find("lint") == std::string::npos);
  EXPECT_EQ(lines[7], R"({"error":"invalid args `id` for command `skills_remove`: missing required key id"})");
  const std::string file = home_.read(skills_file().lexically_relative(home_.path()));
  EXPECT_TRUE(file.find("\"id\": \"run-shell\"") != std::string::npos && file.find("lint") == std::string::npos);
}

TEST_F(SkillsInvokeTest, SnapshotListsTheBuiltInsAndThePathOfTheFile) {
  const auto lines = run(R"({"command":"skills_snapshot"})" "\n");
  ASSERT_EQ(lines.size(), 1u);
  const std::regex names("\"name\":\"([^\"]*)\"");
  std::vector<std::string> listed;
  for (auto it = std::sregex_iterator(lines[0].begin(), lines[0].end(), names); it != std::sregex_iterator(); ++it) {
    listed.push_back((*it)[1]);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Blender Scene", "Edit File", "Fix Bugs", "Format File", "Refactor",
                                              "Run Shell Command", "Slack Broadcast", "Summarize Project",
                                              "Unreal Level", "Write Tests"}));
  EXPECT_NE(lines[0].find(R"(],"registryPath":")" + skills_file().string() + "\"}}"), std::string::npos);
  EXPECT_FALSE(fs::exists(skills_file()));
}

TEST_F(SkillsInvokeTest, ARunRepliesWhenItsCommandEndsWithoutHoldingTheOthers) {
  const std::string root = home_.path().string();
  const std::string fifo = (home_.path() / "go").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto lines = run(
      R"({"command":"skills_run","args":{"request":{"skillId":"run-shell","filePath":null,"selection":null,)"
      R"("instructions":"cat go; printf ' ran in '; pwd -P","workspaceRoot":")" + root + R"("}}})" "\n"
      R"({"command":"skills_run","args":{"request":{"skillId":"nope"}}})" "\n"
      R"({"command":"skills_run","args":{"request":null}})" "\n",
      [&, errors = 0](const std::string& line) mutable {
        // The other two are answered while the first run still waits.
        if (line.rfind("{\"error\"", 0) == 0 && ++errors == 2) std::ofstream(fifo) << "released";
      });
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> errors(lines.begin(), lines.begin() + 2);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"({"error":"Unknown skill: nope"})",
                        R"({"error":"invalid args `request` for command `skills_run`: invalid type: null, )"
                        R"(expected struct SkillRunRequest"})"}));
  EXPECT_EQ(lines[2],
            R"({"ok":{"skillId":"run-shell","systemPrompt":"You run shell commands carefully and surface stdout/stderr )"
            R"(to the user. Refuse destructive commands without an explicit confirmation.","prompt":"Run: cat go; )"
            R"(printf ' ran in '; pwd -P\nIn directory: )" + root + R"(","shellOutput":"released ran in )" + root +
                R"(\n","shellStatus":0,"allowedTools":[],"requiredServers":[]}})");
}

}  // namespace
}  // namespace didazur::skills
