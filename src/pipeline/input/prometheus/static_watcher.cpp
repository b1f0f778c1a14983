/*
 * Keeps a set of running scrape inputs in step with the URLs that a configured target currently
 * resolves to. NewStaticWatcher checks and normalizes the settings, builds one HTTP client and
 * three filters, then starts a watcher whose single thread does the rest. On each interval that
 * thread asks a resolver for URLs, builds a pipeline for each new one and closes those no longer
 * named. Kubernetes references are resolved anew every round, while a plain endpoint is probed
 * until one answers and is then kept for the life of the watcher. Closing the watcher cancels a
 * context, which makes the thread close its inputs and end before Close returns.
 */
#include "pipeline/input/prometheus/static_watcher.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/filecontent/filecontent.h"
#include "core/httpx/client.h"
#include "core/thread_start.h"
#include "core/httpx/options.h"
#include "core/httpx/response.h"
#include "core/httpx/url.h"
#include "core/metrics/metrics.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/scrape_input.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& packageLogger() {
  static core::log::Logger& logger = core::log::ForPackage();
  return logger;
}

constexpr std::string_view kDocs = "the quorvand documentation, section \"Prometheus inputs\"";
constexpr auto kTokenTTL = std::chrono::seconds(60);

// These schemes get an error that names the replacement keys, both when the settings are
// normalized and when a resolver is built for an endpoint.
bool deprecatedScheme(std::string_view s) {
  return s == "service-http" || s == "endpoint-http" || s == "service-https" || s == "endpoint-https";
}

// Looked up once and shared by the whole process, so with several EndpointSlice watchers it holds
// the count of whichever resolved last.
core::metrics::Gauge* resolvedGauge() {
  static core::metrics::Gauge* g = core::metrics::GetGauge(
      "prometheus_url_resolved_endpoint_url",
      "Number of concrete scrape URLs produced by the most recent endpoint-resolver run; reflects how many backing "
      "pods or addresses currently sit behind a Kubernetes endpoint reference.");
  return g;
}

// Guards localAddressesHook. GetAllIpAddresses runs the hook with this mutex held, so a hook must
// not call back into it or replace itself, or it would deadlock.
std::mutex localAddressesMu;
std::function<core::Result<std::vector<std::string>>()> localAddressesHook;

core::Result<std::vector<std::string>> localAddresses() { return GetAllIpAddresses(); }

// A client that sets "Authorization: Bearer <token>" from a token file on
// every request. Trailing CR and LF of the file are not part of the token;
// a token that still holds a control character is not sent and the request
// fails naming the file, so that it can never add header lines.
class bearerTokenClient final : public core::httpx::ClientBase {
 public:
  // The path is copied into path_ before it is moved into token_. That order comes from the member
  // declarations below, so token_ must stay declared after path_, or the error message would quote
  // a moved-from string.
  bearerTokenClient(std::shared_ptr<core::httpx::ClientBase> inner, std::string path, core::Clock& clock)
      : inner_(std::move(inner)), path_(path), token_(std::move(path), kTokenTTL, clock) {}

  core::Result<std::unique_ptr<core::httpx::ClientResponse>> Do(core::httpx::ClientRequest req) override {
    // The content is asked for on each request rather than kept here, so a change that the reader
    // picks up applies without rebuilding the client.
    std::string token = token_.GetContent();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // The bytes must be compared as unsigned: with a signed char, a byte such as 0xC3 would be
    // negative, count as below 0x20 and be refused. Tabs and line breaks inside the token are
    // refused, since only trailing CR and LF were removed.
    for (unsigned char c : token) {
      if (c < 0x20 || c == 0x7f) {
        return core::Fail("the bearer token file " + core::text::Quote(path_) +
                          " holds a control character; the token was not sent");
      }
    }
    req.Headers.Set("Authorization", "Bearer " + token);
    return inner_->Do(std::move(req));
  }

 private:
  std::shared_ptr<core::httpx::ClientBase> inner_;
  std::string path_;
  core::filecontent::Reader token_;
};

// The url doubles as the key under which the watcher stores the pipeline. A non-empty host
// replaces the host annotation of the events; an empty one leaves the configured host in place.
struct prometheusUrl {
  std::string url;
  std::string host;
};

