#include "pipeline/output/splunk/writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/httpx/header.h"
#include "core/thread_start.h"
#include "core/text/text.h"
#include "pipeline/ack_run.h"
#include "pipeline/context.h"
#include "pipeline/output/hecformat/message.h"
#include "pipeline/output/httpout/common/post.h"
#include "pipeline/output/httpout/hec/confirm.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/splunk/worker.h"
#include "pipeline/publish_group.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::splunk {

namespace {

using namespace std::chrono_literals;
namespace hec = httpout::hec;

constexpr int64_t kAnswerBytes = 4096;
constexpr core::Duration kFirstAckDelay = 100ms;
constexpr core::Duration kMaxAckDelay = 5s;

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/splunk");
  return l;
}

// Appends the valid UTF-8 sequences of `s`, leaving out invalid bytes.
void appendValidUTF8(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const auto r = core::text::DecodeRune(s);
    if (!(r.rune == 0xFFFD && r.width == 1)) out.append(s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
}

size_t queueCapacity(int64_t queueSize) { return queueSize > 0 ? static_cast<size_t>(queueSize) : 1024; }

}  // namespace

std::string truncate(std::string_view text, size_t n) {
  std::string out;
  if (text.size() <= n) {
    appendValidUTF8(out, text);
    return out;
  }
  appendValidUTF8(out, text.substr(0, n));
  out.append("...");
  return out;
}

std::string batchDiagnostics(const splunkResponse& r, int64_t events, int64_t compressed, int64_t uncompressed) {
  std::string out = fmt::format(", events={}, compressed={}", events, compressed);
  if (uncompressed >= 0) out += fmt::format(", uncompressed={}", uncompressed);
  if (!r.rawBody.empty()) out += ", body=" + core::text::Quote(truncate(r.rawBody, 200));
  return out;
}

void installRequestHook(core::httpx::Client& client) {
  client.SetOnRequest([](const core::httpx::RequestInfo& info) { hec::requestRouter().onRequest(info); });
}

// ---- batch encoder ----

bool batchEncoder::open(int lvl) {
  buf.clear();
  pending.clear();
  held = 0;
  level = lvl;
  if (level == 0) return true;
  return z.Open(&buf, level);
}

core::Result<void> batchEncoder::sink(std::string_view bytes) {
  if (level == 0) {
    buf.append(bytes);
    return core::Ok();
  }
  return z.Write(bytes);
}

void batchEncoder::hold(size_t n) {
  // As the buffered writer takes a record: what fits stays buffered;
  // otherwise the bytes before it go first, and a record of a whole buffer
  // or more goes straight through.
  if (held + n <= kBufferSize) {
    held += n;
  } else {
    held = n >= kBufferSize ? 0 : n;
  }
}

core::Result<void> batchEncoder::write(std::string_view bytes) {
  if (level == 0) {
    buf.append(bytes);
    hold(bytes.size());
    return core::Ok();
  }
  if (pending.size() + bytes.size() <= kBufferSize) {
    pending.append(bytes);
    return core::Ok();
  }
  if (auto r = flushWriter(); !r) return r;
  if (bytes.size() >= kBufferSize) return sink(bytes);
  pending.append(bytes);
  return core::Ok();
}

core::Result<void> batchEncoder::flushWriter() {
  held = 0;
  if (pending.empty()) return core::Ok();
  auto r = sink(pending);
  if (r) pending.clear();
  return r;
}

core::Result<void> batchEncoder::flushCompressor() {
  if (level == 0) return core::Ok();
  return z.SyncFlush();
}

core::Result<void> batchEncoder::closeCompressor() {
  if (level == 0) return core::Ok();
  return z.Close();
}

core::Result<void> batchEncoder::finish() {
  auto w = flushWriter();
  auto c = closeCompressor();
  if (!w) return w;
  return c;
}

// ---- worker ----

