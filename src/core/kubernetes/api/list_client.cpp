#include "core/kubernetes/api/list_client.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/kubernetes/api/decode.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::kubernetes::api {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

// A list's pages follow continue tokens the server makes; a server (or a
// proxy) that repeats one, or keeps giving pages with nothing new, would be
// followed for ever, and the list would never end. Tokens and objects are
// remembered by their hash: a collision only ends one list early, and the
// caller lists again. A list whose pages keep bringing new objects is not
// ended for the time it takes: its memory bound ends it if it never does.
constexpr int kListMaxEmptyPages = 16;

// How many objects a list may plausibly hold, past which its pages are
// fetched slowly rather than refused: no list a real cluster holds is
// refused whatever its size, and a server that hands out new pages for
// ever is asked for them at a bounded rate (and ends at its memory bound).
// The largest cluster Kubernetes supports has 150,000 pods (and 5,000
// nodes). A list of one node's pods (a spec.nodeName field selector) holds
// what one node can: 110 running pods by default, a few hundred where the
// kubelet's maxPods is raised, and the finished pods not yet collected,
// which the default terminated-pod garbage collection lets grow to 12,500
// in a cluster, and which a node running CronJobs may keep by the tens of
// thousands where the threshold is raised. A server that says how many
// objects remain (remainingItemCount, given for lists without selectors)
// raises the bound to what its first page says, up to kListPlausibleMost:
// Events, unlike pods, may number millions in a busy cluster, but no count
// a server gives lets a list go at full speed for ever.
constexpr size_t kListPlausibleObjects = 150000;
constexpr size_t kNodeListPlausibleObjects = 30000;

bool selectsOneNode(const QueryValues& q) {
  auto it = q.find("fieldSelector");
  if (it == q.end()) return false;
  for (const auto& v : it->second) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view term = rest.substr(0, comma);
      while (!term.empty() && term.front() == ' ') term.remove_prefix(1);
      if (term.starts_with("spec.nodeName=")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool hasSelector(const QueryValues& q) {
  for (const char* name : {"fieldSelector", "labelSelector"})
    if (auto it = q.find(name); it != q.end())
      for (const auto& v : it->second)
        if (!v.empty()) return true;
  return false;
}

// Said by the item callback wrapper once Limit objects were handed over.
const Error errLimitReached = Error::Sentinel("list limit reached");

std::string lowerKind(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || (!query && (c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@'))) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An apiVersion that reaches a path is a version or group/version in the
// API's own spelling: values taken from cluster objects (owner references)
// must not steer requests to other endpoints.
bool validAPIVersion(const std::string& v) {
  static const RE2 re(
      "^([a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*/)?[a-z0-9]+$");
  return v.size() <= 316 && RE2::FullMatch(v, re);
}

std::string first(const QueryValues& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

std::string shortToken(const std::string& t) {
  if (t.empty()) return "<empty>";
  if (t.size() > 24) return t.substr(0, 24) + "\u2026";
  return t;
}

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Spans of raw JSON in a document already known to be valid.
struct rawWalker {
  std::string_view s;
  size_t i = 0;
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  void skipString() {
    for (++i; i < s.size() && s[i] != '"'; ++i)
      if (s[i] == '\\') ++i;
    ++i;
  }
  // Skips one value; returns its span.
  std::string_view value() {
    blanks();
    size_t start = i;
    if (s[i] == '"') {
      skipString();
    } else if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      do {
        char c = s[i];
        if (c == '"') {
          skipString();
          continue;
        }
        if (c == '{' || c == '[') depth++;
        if (c == '}' || c == ']') depth--;
        ++i;
      } while (depth > 0);
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' &&
             s[i] != '\t' && s[i] != '\r')
        ++i;
    }
    return s.substr(start, i - start);
  }
  // The elements of the top-level object's member `name` (an array).
  std::vector<std::string_view> arrayMember(std::string_view name) {
    std::vector<std::string_view> out;
    i = 0;
    blanks();
    if (i >= s.size() || s[i] != '{') return out;
    ++i;
    while (true) {
      blanks();
      if (i >= s.size() || s[i] == '}') return out;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      std::string_view key = value();
      blanks();
      ++i;  // ':'
      blanks();
      bool wanted = key.size() == name.size() + 2 && key.substr(1, name.size()) == name;
      if (wanted && s[i] == '[') {
        ++i;
        while (true) {
          blanks();
          if (s[i] == ']') {
            ++i;
            break;
          }
          if (s[i] == ',') {
            ++i;
            continue;
          }
          out.push_back(value());
        }
      } else {
        value();
      }
    }
  }
};

}  // namespace

const Error ErrListDoesNotEnd = Error::Sentinel("kubernetes/api: the list does not end");
const Error ErrListTooLarge = Error::Sentinel("kubernetes/api: the list is too large");

size_t listPlausibleObjects(const QueryValues& query) {
  return selectsOneNode(query) ? kNodeListPlausibleObjects : kListPlausibleObjects;
}

int64_t listMaxBytes(const QueryValues& query) { return selectsOneNode(query) ? kNodeListMaxBytes : kListMaxBytes; }

std::string escapePathSegment(std::string_view s) { return escape(s, false); }

std::string encodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += escape(k, true);
      out += '=';
      out += escape(v, true);
    }
  }
  return out;
}

