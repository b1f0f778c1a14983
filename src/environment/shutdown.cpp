#include "environment/shutdown.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log/logger.h"
#include "core/thread_start.h"
#include "core/signal.h"
#include "core/text/text.h"
#include "environment/context.h"
#include "pipeline/stop.h"

namespace quorvand::environment {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

std::string causeOf(const core::Context& ctx) {
  auto err = ctx.Err();
  return err ? err->Message() : std::string("context canceled");
}

constexpr core::Duration kReportEvery = std::chrono::seconds(1);

}  // namespace

void ShutdownGroup::add(int order, std::string name, std::shared_ptr<pipeline::Closer> closer) {
  std::lock_guard lock(mu_);
  closers_[order].push_back(namedCloser{std::move(closer), std::move(name)});
}

std::map<int, std::vector<std::string>> ShutdownGroup::names() const {
  std::lock_guard lock(mu_);
  std::map<int, std::vector<std::string>> out;
  for (const auto& [order, list] : closers_) {
    for (const auto& c : list) out[order].push_back(c.name);
  }
  return out;
}

void ShutdownGroup::drain(const core::Context& ctx) {
  std::map<int, std::vector<namedCloser>> buckets;
  {
    std::lock_guard lock(mu_);
    buckets = closers_;
  }
  std::vector<std::string> waited;
  auto it = buckets.begin();
  bool cut = false;
  for (; it != buckets.end(); ++it) {
    if (ctx.Done()) {
      cut = true;  // this order not begun
      break;
    }
    if (!drainBucket(ctx, it->first, it->second, &waited)) {
      cut = true;  // what of this order did not end is in `waited`
      ++it;
      break;
    }
  }
  if (!cut) return;
  // The stop is ended here, whatever still runs: the positions acknowledged
  // so far are written and the stores closed (their closes are short, and
  // bounded too), so that only what was cut short is read again by the next
  // process.
  std::vector<int> skipped;
  for (auto rest = it; rest != buckets.end(); ++rest)
    if (rest->first < kClosedAfterCut) skipped.push_back(rest->first);
  // The saves and the stores' closes end by one bound together, whatever
  // they wait on.
  core::Context last = core::WithTimeout(
      core::WithClock(core::Background(), ctx.GetClock()), pipeline::kCutBound,
      core::Error("the saves of the positions and the closes of the stores did not end within " +
                  core::text::FormatDuration(pipeline::kCutBound)));
  const size_t saved = pipeline::SaveAtStopCut(last);
  std::string waitedFor =
      waited.empty() ? std::string("no close under way") : fmt::format("{}", fmt::join(waited, ", "));
  std::string skippedText =
      skipped.empty() ? std::string() : fmt::format("; skipped orders {}", fmt::join(skipped, ", "));
  logger().Warn().Printf(
      "shutdown drain stopped ({}) while still waiting for {}{}; saved the positions acknowledged so far "
      "(pipelines: {}) and closing the stores; what was cut short is read again by the next process",
      causeOf(ctx), waitedFor, skippedText, saved);
  for (auto rest = it; rest != buckets.end(); ++rest) {
    if (rest->first < kClosedAfterCut) continue;
    if (!drainBucket(last, rest->first, rest->second, nullptr)) break;
  }
  last.Cancel();
}

bool ShutdownGroup::drainBucket(const core::Context& ctx, int order, const std::vector<namedCloser>& closers,
                                std::vector<std::string>* waited) {
  if (closers.empty()) return true;
  core::Clock& clock = ctx.GetClock();

  // Close phase: one task per closer. A task owns what it uses, so one left
  // behind by a drain that gave up finishes on its own.
  std::vector<core::Signal> closed(closers.size());
  for (size_t i = 0; i < closers.size(); ++i) {
    // Without a thread the close is not made: made here, it could hold the
    // stop past its deadline; left, it is told as not closed at the cut.
    (void)core::StartDetached("a close at shutdown", [order, c = closers[i], done = closed[i]]() mutable {
      logger().Debug().Printf("(order {}) closing {}", order, c.name);
      core::Result<void> res = c.closer ? c.closer->Close() : core::Ok();
      if (!res) {
        logger().Warn().Printf("(order {}) failed to close {} correctly. {}", order, c.name, res.error().Message());
      } else {
        logger().Debug().Printf("(order {}) closed {}", order, c.name);
      }
      done.Close();
    });
  }

  core::SteadyTime next = clock.Steady() + kReportEvery;

  // Waits until every signal of `pending` (indexes into closers) is
  // closed; reports the ones still open every second; false when ctx ended.
  auto waitAll = [&](std::vector<size_t> pending, const std::vector<core::Signal>& signals, bool runOn) {
    while (!pending.empty()) {
      std::erase_if(pending, [&](size_t i) { return signals[i].Closed(); });
      if (pending.empty()) break;
      std::vector<core::Signal> waitOn;
      waitOn.reserve(pending.size());
      for (size_t i : pending) waitOn.push_back(signals[i]);
      core::Duration left = next - clock.Steady();
      int r = core::WaitAny(std::span<const core::Signal>(waitOn), ctx, left);
      if (r == core::kWaitCanceled) {
        std::erase_if(pending, [&](size_t i) { return signals[i].Closed(); });
        for (size_t i : pending) {
          if (waited != nullptr) {
            // Told in the one line of the cut.
            waited->push_back(fmt::format("{} ({}, order {})", closers[i].name,
                                          runOn ? "work still running on" : "did not close", order));
          } else if (runOn) {
            logger().Warn().Printf("shutdown drain stopped ({}), {} still has work running on (order = {})",
                                   causeOf(ctx), closers[i].name, order);
          } else {
            logger().Warn().Printf("shutdown drain stopped ({}), {} did not close (order = {})", causeOf(ctx),
                                   closers[i].name, order);
          }
        }
        return false;
      }
      if (r == core::kWaitTimedOut) {
        for (size_t i : pending) {
          if (signals[i].Closed()) continue;
          if (runOn) {
            logger().Info().Printf("still waiting for {} to finish what runs on (order = {})", closers[i].name, order);
          } else {
            logger().Info().Printf("still waiting for {} (order = {})", closers[i].name, order);
          }
        }
        next = clock.Steady() + kReportEvery;
      }
    }
    return true;
  };

  std::vector<size_t> all(closers.size());
  for (size_t i = 0; i < closers.size(); ++i) all[i] = i;
  if (!waitAll(all, closed, false)) return false;

  // Run-on phase: closers whose work outlives Close.
  std::vector<core::Signal> finished(closers.size());
  std::vector<size_t> running;
  for (size_t i = 0; i < closers.size(); ++i) {
    if (auto* r = dynamic_cast<RunsOn*>(closers[i].closer.get())) {
      finished[i] = r->Done();
      running.push_back(i);
    }
  }
  return waitAll(running, finished, true);
}

}  // namespace quorvand::environment
