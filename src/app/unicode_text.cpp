/*
 * Checks and trims UTF-8 by walking it one sequence at a time. Both public functions step through
 * a strict decoder that returns the sequence length, or 0 for bytes it rejects, so a zero has to
 * end the walk before it is used as a step. Nothing is copied: trimming narrows the view it was
 * given.
 */
#include "app/unicode_text.hpp"

#include <cstdint>

namespace didazur::app {
namespace {

// Decodes one UTF-8 sequence at text[pos]; gives its length, 0 when invalid.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // Reads text[pos] unchecked, so pos must be below text.size().
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, out = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, out = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, out = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    out = (out << 6) | (next & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point. C0 AF passes the bit
  // tests but decodes to 0x2F, below the two-byte minimum of 0x80.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t c = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = decode_one(text, pos, c);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  char32_t c = 0;
  while (begin < text.size()) {
    const std::size_t length = decode_one(text, begin, c);
    if (length == 0 || !is_unicode_whitespace(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = decode_one(text, start, c);
    // The sequence must reach end exactly. For a space followed by a stray 0x80, the step back
    // lands on the space, whose length 1 falls short of end, so trimming stops.
    if (length == 0 || start + length != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace didazur::app
