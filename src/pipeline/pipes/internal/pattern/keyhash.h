// The keyed 64-bit hash of group keys, one function for every pipe that
// groups lines by key (fold, pattern reports, repeat).
//
// Each pipe draws its own random non-zero seed, so that keys chosen to
// collide in one process do not collide in another; a pipe still compares
// whole keys on a hash match and never counts a collision. XXH3 under the
// hood: well distributed and about as fast as reading the key.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvand::pipeline::pipes::pattern {

// A random non-zero seed for KeyHash.
uint64_t NewSeed();

// The 64-bit hash of `key` under `seed`.
uint64_t KeyHash(uint64_t seed, std::string_view key);

}  // namespace quorvand::pipeline::pipes::pattern
