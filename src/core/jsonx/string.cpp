#include "core/jsonx/string.h"
#include "core/jsonx/string_reference.h"

#include "core/copy_short.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORVAND_JSONX_WIDE 1
#endif

namespace quorvand::core::jsonx {
namespace {

// Byte classes of the scan.
constexpr uint8_t kPass = 0;    // copied as it is
constexpr uint8_t kEscape = 1;  // ASCII byte written as an escape
constexpr uint8_t kHigh = 2;    // starts (or breaks) a multi-byte sequence

using ClassTable = std::array<uint8_t, 256>;

constexpr ClassTable MakeClasses(bool html) {
  ClassTable t{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\') {
      t[b] = kEscape;
    } else if (b >= 0x80) {
      t[b] = kHigh;
    } else if (html && (b == '<' || b == '>' || b == '&')) {
      t[b] = kEscape;
    }
  }
  return t;
}

constexpr ClassTable kPlainClasses = MakeClasses(false);
constexpr ClassTable kHTMLClasses = MakeClasses(true);

// The escape of each ASCII byte of class kEscape: up to 6 bytes (padded to
// 8, written with one store) and a length.
struct Esc {
  char text[8];
  uint8_t len;
};

constexpr std::array<Esc, 128> MakeEscapes() {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Esc, 128> t{};
  for (int b = 0; b < 128; ++b) {
    Esc e{{'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF], 0, 0}, 6};
    switch (b) {
      case '"': e = {{'\\', '"'}, 2}; break;
      case '\\': e = {{'\\', '\\'}, 2}; break;
      case '\b': e = {{'\\', 'b'}, 2}; break;
      case '\f': e = {{'\\', 'f'}, 2}; break;
      case '\n': e = {{'\\', 'n'}, 2}; break;
      case '\r': e = {{'\\', 'r'}, 2}; break;
      case '\t': e = {{'\\', 't'}, 2}; break;
      default: break;
    }
    t[b] = e;
  }
  return t;
}

constexpr std::array<Esc, 128> kEscapes = MakeEscapes();

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of x is zero. The lowest flagged byte is always a
// true zero (borrows only run towards higher bytes), which is all the scan
// needs: it stops at the first flagged byte and lets the table decide.
constexpr uint64_t HasZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
constexpr uint64_t HasByte(uint64_t x, uint8_t b) { return HasZero(x ^ (kOnes * b)); }

// Non-zero when some byte of x may need attention: below 0x20, `"`, `\`,
// 0x80 and above, and with html also "<", ">", "&". A borrow from a flagged
// byte may flag the next higher one as well, so the lowest flagged byte is
// exact only when no lower byte was dropped from x; callers check the byte
// they stop at against the class table.
inline uint64_t Attention(uint64_t x, bool html) {
  uint64_t m = x & kHighs;
  m |= (x - kOnes * 0x20) & ~x & kHighs;
  m |= HasByte(x, '"') | HasByte(x, '\\');
  if (html) m |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return m;
}

inline uint64_t Load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

#if defined(__SSE2__)
// 0xFF in the lanes of `"` and `\`.
inline __m128i QuoteLanes(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}

// 0xFF in the other lanes that may need attention: below 0x20 and, by the
// signed compare, from 0x80 up (every byte of a multi-byte sequence), and
// with HTML "<", ">" and "&".
template <bool kHTML>
inline __m128i HardLanes(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if constexpr (kHTML) {
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  }
  return m;
}

// 0xFF in each lane that may need attention.
template <bool kHTML>
inline __m128i AttentionLanes(__m128i v) {
  return _mm_or_si128(HardLanes<kHTML>(v), QuoteLanes(v));
}

inline __m128i Load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned Mask(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
#endif

// The position of the first byte at or after i that may need attention, or
// n when there is none. It may also stop at a plain byte (see Attention):
// the caller checks the class of the byte it gets. Reads only [i, n), so
// text of any length and alignment is scanned without touching a byte
// outside it; short tails are covered by one overlapping load that ends at n.
template <bool kHTML>
inline size_t FindAttention(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  // Four lanes at a time: one test per 64 bytes on the common path.
  while (i + 64 <= n) {
    __m128i a = AttentionLanes<kHTML>(Load16(p + i));
    __m128i b = AttentionLanes<kHTML>(Load16(p + i + 16));
    __m128i c = AttentionLanes<kHTML>(Load16(p + i + 32));
    __m128i d = AttentionLanes<kHTML>(Load16(p + i + 48));
    if (Mask(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const uint64_t lo = Mask(a) | (static_cast<uint64_t>(Mask(b)) << 16);
      const uint64_t hi = Mask(c) | (static_cast<uint64_t>(Mask(d)) << 16);
      const uint64_t m = lo | (hi << 32);
      return i + static_cast<size_t>(std::countr_zero(m));
    }
    i += 64;
  }
  while (i + 16 <= n) {
    unsigned m = Mask(AttentionLanes<kHTML>(Load16(p + i)));
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
    i += 16;
  }
  if (i < n && n >= 16) {
    // The last 16 bytes, overlapping what was seen; lanes before i dropped.
    const size_t j = n - 16;
    unsigned m = Mask(AttentionLanes<kHTML>(Load16(p + j))) >> (i - j);
    return m != 0 ? i + static_cast<size_t>(std::countr_zero(m)) : n;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t m = Attention(Load8(p + i), kHTML);
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m) >> 3);
      i += 8;
    }
    if (i < n && n >= 8) {
      const size_t j = n - 8;
      const uint64_t m = Attention(Load8(p + j), kHTML) >> ((i - j) * 8);
      return m != 0 ? i + static_cast<size_t>(std::countr_zero(m) >> 3) : n;
    }
  }
  const ClassTable& classes = kHTML ? kHTMLClasses : kPlainClasses;
  while (i < n && classes[p[i]] == kPass) ++i;
  return i;
}

// Width of a valid UTF-8 sequence starting at p[i] (a byte >= 0x80), or 0
// when the byte does not start one: overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are invalid.
inline size_t ValidWidth(const unsigned char* p, size_t i, size_t n) {
  unsigned char c0 = p[i];
  size_t left = n - i;
  auto cont = [&](size_t k) { return (p[i + k] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return left >= 2 && cont(1) ? 2 : 0;
  if (c0 < 0xF0) {
    if (left < 3) return 0;
    unsigned char c1 = p[i + 1];
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) ? 3 : 0;
  }
  if (c0 < 0xF5) {
    if (left < 4) return 0;
    unsigned char c1 = p[i + 1];
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript.
inline bool IsLineSeparator(const unsigned char* p, size_t i, size_t w) {
  return w == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
}

// The longest escape one input byte can become (\u00XX, \ufffd).
constexpr size_t kMaxGrowth = 6;
// Output room EscapeRaw needs beyond kMaxGrowth per input byte it is given:
// a block copied ahead of the scan, and a character or block that runs past
// the end it was given.
constexpr size_t kSlack = 64;
// Input bytes escaped through the stack at a time when the string written
// into has no room for the worst case.
constexpr size_t kChunk = 1024;

// Writes the escaped form of p[i, end) at o (p[0, n) is the whole text, so
// that a character or a scanned block may run past end) and returns the new
// end of the output; i becomes the first input byte not written (end or a
// little past it). o must have room for kMaxGrowth * (end - i) + kSlack
// bytes. Plain bytes are copied 16 (or 8) at a time ahead of the scan, and
// the ASCII escapes of one 16-byte block are written from that block's one
// scan, each followed by a 16-byte copy of what comes after it: text full
// of quotes (JSON log lines) costs a few instructions per escape, not a
// new scan each. A block whose only escapes are quotes and backslashes
// (most blocks of such text) takes a shorter loop of its own: a backslash
// and a copy for each, without the table, the class checks or the end
// checks (at most 47 bytes written from the block's start).
template <Escaping kMode>
char* EscapeRaw(char* o, const unsigned char* p, size_t& pos, size_t end, size_t n) {
  constexpr bool kHTML = kMode == Escaping::kHTMLSafe;
  const ClassTable& classes = kHTML ? kHTMLClasses : kPlainClasses;
  size_t i = pos;
  while (i < end) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i v = Load16(p + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      // Quotes and backslashes apart from the rest (controls, bytes from
      // 0x80 up and, for HTML, "<", ">", "&"), which take the table.
      const unsigned hard = Mask(HardLanes<kHTML>(v));
      const unsigned quotes = Mask(QuoteLanes(v));
      unsigned m = hard | quotes;
      if (m == 0) {
        i += 16;
        o += 16;
        continue;
      }
      if (hard == 0 && i + 32 <= n) {
        // Only quotes and backslashes (text that is itself JSON): each
        // takes a backslash before it, and the rest of the block is stored
        // again one place further on, from a load that may run into the
        // next block but never past the text.
        size_t k = 0;
        do {
          const unsigned j = static_cast<unsigned>(std::countr_zero(m));
          o[j + k] = '\\';
          ++k;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j + k), Load16(p + i + j));
          m &= m - 1;
        } while (m != 0);
        i += 16;
        o += 16 + k;
        continue;
      }
      // Block bytes before `placed` are at their place in the output.
      const size_t block = i;
      unsigned placed = 0;
      bool multiByte = false;
      for (;;) {
        const unsigned j = static_cast<unsigned>(std::countr_zero(m));
        o += j - placed;
        i = block + j;
        if (i >= end) break;
        const unsigned char b = p[i];
        if (b >= 0x80) {
          multiByte = true;  // a multi-byte sequence: the general path below
          break;
        }
        const Esc& e = kEscapes[b];
        std::memcpy(o, e.text, sizeof e.text);
        o += e.len;
        ++i;
        placed = j + 1;
        m &= m - 1;
        if (i + 16 > n) break;  // the rest of the block from the tail paths
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), Load16(p + i));
        if (m == 0) {
          o += 16 - placed;
          i = block + 16;
          break;
        }
      }
      if (!multiByte) continue;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // Fewer than 16 bytes left: 8 at a time, then the last 1 to 7 as one
      // word put together from loads inside the text (bytes past its end
      // are zero and masked out of the scan).
      const size_t left = n - i;
      uint64_t x;
      uint64_t live = ~uint64_t(0);
      if (left >= 8) {
        x = Load8(p + i);
      } else if (left >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p + i, 4);
        std::memcpy(&hi, p + n - 4, 4);
        // The two loads overlap on equal bytes, which OR leaves as they are.
        x = lo | (static_cast<uint64_t>(hi) << (8 * (left - 4)));
        live = (uint64_t(1) << (8 * left)) - 1;
      } else {
        x = p[i] | (static_cast<uint64_t>(p[i + left / 2]) << (8 * (left / 2))) |
            (static_cast<uint64_t>(p[n - 1]) << (8 * (left - 1)));
        live = (uint64_t(1) << (8 * left)) - 1;
      }
      std::memcpy(o, &x, 8);
      const uint64_t m = Attention(x, kHTML) & live;
      const size_t step = left >= 8 ? 8 : left;
      if (m == 0) {
        i += step;
        o += step;
        continue;
      }
      const unsigned j = static_cast<unsigned>(std::countr_zero(m) >> 3);
      i += j;
      o += j;
      if (i >= end) break;
    }
    const unsigned char b = p[i];
    const uint8_t cls = classes[b];
    if (cls == kPass) {
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (cls == kEscape) {
      const Esc& e = kEscapes[b];
      std::memcpy(o, e.text, sizeof e.text);
      o += e.len;
      ++i;
      continue;
    }
    const size_t w = ValidWidth(p, i, n);
    if (w == 0) {
      if constexpr (kMode == Escaping::kMinimal) {
        std::memcpy(o, "\xef\xbf\xbd", 3);
        o += 3;
      } else {
        std::memcpy(o, "\\ufffd", 6);
        o += 6;
      }
      ++i;
    } else if (kMode != Escaping::kMinimal && IsLineSeparator(p, i, w)) {
      std::memcpy(o, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      i += 3;
    } else {
      for (size_t k = 0; k < w; ++k) o[k] = static_cast<char>(p[i + k]);
      o += w;
      i += w;
    }
  }
  pos = i;
  return o;
}

#if defined(QUORVAND_JSONX_WIDE)
// How 8 input bytes spread over the output when the bytes flagged in a mask
// (quotes and backslashes) each take a backslash before them: for each of
// the 16 output bytes, the input byte it copies (0 to 7), or 8, the first
// of the backslashes that the shuffle's source holds after those bytes.
// The output is 8 bytes and one for each flag; bytes past it are left to
// the next store.
struct Spreads {
  alignas(64) int8_t lanes[256][16];
};

constexpr Spreads MakeSpreads() {
  Spreads t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if (m & (1u << j)) t.lanes[m][k++] = 8;
      t.lanes[m][k++] = static_cast<int8_t>(j);
    }
  }
  return t;
}

