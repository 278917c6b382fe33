/*
 * Reads a ZIP archive through a file descriptor: it lists the entries from the central directory
 * and decodes them one at a time, checking size and CRC-32. ZipArchive::open or adopt sets the
 * descriptor, read_directory fills entries_, and open_entry finds an entry's data and starts a
 * decoder in the stream's state. ZipEntryStream::read pulls output from that decoder, which draws
 * compressed bytes through EntryInput. A stream uses the archive's descriptor and entry list, so
 * both must stay unchanged while it is read. DecodeError is caught in the public methods and
 * becomes a failed result.
 */
#include "project_hub/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "project_hub/zip_decoding.hpp"

namespace didazur::project_hub {
namespace {

// Signatures are compared as u32 reads them, lowest byte first: the bytes 50 4B 05 06 in the file
// give 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The comment's length is a 16-bit field, which limits how far before the end of the file the end
// record can start.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kInputChunk = 256 * 1024;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodAes = 99;

// The number readers build values byte by byte, so they work at any alignment and whatever the
// byte order of the machine.
std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t u64(const std::uint8_t* p) {
  return u32(p) | std::uint64_t{u32(p + 4)} << 32;
}

std::string system_error_text(int error) {
  return std::strerror(error);
}

// Fills all n bytes or throws. pread may return less than asked, hence the loop, and it leaves the
// file position alone, so streams can share one descriptor. A count of 0 means the file ends
// before the wanted range does.
void read_at(int fd, std::uint64_t offset, std::uint8_t* to, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw DecodeError("read failed: " + system_error_text(errno));
    }
    if (got == 0) throw DecodeError("archive ends unexpectedly");
    to += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

std::string quote_name(const std::string& name) {
  return "'" + name + "'";
}

// Code points of bytes 0x80 to 0xFF in code page 437, the names' encoding
// when the archive does not mark them as UTF-8.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Strict on purpose: the looser the test, the more code page 437 names would pass as UTF-8 and be
// left unconverted.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes and rejects overlong forms: C0 80 gives
    // cp 0 with one such byte, below the minimum of 0x80. Surrogates and values above 0x10FFFF are
    // rejected too.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Writes at most three bytes, which is enough for the 16-bit values of kCp437High; cp must not
// exceed 0xFFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Names marked UTF-8, or that are valid UTF-8 anyway, stand as stored;
// others are read as code page 437.
std::string decode_name(std::string_view raw, std::uint16_t flags) {
  if ((flags & kFlagUtf8) != 0 || is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    // Byte 0x82, for example, picks kCp437High[2], which is 0x00E9, and is written as C3 A9.
    append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  }
  return out;
}

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_limit = 0;  // where the directory must end at the latest
};

// Finds the end record, lets a ZIP64 record replace its values, and returns only once the
// directory is known to lie before these records. Later code relies on these checks when it
// allocates and reads.
EndRecord read_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) throw DecodeError("file is too small to be a ZIP archive");
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
  std::vector<std::uint8_t> tail(tail_size);
  const std::uint64_t tail_start = file_size - tail_size;
  read_at(fd, tail_start, tail.data(), tail.size());

  // Starts one past the last possible position, because the loop decrements before use: for a
  // 22-byte file, at is 1 here and 0 in the first test.
  std::size_t at = tail_size - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    // The signature may also occur inside the comment, so the comment length must fit as well. In
    // a 100-byte tail a candidate at 60 may declare at most 18 bytes, as 60 + 22 + 18 = 100. Bytes
    // after the comment are tolerated.
    if (u32(&tail[at]) == kEndSignature && at + kEndSize + u16(&tail[at + 20]) <= tail_size) {
      found = true;
      break;
    }
  }
  if (!found) throw DecodeError("end of central directory record not found");
  const std::uint8_t* end = &tail[at];
  const std::uint64_t end_pos = tail_start + at;

  EndRecord r;
  std::uint32_t disk = u16(end + 4);
  std::uint32_t directory_disk = u16(end + 6);
  r.entries = u16(end + 10);
  r.directory_size = u32(end + 12);
  r.directory_offset = u32(end + 16);
  r.directory_limit = end_pos;

  // A ZIP64 locator, if there is one, sits directly before the end record.
  if (end_pos >= kZip64LocatorSize) {
    std::array<std::uint8_t, kZip64LocatorSize> locator;
    read_at(fd, end_pos - kZip64LocatorSize, locator.data(), locator.size());
    if (u32(locator.data()) == kZip64LocatorSignature) {
      const std::uint64_t record_pos = u64(&locator[8]);
      // The first comparison keeps the subtraction from wrapping; the second demands room for the
      // whole 56-byte record before the locator.
      if (record_pos > end_pos - kZip64LocatorSize ||
          end_pos - kZip64LocatorSize - record_pos < kZip64EndSize) {
        throw DecodeError("ZIP64 end of central directory locator is damaged");
      }
      std::array<std::uint8_t, kZip64EndSize> record;
      read_at(fd, record_pos, record.data(), record.size());
      if (u32(record.data()) != kZip64EndSignature) {
        throw DecodeError("ZIP64 end of central directory record not found");
      }
      disk = u32(&record[16]);
      directory_disk = u32(&record[20]);
      // The 64-bit values replace the short ones whether or not those were saturated, and the
      // directory must now end before the ZIP64 record.
      r.entries = u64(&record[32]);
      r.directory_size = u64(&record[40]);
      r.directory_offset = u64(&record[48]);
      r.directory_limit = record_pos;
    }
  }
  if (disk != 0 || directory_disk != 0) throw DecodeError("split archives are not supported");
  // Comparing the offset first keeps the subtraction from wrapping. With a limit of 1000 and an
  // offset of 900, the size may be 100 at most.
  if (r.directory_offset > r.directory_limit ||
      r.directory_size > r.directory_limit - r.directory_offset) {
    throw DecodeError("central directory lies outside the archive");
  }
  // An entry takes at least 46 bytes, so a directory of 460 bytes holds 10 at most. This keeps a
  // false count from causing a huge reserve.
  if (r.entries > r.directory_size / kCentralSize) {
    throw DecodeError("central directory is too small for its " + std::to_string(r.entries) +
                      " entries");
  }
  return r;
}

