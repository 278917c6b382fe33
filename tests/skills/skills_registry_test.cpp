// skills.json over the built-in skills: filling the table, the file's form,
// and what a save does with a file that did not read.
#include "skills/skills_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "records/record.hpp"
#include "skills/builtin_skills.hpp"
#include "skills/skills_test_support.hpp"

namespace didazur::skills {
namespace {

using records::SkillTemplate;
using testing::skill;
using testing::SkillsHome;
namespace fs = std::filesystem;

// An unknown id records a failure and yields an empty skill, so the caller carries on. A fatal
// assertion cannot be used here because it needs a function returning void.
SkillTemplate builtin(const std::string& id) {
  for (auto& skill : builtin_skills()) {
    if (skill.id == id) return skill;
  }
  ADD_FAILURE() << "no built-in skill " << id;
  return {};
}

// Starts from an empty table, since loading leaves a table with entries untouched. The environment
// is a copy taken at this call, so changes to the home must come before it.
SkillsTable filled(const SkillsHome& home) {
  SkillsTable table;
  load_skills_registry(table, home.settings().env);
  return table;
}

TEST(SkillsBuiltin, TenEnabledBuiltInSkillsInTheirOrder) {
  std::vector<std::string> ids;
  for (const auto& skill : builtin_skills()) {
    ids.push_back(skill.id);
    EXPECT_TRUE(skill.enabled && skill.built_in) << skill.id;
  }
  // Compared element by element, so moving a built-in fails here even when the set of ids is
  // unchanged.
  EXPECT_EQ(ids, (std::vector<std::string>{"edit-file", "refactor", "fix-bugs", "write-tests", "format-file",
                                           "summarize-project", "run-shell", "blender-scene", "unreal-level",
                                           "slack-broadcast"}));
  // Pins one skill's written form byte for byte, key order included. Inside the raw string, \n is
  // the two-character JSON escape, not a line break.
  EXPECT_EQ(records::write_compact(builtin("run-shell")),
            R"({"id":"run-shell","name":"Run Shell Command",)"
            R"("description":"Execute a shell command inside the active workspace and report results.",)"
            R"("category":"ops","icon":"terminal","systemPrompt":"You run shell commands carefully and surface )"
            R"(stdout/stderr to the user. Refuse destructive commands without an explicit confirmation.",)"
            R"("promptTemplate":"Run: {{instructions}}\nIn directory: {{root}}","shellCommand":"{{instructions}}",)"
            R"("allowedTools":[],"requiredServers":[],"enabled":true,"builtIn":true})");
}

// Loading does leave one trace on disk: the config folder is created, but not skills.json in it.
TEST(SkillsRegistry, WithoutAFileTheTableHoldsTheBuiltInsAndNoFileIsWritten) {
  SkillsHome home;
  const auto table = filled(home);
  EXPECT_EQ(table.size(), 10u);
  for (const auto& skill : builtin_skills()) EXPECT_EQ(table.at(skill.id), skill);
  EXPECT_TRUE(fs::is_directory(home.config_dir()));
  EXPECT_FALSE(fs::exists(home.skills_file()));
}

TEST(SkillsRegistry, AFilledTableIsLeftAlone) {
  SkillsHome home;
  home.write_skills_file(R"({"skills":[{"id":"mine","name":"Mine"}]})");
  // One entry is enough to count as filled. Neither "mine" from the file nor the ten built-ins may
  // be added, so the size stays 1.
  SkillsTable table{{"only", skill("only", "Only")}};
  load_skills_registry(table, home.settings().env);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.count("only"), 1u);
}

