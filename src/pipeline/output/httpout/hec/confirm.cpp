/*
 * Holds back the result of an accepted batch until the collector reports its ackId as indexed. The
 * hook reads the ackId from the answer and registers it with issued, which also detects that the
 * ids started over; the function it returns then blocks in wait. wait adds a waiter to the poller
 * of its partition, a thread that asks the collectors in rounds and resolves each waiter as
 * confirmed, to be reposted or abandoned. The registry's mu_ guards the partitions, the waiter
 * lists and the last issued ids; requests and results are sent without it.
 */
#include "pipeline/output/httpout/hec/confirm.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/httpx/body.h"
#include "core/jsonx/parse.h"
#include "core/text/text.h"
#include "core/thread_start.h"
#include "pipeline/output/httpout/hec/response_body.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kDefaultPollSpacing = 250ms;
constexpr core::Duration kDefaultOutage = 10s;
constexpr core::Duration kDefaultAckTimeout = 30s;
// Caps the spacing between rounds after failures; kMaxBackoff below caps the delay of a single
// waiter instead.
constexpr core::Duration kMaxInterval = 5s;
constexpr core::Duration kFirstBackoff = 100ms;
constexpr core::Duration kMaxBackoff = 5s;

core::log::Logger& packageLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/splunk");
  return l;
}

std::string quotedText(std::string_view s) { return core::text::Quote(s); }

}  // namespace

// The ids {3, 7} give {"acks":[3,7]}, and an empty list gives {"acks":[]}.
std::string ackRequestBody(const std::vector<int64_t>& ids) {
  std::string body = R"({"acks":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) body += ',';
    body += std::to_string(ids[i]);
  }
  body += "]}";
  return body;
}

// Identifies a collector by scheme and host alone, so URLs that differ just in path or query share
// one key. An unknown endpoint gives "", which the channel matches with any collector.
std::string endpointKey(const std::optional<core::httpx::URL>& endpoint) {
  if (!endpoint || endpoint->host.empty()) return {};
  return endpoint->scheme + "://" + endpoint->host;
}

// Asks one collector about ids and returns its answers keyed by the id as text, so id 7 is found
// under "7". An id absent from the map is simply not confirmed yet. Transport errors, an overlong
// body and malformed JSON come back as failures, which the caller treats as no answer.
core::Result<std::map<std::string, bool, std::less<>>> ConfirmConfig::poll(
    const core::Context& ctx, const std::vector<int64_t>& ids, const std::string& partition,
    const std::optional<core::httpx::URL>& endpoint) const {
  const core::log::Logger& log = Log ? *Log : packageLogger();
  auto url = core::httpx::ParseURL(AckPath);
  if (!url) return core::Fail(url.error());
  if (endpoint && !endpoint->host.empty()) {
    // The acknowledgement URL of the collector that gave the ids: its
    // scheme and host with the acknowledgement path.
    core::httpx::URL at = *endpoint;
    at.path = url->path;
    at.raw_path = url->raw_path;
    at.raw_query = url->raw_query;
    at.force_query = url->force_query;
    url = std::move(at);
  }
  core::httpx::ClientRequest req;
  req.Method = "POST";
  req.URL = std::move(*url);
  std::string body = ackRequestBody(ids);
  // Framed by its length: the body is a few bytes in memory.
  req.Headers.Set("Content-Length", std::to_string(body.size()));
  req.Body = std::make_shared<core::httpx::BytesReader>(std::move(body));
  req.Labels = {{"op", "ack"}, {"owner", Owner}, {"partition", partition}};
  req.Context = ctx;
  auto resp = Client->Do(std::move(req));
  if (!resp) return core::Fail(resp.error());
  auto& r = **resp;
  auto bytes = r.BodyBytesUpTo(kMaxAckAnswerBytes);
  // The response is closed before any of the error returns below, and a failed close is just
  // logged because the bytes already read remain usable.
  if (auto closed = r.Close(); !closed) log.Warn().Printf("failed to close ack response. {}", closed.error().Message());
  if (!bytes) return core::Fail(bytes.error());
  if (bytes->second) return core::Fail(fmt::format("ack response exceeded {} bytes", kMaxAckAnswerBytes));

  std::map<std::string, bool, std::less<>> out;
  auto parsed = core::jsonx::Parse(bytes->first);
  if (!parsed) return core::Fail("ack response: " + parsed.error().Message());
  try {
    const nlohmann::json& doc = *parsed;
    if (!doc.is_object()) return core::Fail("ack response: not a JSON object");
    auto it = doc.find("acks");
    // A missing or null "acks" counts as an answer that confirms nothing, not as a failed poll, so
    // it starts no outage.
    if (it == doc.end() || it->is_null()) return out;
    if (!it->is_object()) return core::Fail("ack response: \"acks\" is not an object");
    for (auto& [k, v] : it->items()) {
      if (!v.is_boolean()) return core::Fail(fmt::format("ack response: acknowledgement {} is not a boolean", quotedText(k)));
      out[k] = v.get<bool>();
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string("ack response: ") + e.what());
  }
  return out;
}

