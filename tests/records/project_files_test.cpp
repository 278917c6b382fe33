// The project manifest, a project's runtime metadata and the active project.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/active_project_context.hpp"
#include "records/local_project_manifest.hpp"
#include "records/outcome.hpp"
#include "records/runtime_metadata.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;

// A row pairs an input with its complete outcome line, so a changed message or column fails just
// as a changed value does.
struct Case {
  std::string text;
  std::string expected;
};

// Fixes the form to Text for this file, where the shared helper would default to Bytes.
template <class R>
std::string read_text(std::string_view text) {
  return read_outcome<R>(text, TextForm::Text);
}

// The six required keys of a manifest; `extra` goes before the closing brace.
std::string manifest(std::string_view extra = "") {
  // The caller's extra must bring its own leading comma, because it is pasted directly after the
  // last required value. An empty extra leaves the minimal valid manifest.
  return "{\"manifestVersion\":2,\"projectId\":\"p\",\"name\":\"n\",\"localPath\":\"/l\",\"downloadedAtEpochSec\":5,"
         "\"capabilities\":[]" +
         std::string(extra) + "}";
}

// The outcome of the minimal manifest: the 22 keys in declared order, with null for absent
// optional ones. connectSnapshots is the exception; it was absent too but comes out as an empty
// list.
const std::string manifest_read =
    "ok {\"manifestVersion\":2,\"projectId\":\"p\",\"buildId\":null,\"name\":\"n\",\"generationTier\":null,"
    "\"engine\":null,\"deliveryMode\":null,\"connectMode\":null,\"projectSource\":null,\"templateId\":null,"
    "\"starterIntent\":null,\"localPath\":\"/l\",\"publicPath\":null,\"deployedUrl\":null,\"userLaunchUrl\":null,"
    "\"downloadedAtEpochSec\":5,\"lastLaunchedAtEpochSec\":null,\"connectProjectBinding\":null,"
    "\"connectIterationSession\":null,\"connectValidationSummary\":null,\"connectSnapshots\":[],\"capabilities\":[]}";

// The position of an error reported just after the last byte of `prefix_through_value`.
std::string at(std::string_view prefix_through_value) {
  // Columns start at 1, so the byte length of the prefix is the column of its last byte. This
  // holds only while the prefix has no line break.
  return " at line 1 column " + std::to_string(prefix_through_value.size());
}

// The array form of the first `given` values.
std::string first_values(const std::vector<std::string>& values, std::size_t given) {
  // given must not exceed the number of values, as the loop indexes without a check. Zero gives
  // "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < given; ++i) text += (i ? "," : "") + values[i];
  return text + "]";
}

// What the array form of `given` values of a 22-position record reads as:
// `read` for 22, "trailing characters" after the first byte of a 23rd value,
// else the invalid length with `count`.
std::string array_outcome(std::string_view name, std::size_t given, std::size_t count, std::string_view text,
                          std::string_view read) {
  // A full array is the only length that succeeds, so the caller's expected text is returned as it
  // is.
  if (given == 22) return std::string(read);
  // The 23rd value must be null for this sum to hold: its four letters and the closing bracket are
  // the last five bytes, so its first letter is at size minus 4.
  if (given == 23) return "error trailing characters at line 1 column " + std::to_string(text.size() - 4);
  // count is passed separately from given because a record with defaulted positions can report a
  // higher number than it was handed.
  return "error invalid length " + std::to_string(count) + ", expected struct " + std::string(name) +
         " with 22 elements at line 1 column " + std::to_string(text.size());
}