// Answers which URLs should be scraped at this moment. The watcher calls resolve once per round
// and closes each input whose URL is not in the answer, so an empty list shuts them all down.
class urlResolver {
 public:
  virtual ~urlResolver() = default;
  virtual std::vector<prometheusUrl> resolve() = 0;
};

// Gives the same list on every call, so an input created from it is not dropped by a later round.
// The result accessor lets the watcher probe the URLs before it adopts the resolver.
class staticURLResolver final : public urlResolver {
 public:
  explicit staticURLResolver(std::vector<prometheusUrl> result) : result_(std::move(result)) {}
  std::vector<prometheusUrl> resolve() override { return result_; }
  const std::vector<prometheusUrl>& result() const { return result_; }

 private:
  std::vector<prometheusUrl> result_;
};

// What a Kubernetes lookup needs, taken from normalized settings: ns is empty when the reference
// had no namespace, portNumber is 0 when portName is used, and path is either empty or starts with
// a slash, so it can be appended directly to an address.
struct kubeTarget {
  std::string service, ns;
  int64_t portNumber = 0;
  std::string portName, scheme, path;
};

// Yields one URL per address behind the service, looked up again on every call, so inputs follow
// the addresses as they come and go. The logger is held by reference; it belongs to the watcher,
// which also owns this resolver and declares the logger first, so it is destroyed last.
class urlResolverEndpointSlice final : public urlResolver {
 public:
  urlResolverEndpointSlice(std::shared_ptr<ListEndpoint> endpoints, kubeTarget t, const core::log::Logger& log)
      : endpoints_(std::move(endpoints)), t_(std::move(t)), log_(log) {}
  std::vector<prometheusUrl> resolve() override {
    std::vector<std::string> addrs = endpoints_->GetEndpoints(t_.service, t_.ns, t_.portNumber, t_.portName);
    if (addrs.empty()) {
      log_.Debug().Printf("EndpointSlice for service {} (namespace {}) returned no addresses",
                          core::text::Quote(t_.service), core::text::Quote(t_.ns));
      // The gauge reflects the most recent run, an empty one included.
      resolvedGauge()->Store(0);
      return {};
    }
    std::vector<prometheusUrl> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) out.push_back(prometheusUrl{t_.scheme + "://" + a + t_.path, a});
    resolvedGauge()->Store(static_cast<int64_t>(out.size()));
    return out;
  }

 private:
  std::shared_ptr<ListEndpoint> endpoints_;
  kubeTarget t_;
  const core::log::Logger& log_;
};

// Yields at most one URL, for the address of the service itself rather than for what stands behind
// it. It does not touch the gauge, which counts endpoint addresses.
class urlResolverService final : public urlResolver {
 public:
  urlResolverService(std::shared_ptr<ListService> services, kubeTarget t, const core::log::Logger& log)
      : services_(std::move(services)), t_(std::move(t)), log_(log) {}
  std::vector<prometheusUrl> resolve() override {
    std::string addr = services_->GetService(t_.service, t_.ns, t_.portNumber, t_.portName);
    if (addr.empty()) {
      log_.Debug().Printf("service {} (namespace {}) not found or headless", core::text::Quote(t_.service),
                          core::text::Quote(t_.ns));
      // An empty answer makes the watcher close the input it may have opened for this service
      // earlier; a later round opens it again once an address is returned.
      return {};
    }
    return {prometheusUrl{t_.scheme + "://" + addr + t_.path, addr}};
  }

 private:
  std::shared_ptr<ListService> services_;
  kubeTarget t_;
  const core::log::Logger& log_;
};

// After start, the resolver, the warning flag and the pipeline map are touched only by the
// monitoring thread and therefore need no lock. Other threads reach it through the closing_
// context and by joining the task.
class staticWatcher final : public Pipeline {
 public:
  // closing_ reads the clock from cfg_, not from the moved parameter, so cfg_ must stay declared
  // before it. The clock pointer must not be null.
  staticWatcher(StaticWatcherConfig c, core::log::Logger log, std::shared_ptr<core::httpx::ClientBase> client,
                core::regexpx::Regexp white, core::regexpx::Regexp black, core::regexpx::Regexp skipZero)
      : log_(std::move(log)),
        cfg_(std::move(c)),
        httpClient_(std::move(client)),
        whitelist_(std::move(white)),
        blacklist_(std::move(black)),
        skipZero_(std::move(skipZero)),
        closing_(core::WithCancel(core::WithClock(core::Background(), *cfg_.Clock))) {}

