// Catch-ups: ranges of the log that the main stream may have missed, read
// with `log show` while the streams' entries are held back, then released
// in order through the de-duplication window.
#include "core/text/text.h"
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

constexpr core::Duration kCatchUpRetry = 5s;
constexpr int kCatchUpAttempts = 6;
constexpr size_t kCatchUpHeldMax = 20000;
// How long a catch-up waits for the stream to deliver its first entry.
constexpr core::Duration kSeamWait = 5s;

core::WallTime minuteStart(int64_t minute) { return core::WallTime(std::chrono::minutes(minute)); }

}  // namespace QUORVAND_UNITY_ID
}  // namespace

core::WallTime catchUpFrom(core::WallTime from, core::WallTime now, core::Duration catchUp) {
  core::WallTime earliest = now - std::chrono::duration_cast<core::WallTime::duration>(catchUp);
  if (from < earliest || from > now) return earliest;
  return from;
}

void logReader::gap(core::WallTime from, core::WallTime now) {
  if (from == core::WallTime{}) return;
  core::WallTime start = catchUpFrom(from, now, cfg_.CatchUp);
  if (holding_) {
    if (start < holding_->from) holding_->from = start;
    holding_->tail = holding_->held.size();
    holding_->started = now;
    return;
  }
  holding_ = catchUp{};
  holding_->from = start;
  holding_->started = now;
}

bool logReader::catchUpDue(core::WallTime now) const {
  if (!holding_ || now < holding_->retryAt) return false;
  return holding_->held.size() > holding_->tail || now - holding_->started >= kSeamWait;
}

void logReader::finish(const core::Context& ctx, core::WallTime now) {
  catchUp& c = *holding_;
  const core::WallTime end = c.held.size() > c.tail ? c.held[c.tail].at : now;
  std::vector<logEntry> caught;
  if (end > c.from) {
    std::vector<std::string> args = {"show",        "--style", "ndjson",   "--start", logShowTime(c.from - 1s),
                                     "--end",       logShowTime(end + 2s), "--predicate", predicate_};
    for (auto& f : showLevelFlags(cfg_.Packs)) args.push_back(std::move(f));
    const core::WallTime lo = c.from - 1s, hi = end + 1s;
    // The read runs on the run task: a `log show` that hangs must not stop
    // the ticks for good, so it is cut after the same limit as launchd's.
    core::Context sctx = core::WithCancel(ctx);
    core::Timer limit = core::AfterFunc(kShowLimit, [sctx]() mutable { sctx.Cancel(core::ErrDeadlineExceeded); },
                                        clock_);
    auto r = runner_.show(sctx, args, [&](std::string_view line) {
      logEntry e;
      if (parseLogLine(line, e) && e.at >= lo && e.at <= hi) caught.push_back(std::move(e));
    });
    limit.Stop();
    sctx.Cancel();
    if (!r && !ctx.Done()) {
      c.failures += 1;
      if (c.failures >= kCatchUpAttempts || c.held.size() + c.heldInfo.size() > kCatchUpHeldMax) {
        warnf("log show from " + localRFC3339(c.from) + " failed " + std::to_string(c.failures) +
              " times: the entries from " + localRFC3339(c.from) + " to " + localRFC3339(end) + " are not read. " +
              r.error().Message() + "\n");
        caught.clear();
      } else {
        c.retryAt = now + kCatchUpRetry;
        warnf("log show from " + localRFC3339(c.from) + " failed (attempt " + std::to_string(c.failures) + " of " +
              std::to_string(kCatchUpAttempts) + "), tried again in " + core::text::FormatDuration(kCatchUpRetry) +
              ": " + r.error().Message() + "\n");
        return;
      }
    }
  }
  const core::WallTime t0 = clock_.Now();
  if (limiter_->minute() > std::chrono::duration_cast<std::chrono::minutes>(t0.time_since_epoch()).count()) {
    limiter_->tick(t0);
  }
  if (!caught.empty()) limiter_->rewind(caught.front().at);
  for (const auto& e : caught) {
    const core::WallTime ms = minuteStart(limiter_->minute());
    process(e.at < ms ? ms : e.at, e);
  }
  if (end > aliveUntil_) aliveUntil_ = end;
  std::vector<logEntry> held = std::move(c.held);
  std::vector<logEntry> heldInfo = std::move(c.heldInfo);
  holding_.reset();
  for (const auto& e : held) process(clock_.Now(), e);
  for (const auto& e : heldInfo) process(clock_.Now(), e);
}

}  // namespace quorvand::pipeline::input::macos