worker::worker(writer& w)
    : w_(w),
      encoder_([&] {
        hec::EncoderConfig c;
        c.RequireExplicitIndex = w.conf_.RequireExplicitIndex;
        c.MaximumMessageLength = w.conf_.MaximumMessageLength;
        c.IncludeEventID = w.conf_.IncludeEventID;
        c.TimestampPrecision = w.conf_.TimestampPrecision;
        for (const auto& [k, v] : w.conf_.ExcludeFields) c.ExcludeFields.emplace(k, v);
        c.UnderscoreTwins = w.conf_.UnderscoreTwins;
        return c;
      }()),
      exclusions_(hecformat::NewExclusions(encoder_.Config().ExcludeFields)),
      level_(w.conf_.GzipCompressionLevel) {
  if (auto u = core::httpx::ParseURL(w.conf_.PostPath); u) postURL_ = std::move(*u);
  lastPost_ = w.started_;
  resetBatch();
}

void worker::newBatchEncoder(batchEncoder& e) const { e.open(level_); }

void worker::resetBatch() {
  if (!enc_.open(level_)) {
    log().Warn().Printf("failed to create gzip writer with gzip compression level {}. using default level", level_);
    level_ = -1;
    enc_.level = -1;
  }
  minTS_ = {};
  minSource_.clear();
  minType_.clear();
}

int64_t worker::giveBackBatch() {
  int64_t n = eventCount_;
  for (const auto& p : pending_) n += p.count;
  for (const auto& a : acks_) a.Refuse();
  eventCount_ = 0;
  messageBytes_ = 0;
  acks_.clear();
  ackKeys_.clear();
  pending_.clear();
  minTS_ = {};
  return n;
}

void worker::discardBatch(std::string_view reason) {
  // Given back rather than forgotten: the inputs read them again, and the
  // pipeline's close does not wait for acknowledgements that cannot come.
  // Nothing is lost, so the line carries no loss tag.
  const int64_t n = giveBackBatch();
  log().Warn().Printf("{} — giving back a batch of {} events unacknowledged; they are read again on the next run",
                      reason, n);
  if (!closing) resetBatch();
}

void worker::abandon() {
  givingBack_ = true;
  const bool holds = !acks_.empty();
  w_.metrics_->closingAborted->Add(static_cast<int64_t>(acks_.size()));
  // The body stays as it is: nothing more is written into it or posted.
  const int64_t n = giveBackBatch();
  if (n > 0 || holds) {
    log().Info().Printf("closing: giving back a batch of {} events the collector did not take; they are read again "
                        "on the next run",
                        n);
  }
}

void worker::add(std::unique_ptr<pipeline::Event> ev) {
  if (givingBack_) {
    w_.giveBack(std::move(ev));
    return;
  }
  pipeline::Event& e = *ev;
  if (!e.Dropped()) {
    if (e.Time != pipeline::Time{} && (minTS_ == pipeline::Time{} || minTS_ > e.Time)) {
      minTS_ = e.Time;
      minSource_ = e.Annotations.Source;
      minType_ = e.Annotations.Type;
    }
    templates_.Expand(e);
    hecformat::Message& m = msg_;
    if (encoder_.buildMessage(e, m)) {
      messageBytes_ += static_cast<int64_t>(e.Message.size());
      const hecformat::ExclusionSet& excluded = exclusions_.For(!m.Metrics.empty());
      std::string traced;
      auto r = enc_.writeRecord([&](std::string& out) {
        const size_t from = out.size();
        hecformat::EncodeMessageTwins(m, out, excluded, w_.conf_.UnderscoreTwins);
        if (log().TraceEnabled()) traced.assign(out, from);
      });
      if (!r) {
        discardBatch("failed to encode message: " + r.error().Message());
        return;
      }
      ++eventCount_;
      w_.hasData_.store(1, std::memory_order_release);
      if (log().TraceEnabled()) log().Trace().Printf("event #{}: {}", eventCount_, traced);
      const int64_t len = static_cast<int64_t>(enc_.length());
      bool flush = w_.conf_.AccurateEstimate;
      if (!flush) {
        const int64_t estimate = (len / eventCount_) * (eventCount_ + 1);
        flush = w_.conf_.SendBytes <= estimate;
      }
      if (flush) {
        if (auto r = enc_.flushWriter(); !r) {
          discardBatch("failed to flush writer mid-batch: " + r.error().Message());
          return;
        }
        if (auto r = enc_.flushCompressor(); !r) {
          discardBatch("failed to flush compression writer mid-batch: " + r.error().Message());
          return;
        }
      }
    }
  }
  if (e.CanAck()) {
    // The key only names the acknowledgement in trace lines: copied only
    // then, so that an event costs no string of its own here.
    if (log().TraceEnabled()) {
      ackKeys_.resize(acks_.size());
      ackKeys_.emplace_back(e.AckKey());
    }
    // Made where it is stored, rather than moved there from a temporary,
    // and taken out of the event, which is released at the end of this
    // call: no reference on its payload is taken here and dropped there.
    struct snapshot {
      pipeline::Event& e;
      operator pipeline::AckCallback() const { return e.TakeAckFunc(); }
    };
    acks_.emplace_back(snapshot{e});
  }
  const int64_t len = static_cast<int64_t>(enc_.length());
  if (eventCount_ > 0 && (len >= w_.conf_.SendBytes ||
                          (w_.conf_.SendEvents > 0 && eventCount_ >= w_.conf_.SendEvents))) {
    if (log().TraceEnabled()) log().Trace().Printf("Posting because of {} size", len);
    postBatch();
  }
}

