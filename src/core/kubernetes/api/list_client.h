// listClient: the working core of a Kubernetes API client: GET of one
// object and paged LIST of a collection, both optionally served from the
// response cache, and the opening of watch streams (watch.h).
//
//   auto lc = api::newListClientWithMetrics(*http, cfg, api::newListClientMetrics(cfg.MetricsPrefix));
//   nlohmann::json pod;
//   auto err = lc->GetItem(ctx, {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1", .Name = "web-0"}, pod);
//   auto rv = lc->List(ctx, req, [](std::string_view item) -> std::optional<core::Error> { ...; return std::nullopt; });
//
// Request paths come from the plural that discovery gives (discovery.h).
// LIST objects are never decoded: each is handed over as its raw JSON text.
// Neither operation retries: transport errors and error statuses (403, 404,
// 410) come back as the HTTP client gave them. Safe from any number of
// threads; the HTTP client must outlive the list client (see keepAlive).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/kubernetes/api/cache.h"
#include "core/kubernetes/api/config.h"
#include "core/kubernetes/api/discovery.h"
#include "core/kubernetes/api/metrics.h"
#include "core/kubernetes/api/smart_watch.h"
#include "core/kubernetes/api/watch.h"
#include "core/kubernetes/api/watch_list_support.h"

namespace quorvand::core::kubernetes::api {

// "kubernetes/api: the list does not end": a paged list whose server
// repeated a continue token, or gave 16 pages in a row that brought no new
// object (none at all, or only objects the list had already handed over).
// Returned wrapped, with what the list met, and warned as it happens.
extern const Error ErrListDoesNotEnd;
// "kubernetes/api: the list is too large": the objects a list handed over
// passed its memory bound (ListRequest::MaxBytes). Returned wrapped, with
// what the server sent, and warned as it happens.
extern const Error ErrListTooLarge;

// Query parameters: each name with its values, sent sorted by name.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The most objects a list with this query plausibly holds: 150,000 (the
// largest cluster's pods), or 30,000 for the pods of one node (a
// spec.nodeName field selector). A server's first page that says more
// remain (remainingItemCount) raises it for that list, to 1,000,000 at
// most, unless the list has a selector (a real API server counts no such
// list, so such a count is not believed). Past them, and past the full pages they need plus 16 short ones,
// the list's pages are fetched one at a time under the back-off's delays:
// it goes on slowly, it is not refused.
size_t listPlausibleObjects(const QueryValues& query);
// The most a server's count raises what a list plausibly holds.
inline constexpr size_t kListPlausibleMost = 1000000;

// The memory bound of one list: each object handed over is charged its
// bytes as received and kListObjectCharge for the record its caller keeps
// of it. 512 MiB for the pods of one node (30,000 pods of up to 16 KiB),
// 2 GiB for lists of a whole cluster.
inline constexpr int64_t kListObjectCharge = 1024;
inline constexpr int64_t kNodeListMaxBytes = int64_t{512} << 20;
inline constexpr int64_t kListMaxBytes = int64_t{2} << 30;
int64_t listMaxBytes(const QueryValues& query);

struct GetItemRequest {
  std::string Namespace = {};
  std::string Kind = {};
  std::string APIVersion = {};
  std::string Name = {};
  std::string Accept = {};
  Duration CacheTTL{};  // 0: the client's DefaultCacheTTL; below 0: never cached
  CacheInfo* Info = nullptr;
};

struct ListRequest {
  std::string Namespace = {};
  std::string Kind = {};
  std::string APIVersion = {};
  QueryValues Query = {};
  std::string Accept = {};
  int Limit = 0;        // most objects handed over; 0 or below: all
  Duration CacheTTL{};  // 0 or below: never cached
  CacheInfo* Info = nullptr;
  // The caller paces its lists: a 429 or 503 fails the list at once, its
  // "Retry-After" kept in the error (httpx::RetryAfterOf), not waited here.
  bool NoRetryAfterWait = false;
  // The memory bound of this list (see kListObjectCharge): 0, that of its
  // query (listMaxBytes); below 0, none, for a caller that keeps nothing
  // of the objects it is handed (the watch buffer bounds what waits).
  int64_t MaxBytes = 0;
};

// Receives one listed object as raw JSON; an error stops the listing.
using ItemFunc = std::function<std::optional<Error>(std::string_view item)>;

// The query in its encoded form ("a=1&b=x+y"), names sorted.
std::string encodeQuery(const QueryValues& q);
// The query without paging and version parameters, values sorted, encoded.
std::string normalizedQuery(const QueryValues& q);
// One path segment escaped ("a/b" -> "a%2Fb").
std::string escapePathSegment(std::string_view s);

class listClient : public std::enable_shared_from_this<listClient> {
 public:
  listClient(httpx::ClientBase& http, Config conf, std::shared_ptr<discoveryRegistry> discovery,
             std::shared_ptr<watchListSupport> watchList, std::shared_ptr<listClientMetrics> metrics);