  // Kept apart from the constructor so that a failure to start the thread can be returned. The
  // thread captures this, so the object must not move afterwards. If starting fails, task_ stays
  // unjoinable and the destructor has nothing to wait for.
  core::Result<void> start() {
    auto t = core::StartThread("a Prometheus input", [this] { monitor(); });
    if (!t) return std::unexpected(t.error());
    task_ = std::move(*t);
    return core::Ok();
  }

  // The explicit stop is needed: the destructor of jthread would join too, but the loop watches
  // closing_ and not the stop token, so without the cancel that join would never return.
  ~staticWatcher() override { stop(); }

  // Blocks until the monitoring thread has closed its inputs, so it must not be called from that
  // thread. Calling it again later is harmless, as the task is no longer joinable. Inputs that
  // fail to close are logged by the thread and do not show in the result.
  core::Result<void> Close() override {
    log_.Debug().Printf("received closing request");
    stop();
    log_.Debug().Printf("closed");
    return core::Ok();
  }
  core::Result<void> DrainAndClose() override { return Close(); }

 private:
  // The updated time is that of the last round that named the URL, or of creation. The pipeline is
  // shared so that a closing thread can hold it after the map has been cleared.
  struct entry {
    core::WallTime updated;
    std::shared_ptr<Pipeline> p;
  };

  void stop() {
    // Cancelling has to come before the join: it ends the wait between rounds and stops the
    // probing of further endpoints.
    closing_.Cancel();
    if (task_.joinable()) {
      log_.Debug().Printf("waiting till watcher be closed");
      task_.join();
    }
  }

  bool closingSignalled() const { return closing_.Done(); }

  // The first round runs at once, before any waiting. When the wait reports that the context was
  // cancelled, the loop ends and the inputs are closed in the same thread that created them
  // entries in the map.
  void monitor() {
    log_.Debug().Printf("started monitoring");
    for (;;) {
      refresh();
      log_.Debug().Printf("waiting for timer");
      if (!closing_.WaitFor(cfg_.Interval)) break;
    }
    log_.Debug().Printf("closing all inputs");
    // The inputs are closed side by side, so one slow input does not hold up the start of the
    // others when each gets its thread. Each task keeps its own reference to the pipeline, which
    // lets the map be cleared before they finish.
    std::vector<std::jthread> closers;
    for (auto& [url, e] : pipelines_) {
      closers.push_back(core::RunOnThreadOrHere("a pipeline's close", [this, p = e.p] {
        if (auto r = p->Close(); !r) log_.Warn().Printf("failed to close pipeline. {}", r.error().Message());
      }));
    }
    pipelines_.clear();
    log_.Debug().Printf("waiting all inputs to close");
    closers.clear();  // joins
    log_.Debug().Printf("closed all inputs");
  }