constexpr Spreads kSpreads = MakeSpreads();

// 0xFF in the lanes of `"` and `\`.
__attribute__((target("avx2"))) inline __m256i QuoteLanes256(__m256i v) {
  return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
}

// 0xFF in the lanes that need more than a backslash: below 0x20 and, by the
// signed compare, from 0x80 up, and with HTML "<", ">" and "&".
template <Escaping kMode>
__attribute__((target("avx2"))) inline __m256i HardLanes256(__m256i v) {
  __m256i m = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  if constexpr (kMode == Escaping::kHTMLSafe) {
    m = _mm256_or_si256(m, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')),
                                           _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')),
                                                           _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')))));
  }
  return m;
}

// Writes the 16 bytes at b, of which those flagged in bits 4 to 19 of m16
// (quotes and backslashes) each take a backslash before them, at q, and
// returns the end of what it wrote: each 8 bytes spread by one shuffle of
// a source that holds them and then 8 backslashes (one unpack of the 16
// bytes makes the sources of both), so that no blend puts the backslashes
// in. The flags come 16 times over, as the offset of their group's row in
// the table, whose bits also count the group's backslashes: no shift to
// index with and no table of lengths to load. Reads only the 16 bytes;
// writes up to 16 bytes past the end it returns.
[[gnu::always_inline]] __attribute__((target("avx2,popcnt"))) inline char* SpreadGroups(char* q, const unsigned char* b,
                                                                                  uint64_t m16) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const uint64_t lo = m16 & 0xFF0, hi = (m16 >> 8) & 0xFF0;
  const auto* lanes = reinterpret_cast<const char*>(kSpreads.lanes);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                   _mm_shuffle_epi8(_mm_unpacklo_epi64(x, backslash),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + lo))));
  q += 8 + std::popcount(lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                   _mm_shuffle_epi8(_mm_unpackhi_epi64(x, backslash),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + hi))));
  return q + 8 + std::popcount(hi);
}

