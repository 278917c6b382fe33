// Records read from an already parsed value: one entry per key, members in
// ascending key order, no positions.

#include <gtest/gtest.h>

#include "records/hosted_project_lists.hpp"
#include "records/outcome.hpp"

namespace didazur::records {
namespace {

using testing::Flags;
using testing::Numbers;
using testing::read_outcome;
using testing::Settings;
using testing::value_outcome;

// Builds records from parsed JSON values and pins down the exact text of the result or the error.
// The tables pass a JSON text through value_outcome, which gives one line: "ok " and the record
// written compactly, or "error " and the message. A loop compares that line with the expected one
// and shows the input on a failure. read_outcome reads the text directly for contrast, and the
// last test hands read_record_value values that never were text.
struct Case {
  std::string text;
  std::string expected;
};

TEST(ValueReading, Settings) {
  // An array fills the fields by position, and a short one is reported by the index of the first
  // element that has no default. With ["a"] that is note at index 1, though a missing "note" key
  // just reads as null. With ["a",null] mode is at index 2 but the report says 5: the message
  // names id's position, the length it would have needed to pass.
  const Case cases[] = {
      // A repeated key has collapsed to its last value.
      {"{\"name\":\"a\",\"id\":1,\"id\":2}", "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":8080,\"id\":2}"},
      // Members are visited in key order: "name" is reported before "port".
      {"{\"port\":\"x\",\"name\":5,\"id\":1}", "error invalid type: integer `5`, expected a string"},
      {"[\"a\",null,null,[],1,2]", "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":1,\"id\":2}"},
      {"[\"a\",null,null,[],1,2,3]", "error invalid length 7, expected fewer elements in array"},
      {"[\"a\"]", "error invalid length 1, expected struct Settings with 6 elements"},
      {"[\"a\",null]", "error invalid length 5, expected struct Settings with 6 elements"},
      {"[]", "error invalid length 0, expected struct Settings with 6 elements"},
      {"5", "error invalid type: integer `5`, expected struct Settings"},
      {"null", "error invalid type: null, expected struct Settings"},
      {"\"x\\n\"", "error invalid type: string \"x\\n\", expected struct Settings"},
      {"{\"id\":1}", "error missing field `name`"},
      {"{\"Name\":\"a\",\"id\":1}", "error missing field `name`"},
      {"{\"name\":\"a\",\"id\":1,\"tags\":null}", "error invalid type: null, expected a sequence"},
      {"{\"name\":\"a\",\"id\":1,\"tags\":[\"x\",2]}", "error invalid type: integer `2`, expected a string"},
      {"{\"name\":\"a\",\"id\":1,\"note\":null,\"x\":{\"deep\":[1]}}",
       "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":8080,\"id\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<Settings>(c.text), c.expected) << c.text;
  }
  // The text path reports in document order, with a position.
  EXPECT_EQ(read_outcome<Settings>("{\"port\":\"x\",\"name\":5,\"id\":1}"),
            "error invalid type: string \"x\", expected u16 at line 1 column 11");
  // Both "id" keys are still present in the text, so the second one is refused; column 23 is its
  // closing quote. In a parsed value the first has already been overwritten, and the same input
  // reads as id 2.
  EXPECT_EQ(read_outcome<Settings>("{\"name\":\"a\",\"id\":1,\"id\":2}"),
            "error duplicate field `id` at line 1 column 23");
}

TEST(ValueReading, KindsAndNesting) {
  // A whole number outside the field's range is an "invalid value", while another kind of number
  // or value is an "invalid type". So 300 fails u8 on range but 1.0 fails on kind, and -0 is
  // refused for i64 because it parses as the floating point -0.0. With two bad members, "i" sorts
  // before "u8" and is the one reported.
  const Case cases[] = {
      {"{\"u8\":300}", "error invalid value: integer `300`, expected u8"},
      {"{\"u8\":1.0}", "error invalid type: floating point `1.0`, expected u8"},
      {"{\"u64\":-1}", "error invalid value: integer `-1`, expected u64"},
      {"{\"u16\":true}", "error invalid type: boolean `true`, expected u16"},
      {"{\"i\":9223372036854775808}", "error invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"i\":-0}", "error invalid type: floating point `-0.0`, expected i64"},
      {"{\"i\":[]}", "error invalid type: sequence, expected i64"},
      {"{\"u8\":300,\"i\":\"x\"}", "error invalid type: string \"x\", expected i64"},
      {"{\"i\":-9223372036854775808,\"u64\":18446744073709551615}",
       "ok {\"i\":-9223372036854775808,\"u8\":null,\"u16\":null,\"u64\":18446744073709551615}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<Numbers>(c.text), c.expected) << c.text;
  }
  // Errors from a nested record come out unchanged, without the name of the member they were found
  // in.
  EXPECT_EQ(value_outcome<Flags>("{\"on\":true,\"settings\":{\"name\":\"n\"}}"), "error missing field `id`");
  EXPECT_EQ(value_outcome<Flags>("{\"on\":true,\"env\":{\"a\":{}}}"), "error invalid type: map, expected a string");
  EXPECT_EQ(value_outcome<Flags>("{\"on\":true,\"env\":[]}"), "error invalid type: sequence, expected a map");
  // A record inside a list may also take the array form, and "extra" keeps free JSON whose keys
  // come back sorted.
  EXPECT_EQ(value_outcome<Flags>("{\"on\":true,\"extra\":{\"b\":[1.5],\"a\":null},\"history\":[[\"h\",null,null,[],1,2]]}"),
            "ok {\"on\":true,\"settings\":null,\"env\":{},\"history\":[{\"name\":\"h\",\"note\":null,\"mode\":null,"
            "\"tags\":[],\"port\":1,\"id\":2}],\"extra\":{\"a\":null,\"b\":[1.5]}}");
  EXPECT_EQ(value_outcome<ApiAppList>("{\"items\":[{\"id\":\"a\",\"gameConfig\":{\"engine\":\"godot\"}}]}"),
            "ok {\"items\":[{\"id\":\"a\",\"name\":null,\"publicPath\":null,\"deployedUrl\":null,"
            "\"generationTier\":null,\"updatedAt\":null,\"gameConfig\":{\"engine\":\"godot\"}}]}");
}

// Values built in code hold non-negative integers as signed numbers.
TEST(ValueReading, ValuesBuiltInCode) {
  json::Value value = {{"u8", 5}, {"i", -5}};
  auto numbers = read_record_value<Numbers>(value);
  ASSERT_TRUE(numbers.ok()) << numbers.error();
  EXPECT_EQ(numbers.value().u8, std::uint8_t{5});
  EXPECT_EQ(numbers.value().i, std::int64_t{-5});
  // The sign is checked on the number itself, so a negative one is refused for u8 instead of
  // wrapping round to 251.
  auto refused = read_record_value<Numbers>(json::Value{{"u8", -5}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid value: integer `-5`, expected u8");
}

}  // namespace
}  // namespace didazur::records