  // One round of mark and sweep: URLs that the resolver names get a fresh time or a new pipeline,
  // then entries with an older time are closed. Until a resolver is found, each round tries again
  // to get one; once found it is never replaced.
  void refresh() {
    if (!resolver_) {
      log_.Debug().Printf("trying to get url resolver");
      resolver_ = getUrlResolver();
    }
    if (!resolver_ || closingSignalled()) return;
    // Taken before resolving, so that whatever this round marks has a time no earlier than this.
    // If the round starts at 100, a URL marked at 100 or 101 stays, and one last marked at 70 is
    // closed in the sweep.
    const core::WallTime t = cfg_.Clock->Now();
    for (const prometheusUrl& u : resolver_->resolve()) {
      // A URL that occurs twice in one answer also ends here the second time, so it gets a single
      // pipeline.
      if (auto it = pipelines_.find(u.url); it != pipelines_.end()) {
        it->second.updated = cfg_.Clock->Now();
        continue;
      }
      // The form without credentials goes into logs, the source annotation and the pipeline name.
      // The request and the map key use the full URL.
      const std::string d = WithoutCredentials(u.url);
      log_.Debug().Printf("creating new prometheus input for {}", d);
      auto parsed = parseEndpoint(u.url);
      if (!parsed) {
        log_.Warn().Printf("failed to construct URL {}. {}", d, errorWithoutCredentials(parsed.error()).Message());
        // Nothing is stored on failure, here or when the build fails below, so the same URL is
        // tried again in the next round.
        continue;
      }
      // A fresh copy for each URL; changing the shared settings would carry the source and host of
      // one URL over to the next.
      EventAnnotations ann = cfg_.Annotations;
      if (ann.Source.empty()) ann.Source = d;
      if (!u.host.empty()) ann.Host = u.host;
      auto input = NewPrometheusInput(httpClient_, *parsed, cfg_.Interval, cfg_.Fields, cfg_.WithHelp, whitelist_,
                                      blacklist_, skipZero_, ann, cfg_.Routing, *cfg_.Clock);
      auto built = cfg_.Builder.SetInput(input).Rename("prometheus-" + d).Build();
      if (!built) {
        log_.Warn().Printf("failed to construct pipeline. {}", built.error().Message());
        continue;
      }
      pipelines_[u.url] = entry{cfg_.Clock->Now(), std::shared_ptr<Pipeline>(std::move(*built))};
    }
    // Closing happens one by one on this thread, so a slow close delays the next round. The
    // comparison is strict, so an entry marked at exactly the start of the round survives.
    for (auto it = pipelines_.begin(); it != pipelines_.end();) {
      if (it->second.updated < t) {
        log_.Debug().Printf("cleaning prometheus input {}", WithoutCredentials(it->first));
        if (auto r = it->second.p->Close(); !r) log_.Warn().Printf("failed to close pipeline. {}", r.error().Message());
        it = pipelines_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A Kubernetes target gets its resolver without any probing. For plain endpoints the list is an
  // order of preference: the first whose URL answers wins and the rest are ignored. A null result
  // means that none answered or that the watcher is closing, and the caller simply tries again in
  // the next round.
  std::unique_ptr<urlResolver> getUrlResolver() {
    const Discovery& d = cfg_.Disc;
    if (!d.EndpointSlice.empty() || !d.Service.empty()) {
      if (!cfg_.Kube) return nullptr;
      auto [svc, ns] = splitServiceRef(!d.EndpointSlice.empty() ? d.EndpointSlice : d.Service);
      kubeTarget t{svc, ns, d.PortNumber, d.PortName, d.Scheme, d.Path};
      if (!d.EndpointSlice.empty()) return std::make_unique<urlResolverEndpointSlice>(cfg_.Kube, t, log_);
      return std::make_unique<urlResolverService>(cfg_.Kube, t, log_);
    }
    std::optional<core::Error> lastErr;
    for (const std::string& endpoint : d.Endpoints) {
      auto r = createStaticURLResolver(endpoint);
      if (!r) {
        log_.Warn().Printf("cannot use {} as a prometheus source. {}", WithoutCredentials(endpoint),
                           errorWithoutCredentials(r.error()).Message());
        continue;
      }
      for (const prometheusUrl& u : (*r)->result()) {
        // Checked before every probe, since each may last as long as the client's timeout and
        // Close waits for this thread.
        if (closingSignalled()) return nullptr;
        auto ok = verifyUrl(u.url);
        if (!ok) {
          // Each failure was already logged at debug level; the last one is kept for the single
          // warning below.
          lastErr = ok.error();
          continue;
        }
        // Logged only if the warning about no endpoint answering came first, to tell the reader
        // that the trouble is over.
        if (cfg_.ReportUnreachable && unreachableReported_) {
          log_.Info().Printf("scraping {}", WithoutCredentials(u.url));
        }
        return std::move(*r);
      }
    }
    // Given once per watcher, not once per round. The error is unset when every endpoint was
    // turned down before a request could be made, which is why there is a text for that case.
    if (cfg_.ReportUnreachable && !unreachableReported_ && !d.Endpoints.empty()) {
      unreachableReported_ = true;
      std::string list;
      for (const auto& e : d.Endpoints) {
        if (!list.empty()) list += ", ";
        list += WithoutCredentials(e);
      }
      log_.Warn().Printf("no endpoint answers ({}), trying again every {}. {}", list,
                         core::text::FormatDuration(cfg_.Interval),
                         lastErr ? errorWithoutCredentials(*lastErr).Message() : std::string("no endpoint was tried"));
    }
    return nullptr;
  }

  core::Result<std::unique_ptr<staticURLResolver>> createStaticURLResolver(const std::string& endpoint) {
    auto u = parseEndpoint(endpoint);
    if (!u) return std::unexpected(u.error());
    if (u->scheme == "http" || u->scheme == "https") {
      // Configured and auto-discovered URLs carry no host of their own: the
      // events keep the section's host (or the backend's host name).
      if (!u->Hostname().empty()) {
        return std::make_unique<staticURLResolver>(std::vector<prometheusUrl>{{endpoint, ""}});
      }
      log_.Debug().Printf("hostname is empty, auto-discovering local IP addresses");
      auto addrs = localAddresses();
      if (!addrs) {
        log_.Debug().Printf("failed to get list of ip addresses. {}", addrs.error().Message());
        return std::make_unique<staticURLResolver>(std::vector<prometheusUrl>{{endpoint, ""}});
      }
      const std::string port = u->Port();
      for (const std::string& a : *addrs) {
        // Leaving the loop falls through to the unprobed endpoint; the caller checks for closing
        // before it sends a request to it.
        if (closingSignalled()) break;
        core::httpx::URL candidate = *u;
        // IPv6 addresses arrive already in brackets, so adding the port gives a valid form such as
        // [::1]:9273.
        candidate.host = a + ":" + port;
        const std::string text = candidate.String();
        log_.Debug().Printf("trying {}", WithoutCredentials(text));
        if (verifyUrl(text)) {
          return std::make_unique<staticURLResolver>(std::vector<prometheusUrl>{{text, ""}});
        }
      }
      return std::make_unique<staticURLResolver>(std::vector<prometheusUrl>{{endpoint, ""}});
    }
    if (deprecatedScheme(u->scheme)) {
      return core::Fail(fmt::format(
          "the {} URL scheme is deprecated and has never worked correctly (see #1201). Use the dedicated "
          "`endpointSlice = <service>[.<namespace>]` or `service = <service>[.<namespace>]` config keys with "
          "`port`/`portName`, `scheme`, `path` instead. See {}",
          core::text::Quote(u->scheme), kDocs));
    }
    return std::unexpected(errNotHTTPEndpoint);
  }

  // Sends one real request with the same client the scrapes use, so the token, TLS and timeout
  // settings are tested as well. The status code and the content are not looked at here: a
  // response whose body can be read and closed counts as an answer.
  core::Result<void> verifyUrl(const std::string& url) {
    const std::string d = WithoutCredentials(url);
    // Logs the failure and returns the error without credentials, so callers can put it into a
    // warning.
    auto fail = [&](std::string_view what, const core::Error& err) -> core::Result<void> {
      const core::Error scrubbed = errorWithoutCredentials(err);
      log_.Debug().Printf("cannot use {} as prometheus source. {}. {}", d, what, scrubbed.Message());
      return std::unexpected(scrubbed);
    };
    auto u = parseEndpoint(url);
    if (!u) return fail("failed to construct URL", u.error());
    core::httpx::ClientRequest req;
    req.URL = *u;
    auto resp = httpClient_->Do(std::move(req));
    if (!resp) return fail("failed to execute request", resp.error());
    if (auto r = discardUpTo(**resp, core::httpx::kBodyBufferLimit); !r) {
      (void)(*resp)->Close();
      // The client's time-out ran out while the body came: the request
      // failed, as one that never answered does.
      if (core::httpx::IsTimeout(r.error())) return fail("failed to execute request", r.error());
      return fail("failed to discard body of response", r.error());
    }
    if (auto r = (*resp)->Close(); !r) return fail("failed to close response", r.error());
    return core::Ok();
  }

  // Reads and drops at most limit bytes of the body: as much as a scrape
  // would take. A longer body (or one without end) still answers; the
  // scrape then fails on the limit, and closing the response drops the
  // connection instead of reading the rest.
  static core::Result<void> discardUpTo(core::httpx::ClientResponse& resp, int64_t limit) {
    core::httpx::Reader* body = resp.BodyReader();
    if (body == nullptr) return core::Ok();
    char buf[64 * 1024];
    // The limit must not be negative, as the conversion to unsigned would turn it into a huge
    // number. With a limit of 100000 the first read asks for at most 65536 bytes, and after a full
    // read the next asks for at most 34464.
    uint64_t left = static_cast<uint64_t>(limit);
    while (left > 0) {
      auto n = body->Read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)));
      if (!n) return core::Fail(n.error());
      if (*n == 0) break;
      // Capped so that the unsigned counter cannot wrap below zero, even if a reader reported more
      // than was asked for.
      left -= std::min<uint64_t>(*n, left);
    }
    return core::Ok();
  }

