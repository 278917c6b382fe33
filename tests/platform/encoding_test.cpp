/*
 * Feeds tables of small inputs to the base64, form, percent and UTF-8 functions and to
 * display_path(), and compares whole results. Where a pair of functions undo each other, the test
 * also sends data through both: the encoders feed the decoders, and encoded query values go back
 * through the form parser. The expected values draw the line between what is rejected, as in
 * base64, and what is repaired or kept, as in forms and text.
 */
#include "platform/display_path.hpp"
#include "platform/encoding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace didazur::platform {
namespace {

TEST(Base64UrlDecode, AcceptsOnlyUnpaddedCanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A letter carries 6 bits. In "Zg" the g is 32, binary 100000, whose last four bits are unused
  // and zero; h is 33, which leaves a 1 there, so "Zh" is refused. "Zm9" fails the same way on its
  // last two bits. Otherwise several texts would decode to the same bytes. Five letters leave one
  // over, too few bits for a byte.
  const std::vector<Case> cases = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"eyJzdWIiOiJ1LTEifQ", std::string(R"({"sub":"u-1"})")},
      {"-_8", std::string("\xFB\xFF")},       // the URL-safe letters
      {"Zg==", std::nullopt},                  // padding
      {"Zm9v=", std::nullopt},
      {"+/8", std::nullopt},                   // the standard alphabet's letters
      {"Zm9 v", std::nullopt},
      {"Zm9vY", std::nullopt},                 // a length no encoder produces
      {"Zh", std::nullopt},                    // non-zero trailing bits
      {"Zm9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

TEST(Base64UrlEncode, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    // The value wraps at 256, giving 200, 237, 18 and so on, which mixes high and low bytes.
    // Appending before encoding covers lengths 1 to 40.
    bytes += static_cast<char>(i * 37 + 200);
    std::string encoded = base64url_encode(bytes);
    EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos) << encoded;
    EXPECT_EQ(base64url_decode(encoded), bytes) << encoded;
  }
}

TEST(Base64, StandardDecodingIsStrictAndSaysWhatIsWrong) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
    std::string fault;
  };
  // Length is judged first, so "Zm9v Zg==" is reported for its 9 characters and not for the space.
  // A = with a letter after it is an invalid character, as in "Zg=A", while one that starts too
  // early is invalid padding, as in "Z===".
  const std::vector<Case> cases = {
      {"", std::string(), ""},
      {"Zg==", std::string("f"), ""},
      {"Zm8=", std::string("fo"), ""},
      {"Zm9v", std::string("foo"), ""},
      {"+/8=", std::string("\xFB\xFF"), ""},
      {"Zg", std::nullopt, "invalid length 2 (not a multiple of 4)"},
      {"Zm9v Zg==", std::nullopt, "invalid length 9 (not a multiple of 4)"},
      {"Zg=A", std::nullopt, "invalid character 0x3D at offset 2"},
      {"-_8=", std::nullopt, "invalid character 0x2D at offset 0"},
      {"Z===", std::nullopt, "invalid padding at offset 1"},
      {"Zh==", std::nullopt, "invalid last character at offset 1 (non-zero trailing bits)"},
  };
  for (const auto& c : cases) {
    // Fresh for each case; a successful decode must leave it empty.
    std::string fault;
    EXPECT_EQ(base64_decode(c.text, &fault), c.bytes) << c.text;
    EXPECT_EQ(fault, c.fault) << c.text;
  }
}

TEST(Base64, EncodingRoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
    // Appended after the check, so the empty string is the first length tried.
    bytes += static_cast<char>(i * 37 + 200);
  }
  // Four bytes are one full group of three and one left over, which takes two letters and two
  // padding signs.
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
}