TEST(ProjectFiles, ManifestObjectForm) {
  const std::string m = manifest();
  // The manifest without its closing brace. Rows add the failing piece to it and measure the
  // result, which keeps their columns right if the base text changes.
  const std::string m_open = m.substr(0, m.size() - 1);
  const Case cases[] = {
      {m, manifest_read},
      {manifest(",\"buildId\":null,\"connectProjectBinding\":null,\"previewUrl\":\"x\",\"runtimePort\":[1]"),
       manifest_read},
      {manifest(",\"ProjectId\":\"q\""), manifest_read},
      {manifest(",\"connectSnapshots\":null"),
       "error invalid type: null, expected a sequence" + at(m_open + ",\"connectSnapshots\":null")},
      {"{\"manifestVersion\":2,\"localPath\":\"/l\"}", "error missing field `projectId` at line 1 column 38"},
      {"{\"manifestVersion\":2,\"projectId\":\"p\",\"name\":\"n\",\"localPath\":\"/l\",\"downloadedAtEpochSec\":5}",
       "error missing field `capabilities` at line 1 column 90"},
      {manifest(",\"buildId\":null,\"buildId\":\"b\""),
       "error duplicate field `buildId`" + at(m_open + ",\"buildId\":null,\"buildId\"")},
      {"{\"manifestVersion\":256}", "error invalid value: integer `256`, expected u8 at line 1 column 22"},
      {"{\"manifestVersion\":-1}", "error invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {"{\"manifestVersion\":0,\"downloadedAtEpochSec\":1.5}",
       "error invalid type: floating point `1.5`, expected i64 at line 1 column 47"},
      {"{\"manifestVersion\":255,\"downloadedAtEpochSec\":\"5\"}",
       "error invalid type: string \"5\", expected i64 at line 1 column 49"},
      {"42", "error invalid type: integer `42`, expected struct LocalProjectManifest at line 1 column 2"},
      // A nested fault wins over a missing key and keeps its own position.
      {"{\"connectProjectBinding\":{}}", "error missing field `status` at line 1 column 27"},
      {"{\"connectProjectBinding\":\"bound\"}",
       "error invalid type: string \"bound\", expected struct ConnectProjectBindingState at line 1 column 32"},
      {"{\"connectSnapshots\":[null]}",
       "error invalid type: null, expected struct ConnectSnapshotState at line 1 column 25"},
      {"{\"capabilities\":[{\"id\":\"a\",\"label\":\"b\"}]}", "error missing field `summary` at line 1 column 39"},
      {"{\"connectValidationSummary\":{\"status\":\"passed\",\n\"details\":[\"ok\",\nfalse]}}",
       "error invalid type: boolean `false`, expected a string at line 3 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<LocalProjectManifest>(c.text), c.expected) << c.text;

  // Gives the optional keys real values and mixes the forms on purpose: the binding is an object,
  // while the session and the snapshot are arrays inside an object.
  const std::string full = manifest(
      ",\"buildId\":\"b\",\"generationTier\":\"game\",\"engine\":\"godot\",\"deliveryMode\":\"local\","
      "\"connectMode\":\"new_project\",\"projectSource\":\"brelna_starter\",\"templateId\":\"t\",\"starterIntent\":\"i\","
      "\"publicPath\":\"/pp\",\"deployedUrl\":\"https://d\",\"userLaunchUrl\":\"https://u\",\"lastLaunchedAtEpochSec\":-1,"
      "\"connectProjectBinding\":{\"status\":\"bound\"},\"connectIterationSession\":[null,\"idle\",null,null,null,null],"
      "\"connectValidationSummary\":{\"status\":\"unknown\",\"details\":[]},"
      "\"connectSnapshots\":[[\"s\",\"L\",\"1\",\"manual\",null,\"captured\"]]");
  auto read = read_json_record<LocalProjectManifest>(full, TextForm::Text);
  // Must come before the lines below, which take the value without asking again whether the read
  // worked.
  ASSERT_TRUE(read.ok()) << read.error().display();
  // What the hub writes reads back to the same record, pretty or compact.
  EXPECT_EQ(read_json_record<LocalProjectManifest>(write_pretty(read.value()), TextForm::Text).value(), read.value());
  EXPECT_EQ(read_json_record<LocalProjectManifest>(write_compact(read.value()), TextForm::Text).value(), read.value());
  // The timestamp is a signed number, so a negative one is kept and not refused.
  EXPECT_EQ(read.value().last_launched_at_epoch_sec, -1);
  // Trigger is the fourth position of the snapshot's array form, which shows that the nested array
  // was matched by place.
  EXPECT_EQ(read.value().connect_snapshots.at(0).trigger, "manual");
}

// Every length of the array form: the defaulted positions may be left off,
// but `capabilities` is last and required.
TEST(ProjectFiles, ManifestArrayFormAtEveryLength) {
  // 22 valid values in field order and one spare null. The spare is used only at length 23, and
  // its being null is what the column sum in array_outcome relies on.
  const std::vector<std::string> values = {"2",    "\"p\"", "null", "\"n\"", "null", "null", "null", "null",
                                          "null", "null",  "null", "\"\"",  "null", "null", "null", "-5",
                                          "null", "null",  "null", "null",  "[]",   "[]",   "null"};
  const std::string read =
      "ok {\"manifestVersion\":2,\"projectId\":\"p\",\"buildId\":null,\"name\":\"n\",\"generationTier\":null,"
      "\"engine\":null,\"deliveryMode\":null,\"connectMode\":null,\"projectSource\":null,\"templateId\":null,"
      "\"starterIntent\":null,\"localPath\":\"\",\"publicPath\":null,\"deployedUrl\":null,\"userLaunchUrl\":null,"
      "\"downloadedAtEpochSec\":-5,\"lastLaunchedAtEpochSec\":null,\"connectProjectBinding\":null,"
      "\"connectIterationSession\":null,\"connectValidationSummary\":null,\"connectSnapshots\":[],"
      "\"capabilities\":[]}";
  for (std::size_t given = 0; given <= 23; ++given) {
    const std::string text = first_values(values, given);
    // The reported count is the first absent position without a default, not the number of values
    // given. With 7 values, positions 7 to 10 are filled in and the read fails at localPath, so it
    // says 11. With 17 values, positions 17 to 20 are filled in and it fails at capabilities, so
    // it says 21. Up to 5 values, and from 12 to 16, the next position has no default and the
    // count equals given.
    const std::size_t count = given <= 5 ? given : given <= 11 ? 11 : given <= 16 ? given : 21;
    EXPECT_EQ(read_text<LocalProjectManifest>(text), array_outcome("LocalProjectManifest", given, count, text, read))
        << text;
  }
  // A default covers an absent position, not a null one. Here null stands in the place of
  // connectSnapshots, at bytes 94 to 97, and is refused just as it is under the key.
  EXPECT_EQ(read_text<LocalProjectManifest>("[2,\"p\",null,\"n\",null,null,null,null,null,null,null,\"/l\",null,null,"
                                            "null,0,null,null,null,null,null,[]]"),
            "error invalid type: null, expected a sequence at line 1 column 97");
}

TEST(ProjectFiles, RuntimeMetadata) {
  // All three keys may be absent or null in an object, yet the array form needs all three values.
  // A port must fit 16 bits: 65535 passes and 70000 fails. Text that looks like a number is not
  // converted. After a complete record only white space may follow, so the second object is
  // reported at its opening brace, column 17.
  const Case cases[] = {
      {"{\n  \"runtime\": \"godot-2d\"\n}", "ok {\"runtime\":\"godot-2d\",\"start\":null,\"port\":null}"},
      {"{}", "ok {\"runtime\":null,\"start\":null,\"port\":null}"},
      {"{\"port\":65535}", "ok {\"runtime\":null,\"start\":null,\"port\":65535}"},
      {"{\"port\":null}", "ok {\"runtime\":null,\"start\":null,\"port\":null}"},
      {"{\"port\":70000}", "error invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {"{\"port\":\"5173\"}", "error invalid type: string \"5173\", expected u16 at line 1 column 14"},
      {"[\"static-site\",\"npm run dev\",5173]",
       "ok {\"runtime\":\"static-site\",\"start\":\"npm run dev\",\"port\":5173}"},
      {"[\"static-site\"]", "error invalid length 1, expected struct RuntimeMetadata with 3 elements at line 1 column 15"},
      {"{\"port\":1,\"port\":2}", "error duplicate field `port` at line 1 column 16"},
      {"{\"runtime\":\"x\"} {}", "error trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<RuntimeMetadata>(c.text), c.expected) << c.text;
}

TEST(ProjectFiles, ActiveProject) {
  // Written without braces so that rows can put further keys after it. connectSnapshots is left
  // out deliberately, since the first use of this text shows that the key is required here, unlike
  // in a manifest.
  const std::string base =
      "\"projectId\":\"p\",\"name\":\"n\",\"localPath\":\"\",\"activatedAtEpochSec\":-1,\"capabilities\":[]";
  // previewUrl is plain text to the reader, so a value that is no URL comes back unchanged, and
  // 65535 is the highest port that fits.
  const std::string read_base =
      "ok {\"projectId\":\"p\",\"buildId\":null,\"name\":\"n\",\"generationTier\":null,\"engine\":null,"
      "\"deliveryMode\":null,\"connectMode\":null,\"projectSource\":null,\"templateId\":null,\"starterIntent\":null,"
      "\"localPath\":\"\",\"publicPath\":null,\"previewUrl\":\"not a url\",\"runtimeKind\":null,\"runtimeStart\":null,"
      "\"runtimePort\":65535,\"activatedAtEpochSec\":-1,\"connectProjectBinding\":null,"
      "\"connectIterationSession\":null,\"connectValidationSummary\":null,\"connectSnapshots\":[],\"capabilities\":[]}";
  // Repeating the unknown key x is accepted, while repeating runtimePort is an error even after a
  // null. The missing key is chosen by declared order and not by the order of the input: with
  // capabilities, projectId and localPath given, name is reported first. A duplicate inside the
  // session is found at the second status, column 52 of the whole text.
  const Case cases[] = {
      {"{}", "error missing field `projectId` at line 1 column 2"},
      {"{" + base + "}", "error missing field `connectSnapshots` at line 1 column 86"},
      {"{" + base + ",\"connectSnapshots\":[],\"previewUrl\":\"not a url\",\"runtimePort\":65535,\"x\":1,\"x\":2}",
       read_base},
      {"{\"capabilities\":[],\"projectId\":\"p\",\"localPath\":\"/l\"}", "error missing field `name` at line 1 column 52"},
      {"{\"connectSnapshots\":null}", "error invalid type: null, expected a sequence at line 1 column 24"},
      {"{\"capabilities\":null}", "error invalid type: null, expected a sequence at line 1 column 20"},
      {"{\"activatedAtEpochSec\":null}", "error invalid type: null, expected i64 at line 1 column 27"},
      {"{\"runtimePort\":65536}", "error invalid value: integer `65536`, expected u16 at line 1 column 20"},
      {"{\"runtimePort\":-1}", "error invalid value: integer `-1`, expected u16 at line 1 column 17"},
      {"{\"runtimePort\":null,\"runtimePort\":1}", "error duplicate field `runtimePort` at line 1 column 33"},
      {"{\"projectID\":\"p\",\"name\":\"n\",\"localPath\":\"\",\"activatedAtEpochSec\":1,\"connectSnapshots\":[],"
       "\"capabilities\":[]}",
       "error missing field `projectId` at line 1 column 107"},
      {"42", "error invalid type: integer `42`, expected struct ActiveProjectContext at line 1 column 2"},
      {"{\"connectIterationSession\":{\"status\":\"idle\",\"status\":\"x\"}}",
       "error duplicate field `status` at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<ActiveProjectContext>(c.text), c.expected) << c.text;

  // No position has a default: every length short of 22 names its count.
  const std::vector<std::string> values = {"\"p\"", "null", "\"n\"",  "null", "null", "null", "null", "null",
                                          "null",  "null", "\"/l\"", "null", "null", "null", "null", "null",
                                          "0",     "null", "null",   "null", "[]",   "[]",   "null"};
  const std::string read =
      "ok {\"projectId\":\"p\",\"buildId\":null,\"name\":\"n\",\"generationTier\":null,\"engine\":null,"
      "\"deliveryMode\":null,\"connectMode\":null,\"projectSource\":null,\"templateId\":null,\"starterIntent\":null,"
      "\"localPath\":\"/l\",\"publicPath\":null,\"previewUrl\":null,\"runtimeKind\":null,\"runtimeStart\":null,"
      "\"runtimePort\":null,\"activatedAtEpochSec\":0,\"connectProjectBinding\":null,"
      "\"connectIterationSession\":null,\"connectValidationSummary\":null,\"connectSnapshots\":[],\"capabilities\":[]}";
  // Runs from the empty array to one value too many, so the lengths on both sides of 22 are
  // covered.
  for (std::size_t given = 0; given <= 23; ++given) {
    const std::string text = first_values(values, given);
    // given is passed for the count as well, because nothing is filled in. At 20 values this read
    // stops at connectSnapshots and says 20, where a manifest of that length says 21.
    EXPECT_EQ(read_text<ActiveProjectContext>(text), array_outcome("ActiveProjectContext", given, given, text, read))
        << text;
  }
}

TEST(ProjectFiles, FieldIndexes) {
  // An index is the place of the key in the declared order, the same order the array form uses, so
  // moving a field changes both.
  EXPECT_EQ(manifest_field_index("manifestVersion"), 0u);
  EXPECT_EQ(manifest_field_index("localPath"), 11u);
  EXPECT_EQ(manifest_field_index("downloadedAtEpochSec"), 15u);
  EXPECT_EQ(manifest_field_index("capabilities"), 21u);
  // 22 is the field count and stands for "no such key". previewUrl belongs to the active project
  // only, where it has index 12.
  EXPECT_EQ(manifest_field_index("previewUrl"), 22u);
  EXPECT_EQ(manifest_field_index(""), 22u);
  EXPECT_EQ(active_project_field_index("projectId"), 0u);
  EXPECT_EQ(active_project_field_index("previewUrl"), 12u);
  EXPECT_EQ(active_project_field_index("runtimePort"), 15u);
  EXPECT_EQ(active_project_field_index("connectSnapshots"), 20u);
  // The reverse case: this key exists only in a manifest.
  EXPECT_EQ(active_project_field_index("manifestVersion"), 22u);
  // Lookup is case sensitive, so a capital first letter is enough to miss the key at index 0.
  EXPECT_EQ(active_project_field_index("ProjectId"), 22u);
}

}  // namespace
}  // namespace didazur::records
