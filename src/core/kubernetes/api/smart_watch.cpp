#include "core/kubernetes/api/smart_watch.h"

#include <random>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/thread_start.h"
#include "core/kubernetes/api/envelope.h"
#include "core/kubernetes/api/list_client.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::kubernetes::api {

const Error ErrListStarted = Error::Sentinel("kubernetes/api: list started");
const Error ErrListComplete = Error::Sentinel("kubernetes/api: list complete");

namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

enum class relistReason { none = 0, gone = 1, dropped = 2 };

const char* reasonText(relistReason r) {
  switch (r) {
    case relistReason::gone: return "410 Gone";
    case relistReason::dropped: return "dropped event";
    default: return "none";
  }
}

struct watchItem {
  std::string event;
  std::optional<Error> mark;
};

bool isGone(const Error& err) {
  const auto* re = As<httpx::ResponseError>(err);
  return re != nullptr && re->StatusCode == 410;
}

std::string watchEndCause(const std::optional<Error>& err) {
  if (!err) return "no error";
  if (Is(*err, jsonx::ErrEOF)) return "clean hang-up";
  return err->Message();
}

constexpr Duration kDropWarnEvery = std::chrono::minutes(1);

const Error errStreamedListUnsupported = Error::Sentinel("the API server does not serve streamed lists");
const Error errStreamedListIncomplete = Error::Sentinel("streamed list ended before its initial-events-end bookmark");

bool refusesStreamedList(const Error& err) {
  const auto* re = As<httpx::ResponseError>(err);
  return re != nullptr && (re->StatusCode == 400 || re->StatusCode == 422);
}

Error wrapf(const std::string& msg, const Error& cause) { return Error::Wrap(msg, cause); }

// A watch a streamed list left open after its initial events.
struct establishedWatch {
  std::unique_ptr<WatchResponse> watch;
  SteadyTime openedAt{}, listedAt{};
};

class smartWatchResponse final : public WatchResponse {
 public:
  smartWatchResponse(std::shared_ptr<listClient> client, const Context& parent, const WatchRequest& req)
      : client_(std::move(client)),
        ns_(req.Namespace),
        kind_(req.Kind),
        apiVersion_(req.APIVersion),
        query_(req.Query),
        requested_(encodeQuery(req.Query)),
        accept_(req.Accept),
        relistInterval_(req.RelistInterval),
        listBoundaries_(req.ListBoundaries),
        listMaxBytes_(req.ListMaxBytes),
        listParts_(req.ListParts.size() > 1 ? req.ListParts : std::vector<std::string>{}),
        items_(static_cast<size_t>(client_->conf().SmartWatchBufferSize > 0 ? client_->conf().SmartWatchBufferSize
                                                                              : kDefaultSmartWatchBufferSize)),
        bytesFreed_(1),
        queueMaxBytes_(client_->conf().WatchQueueMaxBytes),
        backoffMin_(client_->conf().WatchReconnectBackoffMin),
        backoffMax_(client_->conf().WatchReconnectBackoffMax),
        healthyDuration_(client_->conf().WatchHealthyDuration),
        backoff_(req.Backoff ? req.Backoff : std::make_shared<RelistBackoff>()),
        ctx_(WithCancel(parent)),
        clock_(parent.GetClock()) {}

  ~smartWatchResponse() override {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
    stopLaterParts();
  }

  void start() {
    auto t = StartThread("a Kubernetes list-then-watch", [this] { run(); });
    if (!t) {
      // Ends as a watch that was closed: its reader sees the end.
      ctx_.Cancel();
      items_.Close();
      return;
    }
    task_ = std::move(*t);
  }

  Result<std::string> Next() override {
    std::optional<watchItem> item = items_.Receive();
    if (!item) {
      // The task wrote its error before closing the queue.
      if (err_) return Fail(*err_);
      return Fail(jsonx::ErrEOF);
    }
    if (item->mark) return Fail(*item->mark);
    queuedBytes_.fetch_sub(static_cast<int64_t>(item->event.size()));
    bytesFreed_.TrySend(1);
    return std::move(item->event);
  }

  Result<void> Close() override {
    if (logger().DebugEnabled()) logger().Debug().Printf("cancelling list-then-watch for {}/{}", apiVersion_, kind_);
    ctx_.Cancel();
    return Ok();
  }

 private:
  std::string queryText() const { return encodeQuery(query_); }

  void run() {
    if (logger().DebugEnabled())
      logger().Debug().Printf("starting list-then-watch for {}/{} - {}", apiVersion_, kind_, queryText());
    loop();
    // A watch that failed ends the call, not the list: its later parts
    // are listed to their end (or until the consumer closes the call), so
    // that a server whose watches keep failing still has its lists
    // complete.
    if (parts_.joinable() && !ctx_.Done()) parts_.join();
    if (logger().DebugEnabled())
      logger().Debug().Printf("stopping list-then-watch for {}/{} - {}", apiVersion_, kind_, queryText());
    ctx_.Cancel();
    stopLaterParts();
    items_.Close();
  }

