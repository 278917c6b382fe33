#pragma once
// What the entry decoders share: where compressed bytes come from, how a
// decoder is driven, and the one error they raise. Internal to the ZIP reader.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace didazur::project_hub {

// Raised inside the reader and turned into an error text at its surface.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hands out an entry's compressed bytes chunk by chunk; an empty chunk marks the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::span<const std::uint8_t> next_chunk() = 0;
};

// Decodes one compression method. A decoder is reused from entry to entry:
// start() forgets the previous one.
class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;
  virtual void start(ByteSource& source, std::uint64_t declared_size) = 0;
  // Writes up to out.size() bytes; 0 once the compressed stream has ended.
  virtual std::size_t decode(std::span<std::uint8_t> out) = 0;
};

// Decoders of liblzma and libzstd reject streams that would need more memory.
inline constexpr std::uint64_t kMaxDecoderMemory = std::uint64_t{1} << 30;

// The decoder of one ZIP method, or nullptr when the method is not supported.
std::unique_ptr<EntryDecoder> make_entry_decoder(std::uint16_t method);

}  // namespace didazur::project_hub
