/*
 * Answers which plural path segment belongs to a Kubernetes kind, using the API server's resource
 * list for the group/version and falling back to spelling rules. Plural calls lookup, which tries
 * the in-memory cache, then joins a fetch already running, and otherwise elects its caller to load
 * from disk or fetch over HTTP. publishDiscoveryResult ends that election: it builds the entry,
 * caches it where allowed, and wakes the waiters. mu_ is released during disk and network work,
 * and published entries are immutable, so they are read without it.
 */
#include "core/kubernetes/api/discovery.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/httpx/response.h"
#include "core/kubernetes/api/decode.h"
#include "core/log/logger.h"

namespace quorvand::core::kubernetes::api {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The patterns expect lower-case words. getPlural has to try "is" first, since "es" would match
// those words too through its s.
struct pluralRules {
  RE2 is{"is$"};
  RE2 es{"(s|sh|ch|x|z|o)$"};
  RE2 ies{"[^aeyuio]y$"};
};

// Compiled once on first use and then shared; C++ makes the initialisation of a local static
// thread-safe.
const pluralRules& rules() {
  static const pluralRules r;
  return r;
}

Error decodeError(const std::string& what) { return Error("json: " + what); }

Result<std::string> stringMember(const nlohmann::json& v, const char* name) {
  if (!v.is_string()) return Fail(decodeError(std::string("cannot unmarshal ") + v.type_name() + " into " + name));
  return v.get<std::string>();
}

// Null counts as an empty list, but a null or other non-string element fails the whole list.
Result<std::vector<std::string>> stringList(const nlohmann::json& v, const char* name) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(decodeError(std::string("cannot unmarshal ") + v.type_name() + " into " + name));
  for (const auto& s : v) {
    auto str = stringMember(s, name);
    if (!str) return Fail(str.error());
    out.push_back(std::move(*str));
  }
  return out;
}

// The group is what precedes the first slash: apps/v1 gives apps and v1, while v1 has no slash and
// gives an empty group.
void setGroupVersion(std::vector<Resource>& resources, std::string_view groupVersion) {
  size_t slash = groupVersion.find('/');
  std::string group = slash == std::string_view::npos ? "" : std::string(groupVersion.substr(0, slash));
  std::string version(slash == std::string_view::npos ? groupVersion : groupVersion.substr(slash + 1));
  for (auto& r : resources) {
    r.Group = group;
    r.Version = version;
  }
}

constexpr std::string_view kHitHelp =
    "Positive-cache hits on the Kubernetes API discovery cache (apiVersion's resource table is fresh).";
constexpr std::string_view kNegativeHelp =
    "Negative-cache hits on the Kubernetes API discovery cache (apiVersion previously failed and the failure is still "
    "within its TTL).";
constexpr std::string_view kMissHelp =
    "Cache misses on the Kubernetes API discovery cache; this caller is the elected fetcher and others wait on its "
    "result.";
constexpr std::string_view kDiskHitHelp = "Cross-process disk-cache hits on the Kubernetes API discovery cache.";
constexpr std::string_view kDiscoveryErrorsHelp =
    "Failed Kubernetes API discovery fetches; the failure is cached for discoveryNegativeTTL before retry, and Plural() "
    "falls back to the regex pluralization heuristic.";
constexpr std::string_view kFallbackHelp =
    "Calls to Plural() that did not get an answer from discovery (either discovery failed, or the Kind was not in the "
    "resource table) and fell back to the regex pluralization heuristic.";

}  // namespace

// Works on the lower-cased kind and the first match wins: Analysis drops "is" and gains "es"
// (analyses), Ingress gains "es", Policy swaps y for "ies", and Gateway, with a vowel before its
// y, just gains s.
std::string getPlural(std::string_view kind) {
  std::string word = lower(kind);
  const auto& r = rules();
  if (RE2::PartialMatch(word, r.is)) return word.substr(0, word.size() - 2) + "es";
  if (RE2::PartialMatch(word, r.es)) return word + "es";
  if (RE2::PartialMatch(word, r.ies)) return word.substr(0, word.size() - 1) + "ies";
  return word + "s";
}

