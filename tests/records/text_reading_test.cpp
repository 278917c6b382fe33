// JSON text syntax: white space, strings, numbers, literals, skipping, nesting
// and the position of every error.

#include <gtest/gtest.h>

#include "records/hosted_project_lists.hpp"
#include "records/outcome.hpp"

namespace didazur::records {
namespace {

using testing::parse_outcome;
using testing::read_outcome;

// A JSON text and its outcome as one line: "ok " with the value written back compactly, or "error
// " with the message and position. Comparing lines lets good and bad input share a table.
struct Case {
  std::string text;
  std::string expected;
};

// Through a record: {"items":[]} with an undeclared key "x" whose value is skipped.
TEST(TextReading, SyntaxAndPositionsInRecords) {
  // A column is the number of bytes read on the current line, the offending one included, so it
  // starts at 1; at the end of input it is the last byte, hence 0 for an empty text. In {"items"
  // []} the name ends at 8, the space is 9 and the bracket is 10. The prefix {"items":[],"x":
  // takes 16 bytes, so a skipped value starts at column 17 and [1,] is refused at its bracket, 20.
  // Bad UTF-8 in a taken string or key is reported at the closing quote, after the whole string
  // was scanned.
  const Case cases[] = {
      {"", "error EOF while parsing a value at line 1 column 0"},
      {"   ", "error EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{\"items\":[]}", "error expected value at line 1 column 1"},
      {"\f{\"items\":[]}", "error expected value at line 1 column 1"},
      {" \t\r\n{\"items\":[]} \t\r\n", "ok {\"items\":[]}"},
      {"{\"\\u0069tems\":[]}", "ok {\"items\":[]}"},
      {"{\"items\" []}", "error expected `:` at line 1 column 10"},
      {"{\"items\"", "error EOF while parsing an object at line 1 column 8"},
      {"{\"items\":[] \"x\":1}", "error expected `,` or `}` at line 1 column 13"},
      {"{\"items\":[],}", "error trailing comma at line 1 column 13"},
      {"{\"items\":[],", "error EOF while parsing a value at line 1 column 12"},
      {"{\"items\":[] ", "error EOF while parsing an object at line 1 column 12"},
      {"{1:2}", "error key must be a string at line 1 column 2"},
      {"{,}", "error key must be a string at line 1 column 2"},
      {"{\"items\":\"abc", "error EOF while parsing a string at line 1 column 13"},
      {"{\"items\":[{\"id\":\"a\"} {\"id\":\"b\"}]}", "error expected `,` or `]` at line 1 column 22"},
      {"{\"items\":[{\"id\":\"a\"},]}", "error trailing comma at line 1 column 22"},
      // Positions count bytes: a three-byte character adds three, a carriage return one.
      {"{\"items\":[],\"\xE2\x82\xAC\":x}", "error expected value at line 1 column 19"},
      {"{\"items\":[],\r\"x\":x}", "error expected value at line 1 column 18"},
      {"{\n\"items\":[],\n\"x\":x}", "error expected value at line 3 column 5"},
      {"{\"items\":[]}\n\n  x", "error trailing characters at line 3 column 3"},
      // Skipped values are checked as JSON but not decoded.
      {"{\"items\":[],\"x\":+1}", "error expected value at line 1 column 17"},
      {"{\"items\":[],\"x\":[tru]}", "error expected ident at line 1 column 21"},
      {"{\"items\":[],\"x\":\"\xFF\"}", "ok {\"items\":[]}"},
      {"{\"items\":[],\"x\":\"\\udc00\"}", "ok {\"items\":[]}"},
      {"{\"items\":[],\"x\":1e999}", "ok {\"items\":[]}"},
      {"{\"items\":[],\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"\\n\"},\"x\":true}", "ok {\"items\":[]}"},
      {"{\"items\":[],\"x\":[1,]}", "error trailing comma at line 1 column 20"},
      {"{\"items\":[],\"x\":{\"a\":1,}}", "error trailing comma at line 1 column 24"},
      {"{\"items\":[],\"x\":{\"a\" 1}}", "error expected `:` at line 1 column 22"},
      {"{\"items\":[],\"x\":[1 2]}", "error expected `,` or `]` at line 1 column 20"},
      {"{\"items\":[],\"x\":{\"a\":1 \"b\":2}}", "error expected `,` or `}` at line 1 column 24"},
      {"{\"items\":[],\"x\":[", "error EOF while parsing a list at line 1 column 17"},
      {"{\"items\":[],\"x\":{", "error EOF while parsing an object at line 1 column 17"},
      {"{\"items\":[],\"x\":{\"a\":1,", "error EOF while parsing an object at line 1 column 23"},
      {"{\"items\":[],\"x\":[1,", "error EOF while parsing a value at line 1 column 19"},
      {"{\"items\":[],\"x\":[,1]}", "error expected value at line 1 column 18"},
      {"{\"items\":[],\"x\":{1:2}}", "error key must be a string at line 1 column 18"},
      {"{\"items\":[],\"x\":\"a\\qb\"}", "error invalid escape at line 1 column 20"},
      {"{\"items\":[],\"x\":\"\\u00zz\"}", "error invalid escape at line 1 column 22"},
      {"{\"items\":[],\"x\":\"a\tb\"}", "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"{\"items\":[],\"x\":01}", "error invalid number at line 1 column 18"},
      {"{\"items\":[],\"x\":-}", "error invalid number at line 1 column 18"},
      {"{\"items\":[],\"x\":1.}", "error invalid number at line 1 column 19"},
      {"{\"items\":[],\"x\":\"abc", "error EOF while parsing a string at line 1 column 20"},
      // Taken strings must be UTF-8 in the bytes form: the name of an app here.
      {"{\"items\":[{\"id\":\"a\",\"name\":\"\xFF\"}]}", "error invalid unicode code point at line 1 column 30"},
      {"{\"items\":[{\"id\":\"a\",\"\xC0\x80\":1}]}", "error invalid unicode code point at line 1 column 24"},
      {"{\"items\":[{\"id\":\"\xED\xA0\x80\"}]}", "error invalid unicode code point at line 1 column 21"},
      {"{\"items\":[{\"id\":\"\xF0\x9F\x98\x80\\u00e9\"}]}",
       "ok {\"items\":[{\"id\":\"\xF0\x9F\x98\x80\xC3\xA9\",\"name\":null,\"publicPath\":null,\"deployedUrl\":null,"
       "\"generationTier\":null,\"updatedAt\":null,\"gameConfig\":null}]}"},
  };
  for (const auto& c : cases) {
    // The input is added to the failure message because the rows have no names.
    EXPECT_EQ(read_outcome<ApiAppList>(c.text), c.expected) << c.text;
  }
}

// Skipping has no depth limit at these sizes, although kept values stop at 128 levels. An
// undeclared key may therefore hold a value that could not be read if it were kept.
TEST(TextReading, DeepSkippedValuePasses) {
  const std::string text = "{\"items\":[],\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(read_outcome<ApiAppList>(text), "ok {\"items\":[]}");
  // Alternates objects and arrays, 600 of each and so 1200 levels, which makes the skipper
  // remember which kind of bracket each level needs. Arrays alone would pass with a bare counter.
  const std::string objects = "{\"items\":[],\"x\":" + [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "{\"k\":[";
    for (int i = 0; i < 600; ++i) s += "]}";
    return s;
  }() + "}";
  EXPECT_EQ(read_outcome<ApiAppList>(objects), "ok {\"items\":[]}");
  // One closing bracket is short, so the final brace meets the outermost array while it is still
  // open. The column is 16 bytes of prefix, 700 opening brackets, 699 closing ones and the brace
  // itself: 1416. This shows that the position stays right through deep skipping.
  const std::string unclosed = "{\"items\":[],\"x\":" + std::string(700, '[') + std::string(699, ']') + "}";
  EXPECT_EQ(read_outcome<ApiAppList>(unclosed), "error expected `,` or `]` at line 1 column 1416");
}

// Whole texts read as one free value: strings, escapes, literals and numbers.
TEST(TextReading, ValuesAndNumbers) {
  const Case cases[] = {
      {"\"a\tb\"", "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\\tb\"", "ok \"a\\tb\""},
      {"\"\\x\"", "error invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "error invalid escape at line 1 column 6"},
      {"\"\\u12", "error EOF while parsing a string at line 1 column 5"},
      {"\"\\", "error EOF while parsing a string at line 1 column 2"},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "ok \"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\ud800x\"", "error unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "error unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "error lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "error lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800", "error EOF while parsing a string at line 1 column 7"},
      {"\"\\ud83d\\ude00\"", "ok \"\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", "ok \"\\u0000\""},
      {"nul", "error EOF while parsing a value at line 1 column 3"},
      {"nulx", "error expected ident at line 1 column 4"},
      {"trUe", "error expected ident at line 1 column 3"},
      {"x", "error expected value at line 1 column 1"},
      {"+1", "error expected value at line 1 column 1"},
      {"01", "error invalid number at line 1 column 2"},
      {"-x", "error invalid number at line 1 column 2"},
      {"1.x", "error invalid number at line 1 column 3"},
      {"1ex", "error invalid number at line 1 column 3"},
      {"1e+x", "error invalid number at line 1 column 4"},
      {"-", "error EOF while parsing a value at line 1 column 1"},
      {"1.", "error EOF while parsing a value at line 1 column 2"},
      {"1e", "error EOF while parsing a value at line 1 column 2"},
      {"1e-", "error EOF while parsing a value at line 1 column 3"},
      {"1e400", "error number out of range at line 1 column 5"},
      {"-1e400", "error number out of range at line 1 column 6"},
      {"[1, 1e400]", "error number out of range at line 1 column 9"},
      {"1" + std::string(400, '0'), "error number out of range at line 1 column 401"},
      {"1e-400", "ok 0.0"},
      {"-1e-400", "ok -0.0"},
      {"0." + std::string(400, '0') + "1e-100", "ok 0.0"},
      {"0." + std::string(400, '0') + "1e500", "ok 1e+99"},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"18446744073709551616", "ok 1.8446744073709552e+19"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"-9223372036854775809", "ok -9.223372036854776e+18"},
      {"-0", "ok -0.0"},
      {"0", "ok 0"},
      {"-0.0e5", "ok -0.0"},
      {"1E2", "ok 100.0"},
      {"2.5e-3", "ok 0.0025"},
      {"[1,]", "error trailing comma at line 1 column 4"},
      {"[1 2]", "error expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "error trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "error expected `:` at line 1 column 6"},
      {"[", "error EOF while parsing a list at line 1 column 1"},
      {"{", "error EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "error EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "error EOF while parsing an object at line 1 column 6"},
      {"[1", "error EOF while parsing a list at line 1 column 2"},
      {"1 2", "error trailing characters at line 1 column 3"},
      {"{\"b\":1,\"a\":{\"d\":[],\"c\":{}},\"b\":2}", "ok {\"a\":{\"c\":{},\"d\":[]},\"b\":2}"},
      {"\"\xFF\"", "error invalid unicode code point at line 1 column 3"},
      {"{\"\xFF\":1}", "error invalid unicode code point at line 1 column 4"},
  };
  // parse_outcome is called without a form here, and the rows with \xFF show that this default
  // checks for UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
  }
}

// The unchecked form leaves the duty with the caller, so it is given valid UTF-8 here, while the
// broken text goes to the checked form.
TEST(TextReading, TextFormTakesBytesUnchecked) {
  // Text already known to be UTF-8 is not checked again; only the bytes form is.
  EXPECT_EQ(parse_outcome("\"\xC3\xA9\"", TextForm::Text), "ok \"\xC3\xA9\"");
  // \xC3 opens a two-byte character, but the string ends before its second byte. The quote is byte
  // 1, \xC3 is byte 2, and the error is placed at the closing quote, byte 3.
  EXPECT_EQ(parse_outcome("\"\xC3\"", TextForm::Bytes), "error invalid unicode code point at line 1 column 3");
}

// The limit applies to values that are built and kept, in contrast to the skipped ones above. It
// is exact: 127 levels are read and the 128th is refused as soon as it opens, before its content
// is looked at.
TEST(TextReading, NestingLimitCountsKeptValues) {
  // Comparing the first three characters is enough, as only success matters and not the 127
  // brackets written back.
  EXPECT_EQ(parse_outcome(std::string(127, '[') + std::string(127, ']')).substr(0, 3), "ok ");
  EXPECT_EQ(parse_outcome(std::string(128, '[') + std::string(128, ']')),
            "error recursion limit exceeded at line 1 column 128");
  // Each {"a": is five bytes, so 127 of them fill 635 and the brace of the 128th is byte 636. The
  // text is never closed, yet the outcome is the limit and not an end-of-input error, because
  // reading stops at that brace. Objects thus count against the same limit as arrays.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_outcome(objects), "error recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace didazur::records