// Writes the 32 bytes at b, of which those flagged in m (quotes and
// backslashes) each take a backslash before them, at q, and returns the end
// of what it wrote: each 8 bytes spread by one shuffle over their place in
// the output, whatever the number and places of the flags. The same few
// instructions for any block, without a branch that depends on the text: a
// loop over the escapes, whose count varies from block to block in text
// that is itself JSON, mispredicts its exit about once a block, and so
// does a branch that skips the shuffles of a half without flags once the
// lines are more than the predictor can learn. Reads only the 32 bytes;
// writes up to 16 bytes past the end it returns.
[[gnu::always_inline]] __attribute__((target("avx2,popcnt"))) inline char* SpreadBlock(char* q, const unsigned char* b,
                                                                                 uint32_t m) {
  const uint64_t m16 = static_cast<uint64_t>(m) << 4;
  return SpreadGroups(SpreadGroups(q, b, m16), b + 16, m16 >> 16);
}

// One 32-byte block of the wide scan at p + i, on processors with AVX2
// (taken at run time: the build targets the x86-64 baseline). A plain block
// is copied whole; a block whose only escapes are quotes and backslashes is
// spread (SpreadBlock); a block with other ASCII escapes (a tab, a control,
// HTML's "<") takes each one's escape from the table and a copy of the rest
// of the block. It reads up to 63 bytes from i and writes up to 224 from o
// (so i + 64 <= n, and o has room for the block's 32 input bytes before
// end). Returns 0 when it took the block, else, nothing moved, the mask of
// the block's lanes that need the table's scan: a block with a byte from
// 0x80 up.
template <Escaping kMode>
[[gnu::always_inline]] __attribute__((target("avx2,bmi,popcnt"))) inline unsigned WideBlock(char*& o, const unsigned char* p,
                                                                                    size_t& i) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
  const unsigned char* b = p + i;
  if (const auto hard = static_cast<unsigned>(_mm256_movemask_epi8(HardLanes256<kMode>(v))); hard != 0) {
    // A multi-byte sequence (or a byte that cannot start one) needs the
    // table's checks.
    if (_mm256_movemask_epi8(v) != 0) return hard;
    // q + j is where the block's byte j goes: further on by what the
    // escapes written before it added.
    char* q = o;
    // 64 bits wide, so that a lane's number needs no widening to index with.
    uint64_t m = hard | static_cast<uint32_t>(_mm256_movemask_epi8(QuoteLanes256(v)));
    do {
      const size_t j = static_cast<size_t>(std::countr_zero(m));
      const Esc& e = kEscapes[b[j]];
      std::memcpy(q + j, e.text, sizeof e.text);
      q += e.len - 1;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + j + 1),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j + 1)));
      m &= m - 1;
    } while (m != 0);
    i += 32;
    o = q + 32;
    return 0;
  }
  const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(QuoteLanes256(v)));
  i += 32;
  o = m == 0 ? o + 32 : SpreadBlock(o, b, m);
  return 0;
}

