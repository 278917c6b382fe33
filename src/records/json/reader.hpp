#pragma once
// Reading whole JSON texts: the error of a failed read and the free-value parse.
// Records are read with read_json_record (records/record.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "records/json/value.hpp"
#include "records/result.hpp"

namespace didazur::records {

// How a text reached the program. Bytes (a reply body): every key and every
// string that is taken must be valid UTF-8. Text: already known to be UTF-8.
enum class TextForm { Bytes, Text };

// A failed read: the message and where it arose (line from 1, column in bytes).
struct RecordReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "{message} at line {line} column {column}": the only text callers show.
  std::string display() const;
  bool operator==(const RecordReadError&) const = default;
};

// Reads a whole text as one free JSON value (same syntax, nesting limit and
// positions as record reading; a repeated object key keeps its last value).
Result<json::Value, RecordReadError> parse_json_value(std::string_view text, TextForm form);

}  // namespace didazur::records
