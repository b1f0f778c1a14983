/*
 * Builds the pipeline that carries the systemd units input to the output its section names, and
 * returns it as one closer. The input is made first from the section's settings, then joined with
 * the output builder from the factory; an error in either step fails the set-up.
 */
#include "environment/systemd_units.h"

#include "configuration/configuration.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "pipeline/builder.h"
#include "pipeline/input/system/systemdunits/systemdunits.h"
#include "pipeline/output/factory.h"

namespace quorvand::environment {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

}  // namespace

core::Result<std::vector<ContextClosable>> setupSystemdUnits(const PipelineContext& ctx) {
  const auto& conf = *ctx.Configuration;
  // A missing or disabled section is a success with an empty list, not an error.
  if (!conf.InputSystemdUnits || conf.InputSystemdUnits->Disabled) {
    logger().Debug().Printf("systemd units are disabled");
    return std::vector<ContextClosable>{};
  }
  const configuration::InputSystemdUnitsConfig& s = *conf.InputSystemdUnits;
  // Merging into a new set leaves the context's shared field sets unchanged.
  auto fields = std::make_shared<pipeline::EventFields>();
  fields->Merge(ctx.BaseFields);
  fields->Merge(ctx.HostBaseFields);
  pipeline::EventAnnotations a;
  a.Source = "systemctl";
  a.Type = s.Type;
  a.Index = s.Index;
  a.Host = ctx.Annotations.Host;
  auto input = pipeline::input::system::systemdunits::NewInput(s.Systemctl, s.Timeout, std::move(a), s.Interval, fields);
  if (!input) return core::Fail(input.error());
  auto built = pipeline::PipelineBuilder("systemd-units")
                   .SetInput(*input)
                   .SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(s.Output) : nullptr)
                   .Build();
  if (!built) {
    logger().Debug().Printf("failed to create systemd units pipeline. {}", built.error().Message());
    return core::Fail(built.error());
  }
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  // Order 100 closes this input before the outputs at 5000, so they are still open while it stops.
  return std::vector<ContextClosable>{ContextClosable{100, "systemd-units", p}};
}

}  // namespace quorvand::environment
