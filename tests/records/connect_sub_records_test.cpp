// The connect sub-records: read from text, read from parsed values, written.

#include <gtest/gtest.h>

#include "records/connect_sub_records.hpp"
#include "records/outcome.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;
using testing::value_outcome;

// Exercises the connect sub-records in both directions: JSON text or an already parsed value goes
// in, and a record or an exact error message comes out. The tables run through read_outcome and
// value_outcome, which turn a result into one string, either "ok " with the compact JSON or "error
// " with the message, so that success and failure share one comparison. A record may arrive as an
// object with named keys or as an array in field order. Later tests write the records as members
// of an enclosing object and look up field positions by key.
struct Case {
  std::string text;
  std::string expected;
};

// What a binding with only its status set is written as: the six optional fields appear as null
// instead of being dropped. The text and the parsed-value tests both compare with it.
const std::string bound_nulls =
    "{\"status\":\"bound\",\"engine\":null,\"localRootPath\":null,\"connectMode\":null,\"projectSource\":null,"
    "\"lastUpdatedAt\":null,\"lastError\":null}";
// The session counterpart, where sessionId comes before status. That order also decides which
// array position holds the status.
const std::string idle_nulls =
    "{\"sessionId\":null,\"status\":\"idle\",\"startedAt\":null,\"updatedAt\":null,\"lastAction\":null,\"note\":null}";

// Errors from text end in a line and column, so the expected strings depend on the exact length of
// each input.
TEST(ConnectSubRecords, BindingAndSessionFromText) {
  // Only status is required; the others may be absent or null. Keys match by exact case, so
  // "Status" counts as unknown and status is then missing. A repeated key is refused as soon as
  // its name is read: in the row ending in x the error stands at column 22, the closing quote of
  // the second "status", and the malformed x is not reached. An array that is too short fails on
  // its length, while an eighth element is reported as trailing characters at column 40, where
  // that element begins.
  const Case binding[] = {
      {"{\"status\":\"bound\"}", "ok " + bound_nulls},
      {"{\"status\":\"bound\",\"engine\":null,\"localRootPath\":null,\"connectMode\":null,\"projectSource\":null,"
       "\"lastUpdatedAt\":null,\"lastError\":null}",
       "ok " + bound_nulls},
      {"[\"bound\",null,null,null,null,null,null]", "ok " + bound_nulls},
      {"{}", "error missing field `status` at line 1 column 2"},
      {"{\"engine\":\"godot\"}", "error missing field `status` at line 1 column 18"},
      {"{\"Status\":\"bound\"}", "error missing field `status` at line 1 column 18"},
      {"{\"status\":null}", "error invalid type: null, expected a string at line 1 column 14"},
      {"{\"status\":\"a\",\"status\":x}", "error duplicate field `status` at line 1 column 22"},
      {"{\"status\":\"bound\",\"lastUpdatedAt\":42}",
       "error invalid type: integer `42`, expected a string at line 1 column 36"},
      {"{\"status\":\"bound\",\"lastUpdatedAt\":\"soon\"}",
       "ok {\"status\":\"bound\",\"engine\":null,\"localRootPath\":null,\"connectMode\":null,\"projectSource\":null,"
       "\"lastUpdatedAt\":\"soon\",\"lastError\":null}"},
      {"[\"bound\"]",
       "error invalid length 1, expected struct ConnectProjectBindingState with 7 elements at line 1 column 9"},
      {"[\"bound\",null,null,null,null,null,null,null]", "error trailing characters at line 1 column 40"},
      {"\"bound\"",
       "error invalid type: string \"bound\", expected struct ConnectProjectBindingState at line 1 column 7"},
  };
  // The input is streamed after the check because many rows expect similar messages and the text
  // tells which one failed.
  for (const auto& c : binding) EXPECT_EQ(read_outcome<ConnectProjectBindingState>(c.text), c.expected) << c.text;

  // Keys may come in any order on input; the last row shows them written back in record order. A
  // missing status is noticed once the object has ended, hence column 33, the closing brace of
  // that input.
  const Case session[] = {
      {"[null,\"idle\",null,null,null,null]", "ok " + idle_nulls},
      {"{\"sessionId\":\"connect-session-1\"}", "error missing field `status` at line 1 column 33"},
      // The status is the second position: a leading status leaves null there.
      {"[\"idle\",null,null,null,null,null]", "error invalid type: null, expected a string at line 1 column 12"},
      {"[]", "error invalid length 0, expected struct ConnectIterationSessionState with 6 elements at line 1 column 2"},
      {"{\"status\":\"running\",\"note\":\"n\",\"lastAction\":\"awaiting_launch\",\"startedAt\":\"1\",\"updatedAt\":\"2\","
       "\"sessionId\":\"s\"}",
       "ok {\"sessionId\":\"s\",\"status\":\"running\",\"startedAt\":\"1\",\"updatedAt\":\"2\","
       "\"lastAction\":\"awaiting_launch\",\"note\":\"n\"}"},
  };
  for (const auto& c : session) EXPECT_EQ(read_outcome<ConnectIterationSessionState>(c.text), c.expected) << c.text;
}