// Fills the sizes and offset that the fixed fields mark as saturated.
void apply_zip64_extra(std::span<const std::uint8_t> extra, ZipEntry& e, bool need_size,
                       bool need_compressed, bool need_offset) {
  while (extra.size() >= 4) {
    const std::uint16_t id = u16(extra.data());
    const std::uint16_t size = u16(extra.data() + 2);
    // A block that claims more than is left ends the search; that is an error only if a value is
    // still needed.
    if (size > extra.size() - 4) break;
    if (id == 0x0001) {
      auto field = extra.subspan(4, size);
      const auto take = [&](std::uint64_t& to) {
        if (field.size() < 8)
          throw DecodeError("ZIP64 extra field of " + quote_name(e.name) + " is damaged");
        to = u64(field.data());
        field = field.subspan(8);
      };
      // The order matters: the field holds 8-byte values in this sequence, and only those whose
      // fixed field is saturated. If just the offset is needed, it is the first value.
      if (need_size) take(e.uncompressed_size);
      if (need_compressed) take(e.compressed_size);
      if (need_offset) take(e.local_header_offset);
      return;
    }
    extra = extra.subspan(4 + size);
  }
  if (need_size || need_compressed || need_offset) {
    throw DecodeError("ZIP64 extra field of " + quote_name(e.name) + " is missing");
  }
}

std::vector<ZipEntry> read_central_directory(int fd, const EndRecord& end) {
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(end.directory_size));
  read_at(fd, end.directory_offset, dir.data(), dir.size());
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(end.entries));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // The subtraction cannot wrap, since at only advances by lengths that were checked against the
    // bytes left.
    if (dir.size() - at < kCentralSize || u32(&dir[at]) != kCentralSignature) {
      throw DecodeError("central directory entry " + std::to_string(i) + " is damaged");
    }
    const std::uint8_t* h = &dir[at];
    const std::size_t name_len = u16(h + 28);
    const std::size_t extra_len = u16(h + 30);
    const std::size_t comment_len = u16(h + 32);
    if (dir.size() - at - kCentralSize < name_len + extra_len + comment_len) {
      throw DecodeError("central directory entry " + std::to_string(i) + " is damaged");
    }
    ZipEntry e;
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.uncompressed_size = u32(h + 24);
    e.local_header_offset = u32(h + 42);
    const std::string_view raw(reinterpret_cast<const char*>(h + kCentralSize), name_len);
    e.name = decode_name(raw, e.flags);
    // Tested on the stored bytes, before any conversion. The check for an empty name must come
    // first, as back() needs a character.
    e.is_folder = !raw.empty() && (raw.back() == '/' || raw.back() == '\\');
    apply_zip64_extra({h + kCentralSize + name_len, extra_len}, e,
                      e.uncompressed_size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                      e.local_header_offset == 0xFFFFFFFF);
    entries.push_back(std::move(e));
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return entries;
}

