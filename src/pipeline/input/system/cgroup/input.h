// The cgroup statistics input ("cgroup"): one event per polling interval
// with the statistics of one control group in both metric forms. The
// per-container variant finds its cgroup lazily (through a pid, else by
// name) and, while its pipeline drains, emits final events marked stopped;
// the host variant reads the hierarchy root and adds host-wide figures.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/cgroup/cgroup.h"

namespace quorvand::pipeline::input::system::cgroup {

struct InputConfig {
  std::shared_ptr<cgroup::Root> Root;  // required
  std::string ID;                      // required: container id or pod uid
  std::shared_ptr<const re2::RE2> Filter;
  std::string Within;  // path prefix the cgroup must lie below; "" = anywhere
  int32_t PID = 0;
  cgroup::PIDType PIDType = cgroup::PIDType::Own;
  EventAnnotations Annotations;
  core::Duration Interval{0};
  std::shared_ptr<EventFields> Fields;
  std::string Prefix;
  double CPULimit = 0, CPURequest = 0, MemoryLimit = 0, MemoryRequest = 0;
  bool CalculateLimits = false;
  core::Clock* Clock = nullptr;  // null: the real clock
};

core::Result<std::shared_ptr<Input>> NewInput(InputConfig c);

core::Result<std::shared_ptr<Input>> NewInputForHost(std::shared_ptr<system::Info> info,
                                                     std::shared_ptr<Collector> collector,
                                                     EventAnnotations annotations, core::Duration interval,
                                                     std::shared_ptr<EventFields> fields, std::string prefix,
                                                     std::vector<EventMetricValue> staticIndexMetrics,
                                                     std::set<std::string, std::less<>> indexOmit,
                                                     core::Clock* clock = nullptr);

}  // namespace quorvand::pipeline::input::system::cgroup
