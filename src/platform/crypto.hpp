#pragma once
// Hashes, message signatures and random secrets.

#include <cstddef>
#include <string>
#include <string_view>

#include "records/result.hpp"

namespace didazur::platform {

// Lowercase hexadecimal, two digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);

std::string sha256_hex(std::string_view data);
// RFC 2104 HMAC over SHA-256, keyed with the key's bytes.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Compares without leaking where the texts differ; unequal lengths are unequal.
bool constant_time_equals(std::string_view a, std::string_view b);

// From the system's cryptographic random source.
records::Result<std::string> random_bytes(std::size_t count);
records::Result<std::string> random_hex(std::size_t byte_count);

}  // namespace didazur::platform
