// Probe step 8: the process-statistics factory and the enrich pipe that
// attributes the host's process records to containers.
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "pipeline/input/docker/watcher/factories/procstats/procstats.h"

namespace quorvand::environment::docker {

namespace procstats = ::quorvand::pipeline::input::docker::watcher::factories::procstats;

core::Result<void> Environment::setupProcStats(const configuration::Configuration& conf, BackendProbe& probe) {
  if (!conf.InputProc || conf.InputProc->Disabled) return core::Ok();
  const auto& ps = *conf.InputProc;
  pipeline::MetricsRouting routing;
  routing.IndexType = ps.IndexType;
  routing.MetricsIndex = ps.MetricsIndex;
  routing.MetricsOutput = ps.MetricsOutput;
  std::vector<procstats::Option> options;
  const std::string url = conf.GeneralDocker ? conf.GeneralDocker->URL : "";
  // With rootless engines, a process in a user's slice belongs to that
  // user's engine, unless that user owns the primary engine too.
  if (engines_) options.push_back(procstats::WithEngineOwners(static_cast<int>(engineWriterUID(url, ""))));
  auto made = procstats::NewFactory(conf.GeneralDocker ? conf.GeneralDocker->ContainersCgroupFilter : nullptr,
                                    ps.OutputCgroup, ps.IndexCgroup, ps.SourceCgroup, ps.HideArgs, routing, options);
  if (!made) {
    core::log::ForName("quorvand/environment/docker").Debug().Printf("failed to construct proc stats factory. {}",
                                                                       made.error().Message());
    return std::unexpected(made.error());
  }
  procstatsFactory_ = made->Factory;
  probe.ProcStatPipes.push_back(made->Pipe);
  return core::Ok();
}

}  // namespace quorvand::environment::docker
