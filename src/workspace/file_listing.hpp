#pragma once
// The file browser's two views of the tree: one folder's entries, and a name
// search over the active root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/device_identity.hpp"
#include "records/record.hpp"

namespace didazur::workspace {

struct FileEntry {
  std::string name;
  std::string path;
  std::string kind;  // "directory" or "file"
  bool has_children = false;
  std::optional<std::uint64_t> size_bytes;
  bool operator==(const FileEntry&) const = default;
};

constexpr auto describe(std::type_identity<FileEntry>) {
  using R = FileEntry;
  return records::record<R>("FileEntry",
                            records::required("name", &R::name),
                            records::required("path", &R::path),
                            records::required("kind", &R::kind),
                            records::required("hasChildren", &R::has_children),
                            records::optional("sizeBytes", &R::size_bytes));
}

inline constexpr std::string_view no_root_text = "Open or attach a project folder first";
inline constexpr std::uint64_t default_search_results = 200;
inline constexpr std::uint64_t max_search_results = 2000;

// A name starting with "." other than ".gitignore" and ".env".
bool is_hidden_name(std::string_view name);

// One entry of an open folder (`dir_fd`), described without following links;
// none for a hidden entry or one whose details cannot be read.
std::optional<FileEntry> describe_dir_entry(int dir_fd, const std::filesystem::path& folder, const char* name);

// The folder's entries: folders first, then the rest, each group by the
// ASCII lower-cased name. Error: "Failed to read {}: {}".
records::Result<std::vector<FileEntry>, std::string> list_directory_entries(const std::filesystem::path& folder);

// The given folder (through the path policy), else the active root.
records::Result<std::vector<FileEntry>, std::string> workspace_list_directory(const app::EnvReader& env,
                                                                              const std::optional<std::string>& path);

// Files under the active root whose names hold the trimmed query, ASCII
// case ignored, depth first, at most maxResults (200, never over 2000);
// hidden names, dist, target and node_modules are passed over.
records::Result<std::vector<FileEntry>, std::string> workspace_search_files(const app::EnvReader& env,
                                                                            const std::string& query,
                                                                            std::optional<std::uint64_t> max_results);

}  // namespace didazur::workspace
