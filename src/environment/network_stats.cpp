/*
 * Turns two host network sections of the configuration into pipelines and hands each back as a
 * closer. Both set-ups take the same path: return early when the section is off, fill the input's
 * settings, create the input, join it to an output builder and build. They share the helpers for
 * annotations and base fields but no changing state, so neither depends on the other having run.
 * They differ at the output: the interface counters go through metrics routing, the socket table
 * straight to its named output.
 */
#include "environment/network_stats.h"

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/procfile.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/input/system/netstats/netstats.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metricsroute/metricsroute.h"

namespace quorvand::environment {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// The identity's base fields, then its host base fields over them.
std::shared_ptr<pipeline::EventFields> hostFields(const IdentityContext& ctx) {
  // Merges into a new object, so the context's own field sets stay as they are and each input gets
  // its own.
  auto f = std::make_shared<pipeline::EventFields>();
  f->Merge(ctx.BaseFields);
  f->Merge(ctx.HostBaseFields);
  return f;
}

// The host's annotations of both inputs.
pipeline::EventAnnotations hostAnnotations(const IdentityContext& ctx, const std::string& type,
                                           const std::string& index) {
  // Takes only the host from the context's annotations; the other values are fixed here or come
  // from the section.
  pipeline::EventAnnotations a;
  a.Source = "/";
  a.Type = type;
  a.Index = index;
  a.Host = ctx.Annotations.Host;
  return a;
}

}  // namespace

core::Result<std::vector<ContextClosable>> setupHostNetworkStats(const PipelineContext& ctx) {
  const auto& conf = *ctx.Configuration;
  if (!conf.InputNetworkStats || conf.InputNetworkStats->Disabled) {
    logger().Debug().Printf("net stats are disabled");
    // An empty list is a success, so a disabled section does not stop the set-up.
    return std::vector<ContextClosable>{};
  }
  const configuration::InputNetworkConfig& s = *conf.InputNetworkStats;
  namespace netstats = pipeline::input::system::netstats;
  netstats::Config c;
  // With a proc path of /host/proc this reads /host/proc/1/net/dev.
  c.Path = s.PathProc + "/1/net/dev";
  // The sysfs directory is derived from the same proc path, so one setting moves both.
  c.SysClassNet = pipeline::input::system::join("/" + pipeline::input::system::HostRoot(s.PathProc), "sys/class/net");
  // Environment "prod" gives the prefix "prod.net."; without a general section it is ".net.".
  c.Prefix = (conf.General ? conf.General->Environment : std::string()) + ".net.";
  c.Annotations = hostAnnotations(ctx, s.Type, s.IndexHost);
  c.Interval = s.StatsInterval;
  c.Fields = hostFields(ctx);
  // The settings are moved into the input, so c must not be used after this; s still refers to the
  // configuration and stays usable.
  auto input = netstats::NewInput(std::move(c));
  if (!input) return core::Fail(input.error());
  const pipeline::MetricsRouting routing =
      prometheusRouting(conf.General.get(), s.IndexType, s.MetricsIndexHost, s.MetricsOutputHost);
  auto built = pipeline::PipelineBuilder("net-stats-host")
                   .SetInput(*input)
                   .SetOutputBuilder(pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, s.OutputHost, routing))
                   .Build();
  if (!built) {
    logger().Debug().Printf("failed to create net stats host pipeline. {}", built.error().Message());
    return core::Fail(built.error());
  }
  // Turned into a shared pointer so that the returned closer keeps the pipeline alive.
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{100, "network-stats-host", p}};
}

core::Result<std::vector<ContextClosable>> setupHostNetworkSocketTable(const SystemContext& ctx) {
  const auto& conf = *ctx.Configuration;
  if (!conf.InputNetworkSocketTable || conf.InputNetworkSocketTable->Disabled) {
    logger().Debug().Printf("net socket table is disabled");
    return std::vector<ContextClosable>{};
  }
  const configuration::InputSocketTableConfig& s = *conf.InputNetworkSocketTable;
  namespace nst = pipeline::input::system::netsockettable;
  nst::Config c;
  // A directory here, unlike the single file of the interface counters.
  c.Path = s.PathProc + "/1/net";
  c.Resolver = ctx.IPResolver;
  c.Group = s.Group;
  // Owners are looked up from the whole proc root, not below process 1.
  c.OwnersProcPath = s.PathProc;
  c.Ephemeral = nst::EphemeralPorts(s.PathProc);
  c.Annotations = hostAnnotations(ctx, s.Type, s.IndexHost);
  c.Interval = s.StatsInterval;
  c.Fields = hostFields(ctx);
  auto input = nst::NewInput(std::move(c));
  if (!input) return core::Fail(input.error());
  // Without a factory the pipeline builder gets a null output builder, so the null factory is
  // never dereferenced.
  auto built = pipeline::PipelineBuilder("net-sock-table-host")
                   .SetInput(*input)
                   .SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(s.OutputHost) : nullptr)
                   .Build();
  if (!built) {
    logger().Debug().Printf("failed to create net sock table host pipeline. {}", built.error().Message());
    return core::Fail(built.error());
  }
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{50, "network-socket-table-host", p}};
}

}  // namespace quorvand::environment
