// Tool-server registry entries: the reader of parsed values, the array form,
// the registry file's list and the writer.

#include <gtest/gtest.h>

#include "records/outcome.hpp"
#include "records/tool_servers.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;
using testing::value_outcome;

// The text may be an entry or a whole registry file, depending on the test; the expected side is
// an outcome line or a list of ids.
struct Case {
  std::string text;
  std::string expected;
};

// {"id":"a","name":"A","command":"c"} with every default, written back.
std::string entry_text(std::string_view id = "a", std::string_view description = "",
                       std::string_view rest = "\"cwd\":null,\"category\":\"\",\"icon\":null,"
                                               "\"autoStart\":false,\"enabled\":true,\"builtIn\":false,"
                                               "\"installHint\":null,\"homepage\":null") {
  // The name, command, empty args and empty env are fixed, so a row that changes one of these
  // spells out its whole text instead. The arguments are inserted without escaping and must
  // already be valid inside JSON. The keys follow the writer's order, which is also the order of
  // the array form.
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"A\",\"description\":\"" + std::string(description) +
         "\",\"command\":\"c\",\"args\":[],\"env\":{}," + std::string(rest) + "}";
}

// Left without its closing brace so that rows can append members; each use has to add the brace.
// It is 34 bytes long, which matters where a column is expected.
const std::string minimal = "{\"id\":\"a\",\"name\":\"A\",\"command\":\"c\"";

// These texts are parsed into a value first and the entry is read from that value, so the errors
// carry no line or column.
TEST(ToolServers, ReadsParsedEntries) {
  // An absent member takes its default, but null is not the same as absent: it is accepted for
  // cwd, icon, installHint and homepage and refused for the tested members with a plain default,
  // such as enabled or args. Required means present, not filled, so empty strings pass. Gaps are
  // reported in the order id, name, command: with both id and command given, name is named. Key
  // names match exactly, so "Id" is an unknown key and id counts as missing.
  const Case cases[] = {
      {minimal + "}", "ok " + entry_text()},
      {minimal + ",\"enabled\":false}",
       "ok " + entry_text("a", "",
                          "\"cwd\":null,\"category\":\"\",\"icon\":null,\"autoStart\":false,\"enabled\":false,"
                          "\"builtIn\":false,\"installHint\":null,\"homepage\":null")},
      {minimal + ",\"enabled\":null}", "error invalid type: null, expected a boolean"},
      {minimal + ",\"autoStart\":\"true\"}", "error invalid type: string \"true\", expected a boolean"},
      {minimal + ",\"cwd\":null,\"icon\":null,\"installHint\":null,\"homepage\":null}", "ok " + entry_text()},
      {minimal + ",\"description\":null}", "error invalid type: null, expected a string"},
      {minimal + ",\"category\":null}", "error invalid type: null, expected a string"},
      {minimal + ",\"args\":[\"x\",5]}", "error invalid type: integer `5`, expected a string"},
      {minimal + ",\"args\":null}", "error invalid type: null, expected a sequence"},
      {minimal + ",\"args\":[]}", "ok " + entry_text()},
      {minimal + ",\"env\":{\"A\":\"1\",\"B\":2}}", "error invalid type: integer `2`, expected a string"},
      {minimal + ",\"env\":\"A=1\"}", "error invalid type: string \"A=1\", expected a map"},
      {minimal + ",\"env\":{}}", "ok " + entry_text()},
      {minimal + ",\"homepage\":1.5}", "error invalid type: floating point `1.5`, expected a string"},
      {"{\"Id\":\"a\",\"name\":\"A\",\"command\":\"c\"}", "error missing field `id`"},
      {"{}", "error missing field `id`"},
      {"{\"id\":\"a\"}", "error missing field `name`"},
      {"{\"id\":\"a\",\"command\":\"c\"}", "error missing field `name`"},
      {"{\"id\":\"a\",\"name\":\"A\"}", "error missing field `command`"},
      // Members are examined before the required keys are tested.
      {"{\"id\":\"a\",\"name\":\"A\",\"category\":3}", "error invalid type: integer `3`, expected a string"},
      // Members are visited in key order: args before enabled, whatever the text's order.
      {minimal + ",\"enabled\":0,\"args\":0}", "error invalid type: integer `0`, expected a sequence"},
      // A whole snapshot row: its status keys are skipped unread.
      {minimal + ",\"status\":\"running\",\"running\":true,\"startedAtEpochSec\":17,"
                 "\"tools\":[{\"name\":\"t\"}],\"lastError\":null,\"serverInfo\":{\"v\":1}}",
       "ok " + entry_text()},
      // In a parsed value a repeated key has collapsed to its last value.
      {"{\"id\":\"a\",\"id\":\"b\",\"name\":\"A\",\"command\":\"c\"}", "ok " + entry_text("b")},
      {minimal + ",\"env\":{\"K\":\"1\",\"K\":\"2\"}}",
       "ok {\"id\":\"a\",\"name\":\"A\",\"description\":\"\",\"command\":\"c\",\"args\":[],\"env\":{\"K\":\"2\"},"
       "\"cwd\":null,\"category\":\"\",\"icon\":null,\"autoStart\":false,\"enabled\":true,\"builtIn\":false,"
       "\"installHint\":null,\"homepage\":null}"},
      {"{\"id\":\"\",\"name\":\"\",\"command\":\"\"}",
       "ok {\"id\":\"\",\"name\":\"\",\"description\":\"\",\"command\":\"\",\"args\":[],\"env\":{},\"cwd\":null,"
       "\"category\":\"\",\"icon\":null,\"autoStart\":false,\"enabled\":true,\"builtIn\":false,"
       "\"installHint\":null,\"homepage\":null}"},
      {"\"x\"", "error invalid type: string \"x\", expected struct McpServerConfig"},
      {"5", "error invalid type: integer `5`, expected struct McpServerConfig"},
      {"true", "error invalid type: boolean `true`, expected struct McpServerConfig"},
      {"null", "error invalid type: null, expected struct McpServerConfig"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<McpServerConfig>(c.text), c.expected) << c.text;
  }
}

