#include "workspace/file_operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/events.hpp"
#include "platform/child_process.hpp"
#include "platform/display_path.hpp"
#include "platform/encoding.hpp"
#include "records/file_store.hpp"
#include "workspace/config_folder.hpp"
#include "workspace/file_types.hpp"
#include "workspace/path_policy.hpp"

namespace didazur::workspace {
namespace {

using records::fail;
using records::ReadFileResult;
using records::SavedFile;
using platform::UniqueFd;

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

bool is_link(int folder_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

void sync_folder(int folder_fd) {
  UniqueFd fd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());  // best effort: the rename itself has happened
}

// A new, exclusive temporary file beside the entry; its name is unique per
// process and call, so concurrent saves never share one.
struct Temporary {
  UniqueFd fd;
  std::string name;
};
Temporary create_temporary(int folder_fd, const std::string& name, mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    Temporary temporary;
    temporary.name = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    temporary.fd.reset(
        ::openat(folder_fd, temporary.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (temporary.fd || errno != EEXIST) return temporary;
  }
}

// The bytes written whole to the temporary file and flushed; gives 0 or the
// errno, the temporary file removed.
int fill_temporary(int folder_fd, Temporary& temporary, std::string_view bytes) {
  int error = 0;
  if (!records::write_all_bytes(temporary.fd.get(), bytes) || ::fsync(temporary.fd.get()) != 0) error = errno;
  if (::close(temporary.fd.release()) != 0 && error == 0) error = errno;
  if (error != 0) ::unlinkat(folder_fd, temporary.name.c_str(), 0);
  return error;
}

// A new file: written whole beside the entry, then put in place only while
// nothing is there. False when an entry appeared meanwhile.
Outcome<bool> publish_new_file(const HeldEntry& entry, std::string_view bytes, const std::string& shown_path) {
  const int folder = entry.folder.get();
  Temporary temporary = create_temporary(folder, entry.name, 0666);
  if (!temporary.fd) return fail("Failed to open " + shown_path + " for writing: " + system_text(errno));
  if (const int error = fill_temporary(folder, temporary, bytes); error != 0) {
    return fail("Failed to write " + shown_path + ": " + system_text(error));
  }
  const char* from = temporary.name.c_str();
  int error = ::renameat2(folder, from, folder, entry.name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the exclusive rename: a hard link does the same.
    error = ::linkat(folder, from, folder, entry.name.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(folder, from, 0);
  } else if (error != 0) {
    ::unlinkat(folder, from, 0);
  }
  if (error == EEXIST) return false;
  if (error != 0) return fail("Failed to write " + shown_path + ": " + system_text(error));
  sync_folder(folder);
  return true;
}

// Whether a new file renamed over the open one would be taken for it: it is
// the entry itself (no link on the way there) and a regular file with no
// other name.
bool replaceable(const HeldEntry& entry, const struct stat& file) {
  struct stat at_entry {};
  return S_ISREG(file.st_mode) && file.st_nlink == 1 &&
         ::fstatat(entry.folder.get(), entry.name.c_str(), &at_entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         at_entry.st_dev == file.st_dev && at_entry.st_ino == file.st_ino;
}

// Whether the copy took the file's owner, group and whole mode (the system
// may drop a set-group bit silently).
bool takes_owner_and_mode(const Temporary& copy, const struct stat& file) {
  struct stat made {};
  return ::fchown(copy.fd.get(), file.st_uid, file.st_gid) == 0 &&
         ::fchmod(copy.fd.get(), file.st_mode & 07777) == 0 && ::fstat(copy.fd.get(), &made) == 0 &&
         made.st_uid == file.st_uid && made.st_gid == file.st_gid && (made.st_mode & 07777) == (file.st_mode & 07777);
}

// An existing file, already open for writing, gets the new bytes: through a
// temporary file renamed over it when that changes nothing anyone can see
// (a crash then never leaves half a file), else truncated and written in
// place, so its links, owner and mode stay.
records::Status<std::string> rewrite_existing(const HeldEntry& entry, UniqueFd file, std::string_view bytes,
                                              const std::string& shown_path) {
  const auto failed = [&](int error) { return fail("Failed to write " + shown_path + ": " + system_text(error)); };
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failed(errno);
  const int folder = entry.folder.get();
  if (replaceable(entry, info)) {
    // A folder the user may not write refuses the copy: then in place.
    Temporary temporary = create_temporary(folder, entry.name, 0600);
    if (temporary.fd && takes_owner_and_mode(temporary, info)) {
      if (const int error = fill_temporary(folder, temporary, bytes); error != 0) return failed(error);
      if (::renameat(folder, temporary.name.c_str(), folder, entry.name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.name.c_str(), 0);
        return failed(error);
      }
      sync_folder(folder);
      return records::Done{};
    }
    if (temporary.fd) ::unlinkat(folder, temporary.name.c_str(), 0);
  }
  const bool regular = S_ISREG(info.st_mode);
  if (regular && ::ftruncate(file.get(), 0) != 0) return failed(errno);
  if (!records::write_all_bytes(file.get(), bytes)) return failed(errno);
  if (regular && ::fsync(file.get()) != 0) return failed(errno);
  if (::close(file.release()) != 0) return failed(errno);
  return records::Done{};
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
    UniqueFd child(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child || !remove_contents(child.get(), error)) {
      if (!child) error = errno;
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

// The folder `name` in `folder_fd` with everything inside it. Gives 0 or the errno.
int remove_tree(int folder_fd, const std::string& name) {
  int error = 0;
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  if (!remove_contents(fd.get(), error)) return error;
  return ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Moves the entry only while nothing is at the target. Gives 0 or the errno.
int move_without_replacing(const HeldEntry& from, const HeldEntry& to) {
  const int from_fd = from.folder.get();
  const int to_fd = to.folder.get();
  if (::renameat2(from_fd, from.name.c_str(), to_fd, to.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the exclusive rename: check, then move.
  struct stat info {};
  if (::fstatat(to_fd, to.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_fd, from.name.c_str(), to_fd, to.name.c_str()) == 0 ? 0 : errno;
}

// Whether anything, a link included, is at the location. Error: the policy's
// outside text when the way there leads outside.
Outcome<bool> entry_exists(const WorkspaceLocation& location) {
  UniqueFd found(open_location(location, O_PATH | O_NOFOLLOW));
  if (found) return true;
  if (errno == EXDEV) return fail(std::string(policy_texts::outside));
  return false;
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

Outcome<ReadFileResult> read_workspace_file(const WorkspaceLocation& location) {
  const std::filesystem::path& path = location.path;
  struct stat info {};
  UniqueFd found(open_location(location, O_PATH));
  if (!found || ::fstat(found.get(), &info) != 0) {
    return fail(reach_failure("Failed to inspect " + shown(path) + ": ", errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("Selected path is not a file");
  // Non-blocking: an entry swapped for a FIFO meanwhile cannot hold the read.
  UniqueFd fd(open_location(location, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(reach_failure("Failed to open " + shown(path) + ": ", errno));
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

Outcome<SavedFile> write_workspace_file(const WorkspaceLocation& location, std::string_view bytes,
                                        records::OnExisting existing) {
  const std::filesystem::path& path = location.path;
  if (bytes.size() > write_limit_bytes) {
    return fail("Refusing to write " + std::to_string(bytes.size()) + " bytes (max " +
                std::to_string(write_limit_bytes) + " bytes per save).");
  }
  auto held = make_entry_folder(location);
  if (!held.ok()) return fail(std::move(held).error());
  const HeldEntry& entry = held.value();
  const std::string shown_path = shown(path);
  // An entry that appears while a new file is written is taken as it is
  // then; a third time it is left to the user.
  for (int attempt = 1;; ++attempt) {
    if (existing == records::OnExisting::refuse) {
      struct stat info {};
      if (::fstatat(entry.folder.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return fail(std::string(exists_text));
      }
    } else {
      // Opened before anything changes: a file the user may not write stays as it is.
      UniqueFd file(open_location(location, O_WRONLY | O_NONBLOCK | O_NOCTTY));
      if (!file && errno == ENOENT && is_link(entry.folder.get(), entry.name)) {
        // A link to a file not there yet: the file is made where it points.
        file.reset(open_location(location, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666));
      }
      if (file) {
        auto written = rewrite_existing(entry, std::move(file), bytes, shown_path);
        if (!written.ok()) return fail(std::move(written).error());
        break;
      }
      if (errno != ENOENT) return fail(reach_failure("Failed to open " + shown_path + " for writing: ", errno));
    }
    auto published = publish_new_file(entry, bytes, shown_path);
    if (!published.ok()) return fail(std::move(published).error());
    if (published.value()) break;
    if (existing == records::OnExisting::refuse || attempt == 3) return fail(std::string(exists_text));
  }
  return SavedFile{shown_path, last_name(path, "file"), bytes.size(), is_binary_content(bytes)};
}

Outcome<ReadFileResult> workspace_read_file(const WorkspaceOptions& options, const std::string& path) {
  auto located = locate_workspace_path(options.env, path);
  if (!located.ok()) return fail(std::move(located).error());
  return read_workspace_file(located.value());
}

Outcome<SavedFile> workspace_write_file(platform::EventSink& app, const WorkspaceOptions& options,
                                        const std::string& path, const std::string& content,
                                        const std::optional<std::string>& encoding) {
  auto located = locate_workspace_path(options.env, path);
  if (!located.ok()) return fail(std::move(located).error());
  std::optional<std::string> decoded;
  if (encoding && *encoding == "base64") {
    std::string fault;
    decoded = platform::base64_decode(content, &fault);
    if (!decoded) return fail("Could not decode base64 payload: " + fault);
  } else if (encoding && !encoding->empty() && *encoding != "utf8") {
    return fail("Unsupported encoding: " + *encoding);
  }
  auto saved = write_workspace_file(located.value(), decoded ? *decoded : content);
  if (saved.ok()) app::emit_workspace_updated(app);
  return saved;
}

Outcome<SavedFile> workspace_create_path(platform::EventSink& app, const WorkspaceOptions& options,
                                         const std::string& path, const std::optional<std::string>& kind,
                                         const std::optional<std::string>& initial_content) {
  auto located = locate_workspace_path(options.env, path);
  if (!located.ok()) return fail(std::move(located).error());
  const WorkspaceLocation& location = located.value();
  const std::filesystem::path& target = location.path;
  auto exists = entry_exists(location);
  if (!exists.ok()) return fail(std::move(exists).error());
  if (exists.value()) return fail(std::string(exists_text));
  if (!is_folder_kind(kind)) {
    auto saved = write_workspace_file(location, initial_content.value_or(""), records::OnExisting::refuse);
    if (saved.ok()) app::emit_workspace_updated(app);
    return saved;
  }
  auto held = make_entry_folder(location);
  if (!held.ok()) return fail(std::move(held).error());
  // Made exclusively: a folder or file that appeared meanwhile stays as it is.
  if (::mkdirat(held.value().folder.get(), held.value().name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(std::string(exists_text));
    return fail("Failed to create " + target.string() + ": " + system_text(errno));
  }
  app::emit_workspace_updated(app);
  return SavedFile{shown(target), last_name(target, "folder"), 0, false};
}

Outcome<bool> workspace_delete_path(platform::EventSink& app, const WorkspaceOptions& options,
                                    const std::string& path) {
  auto located = locate_workspace_entry(options.env, path);
  if (!located.ok()) return fail(std::move(located).error());
  const WorkspaceLocation& location = located.value();
  if (location.is_root) return fail(std::string(policy_texts::root_delete));
  const std::string inspect_failure = "Failed to inspect " + shown(location.path) + ": ";
  auto held = open_entry_folder(location);
  if (!held.ok()) return fail(reach_failure(inspect_failure, held.error()));
  const int folder = held.value().folder.get();
  const std::string& name = held.value().name;
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(inspect_failure + system_text(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    if (const int error = remove_tree(folder, name); error != 0) {
      return fail("Failed to remove directory: " + system_text(error));
    }
  } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
    return fail("Failed to remove file: " + system_text(errno));
  }
  app::emit_workspace_updated(app);
  return true;
}

Outcome<SavedFile> workspace_rename_path(platform::EventSink& app, const WorkspaceOptions& options,
                                         const std::string& path, const std::string& new_path) {
  auto source = locate_workspace_entry(options.env, path);
  if (!source.ok()) return fail(std::move(source).error());
  auto target_entry = locate_workspace_entry(options.env, new_path);
  if (!target_entry.ok()) return fail(std::move(target_entry).error());
  const std::filesystem::path& target = target_entry.value().path;
  auto exists = entry_exists(target_entry.value());
  if (!exists.ok()) return fail(std::move(exists).error());
  if (exists.value()) return fail("Target path already exists.");
  // The source's folder first: a refused source leaves no new folder behind.
  auto from = open_entry_folder(source.value());
  if (!from.ok()) return fail(reach_failure("Rename failed: ", from.error()));
  auto to = make_entry_folder(target_entry.value());
  if (!to.ok()) return fail(std::move(to).error());
  if (const int error = move_without_replacing(from.value(), to.value()); error != 0) {
    if (error == EEXIST) return fail("Target path already exists.");
    return fail("Rename failed: " + system_text(error));
  }
  // The moved entry itself: a link that points nowhere has still been moved.
  struct stat info {};
  if (::fstatat(to.value().folder.get(), to.value().name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("Could not stat moved path: " + system_text(errno));
  }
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
  if (auto root = active_workspace_root(options.env)) {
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
