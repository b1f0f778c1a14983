/*
 * Turns the description of a container into at most one unit that reads its network interface
 * counters and publishes them as metrics. Plan drops containers without a network to read,
 * disabled ones and those whose output resolves to devnull, and wraps the rest in a closure over a
 * weak factory pointer. Running the unit calls build, which applies the container's output, pins
 * the process directory, makes the input and joins both into a pipeline. The pinned root is closed
 * by hand on failure and otherwise passes to the handler. Options and input maker are set after
 * construction and need to be in place before units are planned or built.
 */
#include "pipeline/input/docker/watcher/factories/netstats/netstats.h"

#include <fmt/format.h>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::docker::watcher::factories::netstats {

namespace pw = ::quorvand::pipeline::watcher;
namespace metricsroute = ::quorvand::pipeline::output::metricsroute;
namespace sysnet = ::quorvand::pipeline::input::system::netstats;

namespace {

// Plan and build both take the container's output from here, so they judge the same value. An
// empty optional means that the container set none.
std::optional<std::string> netStatsOutput(const Definition& d) {
  if (d.NetStats.Output) return std::string(*d.NetStats.Output);
  return std::nullopt;
}

class netStatsFactory final : public pw::Factory, public std::enable_shared_from_this<netStatsFactory> {
 public:
  // Null fields become an empty set, so that build can dereference fields_ unchecked.
  netStatsFactory(PipelineBuilder pipelineBuilder, std::string procPath, const EventFields* fields,
                  core::Duration interval, std::string envType, EventAnnotations annotations, MetricsRouting routing,
                  std::shared_ptr<output::Factory> outputFactory)
      : newInput_([](sysnet::Config c) { return sysnet::NewInput(std::move(c)); }),
        pipelineBuilder_(std::move(pipelineBuilder)),
        procPath_(std::move(procPath)),
        fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        interval_(interval),
        envType_(std::move(envType)),
        annotations_(std::move(annotations)),
        routing_(std::move(routing)),
        outputFactory_(std::move(outputFactory)),
        mRate_(core::metrics::GetGauge(
            "docker_handlers(name=net_stats)",
            "Number of currently active net-stats watcher handlers across all Docker containers; each Docker "
            "container whose /proc/<pid>/net/dev counters are being read contributes one to this gauge.")) {}

  std::string Name() const override { return "net_stats"; }

  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto found = networkContainer(object, static_cast<bool>(options_.Confirm),
                                  "cannot monitor net stats for container with pid=0. container {}");
    if (!found) return std::unexpected(found.error());
    std::vector<pw::Unit> units;
    auto c = *found;
    // A null container without an error means there is nothing to monitor, so the empty list is a
    // normal result.
    if (!c) return units;
    auto def = definitionOf(*c);
    // An unset value counts as not disabled.
    if (def->NetStats.Disabled && *def->NetStats.Disabled) {
      dockerLogger().Debug().Printf("disabled for {}", c->ID);
      return units;
    }
    const auto out = netStatsOutput(*def);
    const MetricsRouting routing = metricsroute::WorkloadRouting(routing_, out, outputFactory_, pipelineBuilder_);
    // With nowhere to send the metrics the unit would have no effect, as it registers nothing
    // outside its own pipeline, so none is planned.
    if (output::ResolvesToDevNull(outputFactory_, pipelineBuilder_, out, routing)) return units;
    // A weak pointer lets the factory go while units are still held; a unit run after that fails
    // with an error and touches no freed memory.
    std::weak_ptr<netStatsFactory> self = weak_from_this();
    units.push_back(networkUnit(procPath_, *c, [self, c, def]() -> core::Result<std::shared_ptr<pw::Handler>> {
      auto f = self.lock();
      if (!f) return core::Fail("net stats factory is gone");
      return f->build(*c, *def);
    }));
    return units;
  }

