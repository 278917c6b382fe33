#pragma once
// Reading the entry list of a registry file (mcp-servers.json, skills.json).

#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"
#include "records/record.hpp"

namespace didazur::records {

// The elements of the array under `key` in a parsed registry file, each read
// on its own as an R, in file order. An element that does not read is left
// out and the others are kept: one damaged entry must not cost the user the
// rest of the file. A top level that is not an object, or a list that is
// missing or not an array, gives no entries. Repeated ids are kept as they
// come; a caller that keys the entries by id lets the later one win.
template <Record R>
std::vector<R> read_registry_list(const json::Value& document, std::string_view key) {
  std::vector<R> entries;
  if (!document.is_object()) return entries;
  const auto list = document.find(std::string(key));
  if (list == document.end() || !list->is_array()) return entries;
  for (const auto& element : *list) {
    auto entry = read_record_value<R>(element);
    if (entry.ok()) entries.push_back(std::move(entry).value());
  }
  return entries;
}

}  // namespace didazur::records
