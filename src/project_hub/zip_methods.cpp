// The decoders of the ZIP methods that well-kept libraries cover: Stored,
// Deflate (zlib), BZip2 (libbz2), LZMA and XZ (liblzma), Zstandard (libzstd).

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "project_hub/deflate64.hpp"
#include "project_hub/zip_decoding.hpp"

namespace didazur::project_hub {
namespace {

constexpr const char* kTruncated = "compressed data is truncated";

// Keeps the unread rest of the current input chunk between decode calls.
class PendingInput {
 public:
  // Only a pointer is kept, so the source must outlive every decode call for the entry. What the
  // previous entry left unread is dropped here.
  void reset(ByteSource& source) {
    source_ = &source;
    rest_ = {};
    ended_ = false;
  }
  // Makes input available; false once the source is exhausted.
  bool fill() {
    // The next chunk is fetched only once the current one is used up, because a source may reuse
    // its buffer for each chunk. ended_ remembers the empty chunk, so the source is not asked
    // again after it.
    if (rest_.empty() && !ended_) {
      rest_ = source_->next_chunk();
      ended_ = rest_.empty();
    }
    return !rest_.empty();
  }
  std::span<const std::uint8_t> rest() const { return rest_; }
  // n must not exceed rest().size(), since subspan does not check it.
  void consume(std::size_t n) { rest_ = rest_.subspan(n); }
  bool ended() const { return ended_; }

 private:
  ByteSource* source_ = nullptr;
  std::span<const std::uint8_t> rest_;
  bool ended_ = false;
};

// Copies bytes unchanged, from one chunk at most per call. With 10 bytes left in the chunk and
// room for 100 it returns 10, so a short count is normal and does not mark the end.
class StoredDecoder final : public EntryDecoder {
 public:
  void start(ByteSource& source, std::uint64_t) override { input_.reset(source); }
  std::size_t decode(std::span<std::uint8_t> out) override {
    if (!input_.fill()) return 0;
    const std::size_t n = std::min(out.size(), input_.rest().size());
    std::memcpy(out.data(), input_.rest().data(), n);
    input_.consume(n);
    return n;
  }

 private:
  PendingInput input_;
};

class ZlibDecoder final : public EntryDecoder {
 public:
  ZlibDecoder() {
    // ZIP entries hold bare deflate data; the negative window size tells zlib to expect neither a
    // zlib header nor a checksum trailer.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw DecodeError("zlib initialisation failed");
  }
  ~ZlibDecoder() override { inflateEnd(&z_); }
  void start(ByteSource& source, std::uint64_t) override {
    input_.reset(source);
    // Keeps the memory and settings from the constructor, which spares a new initialisation for
    // each entry.
    inflateReset(&z_);
    ended_ = false;
  }
  std::size_t decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    z_.next_out = out.data();
    // zlib counts in uInt, which may be narrower than size_t, so room and input are capped at 1
    // GiB a call. A larger buffer is only filled in part.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    const uInt room = z_.avail_out;
    while (z_.avail_out > 0) {
      // At the end of the input the decoder may still hold output.
      const bool have = input_.fill();
      const auto rest = input_.rest();
      z_.next_in = const_cast<Bytef*>(rest.data());
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(rest.size(), 1u << 30));
      const uInt offered = z_.avail_in;
      const uInt room_before = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // inflate lowers avail_in by what it took: with 1000 bytes offered and 200 left over, 800
      // are consumed and the 200 are offered again next time.
      input_.consume(offered - z_.avail_in);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible, which is normal when the input has
      // run out; the test below decides whether data is missing.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw DecodeError(std::string("invalid deflate data: ") + (z_.msg ? z_.msg : "error"));
      }
      // The input is used up, the stream has not ended and the call gave no output, so another
      // round would loop forever.
      if (!have && z_.avail_out == room_before) throw DecodeError(kTruncated);
    }
    return room - z_.avail_out;
  }

 private:
  // zlib's internal state points back at this structure, so a decoder must stay at one address
  // once constructed.
  z_stream z_{};
  PendingInput input_;
  bool ended_ = false;
};