  core::log::Logger log_;
  StaticWatcherConfig cfg_;
  std::shared_ptr<core::httpx::ClientBase> httpClient_;
  core::regexpx::Regexp whitelist_;
  core::regexpx::Regexp blacklist_;
  core::regexpx::Regexp skipZero_;
  core::Context closing_;
  std::unique_ptr<urlResolver> resolver_;
  bool unreachableReported_ = false;
  // Owned by the monitoring task.
  std::map<std::string, entry> pipelines_;
  std::jthread task_;
};

// Merges a list of patterns into one expression. The given name appears in the error and the debug
// line, so that a bad pattern can be traced to its setting.
core::Result<core::regexpx::Regexp> combine(const NamedPatterns& patterns, std::string_view what,
                                            const core::log::Logger& log) {
  auto r = core::regexpx::CompileMultiRegexp(patterns);
  if (!r) {
    return core::Fail(core::Error::Wrap("failed to compile " + std::string(what) + ". " + r.error().Message(),
                                        r.error()));
  }
  if (*r) log.Debug().Printf("{} = {}", what, r->String());
  return r;
}

}  // namespace

// Splits at the first dot: "web.prod" gives "web" and "prod", and "web" gives "web" with an empty
// namespace. Further dots would stay in the second part, but normalizeDiscovery refuses such
// references before the watcher gets here.
std::pair<std::string, std::string> splitServiceRef(std::string_view ref) {
  size_t dot = ref.find('.');
  if (dot == std::string_view::npos) return {std::string(ref), ""};
  return {std::string(ref.substr(0, dot)), std::string(ref.substr(dot + 1))};
}

