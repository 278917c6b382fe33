#pragma once
// Inflater for Deflate64 ("enhanced deflate", ZIP method 9): Deflate with a
// 64 KiB window, length code 285 as base 3 with 16 extra bits, and distance
// codes 30 and 31. No Debian library decodes it.

#include <cstdint>
#include <vector>

#include "project_hub/zip_decoding.hpp"

namespace didazur::project_hub {

class Deflate64Decoder final : public EntryDecoder {
 public:
  Deflate64Decoder();
  void start(ByteSource& source, std::uint64_t declared_size) override;
  std::size_t decode(std::span<std::uint8_t> out) override;

 private:
  enum class State { block_header, huffman, stored, done };
  struct Bits {
    std::uint64_t buf = 0;  // bits above `count` are zero or the stream's next bits
    unsigned count = 0;
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
  };

  void inflate_until(std::uint8_t* limit);
  void read_block_header();
  void read_dynamic_tables();
  void copy_stored(std::uint8_t* limit);
  void inflate_huffman(std::uint8_t* limit);
  void check_not_overrun(const Bits& bits) const;
  Bits refill_slow(Bits bits);
  unsigned take(unsigned n);
  void slide_window();

  ByteSource* source_ = nullptr;
  State state_ = State::done;
  bool final_block_ = false;
  Bits bits_;
  unsigned overrun_ = 0;  // zero bytes fed past the end of the input
  std::uint32_t stored_left_ = 0;

  std::vector<std::uint8_t> window_;
  std::uint8_t* pos_ = nullptr;    // next byte to decode into
  std::uint8_t* drain_ = nullptr;  // next byte to hand out

  std::vector<std::uint32_t> lit_dynamic_, dist_dynamic_, lit_fixed_, dist_fixed_;
  const std::uint32_t* lit_ = nullptr;
  const std::uint32_t* dist_ = nullptr;
};

}  // namespace didazur::project_hub