// A source's events carry the same annotations line after line, and most
// hold none: the search is skipped while an event's texts are the same
// bytes as the last ones found without a template.
void worker::tick() {
  const bool holds = enc_.length() != 0 || eventCount_ > 0 || !acks_.empty();
  if (!holds || w_.clock_.Steady() <= lastPost_ + w_.conf_.SendFrequency) return;
  if (log().TraceEnabled()) log().Trace().Printf("Posting because of timeout");
  postBatch();
}

std::pair<splunkResponse, std::optional<core::Error>> worker::post() {
  if (log().TraceEnabled()) log().Trace().Printf("Sending batch of {}", enc_.buf.size());
  httpout::common::PostRequest req;
  req.URL = postURL_;
  req.Body = enc_.buf;
  req.Gzip = level_ != 0;
  req.Labels = {{"op", "post"}, {"owner", w_.conf_.ID}};
  req.ReadBound = kAnswerBytes;
  w_.posts_.fetch_add(1, std::memory_order_acq_rel);
  // Closing does not cut a request in flight at once: Close cancels it
  // once its grace has passed.
  httpout::Response r = httpout::common::Post(w_.postCtx_, *w_.conf_.Client, req, log());
  splunkResponse out;
  if (r.TransportErr) {
    log().Debug().Printf("request failed. {}", r.TransportErr->Message());
    return {out, r.TransportErr};
  }
  out.statusCode = r.StatusCode;
  hec::parsedBody parsed = hec::parseBody(r.Body);
  // Taken as accepted below (a 200 without a code other than 0): count and
  // tell it when nothing in it shows the events were indexed.
  if ((!parsed.ok || !parsed.body.Code || *parsed.body.Code == 0) && hec::UnprovenAnswers::ProvesNothing(r)) {
    w_.conf_.Unproven->Observe(r, log());
  }
  if (parsed.ok) {
    out.body = std::move(parsed.body);
  } else {
    // Kept for the log only.
    out.rawBody = std::string(core::httpx::TrimSpace(httpout::LoggableBody(r)));
    if (r.BodyTruncated) out.rawBody += "...";
    log().Debug().Printf("failed to parse response. {}",
                         r.Body.empty() ? "unexpected end of JSON input" : "the answer is not a JSON object");
  }
  return {out, std::nullopt};
}

core::Result<bool> worker::waitAckTry(int64_t ackID) {
  if (log().TraceEnabled()) log().Trace().Printf("Waiting acknowledgment {}", ackID);
  hec::ConfirmConfig c;
  c.Client = w_.conf_.Client;
  c.Log = log();
  c.Owner = w_.conf_.ID;
  c.AckPath = w_.conf_.AckPath;
  auto acks = c.poll(w_.postCtx_, {ackID}, "");
  if (!acks) {
    log().Debug().Printf("request failed. {}", acks.error().Message());
    return core::Fail(acks.error());
  }
  auto it = acks->find(std::to_string(ackID));
  return it != acks->end() && it->second;
}

