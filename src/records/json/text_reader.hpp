#pragma once
// The reader state of one read of a JSON text: one pass over the bytes, no tree.
// Record reading (records/record.hpp) drives it; nothing else should need it.
//
// Every failing step returns false after recording the error and its reference
// offset; the read then stops. Positions follow one rule: an error found at one
// byte is placed just after that byte (or at the end of the text); every other
// error just after the last byte consumed.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/reader.hpp"
#include "records/json/value.hpp"

namespace didazur::records::json {

// The syntax messages of the reader.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

// A number as read: non-negative integers as unsigned, negative ones as signed,
// everything else (fractions, exponents, -0, integers beyond 64 bits) as double.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

bool is_valid_utf8(std::string_view text) noexcept;

class TextReader {
 public:
  TextReader(std::string_view text, TextForm form) noexcept
      : data_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()), form_(form) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips white space; false at the end of the text, else `c` is the next byte
  // (not consumed).
  bool peek(unsigned char& c) noexcept {
    while (pos_ < size_) {
      c = data_[pos_];
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return true;
      ++pos_;
    }
    return false;
  }
  void advance() noexcept { ++pos_; }

  // ---- errors; each returns false so that a step can `return in.fail_...`.
  // After the byte at the cursor (the byte just peeked), or at the end.
  bool fail_after_peeked(std::string_view message);
  // Just after the last byte consumed.
  bool fail_at_cursor(std::string_view message);
  // A record-level error, placed by place_pending() when its record closes.
  bool fail_pending(std::string message);
  // The value at the cursor has the wrong kind: it is read whole first (so a
  // malformed one fails with its own syntax error), then described.
  bool fail_invalid_type(std::string_view expected);
  // An integer outside the expected width ("invalid value" message).
  bool fail_invalid_integer(const Number& n, std::string_view expected);
  // Places a pending record-level error: after white space and `closing` if it
  // is the next byte. No-op when the error is already placed.
  void place_pending(unsigned char closing) noexcept;

  // ---- values
  // The cursor is just after the opening quote. The view stays valid until
  // the next string is read.
  bool read_string(std::string_view& out) {
    const std::size_t start = pos_;
    const std::size_t stop = scan_plain_string(start);
    if (stop < size_ && data_[stop] == '"') {
      pos_ = stop + 1;
      out = std::string_view(reinterpret_cast<const char*>(data_ + start), stop - start);
      if (form_ == TextForm::Bytes && !is_valid_utf8(out)) return fail_at_cursor(syntax::invalid_unicode);
      return true;
    }
    return read_escaped_string(start, stop, out);
  }
  // The cursor is at '-' or a digit.
  bool read_number(Number& out);
  // The first letter of true, false or null is consumed; checks the rest.
  bool read_literal_rest(std::string_view rest) {
    for (char expected : rest) {
      if (pos_ >= size_) return fail_at_cursor(syntax::eof_value);
      if (data_[pos_++] != static_cast<unsigned char>(expected)) return fail_at_cursor(syntax::expected_ident);
    }
    return true;
  }
  // Skips one whole value, checking its syntax only (no decoding, no limit).
  bool skip_value();
  // Reads one whole value into a tree (nesting counted).
  bool read_tree(Value& out);
  // White space, then the colon after a key.
  bool expect_colon() {
    unsigned char c;
    if (!peek(c)) return fail_after_peeked(syntax::eof_object);
    if (c != ':') return fail_after_peeked(syntax::expected_colon);
    ++pos_;
    return true;
  }
  // At an opening bracket (not yet consumed): takes one nesting level.
  bool enter_nesting() {
    if (--remaining_depth_ == 0) return fail_after_peeked(syntax::recursion_limit);
    return true;
  }
  void leave_nesting() noexcept { ++remaining_depth_; }
  // A list or map value: its opening bracket, which takes one nesting level;
  // any other value fails as the wrong kind.
  bool open_container(unsigned char bracket, std::string_view expected) {
    unsigned char c;
    if (!peek(c)) return fail_after_peeked(syntax::eof_value);
    if (c != bracket) return fail_invalid_type(expected);
    if (!enter_nesting()) return false;
    ++pos_;
    return true;
  }
  // Before an array element (the '[' or the previous element consumed).
  // `more` is false at the closing bracket, which is left for the caller.
  bool next_element(bool first, bool& more) {
    unsigned char c;
    if (!peek(c)) return fail_after_peeked(syntax::eof_list);
    more = c != ']';
    if (!more) return true;
    if (first) return true;
    if (c != ',') return fail_after_peeked(syntax::expected_list_comma);
    ++pos_;
    if (!peek(c)) return fail_after_peeked(syntax::eof_value);
    if (c == ']') return fail_after_peeked(syntax::trailing_comma);
    return true;
  }
  // Before an object member. With `more`, the key's opening quote has been
  // consumed; at the closing brace (left for the caller) `more` is false.
  bool next_member(bool first, bool& more) {
    unsigned char c;
    if (!peek(c)) return fail_after_peeked(syntax::eof_object);
    more = c != '}';
    if (!more) return true;
    if (!first) {
      if (c != ',') return fail_after_peeked(syntax::expected_object_comma);
      ++pos_;
      if (!peek(c)) return fail_after_peeked(syntax::eof_value);
      if (c == '}') return fail_after_peeked(syntax::trailing_comma);
    }
    if (c != '"') return fail_after_peeked(syntax::key_must_be_string);
    ++pos_;
    return true;
  }
  // After the last position of a record's array form: its closing bracket.
  bool end_record_array() {
    unsigned char c;
    if (!peek(c)) return fail_after_peeked(syntax::eof_list);
    if (c == ']') {
      ++pos_;
      return true;
    }
    if (c == ',') {
      ++pos_;
      if (peek(c) && c == ']') return fail_after_peeked(syntax::trailing_comma);
    }
    return fail_after_peeked(syntax::trailing_characters);
  }
  // After the top value: only white space may remain.
  bool finish() {
    unsigned char c;
    if (peek(c)) return fail_after_peeked(syntax::trailing_characters);
    return true;
  }

  RecordReadError error() const;

 private:
  std::size_t scan_plain_string(std::size_t i) const noexcept;
  bool read_escaped_string(std::size_t start, std::size_t stop, std::string_view& out);
  bool decode_escape();
  bool decode_hex4(std::uint16_t& out);
  bool skip_string();
  bool skip_number();
  struct NumberSyntax;
  bool scan_number(NumberSyntax& s);
  bool read_tree_array(Value& out);
  bool read_tree_object(Value& out);
  void set_error(std::string_view message, std::size_t offset);

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  TextForm form_;
  int remaining_depth_ = 128;
  std::string scratch_;
  std::vector<std::uint64_t> skip_stack_;
  std::vector<Value> tree_stack_;

  std::string error_message_;
  std::size_t error_offset_ = 0;
  bool error_pending_ = false;
};

// Finds the first '"', '\\' or control byte at or after `i` (or the end).
inline std::size_t TextReader::scan_plain_string(std::size_t i) const noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (i + 8 <= size_) {
    std::uint64_t v;
    std::memcpy(&v, data_ + i, 8);
    const std::uint64_t quote = v ^ (ones * '"');
    const std::uint64_t slash = v ^ (ones * '\\');
    // Classic has-zero / has-less tests; the lowest flagged byte is exact.
    const std::uint64_t hit =
        (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((v - ones * 0x20) & ~v)) & highs;
    if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit) / 8);
    i += 8;
  }
  while (i < size_) {
    const unsigned char c = data_[i];
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

}  // namespace didazur::records::json
