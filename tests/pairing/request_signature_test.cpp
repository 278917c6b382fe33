/*
 * Checks request signing against a second implementation of the same MAC. Known test vectors first
 * show that the program's HMAC wrapper and OpenSSL agree, so the later tests can use the OpenSSL
 * helper as their reference. Payloads are parsed from JSON text and signed, and the result is
 * compared with the reference MAC of a message written out by hand. The last test covers the
 * timestamp parser on its own.
 */
#include "pairing/request_signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "records/json/reader.hpp"

namespace didazur::pairing {
namespace {

// The reference: OpenSSL's one-shot HMAC, not the program's wrapper.
std::string openssl_hmac_hex(const std::string& key, const std::string& message) {
  // The buffer has room for OpenSSL's largest digest, while SHA-256 fills 32 bytes. HMAC stores
  // the real size in length, and the loop below stops there.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xb0 becomes "b0". The bytes are unsigned, which keeps both indexes
    // within 0 to 15.
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 15];
  }
  return hex;
}

records::json::Value json_of(const std::string& text) {
  // EXPECT is used because ASSERT cannot return from a function with a result. Text that does not
  // parse fails the test and yields a default Value, so the caller still runs.
  auto parsed = records::parse_json_value(text, records::TextForm::Text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : records::json::Value();
}

TEST(RequestSignature, HmacMatchesRfc4231AndOpenSsl) {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  // 131 bytes is more than SHA-256's 64-byte block, so HMAC has to hash this key before using it.
  const std::string big_key(131, '\xaa');
  struct Case {
    std::string key;
    std::string data;
    std::string mac;  // case 5 gives only the first 128 bits
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string ours = platform::hmac_sha256_hex(c.key, c.data);
    EXPECT_EQ(ours, openssl_hmac_hex(c.key, c.data));
    // Cuts our MAC to the length of the expected one: 32 hex digits for case 5, the full 64 for
    // the others.
    EXPECT_EQ(ours.substr(0, c.mac.size()), c.mac);
  }
}

TEST(RequestSignature, SignsTimestampDotCanonicalText) {
  struct Case {
    std::string secret;
    std::string timestamp;
    std::string payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "0", "{}", "0.{}"},
      {std::string(64, 'k'), "1700000000000", R"({"b":1,"a":true})", R"(1700000000000.{"a":true,"b":1})"},
      {std::string(65, 'k'), "1", R"({"b":1,"a":{"d":2,"c":3}})", R"(1.{"a":{"c":3,"d":2},"b":1})"},
      {"s", "1", "{ \"b\" : 1 ,\n \"a\" : { \"d\":2, \"c\":3 } }", R"(1.{"a":{"c":3,"d":2},"b":1})"},
      {"s", "1", R"({"t":"line\nfeed \u00e9 \u001f /"})", "1.{\"t\":\"line\\nfeed \xc3\xa9 \\u001f /\"}"},
      {"s", "1", R"({"k":1,"k":2,"Z":[3,1],"a":null})", R"(1.{"Z":[3,1],"a":null,"k":2})"},
      {"s", "1", R"({"n":[0.7,1.0,1e-7,1.5e16,-5,100000.0,0.00001]})",
       R"(1.{"n":[0.7,1.0,1e-7,1.5e+16,-5,100000.0,0.00001]})"},
  };
  for (const auto& c : cases) {
    const std::string signature = sign_request_payload(c.secret, c.timestamp, json_of(c.payload));
    EXPECT_EQ(signature, openssl_hmac_hex(c.secret, c.message)) << c.message;
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Changes one character at a time, in the timestamp, a key's name, a value and the secret, so each
// of the four must feed the MAC.
TEST(RequestSignature, AnyChangedCharacterChangesTheSignature) {
  const std::string base = sign_request_payload("secret", "1700000000000", json_of(R"({"model":"m"})"));
  EXPECT_NE(base, sign_request_payload("secret", "1700000000001", json_of(R"({"model":"m"})")));
  EXPECT_NE(base, sign_request_payload("secret", "1700000000000", json_of(R"({"modeL":"m"})")));
  EXPECT_NE(base, sign_request_payload("secret", "1700000000000", json_of(R"({"model":"n"})")));
  EXPECT_NE(base, sign_request_payload("secreT", "1700000000000", json_of(R"({"model":"m"})")));
}

TEST(RequestSignature, TimestampsAreDigitsThatFitSigned64Bit) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // The limit is exact: 9223372036854775807 is taken and the next number is refused. Signs, spaces
  // and fractions are refused too, which a strtoll-style parser would partly let through.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1700000000000", 1700000000000},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed_timestamp(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace didazur::pairing
