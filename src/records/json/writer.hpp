#pragma once
// Writing JSON text. Compact: no white space at all. Pretty: two-space
// indentation, one entry per line, "key": value, empty containers as {} and [].
//
// Writer is the streaming form, for replies assembled from several parts:
//   json::Writer w(json::Layout::Compact);
//   w.begin_object(); w.key("ok"); records::write_value(w, record); w.end_object();
//   std::string text = w.take();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace didazur::records::json {

enum class Layout { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : pretty_(layout == Layout::Pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member; its value follows with one value call.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);
  void string(std::string_view text);
  // A free value: objects with their keys in ascending byte order.
  void value(const Value& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);

  bool pretty_;
  std::string out_;
  // Per open container: whether it holds an entry yet.
  std::vector<bool> has_entries_;
  bool after_key_ = false;
};

// A JSON string literal with the standard escapes only.
void append_quoted(std::string& out, std::string_view text);

}  // namespace didazur::records::json

namespace didazur::records {

std::string write_compact(const json::Value& value);
std::string write_pretty(const json::Value& value);

}  // namespace didazur::records