// The text's 32 bytes from w, of which those before i (w <= i <= w + 32)
// were written already, their output ending at o, are written again from
// where that output starts, when none of them needs more than a backslash:
// the bytes before i come out as they were, the rest after them. Reads
// only [w, w + 32), so that a text's last bytes are taken in place, without
// a copy (whose loads would wait for its stores to reach the cache) and
// without a branch on how many are left. False, nothing moved, when a byte
// needs more than a backslash.
template <Escaping kMode>
[[gnu::always_inline]] __attribute__((target("avx2,bmi,popcnt"))) inline bool RewriteWindow(char*& o, const unsigned char* p,
                                                                                   size_t w, size_t& i) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + w));
  if (_mm256_movemask_epi8(HardLanes256<kMode>(v)) != 0) return false;
  const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(QuoteLanes256(v)));
  const size_t done = i - w;
  if (m == 0) {
    // Nothing to escape (the end of a plain line): a copy.
    o -= done;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
    o += 32;
  } else {
    const auto before = static_cast<uint32_t>((uint64_t(1) << done) - 1);
    o = SpreadBlock(o - done - static_cast<size_t>(std::popcount(m & before)), p + w, m);
  }
  i = w + 32;
  return true;
}

// The 32 bytes at p + i when none of them needs more than a backslash:
// copied, or spread when they hold quotes or backslashes. Reads only those
// bytes, unlike WideBlock. False, nothing moved, when a byte needs more.
template <Escaping kMode>
[[gnu::always_inline]] __attribute__((target("avx2,bmi,popcnt"))) inline bool SpreadOnly(char*& o, const unsigned char* p,
                                                                                size_t& i) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
  if (_mm256_movemask_epi8(HardLanes256<kMode>(v)) != 0) return false;
  const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(QuoteLanes256(v)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
  o = m == 0 ? o + 32 : SpreadBlock(o, p + i, m);
  i += 32;
  return true;
}