std::pair<worker::ackEnd, core::Error> worker::waitAck(int64_t ackID) {
  const core::SteadyTime start = w_.clock_.Steady();
  struct observe {
    worker& w;
    core::SteadyTime start;
    ~observe() {
      if (auto* t = w.w_.metrics_->ackRequestsTime) {
        t->Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(w.w_.clock_.Steady() - start));
      }
    }
  } timer{*this, start};
  core::Duration delay = kFirstAckDelay;
  // The error of the last query when it failed: a wait that ends on failed
  // queries is retried at a tick, not at once.
  std::optional<core::Error> lastErr;
  for (;;) {
    auto r = waitAckTry(ackID);
    if (r && *r) return {ackEnd::acknowledged, core::Error("")};
    if (!r && !core::Is(r.error(), core::httpx::ErrConnectionWait)) {
      lastErr = r.error();
    } else if (r) {
      lastErr.reset();
    }
    if (w_.ctx_.Done()) return {ackEnd::cancelled, core::Error("index acknowledgement cancelled")};
    if (w_.clock_.Steady() - start > w_.conf_.AckTimeout) {
      if (lastErr) return {ackEnd::failed, *lastErr};
      return {ackEnd::timedOut, core::Error("index acknowledgement timed out")};
    }
    if (!w_.clock_.SleepFor(delay, w_.ctx_)) {
      return {ackEnd::cancelled, core::Error("index acknowledgement cancelled")};
    }
    delay = std::min(2 * delay, kMaxAckDelay);
  }
}

void worker::logFailure(const splunkResponse& r, const std::optional<core::Error>& err, int64_t attempts) {
  const auto& lvl = attempts >= 2 ? log().Warn() : log().Debug();
  if (err) {
    lvl.Printf("Failed to post. Verify connection. Retrying in few seconds. {}", err->Message());
    return;
  }
  std::string diag;
  if (attempts < 2 || !r.rawBody.empty()) {
    diag = batchDiagnostics(r, eventCount_, static_cast<int64_t>(enc_.buf.size()), -1);
  }
  lvl.Printf("Failed to post (statusCode={}, reason={}, code={}){}. Retrying in few seconds.", r.statusCode,
             r.reason(), r.code(), diag);
}

void worker::acknowledge() {
  const bool trace = log().TraceEnabled();
  // The batch's acknowledgements reach each reader and hand-over book once,
  // under one lock each, instead of one lock pair per event.
  pipeline::AckRun run;
  for (size_t i = 0; i < acks_.size(); ++i) {
    acks_[i]();
    if (trace) log().Trace().Printf("ack {}", i < ackKeys_.size() ? std::string_view(ackKeys_[i]) : std::string_view());
  }
}

