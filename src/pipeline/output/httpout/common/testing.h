// Test helpers of the engine-based HTTP outputs (HEC, Elasticsearch):
// bounded waits, label texts of their own per test, and readings of the
// process-wide metrics registry.
//
//   ASSERT_TRUE(common::testing::eventually([&] { return acks == 3; }));
//   const std::string id = common::testing::uniqueID("gzip");   // "test=gzip0 thread=0 "
//   EXPECT_EQ(common::testing::counter("x_total(" + id + ")"), 1);
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/metrics/metrics.h"

namespace quorvand::pipeline::output::httpout::common::testing {

// Polls pred every millisecond until it holds or `bound` passed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A label text no other test uses, so process-wide series start at zero.
inline std::string uniqueID(std::string_view what) {
  static std::atomic<int> n{0};
  return fmt::format("test={}{} thread=0 ", what, n.fetch_add(1));
}

// The reading of a registered series; none when it is not registered.
inline std::optional<core::metrics::Reading> reading(const std::string& name) {
  for (const auto* m : core::metrics::defaultRegistry().snapshot()) {
    if (m->name == name) return m->metric->Read();
  }
  return std::nullopt;
}
inline core::metrics::HistogramReport histogram(const std::string& name) {
  auto r = reading(name);
  return r ? std::get<core::metrics::HistogramReport>(*r) : core::metrics::HistogramReport{};
}
inline int64_t counter(const std::string& name) {
  auto r = reading(name);
  return r ? std::get<core::metrics::CounterReport>(*r).Value : 0;
}
// -1 when not registered.
inline int64_t gauge(const std::string& name) {
  auto r = reading(name);
  return r ? std::get<core::metrics::GaugeReport>(*r).Value : -1;
}

}  // namespace quorvand::pipeline::output::httpout::common::testing
