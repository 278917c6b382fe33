// The snapshot, save and remove commands over the table and skills.json.
#include "skills/skills_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "recording_app/recording_app.hpp"
#include "skills/skills_registry.hpp"
#include "skills/skills_test_support.hpp"

namespace didazur::skills {
namespace {

using records::SkillTemplate;
using testing::skill;
using testing::SkillsHome;
namespace fs = std::filesystem;

// Exercises the snapshot, save and remove commands against a temporary home folder, with a
// recording app that collects the events they send. An empty table is first filled from the
// built-in skills and skills.json; after that the commands work on the table in memory. A save or
// remove changes the table, writes the file and then announces the update, so a failed write
// leaves the change in memory but sends no event. The small helpers reduce a snapshot to names or
// ids for comparison.
std::vector<std::string> names(const records::SkillsSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& skill : snapshot.skills) out.push_back(skill.name);
  return out;
}

std::vector<std::string> ids(const records::SkillsSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& skill : snapshot.skills) out.push_back(skill.id);
  return out;
}

bool lists(const records::SkillsSnapshot& snapshot, const std::string& id) {
  const auto all = ids(snapshot);
  return std::find(all.begin(), all.end(), id) != all.end();
}

// Each test gets its own home, runtime and app. Making a second runtime over the same home stands
// for a restart: the table is gone and the file remains.
class SkillsCommandsTest : public ::testing::Test {
 protected:
  // The event names and payloads, the time stamp shown as n.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) {
      // An epoch time in seconds has ten digits, so replacing a run of ten makes the payload the
      // same at any time of running.
      out.push_back(e.name + " " + std::regex_replace(e.payload, std::regex("[0-9]{10}"), "n"));
    }
    return out;
  }

  SkillsHome home_;
  SharedSkillsRuntime runtime_ = new_shared_skills_runtime();
  didazur::testing::RecordingApp app_;
};

// Compared with the full list of events, so a second or a missing announcement fails as well.
const std::vector<std::string> one_event = {"brelna://skills-updated {\"updatedAtEpochSec\":n}"};

TEST_F(SkillsCommandsTest, SnapshotListsByNameWithoutRegardToCase) {
  // The keys run in a different order from the names, so the result cannot come from the table's
  // own order. "al" comes before the longer "alpha", and "Élan" goes last because its first byte
  // lies above the ASCII letters.
  const SkillsTable table = {{"3", skill("3", "gamma")},
                             {"1", skill("1", "Beta")},
                             {"2", skill("2", "alpha")},
                             {"4", skill("4", "Élan")},
                             {"5", skill("5", "al")}};
  const auto snapshot = build_skills_snapshot(table, "/p/skills.json");
  EXPECT_EQ(names(snapshot), (std::vector<std::string>{"al", "alpha", "Beta", "gamma", "Élan"}));
  EXPECT_EQ(snapshot.registry_path, "/p/skills.json");

  // The first snapshot fills the table with the ten built-in skills. It names the path of the file
  // without creating it and sends no event, since reading changes nothing to announce.
  const auto first = skills_snapshot(runtime_, home_.settings());
  EXPECT_EQ(names(first), (std::vector<std::string>{"Blender Scene", "Edit File", "Fix Bugs", "Format File",
                                                    "Refactor", "Run Shell Command", "Slack Broadcast",
                                                    "Summarize Project", "Unreal Level", "Write Tests"}));
  EXPECT_EQ(first.registry_path, home_.skills_file().string());
  EXPECT_FALSE(fs::exists(home_.skills_file()));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SkillsCommandsTest, WithoutAFolderTheSnapshotHasNoPath) {
  // Having no folder is not an error for reading: the built-in skills are still listed, and the
  // path is just empty.
  home_.unset_home();
  const auto snapshot = skills_snapshot(runtime_, home_.settings());
  EXPECT_EQ(snapshot.skills.size(), 10u);
  EXPECT_EQ(snapshot.registry_path, "");
}

