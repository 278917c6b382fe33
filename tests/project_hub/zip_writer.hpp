#pragma once
// A small ZIP writer for the tests: entries 7-Zip cannot make (Zstandard,
// LZMA without an end marker, hostile names, wrong checksums or sizes,
// encryption flags, symbolic links, ZIP64 records).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace didazur::test {

struct ZipWriterEntry {
  std::string name{};
  std::string data{};
  std::uint16_t method = 0;                 // 0, 8, 14 and 93 (or 20) are compressed here
  std::optional<std::string> compressed{};  // the entry's stored bytes, as given
  std::optional<std::uint32_t> crc{};       // instead of the data's CRC-32
  std::optional<std::uint64_t> size{};      // declared instead of the data's size
  std::uint16_t flags = 0;
  std::uint16_t made_by = 20;
  std::uint32_t external_attributes = 0;
  bool lzma_end_marker = true;
};

// The compressed form of `data` as entry `entry` would store it.
std::string compress_entry(const ZipWriterEntry& entry);

// The archive's bytes; with `zip64`, every size and offset goes through the
// ZIP64 extra fields and end records.
std::string make_zip(const std::vector<ZipWriterEntry>& entries, bool zip64 = false);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace didazur::test