void worker::postBatch() {
  if (givingBack_) return;
  if (auto r = enc_.flushWriter(); !r) {
    discardBatch("failed to flush writer: " + r.error().Message());
    return;
  }
  if (auto r = enc_.closeCompressor(); !r) {
    discardBatch("failed to close compression writer: " + r.error().Message());
    return;
  }
  const int64_t size = static_cast<int64_t>(enc_.buf.size());
  if (eventCount_ > 0) {
    log().Debug().Printf("Posting {} events ({} bytes)", eventCount_, size);
    pending_.clear();
    int64_t retry = -1;
    int64_t posted = 0;
    int64_t attempts = 0;
    for (;;) {
      auto [resp, err] = post();
      attempts = retry + 1;
      if (err) {
        log().Debug().Printf("Response with error. {}", err->Message());
      } else {
        log().Debug().Printf("Response (statusCode={}, reason={}, code={})", resp.statusCode, resp.reason(),
                             resp.code());
      }
      if (!err && w_.conf_.AckEnabled && resp.body.AckID) {
        auto [end, why] = waitAck(*resp.body.AckID);
        if (end != ackEnd::acknowledged) {
          log().Warn().Printf("Index acknowledgement failed. {}", why.Message());
          retry = attempts;
          if (end == ackEnd::timedOut) continue;
          // Closing: the batch stays unacknowledged and is read again on
          // the next run, so that Close returns.
          if (end == ackEnd::cancelled) return abandon();
          // A failing query: posted again at the next tick, not in a loop.
          if (!w_.waitTick()) {
            log().Debug().Printf("closing, not retrying");
            return abandon();
          }
          continue;
        }
      }
      const bool accepted = !err && resp.statusCode == 200 && (!resp.body.Code || *resp.body.Code == 0);
      if (accepted) {
        if (!resp.body.Code) log().Debug().Printf("Ok response without a HTTP Event Collector code");
        oversizedInARow_ = 0;
        posted += eventCount_;
        if (popPending()) continue;
        break;
      }
      if (closing || w_.ctx_.Done()) return abandon();
      bool failed = true;
      if (!err && (resp.statusCode == 413 ||
                   (resp.statusCode == 400 && (resp.body.Code || resp.body.Text)))) {
        switch (recover(resp, posted)) {
          case recovery::again:
            retry = attempts;
            failed = false;
            break;
          case recovery::finish:
            goto finished;
          case recovery::stop:
            return;
          case recovery::atTick:
            if (!w_.waitTick()) {
              log().Debug().Printf("closing, not retrying");
              return abandon();
            }
            retry = attempts;
            failed = false;
            break;
          case recovery::failure:
            break;
        }
      }
      if (!failed) continue;
      logFailure(resp, err, attempts);
      if (!w_.waitTick()) {
        log().Debug().Printf("closing, not retrying");
        return abandon();
      }
      retry = attempts;
    }
  finished:
    w_.metrics_->retriesRequired->Value(static_cast<double>(attempts));
    if (attempts == 1) {
      log().Debug().Printf("Successfully posted after {} retries", attempts);
    } else if (attempts > 1) {
      log().Info().Printf("Successfully posted after {} retries", attempts);
    }
    w_.metrics_->sentMessageBytes->Value(static_cast<double>(messageBytes_));
    w_.metrics_->sentBytes->Value(static_cast<double>(size));
    w_.metrics_->sentEvents->Value(static_cast<double>(posted));
    if (minTS_ != pipeline::Time{}) {
      const double lag = std::chrono::duration<double>(w_.clock_.Now() - minTS_).count();
      w_.metrics_->maxLag->Value(lag);
      if (log().DebugEnabled()) {
        log().Debug().Printf("minTS = {} source={} type={}", core::text::FormatFloatG(lag), minSource_, minType_);
      }
    }
    if (log().DebugEnabled()) log().Debug().Printf("Posted {} events ({} bytes)", posted, size);
  }
  acknowledge();
  if (!closing) {
    resetBatch();
    eventCount_ = 0;
    acks_.clear();
    ackKeys_.clear();
    messageBytes_ = 0;
    w_.hasData_.store(0, std::memory_order_release);
    lastPost_ = w_.clock_.Steady();
  }
}

// ---- writer ----

writer::writer(WriterConfig conf, core::Clock& clock)
    : conf_(std::move(conf)),
      clock_(clock),
      log_(packageLogger().WithPrefix(conf_.ID + " ")),
      // Publishers blocked on a full queue resume once the worker drained it
      // to half: one wake-up refills half a queue, instead of a wake-up per
      // entry that bounced the reader and the worker off each other's core.
      chStream_(queueCapacity(conf_.QueueSize), queueCapacity(conf_.QueueSize) / 2),
      ctx_(core::WithCancel(core::Background())),
      postCtx_(core::WithCancel(core::Background())) {
  if (!conf_.Unproven) conf_.Unproven = std::make_shared<httpout::hec::UnprovenAnswers>(clock_);
}

std::shared_ptr<writer> NewSplunkPipelineOutput(WriterConfig config, core::Clock& clock) {
  std::shared_ptr<writer> w(new writer(std::move(config), clock));
  hec::familyConf fc;
  fc.ID = w->conf_.ID;
  fc.BatchSize = w->conf_.SendBytes;
  fc.MaxEvents = w->conf_.SendEvents;
  fc.AckEnabled = w->conf_.AckEnabled;
  w->families_ = std::make_shared<hec::familySet>(fc, w->log_, nullptr, nullptr);
  w->metrics_ = &w->families_->For("");
  hec::requestRouter().register_(w->conf_.ID, w->families_);
  if (w->conf_.Client) installRequestHook(*w->conf_.Client);
  return w;
}

writer::~writer() { (void)Close(); }

void writer::setLogIdentity(std::string_view identity) {
  log_ = packageLogger().WithPrefix(std::string(identity) + " ");
}

