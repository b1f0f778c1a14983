/*
 * Builds the process statistics pipeline from its configuration section. Options from the section,
 * the general settings and the context go into the proc input, the context's pipes follow, and a
 * multi-output router takes the events, wrapped by the metrics routing when that has a metrics
 * stream. The result is a list with one closer, the pipeline itself, or an empty list when there
 * is nothing to run. A refused input or a failed build ends the set-up with an error.
 */
#include "environment/proc_stats.h"

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/proc/proc.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/output/multi/multi_output.h"

namespace quorvand::environment {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

}  // namespace

core::Result<std::vector<ContextClosable>> setupProcStats(const SystemContext& ctx) {
  const auto& conf = *ctx.Configuration;
  if (!conf.InputProc || conf.InputProc->Disabled) {
    logger().Debug().Printf("proc stats disabled");
    return std::vector<ContextClosable>{};
  }
  const configuration::InputProcConfig& s = *conf.InputProc;
  // Stands in when the configuration has no general section, so the code below reads the defaults
  // without a null check. It is static because `general` only refers to it.
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& general = conf.General ? *conf.General : noGeneral;

  // The base fields are merged into a new set, so the input works with an object of its own rather
  // than the context's.
  auto fields = std::make_shared<pipeline::EventFields>();
  fields->Merge(ctx.BaseFields);
  namespace proc = pipeline::input::system::proc;
  proc::Options o;
  // Before the host statistics have settled on the host's information,
  // the process input reads the host CPU from its own proc path.
  o.SystemInfo = ctx.SystemInfo ? ctx.SystemInfo : pipeline::input::system::NewInfo(s.PathProc);
  o.ProcPath = s.PathProc;
  o.Annotations.Source = s.SourceHost;
  o.Annotations.Type = s.Type;
  o.Annotations.Index = s.IndexHost;
  o.Annotations.Host = ctx.Annotations.Host;
  o.Interval = s.StatsInterval;
  o.Fields = fields;
  o.Prefix = general.Environment + ".process.";
  o.ClkTck = general.ClkTck;
  o.IncludeSystemThreads = s.IncludeSystemThreads;
  o.SystemdUnit = s.SystemdUnit;
  o.CgroupRoot = ctx.CgroupRoot;
  auto input = proc::NewInput(std::move(o));
  // The input is checked before the routing, so a section the input refuses is an error even where
  // the routing would discard every record.
  if (!input) {
    logger().Debug().Printf("failed to create input proc. {}", input.error().Message());
    return core::Fail("failed to construct proc stats input. " + input.error().Message());
  }

  pipeline::PipelineBuilder b("procstats");
  // With the same order 0 for each pipe, their sequence in the context's list decides: pipes
  // "first" and "second" run in that order.
  for (const auto& pipe : ctx.ProcStatPipes) b = b.AddPipeWithOrder(pipe, 0);

  const pipeline::MetricsRouting routing =
      prometheusRouting(conf.General.get(), s.IndexType, s.MetricsIndex, s.MetricsOutput);
  if (routing.DiscardsEveryRecord()) {
    logger().Debug().Printf("proc stats: the metrics-only routing goes to devnull, sampler not started");
    return std::vector<ContextClosable>{};
  }

  std::vector<std::string> ownNames{s.OutputCgroup};
  if (ctx.OutputFactory) {
    if (auto named = ctx.OutputFactory->Get(s.OutputCgroup)) ownNames.push_back(named->Name());
  }

  pipeline::output::multi::Config mc;
  // value_or fills in true only for an unset option; an explicit false stays false.
  mc.AsyncEnabled = general.MultioutputAsync.value_or(true);
  mc.AsyncBufferSize = general.MultioutputAsyncBufferSize;
  auto router = pipeline::output::multi::New(s.OutputHost, ctx.OutputFactory, mc);
  std::shared_ptr<pipeline::PipelineOutputBuilder> outputBuilder =
      std::make_shared<pipeline::NoOpPipelineOutputBuilder>(router);
  // The wrapper takes the router's builder as its base. `side` stays null when the section names
  // no metrics output.
  if (routing.MetricsStream()) {
    std::shared_ptr<pipeline::PipelineOutputBuilder> side;
    if (!s.MetricsOutput.empty()) side = pipeline::output::MetricsPerBuild(ctx.OutputFactory, s.MetricsOutput);
    auto f = ctx.OutputFactory;
    outputBuilder = std::make_shared<pipeline::output::metricsroute::builder>(
        outputBuilder, side, routing,
        [f, ownNames](std::string_view output) { return pipeline::output::OwnOutput(f, output, ownNames); });
  }

  auto built = b.SetOutputBuilder(outputBuilder).SetInput(*input).Build();
  if (!built) {
    logger().Debug().Printf("failed to create input proc builder. {}", built.error().Message());
    return core::Fail("failed to construct proc stats pipeline. " + built.error().Message());
  }
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{50, "procstats", p}};
}

}  // namespace quorvand::environment
