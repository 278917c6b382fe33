#pragma once
// The signature that proves a JSON request comes from a holder of the
// device's tunnel secret: lowercase hex HMAC-SHA256 of the timestamp text, a
// full stop and the payload's canonical text (compact, keys in byte order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace didazur::pairing {

std::string sign_request_payload(std::string_view secret, std::string_view timestamp,
                                 const records::json::Value& payload);

// A received timestamp: one or more ASCII digits that fit in signed 64-bit;
// no sign, no blanks.
std::optional<std::int64_t> parse_signed_timestamp(std::string_view text);

}  // namespace didazur::pairing
