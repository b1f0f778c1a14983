#include "pipeline/pipes/internal/pattern/keep.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvand::pipeline::pipes::pattern {
namespace {

// For any byte b and lower-case letter x, (b | 0x20) == x exactly when b is
// x or its upper-case form, so one OR folds the case of the letters compared.
inline unsigned char folded(char b) { return static_cast<unsigned char>(b) | 0x20; }

bool wordAt(const char* p, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (folded(p[k]) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

// Whether one of the words starts at p; at least five bytes remain.
inline bool startsWord(const char* p, const char* end) {
  const size_t left = static_cast<size_t>(end - p);
  switch (folded(p[0])) {
    case 'e':
      return (left >= 5 && wordAt(p, "error")) || (left >= 9 && wordAt(p, "exception"));
    case 'f':
      return wordAt(p, "fatal");
    case 'p':
      return wordAt(p, "panic");
    default:
      return false;
  }
}

}  // namespace

bool DefaultKeepMatch(std::string_view text) {
  constexpr size_t kShortest = 5;
  if (text.size() < kShortest) return false;
  const char* p = text.data();
  const char* const end = p + text.size();
  // Every word starts at or before this byte.
  const char* const last = end - kShortest;
#if defined(__SSE2__)
  // Candidates are the first two letters of a word ("er", "ex", "fa",
  // "pa"): both bytes of a pair are loaded as two overlapping vectors, so a
  // block holds 16 starting positions and needs 17 bytes.
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i e = _mm_set1_epi8('e'), f = _mm_set1_epi8('f'), pp = _mm_set1_epi8('p');
  const __m128i r = _mm_set1_epi8('r'), x = _mm_set1_epi8('x'), a = _mm_set1_epi8('a');
  while (end - p >= 17) {
    const __m128i v0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lower);
    const __m128i v1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), lower);
    const __m128i first = _mm_and_si128(_mm_cmpeq_epi8(v0, e), _mm_or_si128(_mm_cmpeq_epi8(v1, r), _mm_cmpeq_epi8(v1, x)));
    const __m128i second = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v0, f), _mm_cmpeq_epi8(v0, pp)), _mm_cmpeq_epi8(v1, a));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(first, second)));
    while (mask != 0) {
      const char* at = p + __builtin_ctz(mask);
      if (at > last) return false;
      if (startsWord(at, end)) return true;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p <= last; ++p) {
    if (startsWord(p, end)) return true;
  }
  return false;
}

}  // namespace quorvand::pipeline::pipes::pattern
