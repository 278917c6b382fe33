/*
 * Decompresses a Deflate64 stream, pulling input chunks from a ByteSource and handing out bytes in
 * pieces of the caller's size. start must come before decode, which inflates into the window, then
 * hands out all of that before inflating more. inflate_until moves between block headers and block
 * bodies, and its position lives in members, so a block may span many calls. The window also holds
 * the last 64 KiB of output, from which matches are copied. Invalid or truncated input throws
 * DecodeError.
 */
#include "project_hub/deflate64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace didazur::project_hub {
namespace {

// A table entry: value << 16 | kind << 13 | extra bits << 8 | code bits.
// For a subtable link, value is the subtable's start and "extra" its index bits.
enum Kind : std::uint32_t {
  // The kinds are shared between tables: code length symbols are stored as kLiteral, and distances
  // as kLength.
  kLiteral = 0,
  kLength = 1,
  kEndOfBlock = 2,
  kSubtable = 3,
  kInvalid = 4
};

// The length symbol 265 with a 7-bit code has base 11 and 1 extra bit, giving 11 << 16 | 1 << 13 |
// 1 << 8 | 7 = 0xB2107. Extra has 5 bits, enough for the largest count of 16.
constexpr std::uint32_t make_entry(std::uint32_t value, std::uint32_t kind, std::uint32_t extra,
                                   std::uint32_t bits) {
  return value << 16 | kind << 13 | extra << 8 | bits;
}
inline std::uint32_t entry_bits(std::uint32_t e) {
  return e & 0xFF;
}
inline std::uint32_t entry_extra(std::uint32_t e) {
  return (e >> 8) & 0x1F;
}
inline std::uint32_t entry_kind(std::uint32_t e) {
  return (e >> 13) & 0x7;
}
inline std::uint32_t entry_value(std::uint32_t e) {
  return e >> 16;
}
// n must stay below 64, where the shift would be undefined; the callers here pass 16 at most.
inline std::uint64_t low_bits(std::uint64_t v, unsigned n) {
  return v & ((std::uint64_t{1} << n) - 1);
}

// Codes up to the primary width are resolved with one lookup, longer ones with a second lookup in
// a subtable.
constexpr unsigned kLitBits = 10;
constexpr unsigned kDistBits = 8;
constexpr unsigned kCodeLenBits = 7;
constexpr unsigned kMaxCodeLen = 15;
// Primary table plus one subtable of at most 2^(15 - primary) entries per long code.
constexpr std::size_t kLitTableSize = (1u << kLitBits) + 288 * (1u << (kMaxCodeLen - kLitBits));
// The sizes come to 1024 + 288 * 32 = 10240 and 256 + 32 * 128 = 4352 entries, so each subtable
// start fits the 16-bit value of an entry.
constexpr std::size_t kDistTableSize = (1u << kDistBits) + 32 * (1u << (kMaxCodeLen - kDistBits));

// Indexed by symbol - 257. The last symbol, 285, is where Deflate64 departs from Deflate: base 3
// with 16 extra bits, for lengths from 3 to 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Symbols 30 and 31 are valid in Deflate64. The farthest distance is 49153 + 16383 = 65536, which
// is exactly kHistory.
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Code length lengths are sent in this order, so that seldom used ones come last and can be left
// out.
constexpr std::array<std::uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr std::size_t kHistory = 64 * 1024;
constexpr std::size_t kChunk = 256 * 1024;
// 3 + 65535, the longest match. One that starts just below the fill limit may run this far past
// it.
constexpr std::size_t kMaxMatch = 65538;
constexpr std::size_t kSlack = 16;  // match copies write up to 7 bytes past their end

std::uint32_t literal_length_entry(unsigned symbol, unsigned bits) {
  if (symbol < 256) return make_entry(symbol, kLiteral, 0, bits);
  if (symbol == 256) return make_entry(0, kEndOfBlock, 0, bits);
  if (symbol < 286) {
    return make_entry(kLengthBase[symbol - 257], kLength, kLengthExtra[symbol - 257], bits);
  }
  // Symbols 286 and 287 have codes in the fixed table, which needs them to be complete, but they
  // stand for nothing and must fail when met.
  return make_entry(0, kInvalid, 0, bits);
}
std::uint32_t distance_entry(unsigned symbol, unsigned bits) {
  return make_entry(kDistBase[symbol], kLength, kDistExtra[symbol], bits);
}
std::uint32_t code_length_entry(unsigned symbol, unsigned bits) {
  return make_entry(symbol, kLiteral, 0, bits);
}

// Huffman codes are sent from their highest bit, while the bit buffer is read from its lowest. The
// 3-bit code 011 is therefore looked up as 110.
unsigned reverse_bits(unsigned code, unsigned length) {
  unsigned r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds the lookup table of a canonical Huffman code. Codes are read
// least-significant bit first, so tables are indexed by reversed codes.
// An incomplete code is only allowed for a lone code of length 1 (or none),
// as zlib allows it.
template <typename EntryOf>
void build_table(const std::uint8_t* lengths, unsigned count, unsigned primary_bits,
                 std::uint32_t* table, std::size_t capacity, bool allow_incomplete,
                 EntryOf entry_of) {
  std::array<unsigned, kMaxCodeLen + 1> per_length{};
  for (unsigned s = 0; s < count; ++s) per_length[lengths[s]]++;
  // Length 0 marks an unused symbol; counting it would shift the first codes computed below.
  per_length[0] = 0;
  // left counts the codes still free at the current length. Lengths 1, 2, 2 give 2 - 1 = 1, then 2
  // - 2 = 0: a complete code. A negative count means more symbols than codes.
  int left = 1;
  unsigned max_length = 0;
  for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
    left = (left << 1) - static_cast<int>(per_length[len]);
    if (left < 0) throw DecodeError("invalid Huffman code (over-subscribed)");
    if (per_length[len] != 0) max_length = len;
  }
  if (left > 0 && (!allow_incomplete || max_length > 1)) {
    throw DecodeError("invalid Huffman code (incomplete)");
  }

  // Holds the next code to give out for each length. Lengths 1, 2, 2 start at 0 for length 1 and
  // at (0 + 1) << 1 = 2 for length 2, giving the codes 0, 10 and 11.
  std::array<unsigned, kMaxCodeLen + 2> next_code{};
  for (unsigned len = 1, code = 0; len <= kMaxCodeLen; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next_code[len] = code;
  }
  std::array<std::uint16_t, 288> codes{};
  std::array<std::uint8_t, 1u << kLitBits> longest{};
  const unsigned primary_size = 1u << primary_bits;
  const unsigned primary_mask = primary_size - 1;
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    codes[s] = static_cast<std::uint16_t>(reverse_bits(next_code[len]++, len));
    if (len > primary_bits) {
      // Long codes that share their first primary_bits bits share a subtable, which must be wide
      // enough for the longest of them.
      auto& l = longest[codes[s] & primary_mask];
      l = std::max<std::uint8_t>(l, static_cast<std::uint8_t>(len));
    }
  }

