/*
 * Builds error texts in two halves: the found_ functions describe what was met in the input, and
 * the templates at the top join that description with what was expected. Numbers come from two
 * sources, the reader's own json::Number and a parsed json::Value, and both end in the same
 * found_integer and found_float helpers, so equal input kinds read alike. Found strings are
 * escaped first, which keeps control and invisible characters from distorting the message. Nothing
 * here keeps state between calls.
 */
#include "records/messages.hpp"

#include <cstdio>

#include "records/json/number_text.hpp"
#include "records/json/text_reader.hpp"

namespace didazur::records::messages {

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

// Both parts arrive as finished phrases; found_integer(5) with expect::text gives "invalid type:
// integer `5`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

// Only a count of 1 takes the singular: 0 gives "with 0 elements" and 17 gives "with 17 elements".
std::string struct_with_elements(std::string_view name, std::size_t positions) {
  return struct_name(name) + " with " + std::to_string(positions) + (positions == 1 ? " element" : " elements");
}

std::string found_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_float(double value) { return "floating point `" + json::format_double(value) + "`"; }

namespace {

void append_braced_hex(std::string& out, std::uint32_t code) {
  // The longest result is 12 characters, three for the opening, eight hex digits and the closing
  // brace, so 16 bytes also hold the terminator.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code));
  out += buffer;
}

// Characters beyond ASCII that are shown as escapes: C1 controls, combining
// marks and invisible format characters.
bool escapes_beyond_ascii(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0xad || (code >= 0x300 && code <= 0x36f) ||
         (code >= 0x200b && code <= 0x200f) || (code >= 0x2028 && code <= 0x202e) ||
         (code >= 0x2060 && code <= 0x206f) || code == 0xfeff;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as themselves.
std::uint32_t decode_at(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte gives the sequence length; 0 marks a continuation byte (0x80 to 0xbf) that
  // stands where a lead should be.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  // ASCII, a stray continuation byte and a sequence cut off by the end of the text all consume one
  // byte, so the caller's loop always advances and no read passes the end.
  if (length <= 1 || i + length > text.size()) {
    ++i;
    return lead;
  }
  // The shift leaves just the lead's payload bits: for 0xc3 0xa9 the length is 2, the mask 0x1f
  // and the start value 3; the loop then makes (3 << 6) | 0x29 = 0xe9.
  std::uint32_t code = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3f);
  i += length;
  return code;
}

}  // namespace

std::string found_string(std::string_view text) {
  std::string out = "string \"";
  // The opening takes 8 characters and the closing quote one, so text without escapes fits without
  // growing the buffer.
  out.reserve(text.size() + 10);
  for (std::size_t i = 0; i < text.size();) {
    // decode_at moves `i` past the sequence, so its start is kept to copy the original bytes
    // below.
    const std::size_t begin = i;
    const std::uint32_t code = decode_at(text, i);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (code < 0x20 || code == 0x7f || escapes_beyond_ascii(code)) {
          append_braced_hex(out, code);
        } else {
          out.append(text, begin, i - begin);
        }
    }
  }
  out += '"';
  return out;
}

// `kind` tells which of `u`, `i` and `f` is read; Float leaves the switch and is handled by the
// last return.
std::string found_number(const json::Number& number) {
  switch (number.kind) {
    case json::Number::Kind::Unsigned: return found_integer(number.u);
    case json::Number::Kind::Negative: return found_integer(number.i);
    case json::Number::Kind::Float: break;
  }
  return found_float(number.f);
}

std::string found_value(const json::Value& value) {
  using Type = json::Value::value_t;
  switch (value.type()) {
    case Type::boolean: return found_boolean(value.get<bool>());
    case Type::number_unsigned: return found_integer(value.get<std::uint64_t>());
    case Type::number_integer: {
      const auto n = value.get<std::int64_t>();
      // A signed value that is not negative goes through the unsigned overload, as found_number
      // does for Kind::Unsigned; the text is the same either way.
      return n < 0 ? found_integer(n) : found_integer(static_cast<std::uint64_t>(n));
    }
    case Type::number_float: return found_float(value.get<double>());
    case Type::string: return found_string(value.get_ref<const std::string&>());
    case Type::array:
    // Binary data has no wording of its own and is reported as a sequence.
    case Type::binary: return std::string(found_sequence);
    case Type::object: return std::string(found_map);
    case Type::null:
    // A discarded value is described as null, like a real null.
    case Type::discarded: break;
  }
  return std::string(found_null);
}

}  // namespace didazur::records::messages