// On success exactly one of the three target kinds is left, and for a Kubernetes target the scheme
// is http or https, just one of port name and port number is set, and a path that is not empty
// starts with a slash. The resolvers rely on this and do not check again.
core::Result<Discovery> normalizeDiscovery(const std::string& name, const core::log::Logger& log, Discovery disc) {
  // Runs before the kinds are compared, so a deprecated scheme is an error even if the endpoints
  // would be ignored in favour of another key. An endpoint that does not parse passes here and is
  // reported when the watcher tries it.
  for (const std::string& e : disc.Endpoints) {
    auto u = core::httpx::ParseURL(e);
    if (u && deprecatedScheme(u->scheme)) {
      return core::Fail(fmt::format(
          "[input.prometheus::{}] `endpoint = {}` uses the deprecated {} URL scheme, which has never worked "
          "correctly (see #1201). Replace with one of:\n"
          "    endpointSlice = <service>[.<namespace>]   # fan out per pod via EndpointSlice\n"
          "    service       = <service>[.<namespace>]   # OR scrape ClusterIP single-stream\n"
          "    port          = N    OR  portName = X\n"
          "    scheme        = http | https\n"
          "    path          = /metrics\n"
          "See {}",
          name, core::text::Quote(WithoutCredentials(e)), core::text::Quote(u->scheme), kDocs));
    }
  }
  const bool slice = !disc.EndpointSlice.empty();
  const bool service = !disc.Service.empty();
  const bool endpoints = !disc.Endpoints.empty();
  const int kinds = int(slice) + int(service) + int(endpoints);
  if (kinds == 0) {
    return core::Fail(fmt::format(
        "[input.prometheus::{}] no scrape target configured. Set one of: `endpoint = <url>`, `endpointSlice = "
        "<service>[.<namespace>]`, or `service = <service>[.<namespace>]`",
        name));
  }
  // Precedence is endpointSlice, then service, then endpoint. The losing fields are cleared
  // because later code picks the kind by looking at which field is not empty.
  if (kinds > 1) {
    std::string kept, ignored;
    if (slice) {
      kept = "endpointSlice";
      ignored = service && endpoints ? "service and endpoint" : service ? "service" : "endpoint";
      disc.Service.clear();
      disc.Endpoints.clear();
    } else {
      kept = "service";
      ignored = "endpoint";
      disc.Endpoints.clear();
    }
    log.Warn().Printf(
        "[input.prometheus::{}] `endpointSlice`, `service`, and `endpoint` are mutually exclusive; using {} and "
        "ignoring {}. Configure two separate `[input.prometheus::...]` stanzas if you want both.",
        name, kept, ignored);
  }
  if (!disc.EndpointSlice.empty() || !disc.Service.empty()) {
    const bool isSlice = !disc.EndpointSlice.empty();
    const std::string& ref = isSlice ? disc.EndpointSlice : disc.Service;
    const std::string kind = isSlice ? "endpointSlice" : "service";
    // One dot at most: "web.prod" passes, while "web.prod.svc" has two and is refused.
    if (std::count(ref.begin(), ref.end(), '.') > 1) {
      return core::Fail(fmt::format(
          "[input.prometheus::{}] `{} = {}` must be `<name>` or `<name>.<namespace>` — FQDNs like "
          "`svc.ns.svc.cluster.local` are not supported",
          name, kind, core::text::Quote(ref)));
    }
    // Refuses ".prod" and "web.", where one side of the dot is empty.
    if (size_t dot = ref.find('.'); dot != std::string::npos && (dot == 0 || dot + 1 == ref.size())) {
      return core::Fail(fmt::format(
          "[input.prometheus::{}] `{} = {}` must be `<name>` or `<name>.<namespace>` — both parts are required when "
          "a `.` is present",
          name, kind, core::text::Quote(ref)));
    }
    if (disc.Scheme.empty()) {
      return core::Fail(fmt::format(
          "[input.prometheus::{}] `scheme` is required when using `endpointSlice` or `service` (must be \"http\" or "
          "\"https\")",
          name));
    }
    if (disc.Scheme != "http" && disc.Scheme != "https") {
      return core::Fail(fmt::format("[input.prometheus::{}] `scheme` must be \"http\" or \"https\", got {}", name,
                                    core::text::Quote(disc.Scheme)));
    }
    if (disc.PortName.empty() && disc.PortNumber == 0) {
      return core::Fail(fmt::format(
          "[input.prometheus::{}] `port` or `portName` is required when using `endpointSlice` or `service`", name));
    }
    if (!disc.PortName.empty() && disc.PortNumber != 0) {
      log.Warn().Printf(
          "[input.prometheus::{}] both `port = {}` and `portName = {}` are set; using portName and ignoring port. Set "
          "only one to silence this warning.",
          name, disc.PortNumber, core::text::Quote(disc.PortName));
      // Zeroed so that the lookups receive only the name and cannot be handed two conflicting
      // ports.
      disc.PortNumber = 0;
    }
    if (!disc.Path.empty() && disc.Path[0] != '/') disc.Path = "/" + disc.Path;
  }
  return disc;
}

