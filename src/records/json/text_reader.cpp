/*
 * Reads JSON in one forward pass over a byte buffer: it checks UTF-8, decodes strings and numbers,
 * skips unwanted values and builds free value trees. The reading methods share the cursor pos_; a
 * failing one returns false and leaves a message and a byte offset, which error() turns into a
 * line and column. Skipping checks syntax without decoding and works in a loop, while read_tree
 * calls itself for nested arrays and objects. Strings with escapes are decoded into the shared
 * scratch_, so such a result lasts only until the next one.
 */
#include "records/json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "records/messages.hpp"

namespace didazur::records::json {

// Accepts only the shortest form of each character, up to U+10FFFF and without surrogates. An
// empty text is valid.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      // A byte outside ASCII has its top bit set, so a zero here clears all eight at once,
      // whatever the byte order. The memcpy allows p + i to be unaligned.
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Tests the bound before the byte, so a sequence cut off by the end of the text, such as e2 82
    // alone, is refused and not read past.
    const auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xc0) == 0x80; };
    // c0 and c1 could only begin overlong forms of ASCII, so two-byte leads start at c2.
    if (c >= 0xc2 && c <= 0xdf) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return false;
      const unsigned char c1 = p[i + 1];
      if (c == 0xe0 && c1 < 0xa0) return false;  // overlong
      if (c == 0xed && c1 > 0x9f) return false;  // surrogate
      i += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      const unsigned char c1 = p[i + 1];
      if (c == 0xf0 && c1 < 0x90) return false;  // overlong
      if (c == 0xf4 && c1 > 0x8f) return false;  // beyond U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// ---- errors

void TextReader::set_error(std::string_view message, std::size_t offset) {
  error_message_.assign(message);
  error_offset_ = offset;
  // An error with a place ends a pending one, so a later place_pending does not move it.
  error_pending_ = false;
}

// For a byte that was looked at but not consumed: the offset counts it in, so the column names the
// byte at fault. At the end of the text the offset stays at size_.
bool TextReader::fail_after_peeked(std::string_view message) {
  set_error(message, std::min(pos_ + 1, size_));
  return false;
}

// For callers that have already stepped past the byte at fault or have reached the end.
bool TextReader::fail_at_cursor(std::string_view message) {
  set_error(message, pos_);
  return false;
}

// Records a message whose place is not known yet; place_pending supplies it later from the cursor.
bool TextReader::fail_pending(std::string message) {
  error_message_ = std::move(message);
  error_pending_ = true;
  return false;
}

void TextReader::place_pending(unsigned char closing) noexcept {
  if (!error_pending_) return;
  unsigned char c;
  // A closing bracket found here is counted in, so the error lands just after it; otherwise it
  // lands at the cursor.
  if (peek(c) && c == closing) ++pos_;
  error_offset_ = pos_;
  error_pending_ = false;
}

// Reads the unwanted value in order to describe it, so a malformed one reports its own syntax
// error and not a type mismatch. There must be a byte at pos_. Scalars are consumed first: for
// "true" starting at offset 5 the error is placed at 9.
bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (data_[pos_]) {
    case 'n':
      ++pos_;
      if (!read_literal_rest("ull")) return false;
      found = messages::found_null;
      break;
    case 't':
      ++pos_;
      if (!read_literal_rest("rue")) return false;
      found = messages::found_boolean(true);
      break;
    case 'f':
      ++pos_;
      if (!read_literal_rest("alse")) return false;
      found = messages::found_boolean(false);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!read_number(n)) return false;
      found = messages::found_number(n);
      break;
    }
    case '"': {
      ++pos_;
      std::string_view text;
      if (!read_string(text)) return false;
      found = messages::found_string(text);
      break;
    }
    // Not consumed: the error sits before the bracket.
    case '[': found = messages::found_sequence; break;
    case '{': found = messages::found_map; break;
    default: return fail_after_peeked(syntax::expected_value);
  }
  set_error(messages::invalid_type(found, expected), pos_);
  return false;
}

