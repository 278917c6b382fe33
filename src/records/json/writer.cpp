/*
 * Turns a sequence of calls, or a whole value tree, into JSON text appended to one string. Every
 * value and key passes through before_value(), which writes the comma, line break and indentation
 * due at that point, so callers supply content only. A stack with one flag per open list or object
 * drives this: its size gives the indentation, its top flag whether a comma is due. Calls must
 * nest properly, with each key followed by exactly one value.
 */
#include "records/json/writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "records/json/number_text.hpp"

namespace didazur::records::json {

namespace {

// Whether any of the eight bytes is a control character, '"' or '\\': the
// ones a JSON string cannot hold as they are.
bool needs_escape(std::uint64_t word) {
  // Subtracting sets a byte's top bit when the byte is too small, and `& ~word` drops bytes that
  // had it set already, so UTF-8 bytes pass: 0x1f - 0x20 gives 0xff and counts, 0xc3 - 0x20 gives
  // 0xa3 and does not. A borrow can mark a higher byte wrongly, but only above a real hit, so the
  // yes/no answer is exact.
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return (control | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for the text and a few escapes at once, rather than growing into it.
  if (out.capacity() - out.size() < text.size() + 2) out.reserve(out.size() + text.size() + text.size() / 16 + 64);
  out += '"';
  // Start of the bytes not yet copied; they go out in one append when an escape or the end is
  // reached. Bytes are not checked as UTF-8.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Long plain runs, the bulk of a message text, eight bytes at a time.
    std::uint64_t word = 0;
    while (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (needs_escape(word)) break;
      i += sizeof word;
    }
    // The eight-byte steps can land exactly on the end, where text[i] must not be read.
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For ab"c this copies ab at i = 2 and moves run to 3; the append after the loop adds the c.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void Writer::before_value() {
  // The key has already written the separator and indentation for this member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_entries_.empty()) return;
  if (has_entries_.back()) out_ += ',';
  has_entries_.back() = true;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * has_entries_.size(), ' ');
  }
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_entries_.push_back(false);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_entries_.push_back(false);
}

// Needs an open list or object. The pop comes before the indentation so that the bracket lines up
// with the line that opened it; an empty one stays {} or [] even in the pretty layout.
void Writer::close(char bracket) {
  const bool had_entries = has_entries_.back();
  has_entries_.pop_back();
  if (pretty_ && had_entries) {
    out_ += '\n';
    out_.append(2 * has_entries_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
  before_value();
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room.
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::floating(double value) {
  before_value();
  append_double(out_, value);
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void Writer::value(const Value& value) {
  using Type = Value::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: null(); return;
    case Type::boolean: boolean(value.get<bool>()); return;
    case Type::number_integer: integer(value.get<std::int64_t>()); return;
    case Type::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); return;
    case Type::number_float: floating(value.get<double>()); return;
    case Type::string: string(value.get_ref<const std::string&>()); return;
    case Type::array:
      begin_array();
      for (const auto& element : value.get_ref<const Value::array_t&>()) this->value(element);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
    case Type::binary:
      // Never produced by our reader; written as the array of its bytes.
      begin_array();
      for (auto byte : value.get_binary()) unsigned_integer(byte);
      end_array();
      return;
  }
}

}  // namespace didazur::records::json

namespace didazur::records {

std::string write_compact(const json::Value& value) {
  json::Writer writer(json::Layout::Compact);
  writer.value(value);
  return writer.take();
}

std::string write_pretty(const json::Value& value) {
  json::Writer writer(json::Layout::Pretty);
  writer.value(value);
  return writer.take();
}

}  // namespace didazur::records
