/*
 * Unpacks a ZIP archive below a destination folder and, as a separate step, finds the folder in
 * the unpacked tree where the content starts. Extraction reads the archive's directory and holds
 * it against the limits before anything is written. It then walks the entries in order, with one
 * stream and one copy buffer shared by the whole run. An entry's name becomes a relative path
 * through safe_entry_path before it is used on disk. Errors travel up as text, and the first one
 * ends the run.
 */
#include "project_hub/bundle_extraction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "project_hub/zip_reader.hpp"

namespace didazur::project_hub {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 512 * 1024;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

records::Status<> too_large(std::uint64_t amount, std::string_view unit, std::uint64_t limit) {
  return records::fail("Archive is too large to extract: " + std::to_string(amount) + " " +
                       std::string(unit) + ", the limit is " + std::to_string(limit));
}

// The sizes are those listed in the archive's directory, so an archive over a limit is refused
// before any file exists. Both limits are inclusive: 200000 entries pass the default cap, 200001
// do not. Folders count as entries but add no bytes.
records::Status<> check_limits(const std::vector<ZipEntry>& entries, const BundleLimits& limits) {
  if (entries.size() > limits.max_entries) {
    return too_large(entries.size(), "entries", limits.max_entries);
  }
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.is_folder) continue;
    // Saturate rather than wrap: the sum only has to be compared.
    total = e.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + e.uncompressed_size;
  }
  if (total > limits.max_total_bytes) {
    return too_large(total, "bytes uncompressed", limits.max_total_bytes);
  }
  return records::Done{};
}

// write() may take fewer bytes than asked, so the loop goes on with the rest: if 200 KiB of 512
// KiB are taken, the next call gets the remaining 312 KiB. A call interrupted by a signal before
// it wrote anything is repeated.
records::Status<> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return records::fail(std::strerror(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return records::Done{};
}

// Copies the entry's data stream into `fd` until the stream ends.
records::Status<> copy_stream(ZipEntryStream& stream, int fd, std::vector<std::uint8_t>& buffer) {
  for (;;) {
    auto n = stream.read(buffer);
    if (!n) return records::fail(std::move(n).error());
    // Zero bytes mark the end of the stream. An empty entry still becomes an empty file, since
    // extract_file has created it by then.
    if (n.value() == 0) return records::Done{};
    if (auto written = write_all(fd, buffer.data(), n.value()); !written) return written;
  }
}

// Streams the entry into a new plain file at `path`.
records::Status<> extract_file(ZipEntryStream& stream, const fs::path& path,
                               std::vector<std::uint8_t>& buffer) {
  // With O_TRUNC, a name that occurs twice in the archive ends with the later entry's content and
  // no leftover bytes of a longer earlier one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return records::fail("Failed to create " + path.string() + ": " + std::strerror(errno));
  auto copied = copy_stream(stream, fd, buffer);
  // The descriptor is closed after success and failure alike. An error from close() counts only
  // when the copy went well, so the first cause is the one reported.
  if (::close(fd) != 0 && copied) copied = records::fail(std::strerror(errno));
  if (!copied) return records::fail("Failed to extract " + path.string() + ": " + copied.error());
  return records::Done{};
}

}  // namespace

// Works on the text alone and never looks at the disk. "a\b/../c.txt" collects a and b, drops b
// again and gives a/c.txt; in "a/../../x" the second ".." finds nothing left to drop, so the name
// is refused. An empty name or "a/.." gives an empty path, which is not a failure.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name[0])) return std::nullopt;  // root, share or device
  // A drive prefix is refused even with no separator after it, as in "C:x".
  if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(name[0])) return std::nullopt;

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // start may equal the size: that is the empty part after a trailing separator, which is dropped
  // below. After the last part start becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t stop = start;
    while (stop < name.size() && !is_separator(name[stop])) ++stop;
    const std::string_view part = name.substr(start, stop - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = stop + 1;
  }
  fs::path relative;
  for (const auto part : parts) relative /= fs::path(part);
  return relative;
}

records::Status<> extract_project_bundle(const fs::path& archive, const fs::path& destination,
                                         const BundleLimits& limits) {
  ZipArchive zip;
  if (auto opened = zip.open(archive); !opened) {
    return records::fail("Failed to open " + archive.string() + ": " + opened.error());
  }
  if (auto read = zip.read_directory(); !read) {
    return records::fail("Invalid zip archive: " + read.error());
  }
  const auto& entries = zip.entries();
  if (auto within = check_limits(entries, limits); !within) return within;

  ZipEntryStream stream;
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  fs::path last_parent;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    if (auto opened = zip.open_entry(i, stream); !opened) {
      return records::fail("Zip entry read failed: " + opened.error());
    }
    const auto relative = safe_entry_path(entry.name);
    if (!relative) return records::fail("Archive contains an invalid path");
    const fs::path output = destination / *relative;
    std::error_code ec;
    // A folder that is already there is no error, so a folder's entry may come after the files
    // inside it.
    if (entry.is_folder) {
      fs::create_directories(output, ec);
      if (ec) return records::fail("Failed to create " + output.string() + ": " + ec.message());
      continue;
    }
    const fs::path parent = output.parent_path();
    // Files need no folder entry before them. Remembering the last parent spares a
    // create_directories call for each further file in the same folder.
    if (parent != last_parent) {
      fs::create_directories(parent, ec);
      if (ec) return records::fail("Failed to create " + parent.string() + ": " + ec.message());
      last_parent = parent;
    }
    if (auto extracted = extract_file(stream, output, buffer); !extracted) return extracted;
  }
  return records::Done{};
}

std::vector<fs::directory_entry> collect_dir_entries(fs::directory_iterator listing) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    entries.push_back(*listing);
  }
  return entries;
}

records::Result<fs::path> inspect_bundle_dir(const fs::path& folder) {
  fs::path current = folder;
  for (;;) {
    std::error_code ec;
    fs::directory_iterator listing(current, ec);
    if (ec) return records::fail("Failed to inspect " + current.string() + ": " + ec.message());
    std::size_t folders = 0;
    std::size_t others = 0;
    fs::path only_folder;
    for (const auto& entry : collect_dir_entries(std::move(listing))) {
      // An entry whose type cannot be read counts among the others and so ends the descent.
      if (entry.is_directory(ec)) {  // follows links
        ++folders;
        only_folder = entry.path();
      } else {
        ++others;
      }
    }
    // An empty folder, a file at this level or two folders side by side end the descent. For
    // staging/app-main with src and README inside, the first round counts one folder and nothing
    // else and moves down; there README stops it, and app-main is the answer.
    if (others != 0 || folders != 1) return current;
    current = only_folder;
  }
}

}  // namespace didazur::project_hub
