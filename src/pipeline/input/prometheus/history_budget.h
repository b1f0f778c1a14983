// The process's room for the counter history of every Prometheus target.
//
// Each target keeps a history of its series across scrapes (seriesHistory,
// emitter.h), 32 bytes a series. With podSelector the cluster decides how
// many targets a node scrapes, so beside each target's own most the
// histories together hold at most kMostSeries series. Room is shared
// fairly: a target may always fill its share (the most over the targets
// holding a history); past its share it borrows what nobody uses. A target
// below its share that finds no room presses the budget: every target over
// its share then gives its excess back at the end of its next scrape (the
// series it did not see first) and borrows nothing for two of its
// intervals, and no target borrows until it has ended a scrape since; so
// one target's series never keep another's from its share for longer than
// a scrape of theirs.
//
//   historyBudget& b = historyBudget::Process();
//   b.join();                      // once, with the first series
//   if (b.take(held, mayBorrow))   // one series more; give(n) for n fewer
//   b.leave(held);                 // once, giving back what is held
//
// Safe for concurrent use: the histories of different targets are read by
// different tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::prometheus {

class historyBudget {
 public:
  static constexpr size_t kMostSeries = 2000000;

  // A budget of `most` series whose warnings are limited on `clock`; both
  // outlive the budget.
  explicit historyBudget(size_t most = kMostSeries, core::Clock& clock = core::RealClock());
  historyBudget(const historyBudget&) = delete;
  historyBudget& operator=(const historyBudget&) = delete;

  // The budget every target of the process shares.
  static historyBudget& Process();

  // A history starts and stops sharing the budget; leave gives back the
  // `held` series it still holds.
  void join();
  void leave(size_t held);

  // One more series for a history holding `held`: true when granted.
  // Within the history's share it is granted while the budget has room;
  // past its share only when `mayBorrow` and the budget has room.
  bool take(size_t held, bool mayBorrow);
  // A history holding `held` found no room: when that is within its share
  // the budget is pressed.
  void press(size_t held);
  // Gives back n series.
  void give(size_t n);

  // A history's share: the most over the histories sharing it (the most
  // while none does).
  size_t share() const;
  // Raised by every refusal within a share: a history over its share that
  // sees a value it has not seen gives back its excess.
  uint64_t pressure() const { return pressure_.load(std::memory_order_acquire); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t most() const { return most_; }

  // The warnings of targets whose series go without history, a few a
  // minute in full and the rest summed up.
  ReportLimiter& reports() { return *reports_; }

 private:
  const size_t most_;
  std::atomic<size_t> members_{0};
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> pressure_{0};
  std::unique_ptr<ReportLimiter> reports_;
};

}  // namespace quorvand::pipeline::input::prometheus
