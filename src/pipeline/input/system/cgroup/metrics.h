// The metrics of the cgroup and host statistics events, in the two forms
// every event carries: the events form (percent of one core, for an events
// index) and the metrics-index form (cores, lines without data left out).
// The host variant adds host-wide lines; HostRates computes the paging and
// kernel rates of the host between two emitted events.
//
//   MetricsOptions o{.Host = true, .Prefix = "linux.host."};
//   auto ev = Metrics(o, sample, &sample, false);
//   auto ix = IndexMetrics(o, sample, &sample, false);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/event.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/rounding.h"

namespace quorvand::pipeline::input::system::cgroup {

struct MetricsOptions {
  bool Host = false;
  std::string Prefix;
  double CPULimit = 0, CPURequest = 0;        // percent of one core; 0 = not configured
  double MemoryLimit = 0, MemoryRequest = 0;  // bytes; 0 = not configured
  bool CalculateLimits = false;
  std::vector<EventMetricValue> StaticIndexMetrics;  // host only, appended unchanged
};

// s is the sample of the event, d the one whose memory is reported (null
// when there is none), final marks the last event of a cgroup.
std::vector<EventMetricValue> Metrics(const MetricsOptions& o, const Sample& s, const Sample* d, bool final);
std::vector<EventMetricValue> IndexMetrics(const MetricsOptions& o, const Sample& s, const Sample* d, bool final);

using system::round3;
// A percentage in cores (100 = 1) to 5 decimals.
double cores(double percent);

// The host's paging and kernel rates between two calls; each call stores
// its reading as the base of the next. Used by one task.
class HostRates {
 public:
  explicit HostRates(std::shared_ptr<system::Info> info, int64_t pageSize = 0);
  PagingRates pagingRates(Time now);
  KernelRates kernelRates(Time now);

 private:
  std::shared_ptr<system::Info> info_;
  int64_t pageSize_;
  system::VMStatSample vm_;
  Time vmTime_{};
  system::KernelSample kernel_;
  Time kernelTime_{};
};

}  // namespace quorvand::pipeline::input::system::cgroup