TEST(FormUrlencoded, ParsesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs pairs;
  };
  // Pairs are split first and decoded afterwards, so %2B yields a real plus while a bare + becomes
  // a space. Only the first = separates name and value. Empty pieces between & signs are skipped,
  // but "=v" keeps its empty name. Incomplete or wrong escapes such as %zz stay as they are, and
  // decoded bytes that are not UTF-8 become replacement characters.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"msg=hello+world%21", {{"msg", "hello world!"}}},
      {"plus=%2B&space=%20", {{"plus", "+"}, {"space", " "}}},
      {"bad=%zz%4&end=%", {{"bad", "%zz%4"}, {"end", "%"}}},
      {"utf=%C3%A9", {{"utf", "\xC3\xA9"}}},
      {"broken=%FF%C3", {{"broken", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"%61ccess_token=x", {{"access_token", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.text), c.pairs) << c.text;
}

TEST(PercentEncode, PathSegmentKeepsOnlyUnreserved) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // A dot needs no encoding in general, but a segment that is exactly "." or ".." would be taken
  // as a step in the path, so those two are encoded. "..." has no such meaning, and in "../x" the
  // encoded slash already makes it one plain name.
  const std::vector<Case> cases = {
      {"app-1.v2_x~", "app-1.v2_x~"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
      {"\xC3\xA9", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path_segment(c.text), c.encoded) << c.text;
}

TEST(PercentEncode, QueryValueUsesTheFormEncoding) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // The form rules differ from those for a path segment: a space becomes +, * stays and ~ is
  // encoded.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:38965/auth/callback", "http%3A%2F%2F127.0.0.1%3A38965%2Fauth%2Fcallback"},
      {"a b+c", "a+b%2Bc"},
      {"x=1&y", "x%3D1%26y"},
      {"*-._~", "*-._%7E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_query_value(c.text), c.encoded) << c.text;
    // The added "v=" gives the parser a name, so that the value it returns can be compared with
    // the original text.
    auto parsed = parse_form_urlencoded("v=" + c.encoded);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].second, c.text);
  }
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  // A cut-off sequence is replaced as one unit as far as it was valid: \xE2\x82 gives one
  // replacement. In \xED\xA0\x80 the second byte may not follow the first, so each of the three
  // bytes is replaced by itself; the same holds for \xF4\x90\x80\x80.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + r + "z"},                    // lone continuation byte
      {"\xE2\x82z", r + "z"},                       // truncated three-byte sequence
      {"\xF0\x9F\x98", r},                          // truncated at the end
      {"\xC0\x80", r + r},                          // overlong
      {"\xED\xA0\x80", r + r + r},                  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xFF", r},
      // Long ASCII runs around a fault, and a sequence split across eight-byte words.
      {"01234567\x80" "89abcdef", "01234567" + r + "89abcdef"},
      {"0123456789abcde\xE2\x82", "0123456789abcde" + r},
      {"0123456\xC3\xA9" "01234567", "0123456\xC3\xA9" "01234567"},
      // Whole 32-byte blocks, with a fault at the last byte of one.
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(31, 'a') + "\x80" + std::string(32, 'b'), std::string(31, 'a') + r + std::string(32, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // Ties the two functions together: bytes are valid exactly when the lossy conversion changes
    // nothing.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
  }
}

TEST(DisplayPath, KeepsThePathButShowsInvalidBytesAsReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/home/ana/proj/a.txt", "/home/ana/proj/a.txt"},
      {"/home/ana/proj/", "/home/ana/proj/"},       // trailing separator kept
      {"/home/ana/a\\b.txt", "/home/ana/a\\b.txt"},  // a name character here
      {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9"},
      {"/tmp/bad\xFF/x", "/tmp/bad" + r + "/x"},
      {"relative/Path", "relative/Path"},
  };
  // The path is shown as given, with no normalising: the trailing separator, the backslash and a
  // relative path all survive. Just the byte that is not UTF-8 changes.
  for (const auto& c : cases) EXPECT_EQ(display_path(std::filesystem::path(c.path)), c.shown) << c.path;
}

}  // namespace
}  // namespace didazur::platform
