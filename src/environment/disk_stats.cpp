#include "environment/disk_stats.h"

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/input/system/diskstats/diskstats.h"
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
  fields->Merge(ctx.BaseFields);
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
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{100, "diskstats", p}};
}

}  // namespace quorvand::environment