  // Slots that no code reaches keep this entry, so a bit pattern outside an incomplete code is
  // reported, not decoded.
  const std::uint32_t invalid = make_entry(0, kInvalid, 0, 0);
  std::fill(table, table + primary_size, invalid);
  std::size_t used = primary_size;
  for (unsigned prefix = 0; prefix < primary_size; ++prefix) {
    if (longest[prefix] == 0) continue;
    const unsigned sub_bits = longest[prefix] - primary_bits;
    if (used + (std::size_t{1} << sub_bits) > capacity) throw DecodeError("Huffman table overflow");
    table[prefix] = make_entry(static_cast<std::uint32_t>(used), kSubtable, sub_bits, primary_bits);
    std::fill(table + used, table + used + (std::size_t{1} << sub_bits), invalid);
    used += std::size_t{1} << sub_bits;
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const unsigned code = codes[s];
    if (len <= primary_bits) {
      const std::uint32_t e = entry_of(s, len);
      // The bits above the code belong to whatever follows, so each combination of them needs the
      // entry. A 3-bit code in a 10-bit table fills 1024 / 8 = 128 slots.
      for (unsigned i = code; i < primary_size; i += 1u << len) table[i] = e;
    } else {
      const std::uint32_t link = table[code & primary_mask];
      // The decoder has already dropped the primary bits when it reads a subtable, so the entry
      // records only the bits left to drop.
      const unsigned sub_len = len - primary_bits;
      const std::uint32_t e = entry_of(s, sub_len);
      std::uint32_t* sub = table + entry_value(link);
      for (unsigned i = code >> primary_bits; i < (1u << entry_extra(link)); i += 1u << sub_len) {
        sub[i] = e;
      }
    }
  }
}

