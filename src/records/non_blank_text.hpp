#pragma once
// A text value that must hold more than white space: a blank one fails the
// read like a value out of range, so a record that needs it never arrives
// half-usable.

#include <string>
#include <string_view>

#include "records/messages.hpp"
#include "records/record.hpp"
#include "records/unicode_text.hpp"

namespace didazur::records {

struct NonBlankText {
  std::string value;
  bool operator==(const NonBlankText&) const = default;
};

namespace messages::expect {
inline constexpr std::string_view non_blank_text = "a non-blank string";
}

template <>
struct ValueKind<NonBlankText> {
  static bool read_text(json::TextReader& in, NonBlankText& out) {
    if (!ValueKind<std::string>::read_text(in, out.value)) return false;
    if (!trim_unicode_whitespace(out.value).empty()) return true;
    return in.fail_at_cursor(
        messages::invalid_value(messages::found_string(out.value), messages::expect::non_blank_text));
  }
  static bool read_tree(const json::Value& v, NonBlankText& out, std::string& error) {
    if (!ValueKind<std::string>::read_tree(v, out.value, error)) return false;
    if (!trim_unicode_whitespace(out.value).empty()) return true;
    error = messages::invalid_value(messages::found_string(out.value), messages::expect::non_blank_text);
    return false;
  }
  static void write(json::Writer& w, const NonBlankText& text) { w.string(text.value); }
  static json::Value to_value(const NonBlankText& text) { return text.value; }
};

}  // namespace didazur::records
