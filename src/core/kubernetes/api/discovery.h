// discoveryRegistry: the plural path segment of a kind ("Pod" -> "pods"),
// asked of the API server's discovery endpoint of its group/version and
// kept per group/version (DiscoveryTTL, 5 min by default; failures 30 s).
//
//   api::discoveryRegistry reg(*httpClient, cfg);
//   auto [plural, discovered] = reg.Plural(ctx, "apps/v1", "Deployment");
//
// Plural never fails: when discovery cannot answer (network, status, body,
// a kind it does not list) it answers an English plural and false. One
// request per group/version is in flight at a time; everyone else waits for
// it. A fetch whose own context ended is handed to the waiters but never
// kept, so the next caller asks again. A 4xx failure is warned about once
// per registry. Safe from any number of threads; the HTTP client must
// outlive the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/kubernetes/api/cache.h"
#include "core/kubernetes/api/config.h"
#include "core/kubernetes/api/discovery_store.h"
#include "core/metrics/vec.h"
#include "core/signal.h"

namespace quorvand::core::kubernetes::api {

inline constexpr Duration kDiscoveryNegativeTTL = std::chrono::seconds(30);

// The English plural of a kind, lower-cased: analysis -> analyses,
// ingress -> ingresses, policy -> policies, gateway -> gateways.
std::string getPlural(std::string_view kind);

// True when err is, or wraps, a cancelled or expired context.
bool isContextError(const Error& err);

struct discoveryCacheEntry {
  std::map<std::string, Resource> table;  // name, lower-cased kind, singular, short names
  std::vector<Resource> resources;
  WallTime fetchedAt{};
  std::optional<Error> err;
  SteadyTime expiresAt{};
};

// The resource table of a discovery answer: subresources ("pods/status")
// left out; later resources win.
std::map<std::string, Resource> buildResourceTable(const std::vector<Resource>& resources);

// The resources of a discovery document (the JSON text of an
// APIResourceList), strictly decoded, with Group and Version set from
// groupVersion.
Result<std::vector<Resource>> decodeResourceList(std::string_view json_text, std::string_view groupVersion);

class discoveryRegistry {
 public:
  // cfg's DiscoveryTTL (5 min when zero), MaxResponseBytes, MetricsPrefix
  // ("kubernetes_api" when empty), ServerURL and DiscoveryDiskCacheDir (a
  // disk store shared between processes when set) are used; clock measures
  // freshness.
  discoveryRegistry(httpx::ClientBase& http, const Config& cfg, Clock& clock = RealClock());

  // The counters and metrics that count disk-store look-ups (optional;
  // attach before the first Plural).
  void setCounters(cacheCounters* counters) { counters_ = counters; }
  void setCacheMetrics(std::shared_ptr<cacheMetrics> m) { cacheMetrics_ = std::move(m); }

  // The plural of kind in apiVersion and whether discovery answered it.
  std::pair<std::string, bool> Plural(const Context& ctx, std::string_view apiVersion, std::string_view kind);

 private:
  struct discoveryFlight {
    Signal done;
    std::shared_ptr<const discoveryCacheEntry> entry;  // written before done closes
  };
  using EntryPtr = std::shared_ptr<const discoveryCacheEntry>;

  Result<EntryPtr> lookup(const Context& ctx, const std::string& groupVersion);
  Result<std::vector<Resource>> fetchDiscovery(const Context& ctx, const std::string& groupVersion);
  Result<EntryPtr> publishDiscoveryResult(const std::string& groupVersion, Result<std::vector<Resource>> fetched,
                                          WallTime fetchedAt, const std::shared_ptr<discoveryFlight>& flight);
  void maybeWarnDiscoveryFailure(const Error& err);
  void recordDiskLookup(bool hit);

  httpx::ClientBase& http_;
  std::string metricsPrefix_;
  Duration ttl_;
  int64_t maxResponseBytes_;
  Clock& clock_;
  std::mutex mu_;  // guards cache_ and inFlight_
  std::map<std::string, EntryPtr, std::less<>> cache_;
  std::map<std::string, std::shared_ptr<discoveryFlight>, std::less<>> inFlight_;
  std::string serverHash_;
  std::once_flag warnOnce_;
  std::optional<diskDiscoveryStore> disk_;
  cacheCounters* counters_ = nullptr;
  std::shared_ptr<cacheMetrics> cacheMetrics_;
  metrics::CounterVec hits_, negativeHits_, misses_, diskHits_, errors_, fallbacks_;
};

}  // namespace quorvand::core::kubernetes::api