  // Fetches one object and decodes it (lenient rules: member names of any
  // case through jsonx::FindMember, the last repeated member wins).
  Result<void> GetItem(const Context& ctx, const GetItemRequest& req, nlohmann::json& dest);
  // GetItem's body, undecoded: a cache hit hands out the cached bytes
  // themselves (never changed), so the caller can keep what it decodes
  // from them for as long as it gets the same pointer back.
  Result<std::shared_ptr<const std::string>> GetItemBody(const Context& ctx, const GetItemRequest& req);
  // Hands every object to fn, page by page; the listing's resourceVersion
  // (the last page's; empty for a cache hit or a failure part-way). Pages
  // past what the list plausibly needs (listPlausibleObjects) wait, one
  // after the other, from WatchReconnectBackoffMin doubling to
  // WatchReconnectBackoffMax on ctx's clock; a list whose pages bring new
  // objects goes on however long it takes. A list that does not end fails
  // with ErrListDoesNotEnd (a repeated continue token, 16 pages in a row
  // without a new object), one past its memory bound with ErrListTooLarge;
  // either is warned, and the objects handed over before stay handed over.
  Result<std::string> List(const Context& ctx, const ListRequest& req, const ItemFunc& fn);
  std::pair<std::string, bool> Plural(const Context& ctx, std::string_view apiVersion, std::string_view kind);

  // Starts the list-then-watch engine for req (smart_watch.h); never fails:
  // failures to list or watch come through Next.
  std::unique_ptr<WatchResponse> Watch(const Context& ctx, const WatchRequest& req);

  // Opens a watch of the collection: "watch=1" is added to a copy of query.
  // With a "timeoutSeconds" lifetime the client-level timeout is off, the
  // response headers must come within RequestTimeout (30 s when 0), and the
  // request is ended 60 s after the lifetime at the latest.
  Result<std::unique_ptr<WatchResponse>> openWatch(const Context& ctx, std::string_view ns, std::string_view kind,
                                                   std::string_view apiVersion, const QueryValues& query,
                                                   std::string_view accept);

  // The collection path of kind in apiVersion (and namespace); fails with
  // "kubernetes/api: invalid apiVersion %q" and the like before any request.
  Result<std::string> getListUrl(const Context& ctx, std::string_view ns, std::string_view kind,
                                 std::string_view apiVersion);

  const Config& conf() const { return conf_; }
  const std::shared_ptr<listClientMetrics>& metrics() const { return metrics_; }
  watchListSupport* watchList() const { return watchList_.get(); }
  // A list client of the same HTTP client, discovery, streamed-list state and
  // request metrics with conf of its own (its own counters and cache metrics).
  std::shared_ptr<listClient> shared(Config conf) const {
    auto lc = std::make_shared<listClient>(http_, std::move(conf), discovery_, watchList_, metrics_);
    lc->owner_ = owner_;
    return lc;
  }
  httpx::ClientBase& http() const { return http_; }
  // Keeps owner (what holds the HTTP client) alive as long as this list
  // client and every list client shared() from it: a watch response holds
  // its list client, and may outlive the Client that made it.
  void keepAlive(std::shared_ptr<void> owner) { owner_ = std::move(owner); }
  CacheStats cacheStats() const { return statsOf(*counters_); }

 private:
  friend std::shared_ptr<listClient> newListClientWithMetrics(httpx::ClientBase&, Config,
                                                              std::shared_ptr<listClientMetrics>, Clock&);
  struct page {
    std::string cont, resourceVersion;
    size_t items = 0;
    std::optional<size_t> remaining;  // the server's remainingItemCount
    std::optional<Error> err;  // the item callback's, which stopped the page
  };
  Result<std::string> fetchGetItem(const Context& ctx, const GetItemRequest& req, const std::string& op);
  Result<page> listOnePage(const Context& ctx, const ListRequest& req, QueryValues query, const ItemFunc& fn);
  void countLookup(std::string_view layer, LookupStatus st);

  std::shared_ptr<void> owner_;  // declared first: released last
  httpx::ClientBase& http_;
  Config conf_;
  std::shared_ptr<discoveryRegistry> discovery_;
  std::shared_ptr<watchListSupport> watchList_;
  std::shared_ptr<listClientMetrics> metrics_;
  std::shared_ptr<cacheCounters> counters_;
  std::shared_ptr<cacheMetrics> cacheMetrics_;
};

// A list client with its own discovery registry, cache counters and metrics.
std::shared_ptr<listClient> newListClientWithMetrics(httpx::ClientBase& http, Config conf,
                                                     std::shared_ptr<listClientMetrics> metrics,
                                                     Clock& clock = RealClock());

}  // namespace quorvand::core::kubernetes::api