std::string normalizedQuery(const QueryValues& q) {
  QueryValues kept;
  for (const auto& [k, vs] : q) {
    if (k == "limit" || k == "continue" || k == "resourceVersion" || k == "resourceVersionMatch") continue;
    auto sorted = vs;
    std::sort(sorted.begin(), sorted.end());
    kept[k] = std::move(sorted);
  }
  return encodeQuery(kept);
}

listClient::listClient(httpx::ClientBase& http, Config conf, std::shared_ptr<discoveryRegistry> discovery,
                       std::shared_ptr<watchListSupport> watchList, std::shared_ptr<listClientMetrics> metrics)
    : http_(http),
      conf_(std::move(conf)),
      discovery_(std::move(discovery)),
      watchList_(std::move(watchList)),
      metrics_(std::move(metrics)),
      counters_(std::make_shared<cacheCounters>()) {
  conf_.ApplyDefaults();
  cacheMetrics_ = newCacheMetrics(conf_.MetricsPrefix, conf_.ClusterName);
}

std::shared_ptr<listClient> newListClientWithMetrics(httpx::ClientBase& http, Config conf,
                                                     std::shared_ptr<listClientMetrics> metrics, Clock& clock) {
  conf.ApplyDefaults();
  auto reg = std::make_shared<discoveryRegistry>(http, conf, clock);
  std::shared_ptr<watchListSupport> wl;
  if (conf.WatchList) wl = std::make_shared<watchListSupport>(clock);
  auto lc = std::make_shared<listClient>(http, conf, reg, wl, std::move(metrics));
  reg->setCounters(lc->counters_.get());
  reg->setCacheMetrics(lc->cacheMetrics_);
  return lc;
}

std::pair<std::string, bool> listClient::Plural(const Context& ctx, std::string_view apiVersion,
                                                std::string_view kind) {
  return discovery_->Plural(ctx, apiVersion, kind);
}

Result<std::string> listClient::getListUrl(const Context& ctx, std::string_view ns, std::string_view kind,
                                           std::string_view apiVersion) {
  std::string version = lowerKind(apiVersion);
  if (!validAPIVersion(version)) return Fail(fmt::format("kubernetes/api: invalid apiVersion {}", text::Quote(apiVersion)));
  if (ns == "." || ns == "..") return Fail(fmt::format("kubernetes/api: invalid namespace {}", text::Quote(ns)));
  auto [plural, discovered] = discovery_->Plural(ctx, version, kind);
  if (!discovered && logger().DebugEnabled())
    logger().Debug().Printf("kubernetes/api: building URL with heuristic plural for {}/{} (discovery did not resolve {})",
                            apiVersion, kind, text::Quote(kind));
  std::string path = version == "v1" ? "/api/v1" : "/apis/" + version;
  if (!ns.empty()) path += "/namespaces/" + escapePathSegment(ns);
  path += "/" + escapePathSegment(plural);
  return path;
}

void listClient::countLookup(std::string_view layer, LookupStatus st) {
  bool get = layer == "get";
  if (st.IsHit()) {
    (get ? counters_->getHits : counters_->listHits).fetch_add(1);
    cacheMetrics_->recordHit(layer);
    return;
  }
  (get ? counters_->getMisses : counters_->listMisses).fetch_add(1);
  if (st == LookupStatus::LookupStale) (get ? counters_->getStale : counters_->listStale).fetch_add(1);
  cacheMetrics_->recordMiss(layer);
}

