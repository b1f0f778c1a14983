/*
 * Opens a Kubernetes watch request and hands back its body as a stream of JSON values, read one at
 * a time. The request runs under its own cancellable context, which up to two timers can cancel:
 * one bounds the wait for the response and is withdrawn once the HTTP call returns, the other
 * bounds the life of the open stream. The returned stream owns the response and a release
 * callback, so closing or destroying it ends both the context and the second timer. Without a
 * positive timeoutSeconds in the query neither timer is set.
 */
#include "core/kubernetes/api/watch.h"

#include <fmt/format.h>

#include <charconv>

#include "core/httpx/response.h"
#include "core/kubernetes/api/list_client.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::kubernetes::api {

const Error errWatchOpenTimeout = Error::Sentinel("the watch did not open within the request timeout");
const Error ErrMalformedWatchFrame = Error::Sentinel("malformed watch frame");

namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

constexpr Duration kDefaultOpenTimeout = std::chrono::seconds(30);
constexpr Duration kLifetimeGrace = std::chrono::seconds(60);

// Marks an error as matching both a and b: "<a>: <b>".
struct bothCauses {};
Error both(const Error& a, const Error& b) {
  return Error::WithDetail(a.Message() + ": " + b.Message(), bothCauses{}, {a, b});
}

// The read callback holds a raw pointer to the body obtained from the response, so resp_ is kept
// alongside and, being declared before values_, is destroyed after it.
class watchStream final : public WatchResponse {
 public:
  watchStream(std::unique_ptr<httpx::ClientResponse> resp, httpx::Reader* body, size_t maxEvent,
              std::function<void()> release)
      : resp_(std::move(resp)),
        values_([body](char* buf, size_t n) { return body->Read(buf, n); }, maxEvent),
        release_(std::move(release)) {}

  ~watchStream() override { (void)Close(); }

  // End of stream is passed on as jsonx::ErrEOF, unlogged, so a caller can tell it from a failure.
  // A syntax error is wrapped to match both ErrMalformedWatchFrame and its own cause; other errors
  // pass unchanged.
  Result<std::string> Next() override {
    auto v = values_.Next();
    if (v) return std::string(*v);
    const Error& err = v.error();
    if (Is(err, jsonx::ErrEOF)) return Fail(err);
    if (logger().DebugEnabled()) logger().Debug().Printf("watch stream decode failed. {}", err.Message());
    if (Is(err, jsonx::ErrSyntax)) return Fail(both(ErrMalformedWatchFrame, err));
    return Fail(err);
  }

  // Only the first call does any work and reports the response's close result; later calls, the
  // destructor's included, return Ok even if that one failed.
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    auto r = resp_->Close();
    if (release_) release_();
    return r;
  }

 private:
  std::unique_ptr<httpx::ClientResponse> resp_;
  jsonx::ValueStream values_;
  std::function<void()> release_;
  bool closed_ = false;
};

}  // namespace

// The first value must be a positive whole number with nothing after it: "300" gives 300 seconds,
// while "300s", "0", "-5", an empty string or an overflowing number gives nullopt.
std::optional<Duration> watchLifetime(const std::map<std::string, std::vector<std::string>>& query) {
  auto it = query.find("timeoutSeconds");
  if (it == query.end() || it->second.empty()) return std::nullopt;
  const std::string& v = it->second.front();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return std::chrono::seconds(n);
}

