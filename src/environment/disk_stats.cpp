/*
 * Builds the pipelines that report disk counters and mount usage, and settles the proc path and
 * mount filters they need. Both set-ups go the same way: return an empty list if the section is
 * off, copy annotations and base fields, create the input, route the output through the shared
 * factory and return the pipeline as its own closer. A missing path is a warning with an empty
 * list, whereas a refusal by the input or the pipeline builder goes back to the caller as an
 * error.
 */
#include "environment/disk_stats.h"

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/field_names.h"
#include "pipeline/input/system/diskstats/diskstats.h"
#include "pipeline/input/system/mounts/input.h"
#include "pipeline/input/system/procfile.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metricsroute/metricsroute.h"

namespace quorvand::environment {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

}  // namespace

core::Result<std::vector<ContextClosable>> setupDiskStats(const PipelineContext& ctx) {
  const auto& conf = *ctx.Configuration;
  if (!conf.InputDiskStats || conf.InputDiskStats->Disabled) {
    logger().Debug().Printf("disk stats disabled");
    return std::vector<ContextClosable>{};
  }
  // Only the [input.proc_stats] path counts here. Unlike HostProcPath there is no fallback to
  // "/proc", so without that path no disk statistics are collected.
  if (!conf.InputProc || conf.InputProc->PathProc.empty()) {
    logger().Warn().Printf("proc path is not set under [input.proc_stats] pathProc. cannot setup disk_stats");
    return std::vector<ContextClosable>{};
  }
  const configuration::InputDiskStatsConfig& s = *conf.InputDiskStats;
  // Source and output stay empty: the input names its own source, and the
  // output comes from the output factory below.
  pipeline::EventAnnotations a;
  a.Type = s.Type;
  a.Index = s.Index;
  a.Host = ctx.Annotations.Host;
  auto fields = std::make_shared<pipeline::EventFields>();
  // BaseFields is shared with other pipelines, so it is merged into a new set and not handed over
  // itself.
  fields->Merge(ctx.BaseFields);
  // The prefix is built from the environment: "linux" gives "linux.disk.", and without a general
  // section it is just ".disk.".
  auto input = pipeline::input::system::diskstats::NewInput(
      pipeline::input::system::join(conf.InputProc->PathProc, "diskstats"),
      (conf.General ? conf.General->Environment : std::string()) + ".disk.", std::move(a), s.StatsInterval, fields);
  if (!input) return core::Fail(input.error());
  const pipeline::MetricsRouting routing =
      prometheusRouting(conf.General.get(), s.IndexType, s.MetricsIndex, s.MetricsOutput);
  auto built = pipeline::PipelineBuilder("diskstats")
                   .SetInput(*input)
                   .SetOutputBuilder(pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, s.Output, routing))
                   .Build();
  if (!built) {
    logger().Debug().Printf("failed to create input disk stats builder. {}", built.error().Message());
    return core::Fail("failed to construct disk stats pipeline. " + built.error().Message());
  }
  // The closer record shares ownership, which keeps the pipeline alive after this function
  // returns.
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{100, "diskstats", p}};
}

std::string HostProcPath(const configuration::Configuration& conf) {
  // An empty path falls through like a missing section: with "" here and "/host/proc" in the proc
  // section the result is "/host/proc".
  if (conf.InputSystem && !conf.InputSystem->PathProc.empty()) return conf.InputSystem->PathProc;
  if (conf.InputProc && !conf.InputProc->PathProc.empty()) return conf.InputProc->PathProc;
  return "/proc";
}

pipeline::input::system::mounts::Discovery MountDiscovery(const configuration::Configuration& conf) {
  // Both stay default-constructed without a mount section. setupMountStats has already returned in
  // that case, but other callers may get here.
  core::regexpx::Regexp include, exclude;
  if (conf.InputMount) {
    include = core::regexpx::Regexp(conf.InputMount->Include);
    exclude = core::regexpx::Regexp(conf.InputMount->Exclude);
  }
  return pipeline::input::system::mounts::NewDiscovery(HostProcPath(conf), include, exclude);
}

core::Result<std::vector<ContextClosable>> setupMountStats(const SystemContext& ctx) {
  const auto& conf = *ctx.Configuration;
  if (!conf.InputMount || conf.InputMount->Disabled) {
    logger().Debug().Printf("mount disabled");
    return std::vector<ContextClosable>{};
  }
  const configuration::InputMountConfig& s = *conf.InputMount;
  const std::string environment = conf.General ? conf.General->Environment : std::string();
  const std::string sep(pipeline::FieldsSeparator());
  namespace mounts = pipeline::input::system::mounts;
  mounts::InputConfig c;
  c.PathField = "mount" + sep + "path";
  // An empty RuntimeField means that no runtime mark is wanted, and the code below tests it for
  // that. Environment "docker" with a runtime folder sets it; "linux", or an empty folder, does
  // not.
  if (environment != "linux" && !ctx.RuntimeFolder.empty()) c.RuntimeField = "mount" + sep + "runtime";
  c.Fields = std::make_shared<pipeline::EventFields>();
  c.Fields->Merge(ctx.BaseFields);
  c.Path = ctx.RuntimeFolder;
  // With "auto" the mounts come from discovery, so a missing runtime folder is no obstacle. The
  // folder is passed on to the discovery only when the runtime mark is wanted.
  if (s.Mounts == "auto") {
    c.Discover = MountDiscovery(conf);
    if (!c.RuntimeField.empty()) c.Discover->RuntimePath = ctx.RuntimeFolder;
  } else {
    // Without discovery the runtime folder is the one path to measure, so there is nothing to
    // report when it is empty.
    if (ctx.RuntimeFolder.empty()) {
      logger().Warn().Printf("runtime folder is not set. cannot setup mount_stats");
      return std::vector<ContextClosable>{};
    }
    // The path is fixed in this mode, so its fields can be set once, up front. They replace base
    // fields of the same name, and since c.Fields is a set of its own the shared base fields do
    // not change.
    c.Fields->V.insert_or_assign(c.PathField, ctx.RuntimeFolder);
    if (!c.RuntimeField.empty()) c.Fields->V.insert_or_assign(c.RuntimeField, std::string("true"));
  }
  c.Prefix = environment + ".mount.";
  c.Annotations.Type = s.Type;
  c.Annotations.Index = s.Index;
  c.Annotations.Host = ctx.Annotations.Host;
  c.Interval = s.StatsInterval;
  // The move gives up c, so nothing below may read it. The routing uses s, which refers to the
  // configuration and stays valid.
  auto input = mounts::NewInput(std::move(c));
  if (!input) return core::Fail(input.error());
  const pipeline::MetricsRouting routing =
      prometheusRouting(conf.General.get(), s.IndexType, s.MetricsIndex, s.MetricsOutput);
  auto built = pipeline::PipelineBuilder("mountstats")
                   .SetInput(*input)
                   .SetOutputBuilder(pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, s.Output, routing))
                   .Build();
  // A builder failure gets the pipeline named in front of its message, while an input failure
  // above is passed on as it is.
  if (!built) {
    logger().Debug().Printf("failed to create input mount stats builder. {}", built.error().Message());
    return core::Fail("failed to construct mount stats pipeline. " + built.error().Message());
  }
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{100, "mountstats", p}};
}

}  // namespace quorvand::environment
