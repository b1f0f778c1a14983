// FNV-1a 64: the hash behind file identities (the parent-directory hash) and
// the content checksums of tailed files, and the message hash of
// unified-log entry identities.
//
//   uint64_t h = core::Fnv1a64("/var/log/app");
//   uint64_t running = core::Fnv1a64Update(core::kFnv1a64Offset, head);  // incremental
//
// The published 64-bit offset basis and prime. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvand::core {

inline constexpr uint64_t kFnv1a64Offset = 14695981039346656037ULL;
inline constexpr uint64_t kFnv1a64Prime = 1099511628211ULL;

// Continues a hash state `h` over `data`.
constexpr uint64_t Fnv1a64Update(uint64_t h, std::string_view data) noexcept {
  for (unsigned char c : data) {
    h ^= c;
    h *= kFnv1a64Prime;
  }
  return h;
}

// The FNV-1a 64 hash of `data` (kFnv1a64Offset for no bytes).
constexpr uint64_t Fnv1a64(std::string_view data) noexcept { return Fnv1a64Update(kFnv1a64Offset, data); }

}  // namespace quorvand::core
