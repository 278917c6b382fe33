// record-read TYPE [--bytes] < file     reads stdin as one record of TYPE
// record-read --value TYPE [--bytes]    parses stdin first, then reads the record from that value
// Prints one line: "ok " + the compact record, or "error " + the error text.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/record_read/registry.hpp"

namespace {

int usage(const didazur::test_support::RecordRegistry& registry) {
  std::cerr << "usage: record-read [--value] [--bytes] TYPE < text\ntypes:";
  for (const auto& name : registry.names()) std::cerr << ' ' << name;
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace didazur;
  test_support::RecordRegistry registry;
  for (auto family : test_support::record_families()) family(registry);

  bool from_value = false;
  auto form = records::TextForm::Text;
  std::string_view type;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--value") {
      from_value = true;
    } else if (arg == "--bytes") {
      form = records::TextForm::Bytes;
    } else if (type.empty() && !arg.starts_with("--")) {
      type = arg;
    } else {
      return usage(registry);
    }
  }
  const auto* entry = type.empty() ? nullptr : registry.find(type);
  if (entry == nullptr) return usage(registry);

  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string line;
  if (from_value) {
    auto parsed = records::parse_json_value(text, form);
    line = parsed.ok() ? entry->read_value(parsed.value()) : "error " + parsed.error().display();
  } else {
    line = entry->read_text(text, form);
  }
  std::cout << line << '\n';
  return 0;
}