// These records have more required fields than the binding, so the tables look at which one is
// reported and when reading stops.
TEST(ConnectSubRecords, SummarySnapshotCapabilityFromText) {
  // Unlike updatedAt and summary, details must be present and must be a list: null is refused
  // there, and an empty list is accepted. A wrong element is reported at its own place, column 35
  // for the 1 in ["a",1]. The array form needs its four positions even where the value is null.
  const Case summary[] = {
      {"{\"status\":\"passed\",\"details\":[]}",
       "ok {\"status\":\"passed\",\"updatedAt\":null,\"summary\":null,\"details\":[]}"},
      {"[\"passed\",null,null,[]]", "ok {\"status\":\"passed\",\"updatedAt\":null,\"summary\":null,\"details\":[]}"},
      {"[\"passed\",null,null]",
       "error invalid length 3, expected struct ConnectValidationSummaryState with 4 elements at line 1 column 20"},
      {"{\"status\":\"passed\",\"details\":null}",
       "error invalid type: null, expected a sequence at line 1 column 33"},
      {"{\"status\":\"passed\",\"details\":[\"a\",1]}",
       "error invalid type: integer `1`, expected a string at line 1 column 35"},
      {"{\"status\":\"passed\"}", "error missing field `details` at line 1 column 19"},
      {"{\"details\":[]}", "error missing field `status` at line 1 column 14"},
  };
  for (const auto& c : summary) EXPECT_EQ(read_outcome<ConnectValidationSummaryState>(c.text), c.expected) << c.text;

  // Four of the five required snapshot fields, without the outer braces, so that rows can append
  // engine and status. It is 55 characters long, and changing it moves the column expected in the
  // duplicate engine row.
  const std::string snap = "\"id\":\"s\",\"label\":\"L\",\"createdAt\":\"1\",\"trigger\":\"manual\"";
  // The engine is null here whether the input left it out or gave null, so both accepted rows
  // share this text.
  const std::string snap_out =
      "{\"id\":\"s\",\"label\":\"L\",\"createdAt\":\"1\",\"trigger\":\"manual\",\"engine\":null,\"status\":\"captured\"}";
  // A null still counts as a value seen: engine given as null and then as "godot" is a duplicate.
  // The brace and snap take 56 columns, and the second "engine" key ends at 79. The row without id
  // also lacks status, and the earlier field in record order is the one named. With createdAt as
  // 42, reading ends at that value, before the absent trigger and status could matter.
  const Case snapshot[] = {
      {"{" + snap + ",\"status\":\"captured\"}", "ok " + snap_out},
      {"{" + snap + ",\"engine\":null,\"status\":\"captured\"}", "ok " + snap_out},
      {"{" + snap + ",\"engine\":null,\"engine\":\"godot\"}", "error duplicate field `engine` at line 1 column 79"},
      {"{\"label\":\"L\",\"createdAt\":\"1\",\"trigger\":\"manual\"}", "error missing field `id` at line 1 column 48"},
      {"{\"id\":\"s\",\"label\":\"L\",\"createdAt\":42}",
       "error invalid type: integer `42`, expected a string at line 1 column 36"},
      {"[\"s\",\"L\",\"1\",\"manual\",null]",
       "error invalid length 5, expected struct ConnectSnapshotState with 6 elements at line 1 column 27"},
      {"null", "error invalid type: null, expected struct ConnectSnapshotState at line 1 column 4"},
  };
  for (const auto& c : snapshot) EXPECT_EQ(read_outcome<ConnectSnapshotState>(c.text), c.expected) << c.text;

  // The three fields are all required. An unknown key is skipped together with its nested value,
  // as icon is, and does not reappear in the output. A fourth array element is an error at column
  // 14, where "d" opens.
  const Case capability[] = {
      {"{\"id\":\"a\",\"label\":\"b\"}", "error missing field `summary` at line 1 column 22"},
      {"{\"id\":\"a\",\"label\":\"b\",\"summary\":\"c\",\"icon\":{\"x\":[1]}}",
       "ok {\"id\":\"a\",\"label\":\"b\",\"summary\":\"c\"}"},
      {"[\"a\",\"b\",\"c\"]", "ok {\"id\":\"a\",\"label\":\"b\",\"summary\":\"c\"}"},
      {"[\"a\",\"b\",\"c\",\"d\"]", "error trailing characters at line 1 column 14"},
  };
  for (const auto& c : capability) EXPECT_EQ(read_outcome<ProjectCapability>(c.text), c.expected) << c.text;
}

