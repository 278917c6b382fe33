/*
 * Turns a double into JSON number text: std::to_chars supplies the digits and the exponent, and
 * the code lays them out in plain or exponent form. append_double does the work at the end of a
 * caller's string, and format_double wraps it for a new one.
 */
#include "records/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace didazur::records::json {

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // No read gives these; a JSON text cannot hold them.
    out += "null";
    return;
  }
  char buffer[64];
  // Scientific form gives the shortest round-trip digits and the exponent.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (negative) out += '-';
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      // 0.00015 has digits 15 and exponent -4, so three zeros go in front.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count > exponent + 1) {
      // 123.45 has digits 12345 and exponent 2, so the point follows the third digit.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      // 100 has the digit 1 and exponent 2, so two zeros and ".0" follow.
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

}  // namespace didazur::records::json