core::Result<void> writer::Initialize(const pipeline::Context&) {
  // Tried again at the next Initialize when the system gave no thread.
  std::lock_guard initLock(initMu_);
  if (task_.joinable()) return core::Ok();
  {
    const core::Duration period = conf_.SendFrequency > core::Duration{} ? conf_.SendFrequency : 5s;
    started_ = clock_.Steady();
    ticker_ = std::make_unique<core::Ticker>(period, clock_);
    relayCtx_ = core::WithCancel(core::Background());
    auto relay = core::StartThread("the Splunk output's ticks", [this] {
      while (ticker_->C().Receive(relayCtx_)) {
        // Pending before the sequence moves: a retry wait that takes the
        // tick clears it, so that the worker does not count it twice.
        tickPending_.store(true, std::memory_order_release);
        {
          std::lock_guard l(tickMu_);
          ++tickSeq_;
        }
        tickCv_.notify_all();
        // At most one wake-up waits in the queue; a full queue wakes the
        // worker anyway.
        if (!wakeQueued_.exchange(true, std::memory_order_acq_rel)) {
          entry e{entry::kind::wake, nullptr};
          if (!chStream_.TrySend(std::move(e))) wakeQueued_.store(false, std::memory_order_release);
        }
      }
    });
    if (!relay) return std::unexpected(relay.error());
    relay_ = std::move(*relay);
    auto task = core::StartThread("the Splunk output", [this] {
      run();
      workerDone_.Close();
    });
    if (!task) {
      relayCtx_.Cancel();
      relay_.join();
      return std::unexpected(task.error());
    }
    task_ = std::move(*task);
  }
  return core::Ok();
}

bool writer::waitTick() {
  core::Registration wake = ctx_.OnCancel([this] {
    std::lock_guard l(tickMu_);
    tickCv_.notify_all();
  });
  std::unique_lock l(tickMu_);
  const uint64_t seen = tickSeq_;
  tickWaits_.fetch_add(1, std::memory_order_acq_rel);
  tickCv_.wait(l, [&] { return tickSeq_ != seen || ctx_.Done(); });
  const bool ticked = tickSeq_ != seen;
  l.unlock();
  wake.Stop();
  if (ticked) {
    tickPending_.store(false, std::memory_order_release);
    ticks_.fetch_add(1, std::memory_order_acq_rel);
  }
  return !ctx_.Done();
}

