#include "workspace/file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/events.hpp"
#include "platform/child_process.hpp"
#include "platform/display_path.hpp"
#include "platform/encoding.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/file_types.hpp"
#include "workspace/path_policy.hpp"

namespace didazur::workspace {
namespace {

using records::fail;
using records::ReadFileResult;
using records::SavedFile;

constexpr std::string_view exists_text = "That path already exists.";

std::string system_text(int error) { return std::system_category().message(error); }

std::string shown(const std::filesystem::path& path) { return platform::display_path(path); }

// The last name of the path as text, or `fallback` when there is none or
// it is not UTF-8.
std::string last_name(const std::filesystem::path& path, std::string_view fallback) {
  const std::string name = path.filename().native();
  if (name.empty() || !platform::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// Removes a folder's contents through descriptors, never following a link,
// so a folder swapped for a link meanwhile cannot lead elsewhere.
bool remove_contents(int dir_fd, int& error) {
  const int listing_fd = ::dup(dir_fd);
  DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (dir == nullptr) {
    error = errno;
    if (listing_fd >= 0) ::close(listing_fd);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      error = errno;
      ok = false;
      break;
    }
    platform::UniqueFd child(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0 || !remove_contents(child.get(), error)) {
      if (child.get() < 0) error = errno;
      ok = false;
      break;
    }
    if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) != 0) {
      error = errno;
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

records::Status<std::string> remove_tree(const std::filesystem::path& dir) {
  int error = 0;
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || !remove_contents(fd.get(), error) || ::rmdir(dir.c_str()) != 0) {
    return fail(system_text(fd.get() < 0 || error == 0 ? errno : error));
  }
  return records::Done{};
}

// Moves the entry only while nothing is at `to`. Gives 0 or the errno.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the exclusive rename: check, then move.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The path through the policy, then to the desktop; its failure text after `failure`.
template <class Hand>
Outcome<bool> hand_to_desktop(const WorkspaceOptions& options, const std::string& path, std::string_view failure,
                              Hand hand) {
  auto resolved = resolve_workspace_path(options.env, path);
  if (!resolved.ok()) return fail(std::move(resolved).error());
  if (auto handed = hand(resolved.value()); !handed.ok()) return fail(std::string(failure) + handed.error());
  return true;
}

bool is_folder_kind(const std::optional<std::string>& kind) {
  return kind && (*kind == "dir" || *kind == "folder" || *kind == "directory");
}

}  // namespace

Outcome<ReadFileResult> read_workspace_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("Failed to inspect " + shown(path) + ": " + system_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("Selected path is not a file");
  // Non-blocking: an entry swapped for a FIFO meanwhile cannot hold the read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail("Failed to open " + shown(path) + ": " + system_text(errno));
  if (::fstat(fd.get(), &info) != 0) return fail("Failed to inspect " + shown(path) + ": " + system_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("Selected path is not a file");

  const std::uint64_t wanted = read_limit_bytes + 1;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, wanted)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= wanted) break;
      // The file grew since it was inspected.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, wanted)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read " + shown(path) + ": " + system_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  const bool truncated = filled > read_limit_bytes;
  if (truncated) bytes.resize(read_limit_bytes);

  ReadFileResult result;
  result.path = shown(path);
  result.name = last_name(path, "file");
  const std::string file_name = path.filename().native();
  result.language_hint = language_hint(file_name);
  result.mime_type = mime_type(file_name);
  result.binary = is_binary_content(bytes);
  result.encoding = result.binary ? "base64" : "utf8";
  result.content = result.binary ? platform::base64_encode(bytes) : std::move(bytes);
  result.size_bytes = static_cast<std::uint64_t>(info.st_size);
  result.truncated = truncated;
  return result;
}

Outcome<SavedFile> write_workspace_file(const std::filesystem::path& path, std::string_view bytes,
                                        records::OnExisting existing) {
  if (bytes.size() > write_limit_bytes) {
    return fail("Refusing to write " + std::to_string(bytes.size()) + " bytes (max " +
                std::to_string(write_limit_bytes) + " bytes per save).");
  }
  if (auto made = records::ensure_dir(path.parent_path()); !made.ok()) return fail(std::move(made).error());
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (existing == records::OnExisting::refuse) return fail(std::string(exists_text));
    return fail("Failed to open " + shown(path) + " for writing: " + system_text(EISDIR));
  }
  auto written = records::write_file_whole_detailed(path, bytes, existing);
  if (!written.ok()) {
    const auto& error = written.error();
    switch (error.step) {
      case records::FileWriteError::Step::create_temporary:
        return fail("Failed to open " + shown(path) + " for writing: " + error.text);
      case records::FileWriteError::Step::entry_exists: return fail(std::string(exists_text));
      case records::FileWriteError::Step::write: break;
    }
    return fail("Failed to write " + shown(path) + ": " + error.text);
  }
  return SavedFile{shown(path), last_name(path, "file"), bytes.size(), is_binary_content(bytes)};
}

Outcome<ReadFileResult> workspace_read_file(const WorkspaceOptions& options, const std::string& path) {
  auto resolved = resolve_workspace_path(options.env, path);
  if (!resolved.ok()) return fail(std::move(resolved).error());
  return read_workspace_file(resolved.value());
}

