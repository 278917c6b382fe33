// Record-level reading rules: both forms, absence rules, value kinds and the
// record-level error texts with their positions.

#include <gtest/gtest.h>

#include "records/hosted_project_lists.hpp"
#include "records/outcome.hpp"

namespace didazur::records {
namespace {

using testing::Flags;
using testing::Numbers;
using testing::read_outcome;
using testing::Settings;

// `expected` includes the position. A number or string of the wrong kind is reported at its last
// character, not its first: `{"u8":256}` fails at column 9, the digit 6.
struct Case {
  std::string text;
  std::string expected;
};

TEST(RecordReading, IntegerWidths) {
  // The rest of the printed record after `i`, closing brace included, for rows that set only that
  // key.
  const std::string none = "\"u8\":null,\"u16\":null,\"u64\":null}";
  // The way a number is written decides its kind before the field's width matters.
  // 9223372036854775808 is still an integer, so i64 refuses it as a value. 18446744073709551616 is
  // one past the unsigned 64-bit range, so it is held as floating point and refused as a type.
  // `-0` also turns into floating point, which can keep the sign. A wrong list or map is reported
  // before its opening bracket is consumed: `{"u8":[1]}` fails at column 6, the colon.
  const Case cases[] = {
      {"{\"i\":-9223372036854775808}", "ok {\"i\":-9223372036854775808," + none},
      {"{\"i\":9223372036854775807}", "ok {\"i\":9223372036854775807," + none},
      {"{\"i\":9223372036854775808}",
       "error invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {"{\"i\":18446744073709551616}",
       "error invalid type: floating point `1.8446744073709552e+19`, expected i64 at line 1 column 25"},
      {"{\"i\":1.0}", "error invalid type: floating point `1.0`, expected i64 at line 1 column 8"},
      {"{\"i\":1e2}", "error invalid type: floating point `100.0`, expected i64 at line 1 column 8"},
      {"{\"i\":-0}", "error invalid type: floating point `-0.0`, expected i64 at line 1 column 7"},
      {"{\"i\":\"5\"}", "error invalid type: string \"5\", expected i64 at line 1 column 8"},
      {"{\"i\":01}", "error invalid number at line 1 column 7"},
      {"{\"u8\":255}", "ok {\"i\":null,\"u8\":255,\"u16\":null,\"u64\":null}"},
      {"{\"u8\":0}", "ok {\"i\":null,\"u8\":0,\"u16\":null,\"u64\":null}"},
      {"{\"u8\":256}", "error invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"{\"u8\":-1}", "error invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {"{\"u8\":2.5}", "error invalid type: floating point `2.5`, expected u8 at line 1 column 9"},
      {"{\"u8\":true}", "error invalid type: boolean `true`, expected u8 at line 1 column 10"},
      {"{\"u8\":[1]}", "error invalid type: sequence, expected u8 at line 1 column 6"},
      {"{\"u8\":{}}", "error invalid type: map, expected u8 at line 1 column 6"},
      {"{\"u16\":65535}", "ok {\"i\":null,\"u8\":null,\"u16\":65535,\"u64\":null}"},
      {"{\"u16\":65536}", "error invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {"{\"u16\":-1}", "error invalid value: integer `-1`, expected u16 at line 1 column 9"},
      {"{\"u64\":18446744073709551615}", "ok {\"i\":null,\"u8\":null,\"u16\":null,\"u64\":18446744073709551615}"},
      {"{\"u64\":-1}", "error invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"{\"u8\":null,\"i\":null}", "ok {\"i\":null,\"u8\":null,\"u16\":null,\"u64\":null}"},
  };
  // A failed EXPECT does not end the loop, so one run shows each failing row, named by its text.
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Numbers>(c.text), c.expected) << c.text;
  }
}

// A wrong type or a repeated key fails as soon as it is met, while absence is only checked once
// the closing brace is read. So `{"port":"x"}` reports the string at column 11 and says nothing of
// the missing `name` and `id`.
TEST(RecordReading, ObjectForm) {
  // Absence has three results here: `name` and `id` are errors, `note` and `mode` become null, and
  // `tags` and `port` become `[]` and 8080. Unknown keys are dropped and may repeat, but their
  // values must still be valid JSON: `[1,]` under `x` fails at column 32, the bracket after the
  // comma. Keys match by exact case, so sending `Name` leaves `name` missing.
  const Case cases[] = {
      {"{\"name\":\"a\",\"id\":1}", "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":8080,\"id\":1}"},
      {"{\"id\":-1,\"note\":null,\"name\":\"\",\"mode\":\"m\",\"tags\":[\"x\",\"\"],\"port\":0}",
       "ok {\"name\":\"\",\"note\":null,\"mode\":\"m\",\"tags\":[\"x\",\"\"],\"port\":0,\"id\":-1}"},
      // A default refuses null; an optional key takes it as none.
      {"{\"name\":\"a\",\"id\":1,\"tags\":null}", "error invalid type: null, expected a sequence at line 1 column 30"},
      {"{\"name\":\"a\",\"id\":1,\"port\":null}", "error invalid type: null, expected u16 at line 1 column 30"},
      {"{\"name\":null,\"id\":1}", "error invalid type: null, expected a string at line 1 column 12"},
      // A repeated key fails at its closing quote and the white space after it.
      {"{\"note\":null,\"name\":\"a\",\"note\":\"x\"}", "error duplicate field `note` at line 1 column 30"},
      {"{\"id\":1,\"id\" \n :x", "error duplicate field `id` at line 2 column 1"},
      {"{\"x\":1,\"x\":2,\"name\":\"a\",\"id\":1}", "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":8080,\"id\":1}"},
      // The first absent required key in declaration order, after the object ends.
      {"{\"id\":1}", "error missing field `name` at line 1 column 8"},
      {"{\"name\":\"x\"}", "error missing field `id` at line 1 column 12"},
      {"{}", "error missing field `name` at line 1 column 2"},
      {"{\n}", "error missing field `name` at line 2 column 1"},
      {"{\"Name\":\"x\",\"id\":1}", "error missing field `name` at line 1 column 19"},
      {"{\"port\":\"x\"}", "error invalid type: string \"x\", expected u16 at line 1 column 11"},
      {"{\"name\":\"a\",\"id\":1,\"x\":{\"y\":[1,{\"z\":null}]}}",
       "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":8080,\"id\":1}"},
      {"{\"name\":\"a\",\"id\":1,\"x\":{\"y\":[1,]}}", "error trailing comma at line 1 column 32"},
      {"{\"name\":\"a\",\"id\":1,\"x\":{\"y\":[1,}]}}", "error expected value at line 1 column 32"},
      {"\"x\"", "error invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"null", "error invalid type: null, expected struct Settings at line 1 column 4"},
      {"nul", "error EOF while parsing a value at line 1 column 3"},
      {"true", "error invalid type: boolean `true`, expected struct Settings at line 1 column 4"},
      {"-2.5", "error invalid type: floating point `-2.5`, expected struct Settings at line 1 column 4"},
      {"\"\\q\"", "error invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Settings>(c.text), c.expected) << c.text;
  }
}

// Elements fill the fields in declaration order, and the length in the error is the index of the
// first field that could not be filled, not the number of elements sent. `["a"]` stops at `note`,
// index 1. `["a",null]` fills two fields, lets `mode`, `tags` and `port` fall back, and stops at
// `id`, index 5.
TEST(RecordReading, ArrayForm) {
  // Once the sixth element is read, only `]` may follow. The text up to `2` is 23 characters long,
  // and the rows part from there: end of text fails at 23 as an unfinished list, and a comma with
  // nothing after it fails at 24. A comma with more text fails at 25, as a trailing comma if `]`
  // comes next and as trailing characters if another element does. Earlier in the list, a comma
  // before the end of text counts as a missing value instead.
  const Case cases[] = {
      {"[]", "error invalid length 0, expected struct Settings with 6 elements at line 1 column 2"},
      {"[\"a\"]", "error invalid length 1, expected struct Settings with 6 elements at line 1 column 5"},
      // Defaults may be left off the end, but the required last key may not.
      {"[\"a\",null]", "error invalid length 5, expected struct Settings with 6 elements at line 1 column 10"},
      {"[\"a\",null,\"m\",[\"t\"],1]", "error invalid length 5, expected struct Settings with 6 elements at line 1 column 22"},
      {"[\"a\",null,\"m\",[\"t\"],1,2]", "ok {\"name\":\"a\",\"note\":null,\"mode\":\"m\",\"tags\":[\"t\"],\"port\":1,\"id\":2}"},
      {"[\"a\",null,\"m\",[\"t\"],1,2,3]", "error trailing characters at line 1 column 25"},
      {"[\"a\",null,\"m\",[\"t\"],1,2,]", "error trailing comma at line 1 column 25"},
      {"[\"a\",null,\"m\",[\"t\"],1,2,", "error trailing characters at line 1 column 24"},
      {"[\"a\",null,\"m\",[\"t\"],1,2", "error EOF while parsing a list at line 1 column 23"},
      {"[\"a\",null,\"m\",[\"t\"],1,2}", "error trailing characters at line 1 column 24"},
      {"[\"a\" null]", "error expected `,` or `]` at line 1 column 6"},
      {"[\"a\",]", "error trailing comma at line 1 column 6"},
      {"[\"a\",", "error EOF while parsing a value at line 1 column 5"},
      {"[", "error EOF while parsing a list at line 1 column 1"},
      {"[,]", "error expected value at line 1 column 2"},
      {"[1]", "error invalid type: integer `1`, expected a string at line 1 column 2"},
      {" [ \"a\" , null , null , [ ] , 1 , 2 ] ",
       "ok {\"name\":\"a\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":1,\"id\":2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Settings>(c.text), c.expected) << c.text;
  }
}

// The list reply: one required key, a list of records.
TEST(RecordReading, OneKeyRecordPositions) {
  // The repeat check comes before the value is read, so the broken `[tru` after the second `items`
  // changes nothing: the error stays at column 19, the key's closing quote. Two spaces after that
  // quote move it to 21. White space after the record is allowed, but a further character fails at
  // its own column, such as the `x` at 14.
  const Case cases[] = {
      {"{}", "error missing field `items` at line 1 column 2"},
      {"{\n}", "error missing field `items` at line 2 column 1"},
      {"[]", "error invalid length 0, expected struct ApiListResponse with 1 element at line 1 column 2"},
      {"[[],]", "error trailing comma at line 1 column 5"},
      {"[[], 1]", "error trailing characters at line 1 column 6"},
      {"[[],[]]", "error trailing characters at line 1 column 5"},
      {"[[]", "error EOF while parsing a list at line 1 column 3"},
      {"{\"items\":[]} x", "error trailing characters at line 1 column 14"},
      {"{\"items\":[]} \t\r\n", "ok {\"items\":[]}"},
      {"{\"items\":[]}]", "error trailing characters at line 1 column 13"},
      {"{\"items\":[", "error EOF while parsing a list at line 1 column 10"},
      {"{\"items\":[],\"items\":[]}", "error duplicate field `items` at line 1 column 19"},
      {"{\"items\":[],\"items\"  :[]}", "error duplicate field `items` at line 1 column 21"},
      {"{\"items\":[],\"items\":[tru", "error duplicate field `items` at line 1 column 19"},
      {"{\"items\":null}", "error invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"items\":{}}", "error invalid type: map, expected a sequence at line 1 column 9"},
      {"5", "error invalid type: integer `5`, expected struct ApiListResponse at line 1 column 1"},
      {"{\"Items\":[]}", "error missing field `items` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    // Messages name the record as plain `ApiListResponse`, without its element type.
    EXPECT_EQ(read_outcome<ApiListResponse<testing::Settings>>(c.text), c.expected) << c.text;
  }
}

// A key missing from a nested record is reported where that record closes. In
// `{"on":false,"settings":{"name":"n"}}` that is the inner brace at column 35, so the outer brace
// at 36 is not reached.
TEST(RecordReading, NestedRecordsMapsAndFreeValues) {
  // One `history` row sends this record twice: as an array that spells out `[]` and 8080, and as
  // an object that leaves them to the defaults. Both must print alike.
  const std::string settings_b = "{\"name\":\"b\",\"note\":null,\"mode\":null,\"tags\":[],\"port\":8080,\"id\":3}";
  // `env` is a map rather than a record, so a repeated key is allowed, the last value wins and
  // keys print sorted: `b`=2, `a`=1, `b`=3 gives `a`=1, `b`=3. In messages, control characters and
  // the combining mark U+0301 are escaped, while other text stays as it is. Columns count bytes:
  // in the long escape row the two-byte character takes 40 and 41, the slash 42 and the closing
  // quote 43.
  const Case cases[] = {
      {"{\"on\":true}", "ok {\"on\":true,\"settings\":null,\"env\":{},\"history\":[],\"extra\":null}"},
      {"{\"on\":1}", "error invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"{\"on\":tru}", "error expected ident at line 1 column 10"},
      // An error inside a nested record comes out unchanged, at its own position.
      {"{\"on\":false,\"settings\":{\"name\":\"n\"}}", "error missing field `id` at line 1 column 35"},
      {"{\"on\":false,\"settings\":5}", "error invalid type: integer `5`, expected struct Settings at line 1 column 24"},
      {"{\"on\":false,\"settings\":null}", "ok {\"on\":false,\"settings\":null,\"env\":{},\"history\":[],\"extra\":null}"},
      {"{\"on\":false,\"env\":{\"b\":\"2\",\"a\":\"1\",\"b\":\"3\"}}",
       "ok {\"on\":false,\"settings\":null,\"env\":{\"a\":\"1\",\"b\":\"3\"},\"history\":[],\"extra\":null}"},
      {"{\"on\":false,\"env\":{\"a\":1}}", "error invalid type: integer `1`, expected a string at line 1 column 24"},
      {"{\"on\":false,\"env\":[]}", "error invalid type: sequence, expected a map at line 1 column 18"},
      // A free value with a default takes null as a null value.
      {"{\"on\":false,\"extra\":null}", "ok {\"on\":false,\"settings\":null,\"env\":{},\"history\":[],\"extra\":null}"},
      {"{\"on\":false,\"history\":[[\"b\",null,null,[],8080,3],{\"name\":\"b\",\"id\":3}]}",
       "ok {\"on\":false,\"settings\":null,\"env\":{},\"history\":[" + settings_b + "," + settings_b + "],\"extra\":null}"},
      {"{\"on\":false,\"history\":[{\"name\":\"b\",\"id\":3},1]}",
       "error invalid type: integer `1`, expected struct Settings at line 1 column 44"},
      {"{\"on\":\"a\\\"b\\\\c\\td\\u0001\\u007f\\r\\n\\u0000\xC3\xA9/\"}",
       "error invalid type: string \"a\\\"b\\\\c\\td\\u{1}\\u{7f}\\r\\n\\0\xC3\xA9/\", expected a boolean at line 1 column 43"},
      {"{\"on\":\"e\\u0301\"}", "error invalid type: string \"e\\u{301}\", expected a boolean at line 1 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<Flags>(c.text), c.expected) << c.text;
  }
}

TEST(RecordReading, FieldIndexIsExact) {
  // An index is the field's place in declaration order, which is also its place in the array form.
  EXPECT_EQ(field_index<Settings>("name"), 0u);
  EXPECT_EQ(field_index<Settings>("id"), 5u);
  // No match gives 6, the number of fields and one past the last valid index, so a caller has to
  // test for it before indexing with the result. Case counts, and an empty name matches nothing.
  EXPECT_EQ(field_index<Settings>("Id"), 6u);
  EXPECT_EQ(field_index<Settings>(""), 6u);
  // Checked while compiling: `field_index` must stay usable in constant expressions, or this test
  // no longer builds.
  static_assert(field_index<Settings>("port") == 4);
}

}  // namespace
}  // namespace didazur::records
