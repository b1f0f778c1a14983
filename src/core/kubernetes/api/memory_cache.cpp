/*
 * Keeps Kubernetes API responses in memory, in one table for single GET bodies and one for LIST
 * item vectors, both under one reader-writer lock and one shared size cap. Keys are hashed to
 * fixed-length hex strings before any lookup. Readers copy a shared pointer under the lock,
 * release it, and only then judge the entry's age against the caller's ttl. LIST items gather in a
 * writer and reach the table in one step at Commit. A background thread drops entries older than
 * the maximum age until Close stops it. Hit and miss metrics are kept apart from the tables.
 */
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/hashx/hashx.h"
#include "core/thread_start.h"
#include "core/kubernetes/api/cache.h"

namespace quorvand::core::kubernetes::api {

const Error ErrWriterFinalized = Error::Sentinel("api: list writer already finalized");

namespace {

constexpr int kDefaultCacheMax = 8192;
constexpr Duration kDefaultCacheMaxAge = std::chrono::hours(1);
constexpr Duration kFallbackSweep = std::chrono::seconds(60);

// Feeds fields to SHA-256 so that field boundaries count: each value is preceded by its length.
// Without the lengths, "ab" then "c" would hash the same bytes as "a" then "bc".
class keyHasher {
 public:
  keyHasher() : h_(hashx::GetHashFunction("sha256")()) {}
  void writeHashField(std::string_view v) {
    char len[8];
    uint64_t n = v.size();
    // Fills the buffer from the last byte back, giving a big-endian length: 258 ends in the bytes
    // 1, 2.
    for (int i = 7; i >= 0; --i) {
      len[i] = static_cast<char>(n & 0xff);
      n >>= 8;
    }
    (void)h_->Write(std::string_view(len, 8));
    // An empty field has already added its eight zero bytes, so it still holds its place in the
    // sequence.
    if (!v.empty()) (void)h_->Write(v);
  }
  std::string hex() {
    static const char* digits = "0123456789abcdef";
    std::string sum = h_->Sum().value_or(std::string());
    std::string out;
    out.reserve(sum.size() * 2);
    // The bytes must be unsigned: a negative char would give a negative index after the shift.
    // 0xaf becomes "af".
    for (unsigned char c : sum) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<hashx::Hash> h_;
};

// The body is shared and immutable, so a reader may keep using it after the entry is replaced,
// evicted or swept.
struct memoryGetEntry {
  std::shared_ptr<const std::string> body;
  SteadyTime storedAt;
};

struct memoryListEntry {
  std::shared_ptr<const std::vector<std::string>> items;
  SteadyTime storedAt;
};

class memoryCache;

// Buffers items without a lock, so nothing is visible to readers before Commit. Owning a share of
// the cache keeps it alive as long as the writer is.
class memoryListWriter final : public ListWriter {
 public:
  memoryListWriter(std::shared_ptr<memoryCache> cache, std::string key) : cache_(std::move(cache)), key_(std::move(key)) {}
  // Marks the writer finalized, which turns a later Commit into a successful no-op that stores
  // nothing.
  void Abort() override {
    if (finalized_) return;
    finalized_ = true;
    items_.clear();
  }
  Result<void> Commit() override;
  Result<void> WriteItem(std::string_view item) override {
    if (finalized_) return Fail(ErrWriterFinalized);
    items_.emplace_back(item);
    return Ok();
  }

 private:
  std::shared_ptr<memoryCache> cache_;
  std::string key_;
  std::vector<std::string> items_;
  bool finalized_ = false;
};

// Instances must be owned by a shared_ptr, because OpenListWriter calls shared_from_this. The
// clock is held by reference and has to outlive the cache.
class memoryCache final : public Cache, public std::enable_shared_from_this<memoryCache> {
 public:
  memoryCache(int max, Duration maxAge, Duration interval, Clock& clock)
      : max_(max), maxAge_(maxAge), interval_(interval), clock_(clock) {
    gets_.reserve(static_cast<size_t>(max / 2));
    lists_.reserve(static_cast<size_t>(max / 2));
    stop_ = WithCancel(WithClock(Background(), clock_));
  }
  ~memoryCache() override { (void)Close(); }

  void start() {
    // The sweeper holds no reference to the cache beyond its life: Close
    // (run at the latest by the destructor) joins it.
    // Without a thread expired entries stay until Close.
    auto t = StartThread("the Kubernetes cache's sweeper", [this] {
      SteadyTime next = SteadyAfter(clock_.Steady(), interval_);
      while (clock_.SleepUntil(next, stop_)) {
        cleanExpired();
        sweeps_.fetch_add(1);
        // Counts from the previous due time, not from now, so a slow sweep doesn't shift the
        // schedule, and a clock that jumps several intervals gets one sweep for each.
        next = SteadyAfter(next, interval_);
      }
    });
    if (t) cleaner_ = std::move(*t);
  }