Outcome<SavedFile> workspace_write_file(platform::EventSink& app, const WorkspaceOptions& options,
                                        const std::string& path, const std::string& content,
                                        const std::optional<std::string>& encoding) {
  auto resolved = resolve_workspace_path(options.env, path);
  if (!resolved.ok()) return fail(std::move(resolved).error());
  std::optional<std::string> decoded;
  if (encoding && *encoding == "base64") {
    std::string fault;
    decoded = platform::base64_decode(content, &fault);
    if (!decoded) return fail("Could not decode base64 payload: " + fault);
  } else if (encoding && !encoding->empty() && *encoding != "utf8") {
    return fail("Unsupported encoding: " + *encoding);
  }
  auto saved = write_workspace_file(resolved.value(), decoded ? *decoded : content);
  if (saved.ok()) app::emit_workspace_updated(app);
  return saved;
}

Outcome<SavedFile> workspace_create_path(platform::EventSink& app, const WorkspaceOptions& options,
                                         const std::string& path, const std::optional<std::string>& kind,
                                         const std::optional<std::string>& initial_content) {
  auto resolved = resolve_workspace_path(options.env, path);
  if (!resolved.ok()) return fail(std::move(resolved).error());
  const std::filesystem::path& target = resolved.value();
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return fail(std::string(exists_text));
  if (!is_folder_kind(kind)) {
    auto saved = write_workspace_file(target, initial_content.value_or(""), records::OnExisting::refuse);
    if (saved.ok()) app::emit_workspace_updated(app);
    return saved;
  }
  if (auto made = records::ensure_dir(target.parent_path()); !made.ok()) return fail(std::move(made).error());
  // Made exclusively: a folder or file that appeared meanwhile stays as it is.
  if (::mkdir(target.c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(std::string(exists_text));
    return fail("Failed to create " + target.string() + ": " + system_text(errno));
  }
  app::emit_workspace_updated(app);
  return SavedFile{shown(target), last_name(target, "folder"), 0, false};
}

Outcome<bool> workspace_delete_path(platform::EventSink& app, const WorkspaceOptions& options,
                                    const std::string& path) {
  auto entry = resolve_workspace_entry(options.env, path);
  if (!entry.ok()) return fail(std::move(entry).error());
  if (entry.value().is_root) return fail(std::string(policy_texts::root_delete));
  const std::filesystem::path& target = entry.value().path;
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return fail("Failed to inspect " + shown(target) + ": " + system_text(errno));
  if (S_ISDIR(info.st_mode)) {
    if (auto removed = remove_tree(target); !removed.ok()) return fail("Failed to remove directory: " + removed.error());
  } else if (::unlink(target.c_str()) != 0) {
    return fail("Failed to remove file: " + system_text(errno));
  }
  app::emit_workspace_updated(app);
  return true;
}

Outcome<SavedFile> workspace_rename_path(platform::EventSink& app, const WorkspaceOptions& options,
                                         const std::string& path, const std::string& new_path) {
  auto source = resolve_workspace_entry(options.env, path);
  if (!source.ok()) return fail(std::move(source).error());
  auto target_entry = resolve_workspace_entry(options.env, new_path);
  if (!target_entry.ok()) return fail(std::move(target_entry).error());
  const std::filesystem::path& target = target_entry.value().path;
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return fail("Target path already exists.");
  if (auto made = records::ensure_dir(target.parent_path()); !made.ok()) return fail(std::move(made).error());
  if (const int error = move_without_replacing(source.value().path, target); error != 0) {
    if (error == EEXIST) return fail("Target path already exists.");
    return fail("Rename failed: " + system_text(error));
  }
  // The moved entry itself: a link that points nowhere has still been moved.
  if (::lstat(target.c_str(), &info) != 0) return fail("Could not stat moved path: " + system_text(errno));
  app::emit_workspace_updated(app);
  const std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  return SavedFile{shown(target), last_name(target, "path"), size, false};
}

Outcome<bool> workspace_reveal_path(const WorkspaceOptions& options, const std::string& path) {
  return hand_to_desktop(options, path, "Failed to open the file manager: ",
                         [&](const std::filesystem::path& resolved) { return options.opener.reveal(resolved); });
}

Outcome<bool> workspace_open_external(const WorkspaceOptions& options, const std::string& path) {
  return hand_to_desktop(options, path, "Failed to open file: ",
                         [&](const std::filesystem::path& resolved) { return options.opener.open(resolved); });
}

std::optional<std::vector<std::string>> workspace_pick_files(const WorkspaceOptions& options) {
  if (!options.file_picker) return std::nullopt;
  std::optional<std::filesystem::path> start;
  if (auto root = active_workspace_root(load_workspace_settings(options.env), read_active_project_context(options.env))) {
    start = std::move(*root);
  }
  auto chosen = options.file_picker().pick_files(start);
  if (!chosen) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(chosen->size());
  for (const auto& path : *chosen) paths.push_back(shown(path));
  return paths;
}

std::optional<std::string> workspace_pick_folder(const WorkspaceOptions& options) {
  if (!options.file_picker) return std::nullopt;
  auto chosen = options.file_picker().pick_folder();
  if (!chosen) return std::nullopt;
  return shown(*chosen);
}

}  // namespace didazur::workspace
