// SameBytes: equality of two short texts without a call to memcmp, for the
// per-line checks of the read path (does a recycled event still carry the
// reader's identity and annotations, is this line of the key handed last),
// where the texts are a few dozen bytes, almost always equal, and the call
// and its dispatch on the length cost more than the comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvand::pipeline {

namespace detail {
inline uint64_t Load8(const char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load4(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace detail

[[gnu::always_inline]] inline bool SameBytes(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  // Short texts by overlapping loads of their first and last bytes, so
  // that each length takes one path without a loop.
  if (n < 4) {
    if (n == 0) return true;
    return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
  }
  if (n <= 8) {
    return ((detail::Load4(x) ^ detail::Load4(y)) | (detail::Load4(x + n - 4) ^ detail::Load4(y + n - 4))) == 0;
  }
  if (n <= 16) {
    return ((detail::Load8(x) ^ detail::Load8(y)) | (detail::Load8(x + n - 8) ^ detail::Load8(y + n - 8))) == 0;
  }
  // Sixteen bytes a step, then the last sixteen, overlapping what was
  // compared already.
#if defined(__SSE2__)
  const auto same16 = [](const char* p, const char* q) noexcept {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return _mm_cmpeq_epi8(u, v);
  };
  __m128i eq = same16(x + n - 16, y + n - 16);
  for (size_t i = 0; i + 16 < n; i += 16) eq = _mm_and_si128(eq, same16(x + i, y + i));
  return _mm_movemask_epi8(eq) == 0xffff;
#else
  uint64_t diff = 0;
  for (size_t i = 0; i + 16 < n; i += 16)
    diff |= (detail::Load8(x + i) ^ detail::Load8(y + i)) | (detail::Load8(x + i + 8) ^ detail::Load8(y + i + 8));
  diff |= (detail::Load8(x + n - 16) ^ detail::Load8(y + n - 16)) | (detail::Load8(x + n - 8) ^ detail::Load8(y + n - 8));
  return diff == 0;
#endif
}

}  // namespace quorvand::pipeline
