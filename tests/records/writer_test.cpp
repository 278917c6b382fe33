// Writing: number text, string escapes, compact and pretty layouts, key order.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/hosted_project_lists.hpp"
#include "records/json/number_text.hpp"
#include "records/outcome.hpp"

namespace didazur::records {
namespace {

using testing::Flags;
using testing::parse_outcome;
using testing::Settings;

// Pins down the exact bytes the JSON writer produces and checks that they can be read back.
// Numbers and strings come first, then free values, whose keys come out in byte order, then
// records, which write their keys in declaration order in both layouts. A json::Writer can also be
// driven by hand, with records written into the middle of a larger object. The last test joins
// reading and writing, so a change to one side that the other does not follow shows up there.
TEST(Writer, DoublesInShortestForm) {
  struct Case {
    double value;
    std::string text;
  };
  // The rows sit on both sides of the switch between plain and exponent form. 1e-5 is still plain
  // while 9.99e-6 is not, and 9999999999999998.0, the last double below 1e16, is plain while 1e16
  // is not. Plain whole numbers keep ".0", so they read back as floating point, and positive
  // exponents carry a plus sign.
  const Case cases[] = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {1.2345e-6, "1.2345e-6"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e30, "1e+30"},
      {-1e30, "-1e+30"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_double(c.value), c.text) << c.text;
    // What is written reads back as the same double.
    auto back = parse_json_value(c.text, TextForm::Text);
    ASSERT_TRUE(back.ok()) << c.text;
    // -0.0 == 0.0 holds for doubles, so the comparison of values below would miss a lost minus
    // sign.
    EXPECT_EQ(std::signbit(back.value().get<double>()), std::signbit(c.value)) << c.text;
    EXPECT_EQ(back.value().get<double>(), c.value) << c.text;
  }
}

TEST(Writer, StringEscapes) {
  // The NUL is appended separately because building a string from a literal stops at the first
  // one. The slash, 0x7f and the UTF-8 bytes must pass through unescaped.
  json::Value text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xF0\x9F\x98\x80") + std::string(1, '\0');
  EXPECT_EQ(write_compact(text), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\\u0000\"");
}

// Long texts are scanned a word at a time: each character that must be
// escaped is found wherever it falls within a word, beside bytes at the edge
// of the control range and high bytes.
TEST(Writer, EscapesAnywhereInALongText) {
  const std::vector<std::pair<char, std::string>> specials = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& [special, escaped] : specials) {
    // 19 bytes make two eight-byte words and a tail of three, so the special character visits word
    // starts, word ends and the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      // A space, 0x20, is the first byte above the control range, so it must not be taken for one.
      // The 0xff byte sits three places further on, wrapping round: for at = 17 it is at index 1,
      // and it never lands on the special character.
      std::string plain(19, ' ');
      plain[(at + 3) % 19] = '\xff';
      std::string text = plain;
      text[at] = special;
      std::string expected = "\"" + plain.substr(0, at) + escaped + plain.substr(at + 1) + "\"";
      EXPECT_EQ(write_compact(json::Value(text)), expected) << "at " << at;
    }
  }
}

TEST(Writer, FreeValuesKeepByteOrderAndLastRepeat) {
  EXPECT_EQ(parse_outcome("{\"b\":1,\"a\":2}"), "ok {\"a\":2,\"b\":1}");
  // Keys compare as bytes: the empty key, then B (0x42), _ (0x5f), a (0x61), and the two-byte
  // letter starting with 0xC3 last.
  EXPECT_EQ(parse_outcome("{\"\xC3\xA9\":1,\"a\":2,\"_\":3,\"B\":4,\"\":5}"),
            "ok {\"\":5,\"B\":4,\"_\":3,\"a\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(parse_outcome("{\"a\":1,\"a\":{\"x\":[]},\"a\":[true,false,null]}"), "ok {\"a\":[true,false,null]}");
  // The limits of both 64-bit integer kinds survive, and 1.0 does not turn into the integer 1.
  EXPECT_EQ(parse_outcome("[18446744073709551615,-9223372036854775808,-1,0,1.0,-0.0,1e-7]"),
            "ok [18446744073709551615,-9223372036854775808,-1,0,1.0,-0.0,1e-7]");
}

