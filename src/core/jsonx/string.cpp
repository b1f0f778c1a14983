#include "core/jsonx/string.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// The escape of each ASCII byte of class kEscape: up to 6 bytes and a length.
struct Esc {
  char text[6];
  uint8_t len;
};

constexpr std::array<Esc, 128> MakeEscapes() {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Esc, 128> t{};
  for (int b = 0; b < 128; ++b) {
    Esc e{{'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]}, 6};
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
// 0x80 and above, and with html also "<", ">", "&".
inline uint64_t Attention(uint64_t x, bool html) {
  uint64_t m = x & kHighs;
  m |= (x - kOnes * 0x20) & ~x & kHighs;
  m |= HasByte(x, '"') | HasByte(x, '\\');
  if (html) m |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return m;
}

// Position of the first byte at or after i that may need attention (or a
// position near the end from which the byte loop takes over).
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n, bool html) {
#if defined(__SSE2__)
  // Signed compare: bytes from 0x80 up are negative, so "< 0x20" also
  // catches every byte of a multi-byte sequence.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, space),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      uint64_t m = Attention(x, html);
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m) >> 3);
      i += 8;
    }
  }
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

template <Escaping kMode>
void Escape(std::string& out, std::string_view s) {
  constexpr bool kHTML = kMode == Escaping::kHTMLSafe;
  const ClassTable& classes = kHTML ? kHTMLClasses : kPlainClasses;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  for (;;) {
    i = SkipPlain(p, i, n, kHTML);
    while (i < n && classes[p[i]] == kPass) ++i;
    if (i >= n) break;
    unsigned char b = p[i];
    if (classes[b] == kEscape) {
      out.append(s.data() + start, i - start);
      const Esc& e = kEscapes[b];
      out.append(e.text, e.len);
      start = ++i;
      continue;
    }
    size_t w = ValidWidth(p, i, n);
    // Text in a non-Latin script is mostly multi-byte characters in a row:
    // validate them back to back before going back to the word scan.
    while (w != 0 && !(kMode != Escaping::kMinimal && IsLineSeparator(p, i, w))) {
      i += w;
      if (i >= n || p[i] < 0x80) break;
      w = ValidWidth(p, i, n);
    }
    if (i >= n || p[i] < 0x80) continue;
    if (w == 0) {
      out.append(s.data() + start, i - start);
      if constexpr (kMode == Escaping::kMinimal) {
        out.append("\xef\xbf\xbd", 3);
      } else {
        out.append("\\ufffd", 6);
      }
      start = ++i;
      continue;
    }
    // U+2028 or U+2029 outside the minimal rule.
    out.append(s.data() + start, i - start);
    out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    i += 3;
    start = i;
  }
  out.append(s.data() + start, n - start);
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

void AppendEscaped(std::string& out, std::string_view s, Escaping escaping) {
  switch (escaping) {
    case Escaping::kMinimal: Escape<Escaping::kMinimal>(out, s); break;
    case Escaping::kStandard: Escape<Escaping::kStandard>(out, s); break;
    case Escaping::kHTMLSafe: Escape<Escaping::kHTMLSafe>(out, s); break;
  }
}

void AppendQuoted(std::string& out, std::string_view s, Escaping escaping) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, escaping);
  out.push_back('"');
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
