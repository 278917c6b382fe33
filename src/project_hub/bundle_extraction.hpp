#pragma once
// Unpacking a downloaded project bundle (a ZIP archive) into a staging
// folder, and finding which folder of the unpacked tree holds the project.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.hpp"

namespace didazur::project_hub {

// Caps against archive bombs, far above any real project bundle.
struct BundleLimits {
  std::uint64_t max_total_bytes = std::uint64_t{8} << 30;  // uncompressed, all entries
  std::uint64_t max_entries = 200000;
};

// Where an entry lands, relative to the destination: rebuilt from the
// name's components with "/" and "\" both as separators, "." dropped and
// ".." applied. nullopt when the name holds NUL, starts with a drive, a
// share or a root, or climbs above the destination.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// Unpacks every entry of `archive` into `destination`, which exists. Entries
// are written as plain files or folders, never as links. The error text of
// the first failure ends it; what was written before it stays.
records::Status<> extract_project_bundle(const std::filesystem::path& archive,
                                         const std::filesystem::path& destination,
                                         const BundleLimits& limits = {});

// The folder that holds the project: descends from `folder` through single
// folders that have nothing beside them.
records::Result<std::filesystem::path> inspect_bundle_dir(const std::filesystem::path& folder);

// The listing's entries that can be read, in listing order.
std::vector<std::filesystem::directory_entry> collect_dir_entries(
    std::filesystem::directory_iterator listing);

}  // namespace didazur::project_hub