  void loop() {
    if (ctx_.Done()) return;
    // The consumer may have closed the call that was backing off (to
    // build its stream anew): this one waits what is left of it.
    if (Duration left = backoff_->Remaining(clock_.Steady()); left > Duration::zero()) {
      if (logger().DebugEnabled())
        logger().Debug().Printf("waiting {} before the next list of {}/{}: the last one or its watch failed",
                                text::FormatDuration(left), apiVersion_, kind_);
      if (!ctx_.WaitFor(left)) return;
    }
    std::optional<establishedWatch> pending;
    if (auto r = relist(); !r) {
      if (ctx_.Done()) return;
      if (logger().DebugEnabled())
        logger().Debug().Printf("failed to get list for {}/{} - {}. {}", apiVersion_, kind_, queryText(),
                                r.error().Message());
      err_ = r.error();
      backOff(false, "the list failed: " + r.error().Message(), r.error());
      return;
    } else {
      pending = std::move(*r);
    }
    if (logger().DebugEnabled()) logger().Debug().Printf("list complete for {}/{} - {}", apiVersion_, kind_, queryText());
    Duration backoff = backoffMin_;
    relistReason reason = relistReason::none;
    while (true) {
      if (ctx_.Done()) {
        if (pending && pending->watch) (void)pending->watch->Close();
        return;
      }
      if (reason != relistReason::none) {
        if (logger().DebugEnabled())
          logger().Debug().Printf("re-listing after {} for {}/{}", reasonText(reason), apiVersion_, kind_);
        if (auto r = relist(); !r) {
          if (ctx_.Done()) return;
          if (logger().DebugEnabled())
            logger().Debug().Printf("failed to re-list after {} for {}/{} - {}. {}", reasonText(reason), apiVersion_,
                                    kind_, queryText(), r.error().Message());
          err_ = r.error();
          backOff(false, fmt::format("the list after {} failed: {}", reasonText(reason), r.error().Message()),
                  r.error());
          return;
        } else {
          pending = std::move(*r);
        }
      }
      SteadyTime openedAt = clock_.Steady();
      SteadyTime listedAt = openedAt;
      Result<std::unique_ptr<WatchResponse>> w = Fail(ErrCanceled);
      if (pending && pending->watch) {
        w = std::move(pending->watch);
        openedAt = pending->openedAt;
        listedAt = pending->listedAt;
      } else {
        w = client_->openWatch(watchContext(), ns_, kind_, apiVersion_, query_, accept_);
      }
      pending.reset();
      if (!w) {
        endWatchContext();
        if (endedByLaterParts()) return;
      }
      if (!w) {
        if (isGone(w.error())) {
          if (logger().DebugEnabled())
            logger().Debug().Printf("openWatch returned 410 Gone for {}/{}; will re-list", apiVersion_, kind_);
          query_.erase("resourceVersion");
          client_->metrics()->recordError("watch_event", apiVersion_, kind_, errorReason::kGone);
          reason = relistReason::gone;
          // The same back-off as every other failure of this consumer's
          // lists and watches, and the same warning: a server that answers
          // every watch request with 410 is a server in trouble.
          backOff(true, "the API server answered the watch request with 410 Gone (an expired resourceVersion)");
          if (ctx_.Done()) return;
          continue;
        } else {
          if (ctx_.Done()) return;
          if (logger().DebugEnabled())
            logger().Debug().Printf("failed to open watch for {}/{} - {}. {}", apiVersion_, kind_, queryText(),
                                    w.error().Message());
          err_ = w.error();
          backOff(false, "the watch could not be opened: " + w.error().Message(), w.error());
          return;
        }
      } else {
        auto [stopped, r] = streamEvents(**w);
        reason = r;
        if (auto c = (*w)->Close(); !c && logger().DebugEnabled())
          logger().Debug().Printf("failed to close watch response for {}/{}. {}", apiVersion_, kind_, c.error().Message());
        endWatchContext();
        if (stopped || endedByLaterParts()) return;
        if (reason == relistReason::dropped) watchListAvoid(client_->watchList(), apiVersion_, kind_, watchListSupport::kHoldOff);
        // While later parts are still listed, the watch is opened again
        // from where it was: the list ends first.
        if (relistInterval_ > Duration::zero() && !laterPartsRunning()) {
          relistIntervalEnd(openedAt, listedAt, reason);
          return;
        }
      }
      // Back-off: a watch that lived long enough starts the next from the
      // minimum; a drop never counts as healthy.
      Duration lived = clock_.Steady() - listedAt;
      if (reason != relistReason::dropped && lived >= healthyDuration_) {
        backoff = backoffMin_;
        backoff_->Healthy();
        continue;
      }
      if (backoff > Duration::zero() && !ctx_.WaitFor(backoff)) return;
      lastBackoff_ = backoff;
      backoff = std::min(backoff * 2, backoffMax_);
    }
  }

