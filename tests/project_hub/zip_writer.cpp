/*
 * Builds ZIP archives byte by byte in memory, along with the file and temporary folder helpers
 * that go with them. make_zip takes each entry's stored bytes from compress_entry, appends a local
 * header and those bytes to the archive, and collects the matching directory record in a second
 * string that is appended after the last entry. The compressors work on whole buffers and throw
 * std::runtime_error when the library reports a failure. Declared sizes, checksums, flags and
 * names are written as given, without checking them against the data, so an entry may contradict
 * itself.
 */
#include "project_hub/zip_writer.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace didazur::test {
namespace {

// Writes the low 16 bits, lowest byte first, and drops the rest: 0x12345 comes out as the bytes 45
// 23.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and trailer, which is the
  // form a method 8 entry holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives enough room for the single Z_FINISH call to complete, so any result but
  // Z_STREAM_END counts as a failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_frame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
  out.resize(n);
  return out;
}

// ZIP's LZMA layout: version, properties size, properties, raw LZMA1 data.
std::string lzma_entry(const std::string& data, bool end_marker) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
  options.dict_size = 1 << 20;
  // LZMA1EXT with its extended flags left at zero writes no end marker, so a reader must rely on
  // the size declared in the headers.
  lzma_filter filters[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  if (lzma_properties_encode(&filters[0], props) != LZMA_OK) throw std::runtime_error("props");
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  // The length 4 is explicit because the literal contains a zero byte, at which a plain C string
  // would stop.
  std::string out =
      std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5);
  // The fixed 1024 bytes cover empty and tiny inputs, the extra half covers data that does not
  // shrink: 1000 bytes get 2524 bytes of room.
  std::string body(data.size() + data.size() / 2 + 1024, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<std::uint8_t*>(body.data());
  strm.avail_out = body.size();
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma");
  body.resize(strm.total_out);
  lzma_end(&strm);
  return out + body;
}

}  // namespace

std::string compress_entry(const ZipWriterEntry& e) {
  // Bytes given by the caller skip the switch, so the headers can carry a method that has no
  // compressor here.
  if (e.compressed) return *e.compressed;
  switch (e.method) {
    case 0:
      return e.data;
    case 8:
      return deflate_raw(e.data);
    case 14:
      return lzma_entry(e.data, e.lzma_end_marker);
    case 20:
    case 93:
      return zstd_frame(e.data);
    default:
      throw std::runtime_error("no test compressor for method " + std::to_string(e.method));
  }
}

std::string make_zip(const std::vector<ZipWriterEntry>& entries, bool zip64) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    const std::string body = compress_entry(e);
    // The checksum covers the uncompressed data, even when the stored bytes were supplied
    // separately.
    const std::uint32_t crc =
        e.crc ? *e.crc
              : static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                   static_cast<uInt>(e.data.size())));
    const std::uint64_t size = e.size ? *e.size : e.data.size();
    // Flag bit 1 announces the LZMA end marker. It depends on lzma_end_marker alone, which
    // defaults to true, so supplied method 14 bytes without a marker need that field cleared.
    const std::uint16_t flags =
        static_cast<std::uint16_t>(e.flags | (e.method == 14 && e.lzma_end_marker ? 0x0002 : 0));
    // Taken before the local header is appended, because the directory must point at the header's
    // first byte.
    const std::uint64_t offset = out.size();
    std::string extra;
    // The 24 bytes are three 64-bit values in a fixed order: size, stored size, offset. Both
    // headers carry the same block.
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, body.size());
      put64(extra, offset);
    }
    // All ones in a 32-bit field sends the reader to the ZIP64 block for the real value.
    const auto fixed = [&](std::uint64_t v) {
      return zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    };

    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, fixed(body.size()));
    put32(out, fixed(size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += body;

    put32(directory, 0x02014b50);
    put16(directory, e.made_by);
    put16(directory, zip64 ? 45 : 20);
    put16(directory, flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, fixed(body.size()));
    put32(directory, fixed(size));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, static_cast<std::uint32_t>(extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.external_attributes);
    put32(directory, fixed(offset));
    directory += e.name;
    directory += extra;
  }
  const std::uint64_t directory_offset = out.size();
  out += directory;
  if (zip64) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 and four 8-byte values make 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator leads back to the record above, whose offset was saved before it was written.
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  put16(out, 0);
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers opening as well, since writing to a stream that did not open also sets its
  // failure state.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the buffer must be writable and path_ is set
  // only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "didazur-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace didazur::test
