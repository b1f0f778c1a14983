// api::Cache: a response cache the Kubernetes client consults for GETs and
// LISTs, and NewMemoryCache, its process-local implementation.
//
//   auto cache = api::NewMemoryCache(0, 5min, 0);   // cap 8192, swept every 75 s
//   auto got = cache->GetItem(key, 30s);
//   if (got.status.IsHit()) use(*got.body);         // shared, read-only
//   auto w = cache->OpenListWriter(listKey).value();
//   for (auto& item : page) w->WriteItem(item);
//   w->Commit(); w->Abort();                         // Abort after Commit does nothing
//   cache->Close();
//
// Keys are hashed with SHA-256 over their fields; GET and LIST entries live
// in separate tables and share one entry cap (a full cache evicts one
// arbitrary entry, never refuses). A sweeper task removes entries older
// than the maximum age; Close stops and joins it (the tables stay usable).
// A cache is safe to share between threads; a list writer belongs to one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"

namespace quorvand::core::kubernetes::api {

// "api: list writer already finalized".
extern const Error ErrWriterFinalized;

struct GetKey {
  std::string ServerURL, Namespace, Kind, APIVersion, Name, Accept, IdentityHash;
};

struct ListKey {
  std::string ServerURL, Namespace, Kind, APIVersion, Accept;
  int64_t Limit = 0;  // the caller's total object limit, not the page size
  std::string NormalizedQuery;
  std::string IdentityHash;
};

// 64 lowercase hexadecimal digits of SHA-256 over the key's fields, each
// written as its length (8 bytes, big-endian) and its bytes.
std::string hashGetKey(const GetKey& k);
std::string hashListKey(const ListKey& k);

class LookupStatus {
 public:
  enum Value { LookupHit = 0, LookupMiss = 1, LookupStale = 2 };
  constexpr LookupStatus(Value v = LookupMiss) : v_(v) {}
  constexpr bool IsHit() const { return v_ == LookupHit; }
  constexpr operator Value() const { return v_; }

 private:
  Value v_;
};

struct GetResult {
  std::shared_ptr<const std::string> body;  // null unless a hit; never changed
  Duration age{};
  LookupStatus status;
};

struct ReplayResult {
  LookupStatus status;
  Duration age{};
  std::optional<Error> err;  // the consumer's error, replay stopped there
};

class ListWriter {
 public:
  virtual ~ListWriter() = default;
  // Drops the written items unless already committed or aborted.
  virtual void Abort() = 0;
  // Stores the written items as the key's entry (once; later calls do nothing).
  virtual Result<void> Commit() = 0;
  // Appends a copy of item; ErrWriterFinalized after Commit or Abort.
  virtual Result<void> WriteItem(std::string_view item) = 0;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // Stops the sweeper once and waits for it; always succeeds.
  virtual Result<void> Close() = 0;
  // A hit when stored no longer than ttl ago (equal is a hit); stale entries stay.
  virtual GetResult GetItem(const GetKey& key, Duration ttl) = 0;
  virtual Result<std::unique_ptr<ListWriter>> OpenListWriter(const ListKey& key) = 0;
  // Stores a copy of body under key, replacing an older entry.
  virtual void PutItem(const GetKey& key, std::string_view body) = 0;
  // On a hit: on_hit (when set) with the age, then every item in stored
  // order until consume fails.
  virtual ReplayResult ReplayList(const ListKey& key, Duration ttl, const std::function<void(Duration)>& on_hit,
                                  const std::function<std::optional<Error>(std::string_view)>& consume) = 0;
};

// max <= 0: 8192 entries; maxAge <= 0: 1 h; interval <= 0: maxAge / 4
// (60 s when that is 0). The sweeper runs on clock.
std::shared_ptr<Cache> NewMemoryCache(int max, Duration maxAge, Duration interval, Clock& clock = RealClock());

// The effective settings of a cache made by NewMemoryCache (tests).
struct MemoryCacheSettings {
  int max = 0;
  Duration maxAge{};
  Duration interval{};
  int64_t sweeps = 0;  // sweeps run so far
};
MemoryCacheSettings SettingsOf(const Cache& cache);

// What the reads count of cache use; stale look-ups count as misses too.
struct cacheCounters {
  std::atomic<int64_t> discoveryHits{0}, discoveryMisses{0}, listHits{0}, listMisses{0}, listStale{0}, getHits{0},
      getMisses{0}, getStale{0};
};

struct CacheStats {
  int64_t DiscoveryHits = 0, DiscoveryMisses = 0, ListHits = 0, ListMisses = 0, ListStale = 0, GetHits = 0,
          GetMisses = 0, GetStale = 0;
};
CacheStats statsOf(const cacheCounters& c);

// How one read was served.
struct CacheInfo {
  bool Hit = false;
  int64_t AgeSeconds = 0;
};

// The cache metric families "<prefix>_cache_hits_total" and friends.
class cacheMetrics {
 public:
  cacheMetrics(const std::string& prefix, const std::string& cluster);
  void recordHit(std::string_view layer) const;
  void recordMiss(std::string_view layer) const;

 private:
  metrics::CounterVec hits_, misses_, evictions_;
  metrics::Gauge* bytes_;
  std::string cluster_;
};

std::shared_ptr<cacheMetrics> newCacheMetrics(const std::string& prefix, const std::string& cluster);

}  // namespace quorvand::core::kubernetes::api
