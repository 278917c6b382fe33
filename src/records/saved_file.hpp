#pragma once
// The reply of workspace_write_file, workspace_create_path and
// workspace_rename_path: the path written, created or moved to.

#include <cstdint>
#include <string>
#include <type_traits>

#include "records/record.hpp"

namespace didazur::records {

struct SavedFile {
  std::string path;
  std::string name;
  std::uint64_t size_bytes = 0;
  bool binary = false;
  bool operator==(const SavedFile&) const = default;
};

constexpr auto describe(std::type_identity<SavedFile>) {
  using R = SavedFile;
  return record<R>("SavedFile",
                   required("path", &R::path),
                   required("name", &R::name),
                   required("sizeBytes", &R::size_bytes),
                   required("binary", &R::binary));
}

}  // namespace didazur::records
