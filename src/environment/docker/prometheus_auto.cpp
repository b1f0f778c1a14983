// Configure step 11: the Prometheus auto factory.
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/input/docker/watcher/factories/prometheusauto/prometheusauto.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment::docker {

namespace dpromauto = ::quorvand::pipeline::input::docker::watcher::factories::prometheusauto;

// Turns the Prometheus auto section into a pipeline template, event annotations and metrics
// routing, and files the factory built from them with the environment. A missing or disabled
// section is a success that files nothing. The context must carry a configuration, while its
// output factory and the general section may be null.
core::Result<void> Environment::setupPrometheusAuto(const SystemContext& ctx) {
  core::log::Logger& log = core::log::ForName("quorvand/environment/docker");
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& section = conf.InputPrometheusAuto;
  if (!section || section->Disabled) {
    log.Debug().Printf("prometheus auto disabled");
    return core::Ok();
  }
  log.Debug().Printf("setting up prometheus auto discovery for docker");
  pipeline::PipelineBuilder tpl("prometheus-auto-metrics");
  // The setter's result is assigned back to the template. Without an output factory no output is
  // set here.
  if (ctx.OutputFactory) tpl = tpl.SetOutputBuilder(ctx.OutputFactory->Get(section->Output));
  pipeline::EventAnnotations ann;
  ann.Type = section->Type;
  ann.Index = section->Index;
  ann.Host = ctx.Annotations.Host;
  // The template and annotations are moved in, so neither may be used after this call.
  fileFactory(dpromauto::NewFactory(
      std::move(tpl), conf.General ? conf.General->Environment : "", section->Timeout, ctx.BaseFields.get(),
      std::move(ann), section->Interval, section->IncludeHelp,
      prometheusRouting(conf.General.get(), section->IndexType, section->MetricsIndex, section->MetricsOutput),
      section->Authorization, ctx.OutputFactory));
  return core::Ok();
}

}  // namespace quorvand::environment::docker
