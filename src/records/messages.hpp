#pragma once
// Every record-level error text is built here, from one set of templates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace didazur::records::json {
struct Number;
}

namespace didazur::records::messages {

// What a value kind expects, as the last part of a type or value error.
namespace expect {
inline constexpr std::string_view text = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view u8 = "u8";
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view map = "a map";
inline constexpr std::string_view fewer_elements = "fewer elements in array";
}  // namespace expect

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

// "struct {name}" and "struct {name} with {n} elements" ("1 element").
std::string struct_name(std::string_view name);
std::string struct_with_elements(std::string_view name, std::size_t positions);

// Descriptions of a value found where another kind was expected.
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
std::string found_boolean(bool value);
std::string found_integer(std::uint64_t value);
std::string found_integer(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view text);
std::string found_number(const json::Number& number);
std::string found_value(const json::Value& value);

}  // namespace didazur::records::messages
