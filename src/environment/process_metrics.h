// The process-metrics collector: samples the agent's own process every
// 10 seconds into nine gauges of the process metrics registry (mem_usage,
// gc_pause_total_ns, uptime_seconds, num_tasks, num_threads, mem_limit,
// gc_limiter_last_enabled_cycle, num_threads_live, num_tasks_runnable),
// where the HTTP metrics endpoints, the own-metrics input and the
// diagnostics archive read them.
//
// The gauges exist (at 0) as soon as the collector is made; the first
// sample comes at the first tick, 10 s later. Figures this runtime does not
// have (reclamation pauses, the memory limiter's cycle) stay 0. Close stops
// the task and returns once it has ended, so no gauge changes after Close.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/metrics/metrics.h"
#include "pipeline/contracts.h"

namespace quorvand::environment {

// Where the collector learns the soft memory limit in force (bytes, 0 for
// none) and what it calls after every sample (the daemon returns freed heap
// to the system near the limit). Both may be empty. Set by the daemon
// before the instance initializes.
void SetProcessMemoryHooks(std::function<int64_t()> softLimit, std::function<void()> afterSample);

// One reading of the process, in the gauges' order.
struct ProcessSample {
  int64_t memUsage = 0;
  int64_t gcPauseTotalNs = 0;
  int64_t uptimeSeconds = 0;
  int64_t numTasks = 0;
  int64_t numThreads = 0;
  int64_t memLimit = 0;
  int64_t gcLimiterLastEnabledCycle = 0;
  int64_t numThreadsLive = 0;
  int64_t numTasksRunnable = 0;
};

// Reads the process now; `procSelf` is the process's directory in procfs.
ProcessSample readProcessSample(core::WallTime startedAt, core::WallTime now, const std::string& procSelf = "/proc/self");

class processMetricsCollector final : public pipeline::Closer {
 public:
  ~processMetricsCollector() override;
  // Stops the task and waits for it; never fails. Later calls do nothing.
  core::Result<void> Close() override;

 private:
  friend std::shared_ptr<processMetricsCollector> newProcessMetricsCollector(core::WallTime, core::Clock&);
  processMetricsCollector() = default;
  void run(core::WallTime startedAt, core::Clock& clock);

  core::Context quit_;
  std::jthread task_;
  core::metrics::Gauge* gauges_[9] = {};
};

// Registers (or finds) the nine gauges and starts the collector task;
// uptime counts from startedAt (when the instance was created).
std::shared_ptr<processMetricsCollector> newProcessMetricsCollector(core::WallTime startedAt,
                                                                    core::Clock& clock = core::RealClock());

}  // namespace quorvand::environment