TEST_F(SkillsCommandsTest, SaveStoresTheSkillUnderItsIdAsSent) {
  const auto settings = home_.settings();
  // The wide space U+3000 counts as blank too. A refusal comes before anything is stored, written
  // or announced; the count of 11 after the next save shows that none of these three got into the
  // table.
  for (const std::string blank : {"", " \t", "\u3000"}) {
    auto refused = skills_save(app_, runtime_, skill(blank, "N"), settings);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Skill id is required");
  }
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(fs::exists(home_.skills_file()));

  // Blanks matter for the check alone. The id is stored with its spaces, and " lint " is what must
  // be looked up later.
  auto saved = skills_save(app_, runtime_, skill(" lint ", "Lint"), settings);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().skills.size(), 11u);
  EXPECT_EQ(events(), one_event);

  // A save under a built-in id replaces the record whole, builtIn included...
  saved = skills_save(app_, runtime_, skill("refactor", "Mine", [](SkillTemplate& s) { s.enabled = false; }), settings);
  ASSERT_TRUE(saved.ok());
  const auto& listed = saved.value().skills;
  const auto mine = std::find_if(listed.begin(), listed.end(), [](const auto& s) { return s.id == "refactor"; });
  ASSERT_NE(mine, listed.end());
  EXPECT_EQ(*mine, (skill("refactor", "Mine", [](SkillTemplate& s) { s.enabled = false; })));
  EXPECT_TRUE(lists(saved.value(), " lint "));

  // ...and after a restart the merge keeps the built-in's name and the user's switch.
  const auto restarted = skills_snapshot(new_shared_skills_runtime(), settings);
  const auto again = std::find_if(restarted.skills.begin(), restarted.skills.end(),
                                  [](const auto& s) { return s.id == "refactor"; });
  ASSERT_NE(again, restarted.skills.end());
  // The merge takes the name and the built-in mark from the program and the switch from the file.
  // The total stays at 11, ten built-in skills and " lint ", because the saved "refactor" joins
  // its built-in instead of adding a second entry.
  EXPECT_EQ(again->name, "Refactor");
  EXPECT_TRUE(again->built_in);
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(restarted.skills.size(), 11u);
}

TEST_F(SkillsCommandsTest, RemoveDropsTheSkillAndTheBuiltInsComeBackAtTheNextFill) {
  const auto settings = home_.settings();
  // Removing an id that is not there still succeeds, writes the file and sends the event.
  auto removed = skills_remove(app_, runtime_, "no-such-skill", settings);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value().skills.size(), 10u);
  EXPECT_TRUE(fs::exists(home_.skills_file()));
  EXPECT_EQ(events(), one_event);

  removed = skills_remove(app_, runtime_, "run-shell", settings);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(lists(removed.value(), "run-shell"));
  // Nine skills are left, so the table is not empty and the removed built-in does not return.
  EXPECT_EQ(skills_snapshot(runtime_, settings).skills.size(), 9u);

  // The ids are copied out first, as each removal changes the table. After the ninth the table is
  // empty, so the next command fills it with the ten built-in skills before looking for "x".
  std::vector<std::string> left = ids(removed.value());
  for (const auto& id : left) ASSERT_TRUE(skills_remove(app_, runtime_, id, settings).ok());
  EXPECT_EQ(skills_remove(app_, runtime_, "x", settings).value().skills.size(), 10u)
      << "an empty table is filled again first";
}

TEST_F(SkillsCommandsTest, AFailedWriteIsReportedAndTheTableKeepsTheChange) {
  home_.unset_home();
  const auto settings = home_.settings();
  // Both commands run, in this order, while the list is built, before the loop checks either
  // outcome.
  for (auto outcome : {skills_save(app_, runtime_, skill("a", "A"), settings),
                       skills_remove(app_, runtime_, "edit-file", settings)}) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Could not determine config directory");
  }
  EXPECT_TRUE(app_.events().empty());
  // The table was changed before the write failed, so it now differs from what a restart would
  // load.
  const auto listed = skills_snapshot(runtime_, settings);
  EXPECT_TRUE(lists(listed, "a"));
  EXPECT_FALSE(lists(listed, "edit-file"));
}

TEST_F(SkillsCommandsTest, TheFileIsReadOnlyWhileTheTableIsEmpty) {
  const auto settings = home_.settings();
  // The first snapshot fills the table with ten built-in skills and "a", making 11. The second
  // file adds "b", but the filled table is not read again and stays at 11; a new runtime starts
  // empty, reads the file and has 12.
  home_.write_skills_file(R"({"skills":[{"id":"a","name":"A"}]})");
  EXPECT_EQ(skills_snapshot(runtime_, settings).skills.size(), 11u);
  home_.write_skills_file(R"({"skills":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
  EXPECT_EQ(skills_snapshot(runtime_, settings).skills.size(), 11u);
  EXPECT_EQ(skills_snapshot(new_shared_skills_runtime(), settings).skills.size(), 12u);
}

}  // namespace
}  // namespace didazur::skills