Result<std::string> listClient::fetchGetItem(const Context& ctx, const GetItemRequest& req, const std::string& op) {
  if (req.Name == "." || req.Name == "..")
    return Fail(fmt::format("kubernetes/api: invalid name {}", text::Quote(req.Name)));
  auto path = getListUrl(ctx, req.Namespace, req.Kind, req.APIVersion);
  if (!path) return Fail(path.error());
  auto url = httpx::ParseURL(*path + "/" + escapePathSegment(req.Name));
  if (!url) return Fail(url.error());
  httpx::ClientRequest r;
  r.Method = "GET";
  r.Context = ctx;
  r.URL = std::move(*url);
  if (!req.Accept.empty()) r.Headers.Set("Accept", req.Accept);
  r.Labels = {{"op", op}, {"apiVersion", req.APIVersion}, {"kind", req.Kind}};
  auto resp = http_.Do(std::move(r));
  if (!resp) return Fail(resp.error());
  auto body = readResponseBytes(**resp, conf_.MaxResponseBytes);
  if (auto closed = (*resp)->Close(); !closed)
    logger().Warn().Printf("failed to close response. {}", closed.error().Message());
  if (!body) {
    metrics_->recordError(op, req.APIVersion, req.Kind, errorReason::kDecode);
    return Fail(body.error());
  }
  return std::move(*body);
}

Result<void> listClient::GetItem(const Context& ctx, const GetItemRequest& req, nlohmann::json& dest) {
  Duration ttl = req.CacheTTL == Duration::zero() ? conf_.DefaultCacheTTL : req.CacheTTL;
  auto decodeInto = [&](std::string_view body) -> Result<void> {
    auto doc = decodeJSON(body, DecodeMode::kLenient);
    if (!doc) return Fail(doc.error());
    dest = std::move(*doc);
    return Ok();
  };
  if (req.Info) *req.Info = {};
  if (ttl <= Duration::zero() || !conf_.Cache) {
    auto body = fetchGetItem(ctx, req, "get_item");
    if (!body) return Fail(body.error());
    return decodeInto(*body);
  }
  GetKey key{conf_.ServerURL, req.Namespace, req.Kind, req.APIVersion, req.Name, req.Accept, ""};
  auto cached = conf_.Cache->GetItem(key, ttl);
  countLookup("get", cached.status);
  if (cached.status.IsHit()) {
    if (req.Info) *req.Info = {true, wholeSeconds(cached.age)};
    auto decoded = decodeInto(*cached.body);
    if (decoded) return decoded;
    logger().Warn().Printf("kubernetes/api: cached GET decode failed; refetching: {}", decoded.error().Message());
  }
  auto body = fetchGetItem(ctx, req, "get_item");
  if (!body) return Fail(body.error());
  conf_.Cache->PutItem(key, *body);
  if (req.Info) *req.Info = {};
  return decodeInto(*body);
}

Result<std::shared_ptr<const std::string>> listClient::GetItemBody(const Context& ctx, const GetItemRequest& req) {
  Duration ttl = req.CacheTTL == Duration::zero() ? conf_.DefaultCacheTTL : req.CacheTTL;
  if (req.Info) *req.Info = {};
  std::optional<GetKey> key;
  if (ttl > Duration::zero() && conf_.Cache) {
    key = GetKey{conf_.ServerURL, req.Namespace, req.Kind, req.APIVersion, req.Name, req.Accept, ""};
    auto cached = conf_.Cache->GetItem(*key, ttl);
    countLookup("get", cached.status);
    if (cached.status.IsHit()) {
      if (req.Info) *req.Info = {true, wholeSeconds(cached.age)};
      return cached.body;
    }
  }
  auto body = fetchGetItem(ctx, req, "get_item");
  if (!body) return Fail(body.error());
  if (key) conf_.Cache->PutItem(*key, *body);
  return std::make_shared<const std::string>(std::move(*body));
}

