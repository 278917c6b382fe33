// The hosted service's app and build lists, one app, and the source reply.

#include <gtest/gtest.h>

#include "records/hosted_project_lists.hpp"
#include "records/outcome.hpp"

namespace didazur::records {
namespace {

using testing::read_outcome;

// One table row: text goes through the reader, and expected is the complete outcome line, either
// "ok " plus the record written back compactly or "error " plus the message with its position.
struct Case {
  std::string text;
  std::string expected;
};

// A record read from nothing but its id still writes all seven keys, with null for the six that
// were absent. Several rows share this text, so it must follow the key order the record is written
// in.
const std::string app_a_nulls =
    "{\"id\":\"a\",\"name\":null,\"publicPath\":null,\"deployedUrl\":null,\"generationTier\":null,"
    "\"updatedAt\":null,\"gameConfig\":null}";

// Missing keys, nulls and the array form must all end in the same record. Unknown keys are
// skipped, and names are matched with their case, so "ID" counts as unknown and id is then
// reported missing.
TEST(HostedProjectLists, AppList) {
  // Columns count bytes from 1 and point at the last byte consumed. The wrapper takes 10 bytes and
  // the record's key with its colon 6 more, so the 5 in the bad id row is at column 17. A bad byte
  // in name fails at the closing quote, while the same byte under the unknown key owner is skipped
  // unchecked. In the full row, gameConfig comes back with its keys sorted, a before engine.
  const Case cases[] = {
      {"{\"items\":[]}", "ok {\"items\":[]}"},
      {"{\"items\":[{\"id\":\"a\"}]}", "ok {\"items\":[" + app_a_nulls + "]}"},
      {"{\"items\":[[\"a\",null,null,null,null,null,null]]}", "ok {\"items\":[" + app_a_nulls + "]}"},
      {"{\"items\":[{\"id\":\"a\",\"gameConfig\":null}]}", "ok {\"items\":[" + app_a_nulls + "]}"},
      {"{\"items\":[[\"a\"]]}",
       "error invalid length 1, expected struct ApiAppRecord with 7 elements at line 1 column 15"},
      {"{\"items\":[{\"id\":5}]}", "error invalid type: integer `5`, expected a string at line 1 column 17"},
      {"{\"items\":[{\"name\":\"x\"}]}", "error missing field `id` at line 1 column 22"},
      {"{\"items\":[{\"id\":\"a\"},true]}",
       "error invalid type: boolean `true`, expected struct ApiAppRecord at line 1 column 25"},
      {"{\"items\":[{\"id\":\"a\",\"name\":\"\xFF\"}]}", "error invalid unicode code point at line 1 column 30"},
      {"{\"items\":[{\"id\":\"a\",\"owner\":\"\xFF\"}]}", "ok {\"items\":[" + app_a_nulls + "]}"},
      {"{\"items\":[{\"ID\":\"a\"}]}", "error missing field `id` at line 1 column 20"},
      {"[[]]", "ok {\"items\":[]}"},
      {"{\"items\":[{\"id\":\"a\",\"name\":\"N\",\"publicPath\":\"/p\",\"deployedUrl\":\"https://x\","
       "\"generationTier\":\"game\",\"updatedAt\":\"2024\",\"gameConfig\":{\"engine\":\"godot\",\"a\":[1,2.5]}}]}",
       "ok {\"items\":[{\"id\":\"a\",\"name\":\"N\",\"publicPath\":\"/p\",\"deployedUrl\":\"https://x\","
       "\"generationTier\":\"game\",\"updatedAt\":\"2024\",\"gameConfig\":{\"a\":[1,2.5],\"engine\":\"godot\"}}]}"},
      // Any JSON value is a game configuration.
      {"{\"items\":[{\"id\":\"a\",\"gameConfig\":\"text\"},{\"id\":\"b\",\"gameConfig\":[1]}]}",
       "ok {\"items\":[{\"id\":\"a\",\"name\":null,\"publicPath\":null,\"deployedUrl\":null,\"generationTier\":null,"
       "\"updatedAt\":null,\"gameConfig\":\"text\"},{\"id\":\"b\",\"name\":null,\"publicPath\":null,"
       "\"deployedUrl\":null,\"generationTier\":null,\"updatedAt\":null,\"gameConfig\":[1]}]}"},
  };
  for (const auto& c : cases) {
    // The input is streamed into the failure message because the rows share this one assertion and
    // would otherwise be hard to tell apart.
    EXPECT_EQ(read_outcome<ApiAppList>(c.text), c.expected) << c.text;
  }
}

TEST(HostedProjectLists, BuildListAndSingleRecords) {
  // Builds an array one value too long for the 12 positions: "b" followed by twelve nulls.
  std::string thirteen = "[\"b\"";
  for (int i = 0; i < 12; ++i) thirteen += ",null";
  thirteen += "]";
  // The opening bracket and "b" take 4 bytes and eleven nulls with their commas 55, which fills
  // the record at byte 59. The comma is byte 60, so the extra value starts at column 61, where the
  // read stops.
  EXPECT_EQ(read_outcome<ApiBuildRecord>(thirteen), "error trailing characters at line 1 column 61");
  // In the array form an optional field still needs its place. Ten values are left off here and
  // the read fails, although the same fields may be absent as keys.
  EXPECT_EQ(read_outcome<ApiBuildRecord>("[\"b\",null]"),
            "error invalid length 2, expected struct ApiBuildRecord with 12 elements at line 1 column 10");
  // The second item is at fault, and the position is its own closing brace rather than the end of
  // the list: 21 bytes come before it and it is 17 long.
  EXPECT_EQ(read_outcome<ApiBuildList>("{\"items\":[{\"id\":\"b\"},{\"projectId\":\"p\"}]}"),
            "error missing field `id` at line 1 column 38");
  EXPECT_EQ(read_outcome<ApiBuildList>("{\"items\":[{\"id\":\"b\"},{\"id\":\"c\",\"status\":1}]}"),
            "error invalid type: integer `1`, expected a string at line 1 column 41");
  // An optional string may be null or absent, but another type is still an error.
  EXPECT_EQ(read_outcome<ApiBuildList>("{\"items\":[{\"id\":\"b\",\"artifactRef\":false}]}"),
            "error invalid type: boolean `false`, expected a string at line 1 column 39");
  // UserLaunchUrl differs from the real key only in its first letter, so it is dropped silently
  // and userLaunchUrl stays null.
  EXPECT_EQ(read_outcome<ApiBuildRecord>("{\"id\":\"b\",\"UserLaunchUrl\":\"x\",\"url\":\"u\"}"),
            "ok {\"id\":\"b\",\"projectId\":null,\"appName\":null,\"status\":null,\"generationTier\":null,"
            "\"publicPath\":null,\"createdAt\":null,\"updatedAt\":null,\"url\":\"u\",\"userLaunchUrl\":null,"
            "\"artifactRef\":null,\"gameConfig\":null}");
  // The message carries the bare template name, without the item type.
  EXPECT_EQ(read_outcome<ApiListResponse<ApiBuildRecord>>("5"),
            "error invalid type: integer `5`, expected struct ApiListResponse at line 1 column 1");
  // The noun follows the count: "1 element" here, but "12 elements" for a build.
  EXPECT_EQ(read_outcome<ApiListResponse<ApiBuildRecord>>("[]"),
            "error invalid length 0, expected struct ApiListResponse with 1 element at line 1 column 2");

  // The single key is required: absent and null both fail, each with its own message. An empty
  // string passes, so a caller that needs a usable address has to check for that itself.
  EXPECT_EQ(read_outcome<DirectSourceDownloadResponse>("{}"), "error missing field `downloadUrl` at line 1 column 2");
  EXPECT_EQ(read_outcome<DirectSourceDownloadResponse>("{\"downloadUrl\":null}"),
            "error invalid type: null, expected a string at line 1 column 19");
  EXPECT_EQ(read_outcome<DirectSourceDownloadResponse>("{\"downloadUrl\":\"\"}"), "ok {\"downloadUrl\":\"\"}");
  EXPECT_EQ(read_outcome<DirectSourceDownloadResponse>("[]"),
            "error invalid length 0, expected struct DirectSourceDownloadResponse with 1 element at line 1 column 2");
}

// The list reply's object, items and the record take three of 127 levels.
TEST(HostedProjectLists, GameConfigNesting) {
  // Nests depth empty arrays as the configuration; the brackets are balanced, so only the depth
  // can make the read fail.
  const auto list_with_depth = [](int depth) {
    return "{\"items\":[{\"id\":\"a\",\"gameConfig\":" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  // 124 arrays on top of the 3 outer levels make exactly 127, the deepest accepted. Only the "ok "
  // prefix is compared, since the rest merely repeats the brackets.
  EXPECT_EQ(read_outcome<ApiAppList>(list_with_depth(124)).substr(0, 3), "ok ");
  // Repeats the text before the first bracket so the failing column can be computed: the error is
  // reported at the 125th opening bracket, the 128th level.
  const std::string prefix = "{\"items\":[{\"id\":\"a\",\"gameConfig\":";
  EXPECT_EQ(read_outcome<ApiAppList>(list_with_depth(125)),
            "error recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 125));
  // Without the list around it the record takes a single level, so the configuration may go two
  // levels deeper, to 126.
  const auto app_with_depth = [](int depth) {
    return "{\"id\":\"a\",\"gameConfig\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(read_outcome<ApiAppRecord>(app_with_depth(126)).substr(0, 3), "ok ");
  // The text before the brackets is 23 bytes long, so the 127th bracket sits at column 150.
  EXPECT_EQ(read_outcome<ApiAppRecord>(app_with_depth(127)), "error recursion limit exceeded at line 1 column 150");
}

TEST(HostedProjectLists, FieldIndexes) {
  struct IndexCase {
    // A view carries its own length, which lets one row hold a key with a NUL byte inside it.
    std::string_view key;
    std::size_t app;
    std::size_t build;
  };
  // A key the record lacks gets the field count as its index: 7 for an app, 12 for a build. Shared
  // keys may sit at different places, as updatedAt does at 5 and 7. The last rows are near misses:
  // an empty key, changed case, a trailing space and a trailing NUL.
  const IndexCase cases[] = {
      {"id", 0, 0},           {"name", 1, 12},        {"publicPath", 2, 5},  {"deployedUrl", 3, 12},
      {"generationTier", 4, 4}, {"updatedAt", 5, 7},  {"gameConfig", 6, 11}, {"projectId", 7, 1},
      {"appName", 7, 2},      {"status", 7, 3},       {"createdAt", 7, 6},   {"url", 7, 8},
      {"userLaunchUrl", 7, 9}, {"artifactRef", 7, 10}, {"", 7, 12},          {"ID", 7, 12},
      {"gameconfig", 7, 12},  {"id ", 7, 12},         {std::string_view("id\0", 3), 7, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_record_field_index(c.key), c.app) << c.key;
    EXPECT_EQ(build_record_field_index(c.key), c.build) << c.key;
  }
}

}  // namespace
}  // namespace didazur::records
