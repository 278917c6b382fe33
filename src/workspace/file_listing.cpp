/*
 * Lists one folder, or searches file names below the active root; both give FileEntry values. A
 * listing reads the whole folder, describes each entry through the open descriptor, then sorts
 * before returning. A search works through a stack of folder paths relative to the root, opening
 * them from one root descriptor, and ends early at its limit. Both filter on the raw directory
 * names and convert to display text only when an entry is built.
 */
#include "workspace/file_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/display_path.hpp"
#include "platform/encoding.hpp"
#include "records/unicode_text.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/file_types.hpp"
#include "workspace/path_policy.hpp"

namespace didazur::workspace {
namespace {

using records::fail;

// An open folder, closed with it.
class Folder {
 public:
  // Takes ownership of fd: on success the stream holds it and closedir releases it, on failure it
  // is closed here. With -1 no system call is made, so the errno of the failed open is not
  // touched.
  explicit Folder(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or nullptr at the end.
  const dirent* next() {
    // The returned entry belongs to the stream and may be overwritten by the next call, so callers
    // copy what they keep. The stream must be open.
    while (const dirent* entry = ::readdir(dir_)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry;
    }
    return nullptr;
  }

 private:
  DIR* dir_;
};

// Non-blocking, so a FIFO given as a folder can never hold the call.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// One entry is enough, so a large folder is not read through; hidden names count too. A folder
// that cannot be opened reports false.
bool has_first_entry(int parent_fd, const char* name) {
  Folder child(::openat(parent_fd, name, kFolderFlags | O_NOFOLLOW));
  return child.is_open() && child.next() != nullptr;
}

// Compares whole names with case kept, for files and folders alike: "Dist" is searched, a plain
// file named "target" is not.
bool skipped_by_search(std::string_view name) {
  return is_hidden_name(name) || name == "dist" || name == "target" || name == "node_modules";
}

// ASCII case-insensitive substring test; `needle` is already lower case.
bool name_holds(std::string_view name, std::string_view needle) {
  if (needle.size() > name.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only the name is lowered: "README.md" holds "read", because 'R' becomes 'r' before the
  // comparison. Bytes outside A-Z must match exactly.
  return std::search(name.begin(), name.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == b; }) != name.end();
}

// The entries of a folder opened as `fd` (-1 with errno when it could not be).
records::Result<std::vector<FileEntry>, std::string> list_open_directory(int fd, const std::filesystem::path& folder) {
  Folder dir(fd);
  if (!dir.is_open()) return fail(reach_failure("Failed to read " + platform::display_path(folder) + ": ", errno));
  struct Listed {
    std::string order_key;
    FileEntry entry;
  };
  std::vector<Listed> folders, others;
  while (const dirent* raw = dir.next()) {
    auto entry = describe_dir_entry(dir.fd(), folder, raw->d_name);
    // An entry deleted since it was read is left out; it does not fail the listing.
    if (!entry) continue;
    auto& group = entry->kind == "directory" ? folders : others;
    // The key comes from the raw name and is computed once per entry, not per comparison. raw is
    // still valid here, since describing the entry read a different stream.
    group.push_back({ascii_lower(raw->d_name), std::move(*entry)});
  }
  const auto by_name = [](const Listed& a, const Listed& b) { return a.order_key < b.order_key; };
  // Stable, so names differing only in case, such as "A.txt" and "a.txt", keep the order the
  // system gave them.
  std::stable_sort(folders.begin(), folders.end(), by_name);
  std::stable_sort(others.begin(), others.end(), by_name);
  std::vector<FileEntry> entries;
  entries.reserve(folders.size() + others.size());
  for (auto* group : {&folders, &others}) {
    for (auto& listed : *group) entries.push_back(std::move(listed.entry));
  }
  return entries;
}

}  // namespace

bool is_hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && name != ".gitignore" && name != ".env";
}

std::optional<FileEntry> describe_dir_entry(int dir_fd, const std::filesystem::path& folder, const char* name) {
  if (is_hidden_name(name)) return std::nullopt;
  struct stat info {};
  // The link itself is inspected, so a link to a folder is listed as a "file", without size or
  // children.
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FileEntry entry;
  entry.name = platform::utf8_lossy(name);
  // Joined from the raw name, not from the converted entry.name, which may have lost bytes.
  entry.path = platform::display_path(folder / name);
  if (S_ISDIR(info.st_mode)) {
    entry.kind = "directory";
    entry.has_children = has_first_entry(dir_fd, name);
  } else {
    entry.kind = "file";
    if (S_ISREG(info.st_mode)) entry.size_bytes = static_cast<std::uint64_t>(info.st_size);
  }
  return entry;
}

records::Result<std::vector<FileEntry>, std::string> list_directory_entries(const std::filesystem::path& folder) {
  return list_open_directory(::open(folder.c_str(), kFolderFlags), folder);
}

records::Result<std::vector<FileEntry>, std::string> workspace_list_directory(const app::EnvReader& env,
                                                                              const std::optional<std::string>& path) {
  if (path) {
    auto located = locate_workspace_path(env, *path);
    if (!located.ok()) return fail(std::move(located).error());
    return list_open_directory(open_location(located.value(), kFolderFlags), located.value().path);
  }
  auto root = active_workspace_root(env);
  if (!root) return fail(std::string(no_root_text));
  return list_directory_entries(*root);
}

records::Result<std::vector<FileEntry>, std::string> workspace_search_files(const app::EnvReader& env,
                                                                            const std::string& query,
                                                                            std::optional<std::uint64_t> max_results) {
  auto root = active_workspace_root(env);
  if (!root) return fail(std::string(no_root_text));
  const std::string needle = ascii_lower(records::trim_unicode_whitespace(query));
  std::vector<FileEntry> hits;
  // A blank query gives no hits; an empty needle would otherwise match every name.
  if (needle.empty()) return hits;
  // No value gives 200, 5000 gives 2000, and 0 ends the search before the first folder is opened.
  const std::uint64_t limit = std::min(max_results.value_or(default_search_results), max_search_results);

  // Folders still to visit, below the root; the one pushed last goes first.
  // Only the root itself may be reached through a link: below it no link is
  // followed at all, also one swapped in for a folder meanwhile.
  const std::filesystem::path root_path(*root);
  // Serves only as the anchor for the opens below, so the root's path is resolved once.
  platform::UniqueFd root_fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return hits;
  std::vector<std::string> pending{"."};
  while (!pending.empty() && hits.size() < limit) {
    // Taken out before pop_back, which destroys the element.
    const std::string beneath = std::move(pending.back());
    pending.pop_back();
    const std::filesystem::path folder = beneath == "." ? root_path : root_path / beneath;
    Folder dir(open_beneath(root_fd.get(), beneath.c_str(), kFolderFlags, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    // A folder that is gone, unreadable or now a link is skipped and the search goes on.
    if (!dir.is_open()) continue;
    while (hits.size() < limit) {
      const dirent* entry = dir.next();
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (skipped_by_search(name)) continue;
      // The listing's own entry type saves a look-up for all but the hits.
      unsigned char type = entry->d_type;
      struct stat info {};
      bool have_info = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only folder or not matters from here on, so links and other kinds also pass as DT_REG.
        type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        have_info = true;
      }
      if (type == DT_DIR) {
        // Paths stay relative to the root: "src", then "src/app". If the root holds a and b,
        // pushed in that order, b and everything below it is visited before a.
        pending.push_back(beneath == "." ? std::string(name) : beneath + "/" + entry->d_name);
        continue;
      }
      if (!name_holds(name, needle)) continue;
      if (!have_info && ::fstatat(dir.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) continue;  // it became a folder meanwhile
      hits.push_back({platform::utf8_lossy(name), platform::display_path(folder / entry->d_name), "file", false,
                      static_cast<std::uint64_t>(info.st_size)});
    }
  }
  return hits;
}

}  // namespace didazur::workspace