TEST(SkillsRegistry, StoredSkillsMergeOverTheBuiltIns) {
  struct Case {
    const char* what;
    std::string file;
    // The table beside the ten built-ins: the skill to look at and what it must be.
    std::string id;
    // A function rather than a value, so the expected skill is built only when its case is
    // checked.
    std::function<SkillTemplate()> expected;
    // A new id makes it 11. A stored skill with a built-in's id changes that entry and leaves the
    // count at 10.
    std::size_t size = 10;
  };
  // Both captures are copies because the returned lambda outlives this call; a reference to change
  // would dangle by the time the case runs.
  const auto changed = [](const char* id, std::function<void(SkillTemplate&)> change) {
    return [id, change] {
      SkillTemplate skill = builtin(id);
      change(skill);
      return skill;
    };
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"skills\": [", "refactor", changed("refactor", [](SkillTemplate&) {})},
      {"skills an object", R"({"skills":{"x":{"id":"x","name":"X"}}})", "edit-file",
       changed("edit-file", [](SkillTemplate&) {})},
      {"top level an array", R"([{"id":"x","name":"X"}])", "edit-file", changed("edit-file", [](SkillTemplate&) {})},
      {"not UTF-8", "{\"skills\":[{\"id\":\"x\",\"name\":\"\xff\"}]}", "edit-file",
       changed("edit-file", [](SkillTemplate&) {})},
      {"an element without id beside a good one",
       R"({"skills":[{"name":"No id"},{"id":"lint","name":"Lint","shellCommand":"npm run lint"}]})", "lint",
       [] { return skill("lint", "Lint", [](SkillTemplate& s) { s.shell_command = "npm run lint"; }); }, 11},
      {"the later of two with one id", R"({"skills":[{"id":"a","name":"First"},["a","Second"]]})", "a",
       [] { return skill("a", "Second"); }, 11},
      {"a new id marked built-in", R"({"skills":[{"id":"a","name":"A","builtIn":true,"enabled":false}]})", "a",
       [] { return skill("a", "A", [](SkillTemplate& s) { s.enabled = false; s.built_in = true; }); }, 11},
      {"built-in id: only the user's fields",
       R"({"skills":[{"id":"fix-bugs","name":"Renamed","description":"d","category":"c","icon":"i",)"
       R"("enabled":false,"builtIn":false,"systemPrompt":" own ","promptTemplate":"P {{file}}",)"
       R"("shellCommand":"make","allowedTools":["t"],"requiredServers":["s"]}]})",
       "fix-bugs", changed("fix-bugs",
                           [](SkillTemplate& s) {
                             // Name, description, category, icon and the builtIn flag are missing
                             // from this list on purpose of the rule: the file's "Renamed" and
                             // false must not reach the table.
                             s.enabled = false;
                             // The surrounding spaces stay: a prompt that is not blank is taken as
                             // written, without trimming.
                             s.system_prompt = " own ";
                             s.prompt_template = "P {{file}}";
                             s.shell_command = "make";
                             s.allowed_tools = {"t"};
                             s.required_servers = {"s"};
                           })},
      {"built-in id: blank prompts, empty lists and no shell command keep the built-in's",
       "{\"skills\":[{\"id\":\"refactor\",\"name\":\"R\",\"systemPrompt\":\" \\u3000\\n\",\"promptTemplate\":\"\","
       "\"shellCommand\":null,\"allowedTools\":[],\"requiredServers\":[]}]}",
       "refactor", changed("refactor", [](SkillTemplate&) {})},
      {"built-in id: an empty shell command counts", R"({"skills":[{"id":"format-file","name":"F","shellCommand":""}]})",
       "format-file", changed("format-file", [](SkillTemplate& s) { s.shell_command = ""; })},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no case reads the file of the one before.
    SkillsHome home;
    home.write_skills_file(c.file);
    const auto table = filled(home);
    EXPECT_EQ(table.size(), c.size) << c.what;
    // Stops here when the skill is missing, as at() below would throw without naming the case.
    ASSERT_EQ(table.count(c.id), 1u) << c.what;
    EXPECT_EQ(records::write_compact(table.at(c.id)), records::write_compact(c.expected())) << c.what;
  }
}