// Copies the r bytes at p (r below 64) to o, which has room for 64: two
// overlapping loads and stores of the widest size that fits, instead of the
// table scan's steps of 16, 8 and then single bytes.
__attribute__((target("avx2"))) inline void CopyShort(char* o, const unsigned char* p, size_t r) {
  if (r >= 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + r - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r - 32)));
  } else if (r >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), Load16(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + r - 16), Load16(p + r - 16));
  } else {
    core::CopyShort(o, p, r);
  }
}

// The last stretch of a text from i (fewer than 64 bytes), or the whole of
// a shorter text, by WideBlock from a copy padded with plain bytes, whose
// output is then taken back; same contract as EscapeRaw's, with room for
// kMaxGrowth * (n - i) + kSlack bytes at o. Leaves i at the first byte it
// did not take: a block with a byte from 0x80 up is left to the table's
// scan. A function apart, so that the code of its blocks does not crowd
// the loop of long texts.
template <Escaping kMode>
[[gnu::noinline]] __attribute__((target("avx2,bmi,popcnt"))) char* EscapePadded(char* o, const unsigned char* p, size_t& i,
                                                                        size_t n) {
  constexpr size_t kPadded = 96;
  const size_t r = n - i;  // < 64
  // 64 bytes that end with the stretch, then plain bytes: t starts r
  // bytes before their end, so that t holds the stretch and then only
  // padding.
  alignas(32) unsigned char u[64 + kPadded];
  const __m256i plain = _mm256_set1_epi8('a');
  if (n >= 64) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(u),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 64)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(u + 32),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32)));
  } else {
    // A short text cannot be read 64 bytes back from its end: its bytes
    // are copied into padding.
    _mm256_store_si256(reinterpret_cast<__m256i*>(u), plain);
    _mm256_store_si256(reinterpret_cast<__m256i*>(u + 32), plain);
    CopyShort(reinterpret_cast<char*>(u + 64 - r), p + i, r);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(u + 64), plain);
  _mm256_store_si256(reinterpret_cast<__m256i*>(u + 96), plain);
  _mm256_store_si256(reinterpret_cast<__m256i*>(u + 128), plain);
  // Both blocks, whatever the stretch's length: a second block of padding
  // alone is one copy, cheaper than the branch on the length, which a
  // stream of lines of varying length mispredicts. A block with a byte
  // from 0x80 up stops the two (the stretch holds it, not the padding);
  // the table's scan takes over from it.
  const unsigned char* t = u + 64 - r;
  size_t ti = 0;
  if (WideBlock<kMode>(o, t, ti) == 0 && WideBlock<kMode>(o, t, ti) == 0) {
    o -= ti - r;  // the padding, copied one for one
    i = n;
  } else {
    i += ti;
  }
  return o;
}

// EscapeRaw 32 bytes at a time (same contract; oEnd is where the room of o
// ends). Blocks that WideBlock does not take go to EscapeRaw. The last
// stretch of a longer text, shorter than 64 bytes, is taken as the text's
// last two blocks, written again in place (RewriteWindow): a log line's
// end, often dense with quotes, is spread like the rest. Where that cannot
// be (other escapes there) and in a text shorter than 64 bytes (a stack
// trace's line), the stretch is scanned by WideBlock from a copy padded
// with plain bytes (EscapePadded). From a block with a byte from 0x80 up,
// EscapeRaw takes over. Aligned to a cache line, so that where its
// loops fall among the processor's fetch blocks does not move with the
// code around it (which moved the time of a plain line by a quarter).
template <Escaping kMode>
[[gnu::always_inline]] __attribute__((target("avx2,bmi,popcnt"))) inline char* EscapeWideBody(
    char* o, char* oEnd, const unsigned char* p, size_t& pos, size_t end, size_t n) {
  size_t i = pos;
  // Any block that WideBlock does not take goes to the 16-byte scan with
  // some after it, and all the rest when it has many such bytes (text in
  // another script than Latin, or binary), which would meet one in every
  // block.
  if (end == n) {
    // The whole text (the usual call): every block before the last 64 bytes
    // lies before end.
    while (i + 64 <= n) {
      if (const unsigned hard = WideBlock<kMode>(o, p, i); hard != 0) {
        o = EscapeRaw<kMode>(o, p, i, std::popcount(hard) >= 4 ? end : std::min(end, i + 128), n);
      }
    }
  } else {
    while (i < end && i + 64 <= n) {
      if (i + 32 > end) {
        // Room only for the bytes before end: the block by the table.
        o = EscapeRaw<kMode>(o, p, i, end, n);
        break;
      }
      if (const unsigned hard = WideBlock<kMode>(o, p, i); hard != 0) {
        o = EscapeRaw<kMode>(o, p, i, std::popcount(hard) >= 4 ? end : std::min(end, i + 128), n);
      }
    }
  }
  // The last stretch of the text (fewer than 64 bytes), when it is the
  // call's own and its escapes are quotes and backslashes (the end of a
  // JSON log line): the 32 bytes from i where they lie before n, then the
  // block that ends at n, written again from where its output starts.
  // The table's scan may have left i anywhere in the stretch.
  if (i < end && end == n && n - pos >= 64 && (i > n - 32 || SpreadOnly<kMode>(o, p, i))) {
    RewriteWindow<kMode>(o, p, n - 32, i);
  }
  // Else the stretch (or the whole of a shorter text) from a padded copy.
  // By the contract o has room for kMaxGrowth * (n - i) + kSlack bytes,
  // which the padded copy's blocks stay within (checked all the same).
  if (i < end && end == n && static_cast<size_t>(oEnd - o) >= kMaxGrowth * (n - i) + kSlack) {
    o = EscapePadded<kMode>(o, p, i, n);
  }
  if (i < end) o = EscapeRaw<kMode>(o, p, i, end, n);
  pos = i;
  return o;
}

