#include "pipeline/pipes/internal/pattern/keyhash.h"

#include <random>

// Header-only use of the library: nothing to link, and the hash inlines.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quorvand::pipeline::pipes::pattern {

uint64_t NewSeed() {
  std::random_device rd;
  for (;;) {
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    if (seed != 0) return seed;
  }
}

uint64_t KeyHash(uint64_t seed, std::string_view key) { return XXH3_64bits_withSeed(key.data(), key.size(), seed); }

}  // namespace quorvand::pipeline::pipes::pattern