  Result<void> Close() override {
    std::call_once(closeOnce_, [this] {
      // Cancel has to come before join, since the sweeper leaves its loop only when the sleep
      // reports a stop. The tables are not cleared, so lookups still work after Close.
      stop_.Cancel();
      if (cleaner_.joinable()) cleaner_.join();
    });
    return Ok();
  }

  GetResult GetItem(const GetKey& key, Duration ttl) override {
    std::string h = hashGetKey(key);
    memoryGetEntry e;
    {
      std::shared_lock lock(mu_);
      auto it = gets_.find(h);
      if (it == gets_.end()) return {nullptr, Duration::zero(), LookupStatus::LookupMiss};
      e = it->second;
    }
    Duration age = clock_.Steady() - e.storedAt;
    // An age equal to the ttl is still a hit. A stale entry stays in place, so a later call with a
    // longer ttl can return it.
    if (age > ttl) return {nullptr, age, LookupStatus::LookupStale};
    return {std::move(e.body), age, LookupStatus::LookupHit};
  }

  Result<std::unique_ptr<ListWriter>> OpenListWriter(const ListKey& key) override {
    return std::unique_ptr<ListWriter>(std::make_unique<memoryListWriter>(shared_from_this(), hashListKey(key)));
  }

  void PutItem(const GetKey& key, std::string_view body) override {
    std::string h = hashGetKey(key);
    // The copy is made before taking the lock to keep the exclusive section short.
    auto copy = std::make_shared<const std::string>(body);
    std::unique_lock lock(mu_);
    // Replacing a present key doesn't grow the table, so only a new key may push something out.
    if (!gets_.count(h)) enforceCapLocked();
    gets_[h] = {std::move(copy), clock_.Steady()};
  }

  ReplayResult ReplayList(const ListKey& key, Duration ttl, const std::function<void(Duration)>& on_hit,
                          const std::function<std::optional<Error>(std::string_view)>& consume) override {
    std::string h = hashListKey(key);
    memoryListEntry e;
    {
      std::shared_lock lock(mu_);
      auto it = lists_.find(h);
      if (it == lists_.end()) return {LookupStatus::LookupMiss, Duration::zero(), std::nullopt};
      e = it->second;
    }
    Duration age = clock_.Steady() - e.storedAt;
    if (age > ttl) return {LookupStatus::LookupStale, age, std::nullopt};
    // Both callbacks run with no lock held, so they may call back into the cache. The local shared
    // pointer keeps the items valid even if the entry is removed meanwhile.
    if (on_hit) on_hit(age);
    for (const auto& item : *e.items) {
      // The consumer's error ends the replay but the status remains a hit, so callers must check
      // both.
      if (auto err = consume(item)) return {LookupStatus::LookupHit, age, std::move(err)};
    }
    return {LookupStatus::LookupHit, age, std::nullopt};
  }

  void storeList(const std::string& h, std::vector<std::string> items) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(items));
    std::unique_lock lock(mu_);
    if (!lists_.count(h)) enforceCapLocked();
    lists_[h] = {std::move(shared), clock_.Steady()};
  }

  MemoryCacheSettings settings() const { return {max_, maxAge_, interval_, sweeps_.load()}; }

 private:
  // Needs mu_ held exclusively. Makes room for one entry by removing one from the larger table, or
  // from the LIST table on a tie. With a cap of 2 and two GETs, a GET goes; with one of each, the
  // LIST goes. The victim is whichever entry iteration yields first, not the oldest.
  void enforceCapLocked() {
    if (static_cast<int64_t>(gets_.size() + lists_.size()) < max_) return;
    if (gets_.size() > lists_.size()) {
      gets_.erase(gets_.begin());
    } else if (!lists_.empty()) {
      lists_.erase(lists_.begin());
    }
  }

  void cleanExpired() {
    std::unique_lock lock(mu_);
    SteadyTime now = clock_.Steady();
    // The comparison is strict, so an entry exactly maxAge_ old survives until a later sweep.
    auto expired = [&](SteadyTime storedAt) { return now - storedAt > maxAge_; };
    std::erase_if(gets_, [&](const auto& kv) { return expired(kv.second.storedAt); });
    std::erase_if(lists_, [&](const auto& kv) { return expired(kv.second.storedAt); });
  }