template <Escaping kMode>
__attribute__((target("avx2,bmi,popcnt"), aligned(64))) char* EscapeWide(char* o, char* oEnd, const unsigned char* p,
                                                                          size_t& pos, size_t end, size_t n) {
  return EscapeWideBody<kMode>(o, oEnd, p, pos, end, n);
}

// EscapeWide over the whole text (the usual call), with where it starts and
// ends known, so that it keeps no position apart from the output's.
template <Escaping kMode>
__attribute__((target("avx2,bmi,popcnt"), aligned(64))) char* EscapeWideWhole(char* o, char* oEnd,
                                                                               const unsigned char* p, size_t n) {
  size_t i = 0;
  return EscapeWideBody<kMode>(o, oEnd, p, i, n, n);
}

// Whether the processor has AVX2 (and BMI, which processors with AVX2 have),
// asked once; tests may turn its use off.
const bool kHasWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
         __builtin_cpu_supports("popcnt") != 0;
}();
std::atomic<bool> wideScan{kHasWide};

// EscapeRaw 64 bytes at a time on processors that expand bytes under a mask
// (AVX-512 VBMI2), same contract. A stretch without escapes is copied
// whole; in one whose only escapes are two bytes long (quotes, backslashes
// and the controls written \b \t \n \f \r), each half of 32 bytes is
// spread by one expansion over its place in the output with a backslash in
// the gap before each such byte, whatever their number, so text that is
// itself JSON, or a stack trace's tabbed lines, costs the same per block as
// plain text. Loads past
// the end of the stretch are masked (a masked lane is never read), so the
// last bytes need no copy and no narrower scan. Stretches with other escapes
// go to EscapeRaw, as in EscapeWide.
// The letter of the two-byte escape of each control below 0x10 by its low
// nibble (zero: none), once in each 16-byte lane for a byte shuffle.
alignas(64) constexpr char kShortEscapeLetters[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0};

template <Escaping kMode>
__attribute__((target("avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vbmi2"))) char* EscapeExpand(
    char* o, const unsigned char* p, size_t& pos, size_t end, size_t n) {
  constexpr bool kHTML = kMode == Escaping::kHTMLSafe;
  // Output slots of a half: bit 2j+1 is byte j's own slot, bit 2j the
  // backslash before it, kept only where byte j takes a two-byte escape.
  constexpr uint64_t kOwn = 0xAAAAAAAAAAAAAAAAULL;
  constexpr uint64_t kBefore = 0x5555555555555555ULL;
  const __m512i backslash = _mm512_set1_epi8('\\');
  size_t i = pos;
  while (i < end) {
    const size_t left = std::min<size_t>(64, end - i);
    const __mmask64 live = _bzhi_u64(~uint64_t(0), static_cast<unsigned>(left));
    __m512i v = _mm512_maskz_loadu_epi8(live, p + i);
    // Signed: below 0x20 and from 0x80 up.
    __mmask64 hard = _mm512_mask_cmplt_epi8_mask(live, v, _mm512_set1_epi8(0x20));
    // Controls with a two-byte escape (\b \t \n \f \r: a tab or a line
    // break in a log line) take a backslash like quotes do, their byte
    // replaced by the escape's letter: the letter of each low nibble, zero
    // where the control has none.
    const __m512i letter = _mm512_shuffle_epi8(_mm512_load_si512(kShortEscapeLetters), v);
    const __mmask64 shortEscapes =
        _mm512_mask_cmplt_epu8_mask(hard, v, _mm512_set1_epi8(0x10)) & _mm512_test_epi8_mask(letter, letter);
    hard &= ~shortEscapes;
    if constexpr (kHTML) {
      hard |= _mm512_mask_cmpeq_epi8_mask(live, v, _mm512_set1_epi8('<')) |
              _mm512_mask_cmpeq_epi8_mask(live, v, _mm512_set1_epi8('>')) |
              _mm512_mask_cmpeq_epi8_mask(live, v, _mm512_set1_epi8('&'));
    }
    if (hard != 0) {
      o = EscapeRaw<kMode>(o, p, i, std::popcount(hard) >= 4 ? end : std::min(end, i + 128), n);
      continue;
    }
    const uint64_t quotes = _mm512_mask_cmpeq_epi8_mask(live, v, _mm512_set1_epi8('"')) |
                            _mm512_mask_cmpeq_epi8_mask(live, v, backslash) | shortEscapes;
    if (quotes == 0) {
      _mm512_storeu_si512(o, v);
      o += left;
      i += left;
      continue;
    }
    v = _mm512_mask_mov_epi8(v, shortEscapes, letter);
    // The first half, then (when the stretch has more than 32 bytes) the
    // second, brought down to the register's first 32 bytes. Each writes
    // 64 bytes, at most 32 + 32 + 64 from where the stretch's output starts.
    const uint32_t lo = static_cast<uint32_t>(quotes);
    _mm512_storeu_si512(o, _mm512_mask_expand_epi8(backslash, _pext_u64(kOwn, kOwn | _pdep_u64(lo, kBefore)), v));
    o += std::min<size_t>(left, 32) + static_cast<size_t>(std::popcount(lo));
    if (left > 32) {
      const uint32_t hi = static_cast<uint32_t>(quotes >> 32);
      const __m512i upper = _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0xEE);
      _mm512_storeu_si512(o,
                          _mm512_mask_expand_epi8(backslash, _pext_u64(kOwn, kOwn | _pdep_u64(hi, kBefore)), upper));
      o += left - 32 + static_cast<size_t>(std::popcount(hi));
    }
    i += left;
  }
  pos = i;
  return o;
}

