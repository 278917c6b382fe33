/*
 * Builds the text a relay request is signed over and its HMAC, and parses the timestamp that goes
 * with it.
 */
#include "pairing/request_signature.hpp"

#include <limits>

#include "platform/crypto.hpp"
#include "records/json/writer.hpp"

namespace didazur::pairing {

std::string sign_request_payload(std::string_view secret, std::string_view timestamp,
                                 const records::json::Value& payload) {
  std::string message(timestamp);
  message.push_back('.');
  message += records::write_compact(payload);
  return platform::hmac_sha256_hex(secret, message);
}

std::optional<std::int64_t> parse_signed_timestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so the value cannot overflow: after 922337203685477580 a digit 7
    // gives the maximum and is kept, while 8 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace didazur::pairing