bool isContextError(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

std::map<std::string, Resource> buildResourceTable(const std::vector<Resource>& resources) {
  std::map<std::string, Resource> table;
  for (const auto& r : resources) {
    // A subresource such as pods/status can carry the same kind as its parent; if kept, it could
    // overwrite the kind's key and Plural would return a name with a slash in it.
    if (r.Name.find('/') != std::string::npos) continue;
    table[r.Name] = r;
    // Plural looks kinds up in lower case, so this key must be lowered as well. A Pod resource
    // named pods with short name po ends up under pods, pod and po.
    table[lower(r.Kind)] = r;
    if (!r.SingularName.empty()) table[r.SingularName] = r;
    for (const auto& s : r.ShortNames) table[s] = r;
  }
  return table;
}

Result<std::vector<Resource>> decodeResourceList(std::string_view json_text, std::string_view groupVersion) {
  auto doc = decodeJSON(json_text, DecodeMode::kStrict);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(decodeError(std::string("cannot unmarshal ") + doc->type_name() + " into Go value"));
  std::vector<Resource> out;
  auto it = doc->find("resources");
  // A missing or null resources member is a success with no resources, not an error, so kinds
  // looked up in the resulting table use the spelling fallback.
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(decodeError(std::string("cannot unmarshal ") + it->type_name() + " into resources"));
  for (const auto& item : *it) {
    if (!item.is_object()) return Fail(decodeError(std::string("cannot unmarshal ") + item.type_name() + " into Resource"));
    Resource r;
    // Unknown members are skipped and absent ones keep the Resource defaults, while a known member
    // of the wrong type fails the whole document instead of yielding a partial list.
    for (const auto& [key, v] : item.items()) {
      if (key == "name" || key == "singularName" || key == "kind") {
        auto s = stringMember(v, key.c_str());
        if (!s) return Fail(s.error());
        (key == "name" ? r.Name : key == "kind" ? r.Kind : r.SingularName) = std::move(*s);
      } else if (key == "namespaced") {
        if (!v.is_boolean()) return Fail(decodeError(std::string("cannot unmarshal ") + v.type_name() + " into namespaced"));
        r.Namespaced = v.get<bool>();
      } else if (key == "shortNames" || key == "verbs") {
        auto l = stringList(v, key.c_str());
        if (!l) return Fail(l.error());
        (key == "verbs" ? r.Verbs : r.ShortNames) = std::move(*l);
      }
    }
    out.push_back(std::move(r));
  }
  setGroupVersion(out, groupVersion);
  return out;
}

// The counters are built from metricsPrefix_, which works because the class declares it ahead of
// them and members initialise in declaration order.
discoveryRegistry::discoveryRegistry(httpx::ClientBase& http, const Config& cfg, Clock& clock)
    : http_(http),
      metricsPrefix_(cfg.MetricsPrefix.empty() ? std::string(kDefaultMetricsPrefix) : cfg.MetricsPrefix),
      ttl_(cfg.DiscoveryTTL == Duration::zero() ? kDefaultDiscoveryTTL : cfg.DiscoveryTTL),
      maxResponseBytes_(cfg.MaxResponseBytes),
      clock_(clock),
      serverHash_(hashServerURL(cfg.ServerURL)),
      hits_(metrics::Factory(metricsPrefix_).NewCounterVec("http_client_discovery_cache_hit", kHitHelp, {"apiVersion"})),
      negativeHits_(metrics::Factory(metricsPrefix_)
                        .NewCounterVec("http_client_discovery_cache_hit_negative", kNegativeHelp, {"apiVersion"})),
      misses_(
          metrics::Factory(metricsPrefix_).NewCounterVec("http_client_discovery_cache_miss", kMissHelp, {"apiVersion"})),
      diskHits_(metrics::Factory(metricsPrefix_)
                    .NewCounterVec("http_client_discovery_disk_hit", kDiskHitHelp, {"apiVersion"})),
      errors_(
          metrics::Factory(metricsPrefix_).NewCounterVec("http_client_discovery_errors", kDiscoveryErrorsHelp, {"apiVersion"})),
      fallbacks_(metrics::Factory(metricsPrefix_)
                     .NewCounterVec("http_client_discovery_plural_fallback", kFallbackHelp, {"apiVersion"})) {
  if (!cfg.DiscoveryDiskCacheDir.empty()) disk_.emplace(cfg.DiscoveryDiskCacheDir, ttl_, clock_);
}

// Lower-casing apiVersion lets differently cased spellings share one cache entry and metric label.
// A lookup error and a kind absent from a good table both count as fallbacks, but only the error
// can lead to a warning.
std::pair<std::string, bool> discoveryRegistry::Plural(const Context& ctx, std::string_view apiVersion,
                                                       std::string_view kind) {
  std::string gv = lower(apiVersion);
  auto entry = lookup(ctx, gv);
  if (!entry) {
    maybeWarnDiscoveryFailure(entry.error());
    fallbacks_.WithLabels({gv})->Increment();
    return {getPlural(kind), false};
  }
  auto it = (*entry)->table.find(lower(kind));
  if (it != (*entry)->table.end()) return {it->second.Name, true};
  fallbacks_.WithLabels({gv})->Increment();
  return {getPlural(kind), false};
}

// Returns a fresh entry or the failure it records, and lets one caller per gv do the loading. The
// last cache check, the search of inFlight_ and the registration of a new flight happen under one
// hold of mu_, so two callers cannot both become the fetcher.
Result<discoveryRegistry::EntryPtr> discoveryRegistry::lookup(const Context& ctx, const std::string& gv) {
  std::unique_lock lock(mu_);
  // Needs mu_ held. An empty optional means absent or expired, whereas a cached failure comes back
  // as a filled optional holding an error. An entry already counts as expired at the exact instant
  // of expiresAt.
  auto fresh = [&](bool count) -> std::optional<Result<EntryPtr>> {
    auto it = cache_.find(gv);
    if (it == cache_.end() || clock_.Steady() >= it->second->expiresAt) return std::nullopt;
    EntryPtr e = it->second;
    if (e->err) {
      if (count) negativeHits_.WithLabels({gv})->Increment();
      return Result<EntryPtr>(Fail(*e->err));
    }
    if (count) hits_.WithLabels({gv})->Increment();
    return Result<EntryPtr>(e);
  };
  if (auto r = fresh(true)) return *r;
  while (true) {
    auto f = inFlight_.find(gv);
    if (f == inFlight_.end()) break;
    std::shared_ptr<discoveryFlight> flight = f->second;
    lock.unlock();
    // Any result but 0 means this caller's context ended first; the flight itself goes on for the
    // others.
    if (WaitAny({flight->done}, ctx) != 0) return Fail(ctx.Err().value_or(ErrCanceled));
    // Read without mu_, because entry is written before done closes and is not changed afterwards.
    const EntryPtr& got = flight->entry;
    if (got->err && isContextError(*got->err) && !ctx.Done()) {
      // The fetcher's caller gave up, not this one: look again, and fetch
      // ourselves when nobody else has started.
      lock.lock();
      // Another caller may have published while the lock was free. Passing false keeps this second
      // look out of the hit counters.
      if (auto r = fresh(false)) return *r;
      continue;
    }
    if (got->err) return Fail(*got->err);
    return got;
  }
  auto flight = std::make_shared<discoveryFlight>();
  // From here this caller owes the waiters a result. An exit that skips publishDiscoveryResult
  // would leave the flight registered, and callers would wait on it until their own contexts end.
  inFlight_[gv] = flight;
  lock.unlock();
  misses_.WithLabels({gv})->Increment();
  if (disk_) {
    discoveryLoad stored = disk_->load(serverHash_, gv);
    recordDiskLookup(stored.hit);
    if (stored.hit) {
      diskHits_.WithLabels({gv})->Increment();
      return publishDiscoveryResult(gv, std::move(stored.resources), stored.modTime, flight);
    }
  }
  auto fetched = fetchDiscovery(ctx, gv);
  // Only successful fetches reach the disk, and the write is done before the waiters are woken.
  if (fetched && disk_) disk_->store(serverHash_, gv, *fetched);
  return publishDiscoveryResult(gv, std::move(fetched), clock_.Now(), flight);
}

Result<std::vector<Resource>> discoveryRegistry::fetchDiscovery(const Context& ctx, const std::string& gv) {
  // The core group lives under /api and named groups under /apis: v1 maps to /api/v1, apps/v1 to
  // /apis/apps/v1.
  std::string path = gv == "v1" ? "/api/v1" : "/apis/" + gv;
  auto url = httpx::ParseURL(path);
  if (!url) return Fail(url.error());
  httpx::ClientRequest req;
  req.Method = "GET";
  req.Context = ctx;
  req.URL = *url;
  req.Retry = 0;
  req.Labels = {{"op", "discover"}, {"apiVersion", gv}};
  auto resp = http_.Do(std::move(req));
  if (!resp) return Fail(resp.error());
  auto body = readResponseBytes(**resp, maxResponseBytes_);
  // Closed before the read error is examined, so both outcomes release the response; a failed
  // close is logged and does not spoil a body already read.
  if (auto closed = (*resp)->Close(); !closed)
    logger().Warn().Printf("failed to close discovery response. {}", closed.error().Message());
  if (!body) return Fail(body.error());
  return decodeResourceList(*body, gv);
}

Result<discoveryRegistry::EntryPtr> discoveryRegistry::publishDiscoveryResult(
    const std::string& gv, Result<std::vector<Resource>> fetched, WallTime fetchedAt,
    const std::shared_ptr<discoveryFlight>& flight) {
  auto entry = std::make_shared<discoveryCacheEntry>();
  SteadyTime now = clock_.Steady();
  if (!fetched) {
    errors_.WithLabels({gv})->Increment();
    entry->err = fetched.error();
    // Failures get a short life: one published at 100 s on the steady clock is retried from 130 s
    // on.
    entry->expiresAt = SteadyAfter(now, kDiscoveryNegativeTTL);
  } else {
    entry->table = buildResourceTable(*fetched);
    entry->resources = std::move(*fetched);
    entry->fetchedAt = fetchedAt;
    entry->expiresAt = SteadyAfter(now, ttl_);
  }
  EntryPtr published = entry;
  {
    std::lock_guard lock(mu_);
    // A context error says only that the fetcher's caller gave up, so it reaches the current
    // waiters through the flight but is not cached.
    if (!published->err || !isContextError(*published->err)) cache_[gv] = published;
    // Removed under the same lock that stored the entry, so no caller can slip in between, find
    // neither flight nor fresh entry, and start a second fetch.
    inFlight_.erase(gv);
    flight->entry = published;
  }
  // Closing comes after the entry is set because waiters read it as soon as done closes.
  flight->done.Close();
  if (published->err) return Fail(*published->err);
  return published;
}

void discoveryRegistry::recordDiskLookup(bool hit) {
  // Both sinks are optional, and each is skipped until its setter has supplied one.
  if (counters_ != nullptr) (hit ? counters_->discoveryHits : counters_->discoveryMisses).fetch_add(1);
  if (cacheMetrics_) hit ? cacheMetrics_->recordHit("discovery") : cacheMetrics_->recordMiss("discovery");
}

// Only 4xx answers such as 403 are warned about; 5xx and network failures pass without a log line
// here. Cached failures arrive again with later Plural calls, hence the once flag.
void discoveryRegistry::maybeWarnDiscoveryFailure(const Error& err) {
  const auto* re = As<httpx::ResponseError>(err);
  if (re == nullptr || re->StatusCode < 400 || re->StatusCode > 499) return;
  std::call_once(warnOnce_, [&] {
    logger().Warn().Printf("k8s API discovery failed ({}); falling back to plural heuristic", err.Message());
  });
}

}  // namespace quorvand::core::kubernetes::api