// Whether the processor expands bytes under a mask (with the rest of
// AVX-512 the scan uses, and BMI2), asked once; tests may turn its use off.
const bool kHasExpand = [] {
  __builtin_cpu_init();
  return kHasWide && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
         __builtin_cpu_supports("avx512vbmi2") != 0 && __builtin_cpu_supports("bmi2") != 0 &&
         __builtin_cpu_supports("popcnt") != 0;
}();
std::atomic<bool> expandScan{kHasExpand};
#endif

// EscapeRaw, 64 or 32 bytes at a time where the processor can; oEnd is where
// the room of o ends.
template <Escaping kMode>
inline char* EscapeAny(char* o, [[maybe_unused]] char* oEnd, const unsigned char* p, size_t& pos, size_t end,
                       size_t n) {
#if defined(QUORVAND_JSONX_WIDE)
  if (wideScan.load(std::memory_order_relaxed)) {
    if (expandScan.load(std::memory_order_relaxed)) return EscapeExpand<kMode>(o, p, pos, end, n);
    return EscapeWide<kMode>(o, oEnd, p, pos, end, n);
  }
#endif
  return EscapeRaw<kMode>(o, p, pos, end, n);
}

// EscapeAny over the whole text of n bytes.
template <Escaping kMode>
inline char* EscapeAnyWhole(char* o, [[maybe_unused]] char* oEnd, const unsigned char* p, size_t n) {
#if defined(QUORVAND_JSONX_WIDE)
  if (wideScan.load(std::memory_order_relaxed) && !expandScan.load(std::memory_order_relaxed)) {
    return EscapeWideWhole<kMode>(o, oEnd, p, n);
  }
#endif
  size_t i = 0;
  return EscapeAny<kMode>(o, oEnd, p, i, n, n);
}

// Whether none of the n bytes at p (n below 32) needs attention (see
// Attention): two overlapping loads that read only those bytes.
template <bool kHTML>
inline bool ShortPlain(const unsigned char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    return Mask(_mm_or_si128(AttentionLanes<kHTML>(Load16(p)), AttentionLanes<kHTML>(Load16(p + n - 16)))) == 0;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) return (Attention(Load8(p), kHTML) | Attention(Load8(p + n - 8), kHTML)) == 0;
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return Attention(a | static_cast<uint64_t>(b) << 32, kHTML) == 0;
    }
  }
  const ClassTable& classes = kHTML ? kHTMLClasses : kPlainClasses;
  for (size_t i = 0; i < n; ++i) {
    if (classes[p[i]] != kPass) return false;
  }
  return true;
}

template <Escaping kMode>
void EscapeGrowing(std::string& out, std::string_view s, bool quoted);

// Appends the escaped form of s, with a quote before and after when kQuoted.
template <Escaping kMode, bool kQuoted>
void Escape(std::string& out, std::string_view s) {
  constexpr bool quoted = kQuoted;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const size_t q = quoted ? 1 : 0;
  const size_t base = out.size();
  if (n < 32 && ShortPlain<kMode == Escaping::kHTMLSafe>(p, n)) {
    // A short text with nothing to escape (most of a record's field names
    // and values): copied, without the scans' set-up.
    const size_t len = base + n + 2 * q;
    out.resize_and_overwrite(len, [&](char* buf, size_t) {
      char* o = buf + base;
      if (quoted) *o++ = '"';
      if (n >= 16) {
        std::memcpy(o, p, 16);
        std::memcpy(o + n - 16, p + n - 16, 16);
      } else {
        core::CopyShort(o, p, n);
      }
      if (quoted) o[n] = '"';
      return len;
    });
    return;
  }
  // Room for the worst case already there (a reused buffer): one pass that
  // copies and escapes in place.
  const size_t worst = kMaxGrowth * n + kSlack + 2 * q;
  if (worst <= out.capacity() - base) {
    out.resize_and_overwrite(base + worst, [&](char* buf, size_t) {
      char* o = buf + base;
      if (quoted) *o++ = '"';
      o = EscapeAnyWhole<kMode>(o, buf + base + worst - q, p, n);
      if (quoted) *o++ = '"';
      return static_cast<size_t>(o - buf);
    });
    return;
  }
  EscapeGrowing<kMode>(out, s, quoted);
}

