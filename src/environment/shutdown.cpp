#include "environment/shutdown.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log/logger.h"
#include "core/signal.h"
#include "environment/context.h"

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
  for (const auto& [order, closers] : buckets) {
    if (ctx.Done()) {
      logger().Warn().Printf("shutdown drain stopped ({}), skipping order {} (and beyond)", causeOf(ctx), order);
      return;
    }
    drainBucket(ctx, order, closers);
  }
}

bool ShutdownGroup::drainBucket(const core::Context& ctx, int order, const std::vector<namedCloser>& closers) {
  if (closers.empty()) return true;
  core::Clock& clock = ctx.GetClock();

  // Close phase: one task per closer. A task owns what it uses, so one left
  // behind by a drain that gave up finishes on its own.
  std::vector<core::Signal> closed(closers.size());
  for (size_t i = 0; i < closers.size(); ++i) {
    std::thread([order, c = closers[i], done = closed[i]]() mutable {
      logger().Debug().Printf("(order {}) closing {}", order, c.name);
      core::Result<void> res = c.closer ? c.closer->Close() : core::Ok();
      if (!res) {
        logger().Warn().Printf("(order {}) failed to close {} correctly. {}", order, c.name, res.error().Message());
      } else {
        logger().Debug().Printf("(order {}) closed {}", order, c.name);
      }
      done.Close();
    }).detach();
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
          if (runOn) {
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
