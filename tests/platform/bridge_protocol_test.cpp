/*
 * Checks the text format of calls and replies on the bridge. A call is split into key, command and
 * payload, a reply is wrapped in a JSON envelope, and strings are quoted so that the output stays
 * valid JSON whatever bytes they hold.
 */
#include "platform/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace didazur::platform {
namespace {

TEST(BridgeMessage, SplitsKeyCommandAndPayload) {
  struct Case {
    std::string text;
    bool valid;
    std::string key, command;
    InvokePayload payload;
  };
  // After two newlines comes one letter: j for JSON, kept as unparsed text, or b for base64,
  // decoded to bytes. An empty key is allowed, and so is a bare "b", which gives no bytes. Padding
  // must be complete: "AQ==" gives one byte, "AQ=" is refused.
  const Case cases[] = {
      {"k1\napp_info\nj{}", true, "k1", "app_info", std::string("{}")},
      {"k\necho\nj{\"a\":\"x\\ny\"}", true, "k", "echo", std::string("{\"a\":\"x\\ny\"}")},
      {"k\nplugin:event|listen\njnull", true, "k", "plugin:event|listen", std::string("null")},
      {"\necho\nj{}", true, "", "echo", std::string("{}")},
      {"k\nraw\nbAQID", true, "k", "raw", std::vector<std::uint8_t>{1, 2, 3}},
      {"k\nraw\nb", true, "k", "raw", std::vector<std::uint8_t>{}},
      {"k\nraw\nbAQI=", true, "k", "raw", std::vector<std::uint8_t>{1, 2}},
      {"k\nraw\nbAQ==", true, "k", "raw", std::vector<std::uint8_t>{1}},
      {"k\nraw\nbAQ=", false, "", "", {}},
      {"k\nraw\nbA=QI", false, "", "", {}},
      {"k\nraw\nb!!!!", false, "", "", {}},
      {"k\necho\nx{}", false, "", "", {}},
      {"k\necho\n", false, "", "", {}},
      {"k\necho", false, "", "", {}},
      {"plain text", false, "", "", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    // A refused message holds no value, so there is nothing to read below.
    if (!c.valid) continue;
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->payload, c.payload) << c.text;
  }
}

TEST(BridgeMessage, ReplyEnvelopeCarriesValueOrMessage) {
  EXPECT_EQ(reply_envelope(Reply::value("{\"a\":1}")), "{\"ok\":true,\"value\":{\"a\":1}}");
  // An empty value becomes null, as the envelope would otherwise not be valid JSON.
  EXPECT_EQ(reply_envelope(Reply::value("")), "{\"ok\":true,\"value\":null}");
  EXPECT_EQ(reply_envelope(Reply::error("Failed to \"x\"\n")), "{\"ok\":false,\"error\":\"Failed to \\\"x\\\"\\n\"}");
}

TEST(BridgeMessage, JsonStringEscapesControlsAndRepairsBrokenUtf8) {
  struct Case {
    std::string in, out;
  };
  // Broken UTF-8 becomes U+FFFD (EF BF BD): one for a cut sequence, but one per byte for the
  // overlong and surrogate forms. The last case passes its length, or the string would end at the
  // zero byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"\t\r\n\x01\x1f", "\"\\t\\r\\n\\u0001\\u001f\""},
      {"é€😀", "\"é€😀\""},
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"a\xc3", "\"a\xEF\xBF\xBD\""},           // cut sequence
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {std::string("n\0ul", 4), "\"n\\u0000ul\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace didazur::platform
