/*
 * Turns the own-metrics section of the configuration into a started pipeline and hands back its
 * closer. setupQuorvandMetrics gathers fields, interval, annotations and routing, creates the
 * input from them, then builds the pipeline around that input. An absent or disabled section is a
 * success without closers, while an error of the input or the builder goes to the caller. The
 * script set-up uses prometheusRouting too.
 */
#include "environment/quorvand_metrics.h"

#include <mutex>

#include "configuration/configuration.h"
#include "core/generator/generator.h"
#include "core/log/logger.h"
#include "pipeline/builder.h"
#include "pipeline/input/prometheus/quorvand_metrics.h"
#include "pipeline/output/metricsroute/metricsroute.h"

namespace quorvand::environment {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

constexpr auto kDefaultMetricsInterval = std::chrono::seconds(300);

}  // namespace

pipeline::MetricsRouting prometheusRouting(const configuration::GeneralConfig* general, const std::string& indexType,
                                           const std::string& metricsIndex, const std::string& metricsOutput) {
  pipeline::MetricsRouting r;
  r.IndexType = indexType;
  r.MetricsIndex = metricsIndex;
  r.MetricsOutput = metricsOutput;
  // Without general settings the proxy keeps its default values.
  if (general != nullptr) {
    // Only an explicit false blocks. An unset option counts as async, the same as true.
    r.Proxy.Blocking = general->MultioutputAsync.has_value() && !*general->MultioutputAsync;
    r.Proxy.BufferSize = general->MultioutputAsyncBufferSize;
  }
  return r;
}

std::shared_ptr<pipeline::EventFields> seededFields(const std::shared_ptr<pipeline::EventFields>& base) {
  std::string seed = core::generator::NextID64Text();
  // The base is cloned because other inputs share it; writing the seed into it directly would
  // change their fields too.
  auto fields = base ? base->Clone() : std::make_shared<pipeline::EventFields>();
  fields->V.insert_or_assign("seed", std::move(seed));
  return fields;
}

core::Result<std::vector<ContextClosable>> setupQuorvandMetrics(const PipelineContext& ctx) {
  const configuration::Configuration* conf = ctx.Configuration.get();
  const configuration::QuorvandMetricsConfig* section = conf ? conf->InputQuorvandMetrics.get() : nullptr;
  if (section == nullptr || section->Disabled) {
    logger().Debug().Printf("not quorvand metrics");
    return std::vector<ContextClosable>{};
  }
  const configuration::GeneralConfig* general = conf->General.get();

  auto fields = seededFields(ctx.BaseFields);
  core::Duration interval = section->Interval;
  // Catches negative values as well as zero.
  if (interval <= core::Duration::zero()) {
    logger().Warn().Printf("interval is not set for [input.quorvand_metrics], using 300s by default");
    interval = kDefaultMetricsInterval;
  }
  pipeline::EventAnnotations annotations;
  // For instance abc the source is "quorvand:abc", or "quorvand:abc:addon" in an add-on. The
  // section's own source and host are not used.
  annotations.Source = "quorvand:" + ctx.InstanceID;
  if (general != nullptr && general->Addon) annotations.Source += ":addon";
  annotations.Type = section->Type;
  annotations.Index = section->Index;
  annotations.Host = ctx.Annotations.Host;

  // One routing value serves both the input and the output, so the two cannot disagree.
  const pipeline::MetricsRouting routing =
      prometheusRouting(general, section->IndexType, section->MetricsIndex, section->MetricsOutput);
  auto input = pipeline::input::prometheus::NewQuorvandMetricsInput(interval, fields, section->Whitelists,
                                                                   section->Blacklists, annotations, routing);
  if (!input) return std::unexpected(input.error());

  auto built = pipeline::PipelineBuilder("prometheus-quorvand-metrics")
                   .SetInput(*input)
                   .SetOutputBuilder(pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, section->Output, routing))
                   .Build();
  if (!built) return std::unexpected(built.error());
  // The closer shares ownership, which keeps the pipeline alive after this function returns.
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  return std::vector<ContextClosable>{ContextClosable{100, "quorvand_metrics", p}};
}

}  // namespace quorvand::environment
