/*
 * Gathers registration functions from static objects in several files and keeps the resulting
 * readers by name. RecordFamily objects append to one shared list, and main() then runs each
 * function on its RecordRegistry.
 */
#include "support/record_read/registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace didazur::test_support {

namespace {
// The list is created on first use, so families can register in whatever order the files' static
// objects are initialised.
std::vector<RecordRegistrar>& families() {
  static std::vector<RecordRegistrar> list;
  return list;
}
}  // namespace

RecordFamily::RecordFamily(RecordRegistrar registrar) { families().push_back(registrar); }

const std::vector<RecordRegistrar>& record_families() { return families(); }

void RecordRegistry::insert(std::string name, Entry entry) {
  // emplace leaves the map unchanged when the name is taken; name is copied, not moved, so the
  // message can still print it.
  if (!entries_.emplace(name, std::move(entry)).second) {
    std::fprintf(stderr, "record-read: record type %s registered twice\n", name.c_str());
    std::abort();
  }
}

const RecordRegistry::Entry* RecordRegistry::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> RecordRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

}  // namespace didazur::test_support
