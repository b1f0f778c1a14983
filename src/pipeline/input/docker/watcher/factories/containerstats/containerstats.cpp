/*
 * Turns a running container into at most one unit of work, and that unit into a started-on-demand
 * pipeline reading its cgroup statistics. Plan decides whether statistics are wanted and
 * fingerprints what the input depends on; the unit's Build closure then calls build, which lets
 * prepare settle output, annotations, fields and limits before it makes the input and the
 * pipeline. Both steps read the output choice from the same definition. The factory's own settings
 * are shared by all containers, so prepare works on copies of them.
 */
#include "pipeline/input/docker/watcher/factories/containerstats/containerstats.h"

#include <algorithm>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/definition.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerstats {

namespace pw = ::quorvand::pipeline::watcher;
namespace metricsroute = ::quorvand::pipeline::output::metricsroute;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

const Definition& emptyDefinition() {
  static const Definition d;
  return d;
}

// No value means that the container's definition names no output, and the routing then decides
// without a choice from the container.
std::optional<std::string> statsOutput(const Definition& d) {
  if (d.Stats.Output) return std::string(*d.Stats.Output);
  return std::nullopt;
}

}  // namespace

// Converts Docker's units to percent of one CPU. NanoCPU counts billionths of a CPU, so 1500000000
// gives 150; 1024 shares stand for one CPU, so 512 gives 50. Negative shares are raised to 0
// first, so -2 gives 0 and not a negative request. The memory values are passed on unchanged.
Limits limitsOf(const client::ContainerInfo& c) {
  Limits l;
  l.CPULimitPercent = static_cast<double>(c.NanoCPU) * 100.0 / 1e9;
  l.CPURequestPercent = static_cast<double>(std::max<int64_t>(c.CPUShares, 0)) * 100.0 / 1024.0;
  l.MemoryLimit = static_cast<double>(c.MemoryLimit);
  l.MemoryRequest = static_cast<double>(c.MemoryReservation);
  return l;
}

// The path part of the user's own slice: uid 1000 gives "/user.slice/user-1000.slice/". A uid of 0
// or below counts as not rootless and gives no restriction.
std::string withinOf(const client::ContainerInfo& c) {
  if (c.RootlessUID <= 0) return "";
  return "/user.slice/user-" + std::to_string(c.RootlessUID) + ".slice/";
}

// The fields are cloned, so a caller that later changes its set does not change this factory's. A
// null set becomes an empty one, which lets prepare clone it without a check.
factory::factory(PipelineBuilder pipelineBuilder, std::shared_ptr<system::cgroup::Root> root, core::ini::Regex filter,
                 const std::shared_ptr<EventFields>& fields, core::Duration interval, EventAnnotations annotations,
                 std::string envType, MetricsRouting routing, std::shared_ptr<output::Factory> outputFactory)
    : newInput([](system::cgroup::InputConfig c) { return system::cgroup::NewInput(std::move(c)); }),
      pipelineBuilder_(std::move(pipelineBuilder)),
      root_(std::move(root)),
      filter_(std::move(filter)),
      fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
      interval_(interval),
      annotations_(std::move(annotations)),
      envType_(std::move(envType)),
      routing_(std::move(routing)),
      outputFactory_(std::move(outputFactory)),
      mRate_(core::metrics::GetGauge(
          "docker_handlers(name=stats)",
          "Number of currently active container-stats watcher handlers across all Docker containers; each Docker "
          "container whose cgroup stats are being collected contributes one to this gauge.")) {}

// Fails only for an object that is not a container, a null one included, since the cast of null is
// null. A container that is stopped, disabled or routed to the null output is no error: it gets an
// empty list of units.
core::Result<std::vector<pw::Unit>> factory::Plan(std::shared_ptr<const pw::Object> object) {
  auto info = std::dynamic_pointer_cast<const client::ContainerInfo>(object);
  if (!info) return core::Fail("invalid type");
  const client::ContainerInfo& c = *info;
  if (!c.Running) {
    logger().Debug().Printf("container is not running {}", c.ID);
    return std::vector<pw::Unit>{};
  }
  auto def = c.GetConfiguration();
  // The definition may be null. The reference stays valid either way, as def is held to the end of
  // the method and the empty definition is static.
  const Definition& d = def ? *def : emptyDefinition();
  if (d.Stats.Disabled && *d.Stats.Disabled) {
    logger().Debug().Printf("disabled for {}", c.ID);
    return std::vector<pw::Unit>{};
  }
  const auto out = statsOutput(d);
  // This routing serves the null output check alone. prepare starts again from routing_ when it
  // applies the output to the builder.
  const MetricsRouting routing = metricsroute::WorkloadRouting(routing_, out, outputFactory_, pipelineBuilder_);
  if (output::ResolvesToDevNull(outputFactory_, pipelineBuilder_, out, routing)) return std::vector<pw::Unit>{};

  pw::Fingerprint fp = pw::NewFingerprint();
  c.WriteFingerprint(fp);
  // The pid and the limits are copied into the input's options when it is built, and a running
  // input is not given new ones. They must therefore be part of the fingerprint, so that a restart
  // or a changed limit shows as a different unit.
  fp.Int("pid", c.Pid);
  fp.Int("nano_cpu", c.NanoCPU);
  fp.Int("cpu_shares", c.CPUShares);
  fp.Int("memory_limit", c.MemoryLimit);
  fp.Int("memory_reservation", c.MemoryReservation);

  pw::Unit u;
  u.Key = "container";
  u.Fingerprint = fp.Sum();
  u.Source = "cgroup:" + c.Key();
  u.Ephemeral = true;
  // The closure shares ownership of info and def, so Build uses the same container state that was
  // fingerprinted above. The factory is held by a plain pointer and must outlive the units it
  // planned.
  u.Build = [this, info, def]() -> core::Result<std::shared_ptr<pw::Handler>> {
    return build(*info, def ? *def : emptyDefinition());
  };
  std::vector<pw::Unit> units;
  units.push_back(std::move(u));
  return units;
}