// The number has already been read. One held as a double, such as 1.5, has the wrong type, while
// an integer that does not fit the target has the right type but a wrong value.
bool TextReader::fail_invalid_integer(const Number& n, std::string_view expected) {
  if (n.kind == Number::Kind::Float) {
    set_error(messages::invalid_type(messages::found_number(n), expected), pos_);
  } else {
    set_error(messages::invalid_value(messages::found_number(n), expected), pos_);
  }
  return false;
}

RecordReadError TextReader::error() const {
  const std::size_t offset = std::min(error_offset_, size_);
  const auto* begin = reinterpret_cast<const char*>(data_);
  const std::uint64_t line = 1 + static_cast<std::uint64_t>(std::count(begin, begin + offset, '\n'));
  std::size_t line_start = offset;
  while (line_start > 0 && begin[line_start - 1] != '\n') --line_start;
  return RecordReadError{error_message_, line, offset - line_start};
}

// ---- strings

namespace {

// Setting bit 0x20 maps A to F onto a to f, so one range test covers both cases.
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Needs a byte that passed is_hex. 'B' becomes 'b', one above 'a', and gives 11.
unsigned hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Splits the code into six-bit groups behind a lead byte: U+20AC becomes e2 82 ac. The caller must
// not pass a surrogate.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace

// Takes over at the first byte that ends a plain run: start is where the uncopied run begins and
// stop is the byte that ended it. Each round copies the run, decodes one escape and scans for the
// next stop.
bool TextReader::read_escaped_string(std::size_t start, std::size_t stop, std::string_view& out) {
  scratch_.clear();
  const auto* chars = reinterpret_cast<const char*>(data_);
  for (;;) {
    if (stop >= size_) {
      pos_ = size_;
      return fail_at_cursor(syntax::eof_string);
    }
    const unsigned char c = data_[stop];
    if (c == '"') {
      scratch_.append(chars + start, stop - start);
      pos_ = stop + 1;
      // A view into scratch_, which the next string with escapes overwrites; callers copy it if
      // they keep it.
      out = scratch_;
      // The decoded escapes are well formed, but raw bytes copied between them may not be.
      if (form_ == TextForm::Bytes && !is_valid_utf8(out)) return fail_at_cursor(syntax::invalid_unicode);
      return true;
    }
    if (c != '\\') {
      pos_ = stop + 1;
      return fail_at_cursor(syntax::control_character);
    }
    scratch_.append(chars + start, stop - start);
    pos_ = stop + 1;
    if (!decode_escape()) return false;
    start = pos_;
    stop = scan_plain_string(start);
  }
}

// Consumes exactly four digits of either case, so "00e9" gives 0xe9. A bad digit is consumed
// before the error is placed.
bool TextReader::decode_hex4(std::uint16_t& out) {
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= size_) return fail_at_cursor(syntax::eof_string);
    const unsigned char c = data_[pos_++];
    if (!is_hex(c)) return fail_at_cursor(syntax::invalid_escape);
    value = (value << 4) | hex_value(c);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// The cursor is just after a backslash.
bool TextReader::decode_escape() {
  if (pos_ >= size_) return fail_at_cursor(syntax::eof_string);
  const unsigned char c = data_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return fail_at_cursor(syntax::invalid_escape);
  }
  std::uint16_t first;
  if (!decode_hex4(first)) return false;
  // A low surrogate may only come second, after a high one.
  if (first >= 0xdc00 && first <= 0xdfff) return fail_at_cursor(syntax::lone_surrogate);
  if (first < 0xd800 || first > 0xdbff) {
    append_utf8(scratch_, first);
    return true;
  }
  // A high surrogate: a low one must follow as a second \u escape.
  for (unsigned char expected : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
    if (pos_ >= size_) return fail_at_cursor(syntax::eof_string);
    if (data_[pos_++] != expected) return fail_at_cursor(syntax::end_of_hex_escape);
  }
  std::uint16_t second;
  if (!decode_hex4(second)) return false;
  if (second < 0xdc00 || second > 0xdfff) return fail_at_cursor(syntax::lone_surrogate);
  // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200, which is
  // U+1F600.
  append_utf8(scratch_, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xd800) << 10) + (second - 0xdc00u));
  return true;
}