TEST(Writer, PrettyLayout) {
  // Empty objects and arrays stay closed on one line at any depth; other containers put each
  // member on its own line, indented by two more spaces.
  auto value = parse_json_value("{\"b\":{},\"a\":[1,{\"c\":null},[]],\"d\":\"x\"}", TextForm::Text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(write_pretty(value.value()),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"d\": \"x\"\n"
            "}");
  EXPECT_EQ(write_pretty(json::Value::object()), "{}");
  EXPECT_EQ(write_pretty(json::Value::array()), "[]");
  EXPECT_EQ(write_pretty(json::Value(5)), "5");
}

TEST(Writer, RecordsWriteEveryKeyInDeclarationOrder) {
  // A Settings made in code has port 0. The 8080 seen when reading comes from the reader's default
  // for a missing key, not from the struct.
  Settings s;
  s.name = "n";
  s.tags = {"x", "y"};
  s.id = -3;
  EXPECT_EQ(write_compact(s), "{\"name\":\"n\",\"note\":null,\"mode\":null,\"tags\":[\"x\",\"y\"],\"port\":0,\"id\":-3}");
  EXPECT_EQ(write_pretty(s),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"note\": null,\n"
            "  \"mode\": null,\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"port\": 0,\n"
            "  \"id\": -3\n"
            "}");
  Flags f;
  f.settings = Settings{};
  f.extra = json::Value{{"z", 1}, {"a", 2}};
  EXPECT_EQ(write_pretty(f),
            "{\n"
            "  \"on\": false,\n"
            "  \"settings\": {\n"
            "    \"name\": \"\",\n"
            "    \"note\": null,\n"
            "    \"mode\": null,\n"
            "    \"tags\": [],\n"
            "    \"port\": 0,\n"
            "    \"id\": 0\n"
            "  },\n"
            "  \"env\": {},\n"
            "  \"history\": [],\n"
            "  \"extra\": {\n"
            "    \"a\": 2,\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  // Lists of records and nested writes into a larger reply.
  json::Writer w;
  // Each key call must be followed by exactly one value, here a whole list written by write_value.
  // take hands over the text once the object is closed.
  w.begin_object();
  w.key("ok");
  write_value(w, std::vector<DirectSourceDownloadResponse>{{"u1"}, {"u2"}});
  w.end_object();
  EXPECT_EQ(w.take(), "{\"ok\":[{\"downloadUrl\":\"u1\"},{\"downloadUrl\":\"u2\"}]}");
}

TEST(Writer, ToValueHoldsEveryKey) {
  // Unlike the direct write in declaration order, a record turned into a value is a free object,
  // so its keys come out sorted. Empty optionals are still present, as null.
  ApiAppRecord app;
  app.id = "a";
  app.game_config = json::Value{{"engine", "godot"}};
  EXPECT_EQ(write_compact(to_value(app)),
            "{\"deployedUrl\":null,\"gameConfig\":{\"engine\":\"godot\"},\"generationTier\":null,\"id\":\"a\","
            "\"name\":null,\"publicPath\":null,\"updatedAt\":null}");
}

// Whatever reads, writes, and reads back to the same text.
TEST(Writer, RoundTrip) {
  // The first text gives its item as an array and the second leaves keys out; both are written as
  // objects with the full set of keys. That is why the second reading is compared with the first
  // record and its text, not with the input.
  const std::string texts[] = {
      "{\"items\":[[\"a\",\"n\",null,null,\"t\",null,{\"k\":[1,-2,3.25,\"\\u0001\"]}]]}",
      "{\"items\":[{\"id\":\"\\ud83d\\ude00\\\"\",\"gameConfig\":[[],{},null,true,1e300]}]}",
  };
  for (const auto& text : texts) {
    auto first = read_json_record<ApiAppList>(text, TextForm::Bytes);
    ASSERT_TRUE(first.ok()) << first.error().display();
    const std::string written = write_compact(first.value());
    auto second = read_json_record<ApiAppList>(written, TextForm::Bytes);
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(write_compact(second.value()), written);
    auto pretty = read_json_record<ApiAppList>(write_pretty(first.value()), TextForm::Text);
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(pretty.value(), first.value());
  }
}

}  // namespace
}  // namespace didazur::records
