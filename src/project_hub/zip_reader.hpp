#pragma once
// Our own ZIP reader: the end records and the central directory (ZIP64
// included), local headers, and each entry's data as a stream that is
// checked against the entry's declared size and CRC-32 when it ends.
// Methods: Stored, Deflate, Deflate64, BZip2, LZMA, XZ and Zstandard.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "records/result.hpp"

namespace didazur::project_hub {

struct ZipEntry {
  std::string name;        // UTF-8, with the separators as stored
  bool is_folder = false;  // the name ends with "/" or "\"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

class ZipEntryStream;

class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Opens the archive file for reading; the system's error text on failure.
  records::Status<> open(const std::filesystem::path& path);
  // Takes over an already open descriptor, which the archive closes.
  void adopt(int fd);
  // Reads the end records and the central directory; the reader's error
  // text when the file is not a ZIP archive or its directory is damaged.
  records::Status<> read_directory();
  // The entries in directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Readies `stream` for the data of entry `index`; the reader's error text
  // for an encrypted entry, an unsupported method or a damaged local header.
  records::Status<> open_entry(std::size_t index, ZipEntryStream& stream) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<ZipEntry> entries_;
};

// One entry's decoded bytes. Reusable: opening the next entry keeps the
// buffers and decoders of the previous ones.
class ZipEntryStream {
 public:
  ZipEntryStream();
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  // Fills `out` (not empty) with the next bytes and gives their count; 0
  // once the entry has ended with its size and CRC-32 matching. An error
  // text when the data cannot be read or decoded, runs past its declared
  // size, ends short of it or fails the checksum.
  records::Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipArchive;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace didazur::project_hub