Result<std::unique_ptr<WatchResponse>> listClient::openWatch(const Context& ctx, std::string_view ns,
                                                             std::string_view kind, std::string_view apiVersion,
                                                             const QueryValues& query, std::string_view accept) {
  auto initial = query.find("sendInitialEvents");
  std::string op =
      initial != query.end() && !initial->second.empty() && initial->second.front() == "true" ? "list_stream"
                                                                                              : "watch_list";
  QueryValues q = query;
  // Set on the copy, replacing any value the caller gave, so the caller's query stays unchanged.
  q["watch"] = {"1"};
  auto path = getListUrl(ctx, ns, kind, apiVersion);
  if (!path) return Fail(path.error());
  auto url = httpx::ParseURL(*path + "?" + encodeQuery(q));
  if (!url) return Fail(url.error());
  std::optional<Duration> lifetime = watchLifetime(q);

  Context reqCtx = WithCancel(ctx);
  Clock& clock = ctx.GetClock();
  // Zero stands for "no timer set" when the timer is withdrawn below.
  uint64_t openTimer = 0;
  if (lifetime) {
    Duration openTimeout = conf_.RequestTimeout > Duration::zero() ? conf_.RequestTimeout : kDefaultOpenTimeout;
    openTimer = clock.Schedule(SteadyAfter(clock.Steady(), openTimeout),
                               [reqCtx]() mutable { reqCtx.Cancel(errWatchOpenTimeout); });
  }
  httpx::ClientRequest r;
  r.Method = "GET";
  r.Context = reqCtx;
  r.URL = std::move(*url);
  if (!accept.empty()) r.Headers.Set("Accept", std::string(accept));
  r.Labels = {{"op", op}, {"apiVersion", std::string(apiVersion)}, {"kind", std::string(kind)}};
  r.NoClientTimeout = lifetime.has_value();
  // The list-then-watch engine paces its requests by one back-off, which a
  // "Retry-After" sets a floor to (and which outlives this request).
  r.NoRetryAfterWait = true;
  auto resp = http_.Do(std::move(r));
  bool fired = false;
  // A failed Unschedule is taken to mean the timer has already run. Withdrawing it here keeps the
  // open time-out from cutting off a stream that is being read.
  if (openTimer != 0) fired = !clock.Unschedule(openTimer);
  // The timer having fired is not enough: the context may have been cancelled earlier for another
  // reason, so its recorded cause is checked too.
  auto timedOut = [&] {
    auto cause = reqCtx.Err();
    return fired && cause && Is(*cause, errWatchOpenTimeout);
  };
  // The response can arrive just as the timer fires; its context is already cancelled, so it is
  // closed and reported as a time-out.
  if (resp && timedOut()) {
    (void)(*resp)->Close();
    reqCtx.Cancel();
    return Fail(errWatchOpenTimeout);
  }
  if (!resp) {
    Error err = resp.error();
    if (timedOut() && !Is(err, errWatchOpenTimeout)) err = both(errWatchOpenTimeout, err);
    reqCtx.Cancel();
    return Fail(err);
  }
  httpx::Reader* body = (*resp)->BodyReader();
  if (body == nullptr) {
    reqCtx.Cancel();
    (void)(*resp)->Close();
    metrics_->recordError(op, apiVersion, kind, errorReason::kDecode);
    return Fail("kubernetes/api: watch response has no body");
  }
  std::function<void()> release = [reqCtx]() mutable { reqCtx.Cancel(); };
  if (lifetime) {
    // A watch still open past the time-out it asked for, and a grace, is
    // one the server (or a proxy) did not end: the agent closes it, and
    // says so, rather than "context canceled".
    Error outlived(fmt::format("the API server did not end the watch {} after its {} time-out; the agent closed it",
                               text::FormatDuration(kLifetimeGrace), text::FormatDuration(*lifetime)));
    // Counted from here, not from the sending of the request: with timeoutSeconds=300 the guard
    // fires 360 seconds from now.
    uint64_t guard = clock.Schedule(SteadyAfter(clock.Steady(), *lifetime + kLifetimeGrace),
                                    [reqCtx, outlived]() mutable { reqCtx.Cancel(outlived); });
    // The clock is captured by reference, so it must outlive the stream.
    release = [reqCtx, guard, &clock]() mutable {
      clock.Unschedule(guard);
      reqCtx.Cancel();
    };
  }
  // One event is bounded like a whole response: a hostile frame ends the
  // stream instead of growing memory.
  size_t maxEvent = static_cast<size_t>(conf_.MaxResponseBytes > 0 ? conf_.MaxResponseBytes : httpx::kBodyBufferLimit);
  return std::unique_ptr<WatchResponse>(std::make_unique<watchStream>(std::move(*resp), body, maxEvent, std::move(release)));
}

}  // namespace quorvand::core::kubernetes::api