class Bzip2Decoder final : public EntryDecoder {
 public:
  ~Bzip2Decoder() override { finish(); }
  void start(ByteSource& source, std::uint64_t) override {
    // libbz2 has no reset call, so each entry closes the old stream and opens a new one.
    finish();
    input_.reset(source);
    // Zeroing also leaves the allocator hooks null, which makes libbz2 use malloc and free.
    bz_ = bz_stream{};
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw DecodeError("bzip2 initialisation failed");
    // Set only after a successful init, so that finish() does not end a stream that was never
    // opened.
    open_ = true;
    ended_ = false;
  }
  std::size_t decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
    const unsigned room = bz_.avail_out;
    while (bz_.avail_out > 0) {
      const bool have = input_.fill();
      const auto rest = input_.rest();
      bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(rest.data()));
      bz_.avail_in = static_cast<unsigned>(std::min<std::size_t>(rest.size(), 1u << 30));
      const unsigned offered = bz_.avail_in;
      const unsigned room_before = bz_.avail_out;
      const int rc = BZ2_bzDecompress(&bz_);
      input_.consume(offered - bz_.avail_in);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != BZ_OK) throw DecodeError("invalid bzip2 data (code " + std::to_string(rc) + ")");
      // libbz2 answers BZ_OK even when it had no input and made no progress, so data that is cut
      // off shows only through this test.
      if (!have && bz_.avail_out == room_before) throw DecodeError(kTruncated);
    }
    return room - bz_.avail_out;
  }

 private:
  // Called before each init and by the destructor; open_ makes a repeated call do nothing.
  void finish() {
    if (open_) BZ2_bzDecompressEnd(&bz_);
    open_ = false;
  }
  bz_stream bz_{};
  bool open_ = false;
  bool ended_ = false;
  PendingInput input_;
};

std::string lzma_error_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      // Shifting 2^30 right by 20 gives 1024, so the text names 1024 MiB.
      return "stream needs more than " + std::to_string(kMaxDecoderMemory >> 20) +
             " MiB of memory to decode";
    case LZMA_FORMAT_ERROR:
      return "not an xz stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported compression options";
    case LZMA_DATA_ERROR:
      return "data is corrupt";
    case LZMA_BUF_ERROR:
      return kTruncated;
    default:
      return "decoder error " + std::to_string(static_cast<int>(rc));
  }
}

// liblzma streams: LZMA (ZIP's header, then raw LZMA1) and XZ.
class LzmaStreamDecoder : public EntryDecoder {
 public:
  ~LzmaStreamDecoder() override { lzma_end(&strm_); }
  std::size_t decode(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    strm_.next_out = out.data();
    strm_.avail_out = out.size();
    while (strm_.avail_out > 0) {
      const bool have = input_.fill();
      const auto rest = input_.rest();
      strm_.next_in = rest.data();
      strm_.avail_in = rest.size();
      // LZMA_FINISH says that no more input will come. Concatenated XZ data needs it to reach
      // LZMA_STREAM_END, as another stream could follow otherwise. Once input_ has ended it stays
      // so, and later calls keep passing LZMA_FINISH, as liblzma requires.
      const lzma_ret rc = lzma_code(&strm_, have ? LZMA_RUN : LZMA_FINISH);
      input_.consume(rest.size() - strm_.avail_in);
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != LZMA_OK) throw DecodeError(name_ + ": " + lzma_error_text(rc));
      // liblzma answers a first call without progress with LZMA_OK, so missing data is caught
      // here. A full output buffer is no error: the next decode call fetches the rest.
      if (!have && strm_.avail_out > 0) throw DecodeError(kTruncated);
    }
    return out.size() - strm_.avail_out;
  }

 protected:
  explicit LzmaStreamDecoder(std::string name) : name_(std::move(name)) {}
  // strm_ is not ended here, because liblzma's initialisers accept a used stream and can reuse its
  // memory. A derived start() must call one of them afterwards.
  void restart(ByteSource& source) {
    input_.reset(source);
    ended_ = false;
  }
  void check(lzma_ret rc) const {
    if (rc != LZMA_OK) throw DecodeError(name_ + ": " + lzma_error_text(rc));
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  PendingInput input_;
  bool ended_ = false;
  std::string name_;
};

class XzDecoder final : public LzmaStreamDecoder {
 public:
  XzDecoder() : LzmaStreamDecoder("invalid xz data") {}
  void start(ByteSource& source, std::uint64_t) override {
    restart(source);
    // LZMA_CONCATENATED decodes several XZ streams in a row as one. liblzma itself enforces the
    // memory limit while decoding.
    check(lzma_stream_decoder(&strm_, kMaxDecoderMemory, LZMA_CONCATENATED));
  }
};

