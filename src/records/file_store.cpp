/*
 * Reads whole files as checked UTF-8 text and replaces files so that a reader sees either the old
 * contents or the new. A write goes to a temporary file beside the target, is flushed and closed,
 * and only then takes the target's name by a rename; any failure before that removes the temporary
 * file and leaves the target alone. keep_unreadable_file is the step to run before a replacement,
 * because it moves a file that does not parse out of the way. System failures are passed on as the
 * system's text for errno.
 */
#include "records/file_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "records/json/text_reader.hpp"

namespace didazur::records {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // Two owners would close the same number twice, and by then it may belong to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure (a delayed write error).
  int close() {
    const int result = ::close(fd_);
    // Cleared even when the close failed, so the destructor does not close the number again.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A new, exclusive temporary file next to `path`; its name is unique per
// process and call, so concurrent saves never share one.
int create_temporary(const std::filesystem::path& path, std::filesystem::path& temporary, mode_t mode) {
  // Shared by all threads, so two calls in one process get different numbers.
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    temporary = path;
    temporary.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)));
    // O_EXCL refuses a name that exists, such as one left by an earlier process with the same id;
    // the loop then tries the next number.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

// Moves the finished temporary file to `path` only while nothing is there.
// Where the file system has no such rename, a hard link does the same.
bool publish_without_replacing(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  // On failure errno is left for the caller, which tells EEXIST apart from other errors.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // link fails with EEXIST when the name is taken, so the check and the creation are one step here
  // too.
  if (::link(temporary.c_str(), path.c_str()) != 0) return false;
  ::unlink(temporary.c_str());
  return true;
}

void sync_folder(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has happened
  ::close(fd);
}

}  // namespace

bool write_all_bytes(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}


Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  return read_text_file(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto too_large = [&] { return fail("the file is larger than " + std::to_string(max_bytes) + " bytes"); };
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(system_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_text(EISDIR));
  // Refuses early on the reported size. That size can be 0 or out of date, so the loop below
  // checks the limit again.
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();
  // Never grows past max_bytes, so the subtraction in the loop cannot wrap. With a limit of 10 and
  // 8 bytes held, a read of 3 is refused because 3 > 2.
  std::string text;
  if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return too_large();
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!json::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Status<std::string> ensure_dir(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty; there is nothing to create.
  if (dir.empty()) return Done{};
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail("Failed to create " + dir.string() + ": " + error.message());
  return Done{};
}

Status<std::string> write_file_whole(const std::filesystem::path& path, std::string_view contents,
                                     std::filesystem::perms new_file_perms) {
  auto written = write_file_whole_detailed(path, contents, OnExisting::replace, new_file_perms);
  if (!written.ok()) return fail(std::move(written).error().text);
  return Done{};
}

Status<FileWriteError> write_file_whole_detailed(const std::filesystem::path& path, std::string_view contents,
                                                 OnExisting existing_entry, std::filesystem::perms new_file_perms) {
  using Step = FileWriteError::Step;
  std::filesystem::path temporary;
  Descriptor fd(create_temporary(path, temporary, static_cast<mode_t>(new_file_perms) & 07777));
  if (fd.get() < 0) return fail(FileWriteError{Step::create_temporary, system_text(errno)});
  // Takes the error by value, so the unlink cannot overwrite the errno that is reported.
  const auto give_up = [&](Step step, int error) -> Status<FileWriteError> {
    ::unlink(temporary.c_str());
    return fail(FileWriteError{step, system_text(error)});
  };
  struct stat existing {};
  // The old permissions are set before the first byte is written, and fchmod is not cut down by
  // the umask as the mode given to open is.
  if (existing_entry == OnExisting::replace && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return give_up(Step::write, errno);
  }
  if (!write_all_bytes(fd.get(), contents)) return give_up(Step::write, errno);
  // Flushed before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return give_up(Step::write, errno);
  if (fd.close() != 0) return give_up(Step::write, errno);
  if (existing_entry == OnExisting::replace) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(Step::write, errno);
  } else if (!publish_without_replacing(temporary, path)) {
    return give_up(errno == EEXIST ? Step::entry_exists : Step::write, errno);
  }
  // The new name is an entry in the folder, which needs its own flush to survive a crash.
  sync_folder(path.parent_path());
  return Done{};
}

Result<std::optional<std::filesystem::path>, std::string> keep_unreadable_file(
    const std::filesystem::path& path, const std::function<bool(std::string_view text)>& reads) {
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // present and is moved.
  if (::lstat(path.c_str(), &info) != 0) return std::optional<std::filesystem::path>();
  auto text = read_text_file(path);
  if (text.ok() && reads(text.value())) return std::optional<std::filesystem::path>();
  // An older kept copy stays too: the next free name is taken.
  std::filesystem::path kept = path;
  kept += ".unreadable";
  // Tries "a.json.unreadable", then "a.json.unreadable.2", then "a.json.unreadable.3", until a
  // name is free.
  for (int n = 2; ::lstat(kept.c_str(), &info) == 0; ++n) {
    kept = path;
    kept += ".unreadable." + std::to_string(n);
  }
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    return fail("Failed to keep unreadable " + path.string() + " as " + kept.string() + ": " + system_text(errno));
  }
  return std::optional<std::filesystem::path>(std::move(kept));
}

}  // namespace didazur::records
