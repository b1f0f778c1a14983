// Configure step 5: the container-stats factory.
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/docker/docker.h"
#include "environment/section_annotations.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/field_names.h"
#include "pipeline/input/docker/watcher/factories/containerstats/containerstats.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment::docker {

namespace containerstats = ::quorvand::pipeline::input::docker::watcher::factories::containerstats;

// Builds the container-stats factory from the system input section and files it with the
// environment, unless the section leaves container stats off. A construction error goes back to
// the caller with nothing filed.
core::Result<void> Environment::setupStats(const SystemContext& ctx) {
  core::log::Logger& log = core::log::ForName("quorvand/environment/docker");
  const configuration::Configuration& conf = *ctx.Configuration;
  const configuration::InputSystemConfig* s = conf.InputSystem.get();
  // Stats are opt-in: a missing section, an unset flag and a flag of true all end here, and only
  // an explicit false goes on.
  if (s == nullptr || !s->DisabledCgroup.has_value() || *s->DisabledCgroup) {
    log.Debug().Printf("stats disabled");
    return core::Ok();
  }
  pipeline::PipelineBuilder b("stats");
  if (ctx.OutputFactory) b = b.SetOutputBuilder(ctx.OutputFactory->Get(s->OutputCgroup));

  const std::string env = conf.General ? conf.General->Environment : "";
  const std::string sep(pipeline::FieldsSeparator());
  // The base fields are cloned because the next line adds a key that belongs to container stats
  // alone; writing to the shared set would put it on other inputs' events too. With environment
  // "docker" and separator "_" the key is "docker_stats_object".
  auto fields = ctx.BaseFields ? ctx.BaseFields->Clone() : std::make_shared<pipeline::EventFields>();
  fields->V.insert_or_assign(env + sep + "stats" + sep + "object", std::string("container"));

  const pipeline::EventAnnotations a = SectionAnnotations(ctx, s->SourceCgroup, s->TypeCgroup, s->IndexCgroup);

  const pipeline::MetricsRouting routing =
      prometheusRouting(conf.General.get(), s->IndexType, s->MetricsIndexCgroup, s->MetricsOutputCgroup);
  // Without a Docker section the filter is null.
  const core::ini::Regex filter = conf.GeneralDocker ? conf.GeneralDocker->ContainersCgroupFilter : nullptr;
  auto f = containerstats::NewFactory(b, ctx.CgroupRoot, filter, fields, s->StatsInterval, ctx.SystemInfo, a, env,
                                      routing, ctx.OutputFactory);
  if (!f) {
    log.Debug().Printf("failed to construct system stats factory. {}", f.error().Message());
    return std::unexpected(f.error());
  }
  fileFactory(*f);
  return core::Ok();
}

}  // namespace quorvand::environment::docker
