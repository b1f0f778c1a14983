#include "environment/linux/linux.h"

#include "environment/disk_stats.h"
#include "environment/hostinventory/inventory.h"
#include "environment/prometheus_collection.h"

namespace quorvand::environment::linux {

std::string Environment::Name() const { return "linux"; }

core::Result<BackendProbe> Environment::Probe(const IdentityContext& ctx) {
  BackendProbe probe;
  const std::string procPath = ctx.Configuration ? HostProcPath(*ctx.Configuration) : std::string("/proc");
  for (auto& [name, value] : hostinventory::Read(procPath).Fields("linux")) {
    probe.HostStatsFields.emplace(name, std::move(value));
  }
  probe.RuntimeFolder.assign(1, '/');  // (a literal here trips a false -Wrestrict of GCC 12)
  return probe;
}

core::Result<BackendContribution> Environment::Configure(const SystemContext& ctx) {
  // Statically addressed Prometheus scrapes: no Kubernetes client and no
  // node labels here, so only literal endpoints are scraped.
  auto prometheus = SetupPrometheusCollection(nullptr, nullptr, ctx.Annotations.Host, ctx);
  if (!prometheus) return std::unexpected(prometheus.error());
  return BackendContribution{std::move(*prometheus)};
}

}  // namespace quorvand::environment::linux