TEST(ToolServers, ReadsTheArrayForm) {
  // Also left open, so that a row can close it at fourteen elements or add a fifteenth. Its three
  // flags are true, false, true, the opposite of the defaults, so a slot that was not taken over
  // would show in the result.
  const std::string fourteen =
      "[\"a\",\"A\",\"d\",\"c\",[\"-y\"],{\"K\":\"v\"},\"/w\",\"core\",\"box\",true,false,true,\"hint\",\"https://h\"";
  // Elements are matched by position, and after command the rest may be left off. Leaving off is
  // not the same as null: the seventh slot, cwd, takes null, but the eighth, category, refuses it.
  // Too many elements is an error that counts the whole array, 15 here, and is raised once the
  // fourteen slots have been read.
  const Case cases[] = {
      {"[]", "error invalid length 0, expected struct McpServerConfig with 14 elements"},
      {"[\"a\"]", "error invalid length 1, expected struct McpServerConfig with 14 elements"},
      // The missing description takes its default first; command is the first required gap.
      {"[\"a\",\"A\"]", "error invalid length 3, expected struct McpServerConfig with 14 elements"},
      {"[\"a\",\"A\",\"d\"]", "error invalid length 3, expected struct McpServerConfig with 14 elements"},
      {"[\"a\",\"A\",\"\",\"c\"]", "ok " + entry_text()},
      {"[\"a\",\"A\",null,\"c\"]", "error invalid type: null, expected a string"},
      {"[\"a\",\"A\",\"\",\"c\",[],{},null]", "ok " + entry_text()},
      {"[\"a\",\"A\",\"\",\"c\",[],{},null,null]", "error invalid type: null, expected a string"},
      {"[\"a\",\"A\",\"\",\"c\",[],{},null,\"\",null,false,null]", "error invalid type: null, expected a boolean"},
      {fourteen + "]",
       "ok {\"id\":\"a\",\"name\":\"A\",\"description\":\"d\",\"command\":\"c\",\"args\":[\"-y\"],\"env\":{\"K\":\"v\"},"
       "\"cwd\":\"/w\",\"category\":\"core\",\"icon\":\"box\",\"autoStart\":true,\"enabled\":false,\"builtIn\":true,"
       "\"installHint\":\"hint\",\"homepage\":\"https://h\"}"},
      {fourteen + ",null]", "error invalid length 15, expected fewer elements in array"},
      // An error inside the first fourteen comes before the length.
      {"[\"a\",\"A\",\"d\",\"c\",[],{},null,\"\",null,false,true,false,null,5,null]",
       "error invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<McpServerConfig>(c.text), c.expected) << c.text;
  }
}

// Reading the JSON text itself (not a registry or command path) keeps the
// text rules: a repeated key is refused, errors carry their position.
TEST(ToolServers, ReadsJsonText) {
  EXPECT_EQ(read_outcome<McpServerConfig>(minimal + "}"), "ok " + entry_text());
  // The second id is refused at the end of its key, byte 14, before its value is read and before
  // the missing name could be noticed.
  EXPECT_EQ(read_outcome<McpServerConfig>("{\"id\":\"a\",\"id\":\"b\"}"),
            "error duplicate field `id` at line 1 column 14");
  // The length error is placed at the closing bracket, byte 9, where the reader learns that no
  // more elements follow.
  EXPECT_EQ(read_outcome<McpServerConfig>("[\"a\",\"A\"]"),
            "error invalid length 3, expected struct McpServerConfig with 14 elements at line 1 column 9");
  // After the 34 bytes of the minimal entry, ,"args":["x", fills bytes 35 to 47, so the 5 stands
  // at column 48.
  EXPECT_EQ(read_outcome<McpServerConfig>(minimal + ",\"args\":[\"x\",5]}"),
            "error invalid type: integer `5`, expected a string at line 1 column 48");
}

TEST(ToolServers, RegistryListKeepsTheEntriesThatRead) {
  // Joins the ids of the entries that were read, each followed by a semicolon, so an empty text
  // means that no entry came through. The rows must be valid JSON, because the document's value is
  // taken right after the check.
  const auto ids = [](std::string_view file) {
    auto document = parse_json_value(file, TextForm::Text);
    EXPECT_TRUE(document.ok()) << file;
    std::string out;
    for (const auto& entry : mcp_registry_entries(document.value())) out += entry.id + ";";
    return out;
  };
  // An entry that cannot be read is left out and its neighbours are kept: b has no command, q has
  // a number in its args, and a string or null is no entry at all. The array form counts as an
  // entry, which is why p stays. A servers member that is missing or not an array, or a root that
  // is not an object, gives an empty list and no error.
  const Case cases[] = {
      {"{\"version\":1,\"servers\":[" + minimal + "},{\"id\":\"b\",\"name\":\"B\"}," +
           "{\"id\":\"c\",\"name\":\"C\",\"command\":\"x\"}]}",
       "a;c;"},
      {"{\"servers\":[\"text\",[\"p\",\"P\",\"\",\"x\"],null,{\"id\":\"q\",\"name\":\"Q\",\"command\":\"x\","
       "\"args\":[1]}]}",
       "p;"},
      // Repeated ids are handed on in file order; the registry map keeps the later one.
      {"{\"servers\":[" + minimal + "},{\"id\":\"a\",\"name\":\"B\",\"command\":\"y\"}]}", "a;a;"},
      {"{\"servers\":{}}", ""},
      {"{\"version\":2}", ""},
      {"[" + minimal + "}]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.text), c.expected) << c.text;
  }
}

TEST(ToolServers, WrittenEntriesReadBackEqual) {
  // Filled by position, in the same order as the array form. The quotes in the name and the line
  // break in env make the round trip depend on escaping, and env is listed out of key order to
  // show that it is written sorted.
  McpServerConfig full{"blender", "Blender \"3D\"", "Scene tools", "python",
                       {"${BUNDLE_ADAPTERS}/mcp_blender.py", "--port", "9876"},
                       {{"BLENDER_HOST", "127.0.0.1"}, {"A", "\n"}},
                       "/tmp/w", "creative", "cube", true, false, true, "Install the add-on", "https://b"};
  // Name and command stay empty. The entry can still be read back because the writer puts out the
  // required keys even when their values are empty.
  McpServerConfig bare;
  bare.id = "x";
  for (const auto& entry : {full, bare}) {
    // Compact for replies; pretty, and the file form with its keys in byte order.
    for (const auto& text : {write_compact(entry), write_pretty(entry), write_pretty(to_value(entry))}) {
      auto by_text = read_json_record<McpServerConfig>(text, TextForm::Bytes);
      // Stops the test on failure, since the next line takes the value out of the result.
      ASSERT_TRUE(by_text.ok()) << text;
      EXPECT_EQ(by_text.value(), entry);
      // The same text is read a second time through a parsed value, so both ways of reading must
      // agree with the entry that was written.
      auto parsed = parse_json_value(text, TextForm::Text);
      ASSERT_TRUE(parsed.ok());
      auto by_value = read_record_value<McpServerConfig>(parsed.value());
      ASSERT_TRUE(by_value.ok()) << by_value.error();
      EXPECT_EQ(by_value.value(), entry);
    }
  }
  // Written directly, the members keep their declared order, while the keys inside env are sorted,
  // so A precedes BLENDER_HOST. The ${BUNDLE_ADAPTERS} part of the argument is written as it
  // stands, not expanded.
  EXPECT_EQ(write_compact(full),
            "{\"id\":\"blender\",\"name\":\"Blender \\\"3D\\\"\",\"description\":\"Scene tools\",\"command\":\"python\","
            "\"args\":[\"${BUNDLE_ADAPTERS}/mcp_blender.py\",\"--port\",\"9876\"],"
            "\"env\":{\"A\":\"\\n\",\"BLENDER_HOST\":\"127.0.0.1\"},\"cwd\":\"/tmp/w\",\"category\":\"creative\","
            "\"icon\":\"cube\",\"autoStart\":true,\"enabled\":false,\"builtIn\":true,"
            "\"installHint\":\"Install the add-on\",\"homepage\":\"https://b\"}");
  // Going through a value loses the declared order: args comes first and name last. Text
  // comparisons therefore have to know which of the two ways produced the text.
  EXPECT_EQ(write_compact(to_value(bare)),
            "{\"args\":[],\"autoStart\":false,\"builtIn\":false,\"category\":\"\",\"command\":\"\",\"cwd\":null,"
            "\"description\":\"\",\"enabled\":true,\"env\":{},\"homepage\":null,\"icon\":null,\"id\":\"x\","
            "\"installHint\":null,\"name\":\"\"}");
  // The schema is a free value and comes out with sorted keys, properties before type, although
  // type is given first. The tool's own keys around it keep their declared order.
  const McpTool tool{"run_python", "", json::Value{{"type", "object"}, {"properties", json::Value::object()}}};
  EXPECT_EQ(write_compact(tool),
            "{\"name\":\"run_python\",\"description\":\"\",\"inputSchema\":{\"properties\":{},\"type\":\"object\"}}");
  // A null schema is written as null; the key is not dropped.
  EXPECT_EQ(write_compact(McpTool{"t", "d", nullptr}), "{\"name\":\"t\",\"description\":\"d\",\"inputSchema\":null}");
}

}  // namespace
}  // namespace didazur::records
