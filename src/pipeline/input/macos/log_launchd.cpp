// launchd's own entries: read with `log show` in windows of five minutes,
// ending five seconds before now, into a limiter of their own.
#include "core/timer.h"
#include "pipeline/input/macos/unified_log_reader.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {

std::string localRFC3339(core::WallTime t);

namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Entries of the last seconds are left to the next read.
constexpr core::Duration kLaunchdLag = 5s;

}  // namespace QUORVAND_UNITY_ID
}  // namespace

launchdRead::~launchdRead() { stop(); }

// Without a resume time nothing before now is read, and the first read waits one kEvery. The
// limiter is moved back with from_ so that entries caught up on count in their own minutes.
void launchdRead::begin(int64_t resume, core::Duration catchUp, core::WallTime now) {
  from_ = now;
  next_ = now + kEvery;
  if (resume > 0) {
    core::WallTime r{std::chrono::duration_cast<core::WallTime::duration>(core::Duration(resume))};
    from_ = catchUpFrom(r, now, catchUp);
  }
  limiter_->rewind(from_);
}

// A next_ more than kEvery ahead can only mean that the clock was set back. Without the second
// test, a clock set back by an hour would hold up reads for that hour.
bool launchdRead::due(core::WallTime now) const { return now >= next_ || next_ - now > kEvery; }

void launchdRead::read(const core::Context& ctx, logRunner& runner, const std::vector<LogPack>& packs,
                       core::Duration catchUp, core::WallTime now, const readerEvents& events, int64_t gen) {
  const core::WallTime end = now - kLaunchdLag;
  core::WallTime start = from_;
  // from_ lies past the end after the clock was set back; one kEvery before the end is read
  // instead.
  if (start > end) start = end - kEvery;
  // Entries older than the bound are given up. It is at least two kEvery wide, so that a short
  // catchUp still leaves room to repeat one failed window.
  const core::WallTime bound = end - std::max<core::Duration>(catchUp, 2 * kEvery);
  if (start < bound) start = bound;
  from_ = start;
  // The limiter may be ahead of the window after the clock was set back. Without this tick, take
  // would move each entry up to the limiter's later minute.
  if (limiter_->minute() >
      std::chrono::floor<std::chrono::minutes>(start.time_since_epoch()).count()) {
    limiter_->tick(start);
  }
  task_.Stop();
  run_ = runState{};
  run_->ctx = core::WithCancel(ctx);
  run_->started = now;
  run_->from = start;
  run_->end = end;
  run_->gen = gen;
  // The command is asked for one second more than needed; the line handler applies the exact
  // bounds, start included and end excluded, so that adjoining windows share no entry.
  std::vector<std::string> args = {"show",  "--style", "ndjson", "--start", logShowTime(start),
                                   "--end", logShowTime(end + 1s), "--predicate", "processID == 1"};
  for (auto& f : showLevelFlags(packs)) args.push_back(std::move(f));
  // The read's context is its own: cancelling it (stop) or its time limit
  // ends the command, not the task that reports it.
  task_.Start(core::Background(), [pctx = ctx, rctx = run_->ctx, args = std::move(args), start, end, events, gen, &runner,
                                   &clock = *clock_](const core::Context&) mutable {
    // The time limit cancels with an error of its own, which keeps a read that ran too long apart
    // from one ended by stop: only the latter is cut.
    core::Timer limit = core::AfterFunc(kEvery, [rctx]() mutable { rctx.Cancel(core::ErrDeadlineExceeded); }, clock);
    bool stopped = false;
    auto r = runner.show(rctx, args, [&](std::string_view line) {
      logEntry e;
      if (stopped || !parseLogLine(line, e) || e.at < start || e.at >= end) return;
      readerEvent ev;
      ev.k = readerEvent::kind::launchdEntry;
      ev.gen = gen;
      ev.entry = std::move(e);
      if (!events->Send(rctx, std::move(ev))) stopped = true;
    });
    limit.Stop();
    readerEvent done;
    done.k = readerEvent::kind::launchdEnd;
    done.gen = gen;
    // Taken before rctx is cancelled below, as that would make every finished read look cut.
    auto why = rctx.Err();
    if (!r) {
      done.err = r.error();
    } else if (why) {
      done.err = *why;
    }
    done.cut = why && core::Is(*why, core::ErrCanceled);
    rctx.Cancel();
    // Cancelled reads are not awaited; the run task is gone or ignores it.
    if (!done.cut) events->Send(pctx, std::move(done));
  });
}

void launchdRead::take(const std::vector<LogPack>& packs, const logEntry& e) {
  if (!run_) return;
  // Entries that match no pack count here too, as this is how far the read got and where a failed
  // one goes on.
  if (e.at > run_->last) run_->last = e.at;
  std::string_view pack = matchPack(packs, e);
  if (pack.empty()) return;
  const core::WallTime ms{std::chrono::minutes(limiter_->minute())};
  // An entry from before the limiter's minute is counted at that minute's start, as an earlier
  // time would make add close the minute too soon. Its own time stays in e.
  limiter_->add(pack, e.at < ms ? ms : e.at, e);
}

void launchdRead::finish(const readerEvent& result, std::FILE* warn) {
  if (!run_) return;
  runState r = std::move(*run_);
  run_.reset();
  if (result.cut) return;
  // Counted from the start of the read, so that a slow command doesn't push later reads back.
  next_ = r.started + kEvery;
  if (!result.err) {
    from_ = r.end;
    limiter_->tick(r.end);
    return;
  }
  // After a failure the limiter isn't ticked: the minute of the last entry may still get more from
  // the next read.
  if (r.last > from_) from_ = r.last;
  std::string text = "launchd's log entries from " + localRFC3339(r.from) + " to " + localRFC3339(r.end) +
                     " were read in part; the rest is read again from " + localRFC3339(from_) + ": " +
                     result.err->Message() + "\n";
  if (warn) {
    std::fwrite(text.data(), 1, text.size(), warn);
    std::fflush(warn);
  }
}

// With run_ gone, events of this read still on their way are ignored. from_ and next_ stay as they
// were.
void launchdRead::stop() {
  if (run_) run_->ctx.Cancel();
  run_.reset();
}

// The earlier of the next read's start and the oldest entry held by the limiter; a zero time on
// either side means none.
core::WallTime launchdRead::oldest() const {
  core::WallTime a = from_, b = limiter_->oldestHeld();
  if (a == core::WallTime{}) return b;
  if (b == core::WallTime{}) return a;
  return std::min(a, b);
}

// ---- The reader's side ----

void logReader::launchdBegin(core::WallTime start) {
  if (launchd_) launchd_->begin(cfg_.Resume, cfg_.CatchUp, start);
}

void logReader::launchdTick(runState& rs, core::WallTime now) {
  // A read that falls due while another runs or while holding_ is set isn't lost: due stays true
  // until a later tick starts it.
  if (!launchd_ || launchd_->running() || holding_ || !launchd_->due(now)) return;
  launchd_->read(rs.ctx, runner_, cfg_.Packs, cfg_.CatchUp, now, rs.events, ++rs.gens);
}

void logReader::launchdEvent(runState&, const event& ev) {
  // The number tells the running read from a stopped one whose events were already queued.
  if (!launchd_ || !launchd_->running() || launchd_->gen() != ev.gen) return;
  if (ev.k == event::kind::launchdEntry) {
    launchd_->take(cfg_.Packs, ev.entry);
  } else {
    launchd_->finish(ev, warn_);
  }
}

void logReader::launchdStop(runState&) {
  if (launchd_) launchd_->stop();
}

}  // namespace quorvand::pipeline::input::macos