// The cursor is just after the opening quote; escapes are checked, not decoded.
bool TextReader::skip_string() {
  for (;;) {
    const std::size_t stop = scan_plain_string(pos_);
    if (stop >= size_) {
      pos_ = size_;
      return fail_at_cursor(syntax::eof_string);
    }
    const unsigned char c = data_[stop];
    pos_ = stop + 1;
    if (c == '"') return true;
    if (c != '\\') return fail_at_cursor(syntax::control_character);
    if (pos_ >= size_) return fail_at_cursor(syntax::eof_string);
    switch (data_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint16_t ignored;
        // Only the four digits are checked; surrogate pairing is left to decode_escape.
        if (!decode_hex4(ignored)) return false;
        break;
      }
      default: return fail_at_cursor(syntax::invalid_escape);
    }
  }
}

// ---- numbers

struct TextReader::NumberSyntax {
  std::size_t start = 0;
  bool negative = false;
  bool is_float = false;   // a fraction or an exponent
  bool too_long = false;   // an integer beyond 64 bits
  // The digits before any point, without the sign; it has no use once too_long is set.
  std::uint64_t significand = 0;
};

// Checks the JSON number syntax and leaves the cursor after the number. Needs a byte at pos_. It
// collects the integer value on the way, so read_number seldom has to go over plain integers
// twice.
bool TextReader::scan_number(NumberSyntax& s) {
  s.start = pos_;
  if (data_[pos_] == '-') {
    s.negative = true;
    ++pos_;
  }
  if (pos_ >= size_) return fail_at_cursor(syntax::eof_value);
  const unsigned char lead = data_[pos_++];
  if (lead == '0') {
    // JSON allows no digit after a leading zero, so "01" fails while "0", "0.5" and "0e1" go on.
    if (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') return fail_after_peeked(syntax::invalid_number);
  } else if (lead >= '1' && lead <= '9') {
    std::uint64_t value = lead - '0';
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      const unsigned digit = data_[pos_] - '0';
      // 18446744073709551615 still fits and one more sets too_long. After that the sum is left
      // alone, but the digits are still consumed.
      if (!s.too_long && (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value))) {
        s.too_long = true;
      }
      ++pos_;
    }
    s.significand = value;
  } else {
    return fail_at_cursor(syntax::invalid_number);
  }
  if (pos_ < size_ && data_[pos_] == '.') {
    s.is_float = true;
    ++pos_;
    if (pos_ >= size_) return fail_at_cursor(syntax::eof_value);
    if (data_[pos_] < '0' || data_[pos_] > '9') return fail_after_peeked(syntax::invalid_number);
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') ++pos_;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    s.is_float = true;
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (pos_ >= size_) return fail_at_cursor(syntax::eof_value);
    const unsigned char c = data_[pos_++];
    // At least one digit must follow the "e" and its optional sign, so "1e+" fails.
    if (c < '0' || c > '9') return fail_at_cursor(syntax::invalid_number);
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') ++pos_;
  }
  return true;
}

bool TextReader::skip_number() {
  NumberSyntax s;
  return scan_number(s);
}