  const int max_;
  const Duration maxAge_;
  const Duration interval_;
  Clock& clock_;
  std::shared_mutex mu_;  // guards gets_ and lists_
  std::unordered_map<std::string, memoryGetEntry> gets_;
  std::unordered_map<std::string, memoryListEntry> lists_;
  Context stop_;
  std::atomic<int64_t> sweeps_{0};
  std::once_flag closeOnce_;
  std::jthread cleaner_;
};

// Defined after memoryCache because it needs the complete type. Committing with no items stores an
// empty list, which later replays as a hit.
Result<void> memoryListWriter::Commit() {
  if (finalized_) return Ok();
  finalized_ = true;
  cache_->storeList(key_, std::move(items_));
  items_.clear();
  return Ok();
}

}  // namespace

// The field order is part of the key: changing it changes the hash of nearly every request.
std::string hashGetKey(const GetKey& k) {
  keyHasher h;
  for (const std::string* f : {&k.ServerURL, &k.Namespace, &k.Kind, &k.APIVersion, &k.Name, &k.Accept, &k.IdentityHash})
    h.writeHashField(*f);
  return h.hex();
}

std::string hashListKey(const ListKey& k) {
  keyHasher h;
  // A named local, because the loop below takes its address. The limit is hashed as decimal text,
  // so -3 and 3 differ.
  const std::string limit = std::to_string(k.Limit);
  for (const std::string* f :
       {&k.ServerURL, &k.Kind, &k.APIVersion, &k.Namespace, &k.Accept, &limit, &k.NormalizedQuery, &k.IdentityHash})
    h.writeHashField(*f);
  return h.hex();
}

// Replaces non-positive settings with defaults. A 2-minute maxAge gives a 30-second interval; a
// maxAge under four clock ticks divides to zero, so the fallback of 60 seconds applies.
std::shared_ptr<Cache> NewMemoryCache(int max, Duration maxAge, Duration interval, Clock& clock) {
  if (max <= 0) max = kDefaultCacheMax;
  if (maxAge <= Duration::zero()) maxAge = kDefaultCacheMaxAge;
  if (interval <= Duration::zero()) interval = maxAge / 4;
  if (interval <= Duration::zero()) interval = kFallbackSweep;
  auto c = std::make_shared<memoryCache>(max, maxAge, interval, clock);
  c->start();
  return c;
}

MemoryCacheSettings SettingsOf(const Cache& cache) {
  // Any other Cache implementation yields default-constructed settings instead of an error.
  const auto* m = dynamic_cast<const memoryCache*>(&cache);
  return m ? m->settings() : MemoryCacheSettings{};
}

// The counters are loaded one by one, so updates made meanwhile may show in some values and not in
// others. The values are positional and must follow the field order of CacheStats.
CacheStats statsOf(const cacheCounters& c) {
  return {c.discoveryHits.load(), c.discoveryMisses.load(), c.listHits.load(), c.listMisses.load(),
          c.listStale.load(),     c.getHits.load(),         c.getMisses.load(), c.getStale.load()};
}

cacheMetrics::cacheMetrics(const std::string& prefix, const std::string& cluster)
    : hits_(metrics::Factory(prefix).NewCounterVec(
          "cache_hits_total",
          "Cache-layer hits since process start, labelled by layer (discovery|list|get) and cluster. Fleet-aggregate "
          "view; pair with cache_misses_total for hit-rate dashboards.",
          {"layer", "cluster"})),
      misses_(metrics::Factory(prefix).NewCounterVec(
          "cache_misses_total", "Cache-layer misses since process start, labelled by layer (discovery|list|get) and cluster.",
          {"layer", "cluster"})),
      evictions_(metrics::Factory(prefix).NewCounterVec(
          "cache_evictions_total",
          "Cache entries removed by the sweeper since process start, labelled by layer (discovery|list|get) and reason "
          "(expired|size_cap|count_cap|clear_all).",
          {"layer", "reason"})),
      bytes_(metrics::Factory(prefix).GetGauge("cache_bytes",
                                               "Current total disk usage of the cache directory in bytes, sampled at "
                                               "sweep time. Zero when caching is disabled or the sweep hasn't run yet.")),
      cluster_(cluster.empty() ? "unknown" : cluster) {}

// Label values are matched by position, so layer comes first, as in the constructor's label list.
void cacheMetrics::recordHit(std::string_view layer) const { hits_.WithLabels({layer, cluster_})->Increment(); }
void cacheMetrics::recordMiss(std::string_view layer) const { misses_.WithLabels({layer, cluster_})->Increment(); }

std::shared_ptr<cacheMetrics> newCacheMetrics(const std::string& prefix, const std::string& cluster) {
  return std::make_shared<cacheMetrics>(prefix, cluster);
}

}  // namespace quorvand::core::kubernetes::api
