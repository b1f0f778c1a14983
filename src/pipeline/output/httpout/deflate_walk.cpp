#include "pipeline/output/httpout/deflate_walk.h"

#include <array>
#include <bit>
#include <cstring>

namespace quorvand::pipeline::output::httpout {

static_assert(std::endian::native == std::endian::little, "the bit reader loads words little-endian");

namespace {

constexpr int kMaxCodeLen = 15;
// Index bits of the first-level tables; longer codes are decoded bit by bit
// (they are the rare symbols, by construction).
constexpr int kLitBits = 10;
constexpr int kDistBits = 8;
constexpr int kCodeLenBits = 7;

// Extra bits of length symbols 257..285 and of distance symbols 0..29.
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code's lengths are sent.
constexpr std::array<uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A table entry: bits to consume (the code and the symbol's extra bits),
// the symbol's kind, and flags. Zero: no code starts with these bits.
constexpr uint32_t kConsumeMask = 31;
constexpr uint32_t kValid = 1u << 8;
constexpr uint32_t kLength = 1u << 9;  // a distance follows
constexpr uint32_t kEndOfBlock = 1u << 10;
constexpr uint32_t kBadSymbol = 1u << 11;  // a symbol no stream may use
constexpr uint32_t kLong = 1u << 12;       // longer than the table: decode bit by bit
constexpr int kSymbolShift = 16;

enum class alphabet { litlen, dist, codelen };

uint32_t entryOf(alphabet a, unsigned sym, unsigned len) {
  uint32_t e = kValid | (static_cast<uint32_t>(sym) << kSymbolShift);
  unsigned extra = 0;
  switch (a) {
    case alphabet::litlen:
      if (sym == 256) {
        e |= kEndOfBlock;
      } else if (sym > 285) {
        e |= kBadSymbol;
      } else if (sym > 256) {
        e |= kLength;
        extra = kLenExtra[sym - 257];
      }
      break;
    case alphabet::dist:
      if (sym >= kDistExtra.size()) {
        e |= kBadSymbol;
      } else {
        extra = kDistExtra[sym];
      }
      break;
    case alphabet::codelen:
      break;
  }
  return e | (len + extra);
}

// The input's bits, least significant first, at least 56 of them after a
// refill. Past the end it reads zero bits, so that a decoding step never
// needs a bounds check of its own; the position then lies beyond the input
// and the walk fails.
class bitReader {
 public:
  explicit bitReader(std::string_view s) : p_(reinterpret_cast<const uint8_t*>(s.data())), n_(s.size()) {}

  // False once more than a few zero bytes had to be made up past the end
  // (the walk cannot end well any more).
  bool refill() {
    if (pos_ + 8 <= n_) {
      // Bits above the count that a previous load left are the same bits
      // of the input again, so or-ing the word in keeps them.
      uint64_t w;
      std::memcpy(&w, p_ + pos_, 8);
      buf_ |= w << count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    while (count_ <= 56) {
      const uint64_t b = pos_ < n_ ? p_[pos_] : 0;
      buf_ |= b << count_;
      ++pos_;
      count_ += 8;
    }
    return pos_ <= n_ + 16;
  }
  uint64_t peek() const { return buf_; }
  uint32_t take(unsigned k) {
    const auto v = static_cast<uint32_t>(buf_ & ((uint64_t{1} << k) - 1));
    consume(k);
    return v;
  }
  void consume(unsigned k) {
    buf_ >>= k;
    count_ -= k;
  }
  unsigned count() const { return count_; }
  uint64_t bitPos() const { return pos_ * 8 - count_; }
  bool overrun() const { return bitPos() > static_cast<uint64_t>(n_) * 8; }
  size_t size() const { return n_; }
  void seekByte(size_t b) {
    pos_ = b;
    buf_ = 0;
    count_ = 0;
  }
  uint8_t byteAt(size_t i) const { return i < n_ ? p_[i] : 0; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;  // bytes loaded (made-up zero bytes included)
  uint64_t buf_ = 0;
  unsigned count_ = 0;
};

// A canonical Huffman code: a table of the first `Bits` bits, and the codes
// by length for the longer ones.
template <int Bits, size_t Symbols>
class huffman {
 public:
  // From the code lengths of symbols 0..n-1 (n <= Symbols). False for an
  // over-subscribed code, or an incomplete one unless `sparseOk` and it
  // holds at most one code (of length 1).
  bool build(alphabet a, const uint8_t* lens, size_t n, bool sparseOk) {
    a_ = a;
    count_.fill(0);
    for (size_t s = 0; s < n; ++s) ++count_[lens[s]];
    count_[0] = 0;
    int left = 1;
    int maxLen = 0;
    for (int len = 1; len <= kMaxCodeLen; ++len) {
      left <<= 1;
      left -= count_[static_cast<size_t>(len)];
      if (left < 0) return false;
      if (count_[static_cast<size_t>(len)] != 0) maxLen = len;
    }
    if (left > 0 && !(sparseOk && maxLen <= 1)) return false;
    std::array<uint16_t, kMaxCodeLen + 2> offs{};
    for (int len = 1; len <= kMaxCodeLen; ++len) {
      offs[static_cast<size_t>(len) + 1] = static_cast<uint16_t>(offs[static_cast<size_t>(len)] + count_[static_cast<size_t>(len)]);
    }
    for (size_t s = 0; s < n; ++s) {
      if (lens[s] != 0) sorted_[offs[lens[s]]++] = static_cast<uint16_t>(s);
    }
    table_.fill(0);
    // Symbols in canonical order: by length, then by symbol.
    uint32_t code = 0;
    size_t at = 0;
    for (int len = 1; len <= kMaxCodeLen; ++len) {
      for (unsigned k = 0; k < count_[static_cast<size_t>(len)]; ++k, ++at, ++code) {
        // Codes are sent from their most significant bit: reversed, they
        // index the table by the stream's next bits.
        const uint32_t rev = reverse(code, len);
        if (len <= Bits) {
          const uint32_t e = entryOf(a, sorted_[at], static_cast<unsigned>(len));
          for (uint32_t i = rev; i < (1u << Bits); i += 1u << len) table_[i] = e;
        } else {
          table_[rev & ((1u << Bits) - 1)] = kLong;
        }
      }
      code <<= 1;
    }
    return true;
  }

  // Calls f(entry, reversed code, code length) for every code, the entry
  // as decode gives it.
  template <typename F>
  void forEachCode(F&& f) const {
    uint32_t code = 0;
    size_t at = 0;
    for (int len = 1; len <= kMaxCodeLen; ++len) {
      for (unsigned k = 0; k < count_[static_cast<size_t>(len)]; ++k, ++at, ++code) {
        f(entryOf(a_, sorted_[at], static_cast<unsigned>(len)), reverse(code, len), static_cast<unsigned>(len));
      }
      code <<= 1;
    }
  }

  // The first-level table's entry for the next Bits bits (kLong for a
  // longer code).
  uint32_t entry(uint32_t bits) const { return table_[bits & ((1u << Bits) - 1)]; }

  // The entry for the stream's next bits; zero when no code matches.
  uint32_t decode(uint64_t bits) const {
    const uint32_t e = table_[bits & ((1u << Bits) - 1)];
    if ((e & kLong) == 0) return e;
    // Bit by bit over the codes of each length, from the first code bit.
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (int len = 1; len <= kMaxCodeLen; ++len) {
      code |= static_cast<uint32_t>((bits >> (len - 1)) & 1);
      const uint32_t count = count_[static_cast<size_t>(len)];
      if (code - first < count) return entryOf(a_, sorted_[index + (code - first)], static_cast<unsigned>(len));
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return 0;
  }

 private:
  static uint32_t reverse(uint32_t code, int len) {
    // The 16 bits reversed by halves, quarters, nibbles, pairs and bits,
    // then shifted down to the code's length.
    uint32_t r = code;
    r = ((r >> 1) & 0x5555u) | ((r & 0x5555u) << 1);
    r = ((r >> 2) & 0x3333u) | ((r & 0x3333u) << 2);
    r = ((r >> 4) & 0x0f0fu) | ((r & 0x0f0fu) << 4);
    r = ((r >> 8) & 0x00ffu) | ((r & 0x00ffu) << 8);
    return r >> (16 - len);
  }

  alphabet a_ = alphabet::litlen;
  std::array<uint32_t, size_t{1} << Bits> table_{};
  std::array<uint16_t, kMaxCodeLen + 1> count_{};
  std::array<uint16_t, Symbols> sorted_{};
};

using litCode = huffman<kLitBits, 288>;
using distCode = huffman<kDistBits, 32>;

// Index bits of the step table, and of the distance table beside it.
constexpr int kStepBits = 11;
constexpr int kStepDistBits = 9;
// A step entry: the bits that one look-up passes (at most 31, in the low
// bits), and whether a distance code follows them. kStepSlow: the next
// symbol is decoded the general way (an end of block, a code longer than
// the table, a symbol no stream may use, or a length whose extra bits go
// past the table's bits).
constexpr uint8_t kStepBitsMask = 31;
constexpr uint8_t kStepDist = 1u << 5;
constexpr uint8_t kStepSlow = 1u << 6;

// What one look-up of a walk passes: a step is a literal, two literals, a
// length code with its extra bits, or a literal and such a length; a
// length's distance code with its extra bits is the next look-up, made
// whether or not a length came (and then passing nothing), so that the
// walk takes no branch on the kind of symbol, which text mixes too
// irregularly for a prediction. A walk needs only how many bits each
// symbol takes, not its value. Made for every dynamic block, and only from
// the codes (never index by index), since a block is walked in about ten
// times the table's size in look-ups.
class stepTables {
 public:
  void build(const litCode& lit, const distCode& dist) {
    // One symbol per index first, then a second one after each literal.
    std::array<uint8_t, size_t{1} << kStepBits> single;
    single.fill(kStepSlow);
    lit.forEachCode([&](uint32_t e, uint32_t rev, unsigned len) {
      if (len > static_cast<unsigned>(kStepBits)) return;
      const unsigned n = e & kConsumeMask;  // the code and its extra bits
      uint8_t v = kStepSlow;
      if ((e & (kEndOfBlock | kBadSymbol)) == 0 && n <= static_cast<unsigned>(kStepBits)) {
        v = static_cast<uint8_t>(n | ((e & kLength) != 0 ? kStepDist : 0));
      }
      for (uint32_t i = rev; i < single.size(); i += 1u << len) single[i] = v;
    });
    steps_ = single;
    lit.forEachCode([&](uint32_t e, uint32_t rev, unsigned len) {
      if (len > static_cast<unsigned>(kStepBits) || (e & (kLength | kEndOfBlock | kBadSymbol)) != 0) return;
      // A literal: every index it starts is its code followed by m.
      const unsigned room = kStepBits - len;
      for (uint32_t m = 0; m < (1u << room); ++m) {
        const uint8_t next = single[m];
        // The second symbol counts when it lies whole within the bits
        // looked at (the entry at m then depends on those bits only).
        if ((next & kStepSlow) != 0 || (next & kStepBitsMask) > room) continue;
        steps_[rev | (m << len)] = static_cast<uint8_t>(len + next);
      }
    });
    dist_.fill(kStepSlow);
    dist.forEachCode([&](uint32_t e, uint32_t rev, unsigned len) {
      if (len > static_cast<unsigned>(kStepDistBits) || (e & kBadSymbol) != 0) return;
      const auto v = static_cast<uint8_t>(e & kConsumeMask);
      for (uint32_t i = rev; i < dist_.size(); i += 1u << len) dist_[i] = v;
    });
  }
  uint8_t step(uint64_t next) const { return steps_[next & ((1u << kStepBits) - 1)]; }
  uint8_t dist(uint64_t next) const { return dist_[next & ((1u << kStepDistBits) - 1)]; }

 private:
  std::array<uint8_t, size_t{1} << kStepBits> steps_{};
  std::array<uint8_t, size_t{1} << kStepDistBits> dist_{};
};

[[gnu::always_inline]] inline bool walkSymbolsIn(bitReader& r, const litCode& lit, const distCode& dist,
                                                 const stepTables& t) {
  for (;;) {
    // One refill per step: a step takes at most 11 bits and its distance
    // 22 (a code of the table's 9 bits and 13 extra bits); the general way
    // a symbol takes at most 20 and its distance 28, within the 56 bits of
    // a refill. (Going on from the same refill while enough bits were left
    // cost more in mispredicted tests of the count than it saved.)
    if (!r.refill()) return false;
    const uint8_t e = t.step(r.peek());
    if ((e & kStepSlow) == 0) {
      r.consume(e & kStepBitsMask);
      const uint8_t d = t.dist(r.peek());
      // 1 when a distance follows, else 0: a look-up made for nothing then
      // passes no bits.
      const unsigned follows = (e & kStepDist) >> 5;
      if ((follows & (d >> 6)) == 0) {
        r.consume((d & kStepBitsMask) & (0u - follows));
        continue;
      }
    } else {
      const uint32_t le = lit.decode(r.peek());
      if ((le & kValid) == 0) return false;
      r.consume(le & kConsumeMask);
      if ((le & (kLength | kEndOfBlock | kBadSymbol)) == 0) continue;
      if ((le & kEndOfBlock) != 0) return !r.overrun();
      if ((le & kBadSymbol) != 0) return false;
    }
    // A distance the table does not take: longer than its bits, or no
    // symbol a stream may use.
    const uint32_t d = dist.decode(r.peek());
    if ((d & kValid) == 0 || (d & kBadSymbol) != 0) return false;
    r.consume(d & kConsumeMask);
  }
}

// Walks symbols up to the block's end-of-block code; false for a symbol no
// stream may use, or an input that ended first.
bool walkSymbols(bitReader& reader, const litCode& lit, const distCode& dist, const stepTables& t) {
  // A copy in registers, given back at the end: the tables are bytes, which
  // may alias anything, so a reader behind a reference would be stored and
  // loaded again around every look-up.
  bitReader r = reader;
  const bool ok = walkSymbolsIn(r, lit, dist, t);
  reader = r;
  return ok;
}

bool readDynamicCodes(bitReader& r, litCode& lit, distCode& dist) {
  if (!r.refill()) return false;
  const unsigned nlit = r.take(5) + 257;
  const unsigned ndist = r.take(5) + 1;
  const unsigned nclen = r.take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  std::array<uint8_t, 19> clens{};
  for (unsigned i = 0; i < nclen; ++i) {
    if (!r.refill()) return false;
    clens[kCodeLenOrder[i]] = static_cast<uint8_t>(r.take(3));
  }
  huffman<kCodeLenBits, 19> clen;
  if (!clen.build(alphabet::codelen, clens.data(), clens.size(), false)) return false;
  std::array<uint8_t, 286 + 30> lens{};
  const unsigned total = nlit + ndist;
  for (unsigned i = 0; i < total;) {
    if (!r.refill()) return false;
    const uint32_t e = clen.decode(r.peek());
    if ((e & kValid) == 0) return false;
    r.consume(e & kConsumeMask);
    const unsigned sym = e >> kSymbolShift;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + r.take(2);
    } else if (sym == 17) {
      repeat = 3 + r.take(3);
    } else {
      repeat = 11 + r.take(7);
    }
    if (i + repeat > total) return false;
    for (unsigned k = 0; k < repeat; ++k) lens[i++] = value;
  }
  if (r.overrun() || lens[256] == 0) return false;
  return lit.build(alphabet::litlen, lens.data(), nlit, true) &&
         dist.build(alphabet::dist, lens.data() + nlit, ndist, true);
}

// The fixed codes, made once.
struct fixedCodes {
  litCode lit;
  distCode dist;
  stepTables steps;

  fixedCodes() {
    std::array<uint8_t, 288> lens{};
    for (size_t s = 0; s < 288; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    (void)lit.build(alphabet::litlen, lens.data(), lens.size(), false);
    std::array<uint8_t, 32> dlens{};
    dlens.fill(5);
    (void)dist.build(alphabet::dist, dlens.data(), dlens.size(), false);
    steps.build(lit, dist);
  }
};

const fixedCodes& fixed() {
  static const fixedCodes codes;
  return codes;
}

}  // namespace

std::optional<finalBlock> walkDeflate(std::string_view stream) {
  bitReader r(stream);
  // The codes live across blocks only to spare their tables an allocation.
  litCode lit;
  distCode dist;
  stepTables steps;
  for (;;) {
    if (!r.refill()) return std::nullopt;
    const uint64_t header = r.bitPos();
    const uint32_t final = r.take(1);
    const uint32_t type = r.take(2);
    if (type == 0) {
      // Stored: from the next byte, LEN and its complement, then LEN bytes.
      const uint64_t at = (r.bitPos() + 7) / 8;
      if (at + 4 > r.size()) return std::nullopt;
      const unsigned len = r.byteAt(at) | (unsigned{r.byteAt(at + 1)} << 8);
      const unsigned nlen = r.byteAt(at + 2) | (unsigned{r.byteAt(at + 3)} << 8);
      if ((len ^ 0xffffu) != nlen || at + 4 + len > r.size()) return std::nullopt;
      r.seekByte(static_cast<size_t>(at + 4 + len));
    } else if (type == 1) {
      const fixedCodes& f = fixed();
      if (!walkSymbols(r, f.lit, f.dist, f.steps)) return std::nullopt;
    } else if (type == 2) {
      if (!readDynamicCodes(r, lit, dist)) return std::nullopt;
      steps.build(lit, dist);
      if (!walkSymbols(r, lit, dist, steps)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (final != 0) {
      const uint64_t end = r.bitPos();
      if (end > static_cast<uint64_t>(stream.size()) * 8 || (end + 7) / 8 != stream.size()) return std::nullopt;
      return finalBlock{header, end};
    }
  }
}

bool reopenDeflate(std::string& stream, const finalBlock& end) {
  if (end.endBit > static_cast<uint64_t>(stream.size()) * 8 || end.finalHeaderBit >= end.endBit) return false;
  stream[end.finalHeaderBit / 8] =
      static_cast<char>(static_cast<uint8_t>(stream[end.finalHeaderBit / 8]) & ~(1u << (end.finalHeaderBit % 8)));
  // The empty stored block's three header bits (all zero) and the padding to
  // the byte: every bit from the end on is zero.
  const size_t bytes = static_cast<size_t>((end.endBit + 3 + 7) / 8);
  stream.resize(bytes, '\0');
  const size_t last = static_cast<size_t>(end.endBit / 8);
  const unsigned keep = static_cast<unsigned>(end.endBit % 8);
  stream[last] = static_cast<char>(static_cast<uint8_t>(stream[last]) & ((1u << keep) - 1));
  for (size_t i = last + 1; i < bytes; ++i) stream[i] = '\0';
  stream.append({'\x00', '\x00', '\xff', '\xff'});
  return true;
}

}  // namespace quorvand::pipeline::output::httpout
