// The object watcher's metrics, the activity tracker behind its watchdog
// health check, and LogLimiter.
//
// watcherMetrics is made once per watcher (newMetrics) from a metrics factory
// named after the watcher: a watcher W publishes W_units_owed and so on. Every
// factory's series of the "name" label exist at zero from the start. The
// handles are safe for concurrent use.
//
// activity counts the operations in flight and keeps the watchdog's
// operation start at the oldest of them (0 when none); safe for concurrent
// use.
//
// LogLimiter lets the message of a key through at most once per period,
// with a bounded table; safe for concurrent use.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/health/health.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"

namespace quorvand::pipeline::watcher {

struct watcherMetrics {
  core::metrics::Gauge* objects;
  core::metrics::GaugeVec live;
  core::metrics::GaugeVec drained;
  core::metrics::GaugeVec owed;
  core::metrics::GaugeVec idle;
  core::metrics::CounterVec drainsCut;
  core::metrics::CounterVec drainRetries;
  core::metrics::CounterVec tailsUnread;
  core::metrics::CounterVec unitsUnread;
  core::metrics::TimerVec transitions;
  core::metrics::CounterVec sourceRestarts;
  core::metrics::Counter* handoffWaits;
};

// The bucket bounds of "transition_seconds", in seconds.
const std::vector<double>& transitionBuckets();

// Makes the twelve metrics of a watcher and every factory's zero series.
watcherMetrics newMetrics(const std::string& watcherName, const std::vector<std::string>& factoryNames);

// The operations in flight of one watcher.
class activity {
 public:
  // One operation in flight; returned by begin, handed back to end.
  struct activeOp {
    core::WallTime started;
    uint64_t id = 0;
  };

  // `check` (a watchdog) and `clock` must outlive the tracker; check may be
  // null (nothing reported).
  activity(core::health::Check* check, core::Clock& clock) : check_(check), clock_(clock) {}

  activeOp begin();
  void end(const activeOp& op);
  size_t inFlight() const;
  // Marks the watchdog idle (after the last transition of a closed watcher).
  void idle();

 private:
  void reportLocked();

  core::health::Check* check_;
  core::Clock& clock_;
  mutable std::mutex mu_;  // guards ops_ and nextID_
  std::set<std::pair<core::WallTime, uint64_t>> ops_;
  uint64_t nextID_ = 0;
};

class LogLimiter {
 public:
  // Every limiter of the system is made with an hour and 1024 keys.
  static constexpr core::Duration kPeriod = std::chrono::hours(1);
  static constexpr int kCapacity = 1024;

  LogLimiter(core::Duration period, int capacity, core::Clock& clock = core::RealClock())
      : period_(period), capacity_(capacity), clock_(clock) {}

  // True when the message of `key` may be logged now.
  bool Allow(const std::string& key);

 private:
  std::mutex mu_;  // guards seen_
  const core::Duration period_;
  const int capacity_;
  core::Clock& clock_;
  std::map<std::string, core::SteadyTime, std::less<>> seen_;
};

inline std::unique_ptr<LogLimiter> NewLogLimiter(core::Duration period, int capacity,
                                                 core::Clock& clock = core::RealClock()) {
  return std::make_unique<LogLimiter>(period, capacity, clock);
}

}  // namespace quorvand::pipeline::watcher
