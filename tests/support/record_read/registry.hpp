#pragma once
// The record types that record-read knows, by name.
//
// Each family of records registers itself from a file of its own in this folder
// (every .cpp here is built into record-read), so no shared list is edited:
//
//   #include "support/record_read/registry.hpp"
//   namespace {
//   const didazur::test_support::RecordFamily family([](didazur::test_support::RecordRegistry& r) {
//     r.add<didazur::records::RuntimeAuthSession>();            // by its record name
//     r.add<didazur::records::ApiAppList>("ApiListResponse<ApiAppRecord>");
//   });
//   }

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/reader.hpp"
#include "records/record.hpp"

namespace didazur::test_support {

class RecordRegistry {
 public:
  struct Entry {
    // "ok " + compact record, or "error " + display text.
    std::function<std::string(std::string_view text, records::TextForm form)> read_text;
    // From a parsed value: "ok " + compact record, or "error " + message.
    std::function<std::string(const records::json::Value& value)> read_value;
  };

  template <records::Record R>
  void add(std::string name) {
    Entry entry;
    entry.read_text = [](std::string_view text, records::TextForm form) {
      auto result = records::read_json_record<R>(text, form);
      return result.ok() ? "ok " + records::write_compact(result.value()) : "error " + result.error().display();
    };
    entry.read_value = [](const records::json::Value& value) {
      auto result = records::read_record_value<R>(value);
      return result.ok() ? "ok " + records::write_compact(result.value()) : "error " + result.error();
    };
    insert(std::move(name), std::move(entry));
  }

  template <records::Record R>
  void add() {
    add<R>(std::string(records::description_of<R>.name));
  }

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void insert(std::string name, Entry entry);
  std::map<std::string, Entry, std::less<>> entries_;
};

using RecordRegistrar = void (*)(RecordRegistry&);

// Registers a family's record types at start-up (one object per family file).
struct RecordFamily {
  explicit RecordFamily(RecordRegistrar registrar);
};

// Every family registered so far.
const std::vector<RecordRegistrar>& record_families();

}  // namespace didazur::test_support