// Parsed values collapse repeated keys to the last and visit keys in byte order.
TEST(ConnectSubRecords, FromParsedValues) {
  // Messages carry no line or column on this path, since a parsed value has no position in a text.
  // The row with status given twice succeeds here, with "bound" replacing the null, although
  // reading a repeated status straight from text is a duplicate error.
  const Case binding[] = {
      {"{\"status\":\"bound\"}", "ok " + bound_nulls},
      {"{\"status\":null,\"status\":\"bound\"}", "ok " + bound_nulls},
      {"\"bound\"", "error invalid type: string \"bound\", expected struct ConnectProjectBindingState"},
      {"{\"Status\":\"bound\"}", "error missing field `status`"},
      {"{\"status\":null}", "error invalid type: null, expected a string"},
      // `engine` sorts before `status`: its fault is the one reported.
      {"{\"status\":1,\"engine\":2}", "error invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : binding) EXPECT_EQ(value_outcome<ConnectProjectBindingState>(c.text), c.expected) << c.text;

  // An overlong array is worded differently from the text path: the length 5 is named, where text
  // reading reports trailing characters.
  EXPECT_EQ(value_outcome<ConnectValidationSummaryState>("[\"passed\",null,null,[],5]"),
            "error invalid length 5, expected fewer elements in array");
  // A short array keeps the wording of the text path, only without the position.
  EXPECT_EQ(value_outcome<ConnectValidationSummaryState>("[\"passed\",null,null]"),
            "error invalid length 3, expected struct ConnectValidationSummaryState with 4 elements");
  EXPECT_EQ(value_outcome<ConnectIterationSessionState>("[null,\"idle\",null,null,null,null]"), "ok " + idle_nulls);
  // The engine is absent as well, but being optional it is not reported.
  EXPECT_EQ(value_outcome<ConnectSnapshotState>("{\"id\":\"s\",\"label\":\"L\",\"createdAt\":\"1\",\"trigger\":\"t\"}"),
            "error missing field `status`");

  // Gives the named functions below a parsed value to work on. Its texts must be valid JSON, as
  // the parse result is unwrapped without a check.
  const auto parsed = [](std::string_view text) { return parse_json_value(text, TextForm::Text).value(); };
  EXPECT_EQ(binding_state_from_json_value(parsed("{\"status\":\"bound\"}")).value().status, "bound");
  // The error is the bare message, without the "error " prefix that value_outcome adds. Each named
  // function names its own struct in the text, which would show a function wired to the wrong
  // record.
  EXPECT_EQ(binding_state_from_json_value(parsed("7")).error(),
            "invalid type: integer `7`, expected struct ConnectProjectBindingState");
  EXPECT_EQ(iteration_session_from_json_value(parsed("true")).error(),
            "invalid type: boolean `true`, expected struct ConnectIterationSessionState");
  EXPECT_EQ(validation_summary_from_json_value(parsed("null")).error(),
            "invalid type: null, expected struct ConnectValidationSummaryState");
  // An empty array is a list of the right kind but the wrong length, so the complaint is about 0
  // elements and not about the type.
  EXPECT_EQ(connect_snapshot_from_json_value(parsed("[]")).error(),
            "invalid length 0, expected struct ConnectSnapshotState with 6 elements");
}

TEST(ConnectSubRecords, MemberWriters) {
  ConnectProjectBindingState binding;
  binding.status = "bound";
  binding.engine = "godot";
  ConnectValidationSummaryState summary;
  summary.status = "warning";
  summary.summary = "s";
  summary.details = {"a", "b"};
  // Filled by position: "0" is createdAt, the nullopt is the engine and "captured" the status.
  const ConnectSnapshotState snapshot{"i", "l", "0", "manual", std::nullopt, "captured"};
  // The quotes inside the summary show that escaping also applies to records nested in a list.
  const ProjectCapability capability{"c", "C", "does \"c\""};

  // Writes the five members into one object, in the same order for both layouts. The flag switches
  // between filled and empty input, except for the session, which stays absent in both cases. The
  // field writers add a key and its value to an object that is already open, so begin_object has
  // to come first and end_object before the text is taken.
  const auto all_members = [&](json::Layout layout, bool present) {
    json::Writer w(layout);
    w.begin_object();
    serialize_binding_field(w, present ? std::optional(binding) : std::nullopt);
    serialize_iteration_session_field(w, std::nullopt);
    serialize_validation_summary_field(w, present ? std::optional(summary) : std::nullopt);
    serialize_snapshots_field(w, present ? std::vector{snapshot} : std::vector<ConnectSnapshotState>{});
    serialize_capabilities_field(w, present ? std::vector{capability} : std::vector<ProjectCapability>{});
    w.end_object();
    return w.take();
  };

  // Absent records keep their key with null, and empty lists keep theirs with [].
  EXPECT_EQ(all_members(json::Layout::Compact, false),
            "{\"connectProjectBinding\":null,\"connectIterationSession\":null,\"connectValidationSummary\":null,"
            "\"connectSnapshots\":[],\"capabilities\":[]}");
  EXPECT_EQ(all_members(json::Layout::Compact, true),
            "{\"connectProjectBinding\":{\"status\":\"bound\",\"engine\":\"godot\",\"localRootPath\":null,"
            "\"connectMode\":null,\"projectSource\":null,\"lastUpdatedAt\":null,\"lastError\":null},"
            "\"connectIterationSession\":null,"
            "\"connectValidationSummary\":{\"status\":\"warning\",\"updatedAt\":null,\"summary\":\"s\","
            "\"details\":[\"a\",\"b\"]},"
            "\"connectSnapshots\":[{\"id\":\"i\",\"label\":\"l\",\"createdAt\":\"0\",\"trigger\":\"manual\","
            "\"engine\":null,\"status\":\"captured\"}],"
            "\"capabilities\":[{\"id\":\"c\",\"label\":\"C\",\"summary\":\"does \\\"c\\\"\"}]}");
  // An empty list stays on one line in the pretty layout, with no break between its brackets.
  EXPECT_EQ(all_members(json::Layout::Pretty, false),
            "{\n"
            "  \"connectProjectBinding\": null,\n"
            "  \"connectIterationSession\": null,\n"
            "  \"connectValidationSummary\": null,\n"
            "  \"connectSnapshots\": [],\n"
            "  \"capabilities\": []\n"
            "}");
  // Each level of nesting adds two spaces: a binding key sits at four, a key of a listed snapshot
  // at six. There is no newline after the last brace.
  EXPECT_EQ(all_members(json::Layout::Pretty, true),
            "{\n"
            "  \"connectProjectBinding\": {\n"
            "    \"status\": \"bound\",\n"
            "    \"engine\": \"godot\",\n"
            "    \"localRootPath\": null,\n"
            "    \"connectMode\": null,\n"
            "    \"projectSource\": null,\n"
            "    \"lastUpdatedAt\": null,\n"
            "    \"lastError\": null\n"
            "  },\n"
            "  \"connectIterationSession\": null,\n"
            "  \"connectValidationSummary\": {\n"
            "    \"status\": \"warning\",\n"
            "    \"updatedAt\": null,\n"
            "    \"summary\": \"s\",\n"
            "    \"details\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  },\n"
            "  \"connectSnapshots\": [\n"
            "    {\n"
            "      \"id\": \"i\",\n"
            "      \"label\": \"l\",\n"
            "      \"createdAt\": \"0\",\n"
            "      \"trigger\": \"manual\",\n"
            "      \"engine\": null,\n"
            "      \"status\": \"captured\"\n"
            "    }\n"
            "  ],\n"
            "  \"capabilities\": [\n"
            "    {\n"
            "      \"id\": \"c\",\n"
            "      \"label\": \"C\",\n"
            "      \"summary\": \"does \\\"c\\\"\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // What is written reads back the same.
  const auto text = write_compact(summary);
  // The unset updatedAt goes out as null and must come back as unset for the two to compare equal.
  EXPECT_EQ(read_json_record<ConnectValidationSummaryState>(text, TextForm::Text).value(), summary);
}

TEST(ConnectSubRecords, BindingFieldIndex) {
  // An index is the field's place in record order, the same order the array form uses. 7, one past
  // the last field, stands for an unknown key. The match is exact: other case, a trailing space,
  // the empty key and the session's sessionId all give 7.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"status", 0},        {"engine", 1},     {"localRootPath", 2}, {"connectMode", 3}, {"projectSource", 4},
      {"lastUpdatedAt", 5}, {"lastError", 6},  {"", 7},              {"Status", 7},      {"sessionId", 7},
      {"status ", 7},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(binding_state_field_index(key), index) << key;
}

}  // namespace
}  // namespace didazur::records