// The first input byte must land in the lowest bits; memcpy allows any alignment.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Expects at least distance bytes before out and a length above zero. Below distance 8 source and
// target overlap within one step, so bytes are copied singly and repeat what was just written:
// distance 2 and length 5 after "ab" give "ababa".
inline std::uint8_t* copy_match(std::uint8_t* out, std::size_t distance, std::size_t length) {
  const std::uint8_t* src = out - distance;
  std::uint8_t* const end = out + length;
  if (distance >= 8) {
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (distance == 1) {
    std::memset(out, *src, length);
  } else {
    do {
      *out++ = *src++;
    } while (out < end);
  }
  // out may have passed the end in 8-byte steps; the next write must start at the true end.
  return end;
}

}  // namespace

// The window has room for the history, one fill, the longest match started just below the limit,
// and the overshoot of its copy. The fixed tables are built once here; the dynamic ones are
// rebuilt for each block that brings its own codes.
Deflate64Decoder::Deflate64Decoder()
    : window_(kHistory + kChunk + kMaxMatch + kSlack),
      lit_dynamic_(kLitTableSize),
      dist_dynamic_(kDistTableSize),
      lit_fixed_(kLitTableSize),
      dist_fixed_(kDistTableSize) {
  std::array<std::uint8_t, 288> lit_lengths{};
  std::fill(lit_lengths.begin(), lit_lengths.begin() + 144, 8);
  std::fill(lit_lengths.begin() + 144, lit_lengths.begin() + 256, 9);
  std::fill(lit_lengths.begin() + 256, lit_lengths.begin() + 280, 7);
  std::fill(lit_lengths.begin() + 280, lit_lengths.end(), 8);
  build_table(lit_lengths.data(), 288, kLitBits, lit_fixed_.data(), lit_fixed_.size(), false,
              literal_length_entry);
  std::array<std::uint8_t, 32> dist_lengths;
  // 32 codes of 5 bits use up the code exactly, so the completeness check passes.
  dist_lengths.fill(5);
  build_table(dist_lengths.data(), 32, kDistBits, dist_fixed_.data(), dist_fixed_.size(), false,
              distance_entry);
}

// Resets all decoding state, so one decoder can serve several streams in turn. The source is kept
// by pointer and must outlive the decoding.
void Deflate64Decoder::start(ByteSource& source, std::uint64_t /*declared_size*/) {
  source_ = &source;
  state_ = State::block_header;
  final_block_ = false;
  bits_ = Bits{};
  overrun_ = 0;
  stored_left_ = 0;
  pos_ = drain_ = window_.data();
}