namespace {

// Whether a number that a double cannot hold is too large (else too small).
// Only called for texts beyond the double range, so the sign of the decimal
// exponent of the first significant digit decides.
bool magnitude_is_large(std::string_view text) {
  // The first nonzero digit gives the magnitude: 123 has 2 and 0.001 has -3. Adding the written
  // exponent gives the true power of ten, so 0.001e500 has 497 and is too large, while 1e-400 has
  // -400 and is too small.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') {
      found = true;
      integer_digits = 0;
    }
    if (found) ++integer_digits;
  }
  if (found) {
    magnitude = integer_digits - 1;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long position = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++position;
      if (!found && text[i] != '0') {
        found = true;
        magnitude = -position;
      }
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    // scan_number has accepted the text, so a sign or a digit is sure to follow the "e".
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Capped in each round, so an exponent with very many digits cannot overflow.
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// Picks the narrowest kind that holds the number: unsigned, then negative 64-bit, then double. An
// integer too long for 64 bits is read as a double, with rounding, and is not refused.
bool TextReader::read_number(Number& out) {
  NumberSyntax s;
  if (!scan_number(s)) return false;
  if (!s.is_float && !s.too_long) {
    if (!s.negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = s.significand;
      return true;
    }
    // The limit lets -9223372036854775808 through as an integer; anything lower becomes a double.
    // "-0" goes the same way, because an integer would lose its sign.
    if (s.significand != 0 && s.significand <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Negative;
      out.i = static_cast<std::int64_t>(0 - s.significand);
      return true;
    }
  }
  const auto* first = reinterpret_cast<const char*>(data_ + s.start);
  const auto* last = reinterpret_cast<const char*>(data_ + pos_);
  double value = 0.0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude_is_large(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      return fail_at_cursor(syntax::number_out_of_range);
    }
    // Too small for a double: it becomes zero with its sign kept, and only numbers that are too
    // large are errors.
    value = s.negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::Float;
  out.f = value;
  return true;
}

// ---- skipping

bool TextReader::skip_value() {
  // One bit per open bracket (1 = object); the first 64 levels need no memory.
  std::uint64_t inline_bits = 0;
  // The number of open brackets. The loop uses no call stack per level, so deep nesting costs one
  // bit each and is not counted by enter_nesting.
  std::size_t depth = 0;
  skip_stack_.clear();
  const auto push = [&](bool object) {
    if (depth < 64) {
      // The bit is cleared before it is set, because a container closed earlier at this depth may
      // have left a 1.
      inline_bits = (inline_bits & ~(std::uint64_t{1} << depth)) | (std::uint64_t{object} << depth);
    } else {
      const std::size_t word = (depth - 64) / 64;
      // Depth 130 lies in word 1, bit 2. Depth grows by one at a time, so adding a single word
      // below is always enough.
      const std::size_t bit = (depth - 64) % 64;
      if (word >= skip_stack_.size()) skip_stack_.push_back(0);
      skip_stack_[word] = (skip_stack_[word] & ~(std::uint64_t{1} << bit)) | (std::uint64_t{object} << bit);
    }
    ++depth;
  };
  // Needs depth above 0; the loop below returns before calling it at 0.
  const auto top_is_object = [&]() -> bool {
    const std::size_t d = depth - 1;
    if (d < 64) return (inline_bits >> d) & 1;
    return (skip_stack_[(d - 64) / 64] >> ((d - 64) % 64)) & 1;
  };

  for (;;) {
    unsigned char c;
    if (!peek(c)) return fail_after_peeked(syntax::eof_value);
    bool opened = false;
    switch (c) {
      case 'n': ++pos_; if (!read_literal_rest("ull")) return false; break;
      case 't': ++pos_; if (!read_literal_rest("rue")) return false; break;
      case 'f': ++pos_; if (!read_literal_rest("alse")) return false; break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!skip_number()) return false;
        break;
      case '"': ++pos_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        push(c == '{');
        ++pos_;
        // Marks a bracket with nothing read after it yet, where an immediate close is allowed and
        // no comma is expected.
        opened = true;
        break;
      default: return fail_after_peeked(syntax::expected_value);
    }
    // Close every container that ends here; stop where the next value starts.
    bool object = false;
    for (;;) {
      // The outermost value is complete. A scalar at the top gets here at once.
      if (depth == 0) return true;
      object = top_is_object();
      if (!peek(c)) return fail_after_peeked(object ? syntax::eof_object : syntax::eof_list);
      if (c == (object ? '}' : ']')) {
        ++pos_;
        --depth;
        // The container just closed is now a finished value in its parent, so a comma or another
        // close must follow.
        opened = false;
        continue;
      }
      // First element or key of a new container: c already holds its first byte, still unconsumed.
      if (opened) break;
      if (c != ',') return fail_after_peeked(object ? syntax::expected_object_comma : syntax::expected_list_comma);
      ++pos_;
      if (!peek(c)) return fail_after_peeked(object ? syntax::eof_object : syntax::eof_value);
      // A comma promises another value, so "[1,]" is an error while "[]" is not.
      if (c == (object ? '}' : ']')) return fail_after_peeked(syntax::trailing_comma);
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop always starts at a
    // value.
    if (object) {
      if (c != '"') return fail_after_peeked(syntax::key_must_be_string);
      ++pos_;
      if (!skip_string()) return false;
      if (!expect_colon()) return false;
    }
  }
}

// ---- trees

bool TextReader::read_tree(Value& out) {
  unsigned char c;
  if (!peek(c)) return fail_after_peeked(syntax::eof_value);
  switch (c) {
    case 'n':
      ++pos_;
      // Set before the rest of the word is checked, so out means something only when the call
      // returns true.
      out = nullptr;
      return read_literal_rest("ull");
    case 't':
      ++pos_;
      out = true;
      return read_literal_rest("rue");
    case 'f':
      ++pos_;
      out = false;
      return read_literal_rest("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::Unsigned: out = n.u; break;
        case Number::Kind::Negative: out = n.i; break;
        case Number::Kind::Float: out = n.f; break;
      }
      return true;
    }
    case '"': {
      ++pos_;
      std::string_view text;
      if (!read_string(text)) return false;
      // Copied, because the view may point into scratch_ and would change with the next string.
      out = std::string(text);
      return true;
    }
    case '[':
      // Each level is a further call of read_tree, so the depth is counted before going down.
      if (!enter_nesting()) return false;
      ++pos_;
      if (!read_tree_array(out)) return false;
      leave_nesting();
      return true;
    case '{':
      if (!enter_nesting()) return false;
      ++pos_;
      if (!read_tree_object(out)) return false;
      leave_nesting();
      return true;
    default: return fail_after_peeked(syntax::expected_value);
  }
}

