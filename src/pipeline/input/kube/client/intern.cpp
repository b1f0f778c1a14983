#include "pipeline/input/kube/client/intern.h"

#include <mutex>
#include <unordered_map>


namespace quorvand::pipeline::input::kube::client {

namespace {

struct pool {
  std::mutex mu;  // guards maps and sinceSweep
  std::unordered_multimap<uint64_t, std::weak_ptr<const StringMap>> maps;
  size_t sinceSweep = 0;
};

pool& thePool() {
  static pool* p = new pool;  // process-wide; outlives every static record
  return *p;
}

uint64_t hashOf(const StringMap& m) {
  // FNV-1a over the length-prefixed keys and values.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) {
      h ^= (n >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const auto& [k, v] : m) {
    mix(k);
    mix(v);
  }
  return h;
}

}  // namespace

SharedStringMap InternMap(const StringMap* m) {
  if (m == nullptr) return nullptr;
  uint64_t h = hashOf(*m);
  pool& p = thePool();
  std::lock_guard lock(p.mu);
  auto [from, to] = p.maps.equal_range(h);
  for (auto it = from; it != to;) {
    auto held = it->second.lock();
    if (!held) {
      it = p.maps.erase(it);
      continue;
    }
    if (*held == *m) return held;
    ++it;
  }
  auto made = std::make_shared<const StringMap>(*m);
  p.maps.emplace(h, made);
  // Forget maps no record holds any more, now and then, so that the pool
  // stays the size of what is in use.
  if (++p.sinceSweep >= 1024 && p.sinceSweep >= p.maps.size()) {
    p.sinceSweep = 0;
    for (auto it = p.maps.begin(); it != p.maps.end();) it = it->second.expired() ? p.maps.erase(it) : std::next(it);
  }
  return made;
}

size_t internedMaps() {
  pool& p = thePool();
  std::lock_guard lock(p.mu);
  size_t n = 0;
  for (const auto& [h, w] : p.maps) n += w.expired() ? 0 : 1;
  return n;
}

}  // namespace quorvand::pipeline::input::kube::client