// The compressed bytes of one entry, read from the archive in chunks.
class EntryInput final : public ByteSource {
 public:
  void reset(int fd, std::uint64_t offset, std::uint64_t length) {
    fd_ = fd;
    offset_ = offset;
    left_ = length;
    if (buffer_.empty()) buffer_.resize(kInputChunk);
  }
  // The returned span points into buffer_ and holds only until the next call, which overwrites it.
  // No more than left_ bytes are handed out, so a decoder cannot run on into the next entry.
  std::span<const std::uint8_t> next_chunk() override {
    if (left_ == 0) return {};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    read_at(fd_, offset_, buffer_.data(), n);
    offset_ += n;
    left_ -= n;
    return {buffer_.data(), n};
  }

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t left_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

// What a stream keeps between reads. It lives on the heap, so the pointer that a decoder holds to
// input stays valid.
struct ZipEntryStream::State {
  // Points into the archive's entries_; null while no entry is open.
  const ZipEntry* entry = nullptr;
  EntryInput input;
  std::vector<std::pair<std::uint16_t, std::unique_ptr<EntryDecoder>>> decoders;
  EntryDecoder* decoder = nullptr;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool ended = false;
  // Set by a failed read and repeated by later ones until an entry is opened successfully.
  std::optional<std::string> failure;

  // Keeps one decoder per method, so a run of deflate entries shares a single ZlibDecoder. The
  // returned pointer survives growth of the vector, because the decoders themselves are on the
  // heap.
  EntryDecoder* decoder_for(std::uint16_t method) {
    for (auto& [m, d] : decoders) {
      if (m == method) return d.get();
    }
    auto made = make_entry_decoder(method);
    if (!made) return nullptr;
    decoders.emplace_back(method, std::move(made));
    return decoders.back().second.get();
  }
};

ZipArchive::~ZipArchive() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the file without reading it, so entries_ stays empty until read_directory runs. If opening
// fails, the previous archive is kept.
records::Status<> ZipArchive::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return records::fail(system_error_text(errno));
  adopt(fd);
  return records::Done{};
}

// Takes ownership of fd, which is closed by the next adopt or the destructor. Clearing entries_
// invalidates the entry pointers of open streams.
void ZipArchive::adopt(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  entries_.clear();
}

records::Status<> ZipArchive::read_directory() {
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw DecodeError("stat failed: " + system_error_text(errno));
    // The reader needs a known size and reads at arbitrary offsets, which a pipe cannot offer.
    if (!S_ISREG(st.st_mode)) throw DecodeError("not a regular file");
    size_ = static_cast<std::uint64_t>(st.st_size);
    entries_ = read_central_directory(fd_, read_end_record(fd_, size_));
  } catch (const DecodeError& e) {
    entries_.clear();
    return records::fail(e.what());
  } catch (const std::bad_alloc&) {
    entries_.clear();
    return records::fail("out of memory reading the central directory");
  }
  return records::Done{};
}