bool TextReader::read_tree_array(Value& out) {
  // Elements wait on a shared stack so that each array is allocated once, at
  // its final size. Nested arrays push above and pop before this one resumes.
  const std::size_t base = tree_stack_.size();
  for (bool first = true, more = true;; first = false) {
    if (!next_element(first, more)) return false;
    if (!more) break;
    // Read into a local and pushed afterwards: a nested array may grow tree_stack_ and move its
    // elements, so no reference into it may be held here.
    Value element;
    if (!read_tree(element)) return false;
    tree_stack_.push_back(std::move(element));
  }
  ++pos_;
  // Taken only now, since pushes invalidate iterators; base is an index for that reason. In
  // [1,[2,3],4] the inner array starts at base 1 and removes its two elements, leaving three for
  // the outer one.
  const auto begin = tree_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  out = Value::array_t(std::make_move_iterator(begin), std::make_move_iterator(tree_stack_.end()));
  tree_stack_.erase(begin, tree_stack_.end());
  return true;
}

bool TextReader::read_tree_object(Value& out) {
  out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  for (bool first = true, more = true;; first = false) {
    if (!next_member(first, more)) return false;
    if (!more) break;
    std::string_view key;
    if (!read_string(key)) return false;
    // A repeated key keeps its last value.
    auto slot = members.lower_bound(key);
    // The key is copied into the map before the next read can overwrite the view. In {"a":1,"a":2}
    // the second "a" finds the slot of the first and its value becomes 2.
    if (slot == members.end() || slot->first != key) {
      slot = members.emplace_hint(slot, std::string(key), nullptr);
    }
    if (!expect_colon()) return false;
    // Nothing is added to members while this value is read, so slot stays valid.
    if (!read_tree(slot->second)) return false;
  }
  ++pos_;
  return true;
}

}  // namespace didazur::records::json
