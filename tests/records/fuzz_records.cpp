// Feeds arbitrary bytes to the record and free-value readers. The first byte
// picks the record type and the text form. Whatever reads must write, read
// back to the same record, and read the same from its parsed value.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "records/hosted_project_lists.hpp"

namespace {

using namespace didazur::records;

void check_error(const RecordReadError& error, std::string_view text) {
  if (error.message.empty() || error.line == 0 || error.column > text.size()) std::abort();
  if (error.display().empty()) std::abort();
}

template <class R>
void check_record(std::string_view text, TextForm form) {
  auto result = read_json_record<R>(text, form);
  if (!result.ok()) {
    check_error(result.error(), text);
    return;
  }
  const std::string compact = write_compact(result.value());
  auto again = read_json_record<R>(compact, form);
  if (!again.ok() || !(again.value() == result.value()) || write_compact(again.value()) != compact) std::abort();
  auto pretty = read_json_record<R>(write_pretty(result.value()), form);
  if (!pretty.ok() || !(pretty.value() == result.value())) std::abort();
  // The parsed-value path agrees whenever the whole text parses as a value.
  auto tree = parse_json_value(text, form);
  if (tree.ok()) {
    auto from_tree = read_record_value<R>(tree.value());
    if (!from_tree.ok() || !(from_tree.value() == result.value())) std::abort();
  }
}

void check_value(std::string_view text, TextForm form) {
  auto result = parse_json_value(text, form);
  if (!result.ok()) {
    check_error(result.error(), text);
    return;
  }
  const std::string compact = write_compact(result.value());
  auto again = parse_json_value(compact, form);
  if (!again.ok() || write_compact(again.value()) != compact) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  // An exactly sized copy, so that any read past the text is caught.
  const std::size_t length = size - 1;
  std::unique_ptr<char[]> copy(new char[length == 0 ? 1 : length]);
  std::memcpy(copy.get(), data + 1, length);
  const std::string_view text(copy.get(), length);
  const TextForm form = (selector & 1) ? TextForm::Bytes : TextForm::Text;
  switch ((selector >> 1) % 4) {
    case 0: check_record<ApiAppList>(text, form); break;
    case 1: check_record<ApiBuildRecord>(text, form); break;
    case 2: check_record<DirectSourceDownloadResponse>(text, form); break;
    default: check_value(text, form); break;
  }
  return 0;
}
