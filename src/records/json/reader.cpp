/*
 * Parses a whole text into one free JSON value through TextReader, and words a read error with its
 * line and column.
 */
#include "records/json/reader.hpp"

#include "records/json/text_reader.hpp"

namespace didazur::records {

std::string RecordReadError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<json::Value, RecordReadError> parse_json_value(std::string_view text, TextForm form) {
  json::TextReader in(text, form);
  json::Value value;
  if (!in.read_tree(value) || !in.finish()) return fail(in.error());
  return value;
}

}  // namespace didazur::records