records::Status<> ZipArchive::open_entry(std::size_t index, ZipEntryStream& stream) const {
  auto& s = *stream.state_;
  // Cleared first and set again only after everything has succeeded, so a failed open does not
  // leave the stream on the old entry.
  s.entry = nullptr;
  if (index >= entries_.size()) return records::fail("no entry " + std::to_string(index));
  const ZipEntry& e = entries_[index];
  try {
    // Comes before the decoder lookup, so that an AES entry is reported as encrypted and not as
    // using an unsupported method.
    if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || e.method == kMethodAes) {
      throw DecodeError(quote_name(e.name) + " is encrypted; encrypted entries are not supported");
    }
    EntryDecoder* decoder = s.decoder_for(e.method);
    if (decoder == nullptr) {
      throw DecodeError(quote_name(e.name) + " uses compression method " +
                        std::to_string(e.method) + ", which is not supported");
    }
    if (e.method == 0 && e.compressed_size != e.uncompressed_size) {
      throw DecodeError("stored entry " + quote_name(e.name) + " has differing sizes");
    }
    if (e.local_header_offset > size_ || size_ - e.local_header_offset < kLocalSize) {
      throw DecodeError("local header of " + quote_name(e.name) + " lies outside the archive");
    }
    std::array<std::uint8_t, kLocalSize> local;
    read_at(fd_, e.local_header_offset, local.data(), local.size());
    if (u32(local.data()) != kLocalSignature) {
      throw DecodeError("local header of " + quote_name(e.name) + " is damaged");
    }
    // The lengths come from the local header, because its extra field may differ from the
    // directory's. With an offset of 100, a name of 5 and an extra field of 4, the data starts at
    // 139.
    const std::uint64_t data_start =
        e.local_header_offset + kLocalSize + u16(&local[26]) + u16(&local[28]);
    if (data_start > size_ || size_ - data_start < e.compressed_size) {
      throw DecodeError("data of " + quote_name(e.name) + " lies outside the archive");
    }
    // The input must be set before start(), since LzmaDecoder already reads its header there.
    s.input.reset(fd_, data_start, e.compressed_size);
    decoder->start(s.input, e.uncompressed_size);
    s.decoder = decoder;
  } catch (const DecodeError& err) {
    return records::fail(err.what());
  } catch (const std::bad_alloc&) {
    return records::fail("out of memory opening " + quote_name(e.name));
  }
  s.entry = &e;
  s.produced = 0;
  s.crc = 0;
  s.ended = false;
  s.failure.reset();
  return records::Done{};
}

ZipEntryStream::ZipEntryStream() : state_(std::make_unique<State>()) {}
ZipEntryStream::~ZipEntryStream() = default;

// Returns the next decoded bytes, and 0 at the end. Size and CRC-32 are confirmed only by that
// final 0, so a caller must read up to it before relying on the data.
records::Result<std::size_t> ZipEntryStream::read(std::span<std::uint8_t> out) {
  auto& s = *state_;
  if (s.failure) return records::fail(*s.failure);
  if (s.entry == nullptr) return records::fail("no entry is open");
  if (s.ended) return std::size_t{0};
  const ZipEntry& e = *s.entry;
  try {
    // The cap of 1 GiB keeps n within the uInt that crc32 takes below.
    const std::size_t n = s.decoder->decode(out.first(std::min<std::size_t>(out.size(), 1u << 30)));
    if (n == 0) {
      if (s.produced != e.uncompressed_size) {
        throw DecodeError("data ends after " + std::to_string(s.produced) + " of its " +
                          std::to_string(e.uncompressed_size) + " declared bytes");
      }
      if (s.crc != e.crc32) {
        char text[80];
        std::snprintf(text, sizeof text, "CRC-32 mismatch (stored %08x, computed %08x)", e.crc32,
                      s.crc);
        throw DecodeError(text);
      }
      s.ended = true;
      return std::size_t{0};
    }
    // produced never exceeds the declared size, so the subtraction cannot wrap. With 10 bytes
    // declared and 8 produced, an n of 3 fails, and decoding stops at the first excess instead of
    // going on without limit.
    if (n > e.uncompressed_size - s.produced) {
      throw DecodeError("data runs past its declared size of " +
                        std::to_string(e.uncompressed_size) + " bytes");
    }
    // Continues the checksum over this piece; 0, set in open_entry, is zlib's starting value.
    s.crc = static_cast<std::uint32_t>(::crc32(s.crc, out.data(), static_cast<uInt>(n)));
    s.produced += n;
    return n;
  } catch (const DecodeError& err) {
    s.failure = err.what();
  } catch (const std::bad_alloc&) {
    s.failure = "out of memory";
  }
  return records::fail(*s.failure);
}

}  // namespace didazur::project_hub