factory::prepared factory::prepare(const client::ContainerInfo& c, const Definition& d) const {
  // The callback only reports that the container's output choice cannot be honoured; the builder
  // that comes back then has the default output.
  PipelineBuilder b = metricsroute::ApplyWorkloadOutput(
      pipelineBuilder_, outputFactory_, statsOutput(d),
      [&] {
        logger().Warn().Printf(
            "container stats do not support index override with output, or multiple output definitions. using the "
            "default output instead. container {} ({})",
            c.Name, c.ID);
      },
      routing_);

  EventAnnotations a = annotations_;
  // The default source goes in before the override, so a source from the container's own
  // definition still wins over both the configured one and this default.
  if (a.Source.empty()) a.Source = "/docker/container/" + c.ID;
  a = a.Override(d.Stats.AsEventAnnotations());

  auto fields = fields_->Clone();
  fields->Merge(c.Fields.get());
  {
    // The templates see the factory's fields merged with the container's, as fields stands now:
    // "idx-{{container_name}}" becomes "idx-web" for a container named web. Adding the user fields
    // before this point would let labels feed the templates.
    const EventFields* sets[] = {fields.get()};
    auto expand = [&](std::string& text) {
      if (text.empty()) return;
      text = TemplateString(text, std::span<const EventFields* const>(sets), nullptr, std::nullopt, a, false);
    };
    expand(a.Index);
    expand(a.Source);
    expand(a.Type);
  }
  // User fields come after the templates: they are not the container's.
  for (const auto& [k, v] : d.Stats.UserFields) {
    // A rootless user's labels may add fields but not replace one that is already set: with
    // host_field "h", a label saying "mine" leaves "h". For other containers the label wins.
    if (c.RootlessUID > 0)
      fields->V.try_emplace(k, v);
    else
      fields->V.insert_or_assign(k, v);
  }

  system::cgroup::InputConfig in;
  in.Root = root_;
  in.ID = c.ID;
  in.Filter = filter_;
  in.Within = withinOf(c);
  in.PID = c.Pid;
  in.PIDType = system::cgroup::PIDType::Own;
  in.Annotations = a;
  in.Interval = d.Stats.Interval ? core::Duration(*d.Stats.Interval) : interval_;
  in.Fields = std::move(fields);
  in.Prefix = envType_ + ".container.";
  const Limits l = limitsOf(c);
  in.CPULimit = l.CPULimitPercent;
  in.CPURequest = l.CPURequestPercent;
  in.MemoryLimit = l.MemoryLimit;
  in.MemoryRequest = l.MemoryRequest;
  // The limits set above come from the container's description, so the input is told not to work
  // them out itself.
  in.CalculateLimits = false;
  return prepared{std::move(b), std::move(in)};
}

core::Result<std::shared_ptr<pw::Handler>> factory::build(const client::ContainerInfo& c, const Definition& d) {
  prepared p = prepare(c, d);
  // Success with a null handler means there is nothing to run. The check comes before newInput, so
  // no input is made for an output that discards everything.
  if (p.Builder.IsOutputDevNull()) return std::shared_ptr<pw::Handler>();
  auto in = newInput(std::move(p.Input));
  if (!in) return core::Fail(core::Error::WrapPrefix("failed to construct input. ", in.error()));
  auto pipe = p.Builder.SetInput(*in).Rename("container-stats-" + c.ID).Build();
  if (!pipe) return core::Fail(core::Error::WrapPrefix("failed to build pipeline. ", pipe.error()));
  std::vector<std::shared_ptr<pipeline::StreamCloser>> closers;
  closers.push_back(std::shared_ptr<pipeline::StreamCloser>(std::move(*pipe)));
  // The handler may be closed more than once; the gauge goes down once.
  auto tracker = std::make_shared<core::metrics::GaugeTracker>(mRate_);
  // The tracker is made only after input and pipeline were built, so a failed build leaves the
  // gauge as it was. The closure keeps the tracker alive for as long as the handler holds the
  // callback.
  return std::shared_ptr<pw::Handler>(
      pw::HandlerFrom("docker_container_stats(" + c.ID + ")", std::move(closers), [tracker] { tracker->Close(); }));
}

core::Result<std::shared_ptr<pw::Factory>> NewFactory(PipelineBuilder pipelineBuilder,
                                                      std::shared_ptr<system::cgroup::Root> root,
                                                      core::ini::Regex filter,
                                                      const std::shared_ptr<EventFields>& fields,
                                                      core::Duration interval, std::shared_ptr<system::Info>,
                                                      EventAnnotations annotations, std::string envType,
                                                      MetricsRouting routing,
                                                      std::shared_ptr<output::Factory> outputFactory) {
  return std::shared_ptr<pw::Factory>(std::make_shared<factory>(std::move(pipelineBuilder), std::move(root),
                                                                std::move(filter), fields, interval,
                                                                std::move(annotations), std::move(envType),
                                                                std::move(routing), std::move(outputFactory)));
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerstats
