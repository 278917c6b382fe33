/*
 * Trims, repairs and normalises UTF-8 text. Trimming and repair share one decoder, decode_at,
 * which reports both how far a sequence is valid and whether it is complete. Trimming acts only on
 * complete characters, while repair also uses the length of a broken start to know how much to
 * replace. pick_allowed_value builds on the trimming.
 */
#include "records/unicode_text.hpp"

#include <cstdint>

#include "records/json/text_reader.hpp"

namespace didazur::records {

bool is_unicode_whitespace(char32_t c) noexcept {
  // The range ends at U+200A, so the zero width space U+200B counts as text and is not trimmed.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// Decodes the sequence at `i`. Gives how many bytes form a valid start of a
// sequence (at least 1) and whether they are a whole character.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out, bool& whole) {
  const std::uint8_t lead = byte_at(text, i);
  whole = false;
  std::size_t length = 0;
  // Bounds for the second byte only; later bytes take the full 80 to BF. The narrowed cases keep
  // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). For example, ED
  // A0 stops after one byte.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead < 0x80) {
    out = lead, whole = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, out = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, out = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return k;
    const std::uint8_t next = byte_at(text, i + k);
    // `k` counts the bytes accepted so far: E2 82 41 gives 2 with `whole` false, and the 41 is
    // decoded afresh as "A". `out` then holds a partial value that must not be used.
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return k;
    out = (out << 6) | (next & 0x3F);
  }
  whole = true;
  return length;
}

// The length of the whole character at `i`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t& out) {
  bool whole = false;
  const std::size_t length = decode_at(text, i, out, whole);
  return whole ? length : 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  char32_t c = 0;
  while (!text.empty()) {
    const std::size_t length = sequence_length(text, 0, c);
    if (length == 0 || !is_unicode_whitespace(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // White space is at most three bytes long; find where the last character starts.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (byte_at(text, start) & 0xC0) == 0x80) --start;
    const std::size_t length = sequence_length(text, start, c);
    // The character must reach exactly to the end of the text. Otherwise stray bytes follow it,
    // and they stay.
    if (length != text.size() - start || !is_unicode_whitespace(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  char32_t c = 0;
  bool whole = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = decode_at(bytes, i, c, whole);
    if (whole) {
      out.append(bytes.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // The length is at least 1 even for a bad byte, so the loop always moves on.
    i += length;
  }
  return out;
}

std::string pick_allowed_value(std::optional<std::string_view> value, std::initializer_list<std::string_view> allowed,
                               std::string_view fallback) {
  return pick_allowed_value(value, std::span<const std::string_view>(allowed.begin(), allowed.size()), fallback);
}

std::string pick_allowed_value(std::optional<std::string_view> value, std::span<const std::string_view> allowed,
                               std::string_view fallback) {
  std::string normal(trim_unicode_whitespace(value.value_or(std::string_view{})));
  for (char& c : normal) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The text has no capital ASCII letters left, so an allowed text must be written in lower case
  // to match: " Dark " finds "dark", but nothing finds "Dark".
  for (std::string_view candidate : allowed) {
    if (normal == candidate) return normal;
  }
  return std::string(fallback);
}

}  // namespace didazur::records