TEST(SkillsRegistry, TheFileHoldsEverySkillWithItsKeysInOrder) {
  SkillsHome home;
  // Saving writes just the table it is given: no built-ins are added to this single skill.
  const SkillsTable table{{"lint", skill("lint", "Lint", [](SkillTemplate& s) { s.allowed_tools = {"a"}; })}};
  ASSERT_TRUE(save_skills_registry(table, home.settings().env).ok());
  // Keys come out in alphabetical order with two spaces of indent, and there is no newline after
  // the last brace.
  EXPECT_EQ(home.read(home.skills_file()),
            "{\n"
            "  \"skills\": [\n"
            "    {\n"
            "      \"allowedTools\": [\n"
            "        \"a\"\n"
            "      ],\n"
            "      \"builtIn\": false,\n"
            "      \"category\": \"\",\n"
            "      \"description\": \"\",\n"
            "      \"enabled\": true,\n"
            "      \"icon\": null,\n"
            "      \"id\": \"lint\",\n"
            "      \"name\": \"Lint\",\n"
            "      \"promptTemplate\": \"\",\n"
            "      \"requiredServers\": [],\n"
            "      \"shellCommand\": null,\n"
            "      \"systemPrompt\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"version\": 1\n"
            "}");

  // The whole filled table goes back in, built-ins included, and reads the same.
  const auto full = filled(home);
  ASSERT_TRUE(save_skills_registry(full, home.settings().env).ok());
  SkillsTable again;
  load_skills_registry(again, home.settings().env);
  // The file still holds lint from the first save, so the full table is ten built-ins and one
  // more. Reading it back must change nothing, though the built-ins now come from the file as
  // well.
  EXPECT_EQ(again, full);
  EXPECT_EQ(again.size(), 11u);
}

TEST(SkillsRegistry, ASaveKeepsAFileThatDidNotReadWhole) {
  // Some of these still load in part: in the fourth, "a" is good and only "b" lacks its name. One
  // dropped element is enough to keep the old file, as the save would otherwise lose it. In the
  // last, \xc3 begins a two-byte UTF-8 character that never ends.
  const std::vector<std::string> unreadable = {
      "not json",
      "{\"skills\":{}}",
      "{\"version\":1}",
      "{\"skills\":[{\"id\":\"a\",\"name\":\"A\"},{\"id\":\"b\"}]}",
      "{\"skills\":[{\"id\":\"a\",\"name\":\"\xc3\"}]}",
  };
  for (const auto& text : unreadable) {
    SkillsHome home;
    home.write_skills_file(text);
    ASSERT_TRUE(save_skills_registry(filled(home), home.settings().env).ok()) << text;
    // The old text is kept byte for byte, broken characters included.
    EXPECT_EQ(home.read(home.config_dir() / "skills.json.unreadable"), text);
    EXPECT_TRUE(skills_file_reads_whole(home.read(home.skills_file()))) << text;
  }

  SkillsHome home;
  home.write_skills_file(R"({"skills":[{"id":"a","name":"A"}],"version":1})");
  ASSERT_TRUE(save_skills_registry(filled(home), home.settings().env).ok());
  // A file that reads whole is replaced without leaving a copy beside it.
  EXPECT_FALSE(fs::exists(home.config_dir() / "skills.json.unreadable"));
}

TEST(SkillsRegistry, WithoutAFolderTheBuiltInsStayAndSavesFail) {
  SkillsHome home;
  // Has to come before filled(), because settings() copies the variables each time it is called.
  home.unset_home();
  const auto table = filled(home);
  EXPECT_EQ(table.size(), 10u);
  auto saved = save_skills_registry(table, home.settings().env);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not determine config directory");

  // A file where the folder should be.
  SkillsHome blocked;
  // Puts a plain file at .brelna, so the connect folder below it cannot be created. The temporary
  // stream closes at once, leaving the file in place for the next call.
  std::ofstream(blocked.config_dir().parent_path()) << "x";
  auto path = skills_registry_path(blocked.settings().env);
  ASSERT_FALSE(path.ok());
  // The part after the colon is the system's own error text.
  EXPECT_EQ(path.error(), "Failed to create config dir: Not a directory");
}

}  // namespace
}  // namespace didazur::skills
