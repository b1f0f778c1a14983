/*
 * Derives histogram bounds from batch limits or returns fixed tables, and registers a counter or
 * gauge at first use, caching its pointer behind a per-object once flag.
 */
#include "pipeline/output/httpout/common/metrics.h"

namespace quorvand::pipeline::output::httpout::common {

namespace metrics = core::metrics;

namespace {
constexpr int64_t kDefaultBatchSize = 10 * 1024 * 1024;
constexpr int64_t kDefaultMaxEvents = 100;
}  // namespace

std::vector<double> ByteBuckets(int64_t batchSize) {
  const int64_t b = batchSize > 0 ? batchSize : kDefaultBatchSize;
  std::vector<double> out;
  // Shifting by 2k divides by 4^k, so counting k down yields rising bounds: the default gives
  // 6400, 25600, up to 104857600.
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<double>((10 * b) >> (2 * k)));
  return metrics::AscendingBuckets(out);
}

std::vector<double> EventBuckets(int64_t maxEvents) {
  const int64_t e = maxEvents > 0 ? maxEvents : kDefaultMaxEvents;
  // Integer division: 100 gives 25, 50, 100, while 1 gives 0, 0, 1 and loses the repeated 0.
  return metrics::AscendingBuckets({static_cast<double>(e / 4), static_cast<double>(e / 2), static_cast<double>(e)});
}

const std::vector<double>& RetryBuckets() {
  static const std::vector<double> b{0, 1, 2, 5, 10, 30};
  return b;
}

const std::vector<double>& LagBuckets() {
  static const std::vector<double> b{5, 10, 30, 60, 180, 300, 600, 3600};
  return b;
}

const std::vector<double>& TookBuckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return b;
}

metrics::Counter* lazyCounter::get() {
  // Concurrent first callers wait here until c_ is set, so the plain pointer is read without a
  // race.
  std::call_once(once_, [this] { c_ = metrics::GetCounter(name_, description_); });
  return c_;
}

metrics::Gauge* lazyGauge::get() {
  std::call_once(once_, [this] { g_ = metrics::GetGauge(name_, description_); });
  return g_;
}

void diagGauge::store(int64_t v) {
  // Budget hooks store at every record's charge: once registered, the
  // gauge is reached without the latch.
  auto* g = g_.load(std::memory_order_acquire);
  if (!g) {
    // Threads that both saw null meet here: one registers, the others wait, and the reload finds
    // the stored pointer.
    std::call_once(once_, [this] { g_.store(metrics::GetGauge(name_, description_), std::memory_order_release); });
    g = g_.load(std::memory_order_acquire);
  }
  g->Store(v);
}

}  // namespace quorvand::pipeline::output::httpout::common
