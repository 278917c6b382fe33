/*
 * Builds Deflate64 streams bit by bit and checks that the decoder gives back the right bytes or
 * throws a DecodeError with the right text. The block helpers write through a BitWriter, whose
 * take() pads the last byte and hands over the stream. inflate64 then feeds that stream to the
 * decoder in small chunks and gathers the output until a call returns nothing. The expected output
 * is built apart from the decoder, with plain byte copies in lz_copy. Chunk and buffer sizes vary
 * so that symbols and matches straddle their edges.
 */
#include "project_hub/deflate64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace didazur::project_hub {
namespace {

using ::testing::HasSubstr;

// Deflate's bit order: fields least-significant bit first, Huffman codes
// most-significant bit first.
class BitWriter {
 public:
  // bits(6, 3) sends 0, 1, 1. A count of 0 writes nothing, which suits symbols without extra bits.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) push((value >> i) & 1);
  }
  // code(6, 3) sends 1, 1, 0, the reverse of bits(). Testing i before the decrement lets the
  // unsigned counter reach 0 without wrapping.
  void code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) push((code >> i) & 1);
  }
  // Fixed Huffman code of a literal/length symbol, and of a distance symbol.
  void fixed_symbol(unsigned s) {
    // Four ranges with three code lengths. 'a' is 97 and becomes 0x30 + 97 = 0x91 in 8 bits, the
    // end-of-block symbol 256 becomes 0 in 7 bits, and 285 becomes 0xC0 + 5 = 0xC5 in 8 bits.
    if (s < 144)
      code(0x30 + s, 8);
    else if (s < 256)
      code(0x190 + s - 144, 9);
    else if (s < 280)
      code(s - 256, 7);
    else
      code(0xC0 + s - 280, 8);
  }
  void fixed_distance(unsigned s) { code(s, 5); }
  void align() {
    while (used_ != 0) push(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  // Moves the buffer out, so a writer is finished after this call.
  std::string take() {
    align();
    return std::move(out_);
  }

 private:
  void push(unsigned bit) {
    // A position of 0 means the last byte is full or none exists yet, so a new one is opened
    // before back() is used.
    if (used_ == 0) out_ += '\0';
    out_.back() = static_cast<char>(out_.back() | bit << used_);
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  unsigned used_ = 0;
};

// Hands out the stream in chunks of `step` bytes, so every refill path
// meets a chunk boundary.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::span<const std::uint8_t> next_chunk() override {
    // At the end of the data n is 0 and the span is empty, which is how the decoder learns that
    // the input has run out. The span points into data_, so it is valid only while the source
    // lives.
    const std::size_t n = std::min(step_, data_.size() - at_);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data_.data()) + at_;
    at_ += n;
    return {p, n};
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

std::string inflate64(const std::string& stream, std::size_t step, std::size_t out_chunk = 4096) {
  ChunkedSource source(stream, step);
  // Declared after the source, so it is destroyed first and never outlives the bytes it reads. A
  // DecodeError passes straight through to the caller.
  Deflate64Decoder decoder;
  decoder.start(source, 0);
  std::string out;
  std::vector<std::uint8_t> buffer(out_chunk);
  while (const std::size_t n = decoder.decode(buffer)) {
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

// BFINAL, then BTYPE: 0 stored, 1 fixed Huffman, 2 dynamic Huffman.
void block_header(BitWriter& w, bool final, unsigned type) {
  w.bits(final ? 1 : 0, 1);
  w.bits(type, 2);
}

void stored_block(BitWriter& w, const std::string& bytes, bool final) {
  block_header(w, final, 0);
  w.align();
  // The length field has 16 bits, so a block can hold at most 65535 bytes. The second field is the
  // complement of the first, which the decoder compares.
  w.bits(static_cast<std::uint32_t>(bytes.size()), 16);
  w.bits(static_cast<std::uint32_t>(bytes.size()) ^ 0xFFFF, 16);
  for (const char c : bytes) w.byte(static_cast<std::uint8_t>(c));
}

// Writes a match with the fixed code: length symbol and extra bits, then
// distance symbol and extra bits, using Deflate64's tables.
void fixed_match(BitWriter& w, unsigned length_symbol, unsigned length_extra,
                 unsigned length_extra_bits, unsigned distance_symbol, unsigned distance_extra,
                 unsigned distance_extra_bits) {
  w.fixed_symbol(length_symbol);
  w.bits(length_extra, length_extra_bits);
  w.fixed_distance(distance_symbol);
  w.bits(distance_extra, distance_extra_bits);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so each run sees the same bytes.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string lz_copy(std::string out, std::size_t distance, std::size_t length) {
  // Goes byte by byte because a match may overlap its own output: distance 1 repeats the last byte
  // length times. The distance must lie between 1 and the current size.
  for (std::size_t i = 0; i < length; ++i) out += out[out.size() - distance];
  return out;
}

TEST(Deflate64, LengthCode285CarriesSixteenExtraBits) {
  // The length is 3 plus the extra value, so 258 needs 255 and 65538 needs 65535, the most 16 bits
  // can hold. In plain Deflate, symbol 285 means 258 with no extra bits, which would put every
  // later symbol out of step.
  for (const unsigned length : {3u, 258u, 1003u, 65538u}) {
    SCOPED_TRACE(length);
    BitWriter w;
    block_header(w, true, 1);
    w.fixed_symbol('a');
    // Distance symbol 0 is a distance of 1, so the match repeats the single 'a' and the output has
    // length + 1 of them.
    fixed_match(w, 285, length - 3, 16, 0, 0, 0);
    w.fixed_symbol('b');
    w.fixed_symbol(256);
    const std::string stream = w.take();
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, stream.size()}) {
      EXPECT_TRUE(inflate64(stream, step) == std::string(length + 1, 'a') + "b");
    }
  }
}

TEST(Deflate64, DistanceCodes30And31ReachBack64KiB) {
  // A stored block of random bytes, then matches 32769..65536 bytes back.
  const std::string history = random_bytes(65000, 3);
  struct Case {
    unsigned symbol, extra;
    std::size_t distance;
  };
  // The distance is the symbol's base plus the extra value: 24577 + 8191 = 32768 for symbol 29,
  // 32769 + 16383 = 49152 for 30 and 49153 + 11847 = 61000 for 31. The pairs sit on both sides of
  // each boundary, and all stay within the 65000 bytes of history.
  const Case cases[] = {
      {29, 8191, 32768}, {30, 0, 32769}, {30, 16383, 49152}, {31, 0, 49153}, {31, 11847, 61000}};
  BitWriter w;
  stored_block(w, history, false);
  block_header(w, true, 1);
  std::string expected = history;
  for (const auto& c : cases) {
    // Length symbol 284 with 5 extra bits: 227 + 31 = 258 in Deflate64.
    fixed_match(w, 284, 31, 5, c.symbol, c.extra, c.symbol >= 30 ? 14 : 13);
    expected = lz_copy(expected, c.distance, 258);
  }
  w.fixed_symbol(256);
  const std::string stream = w.take();
  // The second step is larger than the stream, so the whole input arrives as one chunk.
  for (const std::size_t step : {std::size_t{5}, std::size_t{1} << 20}) {
    const std::string out = inflate64(stream, step, 1000);
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
  }
}

TEST(Deflate64, KeepsTheWindowAcrossOutputBufferSlides) {
  // 1.2 MB of output: history is slid several times while matches 60000
  // bytes back keep resolving.
  const std::string block = random_bytes(60000, 5);
  BitWriter w;
  stored_block(w, block, false);
  block_header(w, true, 1);
  std::string expected = block;
  for (int i = 0; i < 20; ++i) {
    // The length is 3 + 59997 and the distance 49153 + 10847, both 60000, so each match repeats
    // the whole block. An error in one copy would carry on into the next.
    fixed_match(w, 285, 60000 - 3, 16, 31, 60000 - 49153, 14);
    expected = lz_copy(expected, 60000, 60000);
  }
  w.fixed_symbol(256);
  const std::string out = inflate64(w.take(), 4096, 70000);
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
}

TEST(Deflate64, RejectsMalformedStreams) {
  struct Case {
    const char* label;
    std::function<void(BitWriter&)> write;
    const char* error;
    // substr limits the count to what is there, so the default keeps the whole stream.
    std::size_t cut = SIZE_MAX;  // keep only this many bytes
  };
  // The stored block cut to 9 bytes has 1 byte of header, 4 of lengths and 4 of its 11 data bytes.
  // Repeating the length 10 fails because its complement would be 65525. Symbol 286 has a place in
  // the fixed code but stands for no length.
  const Case cases[] = {
      {"distance beyond the output",
       [](BitWriter& w) {
         block_header(w, true, 1);
         w.fixed_symbol('a');
         fixed_match(w, 257, 0, 0, 1, 0, 0);  // distance 2 after one byte
         w.fixed_symbol(256);
       },
       "invalid distance too far back"},
      {"block type 3", [](BitWriter& w) { block_header(w, true, 3); }, "invalid block type"},
      {"length symbol 286",
       [](BitWriter& w) {
         block_header(w, true, 1);
         w.fixed_symbol(286);
       },
       "invalid literal/length code"},
      {"stored lengths",
       [](BitWriter& w) {
         block_header(w, true, 0);
         w.align();
         w.bits(10, 16);
         w.bits(10, 16);
       },
       "invalid stored block lengths"},
      {"stored block cut", [](BitWriter& w) { stored_block(w, "hello world", true); },
       "compressed data is truncated", 9},
      {"no end of block",
       [](BitWriter& w) {
         block_header(w, true, 1);
         for (int i = 0; i < 40; ++i) w.fixed_symbol('x');
       },
       "compressed data is truncated"},
      {"no final block",
       [](BitWriter& w) {
         // The block itself is complete, but its final flag is off, so the decoder looks for
         // another header and finds the input at its end.
         block_header(w, false, 1);
         w.fixed_symbol(256);
       },
       "compressed data is truncated"},
      {"over-subscribed code lengths",
       [](BitWriter& w) {
         block_header(w, true, 2);
         // The header counts are stored less a base: 29 + 257 = 286 literal/length codes, 0 + 1
         // distance code and 15 + 4 = 19 code length codes. One bit can tell just two codes apart,
         // so 19 codes of length 1 cannot fit.
         w.bits(29, 5);
         w.bits(0, 5);
         w.bits(15, 4);
         for (int i = 0; i < 19; ++i) w.bits(1, 3);  // 19 codes of length 1
       },
       "over-subscribed"},
      {"too many length symbols",
       [](BitWriter& w) {
         block_header(w, true, 2);
         // One above the limit of 286, so the count alone must be refused, before any code lengths
         // are read.
         w.bits(30, 5);  // 287 literal/length codes
         w.bits(0, 5);
         w.bits(0, 4);
       },
       "too many length symbols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BitWriter w;
    c.write(w);
    try {
      inflate64(w.take().substr(0, c.cut), 2);
      // Reached only when decoding raised nothing. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace didazur::project_hub