// Lists the addresses of the local interfaces in a form that can stand before a port in a URL,
// loopback included. Fails only if the system list cannot be read or the installed hook fails.
core::Result<std::vector<std::string>> GetAllIpAddresses() {
  {
    std::lock_guard lock(localAddressesMu);
    if (localAddressesHook) return localAddressesHook();
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::Fail(std::string("route ip+net: ") + std::strerror(errno));
  // Interfaces in index order, their addresses in the order listed.
  std::vector<std::pair<unsigned, std::string>> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The system may list an interface without an address, and reading its family would then
    // dereference null.
    if (a->ifa_addr == nullptr) continue;
    // An interface whose name is missing or cannot be looked up gets index 0 and therefore sorts
    // first.
    const unsigned index = a->ifa_name ? if_nametoindex(a->ifa_name) : 0;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (in->sin_addr.s_addr == INADDR_ANY) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      found.emplace_back(index, buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
        found.emplace_back(index, buf);
      } else {
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        found.emplace_back(index, "[" + std::string(buf) + "]");
      }
    }
  }
  freeifaddrs(list);
  // The sort has to be stable, since it compares only the index and must keep the listed order
  // within an interface. This order is also the order in which the watcher probes local addresses.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Settings are checked before anything is started, so an error leaves no thread behind. The clock