// ---- waiter ----

void ackWaiter::send(httpout::Confirmation c) {
  {
    std::lock_guard lock(resultMu);
    // The first result wins and later ones are dropped.
    if (result) return;
    result = c;
  }
  // The signal closes after the result is stored, because wait reads the result without checking
  // it as soon as ready closes.
  ready.Close();
}

// ---- poller ----

ackPoller::ackPoller(ackPolls* polls, std::string partition, core::Context ctx, core::Signal closing)
    : polls_(polls), partition_(std::move(partition)), ctx_(std::move(ctx)), closing_(std::move(closing)) {}

// Joining blocks until run returns, and run may still need the registry's mutex, so the last
// reference to a poller must not be dropped while that mutex is held.
ackPoller::~ackPoller() {
  if (task_.joinable()) task_.join();
}

// Ends the poller's current sleep early, so that it notices a waiter that has just been added.
void ackPoller::poke() {
  core::Signal s;
  {
    std::lock_guard lock(joinedMu_);
    s = joined_;
  }
  s.Close();
}

// The caller holds the registry's mutex, which guards waiters_.
bool ackPoller::removeLocked(const std::shared_ptr<ackWaiter>& w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

// Returns at t or earlier, when the output closes, the epoch advances, a waiter joins or ctx_
// ends. The reason is not reported, so run re-reads its whole state afterwards. run does not sleep
// once it has seen closing_ closed, so that signal cannot make it spin.
void ackPoller::sleepUntil(core::SteadyTime t, const core::Signal& changed) {
  core::Signal joined;
  {
    std::lock_guard lock(joinedMu_);
    joined = joined_;
  }
  // The clock sleeps until the absolute time t (a relative wait would end
  // later than t when the clock moves between reading it and sleeping),
  // under a child context that any of the signals ends.
  core::Context waker = core::WithCancel(ctx_);
  std::vector<core::Registration> regs;
  const core::Signal* wakes[] = {&closing_, &changed, &joined};
  for (const core::Signal* s : wakes)
    regs.push_back(s->OnClose([waker]() mutable { waker.Cancel(); }));
  // Published for ackPolls::sleepingUntil; 0 means the poller is awake.
  sleepingUntil_.store(t.time_since_epoch().count(), std::memory_order_release);
  ctx_.GetClock().SleepUntil(t, waker);
  sleepingUntil_.store(0, std::memory_order_release);
  regs.clear();
  waker.Cancel();
}

void ackPoller::logStale(size_t n, bool closing) const {
  if (closing) {
    polls_->log_.Warn().Printf(
        "{} batches wait on index acknowledgement ids the HEC forgot (partition={}) while closing: leaving them "
        "unacknowledged for the next run to re-read",
        n, quotedText(partition_));
  } else {
    polls_->log_.Warn().Printf("{} batches wait on index acknowledgement ids the HEC forgot (partition={}): reposting them",
                               n, quotedText(partition_));
  }
}

// Resolves the waiters whose id belongs to an epoch before the given one, since the collector will
// not confirm those ids any more. With epoch 3, waiters of epoch 2 go and those of epoch 3 stay.
// If the channel advances after the caller read the epoch, the closed `changed` signal brings run
// back here.
void ackPoller::repostStale(uint64_t epoch, bool closing) {
  std::vector<std::shared_ptr<ackWaiter>> stale;
  {
    std::lock_guard lock(polls_->mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->epoch < epoch) {
        polls_->conf_.Channel->release((*it)->epoch, (*it)->id);
        stale.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (stale.empty()) return;
  logStale(stale.size(), closing);
  for (auto& w : stale) w->send(closing ? httpout::ConfirmAbandoned : httpout::ConfirmRepost);
}

// Ends the poller when its context is done. The partition entry is removed under the same lock
// that empties the list, so wait cannot add a waiter that nobody would resolve.
void ackPoller::shutdown() {
  std::vector<std::shared_ptr<ackWaiter>> all;
  {
    std::lock_guard lock(polls_->mu_);
    auto it = polls_->partitions_.find(partition_);
    // The entry is erased just when it still points here, as a newer poller may have taken over
    // the partition.
    if (it != polls_->partitions_.end() && it->second.get() == this) polls_->partitions_.erase(it);
    for (auto& w : waiters_) polls_->conf_.Channel->release(w->epoch, w->id);
    all.swap(waiters_);
  }
  for (auto& w : all) w->send(httpout::ConfirmAbandoned);
}

// Asks about the waiters in ws without holding the registry's mutex, then takes it to judge them
// against the state of that moment, and sends the results after unlocking. When several collectors
// are asked, the answers of some are used even if another failed; the first failure is still
// returned so that run can track the outage.
core::Result<void> ackPoller::round(const std::vector<std::shared_ptr<ackWaiter>>& ws,
                                    std::optional<core::SteadyTime> outageStart) {
  const ConfirmConfig& conf = polls_->conf_;
  const core::log::Logger& log = polls_->log_;
  // One request per collector: each is asked about the ids it gave.
  struct askedOf {
    std::optional<core::httpx::URL> endpoint;
    std::vector<int64_t> ids;
    core::Result<std::map<std::string, bool, std::less<>>> answer = core::Fail("not asked");
  };
  std::map<std::string, askedOf, std::less<>> asked;
  for (const auto& w : ws) {
    askedOf& a = asked[w->endpointKey];
    if (!a.endpoint) a.endpoint = w->endpoint;
    a.ids.push_back(w->id);
  }
  std::optional<core::Error> failed;
  for (auto& [key, a] : asked) {
    // Waiters may share an id, so {7, 3, 7} is asked as {3, 7}. The order also matters to the
    // binary search further down.
    std::sort(a.ids.begin(), a.ids.end());
    a.ids.erase(std::unique(a.ids.begin(), a.ids.end()), a.ids.end());
    a.answer = conf.poll(ctx_, a.ids, partition_, a.endpoint);
    if (a.answer) continue;
    if (!failed) failed = a.answer.error();
    // A poll cut short by cancellation is expected and not worth a log line.
    if (ctx_.Done()) continue;
    if (core::Is(a.answer.error(), core::httpx::ErrConnectionWait)) {
      log.Debug().Printf("index acknowledgement not asked ({} batches waiting, partition={}). {}", ws.size(),
                         quotedText(partition_), a.answer.error().Message());
    } else {
      log.Warn().Printf(
          "index acknowledgement poll failed, asking again ({} batches waiting, partition={}; each reposts once "
          "ackTimeout={} passes unacknowledged). {}",
          ws.size(), quotedText(partition_), core::text::FormatDuration(conf.AckTimeout), a.answer.error().Message());
    }
  }
  // Null when the waiter's collector gave no usable answer in this round, which keeps "not
  // answered" apart from "not indexed".
  auto answerOf = [&](const ackWaiter& w) -> const askedOf* {
    auto it = asked.find(w.endpointKey);
    return it != asked.end() && it->second.answer ? &it->second : nullptr;
  };
  auto indexed = [&](const ackWaiter& w) {
    const askedOf* a = answerOf(w);
    if (a == nullptr) return false;
    auto it = a->answer->find(std::to_string(w.id));
    return it != a->answer->end() && it->second;
  };

  const core::SteadyTime now = ctx_.GetClock().Steady();
  const bool closing = closing_.Closed();
  std::vector<resolution> out;
  size_t stale = 0;
  {
    std::lock_guard lock(polls_->mu_);
    const uint64_t epoch = conf.Channel->current().first;
    const std::string current = conf.Channel->endpoint();

    // After a long outage with nothing posted since it began, no new ackId has shown whether the
    // collector restarted. The oldest waiter from before the outage that is answered but still not
    // indexed is chosen for a repost; its new id lets issued decide. With an outage limit of 10s,
    // polls failing from second 0 and answering at second 12, a batch waiting since before second
    // 0 qualifies.
    std::shared_ptr<ackWaiter> probe;
    if (!closing && outageStart && now - *outageStart >= conf.outage && lastIssued_ < *outageStart) {
      for (const auto& w : ws) {
        if (answerOf(*w) == nullptr) continue;
        if (w->epoch != epoch || w->started >= *outageStart || indexed(*w)) continue;
        if (!probe || w->started < probe->started) probe = w;
      }
    }

    for (const auto& w : ws) {
      if (std::find(waiters_.begin(), waiters_.end(), w) == waiters_.end()) continue;
      // While closing, run abandons polled waiters without asking again, so this mark limits each
      // to one last question.
      w->polled = true;
      resolution r{.w = w};
      // A waiter of an old epoch is never confirmed here, because a "true" for its id may be about
      // a new batch that was given the same number.
      if (w->epoch < epoch) {
        r.confirmation = closing ? httpout::ConfirmAbandoned : httpout::ConfirmRepost;
        // Its collector's "true" speaks for a batch of the current epoch
        // only when that collector still gives the current ids.
        if (indexed(*w) && (w->endpointKey.empty() || current.empty() || w->endpointKey == current)) {
          conf.Channel->pass(epoch, w->id);
        }
        // Counted so that logStale can write one line for them together.
        ++stale;
      } else if (indexed(*w) || conf.Channel->passed(epoch, w->id)) {
        // Tested before cancellation, timeout and closing, so a batch known to be indexed is
        // confirmed even in a late round. passed covers an answer that came in for a waiter of an
        // older epoch with the same id.
        r.confirmation = httpout::Confirmed;
      } else if (ctx_.Done()) {
        r.confirmation = httpout::ConfirmAbandoned;
      } else if (now - w->started > conf.AckTimeout) {
        r.confirmation = httpout::ConfirmRepost;
        r.timedOut = true;
      } else if (w == probe) {
        r.confirmation = httpout::ConfirmRepost;
        r.probe = true;
      } else if (closing) {
        r.confirmation = httpout::ConfirmAbandoned;
      } else {
        // The delay doubles from 100ms on each unanswered round: 100, 200, 400, 800, 1600, 3200
        // and then 5000ms. The waiter stays in the list.
        w->due = now + w->backoff;
        w->backoff = std::min(2 * w->backoff, kMaxBackoff);
        continue;
      }
      removeLocked(w);
      // Pairs with the hold or restart made in issued; for an id of an older epoch the channel
      // ignores it.
      conf.Channel->release(w->epoch, w->id);
      out.push_back(std::move(r));
    }

    // Waiters that joined while the requests were out are not in ws. One whose id was asked
    // anyway, for another waiter on the same collector, is settled by that answer now.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      const auto& w = *it;
      const askedOf* a = answerOf(*w);
      if (w->epoch == epoch && a != nullptr && std::binary_search(a->ids.begin(), a->ids.end(), w->id) &&
          indexed(*w)) {
        conf.Channel->release(w->epoch, w->id);
        // w refers to the list element itself, so the pointer has to be copied into the resolution
        // before the erase.
        out.push_back(resolution{.w = w, .confirmation = httpout::Confirmed});
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  if (stale > 0) logStale(stale, closing);
  for (auto& r : out) {
    if (r.probe) {
      // A probe is chosen just when outageStart is set, so reading it here is valid.
      const auto secs = std::chrono::round<std::chrono::seconds>(now - *outageStart);
      log.Warn().Printf(
          "index acknowledgement polls answered again after {}, and ackId={} is still unacknowledged with nothing "
          "posted since: reposting it, as the ackId its post is given shows whether the HEC restarted and forgot the "
          "acknowledgements it owed (partition={})",
          core::text::FormatDuration(secs), r.w->id, quotedText(partition_));
    } else if (r.timedOut) {
      if (closing) {
        log.Warn().Printf(
            "index acknowledgement timed out after {} (ackId={}) while closing: leaving the batch unacknowledged for "
            "the next run to re-read",
            core::text::FormatDuration(conf.AckTimeout), r.w->id);
      } else {
        log.Warn().Printf("index acknowledgement timed out after {} (ackId={}): reposting the batch",
                          core::text::FormatDuration(conf.AckTimeout), r.w->id);
      }
    }
    r.w->send(r.confirmation);
  }
  if (failed) return core::Fail(*failed);
  return core::Ok();
}

// Each turn of the loop shuts down, sleeps or runs one round, deciding afresh from the current
// state. The thread ends when its context is done, when closing leaves no waiters, or when the
// list has stayed empty for a full interval after the last round.
void ackPoller::run() {
  const ConfirmConfig& conf = polls_->conf_;
  core::Clock& clock = ctx_.GetClock();
  int failures = 0;
  std::optional<core::SteadyTime> lastRound;
  std::optional<core::SteadyTime> outageStart;

  for (;;) {
    if (ctx_.Done()) {
      shutdown();
      break;
    }
    // A poke from before this point is seen in the waiters read below; one
    // after it closes the fresh signal this turn sleeps on.
    {
      std::lock_guard lock(joinedMu_);
      if (joined_.Closed()) joined_ = core::Signal();
    }
    const bool closing = closing_.Closed();
    // With 250ms spacing, failures give 250ms, 500ms, 1s, 2s and 4s, and from the fifth on 5s. The
    // limit of 6 keeps the shift small however long an outage lasts.
    core::Duration interval = conf.pollSpacing * (int64_t{1} << std::min(failures, 6));
    // The configured spacing wins over the cap, so a spacing of 8s stays 8s.
    interval = std::max(std::min(interval, kMaxInterval), conf.pollSpacing);

    // The epoch and its signal are taken together before the waiters are read, so an advance after
    // this point closes the signal this turn would sleep on.
    auto [epoch, changed] = conf.Channel->current();
    repostStale(epoch, closing);

    const core::SteadyTime now = clock.Steady();
    std::vector<std::shared_ptr<ackWaiter>> batch;
    std::vector<std::shared_ptr<ackWaiter>> abandoned;
    std::optional<core::SteadyTime> sleepTo;
    bool stop = false;
    {
      std::lock_guard lock(polls_->mu_);
      if (waiters_.empty()) {
        // An idle poller lingers for one interval so that the next batch can reuse its thread.
        // Leaving the map under the lock while the list is empty means that a later wait starts a
        // new poller.
        if (closing || !lastRound || now - *lastRound >= interval) {
          auto it = polls_->partitions_.find(partition_);
          if (it != polls_->partitions_.end() && it->second.get() == this) polls_->partitions_.erase(it);
          stop = true;
        } else {
          sleepTo = *lastRound + interval;
        }
      } else if (closing) {
        // While closing, waiters already asked about are abandoned, and those not yet polled get
        // one final round.
        for (auto it = waiters_.begin(); it != waiters_.end();) {
          if ((*it)->polled) {
            conf.Channel->release((*it)->epoch, (*it)->id);
            abandoned.push_back(std::move(*it));
            it = waiters_.erase(it);
          } else {
            batch.push_back(*it);
            ++it;
          }
        }
      } else {
        core::SteadyTime wake = lastRound ? *lastRound + interval : core::SteadyTime::min();
        core::SteadyTime earliest = core::kForever;
        for (const auto& w : waiters_) earliest = std::min(earliest, w->due);
        // Both limits must have passed: the spacing since the last round and the earliest due
        // time. With a last round at 0ms, an interval of 250ms and a waiter due at 100ms, the wake
        // time is 250ms; due at 400ms, it is 400ms.
        wake = std::max(wake, earliest);
        if (now < wake) {
          sleepTo = wake;
        } else {
          // One due waiter brings all of them into the round, since their ids travel in the same
          // request per collector.
          batch = waiters_;
        }
      }
    }
    for (auto& w : abandoned) w->send(httpout::ConfirmAbandoned);
    if (stop) break;
    if (sleepTo) {
      sleepUntil(*sleepTo, changed);
      continue;
    }
    if (closing) {
      if (!batch.empty()) round(batch, std::nullopt);
      continue;
    }
    // Taken before the round, so the spacing runs from start to start and a failure dates the
    // outage from when the poll began.
    const core::SteadyTime t = clock.Steady();
    auto result = round(batch, outageStart);
    lastRound = t;
    if (result) {
      failures = 0;
      outageStart.reset();
    } else if (core::Is(result.error(), core::httpx::ErrConnectionWait)) {
      // Waiting for a connection says nothing about the collector: it clears the failure count but
      // neither begins nor ends an outage.
      failures = 0;
    } else {
      std::lock_guard lock(polls_->mu_);
      // An id issued during the outage moves its start to this failure. For an outage from second
      // 10 and an id issued at second 12, a failure at second 15 restarts it at 15, because the
      // probe requires that nothing was issued since the start.
      if (!outageStart || lastIssued_ >= *outageStart) outageStart = t;
      ++failures;
    }
  }
  // Stored last, as wait takes it to mean that the thread can be joined with almost no delay.
  finished_.store(true, std::memory_order_release);
}

// ---- registry ----

ackPolls::ackPolls(ConfirmConfig conf)
    : conf_(std::move(conf)),
      log_(conf_.Log ? *conf_.Log : packageLogger()),
      stop_(core::WithCancel(core::Background())) {}

// Pollers keep a plain pointer to this registry, so they are joined before its members go. The
// list is swapped out first because a poller needs mu_ to shut down.
ackPolls::~ackPolls() {
  stop_.Cancel();
  std::vector<std::shared_ptr<ackPoller>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(all_);
  }
  for (auto& p : all) {
    if (p->task_.joinable()) p->task_.join();
  }
}

std::optional<core::SteadyTime> ackPolls::sleepingUntil(const std::string& partition) const {
  std::lock_guard lock(mu_);
  auto it = partitions_.find(partition);
  if (it == partitions_.end()) return std::nullopt;
  const int64_t v = it->second->sleepingUntil_.load(std::memory_order_acquire);
  if (v == 0) return std::nullopt;
  return core::SteadyTime(core::SteadyTime::duration(v));
}

size_t ackPolls::pollers() const {
  std::lock_guard lock(mu_);
  return partitions_.size();
}

// Registers a new ackId and returns the epoch it belongs to. The ids are taken to have started
// over when another collector gave this one, when it is not above the partition's last id in the
// epoch (0 after 7), or when a batch still waits on the same number. A lower id than another
// partition's is no such sign.
uint64_t ackPolls::issued(const std::string& partition, int64_t id,
                          const std::optional<core::httpx::URL>& endpoint) {
  std::optional<std::string> reason;
  bool advanced = false;
  uint64_t epoch = 0;
  const std::string key = endpointKey(endpoint);
  const std::string shown = key.empty() ? std::string() : core::httpx::URLForLog(&*endpoint);
  {
    std::lock_guard lock(mu_);
    epoch = conf_.Channel->current().first;
    ackPoller* p = nullptr;
    if (auto it = partitions_.find(partition); it != partitions_.end()) p = it->second.get();
    std::string before;
    if (!conf_.Channel->bind(epoch, key, shown, &before)) {
      reason = fmt::format("ackId={} from {} while the ids waited on came from {}", id, shown, before);
    } else if (p != nullptr && p->lastEpoch_ == epoch && p->lastID_ >= id) {
      reason = fmt::format("ackId={} after ackId={}", id, p->lastID_);
    } else if (conf_.Channel->held(epoch, id)) {
      reason = fmt::format("ackId={} given again while a batch waits on it", id);
    }
    if (reason) {
      // restart counts the id as waiting itself, so this branch must not call hold too. advanced
      // is false when the epoch had already moved on, which keeps the warning to the call that
      // moved it.
      std::tie(epoch, advanced) = conf_.Channel->restart(epoch, id, key);
      conf_.Channel->bind(epoch, key, shown, nullptr);
    } else {
      conf_.Channel->hold(epoch, id);
    }
    // Without a poller there is nowhere to record the id yet; wait stores it in the poller it
    // creates.
    if (p != nullptr) {
      p->lastID_ = id;
      p->lastEpoch_ = epoch;
      p->lastIssued_ = p->ctx_.GetClock().Steady();
    }
  }
  if (advanced) {
    log_.Warn().Printf(
        "index acknowledgement ids started over ({}, partition={}): the HEC restarted, or the output failed over to "
        "another url, so the batches waiting on the ids it gave before are posted again",
        *reason, quotedText(partition));
  }
  return epoch;
}

// Blocks until the poller resolves this id or ctx ends. The epoch must be the one issued returned
// for the id.
httpout::Confirmation ackPolls::wait(const core::Context& ctx, const core::Signal& closing, int64_t id,
                                     uint64_t epoch, const std::string& partition,
                                     const std::optional<core::httpx::URL>& endpoint) {
  auto w = std::make_shared<ackWaiter>();
  w->id = id;
  w->epoch = epoch;
  w->endpoint = endpoint;
  w->endpointKey = endpointKey(endpoint);
  w->started = ctx.GetClock().Steady();
  // Due at once, so a new poller asks without an initial delay.
  w->due = w->started;
  w->backoff = kFirstBackoff;

  std::shared_ptr<ackPoller> poller;
  std::vector<std::shared_ptr<ackPoller>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = partitions_.find(partition);
    if (it != partitions_.end()) {
      poller = it->second;
    } else {
      for (auto p = all_.begin(); p != all_.end();) {
        // Pollers that have ended stay in all_ until a later call needs a new one and collects
        // them here.
        if ((*p)->finished_.load(std::memory_order_acquire)) {
          ended.push_back(std::move(*p));
          p = all_.erase(p);
        } else {
          ++p;
        }
      }
      core::Context pctx = core::WithCancel(ctx);
      poller = std::make_shared<ackPoller>(this, partition, pctx, closing);
      // Lets the registry's destructor stop a poller whose own context is still running.
      poller->stopReg_ = stop_.OnCancel([pctx]() mutable { pctx.Cancel(); });
      poller->lastID_ = id;
      poller->lastEpoch_ = epoch;
      poller->lastIssued_ = w->started;
      // mu_ stays held until the waiter is added below, so the new thread cannot find an empty
      // list and end before its first round.
      auto t = core::StartThread("the acknowledgement polls", [p = poller.get()] { p->run(); });
      if (!t) {
        // Nothing would poll for this id: the batch is posted again after
        // the delivery's back-off, when a thread may be had.
        poller->stopReg_ = core::Registration();
        pctx.Cancel();
        return httpout::ConfirmRepost;
      }
      partitions_.emplace(partition, poller);
      all_.push_back(poller);
      poller->task_ = std::move(*t);
    }
    poller->waiters_.push_back(w);
  }
  ended.clear();  // joins pollers that have ended, outside the lock
  poller->poke();

  if (core::WaitAny({w->ready}, ctx) == 0) {
    std::lock_guard lock(w->resultMu);
    return *w->result;
  }
  // The waiter stays listed until the poller resolves it; shared ownership keeps it alive, and its
  // late result goes unread.
  return httpout::ConfirmAbandoned;
}

// Zero and negative durations select the defaults, and a channel is created when the configuration
// brings none. out, when given, receives the registry behind the hook.
ConfirmHook newConfirmWith(ConfirmConfig conf, std::shared_ptr<ackPolls>* out) {
  if (conf.pollSpacing <= core::Duration::zero()) conf.pollSpacing = kDefaultPollSpacing;
  if (conf.outage <= core::Duration::zero()) conf.outage = kDefaultOutage;
  if (conf.AckTimeout <= core::Duration::zero()) conf.AckTimeout = kDefaultAckTimeout;
  if (!conf.Channel) conf.Channel = std::make_shared<AckChannel>();
  auto polls = std::make_shared<ackPolls>(std::move(conf));
  if (out != nullptr) *out = polls;
  return [polls](const httpout::Response& r, const httpout::Batch& b) -> httpout::ConfirmWait {
    if (r.TransportErr) return {};
    parsedBody parsed = parseBody(r.Body);
    if (!parsed.ok || !parsed.body.AckID) {
      // Accepted without an id: a token without indexer acknowledgement
      // answers so. Its events are acknowledged on the answer alone, as
      // they must be (nothing will ever confirm them); the operator is told
      // once that nothing is being confirmed, and each such batch counts.
      const bool accepted = r.StatusCode == 200 && (!parsed.ok || !parsed.body.Code || *parsed.body.Code == 0);
      if (accepted) {
        if (polls->conf().MissingAckIDFor) {
          if (core::metrics::Counter* c = polls->conf().MissingAckIDFor(b.Partition())) c->Increment();
        }
        if (polls->conf().Channel->firstMissingAckID()) {
          polls->log().Warn().Printf(
              "the HEC accepted a batch without an ackId although ackEnabled is set (partition={}): its events are "
              "acknowledged on the answer alone, without indexer acknowledgement — check that the token has "
              "indexer acknowledgement enabled",
              quotedText(b.Partition()));
        }
      }
      return {};
    }
    const int64_t id = *parsed.body.AckID;
    std::string partition = b.Partition();
    // Registered as soon as the answer is read, not when the wait begins, so a restart is noticed
    // even if the returned function is called later.
    const uint64_t epoch = polls->issued(partition, id, r.Endpoint);
    // The captured pointer keeps the registry and its pollers alive for as long as a wait may
    // still run.
    return [polls, partition = std::move(partition), id, epoch, endpoint = r.Endpoint](const core::Context& ctx,
                                                                                       const core::Signal& closing) {
      core::metrics::Timer* timer = polls->conf().WaitTimerFor ? polls->conf().WaitTimerFor(partition) : nullptr;
      const core::SteadyTime start = ctx.GetClock().Steady();
      const httpout::Confirmation c = polls->wait(ctx, closing, id, epoch, partition, endpoint);
      if (timer != nullptr) timer->Observe(ctx.GetClock().Steady() - start);
      return c;
    };
  };
}

ConfirmHook NewConfirm(ConfirmConfig conf) { return newConfirmWith(std::move(conf), nullptr); }

}  // namespace quorvand::pipeline::output::httpout::hec