class LzmaDecoder final : public LzmaStreamDecoder {
 public:
  LzmaDecoder() : LzmaStreamDecoder("invalid LZMA data") {}
  void start(ByteSource& source, std::uint64_t declared_size) override {
    restart(source);
    // ZIP's LZMA header: version (2 bytes), properties size (2 bytes), properties.
    std::uint8_t header[9];
    read_exact(header, sizeof header);
    // The properties size is little-endian, so the bytes 5 and 0 mean 5, which is what header has
    // room for after its first 4 bytes.
    if (header[2] != 5 || header[3] != 0) throw DecodeError(name_ + ": unexpected properties size");

    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // With a null allocator liblzma allocates the options with malloc, so this method owns them
    // and must free them.
    check(lzma_properties_decode(&filters[0], nullptr, header + 4, 5));
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The dictionary never needs to exceed the data it decodes.
    options->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(
        LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options->dict_size, declared_size)));
    // With the size known, an end marker is accepted but not required.
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The 64-bit size is passed in halves: 0x100000010 becomes low 0x10 and high 1.
    options->ext_size_low = static_cast<std::uint32_t>(declared_size);
    options->ext_size_high = static_cast<std::uint32_t>(declared_size >> 32);
    // Unlike lzma_stream_decoder, lzma_raw_decoder takes no memory limit, so the need is computed
    // first and an excess becomes the same error code.
    const std::uint64_t memory = lzma_raw_decoder_memusage(filters);
    lzma_ret rc = memory > kMaxDecoderMemory ? LZMA_MEMLIMIT_ERROR : LZMA_OK;
    if (rc == LZMA_OK) rc = lzma_raw_decoder(&strm_, filters);
    // Freed before check() may throw, so that a failed init does not leak the options.
    free(options);
    check(rc);
  }

 private:
  // Loops because the header may be split between chunks. What remains of the last chunk stays in
  // input_ for decode().
  void read_exact(std::uint8_t* to, std::size_t n) {
    while (n > 0) {
      if (!input_.fill()) throw DecodeError(kTruncated);
      const std::size_t k = std::min(n, input_.rest().size());
      std::memcpy(to, input_.rest().data(), k);
      input_.consume(k);
      to += k;
      n -= k;
    }
  }
};

class ZstdDecoder final : public EntryDecoder {
 public:
  ZstdDecoder() : ctx_(ZSTD_createDCtx()) {
    if (ctx_ == nullptr) throw DecodeError("zstd initialisation failed");
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  void start(ByteSource& source, std::uint64_t) override {
    input_.reset(source);
    // Drops a half-decoded frame of the previous entry but keeps the context and its parameters.
    ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
    frame_open_ = false;
  }
  std::size_t decode(std::span<std::uint8_t> out) override {
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos < o.size) {
      const bool have = input_.fill();
      // Running out of input between frames is a proper end, also when there was no frame at all.
      // Inside a frame the loop goes on without input, to fetch output the context still holds.
      if (!have && !frame_open_) break;
      const auto rest = input_.rest();
      ZSTD_inBuffer in{rest.data(), rest.size(), 0};
      const std::size_t before = o.pos;
      const std::size_t rc = ZSTD_decompressStream(ctx_, &o, &in);
      input_.consume(in.pos);
      if (ZSTD_isError(rc)) {
        throw DecodeError(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc));
      }
      // 0 means a frame is complete; further frames may follow.
      frame_open_ = rc != 0;
      if (!have && frame_open_ && o.pos == before) throw DecodeError(kTruncated);
    }
    return o.pos;
  }

 private:
  ZSTD_DCtx* ctx_;
  PendingInput input_;
  bool frame_open_ = false;
};

}  // namespace

// The decoder comes back idle: start() must run before decode(), since until then its input has no
// source to read from.
std::unique_ptr<EntryDecoder> make_entry_decoder(std::uint16_t method) {
  switch (method) {
    case 0:
      return std::make_unique<StoredDecoder>();
    case 8:
      return std::make_unique<ZlibDecoder>();
    case 9:
      return std::make_unique<Deflate64Decoder>();
    case 12:
      return std::make_unique<Bzip2Decoder>();
    case 14:
      return std::make_unique<LzmaDecoder>();
    case 20:  // the number first given to Zstandard, still written by some tools
    case 93:
      return std::make_unique<ZstdDecoder>();
    case 95:
      return std::make_unique<XzDecoder>();
    default:
      return nullptr;
  }
}

}  // namespace didazur::project_hub