  // How the one watch of a call with a relist interval ended decides
  // whether the caller's next call may list at once (see RelistBackoff).
  void relistIntervalEnd(SteadyTime openedAt, SteadyTime listedAt, relistReason reason) {
    SteadyTime now = clock_.Steady();
    Duration elapsed = now - openedAt;
    bool early = watchBudget_ > Duration::zero() && 10 * elapsed < 9 * watchBudget_;
    bool cleanEnd = !lastWatchErr_ || Is(*lastWatchErr_, jsonx::ErrEOF);
    if (early && reason == relistReason::none && cleanEnd && !sawServerError_) {
      if (logger().DebugEnabled())
        logger().Debug().Printf("watch for {}/{} ended after {} of a {} budget ({})", apiVersion_, kind_,
                                text::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)),
                                text::FormatDuration(watchBudget_), watchEndCause(lastWatchErr_));
      client_->metrics()->recordError("watch_stream", apiVersion_, kind_, errorReason::kEarlyClose);
    }
    Duration lived = now - listedAt;
    bool ranItsCourse = !early || lived >= healthyDuration_;
    bool endedWell = reason == relistReason::gone || (reason == relistReason::none && cleanEnd);
    if (ranItsCourse && endedWell && !sawServerError_) {
      // Healthy; a hang-up before its time still pauses the minimum, so a
      // server that cuts every watch after a while is not asked at once.
      backoff_->Healthy();
      if (early && reason == relistReason::none) ctx_.WaitFor(backoffMin_);
      return;
    }
    std::string after = text::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(lived));
    std::string cause;
    if (reason == relistReason::gone)
      cause = fmt::format("the API server ended the watch after {} with 410 Gone (an expired resourceVersion)", after);
    else if (reason == relistReason::dropped)
      cause = "the consumer fell behind and the watch dropped events";
    else if (!cleanEnd)
      cause = fmt::format("the watch broke after {}: {}", after, lastWatchErr_->Message());
    else if (sawServerError_)
      cause = fmt::format("the watch carried an ERROR event ({}) and ended after {}", lastServerError_, after);
    else
      cause = fmt::format("the API server hung up the watch after {} of its {}", after,
                          text::FormatDuration(watchBudget_));
    backOff(reason == relistReason::gone, cause);
  }

  // Records a failed call and waits its back-off; warns at most once a
  // minute while calls keep failing (from the second failure since the
  // last healthy watch on).
  // err: what failed, whose "Retry-After" (a 429 or 503) is the least
  // this consumer's next list waits, however often it is rebuilt.
  void backOff(bool gone, const std::string& cause, const std::optional<Error>& err = std::nullopt) {
    SteadyTime now = clock_.Steady();
    Duration floor{};
    std::string told = cause;
    if (err) {
      if (auto asked = httpx::RetryAfterOf(*err, clock_.Now())) {
        floor = *asked;
        // What the server asked for and what is taken of it, as the two
        // may differ.
        if (const auto* re = As<httpx::ResponseError>(*err))
          told += fmt::format(" (the API server asked for Retry-After: {}, taken as {}; at most {} is taken)",
                              re->RetryAfter, text::FormatDuration(floor), text::FormatDuration(httpx::kRetryAfterCap));
      }
    }
    Duration d = backoff_->Failed(gone, backoffMin_, backoffMax_, told, now, floor);
    // One failure is not yet "keeps failing": a single early hang-up or a
    // single failed list is told at debug level only.
    if (backoff_->Failures() > 1) {
      if (auto w = backoff_->WarningDue(now))
        logger().Warn().Printf(
            "watching {}/{}{} keeps failing: {} failed lists or watches since the last warning, {} since the last "
            "healthy watch; the last: {}. The next list waits {} (the wait doubles up to {} while this goes on)",
            apiVersion_, kind_, requested_.empty() ? "" : " - " + requested_, w->failures, backoff_->Failures(), w->cause,
            text::FormatDuration(d), text::FormatDuration(backoffMax_));
    }
    if (logger().DebugEnabled())
      logger().Debug().Printf("backing off {} before the next list of {}/{} ({})", text::FormatDuration(d), apiVersion_,
                              kind_, told);
    if (d > Duration::zero()) ctx_.WaitFor(d);
  }

  void setWatchTimeout(Duration d) {
    if (d < std::chrono::seconds(1)) d = std::chrono::seconds(1);
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::seconds(1) - Duration(1)).count();
    if (secs < 1) secs = 1;
    query_["timeoutSeconds"] = {std::to_string(secs)};
    watchBudget_ = std::chrono::seconds(secs);
  }

  void primeWatchQuery() {
    query_["allowWatchBookmarks"] = {"true"};
    if (relistInterval_ > Duration::zero()) {
      Duration tenth = relistInterval_ / 10;
      Duration jitter{};
      if (tenth > Duration::zero()) {
        std::uniform_int_distribution<int64_t> dist(0, tenth.count() - 1);
        std::random_device rd;
        jitter = Duration(dist(rd));
      }
      setWatchTimeout(relistInterval_ * 9 / 10 + jitter);
    }
  }

  bool publishMark(const Error& mark) { return items_.Send(ctx_, watchItem{{}, mark}); }

  Result<std::optional<establishedWatch>> relist() {
    // A list begins afresh: the later parts of the last one end.
    stopLaterParts();
    QueryValues listQuery = query_;
    primeWatchQuery();
    auto cancelled = [&] { return ctx_.Err().value_or(ErrCanceled); };
    if (listBoundaries_ && !publishMark(ErrListStarted)) return Fail(cancelled());
    if (!listParts_.empty()) {
      auto rv = list(withPart(listQuery, listParts_.front()), ctx_, listPart::first);
      if (!rv) return Fail(rv.error());
      query_["resourceVersion"] = {*rv};
      if (auto r = startLaterParts(std::move(listQuery)); !r) return Fail(r.error());
      return std::optional<establishedWatch>();
    }
    if (watchListEnabled(client_->watchList(), apiVersion_, kind_)) {
      SteadyTime start = clock_.Steady();
      int handed = 0;
      auto established = streamList(handed);
      if (established) {
        client_->metrics()->recordListSeconds(apiVersion_, kind_, clock_.Steady() - start);
        if (listBoundaries_ && !publishMark(ErrListComplete)) {
          (void)established->watch->Close();
          return Fail(cancelled());
        }
        return std::optional<establishedWatch>(std::move(*established));
      }
      if (ctx_.Done()) {
        client_->metrics()->recordListSeconds(apiVersion_, kind_, clock_.Steady() - start);
        return Fail(established.error());
      }
      if (handed > 0) {
        client_->metrics()->recordListSeconds(apiVersion_, kind_, clock_.Steady() - start);
        watchListAvoid(client_->watchList(), apiVersion_, kind_, watchListSupport::kHoldOff);
        return Fail(wrapf(fmt::format("streamed list failed after {} objects; the retry will use a paged LIST: {}",
                                      handed, established.error().Message()),
                          established.error()));
      }
      if (logger().DebugEnabled())
        logger().Debug().Printf("streamed list for {}/{} failed before any object, falling back to a paged LIST. {}",
                                apiVersion_, kind_, established.error().Message());
    }
    auto rv = list(listQuery, ctx_, listPart::whole);
    if (!rv) return Fail(rv.error());
    if (listBoundaries_ && !publishMark(ErrListComplete)) return Fail(cancelled());
    query_["resourceVersion"] = {*rv};
    return std::optional<establishedWatch>();
  }

  Result<establishedWatch> streamList(int& handed) {
    QueryValues q = query_;
    q.erase("resourceVersion");
    q["sendInitialEvents"] = {"true"};
    q["resourceVersionMatch"] = {"NotOlderThan"};
    q["allowWatchBookmarks"] = {"true"};
    SteadyTime openedAt = clock_.Steady();
    auto w = client_->openWatch(ctx_, ns_, kind_, apiVersion_, q, accept_);
    if (!w) {
      if (!ctx_.Done() && refusesStreamedList(w.error())) {
        watchListAvoid(client_->watchList(), apiVersion_, kind_, watchListSupport::kUnsupported);
        logger().Info().Printf("the API server refused a streamed list for {}/{}, using paged LISTs for it for the next {}. {}",
                               apiVersion_, kind_, text::FormatDuration(watchListSupport::kUnsupported),
                               w.error().Message());
      }
      return Fail(w.error());
    }
    auto r = readInitialEvents(**w, handed);
    if (!r) {
      if (auto c = (*w)->Close(); !c && logger().DebugEnabled())
        logger().Debug().Printf("failed to close watch response for {}/{}. {}", apiVersion_, kind_, c.error().Message());
      if (!ctx_.Done()) {
        if (Is(r.error(), errStreamedListUnsupported))
          client_->metrics()->recordError("list_stream", apiVersion_, kind_, errorReason::kUnsupported);
        else if (Is(r.error(), errStreamedListIncomplete))
          client_->metrics()->recordError("list_stream", apiVersion_, kind_, errorReason::kIncomplete);
      }
      return Fail(r.error());
    }
    return establishedWatch{std::move(*w), openedAt, clock_.Steady()};
  }

  Result<void> readInitialEvents(WatchResponse& w, int& handed) {
    while (true) {
      auto ev = w.Next();
      if (!ev) {
        if (ctx_.Done()) return Fail(ctx_.Err().value_or(ErrCanceled));
        if (Is(ev.error(), ErrMalformedWatchFrame)) {
          client_->metrics()->recordError("watch_event", apiVersion_, kind_, errorReason::kDecode);
          return Fail(wrapf("streamed list sent a malformed event: " + ev.error().Message(), ev.error()));
        }
        return Fail(wrapf(errStreamedListIncomplete.Message() + ": " + ev.error().Message(), errStreamedListIncomplete));
      }
      // An initial event is checked for what every event carries; the
      // members of a Status are read only from ERROR events, as the object
      // of an ADDED event may have members of those names of any type.
      watchEnvelope env = decodeWatchEnvelope(*ev);
      auto malformed = [&](const char* what, const Error& err) -> Result<void> {
        client_->metrics()->recordError("watch_event", apiVersion_, kind_, errorReason::kDecode);
        return Fail(wrapf(std::string("streamed list sent a malformed ") + what + ": " + err.Message(), err));
      };
      if (env.coreErr) return malformed("event", *env.coreErr);
      if (env.type == "BOOKMARK" && env.annotationsErr) return malformed("bookmark", *env.annotationsErr);
      if (env.type == "ERROR" && env.statusErr) return malformed("ERROR", *env.statusErr);
      if (env.type == "ADDED") {
        if (logger().TraceEnabled())
          logger().Trace().Printf("list_stream({}) = object name={}, uid={}, resourceVersion={}", kind_, env.name, env.uid,
                                  env.resourceVersion);
        if (!publishListItem(std::move(*ev))) return Fail(ctx_.Err().value_or(ErrCanceled));
        handed++;
        continue;
      }
      if (env.type == "BOOKMARK") {
        if (env.initialEventsEnd && *env.initialEventsEnd == "true") {
          if (env.resourceVersion.empty())
            return Fail(wrapf(errStreamedListIncomplete.Message() + ": the initial-events-end bookmark has no resourceVersion",
                              errStreamedListIncomplete));
          query_["resourceVersion"] = {env.resourceVersion};
          return Ok();
        }
        continue;
      }
      if (env.type == "ERROR") {
        std::string text = fmt::format("server sent ERROR (code={} reason={} message={})", env.code, env.reason, env.message);
        if (env.message.find("RequestWatchProgress") != std::string::npos) {
          watchListAvoid(client_->watchList(), apiVersion_, kind_, watchListSupport::kUnsupported);
          logger().Info().Printf("the API server cannot stream lists of {}/{}, using paged LISTs for it for the next {}. {}",
                                 apiVersion_, kind_, text::FormatDuration(watchListSupport::kUnsupported), text);
          return Fail(wrapf(errStreamedListUnsupported.Message() + ": " + text, errStreamedListUnsupported));
        }
        return Fail(wrapf(errStreamedListIncomplete.Message() + ": " + text, errStreamedListIncomplete));
      }
      watchListAvoid(client_->watchList(), apiVersion_, kind_, watchListSupport::kUnsupported);
      logger().Info().Printf(
          "the API server sent a {} event for {}/{} before the end of the streamed list's initial events, using paged "
          "LISTs for it for the next {}",
          env.type, apiVersion_, kind_, text::FormatDuration(watchListSupport::kUnsupported));
      return Fail(wrapf(fmt::format("{}: {} event before the initial-events-end bookmark",
                                    errStreamedListUnsupported.Message(), env.type),
                        errStreamedListUnsupported));
    }
  }

  // What a list's objects are to the hand-over: a whole list's, the first
  // part's (remembered, for the later parts to skip), a later part's.
  enum class listPart { whole, first, later };

  Result<std::string> list(const QueryValues& q, const Context& ctx, listPart part) {
    std::string accept = accept_;
    for (size_t at; (at = accept.find(";as=PartialObjectMetadata;")) != std::string::npos;)
      accept.replace(at, 26, ";as=PartialObjectMetadataList;");
    ListRequest req;
    req.Namespace = ns_;
    req.Kind = kind_;
    req.APIVersion = apiVersion_;
    req.Query = q;
    req.Accept = accept;
    req.NoRetryAfterWait = true;
    req.MaxBytes = listMaxBytes_;
    return client_->List(ctx, req, [&](std::string_view item) -> std::optional<Error> {
      auto ev = wrapAsAddedEvent(item, kind_, apiVersion_);
      if (!ev) return ev.error();
      bool sent = true;
      if (part == listPart::whole) {
        sent = publishListItem(std::move(*ev));
      } else if (part == listPart::first) {
        std::string uid = decodeWatchEnvelope(*ev).uid;
        sent = publishListItem(std::move(*ev));
        if (sent && !uid.empty()) {
          std::lock_guard lock(partsMu_);
          handedUIDs_.insert(std::move(uid));
        }
      } else {
        sent = publishLaterPartItem(std::move(*ev), ctx);
      }
      if (!sent) return ctx.Err().value_or(ErrCanceled);
      return std::nullopt;
    });
  }

  // q with part joined to its field selector.
  static QueryValues withPart(QueryValues q, const std::string& part) {
    auto& v = q["fieldSelector"];
    if (v.empty() || v.front().empty())
      v.assign(1, part);
    else
      v.front() += "," + part;
    return q;
  }

  // Lists the parts after the first beside the watch, on a task of their
  // own (or here, before the watch, when no task can start). q: the list's
  // query without its part.
  Result<void> startLaterParts(QueryValues q) {
    Context partsCtx = WithCancel(ctx_);
    {
      std::lock_guard lock(partsMu_);
      partsRunning_ = true;
      partsErr_.reset();
      partsCtx_ = partsCtx;
    }
    auto t = StartThread("the later parts of a Kubernetes list",
                         [this, q = std::move(q), partsCtx] { listLaterParts(q, partsCtx); });
    if (t) {
      parts_ = std::move(*t);
      return Ok();
    }
    listLaterParts(q, partsCtx);
    std::lock_guard lock(partsMu_);
    if (partsErr_) return Fail(*partsErr_);
    return Ok();
  }

  void listLaterParts(const QueryValues& q, const Context& ctx) {
    std::optional<Error> failed;
    for (size_t i = 1; i < listParts_.size() && !failed; ++i) {
      auto rv = list(withPart(q, listParts_[i]), ctx, listPart::later);
      if (!rv) failed = rv.error();
    }
    std::lock_guard lock(partsMu_);
    // Ended before the consumer hears of it: a watch that ends after the
    // consumer saw the list complete ends the call as it would have.
    partsRunning_ = false;
    handedUIDs_.clear();
    if (!failed && listBoundaries_ && !items_.Send(ctx, watchItem{{}, ErrListComplete}))
      failed = ctx.Err().value_or(ErrCanceled);
    if (!failed) return;
    if (ctx.Done()) return;  // ended by a new list or the end of the call
    if (logger().DebugEnabled())
      logger().Debug().Printf("a later part of the list of {}/{} - {} failed; the watch ends. {}", apiVersion_, kind_,
                              queryText(), failed->Message());
    partsErr_ = *failed;
    if (watchCtx_) watchCtx_->Cancel();
  }

  // Ends the later parts of the last list, if they still run, and forgets
  // how they ended.
  void stopLaterParts() {
    std::optional<Context> running;
    {
      std::lock_guard lock(partsMu_);
      running = partsCtx_;
    }
    if (running) running->Cancel();
    if (parts_.joinable()) parts_.join();
    std::lock_guard lock(partsMu_);
    partsCtx_.reset();
    partsRunning_ = false;
    partsErr_.reset();
    handedUIDs_.clear();
  }

  bool laterPartsRunning() {
    std::lock_guard lock(partsMu_);
    return partsRunning_;
  }

  // Whether a later part failed, which ended the watch: the list is not
  // complete, and the call fails as a failed list does (the next lists
  // every part again).
  bool endedByLaterParts() {
    std::optional<Error> failed;
    {
      std::lock_guard lock(partsMu_);
      failed = partsErr_;
    }
    if (!failed) return false;
    err_ = *failed;
    backOff(false, "the list failed: " + failed->Message(), *failed);
    return true;
  }

  // The context of the next watch: one that later parts which fail end.
  Context watchContext() {
    std::lock_guard lock(partsMu_);
    watchCtx_ = WithCancel(ctx_);
    if (partsErr_) watchCtx_->Cancel();
    return *watchCtx_;
  }

  void endWatchContext() {
    std::lock_guard lock(partsMu_);
    if (watchCtx_) watchCtx_->Cancel();
    watchCtx_.reset();
  }

  // List items wait for room (count and bytes).
  bool publishListItem(std::string event) {
    int64_t n = static_cast<int64_t>(event.size());
    while (true) {
      int64_t total = queuedBytes_.fetch_add(n) + n;
      if (total <= queueMaxBytes_) break;
      if (queuedBytes_.fetch_sub(n) - n == 0) {
        queuedBytes_.fetch_add(n);  // one event larger than the cap passes an empty queue
        break;
      }
      if (!bytesFreed_.Receive(ctx_)) return false;
    }
    if (!items_.Send(ctx_, watchItem{std::move(event), std::nullopt})) {
      queuedBytes_.fetch_sub(n);
      return false;
    }
    return true;
  }

  // A later part's item waits until the queue is less than half full (in
  // count and bytes), and is handed over unless the first part or the
  // watch handed over its object already: checked and sent under the lock
  // the watch sends under, so that no item of an object comes after the
  // watch said it was deleted.
  bool publishLaterPartItem(std::string event, const Context& ctx) {
    const std::string uid = decodeWatchEnvelope(event).uid;
    const int64_t n = static_cast<int64_t>(event.size());
    const size_t countRoom = std::max<size_t>(1, items_.Capacity() / 2);
    while (true) {
      const int64_t queued = queuedBytes_.load();
      const bool room = items_.Size() < countRoom && (queued + n <= queueMaxBytes_ / 2 || queued == 0);
      if (room) {
        std::lock_guard lock(partsMu_);
        if (!uid.empty() && handedUIDs_.contains(uid)) return true;
        queuedBytes_.fetch_add(n);
        if (items_.TrySend(watchItem{std::move(event), std::nullopt})) return true;
        queuedBytes_.fetch_sub(n);
        if (ctx.Done()) return false;
      }
      if (!bytesFreed_.Receive(ctx)) return false;
    }
  }

  // Every event carries a resourceVersion: kept in the query's existing
  // slot, so the hot path does not build a vector per event.
  void setResourceVersion(const std::string& rv) {
    auto& v = query_["resourceVersion"];
    if (v.size() == 1) v.front() = rv;
    else v.assign(1, rv);
  }

  // Watch events never wait: a full queue drops them. The event's text is
  // moved into the queue, never copied.
  bool publishItem(std::string&& event) {
    int64_t n = static_cast<int64_t>(event.size());
    int64_t total = queuedBytes_.fetch_add(n) + n;
    if (total > queueMaxBytes_) {
      if (queuedBytes_.fetch_sub(n) - n != 0) {
        dropItem("Watch", "byte");
        return false;
      }
      queuedBytes_.fetch_add(n);
    }
    if (ctx_.Done()) {
      queuedBytes_.fetch_sub(n);
      return false;
    }
    if (!items_.TrySend(watchItem{std::move(event), std::nullopt})) {
      queuedBytes_.fetch_sub(n);
      if (!ctx_.Done()) dropItem("Watch", "event-count");
      return false;
    }
    return true;
  }

  void dropItem(const char* op, const char* limit) {
    droppedSinceWarn_++;
    droppedTotal_++;
    WallTime now = clock_.Now();
    if (!warnedOnce_ || now - lastWarnTime_ >= kDropWarnEvery) {
      logger().Warn().Printf(
          "{} is dropping events for {}/{}: the consumer is behind and the watch buffer hit its {} limit ({} events / "
          "{}). Raise [general.kubernetes]smartWatchBufferSize or watchQueueMaxBytes, or speed up the output. Dropped "
          "{} events in the last warning window; {} total since stream start",
          op, apiVersion_, kind_, limit, items_.Capacity(), formatBytes(queueMaxBytes_), droppedSinceWarn_,
          droppedTotal_);
      warnedOnce_ = true;
      lastWarnTime_ = now;
      droppedSinceWarn_ = 0;
    }
    // Counted after its warning: whoever sees the count also sees the warning.
    client_->metrics()->recordDrop(apiVersion_, kind_);
  }

  std::pair<bool, relistReason> streamEvents(WatchResponse& w) {
    lastWatchErr_.reset();
    sawServerError_ = false;
    while (true) {
      if (ctx_.Done()) return {true, relistReason::none};
      auto ev = w.Next();
      if (!ev) {
        lastWatchErr_ = ev.error();
        if (!Is(ev.error(), jsonx::ErrEOF) && !ctx_.Done() && logger().DebugEnabled())
          logger().Debug().Printf("watch stream ended for {}/{} - {}. {}", apiVersion_, kind_, queryText(),
                                  ev.error().Message());
        return {ctx_.Done(), relistReason::none};
      }
      watchEnvelope env = decodeWatchEnvelope(*ev);
      if (env.err) client_->metrics()->recordError("watch_event", apiVersion_, kind_, errorReason::kDecode);
      if (!env.resourceVersion.empty()) setResourceVersion(env.resourceVersion);
      if (env.type == "ERROR") {
        if (env.code == 410) {
          if (logger().DebugEnabled())
            logger().Debug().Printf("watch {}/{} received 410 Gone ({}); will re-list", apiVersion_, kind_, env.reason);
          query_.erase("resourceVersion");
          client_->metrics()->recordError("watch_event", apiVersion_, kind_, errorReason::kGone);
          return {false, relistReason::gone};
        }
        logger().Warn().Printf("watch {}/{} received ERROR (code={} reason={} message={}); dropping", apiVersion_, kind_,
                               env.code, env.reason, env.message);
        sawServerError_ = true;
        lastServerError_ = fmt::format("code={} reason={}", env.code, env.reason);
        // A server error inside a running watch is counted by its code.
        client_->metrics()->recordError("watch_event", apiVersion_, kind_,
                                        env.code >= 500 ? errorReason::kHTTP5xx : errorReason::kHTTP4xx);
        continue;
      }
      if (env.type == "BOOKMARK") {
        if (logger().TraceEnabled())
          logger().Trace().Printf("bookmark({}) = resourceVersion={}", kind_, env.resourceVersion);
        continue;
      }
      if (logger().TraceEnabled())
        logger().Trace().Printf("watch({}) = object name={}, uid={}, resourceVersion={}", kind_, env.name, env.uid,
                                env.resourceVersion);
      bool published = false;
      if (!listParts_.empty()) {
        std::lock_guard lock(partsMu_);
        if (partsRunning_ && !env.uid.empty()) handedUIDs_.insert(env.uid);
        published = publishItem(std::move(*ev));
      } else {
        published = publishItem(std::move(*ev));
      }
      if (!published) {
        if (ctx_.Done()) return {true, relistReason::none};
        query_.erase("resourceVersion");
        return {false, relistReason::dropped};
      }
    }
  }

  std::shared_ptr<listClient> client_;
  std::string ns_, kind_, apiVersion_;
  QueryValues query_;
  const std::string requested_;  // the query as the caller gave it, for warnings
  std::string accept_;
  Duration relistInterval_;
  bool listBoundaries_;
  int64_t listMaxBytes_;
  const std::vector<std::string> listParts_;  // empty, or two or more
  Duration watchBudget_{};
  std::optional<Error> lastWatchErr_;
  bool sawServerError_ = false;
  std::string lastServerError_;
  Channel<watchItem> items_;
  Channel<int> bytesFreed_;
  int64_t queueMaxBytes_;
  std::atomic<int64_t> queuedBytes_{0};
  Duration backoffMin_, backoffMax_, healthyDuration_;
  std::shared_ptr<RelistBackoff> backoff_;
  Duration lastBackoff_{};
  WallTime lastWarnTime_{};
  bool warnedOnce_ = false;
  int64_t droppedSinceWarn_ = 0, droppedTotal_ = 0;
  std::optional<Error> err_;  // written by the task before items_ closes
  Context ctx_;
  Clock& clock_;
  std::jthread task_;

  // The later parts of a list in parts, listed beside the watch.
  std::mutex partsMu_;  // guards the members below; a watch event is sent under it while parts run
  bool partsRunning_ = false;
  std::optional<Error> partsErr_;
  std::optional<Context> partsCtx_;
  std::optional<Context> watchCtx_;
  // Objects the first part or the watch handed over while parts run.
  std::unordered_set<std::string> handedUIDs_;
  std::jthread parts_;  // joined by stopLaterParts, on the watch task
};

}  // namespace

