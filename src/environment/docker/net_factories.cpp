// Configure steps 6 and 7: the network-statistics and socket-table
// factories, and the confirmation that lets them enter the processes of
// rootless engines' containers.
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "environment/section_annotations.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/input/docker/endpoints/vetter.h"
#include "pipeline/input/docker/watcher/factories/netsockettable/netsockettable.h"
#include "pipeline/input/docker/watcher/factories/netstats/netstats.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment::docker {

namespace dnetstats = ::quorvand::pipeline::input::docker::watcher::factories::netstats;
namespace dnetsockettable = ::quorvand::pipeline::input::docker::watcher::factories::netsockettable;

namespace {

core::log::Logger& netSetupLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/docker");
  return l;
}

// A template with no pipes and the section's cgroup output.
pipeline::PipelineBuilder netTemplate(const SystemContext& ctx, const std::string& name, const std::string& output) {
  pipeline::PipelineBuilder b(name);
  // With no output factory in the context, the template is left without an output builder.
  if (ctx.OutputFactory) b = b.SetOutputBuilder(ctx.OutputFactory->Get(output));
  return b;
}

}  // namespace

// The returned function shares ownership of the vetter, so it stays usable after this call. Each
// call builds a separate vetter. A process that cannot be vetted gives an error, as when the
// host's cgroup tree and proc directory are absent.
std::function<core::Result<void>(int uid, int32_t pid)> rootlessConfirm(const SystemContext& ctx) {
  auto vetter = std::make_shared<dendpoints::Vetter>();
  vetter->CgroupOf = cgroupOf(ctx);
  vetter->NetNSOf = netNSOf(ctx);
  return [vetter](int uid, int32_t pid) { return vetter->Confirm(uid, pid); };
}

// A missing or disabled section counts as success and files nothing. Otherwise the factory is
// built from the section and filed, and it then appears in watcherFactories as net_stats; an error
// comes back only if it cannot be built.
core::Result<void> Environment::setupNetStats(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& s = conf.InputNetworkStats;
  if (!s || s->Disabled) {
    netSetupLogger().Debug().Printf("net stats disabled");
    return core::Ok();
  }
  // The general section may be absent: env is then empty, and prometheusRouting below is handed a
  // null pointer.
  const std::string env = conf.General ? conf.General->Environment : "";
  auto f = dnetstats::NewFactory(
      netTemplate(ctx, "netstats", s->OutputCgroup), s->PathProc, ctx.BaseFields.get(), s->StatsInterval, env,
      SectionAnnotations(ctx, s->SourceCgroup, s->Type, s->IndexCgroup),
      prometheusRouting(conf.General.get(), s->IndexType, s->MetricsIndexCgroup, s->MetricsOutputCgroup),
      ctx.OutputFactory, {dnetstats::WithRootlessConfirm(rootlessConfirm(ctx))});
  if (!f) {
    netSetupLogger().Debug().Printf("failed to construct net stats factory. {}", f.error().Message());
    return std::unexpected(f.error());
  }
  // Reached only with a built factory, so a failure leaves the filed set as it was.
  fileFactory(*f);
  return core::Ok();
}

core::Result<void> Environment::setupNetSocketTable(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& s = conf.InputNetworkSocketTable;
  if (!s || s->Disabled) {
    netSetupLogger().Debug().Printf("net socket table disabled");
    return core::Ok();
  }
  auto f = dnetsockettable::NewFactory(
      netTemplate(ctx, "net-sock-table", s->OutputCgroup), s->PathProc, ctx.BaseFields.get(), s->StatsInterval,
      ctx.IPResolver, s->Group, SectionAnnotations(ctx, s->SourceCgroup, s->Type, s->IndexCgroup), ctx.OutputFactory,
      {dnetsockettable::WithRootlessConfirm(rootlessConfirm(ctx))});
  if (!f) {
    netSetupLogger().Debug().Printf("failed to construct net sock table factory factory. {}", f.error().Message());
    return std::unexpected(f.error());
  }
  fileFactory(*f);
  return core::Ok();
}

}  // namespace quorvand::environment::docker
