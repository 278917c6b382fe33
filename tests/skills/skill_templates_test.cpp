// Filling placeholders: the prompt step by step, the command line in one
// pass with quoted values.
#include "skills/skill_templates.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "skills/skills_test_support.hpp"

namespace didazur::skills {
namespace {

using records::SkillRunRequest;
using testing::request;

const SkillRunRequest full = request(
    "s", {.instructions = "do {{selection}}", .file = "src/{{root}}/a.ts", .selection = "x = 1", .root = "/w"});

TEST(SkillTemplates, PromptReplacesEachPlaceholderOverThePreviousStep) {
  struct Case {
    std::string text;
    SkillRunRequest request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"No placeholders {here} {{}}", full, "No placeholders {here} {{}}"},
      {"{{ file }} {{File}} {{root }}", full, "{{ file }} {{File}} {{root }}"},
      {"F: {{file}}\n\n{{selection}}.", request("s"), "F: \n\n."},
      // The file's {{root}} is filled by the later step; the instructions'
      // {{selection}} is not, its step being over.
      {"{{file}} | {{instructions}} | {{root}}{{root}}", full, "src//w/a.ts | do {{selection}} | /w/w"},
      {"{{{file}}}", request("s", {.file = "f"}), "{f}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_skill_template(c.text, c.request), c.expected) << c.text;
}

TEST(SkillTemplates, CommandLineQuotesValuesAndLeavesInstructionsAsTheyAre) {
  struct Case {
    std::string text;
    SkillRunRequest request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"npx --yes prettier --write {{file}}", request("s", {.file = "it's; $(x).js"}),
       "npx --yes prettier --write 'it'\\''s; $(x).js'"},
      {"cmd {{file}} {{selection}} {{root}}", request("s"), "cmd '' '' ''"},
      {"{{instructions}}", request("s", {.instructions = "ls -l | wc -l"}), "ls -l | wc -l"},
      // One pass: a value's placeholder text stays as it is.
      {"{{file}} {{instructions}}", full, "'src/{{root}}/a.ts' do {{selection}}"},
      {"{{ root }}{{root}}", full, "{{ root }}'/w'"},
      {"''", request("s", {.selection = "'"}), "''"},
      {"{{selection}}", request("s", {.selection = "'\n'"}), "''\\''\n'\\'''"},
      // The instructions' own quote holds for the value after them.
      {"{{instructions}}{{file}}'", request("s", {.instructions = "echo '", .file = "a'b"}), "echo 'a'\\''b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_shell_command(c.text, c.request), c.expected) << c.text;
}

}  // namespace
}  // namespace didazur::skills