// must be set; it is dereferenced without a check.
core::Result<std::shared_ptr<Pipeline>> NewStaticWatcher(StaticWatcherConfig c) {
  core::log::Logger log = packageLogger().WithPrefix(c.Name + " - ");
  auto disc = normalizeDiscovery(c.Name, log, std::move(c.Disc));
  if (!disc) return std::unexpected(disc.error());
  c.Disc = std::move(*disc);
  // These checks must follow the normalization, which may have dropped one of the two keys. A
  // service that is ignored in favour of endpointSlice then raises no error of its own.
  if (!c.Disc.EndpointSlice.empty() && !c.Kube) {
    return core::Fail(fmt::format(
        "[input.prometheus::{}] `endpointSlice` discovery requires a Kubernetes client; none configured (only "
        "`endpoint = <url>` is usable in this deployment)",
        c.Name));
  }
  if (!c.Disc.Service.empty() && !c.Kube) {
    return core::Fail(fmt::format(
        "[input.prometheus::{}] `service` discovery requires a Kubernetes client; none configured (only `endpoint "
        "= <url>` is usable in this deployment)",
        c.Name));
  }
  // The watcher works on its own copy, so later changes to the caller's field set do not reach it,
  // and the pointer is never null from here on.
  c.Fields = c.Fields ? c.Fields->Clone() : std::make_shared<EventFields>();
  if (c.Annotations.Type.empty()) c.Annotations.Type = "prometheus";

  core::httpx::Header headers;
  headers.Set("User-Agent", c.UserAgent);
  headers.Set("Accept", "text/plain; version=0.0.4, */*;q=0.1");
  headers.Set("Accept-Encoding", "gzip");
  for (std::string* p : {&c.CertPath, &c.ClientCertPath, &c.ClientKeyPath}) {
    if (p->empty()) continue;
    std::error_code ec;
    // Only a file known to be missing is dropped. If the check itself fails, for instance for lack
    // of permission, ec is set and the path is kept for the TLS settings.
    if (!std::filesystem::exists(*p, ec) && !ec) {
      log.Warn().Printf("file does not exist {}. ignoring", *p);
      p->clear();
    }
  }
  core::httpx::TLSConfiguration tls;
  tls.CAPath = c.CertPath;
  tls.CAName = c.CAName;
  tls.Insecure = c.Insecure;
  tls.ClientCertPath = c.ClientCertPath;
  tls.ClientKeyPath = c.ClientKeyPath;
  std::vector<core::httpx::Option> opts{core::httpx::WithHeaders(headers), core::httpx::WithTimeout(c.Timeout),
                                        core::httpx::WithTLS(tls)};
  if (c.RefuseRedirect) opts.push_back(core::httpx::WithRefuseRedirect());
  auto built = core::httpx::New(opts);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<core::httpx::ClientBase> client(std::move(*built));
  // The wrapper replaces the plain client, so both the probes and the scrapes of every input carry
  // the token.
  if (!c.TokenPath.empty()) client = std::make_shared<bearerTokenClient>(client, c.TokenPath, *c.Clock);

  auto white = combine(c.Whitelist, "whitelist", log);
  if (!white) return std::unexpected(white.error());
  auto black = combine(c.Blacklist, "blacklist", log);
  if (!black) return std::unexpected(black.error());
  auto skip = combine(c.SkipZeroCounters, "skipZeroCounters", log);
  if (!skip) return std::unexpected(skip.error());

  // The settings are moved away here, so whatever still needs c has to come before this line.
  auto w = std::make_shared<staticWatcher>(std::move(c), std::move(log), std::move(client), *white, *black, *skip);
  if (auto started = w->start(); !started) return std::unexpected(started.error());
  return std::shared_ptr<Pipeline>(w);
}

namespace detail {
// Replaces the system lookup in GetAllIpAddresses for the whole process; passing an empty function
// restores it.
void SetLocalAddressesForTest(std::function<core::Result<std::vector<std::string>>()> fn) {
  std::lock_guard lock(localAddressesMu);
  localAddressesHook = std::move(fn);
}
}  // namespace detail

}  // namespace quorvand::pipeline::input::prometheus