void writer::run() {
  worker wk(*this);
  // Everything queued is taken under one lock and handled in order; the
  // publishers meanwhile have the whole queue again. While a batch is
  // posted the entries taken wait here, and the queue fills behind them.
  std::deque<entry> taken;
  while (chStream_.ReceiveAll(taken)) {
    for (entry& e : taken) {
      switch (e.k) {
        case entry::kind::wake:
          wakeQueued_.store(false, std::memory_order_release);
          break;
        case entry::kind::flush:
          if (log_.TraceEnabled()) log_.Trace().Printf("Posting because of flush event");
          wk.postBatch();
          break;
        case entry::kind::event:
          wk.add(std::move(e.ev));
          break;
      }
      if (tickPending_.load(std::memory_order_relaxed) && tickPending_.exchange(false, std::memory_order_acq_rel)) {
        wk.tick();
        ticks_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    taken.clear();
  }
  wk.closing = true;
  wk.postBatch();
}

bool writer::send(const core::Context& ctx, entry& e) {
  if (chStream_.TrySend(std::move(e))) return true;
  if (ctx.Done() || ctx_.Done()) return false;
  // Either context ends the wait.
  core::Context both = core::WithCancel(ctx);
  core::Registration r = ctx_.OnCancel([both]() mutable { both.Cancel(); });
  const bool sent = chStream_.Send(both, std::move(e));
  r.Stop();
  both.Cancel();
  return sent;
}

void writer::giveBack(std::unique_ptr<pipeline::Event> ev) {
  metrics_->closingAborted->Increment();
  ev->Refuse();
}

void writer::queueWaiting(const core::Context& ctx, std::unique_ptr<pipeline::Event> ev) {
  std::shared_lock r(closeMu_);
  if (closing_) {
    giveBack(std::move(ev));
    return;
  }
  entry e{entry::kind::event, std::move(ev)};
  if (send(ctx, e)) return;
  giveBack(std::move(e.ev));
}

bool writer::tryQueue(std::unique_ptr<pipeline::Event>& ev, core::Signal& room) {
  std::shared_lock r(closeMu_);
  if (closing_) {
    giveBack(std::move(ev));
    return true;
  }
  entry e{entry::kind::event, std::move(ev)};
  if (chStream_.TrySend(std::move(e), room)) return true;
  ev = std::move(e.ev);
  return false;
}

// An event kept on a task that must not wait for room (see
// pipeline::ParkPublish). It keeps its writer alive; one never handed on is
// refused, so that its input reads it again.
class writer::parked final : public pipeline::ParkedPublish {
 public:
  parked(std::shared_ptr<writer> w, core::Context ctx, std::unique_ptr<pipeline::Event> ev)
      : w_(std::move(w)), ctx_(std::move(ctx)), ev_(std::move(ev)) {}
  ~parked() override {
    if (ev_) w_->giveBack(std::move(ev_));
  }

  bool TryHandOn(core::Signal& wake) override { return !ev_ || w_->tryQueue(ev_, wake); }

  void HandOn() override {
    if (ev_) w_->queueWaiting(ctx_, std::move(ev_));
  }

 private:
  std::shared_ptr<writer> w_;
  core::Context ctx_;
  std::unique_ptr<pipeline::Event> ev_;
};

void writer::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (!event) return;
  if (event->Annotations.Index.empty() && conf_.RequireExplicitIndex && !event->Dropped()) {
    metrics_->ignoredIndexRequired->Increment();
    event->Ack();
    return;
  }
  if (conf_.MaximumMessageLength && *conf_.MaximumMessageLength > 0 &&
      static_cast<int64_t>(event->Message.size()) > *conf_.MaximumMessageLength) {
    std::string_view whole = event->Message;
    event->Message.assign(whole.substr(0, static_cast<size_t>(*conf_.MaximumMessageLength)));
    event->ErrorTag("truncated");
  }
  if (!pipeline::PublishMayPark()) [[likely]] {
    queueWaiting(ctx, std::move(event));
    return;
  }
  // A task that must not wait keeps the event instead when the queue is
  // full, and behind what it kept before, so that none overtakes another.
  std::optional<core::Signal> wake;
  {
    std::shared_lock r(closeMu_);
    if (closing_) {
      giveBack(std::move(event));
      return;
    }
    if (pipeline::HasParked()) {
      wake = core::ClosedSignal();
    } else {
      entry e{entry::kind::event, std::move(event)};
      if (chStream_.TrySend(std::move(e))) return;
      wake.emplace();
      if (chStream_.TrySend(std::move(e), *wake)) return;
      event = std::move(e.ev);
    }
  }
  pipeline::ParkPublish(std::make_shared<parked>(shared_from_this(), ctx, std::move(event)), std::move(*wake));
}

void writer::Flush(const pipeline::Context& ctx, bool wait) {
  std::shared_lock r(closeMu_);
  if (closing_) return;
  entry e{entry::kind::flush, nullptr};
  // A task that must not wait asks only when there is room now: a full
  // queue posts by itself once the worker takes it.
  if (!wait || pipeline::PublishMayPark()) {
    (void)chStream_.TrySend(std::move(e));
    return;
  }
  auto [bounded, release] = pipeline::WithFlushBudget(ctx);
  if (bounded.Done()) {
    (void)chStream_.TrySend(std::move(e));
  } else {
    (void)send(bounded, e);
  }
  release();
}

core::Result<void> writer::Close() {
  if (closed_.exchange(true)) return core::Ok();
  log_.Debug().Printf("closing");
  ctx_.Cancel();
  {
    std::unique_lock w(closeMu_);
    closing_ = true;
    chStream_.Close();
  }
  log_.Debug().Printf("waiting for close");
  if (task_.joinable()) {
    // Requests on the wire get their grace; then they are cancelled, and
    // the worker gives back what it holds instead of waiting for answers
    // that may never come.
    const core::Context grace = core::WithClock(core::Background(), clock_);
    if (core::WaitAny({workerDone_}, grace, conf_.CloseGrace) != 0) {
      log_.Info().Printf("closing: cancelling the requests still unanswered after {}",
                         core::text::FormatDuration(conf_.CloseGrace));
      postCtx_.Cancel(core::Error("the output is closing"));
    }
    task_.join();
  } else {
    // Never started: what waits in the queue is given back.
    while (auto e = chStream_.TryReceive()) {
      if (e->ev) e->ev->Refuse();
    }
  }
  if (relay_.joinable()) {
    relayCtx_.Cancel();
    relay_.join();
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::splunk
