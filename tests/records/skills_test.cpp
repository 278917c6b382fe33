// Skill entries, the skill run request and the skills file's list.

#include <gtest/gtest.h>

#include "records/outcome.hpp"
#include "records/skills.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;
using testing::value_outcome;

// The expected errors for these rows carry no position, because the records are read from a value
// that has already been parsed. The one check with a line and column reads from text and stands
// apart from the tables.
struct Case {
  std::string text;
  std::string expected;
};

// A skill "review" / "Review" with every default but the given middle part.
std::string skill_text(std::string_view middle = "\"icon\":null,\"systemPrompt\":\"\",\"promptTemplate\":\"\","
                                                 "\"shellCommand\":null,\"allowedTools\":[],\"requiredServers\":[],"
                                                 "\"enabled\":true") {
  // The middle part has to supply the keys from icon to enabled in written order, without a comma
  // at either end. A row that changes one default therefore repeats the others.
  return "{\"id\":\"review\",\"name\":\"Review\",\"description\":\"\",\"category\":\"\"," + std::string(middle) +
         ",\"builtIn\":false}";
}

// The two required keys, left open so that a row can add further keys and the closing brace.
const std::string minimal = "{\"id\":\"review\",\"name\":\"Review\"";

// An entry needs only id and name; the other ten fields have defaults.
TEST(Skills, ReadsParsedEntries) {
  // An absent field takes its default, but null is accepted just for icon and shellCommand. An
  // empty shellCommand stays an empty string and does not turn into null. Required means present,
  // not filled: empty strings for id and name pass. A wrong type in a present field is reported
  // before a missing one, so category 3 hides the absent name. The last rows pass values that are
  // neither object nor array, and the message names the record.
  const Case cases[] = {
      {minimal + "}", "ok " + skill_text()},
      {minimal + ",\"enabled\":false}",
       "ok " + skill_text("\"icon\":null,\"systemPrompt\":\"\",\"promptTemplate\":\"\",\"shellCommand\":null,"
                          "\"allowedTools\":[],\"requiredServers\":[],\"enabled\":false")},
      {minimal + ",\"enabled\":null}", "error invalid type: null, expected a boolean"},
      {minimal + ",\"shellCommand\":null,\"icon\":null}", "ok " + skill_text()},
      {minimal + ",\"shellCommand\":\"\"}",
       "ok " + skill_text("\"icon\":null,\"systemPrompt\":\"\",\"promptTemplate\":\"\",\"shellCommand\":\"\","
                          "\"allowedTools\":[],\"requiredServers\":[],\"enabled\":true")},
      {minimal + ",\"systemPrompt\":null}", "error invalid type: null, expected a string"},
      {minimal + ",\"allowedTools\":[\"mcp__a__b\",5]}", "error invalid type: integer `5`, expected a string"},
      {minimal + ",\"requiredServers\":null}", "error invalid type: null, expected a sequence"},
      {minimal + ",\"allowedTools\":[],\"requiredServers\":[]}", "ok " + skill_text()},
      {minimal + ",\"builtIn\":\"true\"}", "error invalid type: string \"true\", expected a boolean"},
      {minimal + ",\"promptTemplate\":{}}", "error invalid type: map, expected a string"},
      {minimal + ",\"icon\":[]}", "error invalid type: sequence, expected a string"},
      {"{\"Id\":\"review\",\"name\":\"Review\"}", "error missing field `id`"},
      {"{}", "error missing field `id`"},
      {"{\"id\":\"review\"}", "error missing field `name`"},
      {"{\"id\":\"review\",\"category\":3}", "error invalid type: integer `3`, expected a string"},
      // allowedTools is visited before builtIn, whatever the order in the text.
      {minimal + ",\"builtIn\":\"true\",\"allowedTools\":\"x\"}",
       "error invalid type: string \"x\", expected a sequence"},
      {"{\"id\":\"\",\"name\":\"\"}",
       "ok {\"id\":\"\",\"name\":\"\",\"description\":\"\",\"category\":\"\",\"icon\":null,\"systemPrompt\":\"\","
       "\"promptTemplate\":\"\",\"shellCommand\":null,\"allowedTools\":[],\"requiredServers\":[],\"enabled\":true,"
       "\"builtIn\":false}"},
      {"\"review\"", "error invalid type: string \"review\", expected struct SkillTemplate"},
      {"-3", "error invalid type: integer `-3`, expected struct SkillTemplate"},
      {"false", "error invalid type: boolean `false`, expected struct SkillTemplate"},
      {"null", "error invalid type: null, expected struct SkillTemplate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<SkillTemplate>(c.text), c.expected) << c.text;
  }
}

// Elements follow the field order, and the array may stop anywhere after the name.
TEST(Skills, ReadsTheArrayForm) {
  // Every field after the name differs from its default, so a swapped or dropped element would
  // show. The bracket is left open for the row that adds a thirteenth.
  const std::string twelve =
      "[\"review\",\"Review\",\"d\",\"code\",\"eye\",\"sys\",\"Review {{file}}\",\"git diff\",[\"mcp__a__b\"],"
      "[\"a\"],false,true";
  // Two elements are enough, unlike the session array, which must be complete. Null follows the
  // object rule by position: refused in third place for the description, accepted in fifth and
  // eighth for icon and shellCommand. Thirteen elements give a length error here, where reading
  // straight from text would speak of trailing characters.
  const Case cases[] = {
      {"[]", "error invalid length 0, expected struct SkillTemplate with 12 elements"},
      {"[\"review\"]", "error invalid length 1, expected struct SkillTemplate with 12 elements"},
      {"[\"review\",\"Review\"]", "ok " + skill_text()},
      {"[\"review\",\"Review\",\"\",\"\",\"eye\"]",
       "ok " + skill_text("\"icon\":\"eye\",\"systemPrompt\":\"\",\"promptTemplate\":\"\",\"shellCommand\":null,"
                          "\"allowedTools\":[],\"requiredServers\":[],\"enabled\":true")},
      {"[\"review\",\"Review\",null,\"\",\"eye\"]", "error invalid type: null, expected a string"},
      {"[\"review\",\"Review\",\"\",\"\",null,\"\",\"\",null]", "ok " + skill_text()},
      {twelve + "]",
       "ok {\"id\":\"review\",\"name\":\"Review\",\"description\":\"d\",\"category\":\"code\",\"icon\":\"eye\","
       "\"systemPrompt\":\"sys\",\"promptTemplate\":\"Review {{file}}\",\"shellCommand\":\"git diff\","
       "\"allowedTools\":[\"mcp__a__b\"],\"requiredServers\":[\"a\"],\"enabled\":false,\"builtIn\":true}"},
      {twelve + ",\"x\"]", "error invalid length 13, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<SkillTemplate>(c.text), c.expected) << c.text;
  }
}

// Only skillId is required, and it may be empty. The same rules apply as for the skill entries.
TEST(Skills, ReadsTheRunRequest) {
  // Includes the closing brace, so a row adds just the opening and the skillId.
  const std::string nothing_else = "\"instructions\":null,\"filePath\":null,\"selection\":null,\"workspaceRoot\":null}";
  // Near names such as id, file and root are unknown keys and do not stand in for the real ones.
  // One element makes a complete array; six are too many.
  const Case cases[] = {
      {"{\"skillId\":\"s\"}", "ok {\"skillId\":\"s\"," + nothing_else},
      {"{\"skillId\":null}", "error invalid type: null, expected a string"},
      {"{}", "error missing field `skillId`"},
      {"{\"id\":\"s\",\"file\":\"f\",\"root\":\"r\"}", "error missing field `skillId`"},
      {"{\"skillId\":\"s\",\"filePath\":null}", "ok {\"skillId\":\"s\"," + nothing_else},
      {"{\"skillId\":\"s\",\"selection\":5}", "error invalid type: integer `5`, expected a string"},
      {"{\"skillId\":\"s\",\"instructions\":[\"a\"]}", "error invalid type: sequence, expected a string"},
      {"{\"skillId\":\"\",\"instructions\":\"Fix it\",\"filePath\":\"src/a.ts\",\"selection\":\"x\","
       "\"workspaceRoot\":\"/w\"}",
       "ok {\"skillId\":\"\",\"instructions\":\"Fix it\",\"filePath\":\"src/a.ts\",\"selection\":\"x\","
       "\"workspaceRoot\":\"/w\"}"},
      {"[\"s\"]", "ok {\"skillId\":\"s\"," + nothing_else},
      {"[\"s\",null,\"f\"]",
       "ok {\"skillId\":\"s\",\"instructions\":null,\"filePath\":\"f\",\"selection\":null,\"workspaceRoot\":null}"},
      {"[null]", "error invalid type: null, expected a string"},
      {"[]", "error invalid length 0, expected struct SkillRunRequest with 5 elements"},
      {"[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]", "error invalid length 6, expected fewer elements in array"},
      {"\"s\"", "error invalid type: string \"s\", expected struct SkillRunRequest"},
      {"2.5", "error invalid type: floating point `2.5`, expected struct SkillRunRequest"},
      {"true", "error invalid type: boolean `true`, expected struct SkillRunRequest"},
      {"null", "error invalid type: null, expected struct SkillRunRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<SkillRunRequest>(c.text), c.expected) << c.text;
  }
  // This check reads the text directly, which sees both keys in turn. The error comes at the
  // closing quote of the second one, column 24.
  EXPECT_EQ(read_outcome<SkillRunRequest>("{\"skillId\":\"a\",\"skillId\":\"b\"}"),
            "error duplicate field `skillId` at line 1 column 24");
}

// A bad entry costs just itself, in contrast to the settings file, where one bad value discards
// everything.
TEST(Skills, RegistryListKeepsTheEntriesThatRead) {
  // Joins id and name in list order, so a single string shows which entries survived, how often
  // and in what sequence.
  const auto entries = [](std::string_view file) {
    // The document itself has to parse; the leniency under test begins with its entries.
    auto document = parse_json_value(file, TextForm::Text);
    EXPECT_TRUE(document.ok()) << file;
    std::string out;
    for (const auto& skill : skills_registry_entries(document.value())) out += skill.id + "/" + skill.name + ";";
    return out;
  };
  // In the first row the entry without a name and the bare string drop out, while the array form
  // of d stays, giving a/A;d/D;. Entries with the same id are both kept. A skills value that is
  // not an array, a list at the top level and a missing key all give an empty list, not an error.
  const Case cases[] = {
      {"{\"skills\":[{\"id\":\"a\",\"name\":\"A\"},{\"id\":\"b\"},\"c\",[\"d\",\"D\"]],\"version\":1}", "a/A;d/D;"},
      {"{\"skills\":[{\"id\":\"a\",\"name\":\"A\"},5,{\"id\":\"a\",\"name\":\"B\"}]}", "a/A;a/B;"},
      {"{\"skills\":[{\"id\":\"a\",\"name\":\"A\",\"enabled\":null},[\"b\",\"B\",\"\",\"\",null,\"\",\"\",null,[],[],"
       "true,false]]}",
       "b/B;"},
      {"{\"skills\":{\"a\":{\"id\":\"a\",\"name\":\"A\"}}}", ""},
      {"[{\"id\":\"a\",\"name\":\"A\"}]", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(c.text), c.expected) << c.text;
  }
}

TEST(Skills, FieldIndex) {
  struct IndexCase {
    std::string_view key;
    std::size_t index;
  };
  // The value 12 means no match. Keys are neither trimmed nor compared without case, so " id" and
  // "builtin" fail.
  const IndexCase cases[] = {
      {"id", 0},           {"name", 1},            {"description", 2},      {"category", 3},
      {"icon", 4},         {"systemPrompt", 5},    {"promptTemplate", 6},   {"shellCommand", 7},
      {"allowedTools", 8}, {"requiredServers", 9}, {"enabled", 10},         {"builtIn", 11},
      {"Id", 12},          {"builtin", 12},        {"", 12},                {" id", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skill_template_field_index(c.key), c.index) << c.key;
  }
}

// Guards against a field that is written but not read, or read under another key.
TEST(Skills, WrittenEntriesReadBackEqual) {
  // The values go in by position, so the order of the fields in the struct matters. Both flags are
  // the opposite of their defaults, and the line break and quotes have to survive escaping.
  SkillTemplate full{"review", "Code review", "Reviews a file", "code", "eye", "You review code.",
                     "Review {{file}}:\n{{selection}}", "git diff -- \"{{file}}\"", {"mcp__filesystem__read_file"},
                     {"filesystem"}, false, true};
  // Keeps the defaults of the struct itself, which must agree with those the reader fills in.
  SkillTemplate bare;
  bare.id = "x";
  bare.name = "X";
  for (const auto& skill : {full, bare}) {
    // Compact for replies; pretty, and the file form with its keys in byte order.
    for (const auto& text : {write_compact(skill), write_pretty(skill), write_pretty(to_value(skill))}) {
      auto parsed = parse_json_value(text, TextForm::Text);
      ASSERT_TRUE(parsed.ok());
      auto read = read_record_value<SkillTemplate>(parsed.value());
      ASSERT_TRUE(read.ok()) << read.error();
      // Compares records and not text, because the three written forms differ in spacing and key
      // order.
      EXPECT_EQ(read.value(), skill);
    }
  }
  // A round trip would not notice a renamed or reordered key, so the written text is fixed here as
  // well.
  EXPECT_EQ(write_compact(bare),
            "{\"id\":\"x\",\"name\":\"X\",\"description\":\"\",\"category\":\"\",\"icon\":null,\"systemPrompt\":\"\","
            "\"promptTemplate\":\"\",\"shellCommand\":null,\"allowedTools\":[],\"requiredServers\":[],"
            "\"enabled\":true,\"builtIn\":false}");
}

}  // namespace
}  // namespace didazur::records