  // Returns a null handler without an error when the output is devnull or the process cannot be
  // pinned; errors are kept for an input or pipeline that cannot be made.
  core::Result<std::shared_ptr<pw::Handler>> build(const client::ContainerInfo& c, const Definition& d) {
    PipelineBuilder b = metricsroute::ApplyWorkloadOutput(
        pipelineBuilder_, outputFactory_, netStatsOutput(d),
        [&] {
          dockerLogger().Warn().Printf(
              "container net stats do not support index override with output, or multiple output definitions. using "
              "the default output instead. container {} ({})",
              c.Name, c.ID);
        },
        routing_);
    // Looks at the builder after the container's output was applied, and before anything is
    // pinned, so this return has nothing to clean up.
    if (b.IsOutputDevNull()) return std::shared_ptr<pw::Handler>();

    UnitSettings s = unitSettings(annotations_, *fields_, interval_, c, d.NetStats, d.NetStats.Interval);
    auto root = pinFor(procPath_, c, options_.Confirm, "network");
    if (!root) return std::shared_ptr<pw::Handler>();

    sysnet::Config in;
    // Only what lies below the checked process's directory.
    in.Path = "net/dev";
    // The closure keeps its own copy of the pinned root and reads relative to it, so a pid taken
    // over by another process does not change what is read.
    in.Fsys = [pinned = *root](const std::string& rel) { return pinned->ReadFile(rel); };
    // Goes in front of the metric names: an envType_ of "docker" gives "docker.net.".
    in.Prefix = envType_ + ".net.";
    in.Annotations = std::move(s.Annotations);
    in.Interval = s.Interval;
    in.Fields = std::move(s.Fields);
    auto input = newInput_(std::move(in));
    if (!input) {
      // The handler that would close the root does not exist yet, so both failure paths from here
      // on close it themselves.
      closeRoot(*root);
      return core::Fail(core::Error::WrapPrefix("failed to build net stats input. ", input.error()));
    }
    auto pipe = b.SetInput(*input).Rename("container-netstats-" + c.ID).Build();
    if (!pipe) {
      closeRoot(*root);
      return core::Fail(core::Error::WrapPrefix("failed to build pipeline. ", pipe.error()));
    }
    // The handler expects a Release, but no names were registered here, so it gets an empty one.
    // It also takes over the root and the gauge.
    return pipelineHandler(fmt::format("docker_container_netstats({})", c.ID), std::move(*pipe),
                           std::make_shared<Release>(), *root, mRate_);
  }

  // Filled in after construction and not guarded by a lock, in contrast to the const members
  // below.
  Options options_;
  InputMaker newInput_;

 private:
  const PipelineBuilder pipelineBuilder_;
  const std::string procPath_;
  const std::shared_ptr<EventFields> fields_;
  const core::Duration interval_;
  const std::string envType_;
  const EventAnnotations annotations_;
  const MetricsRouting routing_;
  const std::shared_ptr<output::Factory> outputFactory_;
  core::metrics::Gauge* const mRate_;
};

}  // namespace

core::Result<std::shared_ptr<pw::Factory>> NewFactory(PipelineBuilder pipelineBuilder, std::string procPath,
                                                      const EventFields* fields, core::Duration interval,
                                                      std::string envType, EventAnnotations annotations,
                                                      MetricsRouting routing,
                                                      std::shared_ptr<output::Factory> outputFactory,
                                                      const std::vector<Option>& options) {
  // Shared ownership is required, since Plan relies on weak_from_this.
  auto f = std::make_shared<netStatsFactory>(std::move(pipelineBuilder), std::move(procPath), fields, interval,
                                             std::move(envType), std::move(annotations), std::move(routing),
                                             std::move(outputFactory));
  // Set before the factory is handed out, so the first Plan already sees whether a confirmation
  // function exists.
  f->options_ = applied(options);
  return std::shared_ptr<pw::Factory>(std::move(f));
}

void setInputMaker(pw::Factory& f, InputMaker maker) {
  // A factory of another type fails the cast and is left unchanged.
  if (auto* n = dynamic_cast<netStatsFactory*>(&f)) n->newInput_ = std::move(maker);
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::netstats
