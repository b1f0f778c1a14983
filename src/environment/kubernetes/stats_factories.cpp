// The set-ups of the pod statistics, pod network statistics and container
// socket-table factories: steps 2 to 4 of Configure.
#include <memory>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "environment/kubernetes/kubernetes.h"
#include "environment/section_annotations.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/input/kube/watcher/factories/netsockettable/netsockettable.h"
#include "pipeline/input/kube/watcher/factories/netstats/netstats.h"
#include "pipeline/input/kube/watcher/factories/podstats/podstats.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment::kubernetes {

namespace factories = pipeline::input::kube::watcher::factories;

namespace {

// Looked up on first use and kept for the life of the process; the tests capture log lines under
// this exact name.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/kubernetes");
  return l;
}

// The fallback covers a missing General section only; an Environment value that is present is
// returned as it is, even when empty.
std::string environmentName(const configuration::Configuration& conf) {
  return conf.General ? conf.General->Environment : "kubernetes";
}

// A template with no pipes and the section's output.
pipeline::PipelineBuilder statsTemplate(const SystemContext& ctx, const std::string& name, const std::string& output) {
  pipeline::PipelineBuilder tpl(name);
  // Without an output factory the template goes on with no output set here. SetOutputBuilder's
  // result is assigned back, so the returned builder is the one that carries the output.
  if (ctx.OutputFactory) tpl = tpl.SetOutputBuilder(ctx.OutputFactory->Get(output));
  return tpl;
}

}  // namespace

// A disabled section is a success with nothing filed, so Configure can go on to the next step.
// Once the switch is on, GeneralKubernetes must be set, because the cgroup filters are read from
// it.
core::Result<void> Environment::setupStats(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& s = conf.InputSystem;
  // Pod statistics are opt-in: only an explicit disabled.cgroup = false.
  if (!s || !s->DisabledCgroup || *s->DisabledCgroup) {
    logger().Debug().Printf("stats disabled");
    return {};
  }
  const std::string env = environmentName(conf);
  const auto& kc = *conf.GeneralKubernetes;
  auto f = factories::podstats::NewFactory(
      env, statsTemplate(ctx, "stats", s->OutputCgroup), ctx.CgroupRoot, kc.PodsCgroupFilter, kc.ContainersCgroupFilter,
      ctx.BaseFields.get(), SectionAnnotations(ctx, s->SourceCgroup, s->TypeCgroup, s->IndexCgroup), s->StatsInterval,
      ctx.SystemInfo, env, prometheusRouting(conf.General.get(), s->IndexType, s->MetricsIndexCgroup, s->MetricsOutputCgroup),
      ctx.OutputFactory);
  if (!f) {
    logger().Debug().Printf("failed to construct system stats factory. {}", f.error().Message());
    return std::unexpected(f.error());
  }
  // Filed only after construction succeeded, so a failed set-up adds no factory to the
  // Environment.
  fileFactory(*f);
  return {};
}

// Unlike pod statistics this is on as soon as its section exists, unless Disabled is set. The
// environment name also prefixes the template's name: kubernetes gives kubernetes-netstats.
core::Result<void> Environment::setupNetStats(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& s = conf.InputNetworkStats;
  if (!s || s->Disabled) {
    logger().Debug().Printf("net stats disabled");
    return {};
  }
  const std::string env = environmentName(conf);
  auto f = factories::netstats::NewFactory(
      env, statsTemplate(ctx, env + "-netstats", s->OutputCgroup), s->PathProc, ctx.BaseFields.get(),
      SectionAnnotations(ctx, s->SourceCgroup, s->Type, s->IndexCgroup), s->StatsInterval, env,
      prometheusRouting(conf.General.get(), s->IndexType, s->MetricsIndexCgroup, s->MetricsOutputCgroup),
      ctx.OutputFactory, netStatsClock_);
  if (!f) {
    logger().Debug().Printf("failed to construct net stats factory. {}", f.error().Message());
    return std::unexpected(f.error());
  }
  fileFactory(*f);
  return {};
}

// Returns what it started so that the caller can close it: one closer when a resolver runs,
// otherwise none. The resolver starts before the factory is built, so a factory failure has to
// undo that start.
core::Result<std::vector<ContextClosable>> Environment::setupNetSocketTable(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& s = conf.InputNetworkSocketTable;
  std::vector<ContextClosable> closers;
  if (!s || s->Disabled) {
    logger().Debug().Printf("net socket table disabled");
    return closers;
  }
  const std::string env = environmentName(conf);
  if (!s->DisableLookup) {
    // A missing resolver does not fail the step; the socket table is still filed, only without
    // names for its peers.
    if (!addressResolver_) {
      logger().Debug().Printf("no address-to-name resolver linked in; socket-table peers are not named");
    } else {
      // The resolver gets the same IPResolver object that is passed to the factory below, which
      // links the names it learns to the table. The Kubernetes Timeout serves as its re-list
      // interval, so a Timeout of 10s means a re-list every 10s.
      auto closer = addressResolver_(kubeClient_, ctx.IPResolver, conf.GeneralKubernetes->Timeout);
      if (!closer) {
        logger().Debug().Printf("failed to start the address-to-name resolver. {}", closer.error().Message());
        return std::unexpected(closer.error());
      }
      // A starter may succeed without handing back a closer. Leaving a null one out of the list
      // lets the failure path below call Close on each entry without a check.
      if (*closer) closers.push_back(ContextClosable{.Order = 100, .Name = "global-watcher", .Closer = *closer});
    }
  }
  auto f = factories::netsockettable::NewFactory(
      env, statsTemplate(ctx, env + "-net-sock-table", s->OutputCgroup), s->PathProc, ctx.BaseFields.get(),
      SectionAnnotations(ctx, s->SourceCgroup, s->Type, s->IndexCgroup), s->StatsInterval, s->Group, ctx.IPResolver,
      ctx.OutputFactory);
  if (!f) {
    logger().Debug().Printf("failed to construct net sock table factory factory. {}", f.error().Message());
    // Configure gets only the error: the resolver must not outlive it.
    for (auto& c : closers) (void)c.Closer->Close();
    return std::unexpected(f.error());
  }
  fileFactory(*f);
  return closers;
}

}  // namespace quorvand::environment::kubernetes