Result<listClient::page> listClient::listOnePage(const Context& ctx, const ListRequest& req, QueryValues query,
                                                 const ItemFunc& fn) {
  if (first(query, "limit").empty()) query["limit"] = {std::to_string(conf_.ListLimit)};
  auto path = getListUrl(ctx, req.Namespace, req.Kind, req.APIVersion);
  if (!path) return Fail(path.error());
  std::string encoded = encodeQuery(query);
  if (logger().DebugEnabled()) logger().Debug().Printf("list page request: GET {}?{}", *path, encoded);
  auto url = httpx::ParseURL(*path + "?" + encoded);
  if (!url) return Fail(url.error());
  httpx::ClientRequest r;
  r.Method = "GET";
  r.Context = ctx;
  r.URL = std::move(*url);
  if (!req.Accept.empty()) r.Headers.Set("Accept", req.Accept);
  r.NoRetryAfterWait = req.NoRetryAfterWait;
  r.Labels = {{"op", "list_page"}, {"apiVersion", req.APIVersion}, {"kind", req.Kind}};
  auto resp = http_.Do(std::move(r));
  if (!resp) return Fail(resp.error());
  auto body = readResponseBytes(**resp, conf_.MaxResponseBytes);
  if (auto closed = (*resp)->Close(); !closed)
    logger().Warn().Printf("failed to close response. {}", closed.error().Message());
  auto decodeFail = [&](Error e) -> Result<page> {
    metrics_->recordError("list_page", req.APIVersion, req.Kind, errorReason::kDecode);
    return Fail(std::move(e));
  };
  if (!body) return decodeFail(body.error());
  std::string scratch;
  std::string_view text = toValidUTF8(*body, scratch);
  auto doc = decodeJSON(text, DecodeMode::kStrict);
  if (!doc) return decodeFail(doc.error());
  if (!doc->is_object()) return decodeFail(Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into list page"));
  page p;
  if (auto md = doc->find("metadata"); md != doc->end() && !md->is_null()) {
    if (!md->is_object()) return decodeFail(Error("json: cannot unmarshal metadata"));
    // How many objects the server says follow: only a count it gives
    // raises how many the list may plausibly hold (anything else is
    // ignored, as a client that does not use it would).
    if (auto m = md->find("remainingItemCount"); m != md->end() && m->is_number_integer() && m->get<int64_t>() >= 0)
      p.remaining = static_cast<size_t>(m->get<int64_t>());
    for (const char* member : {"continue", "resourceVersion"}) {
      auto m = md->find(member);
      if (m == md->end() || m->is_null()) continue;
      if (!m->is_string()) return decodeFail(Error(std::string("json: cannot unmarshal ") + m->type_name() + " into " + member));
      (std::string_view(member) == "continue" ? p.cont : p.resourceVersion) = m->get<std::string>();
    }
  }
  auto items = doc->find("items");
  if (items != doc->end() && !items->is_null()) {
    if (!items->is_array()) return decodeFail(Error("json: cannot unmarshal items"));
    for (const auto& item : *items)
      if (!item.is_object()) return decodeFail(Error("list item is not a JSON object"));
    p.items = items->size();
    // Objects go out as the server wrote them, never re-encoded.
    rawWalker walk{text};
    for (std::string_view raw : walk.arrayMember("items")) {
      if (auto err = fn(raw)) {
        if (!Is(*err, errLimitReached))
          metrics_->recordError("list_page", req.APIVersion, req.Kind, errorReason::kHandler);
        p.err = std::move(err);
        break;
      }
    }
  }
  return p;
}

Result<std::string> listClient::List(const Context& ctx, const ListRequest& req, const ItemFunc& fn) {
  auto timer = metrics_->recordRequestSeconds("list", req.APIVersion, req.Kind);
  struct done {
    metrics::Deferred& t;
    ~done() { t.Done(); }
  } recordOnReturn{timer};

  bool cacheable = req.CacheTTL > Duration::zero() && conf_.Cache && first(req.Query, "resourceVersion").empty() &&
                   first(req.Query, "resourceVersionMatch").empty();
  std::unique_ptr<ListWriter> writer;
  if (cacheable) {
    ListKey key{conf_.ServerURL, req.Namespace, req.Kind, req.APIVersion, req.Accept, req.Limit,
                normalizedQuery(req.Query), ""};
    auto replay = conf_.Cache->ReplayList(
        key, req.CacheTTL,
        [&](Duration age) {
          if (req.Info) *req.Info = {true, wholeSeconds(age)};
        },
        fn);
    countLookup("list", replay.status);
    if (replay.status.IsHit()) {
      if (replay.err) return Fail(*replay.err);
      return std::string();
    }
    auto w = conf_.Cache->OpenListWriter(key);
    if (!w) logger().Warn().Printf("kubernetes/api: cannot open LIST cache writer: {}", w.error().Message());
    else writer = std::move(*w);
  }
  struct abortOnReturn {
    std::unique_ptr<ListWriter>& w;
    ~abortOnReturn() {
      if (w) w->Abort();
    }
  } abortWriter{writer};

  int handed = 0;
  // What the list has handed over: its memory charge, and the objects by
  // the hash of their bytes, so that a page of objects already handed over
  // counts as a page with nothing new.
  const int64_t maxBytes = req.MaxBytes != 0 ? req.MaxBytes : listMaxBytes(req.Query);
  int64_t charged = 0;
  size_t fresh = 0;  // objects of this page not handed over before
  std::unordered_set<size_t> objectsSeen;
  ItemFunc wrapped = [&](std::string_view item) -> std::optional<Error> {
    if (auto err = fn(item)) return err;
    charged += static_cast<int64_t>(item.size()) + kListObjectCharge;
    if (objectsSeen.insert(std::hash<std::string_view>{}(item)).second) fresh++;
    if (writer) {
      if (auto w = writer->WriteItem(item); !w) {
        logger().Warn().Printf("kubernetes/api: LIST cache write failed; aborting: {}", w.error().Message());
        writer->Abort();
        writer.reset();
      }
    }
    if (req.Limit > 0 && ++handed >= req.Limit) return errLimitReached;
    return std::nullopt;
  };
  if (req.Info) *req.Info = {};
  if (logger().DebugEnabled())
    logger().Debug().Printf("list start: {}/{} namespace={} query={} limit={}", req.APIVersion, req.Kind,
                            text::Quote(req.Namespace), text::Quote(encodeQuery(req.Query)), req.Limit);
  auto commit = [&] {
    if (!writer) return;
    if (auto c = writer->Commit(); !c) logger().Warn().Printf("kubernetes/api: LIST cache commit failed: {}", c.error().Message());
  };
  std::string cont, resourceVersion;
  int pages = 0;
  size_t total = 0;
  // The page size: a page over the response cap is asked again with half as
  // many objects (down to one), and later pages keep the smaller size, as
  // asking again for the same page would fail the same way every time.
  int64_t pageLimit = conf_.ListLimit;
  if (auto given = first(req.Query, "limit"); !given.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), n);
    if (ec == std::errc() && end == given.data() + given.size() && n > 0) pageLimit = n;
  }
  std::unordered_set<size_t> tokensSeen;
  int emptyPages = 0;
  size_t plausible = listPlausibleObjects(req.Query);
  std::optional<size_t> claimed;  // the first page's remainingItemCount
  // Pages past what the list plausibly needs wait, one after the other,
  // from the back-off's minimum, doubling to its maximum.
  Duration pace{};
  int paced = 0;
  const std::string query = encodeQuery(req.Query);
  auto what = [&] {
    return fmt::format("{}/{} namespace={}{}", req.APIVersion, req.Kind, text::Quote(req.Namespace),
                       query.empty() ? "" : " query=" + text::Quote(query));
  };
  auto sent = [&] {
    std::string count = claimed ? fmt::format("its first page said {} more remained", *claimed)
                                : std::string("it gave no count of what remained");
    return fmt::format("{} pages, {} objects ({} charged), {}", pages, total, formatBytes(charged), count);
  };
  // Either end is warned as it happens, the first as every later one: the
  // caller lists again under its back-off, keeping what it was handed.
  auto endless = [&](const std::string& why) -> Result<std::string> {
    Error err = Error::Wrap(fmt::format("{}: {} failed after {} pages and {} objects {}", ErrListDoesNotEnd.Message(),
                                        what(), pages, total, why),
                            ErrListDoesNotEnd);
    logger().Warn().Printf("{}; the objects it handed over are kept, and it is listed again after the back-off",
                           err.Message());
    return Fail(std::move(err));
  };
  auto tooLarge = [&]() -> Result<std::string> {
    Error err = Error::Wrap(fmt::format("{}: {} passed its memory bound of {}: the API server sent {}",
                                        ErrListTooLarge.Message(), what(), formatBytes(maxBytes), sent()),
                            ErrListTooLarge);
    logger().Warn().Printf("{}; the list is ended, the objects it handed over are kept, and it is listed again "
                           "after the back-off",
                           err.Message());
    return Fail(std::move(err));
  };
  while (true) {
    QueryValues q = req.Query;
    if (!cont.empty()) q["continue"] = {cont};
    int64_t limit = req.Limit > 0 ? std::min<int64_t>(req.Limit - handed, pageLimit) : pageLimit;
    q["limit"] = {std::to_string(limit)};
    fresh = 0;
    auto p = listOnePage(ctx, req, std::move(q), wrapped);
    pages++;
    if (p) total += p->items;
    if (logger().DebugEnabled())
      logger().Debug().Printf("list page {}: {}/{} namespace={} items={} continue={}", pages, req.APIVersion, req.Kind,
                              text::Quote(req.Namespace), p ? p->items : 0, shortToken(p ? p->cont : ""));
    if (!p && Is(p.error(), ErrResponseTooLarge) && limit > 1 && !ctx.Done()) {
      pageLimit = limit / 2;
      logger().Warn().Printf("list page of {}/{} namespace={} with limit={} is too large ({}); asking again with limit={}",
                             req.APIVersion, req.Kind, text::Quote(req.Namespace), limit, p.error().Message(), pageLimit);
      continue;
    }
    if (!p) return Fail(p.error());
    if (pages == 1 && p->remaining) claimed = p->remaining;
    if (p->err) {
      if (Is(*p->err, errLimitReached)) {
        commit();
        if (logger().DebugEnabled())
          logger().Debug().Printf("list done: {}/{} namespace={} pages={} items={} (limit reached)", req.APIVersion,
                                  req.Kind, text::Quote(req.Namespace), pages, handed);
        return p->resourceVersion;
      }
      return Fail(*p->err);
    }
    resourceVersion = p->resourceVersion;
    if (p->cont.empty()) break;
    // A page is at most MaxResponseBytes: the bound is passed by one page
    // at most before the list ends.
    if (maxBytes > 0 && charged > maxBytes) return tooLarge();
    if (!tokensSeen.insert(std::hash<std::string>{}(p->cont)).second)
      return endless(fmt::format("(the API server gave the continue token {} again)", text::Quote(shortToken(p->cont))));
    emptyPages = fresh == 0 ? emptyPages + 1 : 0;
    if (emptyPages >= kListMaxEmptyPages)
      return endless(fmt::format("(the API server gave {} pages in a row without a new object)", emptyPages));
    // A count lifts the pace's bound only as far as kListPlausibleMost, and
    // only where a real API server gives one: it counts no list with a
    // selector, so a count there is not believed.
    if (pages == 1 && claimed && !hasSelector(req.Query))
      plausible = std::max(plausible, std::min(total + *claimed, kListPlausibleMost));
    // Full pages up to the plausible count go at once, and so do a few
    // short ones; past either, the list goes on slowly, never refused.
    const size_t pagesNeeded = (std::min(total, plausible) + static_cast<size_t>(pageLimit) - 1) /
                                   static_cast<size_t>(pageLimit) +
                               static_cast<size_t>(kListMaxEmptyPages);
    if (total > plausible || static_cast<size_t>(pages) >= pagesNeeded) {
      pace = pace <= Duration::zero() ? conf_.WatchReconnectBackoffMin : std::min(pace * 2, conf_.WatchReconnectBackoffMax);
      if (pace <= Duration::zero()) pace = kDefaultWatchReconnectBackoffMin;
      if (paced++ == 0)
        logger().Info().Printf(
            "the list of {} goes past the {} objects in pages of {} it plausibly needs ({} pages, {} objects so far): "
            "its next pages are fetched one at a time, from {} apart doubling to {}",
            what(), plausible, pageLimit, pages, total, text::FormatDuration(pace),
            text::FormatDuration(std::max(pace, conf_.WatchReconnectBackoffMax)));
      if (!ctx.WaitFor(pace)) return Fail(ctx.Err().value_or(ErrCanceled));
    }
    cont = p->cont;
  }
  commit();
  if (logger().DebugEnabled())
    logger().Debug().Printf("list done: {}/{} namespace={} pages={} items={}", req.APIVersion, req.Kind,
                            text::Quote(req.Namespace), pages, total);
  return resourceVersion;
}

}  // namespace quorvand::core::kubernetes::api
