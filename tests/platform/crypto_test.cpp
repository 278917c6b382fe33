/*
 * Compares the hash functions and the HTTP status texts with fixed expected strings, and checks
 * text comparison and random bytes by their properties. The cases share no state and can run in
 * any order.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_message.hpp"

namespace didazur::platform {
namespace {

// Digests come as 64 lower-case hex digits, and empty input is valid.
TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  struct Case {
    std::string key;
    std::string message;
    std::string mac;
  };
  // SHA-256 works on blocks of 64 bytes, so the 131-byte key takes the path for long keys while
  // the shorter ones are padded. An empty key is allowed.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.mac) << c.message;
}

// The unequal pairs differ in the last character, in length, or by one side being empty, so a
// shared beginning must not be enough.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(constant_time_equals("secret", "secret2"));
  EXPECT_FALSE(constant_time_equals("", "x"));
}

TEST(Random, GivesFreshBytesOfTheAskedLength) {
  auto a = random_hex(16);
  auto b = random_hex(16);
  ASSERT_TRUE(a && b);
  // Two hex digits for each byte: 16 bytes give 32.
  EXPECT_EQ(a.value().size(), 32u);
  EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal draws of 128 random bits are practically impossible.
  EXPECT_NE(a.value(), b.value());
  // Zero bytes is a valid request that succeeds with an empty result, not an error.
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());
}

TEST(HttpStatusText, UsesTheRegisteredReasonPhrases) {
  struct Case {
    int status;
    std::string text;
  };
  // The last three codes have no phrase; they must keep their number and get the placeholder text.
  const std::vector<Case> cases = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {401, "401 Unauthorized"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},
      {306, "306 <unknown status code>"},
      {427, "427 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
}

}  // namespace
}  // namespace didazur::platform
