// Copies a few bytes of varying length (fewer than 16) by two overlapping
// loads and stores of one width. On hot paths that copy short names and
// the tails of strings, the library's memcpy of a length known only at run
// time is a call of its own, which costs more than the copy.
//
//   core::CopyShort(out, key.data(), key.size());  // key.size() < 16
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvand::core {

inline void CopyShort(char* out, const void* from, size_t n) {
  const auto* p = static_cast<const unsigned char*>(from);
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n > 0) {
    out[0] = static_cast<char>(p[0]);
    out[n / 2] = static_cast<char>(p[n / 2]);
    out[n - 1] = static_cast<char>(p[n - 1]);
  }
}

}  // namespace quorvand::core
