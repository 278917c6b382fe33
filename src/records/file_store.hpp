#pragma once
// Reading and writing the program's own files. Every file is written whole
// (a temporary file in the same folder, flushed to disk, renamed over the old
// one), so a crash never leaves half a file; and a file that is there but does
// not read is kept beside itself as "<name>.unreadable" before it is replaced.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"
#include "records/result.hpp"

namespace didazur::records {

// The whole file as UTF-8 text. Error: the system's text, or "stream did not
// contain valid UTF-8".
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The same for a file that may be at most max_bytes long; a longer one gives
// "the file is larger than {} bytes" without being read whole.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);

// The record in the file at `path`; none when the file is missing, cannot be
// read as text or does not read as R. For loads that fall back silently.
template <Record R>
std::optional<R> load_record_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return std::nullopt;
  auto read = read_json_record<R>(text.value(), TextForm::Text);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// Writes every byte to fd, again after an interrupted or short write; false
// with errno set when a write fails.
bool write_all_bytes(int fd, std::string_view contents);

// Creates the folder and its missing parents. Error: "Failed to create {}: {}".
Status<std::string> ensure_dir(const std::filesystem::path& dir);

// Writes `contents` as the whole file, created or replaced; an existing file's
// permissions are kept. A new file, and the temporary file from its creation,
// gets `new_file_perms` (less the umask): owner-only for files holding secrets.
// Error: the system's text.
Status<std::string> write_file_whole(const std::filesystem::path& path, std::string_view contents,
                                     std::filesystem::perms new_file_perms = std::filesystem::perms(0666));

// What a whole-file write does with an entry already at the path: replace it,
// or keep it and fail (also when it appears while the file is written).
enum class OnExisting { replace, refuse };

struct FileWriteError {
  // The temporary file could not be made, an entry stood at the path (with
  // OnExisting::refuse), or writing, flushing or renaming failed.
  enum class Step { create_temporary, entry_exists, write } step;
  std::string text;  // the system's text
};

// write_file_whole telling its failing step.
Status<FileWriteError> write_file_whole_detailed(
    const std::filesystem::path& path, std::string_view contents, OnExisting existing,
    std::filesystem::perms new_file_perms = std::filesystem::perms(0666));

// Before `path` is replaced: when a file is there that cannot be read as text
// or whose text `reads` refuses, it is moved to "<name>.unreadable" (or, when
// that is taken, "<name>.unreadable.2" and so on). Gives where it was kept, or
// none when nothing was moved.
// Error: "Failed to keep unreadable {} as {}: {}"; the file is then untouched.
Result<std::optional<std::filesystem::path>, std::string> keep_unreadable_file(
    const std::filesystem::path& path, const std::function<bool(std::string_view text)>& reads);

struct SavedRecordFile {
  // Where an unreadable file that stood at the path was kept, if there was one.
  std::optional<std::filesystem::path> kept_unreadable;
};

// Saves a record pretty-printed as the whole file at `path`: creates its folder,
// keeps a file there that does not read as R, writes. Errors: "Failed to create
// {}: {}", the keeping error, "Failed to write {}: {}".
template <Record R>
Result<SavedRecordFile, std::string> save_record_file(const std::filesystem::path& path, const R& record) {
  if (auto made = ensure_dir(path.parent_path()); !made.ok()) return fail(std::move(made).error());
  auto kept = keep_unreadable_file(path, [](std::string_view text) {
    return read_json_record<R>(text, TextForm::Text).ok();
  });
  if (!kept.ok()) return fail(std::move(kept).error());
  if (auto written = write_file_whole(path, write_pretty(record)); !written.ok()) {
    return fail("Failed to write " + path.string() + ": " + written.error());
  }
  return SavedRecordFile{std::move(kept).value()};
}

}  // namespace didazur::records
