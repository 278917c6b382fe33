/*
 * Turns bytes into lowercase hex and builds digests, keyed digests, comparisons and random tokens
 * on OpenSSL. The two SHA-256 functions and random_hex all finish in hex_lower, so their text is
 * twice as long as the bytes behind it. Nothing here keeps state between calls; only the random
 * functions report failure, through Result.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace didazur::platform {

using records::fail;
using records::Result;

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte of 0x80 or more gives an index of 8 to 15 and not a negative one. The
  // high half goes first: 0x3A becomes "3a".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A non-null key pointer even for an empty key: HMAC treats null as "reuse".
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(mac), length));
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Only a difference in length returns early. For equal lengths CRYPTO_memcmp takes a time that
  // does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return fail("the system random source failed");
  }
  return out;
}

Result<std::string> random_hex(std::size_t byte_count) {
  auto bytes = random_bytes(byte_count);
  if (!bytes) return fail(bytes.error());
  return hex_lower(bytes.value());
}

}  // namespace didazur::platform
