/*
 * Converts between raw bytes and their text forms: base64 in two alphabets, percent and form
 * encoding, and UTF-8 checking and repair. The base64 decoders are strict, refusing foreign
 * characters and non-zero leftover bits, whereas form decoding keeps malformed escapes as they
 * stand and repairs bad UTF-8. utf8_sequence is the one judge of UTF-8, shared by is_valid_utf8
 * and utf8_lossy, so both agree on what is valid.
 */
#include "platform/encoding.hpp"

#include <cstdint>
#include <cstring>

namespace didazur::platform {

namespace {

constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works byte by byte, so a multi-byte character becomes several escapes: U+00E9 gives "%C3%A9".
// keep is asked first, so space_as_plus matters only when keep refuses the space.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // An escape needs two hex digits after the "%"; otherwise the "%" is copied as an ordinary
      // character, so "%4" and "%zz" come through unchanged.
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repaired only after all escapes are joined, since one character may be spread over several of
  // them.
  return utf8_lossy(bytes);
}

// Length of the valid UTF-8 sequence at the start of bytes, or, when it is
// invalid, the negated length of its maximal invalid subpart.
int utf8_sequence(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  // The range allowed for the second byte. The narrower limits below shut out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    // Input ending early counts the bytes that did fit: E2 82 at the end gives -2, so the pair is
    // replaced by one U+FFFD.
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    unsigned char c = byte(static_cast<std::size_t>(i));
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return -i;
  }
  return length;
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has just one accepted spelling: "QQ" decodes
  // to "A", while "QR" leaves a 1 bit and is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64UrlAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  // Fills the last group with zero bits on the right. For "A" (0x41) two bits remain, giving "QQ"
  // without padding.
  if (bits > 0) out += kBase64UrlAlphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Filled with "=" beforehand, so the tail step only overwrites the characters that carry data:
  // one byte "A" ends as "QQ==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o] = kBase64Alphabet[v >> 18];
    out[o + 1] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[o + 2] = kBase64Alphabet[(v >> 6) & 0x3F];
    out[o + 3] = kBase64Alphabet[v & 0x3F];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[o] = kBase64Alphabet[v >> 18];
    out[o + 1] = kBase64Alphabet[(v >> 12) & 0x3F];
    if (rest == 2) out[o + 2] = kBase64Alphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, std::string* fault) {
  const auto refuse = [&](std::string why) -> std::optional<std::string> {
    if (fault != nullptr) *fault = std::move(why);
    return std::nullopt;
  };
  if (text.size() % 4 != 0) return refuse("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // With the length a multiple of four and at most two "=", the data part never leaves a lone
  // character over. An "=" further in is refused below as an invalid character.
  if (pad > 2) return refuse("invalid padding at offset " + std::to_string(text.size() - pad));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  const std::size_t data = text.size() - pad;
  for (std::size_t i = 0; i < data; ++i) {
    const char c = text[i];
    // "-" and "_" are refused here because base64url_value would accept them.
    int value = c == '+' ? 62 : c == '/' ? 63 : (c == '-' || c == '_') ? -1 : base64url_value(c);
    if (value < 0) {
      return refuse("invalid character 0x" + std::string{kHexDigits[static_cast<unsigned char>(c) >> 4]} +
                    kHexDigits[static_cast<unsigned char>(c) & 0x0F] + " at offset " + std::to_string(i));
    }
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Empty data leaves the buffer zero, so data - 1 cannot wrap around.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    return refuse("invalid last character at offset " + std::to_string(data - 1) + " (non-zero trailing bits)");
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. Order and
// duplicates are kept, empty pieces are skipped, and a piece without "=" gets an empty value:
// "a=1&&b" gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::string percent_encode_path_segment(std::string_view text) {
  // "." and ".." would be taken as dot segments and move the request elsewhere.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return percent_encode(
      text, [](unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }, false);
}

// A space becomes "+" and a real plus "%2B", which form_decode turns back.
std::string percent_encode_query_value(std::string_view text) {
  return percent_encode(
      text, [](unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, the bulk of a JSON body, 32 and then eight bytes at a time.
    std::uint64_t words[4];
    while (bytes.size() >= sizeof words) {
      std::memcpy(words, bytes.data(), sizeof words);
      // A set top bit in any byte means non-ASCII; the steps below then find the exact place.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
      bytes.remove_prefix(sizeof words);
    }
    if (bytes.empty()) break;
    std::uint64_t word = 0;
    if (bytes.size() >= sizeof word) {
      std::memcpy(&word, bytes.data(), sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        bytes.remove_prefix(sizeof word);
        continue;
      }
    }
    // Takes one sequence, then the outer loop tries the fast steps again. The bytes cannot be
    // empty here, which utf8_sequence needs as it reads the first one.
    int length = utf8_sequence(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int length = utf8_sequence(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      out.append(kReplacement);
      // The negated length is at least one, so the loop always moves on and the byte after the bad
      // part is judged afresh.
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return out;
}

}  // namespace didazur::platform
