// SameBytes: equality of two short texts without a call to memcmp, for the
// per-line checks of the read path (does a recycled event still carry the
// reader's identity and annotations, is this line of the key handed last),
// where the texts are a few dozen bytes, almost always equal, and the call
// and its dispatch on the length cost more than the comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvand::pipeline {

inline bool SameBytes(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 8) {
    unsigned diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i]) ^ static_cast<unsigned char>(y[i]);
    return diff == 0;
  }
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u;
    uint64_t v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    diff |= u ^ v;
  }
  if (i != n) {
    // The last eight bytes, overlapping what was compared already.
    uint64_t u;
    uint64_t v;
    std::memcpy(&u, x + n - 8, 8);
    std::memcpy(&v, y + n - 8, 8);
    diff |= u ^ v;
  }
  return diff == 0;
}

}  // namespace quorvand::pipeline