Duration RelistBackoff::Failed(bool gone, Duration min, Duration max, const std::string& cause, SteadyTime now,
                              Duration floor) {
  std::lock_guard lock(mu_);
  failures_++;
  sinceWarn_++;
  lastCause_ = cause;
  if (gone && failures_ == 1 && floor <= Duration::zero()) return Duration::zero();
  delay_ = delay_ <= Duration::zero() ? min : std::min(delay_ * 2, max);
  Duration wait = std::max(delay_, floor);
  notBefore_ = std::max(notBefore_, now + wait);
  return wait;
}

Duration RelistBackoff::Remaining(SteadyTime now) const {
  std::lock_guard lock(mu_);
  return notBefore_ > now ? notBefore_ - now : Duration::zero();
}

void RelistBackoff::Healthy() {
  std::lock_guard lock(mu_);
  delay_ = Duration::zero();
  notBefore_ = SteadyTime{};
  failures_ = 0;
}

int64_t RelistBackoff::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::optional<RelistBackoff::Warning> RelistBackoff::WarningDue(SteadyTime now) {
  std::lock_guard lock(mu_);
  if (warned_ && now - lastWarn_ < kWarnEvery) return std::nullopt;
  warned_ = true;
  lastWarn_ = now;
  Warning w{sinceWarn_, lastCause_};
  sinceWarn_ = 0;
  return w;
}

std::string formatBytes(int64_t n) {
  constexpr int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  if (n >= GiB && n % GiB == 0) return fmt::format("{}GiB", n / GiB);
  if (n >= MiB && n % MiB == 0) return fmt::format("{}MiB", n / MiB);
  if (n >= KiB && n % KiB == 0) return fmt::format("{}KiB", n / KiB);
  return fmt::format("{}B", n);
}

std::unique_ptr<WatchResponse> listClient::Watch(const Context& ctx, const WatchRequest& req) {
  if (logger().DebugEnabled())
    logger().Debug().Printf("watching list for {}/{} - {} (relistInterval={})", req.APIVersion, req.Kind,
                            encodeQuery(req.Query), text::FormatDuration(req.RelistInterval));
  auto w = std::make_unique<smartWatchResponse>(shared_from_this(), ctx, req);
  w->start();
  return w;
}

}  // namespace quorvand::core::kubernetes::api