// May return fewer bytes than asked for, since a call does not go on to a second fill. For a
// non-empty out, 0 means the stream has ended.
std::size_t Deflate64Decoder::decode(std::span<std::uint8_t> out) {
  if (drain_ == pos_) {
    if (state_ == State::done) return 0;
    std::uint8_t* const limit = window_.data() + kHistory + kChunk;
    if (pos_ >= limit) slide_window();
    inflate_until(limit);
  }
  const std::size_t n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(pos_ - drain_));
  std::memcpy(out.data(), drain_, n);
  drain_ += n;
  return n;
}

// Called only when everything has been handed out, as older bytes are overwritten. pos_ is at
// least kHistory + kChunk here, so a full history lies before it.
void Deflate64Decoder::slide_window() {
  std::memmove(window_.data(), pos_ - kHistory, kHistory);
  pos_ = drain_ = window_.data() + kHistory;
}

void Deflate64Decoder::inflate_until(std::uint8_t* limit) {
  // The limit is soft: a block body may end up to kMaxMatch bytes past it.
  while (pos_ < limit) {
    switch (state_) {
      case State::block_header:
        // The flag belongs to the block just finished, as this state also follows each body. The
        // check catches a last symbol that used bits from beyond the input.
        if (final_block_) {
          check_not_overrun(bits_);
          state_ = State::done;
          return;
        }
        read_block_header();
        break;
      case State::stored:
        copy_stored(limit);
        break;
      case State::huffman:
        inflate_huffman(limit);
        break;
      case State::done:
        return;
    }
  }
}

// Fed zero bytes sit above the real bits, so none has been used while the count covers them all.
// With 2 fed bytes, 20 bits left is fine, while 15 means that at least one false bit was consumed.
void Deflate64Decoder::check_not_overrun(const Bits& bits) const {
  if (overrun_ * 8 > bits.count) throw DecodeError("compressed data is truncated");
}

// Works on a copy, so that inflate_huffman can refill its local bits too. On return at least 56
// bits are present, and an empty chunk is taken as the end of input.
Deflate64Decoder::Bits Deflate64Decoder::refill_slow(Bits b) {
  while (b.count < 56) {
    if (b.next == b.end) {
      const auto chunk = source_->next_chunk();
      if (!chunk.empty()) {
        b.next = chunk.data();
        b.end = chunk.data() + chunk.size();
        continue;
      }
      // Past the end: feed zero bytes, but never let one of them be consumed.
      check_not_overrun(b);
      ++overrun_;
      b.count += 8;
      continue;
    }
    b.buf |= std::uint64_t{*b.next++} << b.count;
    b.count += 8;
  }
  return b;
}

unsigned Deflate64Decoder::take(unsigned n) {
  if (bits_.count < n) bits_ = refill_slow(bits_);
  const auto v = static_cast<unsigned>(low_bits(bits_.buf, n));
  bits_.buf >>= n;
  bits_.count -= n;
  check_not_overrun(bits_);
  return v;
}

void Deflate64Decoder::read_block_header() {
  final_block_ = take(1) != 0;
  switch (take(2)) {
    // Input enters the buffer in whole bytes, so the count modulo 8 is the rest of the current
    // byte: with 29 bits left, 5 are dropped.
    case 0: {
      // Stored: skip to a byte boundary, then LEN and its complement.
      take(bits_.count % 8);
      const unsigned len = take(16);
      const unsigned nlen = take(16);
      // A length of 5 must come with 0xFFFA. Length 0 is valid and leads straight back to the next
      // header.
      if ((len ^ 0xFFFF) != nlen) throw DecodeError("invalid stored block lengths");
      stored_left_ = len;
      state_ = State::stored;
      break;
    }
    case 1:
      lit_ = lit_fixed_.data();
      dist_ = dist_fixed_.data();
      state_ = State::huffman;
      break;
    case 2:
      read_dynamic_tables();
      lit_ = lit_dynamic_.data();
      dist_ = dist_dynamic_.data();
      state_ = State::huffman;
      break;
    default:
      throw DecodeError("invalid block type");
  }
}

