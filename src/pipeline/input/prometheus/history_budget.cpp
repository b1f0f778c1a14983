/*
 * Counts, in atomics and without a lock, the series held by all histories together. Joining and
 * leaving change the divisor of the fair share, so each call of share may answer differently. A
 * taker first passes the share test and then claims its one series from the total; one refused
 * within its share can raise the pressure counter that others poll.
 */
#include "pipeline/input/prometheus/history_budget.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::pipeline::input::prometheus {

namespace {
core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}
}  // namespace

// A most of 0 becomes 1.
historyBudget::historyBudget(size_t most, core::Clock& clock)
    : most_(std::max<size_t>(most, 1)),
      reports_(std::make_unique<ReportLimiter>(logger(), clock, "warnings of series sent without counter history")) {
  // The sum names a few of the targets, so a target told in full no more
  // is still found.
  reports_->SummarizeWith([](const ReportLimiter::Summary& sum) {
    logger().Warn().Printf(
        "{} more warnings of series sent without counter history, about {} targets ({}{}) (within {}; at most {} "
        "such warnings are written one by one in that time)",
        sum.count, sum.subjects, fmt::join(sum.named, ", "), sum.subjects > sum.named.size() ? ", ..." : "",
        core::text::FormatDuration(ReportLimiter::kInterval), ReportLimiter::kInFull);
  });
}

historyBudget& historyBudget::Process() {
  // Never destroyed: the inputs holding histories may end after static
  // destruction began.
  static auto* budget = new historyBudget();
  return *budget;
}

void historyBudget::join() { members_.fetch_add(1, std::memory_order_relaxed); }

void historyBudget::leave(size_t held) {
  give(held);
  members_.fetch_sub(1, std::memory_order_relaxed);
}

// Rounds down: 2000000 over 3 histories gives 666666 each.
size_t historyBudget::share() const {
  const size_t n = members_.load(std::memory_order_relaxed);
  return n == 0 ? most_ : most_ / n;
}

// With a most of 10 and 3 histories the share is 3: a holder of 2 goes on to the total, a holder
// of 3 only if it may borrow.
bool historyBudget::take(size_t held, bool mayBorrow) {
  if (held >= share() && !mayBorrow) return false;
  size_t now = held_.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the limit is tested again and racing takers cannot push the
  // total past most_.
  do {
    if (now >= most_) return false;
  } while (!held_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void historyBudget::press(size_t held) {
  if (held < share()) pressure_.fetch_add(1, std::memory_order_acq_rel);
}

// The total is unsigned: giving back more than was taken would wrap it.
void historyBudget::give(size_t n) {
  if (n > 0) held_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace quorvand::pipeline::input::prometheus