// Escape for a string without room for the worst case. Out of line, so that
// its stack buffer and calls do not weigh on every call of the usual path
// (a frame of several kilobytes and all the registers saved).
template <Escaping kMode>
[[gnu::noinline]] void EscapeGrowing(std::string& out, std::string_view s, bool quoted) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const size_t q = quoted ? 1 : 0;
  const size_t base = out.size();
  size_t i = FindAttention<kMode == Escaping::kHTMLSafe>(p, 0, n);
  if (i >= n) {
    // Nothing to escape (the common case): one copy.
    // (The size handed to the callback may be the grown capacity: the
    // length is counted here.)
    const size_t len = base + n + 2 * q;
    out.resize_and_overwrite(len, [&](char* buf, size_t) {
      char* o = buf + base;
      if (quoted) *o++ = '"';
      if (n != 0) std::memcpy(o, s.data(), n);
      if (quoted) o[n] = '"';
      return len;
    });
    return;
  }
  // Otherwise escape through the stack a chunk at a time, so that a fresh
  // string grows only as far as its text needs.
  out.reserve(base + n + n / 8 + 2 * q);
  if (quoted) out.push_back('"');
  out.append(s.data(), i);
  char buf[kMaxGrowth * kChunk + kSlack];
  while (i < n) {
    const size_t end = std::min(n, i + kChunk);
    char* o = EscapeAny<kMode>(buf, buf + sizeof buf, p, i, end, n);
    out.append(buf, static_cast<size_t>(o - buf));
  }
  if (quoted) out.push_back('"');
}

// ---- Scratch pool ----
//
// Each thread keeps a few idle buffers of its own, so taking and returning
// one needs no lock and the buffers stay warm in that thread's cache.

constexpr size_t kMaxIdlePerThread = 8;
constexpr size_t kMaxKeptCapacity = 1 << 20;

std::vector<std::unique_ptr<std::string>>& IdleBuffers() {
  thread_local std::vector<std::unique_ptr<std::string>> idle;
  return idle;
}

}  // namespace

bool UseWideScan(bool on) {
#if defined(QUORVAND_JSONX_WIDE)
  return wideScan.exchange(on && kHasWide);
#else
  (void)on;
  return false;
#endif
}

bool UseExpandScan(bool on) {
#if defined(QUORVAND_JSONX_WIDE)
  return expandScan.exchange(on && kHasExpand);
#else
  (void)on;
  return false;
#endif
}

void AppendEscaped(std::string& out, std::string_view s, Escaping escaping) {
  switch (escaping) {
    case Escaping::kMinimal: Escape<Escaping::kMinimal, false>(out, s); break;
    case Escaping::kStandard: Escape<Escaping::kStandard, false>(out, s); break;
    case Escaping::kHTMLSafe: Escape<Escaping::kHTMLSafe, false>(out, s); break;
  }
}

void AppendQuoted(std::string& out, std::string_view s, Escaping escaping) {
  switch (escaping) {
    case Escaping::kMinimal: Escape<Escaping::kMinimal, true>(out, s); break;
    case Escaping::kStandard: Escape<Escaping::kStandard, true>(out, s); break;
    case Escaping::kHTMLSafe: Escape<Escaping::kHTMLSafe, true>(out, s); break;
  }
}

ScratchBuffer::ScratchBuffer() {
  auto& idle = IdleBuffers();
  if (!idle.empty()) {
    buf_ = std::move(idle.back());
    idle.pop_back();
  } else {
    buf_ = std::make_unique<std::string>();
  }
}

ScratchBuffer::~ScratchBuffer() {
  auto& idle = IdleBuffers();
  if (buf_->capacity() > kMaxKeptCapacity || idle.size() >= kMaxIdlePerThread) return;
  buf_->clear();
  idle.push_back(std::move(buf_));
}

size_t EncodeString(std::string_view s, std::string& out) {
  size_t before = out.size();
  AppendQuoted(out, s, Escaping::kMinimal);
  return out.size() - before;
}

size_t EncodePrefixedString(std::string_view prefix, std::string_view s, std::string& out) {
  ScratchBuffer joined;
  joined.str().append(prefix);
  joined.str().append(s);
  return EncodeString(std::string_view(joined.str()), out);
}

}  // namespace quorvand::core::jsonx
