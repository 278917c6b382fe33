// Feeds arbitrary bytes to the ZIP reader (directory, local headers, every
// decoder), to the Deflate64 inflater directly, and entry names to the
// safe-path rule, whose accepted paths must stay inside the destination.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "project_hub/bundle_extraction.hpp"
#include "project_hub/deflate64.hpp"
#include "project_hub/zip_reader.hpp"

namespace {

namespace hub = didazur::project_hub;
constexpr std::size_t kMaxOutput = 8u << 20;  // per input, to keep runs short
// A directory can list many tiny entries that never reach the output limit, so their number is
// capped as well.
constexpr std::size_t kMaxEntries = 64;

class MemorySource final : public hub::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::span<const std::uint8_t> next_chunk() override {
    const std::size_t n = std::min<std::size_t>(size_ - at_, 4099);
    // Chunks of 4099 bytes put the borders at uneven offsets, so codes get split between two
    // chunks. Once the input is used up, n is 0 and the span is empty.
    at_ += n;
    return {data_ + at_ - n, n};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A refused name is a fine outcome; the trap fires when an accepted path could still leave the
// destination.
void check_path_rule(const std::string& name) {
  const auto path = hub::safe_entry_path(name);
  if (!path) return;
  if (path->is_absolute() || path->has_root_path()) __builtin_trap();
  for (const auto& part : *path) {
    if (part == ".." || part == "." || part.string().find('\\') != std::string::npos) {
      __builtin_trap();
    }
  }
}

void read_archive(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return;
  // After a short write the archive would not be the input, so the run is dropped. From adopt on,
  // this function no longer closes the descriptor.
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return;
  }
  hub::ZipArchive zip;
  zip.adopt(fd);
  if (!zip.read_directory()) return;
  // The stream outlives the input, so open_entry must cope with whatever state a damaged entry
  // left behind.
  static hub::ZipEntryStream stream;
  static std::vector<std::uint8_t> buffer(65536);
  // The total is shared by the entries of one archive.
  std::size_t total = 0;
  for (std::size_t i = 0; i < zip.entries().size() && i < kMaxEntries; ++i) {
    check_path_rule(zip.entries()[i].name);
    if (!zip.open_entry(i, stream)) continue;
    while (total < kMaxOutput) {
      const auto n = stream.read(buffer);
      if (!n || n.value() == 0) break;
      total += n.value();
    }
  }
}

void inflate_raw(const std::uint8_t* data, std::size_t size) {
  MemorySource source(data, size);
  static hub::Deflate64Decoder decoder;
  decoder.start(source, 0);
  static std::vector<std::uint8_t> buffer(65536);
  std::size_t total = 0;
  try {
    while (total < kMaxOutput) {
      const std::size_t n = decoder.decode(buffer);
      if (n == 0) break;
      total += n;
    }
  } catch (const hub::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_archive(data, size);
  inflate_raw(data, size);
  return 0;
}