void Deflate64Decoder::read_dynamic_tables() {
  const unsigned lit_count = take(5) + 257;
  const unsigned dist_count = take(5) + 1;
  const unsigned code_len_count = take(4) + 4;
  // The 5-bit field can reach 288, but only 286 symbols have a meaning. The distance count needs
  // no such test, as all 32 symbols are valid.
  if (lit_count > 286) throw DecodeError("too many length symbols");

  // Lengths that are not sent stay 0, meaning the symbol is unused.
  std::array<std::uint8_t, 19> code_len_lengths{};
  for (unsigned i = 0; i < code_len_count; ++i) {
    code_len_lengths[kCodeLenOrder[i]] = static_cast<std::uint8_t>(take(3));
  }
  std::array<std::uint32_t, 1u << kCodeLenBits> code_len_table;
  build_table(code_len_lengths.data(), 19, kCodeLenBits, code_len_table.data(),
              code_len_table.size(), false, code_length_entry);

  // Both sets of lengths form one sequence, because a repeat may run from the literal lengths into
  // the distance lengths.
  std::array<std::uint8_t, 286 + 32> lengths{};
  const unsigned total = lit_count + dist_count;
  for (unsigned i = 0; i < total;) {
    // 16 bits cover the longest code of 7 bits and the longest repeat field of 7 bits.
    if (bits_.count < 16) bits_ = refill_slow(bits_);
    const std::uint32_t e = code_len_table[low_bits(bits_.buf, kCodeLenBits)];
    if (entry_kind(e) == kInvalid) throw DecodeError("invalid code lengths set");
    bits_.buf >>= entry_bits(e);
    bits_.count -= entry_bits(e);
    const unsigned symbol = entry_value(e);
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    // 16 repeats the previous length 3 to 6 times and needs one before it; 17 and 18 write runs of
    // 3 to 10 and 11 to 138 zeros.
    if (symbol == 16) {
      if (i == 0) throw DecodeError("invalid bit length repeat");
      value = lengths[i - 1];
      repeat = 3 + take(2);
    } else if (symbol == 17) {
      repeat = 3 + take(3);
    } else {
      repeat = 11 + take(7);
    }
    if (i + repeat > total) throw DecodeError("invalid bit length repeat");
    std::fill_n(lengths.begin() + i, repeat, value);
    i += repeat;
  }
  // Without a code for symbol 256 the block could not end.
  if (lengths[256] == 0) throw DecodeError("invalid code -- missing end-of-block");
  build_table(lengths.data(), lit_count, kLitBits, lit_dynamic_.data(), lit_dynamic_.size(), true,
              literal_length_entry);
  build_table(lengths.data() + lit_count, dist_count, kDistBits, dist_dynamic_.data(),
              dist_dynamic_.size(), true, distance_entry);
}

// Copies up to limit + kMaxMatch, using the same reserve as a long match. If bytes remain, the
// state stays stored and the next fill continues here.
void Deflate64Decoder::copy_stored(std::uint8_t* limit) {
  std::uint8_t* const room_end = limit + kMaxMatch;
  // Whole bytes still in the bit buffer come first.
  while (stored_left_ > 0 && bits_.count >= 8 && pos_ < room_end) {
    // The fed zero bytes are the topmost in the buffer; once no more whole bytes than these
    // remain, the next one would not be real input.
    if (bits_.count / 8 <= overrun_) throw DecodeError("compressed data is truncated");
    *pos_++ = static_cast<std::uint8_t>(bits_.buf);
    bits_.buf >>= 8;
    bits_.count -= 8;
    --stored_left_;
  }
  // The count may be above 0 here if the window filled up first; the buffered bytes must then go
  // out before any direct copy.
  if (stored_left_ > 0 && bits_.count == 0) {
    // The fast refill leaves bits above the count that belong to bytes not yet counted. The copy
    // below passes those bytes by, so stale bits would mix into the next refill.
    bits_.buf = 0;  // bytes are now taken straight from the input
    while (stored_left_ > 0 && pos_ < room_end) {
      if (bits_.next == bits_.end) {
        const auto chunk = source_->next_chunk();
        if (chunk.empty()) throw DecodeError("compressed data is truncated");
        bits_.next = chunk.data();
        bits_.end = chunk.data() + chunk.size();
      }
      const std::size_t n =
          std::min<std::size_t>({stored_left_, static_cast<std::size_t>(bits_.end - bits_.next),
                                 static_cast<std::size_t>(room_end - pos_)});
      std::memcpy(pos_, bits_.next, n);
      pos_ += n;
      bits_.next += n;
      stored_left_ -= static_cast<std::uint32_t>(n);
    }
  }
  if (stored_left_ == 0) state_ = State::block_header;
}

