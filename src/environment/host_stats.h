// The host statistics of [input.system_stats]: the host's system
// information and cgroup hierarchy, read once at start-up and kept in the
// system context for every later set-up and backend, and the pipeline
// "stats-host" (closer "stats-host" at order 100) that reports the host's
// CPU, memory, load, paging and kernel figures from the root cgroup.
//
//   auto host = setupHostStats(system);          // on the start-up task
//   if (!host) return fail(host.error());
//   system.SystemInfo = host->SystemInfo;        // may be null
//   system.CgroupRoot = host->CgroupRoot;        // may be null
//   addClosers(host->Closers);
//
// Called on the task that initializes the instance.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "environment/context.h"

namespace quorvand::environment {

// The default host-statistics provider: system information over a proc
// path, the cgroup hierarchy of this host, the host input over the root
// cgroup, and procfs always present. Stateless; safe from any thread.
extern const std::shared_ptr<HostStatsProvider> CgroupHostStats;

// What setupHostStats settled on. SystemInfo is null when no statistics
// are wanted; CgroupRoot is null unless host or cgroup statistics are.
struct HostStatsSetup {
  std::shared_ptr<pipeline::input::system::Info> SystemInfo;
  std::shared_ptr<pipeline::input::system::cgroup::Root> CgroupRoot;
  std::vector<ContextClosable> Closers;  // none, or "stats-host"
};

// Reads the system information when host, cgroup or process statistics are
// wanted, the cgroup hierarchy when [input.system_stats] wants host or
// cgroup statistics, and builds "stats-host" when disabled.host is set and
// false. An error (the provider's or the pipeline's, as it came) ends the
// set-up; a disabled or absent section is no error.
core::Result<HostStatsSetup> setupHostStats(const SystemContext& ctx);

// The node-status metrics of the metrics index: for every host base field
// node<sep>status<sep>allocatable<sep>X or ...capacity<sep>X holding a
// floating-point number, the metric prefix + kind + "." +
// nodeResourceMetric(X); sorted by name, one per name. None for null.
std::vector<pipeline::EventMetricValue> nodeStatusMetrics(const std::string& prefix,
                                                          const pipeline::EventFields* hostBaseFields);

// The host base field names that begin with node<sep>status<sep>, to be
// left out of the metrics-index record. Empty for null.
std::map<std::string, bool> nodeStatusFields(const pipeline::EventFields* hostBaseFields);

// The metric name of one node resource: "cpu" gives "cpu_cores",
// "hugepages-2Mi" gives "hugepages_2mi_bytes", "example.com/gpu" gives
// "example.com_gpu".
std::string nodeResourceMetric(std::string_view resource);

// The field value a host-statistics field carries (text, boolean, integer,
// floating-point number, text list, time or a field value itself);
// nothing for a value of any other type.
std::optional<pipeline::FieldValue> hostStatsFieldValue(const std::any& value);

}  // namespace quorvand::environment
