// The unified-log reader: streams, the tick, the floor and the
// de-duplication window. Catch-ups and noise windows live in their own
// files.
#include "pipeline/input/macos/unified_log_reader.h"

#include <time.h>

#include <cstdarg>

#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "core/timer.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// How long a stream waits before it is started again.
constexpr core::Duration kStreamRetry = 5s;
// How long shutdown waits for each stream's command to end.
constexpr core::Duration kAwaitEnd = 5s;

int64_t readerNanos(core::WallTime t) {
  return std::chrono::duration_cast<core::Duration>(t.time_since_epoch()).count();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// The zone offset of the host's local time at t, in seconds east of UTC.
int localOffsetAt(core::WallTime t) {
  ::tzset();
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // A failed conversion falls back to offset 0, so the time is then written as UTC.
  if (!::localtime_r(&s, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Writes a time to the whole second with its numeric offset, such as "2024-05-01 10:00:00+0200".
// The zone name stays empty because the layout prints the offset alone.
std::string logShowTime(core::WallTime t) {
  static const core::timefmt::Layout kShowTime("2006-01-02 15:04:05-0700");
  core::timefmt::Time ct(std::chrono::duration_cast<core::Duration>(t.time_since_epoch()));
  std::string out;
  kShowTime.AppendFormat(out, ct, core::timefmt::Zone{localOffsetAt(t), ""});
  return out;
}

// RFC 3339 at whole seconds in the host's local zone.
std::string localRFC3339(core::WallTime t) {
  return core::text::FormatRFC3339(core::timefmt::Time(std::chrono::duration_cast<core::Duration>(t.time_since_epoch())),
                                   localOffsetAt(t));
}

// ---- De-duplication window ----

size_t recentEntries::keyHash::operator()(const entryKey& k) const {
  // Each step mixes in one field together with shifts of the hash so far, so swapping the values
  // of two fields normally changes the result. Only fields of the key go in, so equal keys hash
  // equally.
  uint64_t h = k.mach * 0x9E3779B97F4A7C15ULL;
  h ^= k.thread + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(k.pid) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(k.at) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= k.message + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

// Both containers get their full size up front, so they need not grow while entries stream in.
recentEntries::recentEntries() {
  keys_.reserve(kCapacity);
  order_.reserve(kCapacity);
}

// Returns false for an entry whose key is still in the window. keys_ answers the lookup and order_
// remembers the order of arrival, and both must hold the same keys. A repeat does not renew the
// place of its key.
bool recentEntries::add(const logEntry& e) {
  entryKey k = e.key();
  if (keys_.contains(k)) return false;
  if (order_.size() < kCapacity) {
    order_.push_back(k);
  } else {
    // Once full, next_ points at the oldest key, which must leave keys_ before its slot is
    // overwritten. With a capacity of 3 holding A, B, C, adding D replaces A and moves next_ to 1;
    // A would then count as new again.
    keys_.erase(order_[next_]);
    order_[next_] = k;
    next_ = (next_ + 1) % kCapacity;
  }
  keys_.insert(k);
  return true;
}

// ---- Floor sink ----

void floorSink::sync() {
  // The floor is passed on only when it differs from the one last said, so calling sync() often is
  // cheap for the receiver.
  int64_t f = floorOf_();
  if (f == said_) return;
  said_ = f;
  out_.floor(f);
}

// The floor goes out ahead of the entry, so the receiver knows the current floor when the entry
// arrives.
void floorSink::entry(const logOut& out) {
  sync();
  out_.entry(out);
}

void floorSink::record(core::WallTime at, const macos::record& r) {
  sync();
  out_.record(at, r);
}

// ---- The reader ----

logReader::logReader(LogReaderConfig cfg, logRunner& runner, logSink& sink, core::Clock& clock, std::FILE* warn)
    : cfg_(std::move(cfg)), runner_(runner), clock_(clock), warn_(warn) {
  std::vector<std::string> names;
  for (const auto& p : cfg_.Packs) names.push_back(p.Name);
  // A constructor cannot return the error, so it is kept, and run() refuses to start with it.
  if (auto r = compilePacks(cfg_.Packs); !r) packsErr_ = r.error();
  predicate_ = logPredicate(cfg_.Packs);
  infoPacks_ = infoSelected(cfg_.Packs);
  // The limiters take a reference to this sink, so it must be made before them. Its callback may
  // run while limiter_ is still null, which floor() checks for.
  sink_ = std::make_unique<floorSink>(sink, [this] { return floor(); });
  limiter_ = std::make_unique<logLimiter>(cfg_.RateLimit, cfg_.PackRateLimit, cfg_.CountsOnly, names, *sink_,
                                          clock_.Now());
  if (readsLaunchd(cfg_.Packs)) {
    auto second = std::make_unique<logLimiter>(cfg_.RateLimit, cfg_.PackRateLimit, cfg_.CountsOnly, names, *sink_,
                                               clock_.Now());
    // The launchd limiter works beside the main one, and its counts are added to the main
    // limiter's. The callback holds a plain pointer, so the main limiter must be alive whenever it
    // runs.
    second->counted = [main = limiter_.get()](const std::string& pack, const packCounts& c) { main->absorb(pack, c); };
    launchd_ = std::make_unique<launchdRead>(std::move(second), clock_);
  }
}

logReader::~logReader() = default;

// The text is written as it stands, with no format expansion, so each caller supplies its own
// newline. A null warn_ turns warnings off.
void logReader::warnf(const std::string& text) {
  if (!warn_) return;
  std::fwrite(text.data(), 1, text.size(), warn_);
  std::fflush(warn_);
}

std::vector<std::string> logReader::mainStreamArgs() const {
  return {"stream", "--style", "ndjson", "--level", "default", "--predicate", predicate_};
}

// The stream asks for the highest-ranked level that any selector of the info packs names, starting
// from "default". No info packs give an empty list, which startInfo takes as no stream to run.
std::vector<std::string> logReader::infoStreamArgs() const {
  if (infoPacks_.empty()) return {};
  std::string level = "default";
  for (const auto& p : infoPacks_) {
    for (const auto* sels : {&p.Subsystems, &p.Processes}) {
      for (const auto& s : *sels) {
        if (levelRank(s.Level) > levelRank(level)) level = s.Level;
      }
    }
  }
  return {"stream", "--style", "ndjson", "--level", level, "--predicate", logPredicate(infoPacks_)};
}

bool logReader::mainRuns(const runState& rs) const { return rs.main.has_value(); }

// Finds the earliest time for which work is still outstanding, in Unix nanoseconds, or 0 when
// there is none. With an entry held since 30 and a catch-up from 10, the floor is 10. Unset times
// do not count.
int64_t logReader::floor() const {
  int64_t best = 0;
  auto cand = [&](core::WallTime t) {
    if (t == core::WallTime{}) return;
    int64_t n = readerNanos(t);
    if (best == 0 || n < best) best = n;
  };
  if (limiter_) cand(limiter_->oldestHeld());
  if (holding_) cand(holding_->from);
  // When only counts are wanted, just the limiter and an open catch-up hold the floor back.
  if (!cfg_.CountsOnly) {
    if (launchd_) cand(launchd_->oldest());
    cand(silentSince_);
    if (!infoPacks_.empty()) cand(lastStreamed_);
    // While the main stream is down, or its command has ended but the end event is not yet
    // handled, the floor stays at the last time the stream was known to be alive.
    if (streamDown_ || (packsDone_ && packsDone_->Closed())) cand(aliveUntil_);
  }
  return best;
}

namespace {
inline namespace QUORVAND_UNITY_ID {

// Hands a stream's lines, then its end, to the run task.
void forwardLines(const core::Context& tctx, const std::shared_ptr<core::Channel<std::string>>& lines,
                  const readerEvents& events, readerEvent::kind line,
                  readerEvent::kind end, int64_t gen) {
  while (auto l = lines->Receive(tctx)) {
    readerEvent ev;
    ev.k = line;
    ev.gen = gen;
    ev.line = std::move(*l);
    if (!events->Send(tctx, std::move(ev))) return;
  }
  // A cancelled forwarder sends no end event, so a stream that the reader stops itself does not
  // also go through mainEnded or infoEnded.
  if (tctx.Done()) return;
  readerEvent ev;
  ev.k = end;
  ev.gen = gen;
  events->Send(tctx, std::move(ev));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Starts the main stream and its forwarder. On failure it sets no retry time: run() and onTick do
// that. Without packs it returns false and starts nothing.
bool logReader::startMain(runState& rs) {
  if (cfg_.Packs.empty()) return false;
  // The stream gets a context of its own, so it can be cancelled without ending the whole run.
  core::Context sctx = core::WithCancel(rs.ctx);
  auto s = runner_.stream(sctx, mainStreamArgs());
  if (!s) {
    sctx.Cancel();
    streamDown_ = true;
    warnf("log stream cannot start, retried in " + core::text::FormatDuration(kStreamRetry) + ": " +
          s.error().Message() + "\n");
    return false;
  }
  rs.main = runState::streamRun{};
  rs.main->ctx = sctx;
  rs.main->s = std::move(*s);
  // Main and info streams draw from one counter. If main is 1, info 2 and a restarted main 3, a
  // line of stream 1 still in the queue no longer matches and run() drops it.
  rs.main->gen = ++rs.gens;
  rs.main->fwd.Start(rs.ctx, [lines = rs.main->s.lines, events = rs.events, gen = rs.main->gen](const core::Context& t) {
    forwardLines(t, lines, events, event::kind::mainLine, event::kind::mainEnd, gen);
  });
  streamDown_ = false;
  packsDone_ = rs.main->s.done;
  streamGen_ += 1;
  silentWindows_ = 0;
  // lastStreamed_ only moves forward, so a clock that was set back does not lower it.
  if (auto now = clock_.Now(); now > lastStreamed_) lastStreamed_ = now;
  return true;
}

// Unlike startMain, this sets its own retry time on failure. onTick clears infoRetry before the
// call, so the new value stands.
void logReader::startInfo(runState& rs) {
  auto args = infoStreamArgs();
  if (args.empty()) return;
  core::Context sctx = core::WithCancel(rs.ctx);
  auto s = runner_.stream(sctx, args);
  if (!s) {
    sctx.Cancel();
    rs.infoRetry = clock_.Now() + kStreamRetry;
    warnf("log stream for the info level cannot start, retried in " + core::text::FormatDuration(kStreamRetry) +
          ": " + s.error().Message() + "\n");
    return;
  }
  rs.info = runState::streamRun{};
  rs.info->ctx = sctx;
  rs.info->s = std::move(*s);
  rs.info->gen = ++rs.gens;
  rs.info->fwd.Start(rs.ctx, [lines = rs.info->s.lines, events = rs.events, gen = rs.info->gen](const core::Context& t) {
    forwardLines(t, lines, events, event::kind::infoLine, event::kind::infoEnd, gen);
  });
}

// Called only while rs.main is set. aliveUntil_ is left alone, because the restart in onTick reads
// the gap from there.
void logReader::mainEnded(runState& rs) {
  rs.main->ctx.Cancel();
  rs.main.reset();
  streamDown_ = true;
  packsDone_.reset();
  rs.streamRetry = clock_.Now() + kStreamRetry;
  warnf("log stream ended, restarted in " + core::text::FormatDuration(kStreamRetry) + "\n");
}

void logReader::infoEnded(runState& rs) {
  rs.info->ctx.Cancel();
  rs.info.reset();
  rs.infoRetry = clock_.Now() + kStreamRetry;
  warnf("log stream for the info level ended, restarted in " + core::text::FormatDuration(kStreamRetry) + "\n");
}

void logReader::streamLine(std::string_view line) {
  logEntry e;
  if (!parseLogLine(line, e)) return;
  if (e.at > lastStreamed_) lastStreamed_ = e.at;
  // Counted before the entry is held back or dropped as a repeat, since silence() asks whether the
  // stream delivered anything the packs take.
  if (!matchPack(cfg_.Packs, e).empty()) windowStreamed_ += 1;
  // While a catch-up is open, streamed entries wait in it and do not reach the limiter from here.
  if (holding_) {
    holding_->held.push_back(std::move(e));
    return;
  }
  process(clock_.Now(), e);
}

void logReader::infoLine(std::string_view line) {
  logEntry e;
  if (!parseLogLine(line, e)) return;
  // The main stream runs at level default, so what this stream repeats from there is dropped and
  // only the Info and Debug entries go on.
  if (e.MessageType != "Info" && e.MessageType != "Debug") return;
  if (holding_) {
    holding_->heldInfo.push_back(std::move(e));
    return;
  }
  process(clock_.Now(), e);
}

// The order matters: an entry that no pack takes must not use up a place in the de-duplication
// window, and a repeat must not reach the limiter. Entries of process 1 are skipped when launchd
// is read apart.
void logReader::process(core::WallTime t, const logEntry& e) {
  if (launchdApart() && e.ProcessID == 1) return;
  std::string_view pack = matchPack(cfg_.Packs, e);
  if (pack.empty()) return;
  if (!recent_.add(e)) return;
  limiter_->add(pack, t, e);
}

// Judges the main stream after a noise window. Two windows without a matching streamed entry,
// while the store held some, make it restart the streams. A quiet window that was not busy leaves
// the count alone, so busy, idle, busy still reaches 2.
void logReader::silence(runState& rs, bool busy) {
  if (mainRuns(rs)) {
    // The generation must be the one noted when the window opened, because a stream started midway
    // has not had the whole window to deliver.
    if (streamGen_ == windowGen_ && windowStreamed_ <= 0) {
      if (busy) silentWindows_ += 1;
    } else {
      silentWindows_ = 0;
    }
  } else {
    silentWindows_ = 0;
  }
  // Past this line rs.main is set, since the count was zeroed above if it was not.
  if (silentWindows_ < 2) return;
  warnf("log stream delivered nothing through " + std::to_string(silentWindows_) +
        " noise windows in a row while the log store held entries the packs take; it is started again, and caught "
        "up from " +
        localRFC3339(lastStreamed_) + "\n");
  silentWindows_ = 0;
  rs.main->ctx.Cancel();
  rs.main->fwd.Stop();
  // The old stream is kept so that shutdown can still wait for its command to end.
  rs.previous.push_back(std::move(rs.main->s));
  rs.main.reset();
  streamDown_ = true;
  packsDone_.reset();
  // This holds the floor back and marks where the catch-up starts once the stream runs again.
  silentSince_ = lastStreamed_;
  auto now = clock_.Now();
  if (rs.info) {
    rs.info->ctx.Cancel();
    rs.info->fwd.Stop();
    rs.previous.push_back(std::move(rs.info->s));
    rs.info.reset();
    rs.infoRetry = now;
  }
  // With the retry due now, the next tick starts the stream again without the usual 5 seconds of
  // waiting.
  rs.streamRetry = now;
  sink_->sync();
}

void logReader::onTick(runState& rs) {
  const core::WallTime now = clock_.Now();
  // Taken before aliveUntil_ moves to now. A gap found in this tick must start at the earlier
  // value, or it would be empty.
  const core::WallTime before = aliveUntil_;
  // A command that has already ended no longer counts as alive, even if its end event is still in
  // the queue.
  if (mainRuns(rs) && !rs.main->s.done.Closed()) aliveUntil_ = now;
  core::WallTime since = before;
  if (holding_ && catchUpDue(now)) {
    finish(rs.ctx, now);
    if (!mainRuns(rs) && aliveUntil_ > since) since = aliveUntil_;
  }
  if (!mainRuns(rs) && rs.streamRetry != core::WallTime{} && now >= rs.streamRetry) {
    if (startMain(rs)) {
      // A stream that was up but silent missed entries since silentSince_, which can lie well
      // before the last tick, so that time takes precedence over since.
      if (silentSince_ != core::WallTime{}) {
        gap(silentSince_, now);
        silentSince_ = {};
      } else {
        gap(since, now);
      }
      aliveUntil_ = now;
      rs.streamRetry = {};
    } else {
      rs.streamRetry = now + kStreamRetry;
    }
  }
  if (!rs.info && rs.infoRetry != core::WallTime{} && now >= rs.infoRetry) {
    rs.infoRetry = {};
    startInfo(rs);
  }
  // A newer wake time means that the host slept, so the stretch since the last live tick is read
  // again even though the stream still runs.
  if (auto wake = runner_.wakeTime(); wake > rs.lastWake) {
    gap(since, now);
    rs.lastWake = wake;
  }
  if (!holding_) limiter_->tick(clock_.Now());
  launchdTick(rs, now);
  sink_->sync();
  if (cfg_.Noise.Enabled) {
    // The next window counts from now and not from when this one was due, so a late tick does not
    // cause several windows in a row.
    if (!rs.noise && now >= rs.nextWindow) {
      rs.nextWindow = now + cfg_.Noise.Every;
      rs.noise = runState::noiseRun{};
      rs.noise->start = now;
      windowGen_ = mainRuns(rs) ? streamGen_ : 0;
      windowStreamed_ = 0;
    } else if (rs.noise && !rs.noise->reading && now >= rs.noise->start + cfg_.Noise.Window + kStreamRetry) {
      startNoiseRead(rs, rs.noise->start + cfg_.Noise.Window);
    }
  }
  if (afterTick) afterTick();
}

void logReader::shutdown(runState& rs) {
  if (rs.noise && rs.noise->reading) {
    // The task is stopped before its slot is read, so a result it managed to leave is still used.
    rs.noise->task.Stop();
    std::optional<noiseResult> r;
    {
      std::lock_guard lk(*rs.noise->mu);
      r = std::move(*rs.noise->slot);
    }
    if (r) finishNoise(*r);
  }
  rs.noise.reset();
  sink_->sync();
  std::vector<core::Signal> ends;
  if (rs.main) ends.push_back(rs.main->s.done);
  for (auto& p : rs.previous) ends.push_back(p.done);
  if (rs.info) ends.push_back(rs.info->s.done);
  // Each wait has its own limit of 5 seconds, so a main, an info and one previous stream can take
  // up to 15 seconds together.
  for (auto& s : ends) s.WaitFor(kAwaitEnd);
  if (rs.main) rs.main->fwd.Stop();
  if (rs.info) rs.info->fwd.Stop();
  launchdStop(rs);
}

// Runs until the context is cancelled. Forwarders and the ticker only send events; this loop alone
// handles them one at a time, which is why the handlers change the reader's state without locks.
core::Result<void> logReader::run(const core::Context& ctx) {
  if (packsErr_) return core::Fail(core::Error::WrapPrefix("log-reader: ", *packsErr_));
  runState rs;
  rs.ctx = core::WithCancel(ctx);
  // Points at a local variable, so it has to be null again before the function returns.
  runCtx_ = &rs.ctx;
  bool started = startMain(rs);
  startInfo(rs);
  const core::WallTime start = clock_.Now();
  // The check only warns. The streams do not read the time index, so the run goes on.
  if (auto d = timesyncDisorder(timesyncDir); !d.empty()) {
    warnf("the log store's time index is out of order (" + d +
          "): log show may read nothing from it, and then the catch-ups, the noise windows and launchd's entries "
          "come back empty; log stream is unaffected\n");
  }
  if (started) aliveUntil_ = start;
  // A resume time opens a catch-up at once, so the lines that the streams deliver from here on are
  // held in it.
  if (cfg_.Resume > 0 && !cfg_.Packs.empty()) {
    core::WallTime resume{std::chrono::duration_cast<core::WallTime::duration>(core::Duration(cfg_.Resume))};
    holding_ = catchUp{};
    holding_->from = catchUpFrom(resume, start, cfg_.CatchUp);
    holding_->started = start;
  }
  launchdBegin(start);
  rs.streamRetry = started ? core::WallTime{} : start + kStreamRetry;
  rs.nextWindow = start + cfg_.Noise.StartDelay;
  rs.lastWake = runner_.wakeTime();

  core::Ticker ticker(tick, clock_);
  core::Task tickFwd;
  // The forwarder uses the ticker by reference. Declared after the ticker, the task is destroyed
  // before it.
  tickFwd.Start(rs.ctx, [&ticker, events = rs.events](const core::Context& t) {
    while (ticker.C().Receive(t)) {
      if (!events->Send(t, event{})) return;
    }
  });

  while (auto ev = rs.events->Receive(rs.ctx)) {
    switch (ev->k) {
      case event::kind::tick:
        onTick(rs);
        break;
      case event::kind::mainLine:
        // An event counts only if its stream is still the current one; late events of a replaced
        // stream are ignored.
        if (rs.main && rs.main->gen == ev->gen) streamLine(ev->line);
        break;
      case event::kind::mainEnd:
        if (rs.main && rs.main->gen == ev->gen) mainEnded(rs);
        break;
      case event::kind::infoLine:
        if (rs.info && rs.info->gen == ev->gen) infoLine(ev->line);
        break;
      case event::kind::infoEnd:
        if (rs.info && rs.info->gen == ev->gen) infoEnded(rs);
        break;
      case event::kind::noise: {
        if (!rs.noise) break;
        std::optional<noiseResult> r;
        {
          // The noise task fills the slot from outside this loop, hence the lock.
          std::lock_guard lk(*rs.noise->mu);
          r = std::move(*rs.noise->slot);
        }
        // The task is joined before the noise state that owns it is destroyed.
        rs.noise->task.Join();
        rs.noise.reset();
        // A read that left no result counts as not busy, so it cannot add to the silent windows.
        bool busy = r ? finishNoise(*r) : false;
        silence(rs, busy);
        break;
      }
      case event::kind::launchdEntry:
      case event::kind::launchdEnd:
        launchdEvent(rs, *ev);
        break;
    }
    if (afterEvent) afterEvent();
  }
  shutdown(rs);
  ticker.Stop();
  tickFwd.Stop();
  runCtx_ = nullptr;
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::macos