void Deflate64Decoder::inflate_huffman(std::uint8_t* const limit) {
  // The hot loop works on locals: stores through `out` could alias members.
  Bits b = bits_;
  std::uint8_t* out = pos_;
  std::uint8_t* const base = window_.data();
  const std::uint32_t* const lit = lit_;
  const std::uint32_t* const dist = dist_;
  const auto refill = [&] {
    if (b.end - b.next >= 8) {
      b.buf |= load_le64(b.next) << b.count;
      // Advances by the whole bytes that fit: from 20 bits, (63 - 20) >> 3 = 5 bytes, and 20 | 56
      // = 60 bits. Bits loaded beyond the count are loaded again later with the same values, so
      // the OR does no harm.
      b.next += (63 - b.count) >> 3;
      b.count |= 56;
    } else {
      b = refill_slow(b);
    }
  };
  while (out < limit) {
    // At least 56 bits cover a code of 15 bits and 16 extra bits, leaving 25 or more.
    refill();
    std::uint32_t e = lit[low_bits(b.buf, kLitBits)];
    if (entry_kind(e) == kSubtable) {
      b.buf >>= kLitBits;
      b.count -= kLitBits;
      e = lit[entry_value(e) + low_bits(b.buf, entry_extra(e))];
    }
    b.buf >>= entry_bits(e);
    b.count -= entry_bits(e);
    const std::uint32_t kind = entry_kind(e);
    if (kind == kLiteral) {
      *out++ = static_cast<std::uint8_t>(entry_value(e));
      continue;
    }
    if (kind != kLength) {
      if (kind == kEndOfBlock) {
        state_ = State::block_header;
        break;
      }
      throw DecodeError("invalid literal/length code");
    }
    const std::size_t length = entry_value(e) + low_bits(b.buf, entry_extra(e));
    b.buf >>= entry_extra(e);
    b.count -= entry_extra(e);

    // A distance takes up to 15 code bits and 14 extra bits, 29 in all.
    if (b.count < 29) refill();
    std::uint32_t d = dist[low_bits(b.buf, kDistBits)];
    if (entry_kind(d) == kSubtable) {
      b.buf >>= kDistBits;
      b.count -= kDistBits;
      d = dist[entry_value(d) + low_bits(b.buf, entry_extra(d))];
    }
    if (entry_kind(d) == kInvalid) throw DecodeError("invalid distance code");
    b.buf >>= entry_bits(d);
    b.count -= entry_bits(d);
    const std::size_t distance = entry_value(d) + low_bits(b.buf, entry_extra(d));
    b.buf >>= entry_extra(d);
    b.count -= entry_extra(d);
    // Soon after start the window holds less than a full history, and this stops a match from
    // reaching before the first output byte.
    if (distance > static_cast<std::size_t>(out - base)) {
      throw DecodeError("invalid distance too far back");
    }
    out = copy_match(out, distance, length);
  }
  // Reached at the limit and at the end of a block. A thrown error skips this write-back, so start
  // must be called before decoding again.
  bits_ = b;
  pos_ = out;
}

}  // namespace didazur::project_hub
