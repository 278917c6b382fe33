#pragma once
// The reply of workspace_read_file: the file's text, or the Base64 text of
// its bytes when they are binary.

#include <cstdint>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct ReadFileResult {
  std::string path;
  std::string name;
  std::string language_hint;
  std::string encoding;  // "utf8" or "base64"
  std::string content;
  std::uint64_t size_bytes = 0;
  bool binary = false;
  bool truncated = false;
  std::string mime_type;
  bool operator==(const ReadFileResult&) const = default;
};

constexpr auto describe(std::type_identity<ReadFileResult>) {
  using R = ReadFileResult;
  return record<R>("ReadFileResult",
                   required("path", &R::path),
                   required("name", &R::name),
                   required("languageHint", &R::language_hint),
                   required("encoding", &R::encoding),
                   required("content", &R::content),
                   required("sizeBytes", &R::size_bytes),
                   required("binary", &R::binary),
                   required("truncated", &R::truncated),
                   required("mimeType", &R::mime_type));
}

}  // namespace didazur::records
