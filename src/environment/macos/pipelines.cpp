/*
 * Plans the macOS pipelines from the configuration and then builds them one by one. The plan is a
 * list of sections, each with its routing keys and a build function that makes the input only when
 * it is called. Metric sections go to the metrics routing, the others through the event pipes and
 * a plain output. The inputs that need stored state share one object, and a hub links those that
 * post host events to the one that emits them. The list order matters, because the log counts take
 * their input from the logs section built before them. The first failure closes what was already
 * built.
 */
#include "environment/macos/pipelines.h"

#include <utility>

#include "configuration/general.h"
#include "environment/macos/options.h"
#include "environment/pipes.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metricsroute/metricsroute.h"

namespace quorvand::environment::macos {

namespace {

using inputResult = core::Result<std::shared_ptr<pipeline::Input>>;
using fieldsPtr = std::shared_ptr<pipeline::EventFields>;

// A missing section and a disabled one are treated alike; a true result also means the pointer can
// be dereferenced.
template <typename Section>
bool planned(const std::shared_ptr<Section>& s) {
  return s && !s->Disabled;
}

// The keys every section copies into its plan; metric sections also their
// routing keys.
template <typename Section>
section eventSection(std::string name, const Section& s) {
  section out;
  out.name = std::move(name);
  out.typ = s.Type;
  out.index = s.Index;
  out.source = s.Source;
  out.output = s.Output;
  return out;
}

template <typename Section>
section metricSection(std::string name, const Section& s) {
  section out = eventSection(std::move(name), s);
  // This flag is what makes buildPipeline choose the metrics routing and skip the event pipes.
  out.metrics = true;
  out.indexType = s.IndexType;
  out.metricsIndex = s.MetricsIndex;
  out.metricsOutput = s.MetricsOutput;
  return out;
}

// Needs InputMacOSLogs to be present. An unset noise sampler counts as on, so the answer is false
// only with the sampler off and no enabled pack.
bool logsReadSomething(const configuration::Configuration& conf) {
  if (conf.InputMacOSLogs->NoiseSampler.value_or(true)) return true;
  for (const auto& [name, pack] : conf.InputMacOSLogPacks) {
    if (pack && !pack->Disabled) return true;
  }
  return false;
}

void closeAll(std::vector<ContextClosable>& closers) {
  for (auto& c : closers) {
    // The result is dropped so that one failing close does not keep the remaining closers from
    // running.
    if (c.Closer) (void)c.Closer->Close();
  }
}

}  // namespace

// Only plans: no input is made until a section's build function runs. The order of the returned
// list is the order of building.
std::vector<section> sections(const configuration::Configuration& conf, const std::shared_ptr<mi::State>& state) {
  std::vector<section> out;
  // The processes and status inputs post host events only where the events
  // input is there to emit them.
  std::shared_ptr<mi::HostEvents> hub;
  if (planned(conf.InputMacOSEvents)) hub = std::make_shared<mi::HostEvents>();

  if (planned(conf.InputMacOSStats)) {
    auto cfg = conf.InputMacOSStats;
    section s = metricSection("macos-stats", *cfg);
    // Captures the shared pointer by value, which keeps the section's settings alive until the
    // build runs.
    s.build = [cfg](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewStatsInput(StatsOptions(*cfg, f, a));
    };
    out.push_back(std::move(s));
  }
  if (planned(conf.InputMacOSProcesses)) {
    auto cfg = conf.InputMacOSProcesses;
    section s = metricSection("macos-processes", *cfg);
    s.hub = hub;
    s.build = [cfg, hub](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewProcessesInput(processesOptions(*cfg, f, hub, a));
    };
    out.push_back(std::move(s));
  }
  if (planned(conf.InputMacOSStatus)) {
    auto cfg = conf.InputMacOSStatus;
    section s = metricSection("macos-status", *cfg);
    s.hub = hub;
    s.build = [cfg, hub, state](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewStatusInput(statusOptions(*cfg, f, hub, state, a));
    };
    out.push_back(std::move(s));
  }
  // Tests the same condition that created the hub, so the hub is never null for the events input.
  if (planned(conf.InputMacOSEvents)) {
    auto cfg = conf.InputMacOSEvents;
    section s = eventSection("macos-events", *cfg);
    s.hub = hub;
    s.build = [cfg, hub, state](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewEventsInput(eventsOptions(*cfg, f, hub, state, a));
    };
    out.push_back(std::move(s));
  }
  if (planned(conf.InputMacOSCrashReports)) {
    auto cfg = conf.InputMacOSCrashReports;
    section s = eventSection("macos-crash-reports", *cfg);
    s.build = [cfg, state](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewCrashReportsInput(crashReportsOptions(*cfg, f, state, a));
    };
    out.push_back(std::move(s));
  }
  if (planned(conf.InputMacOSConnections)) {
    auto cfg = conf.InputMacOSConnections;
    section s = eventSection("macos-connections", *cfg);
    s.build = [cfg](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewConnectionsInput(connectionsOptions(*cfg, f, a));
    };
    out.push_back(std::move(s));
  }
  if (planned(conf.InputMacOSApps)) {
    auto cfg = conf.InputMacOSApps;
    section s = eventSection("macos-apps", *cfg);
    s.build = [cfg](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      return mi::NewAppsInput(appsOptions(*cfg, f, a));
    };
    out.push_back(std::move(s));
  }
  // The order of the two tests matters, because logsReadSomething dereferences the section that
  // planned has just checked.
  if (planned(conf.InputMacOSLogs) && logsReadSomething(conf)) {
    // The counts input is made with the logs input; the counts pipeline,
    // built right after, takes it from this cell.
    auto cell = std::make_shared<std::shared_ptr<pipeline::Input>>();
    // The configuration outlives the assembly: the instance holds it.
    const configuration::Configuration* confp = &conf;
    section logs = eventSection("macos-logs", *conf.InputMacOSLogs);
    logs.build = [confp, state, cell](const pipeline::EventAnnotations& a, const fieldsPtr& f) -> inputResult {
      auto ins = mi::NewLogInputs(LogsOptions(*confp, f, state, a));
      if (!ins) {
        // Clears any counts input left from an earlier call, so the counts section cannot pick up
        // a stale one.
        cell->reset();
        return core::Fail(ins.error());
      }
      *cell = ins->counts;
      return ins->logs;
    };
    out.push_back(std::move(logs));
    // Nested in the logs branch on purpose: an enabled counts section plans nothing when the logs
    // input is not planned.
    if (planned(conf.InputMacOSLogCounts)) {
      section counts = metricSection("macos-log-counts", *conf.InputMacOSLogCounts);
      counts.build = [cell](const pipeline::EventAnnotations&, const fieldsPtr&) -> inputResult {
        // The cell is empty until the logs section has been built, so building the counts first
        // ends in this error.
        if (!*cell) return core::Fail("the log counts have no log input to count");
        return *cell;
      };
      out.push_back(std::move(counts));
    }
  }
  return out;
}

// Errors from the input and from the builder both get the section's name in front, as in
// macos-stats: followed by the cause.
core::Result<ContextClosable> buildPipeline(const SystemContext& ctx, const section& s) {
  pipeline::EventAnnotations a;
  a.Source = s.source;
  a.Type = s.typ;
  a.Index = s.index;
  a.Host = ctx.Annotations.Host;
  auto input = s.build(a, ctx.BaseFields);
  if (!input) return core::Fail(core::Error::WrapPrefix(s.name + ": ", input.error()));

  pipeline::PipelineBuilder b(s.name);
  if (s.metrics) {
    // Null when there is no configuration, and prometheusRouting is then handed the null pointer.
    const configuration::GeneralConfig* general = ctx.Configuration ? ctx.Configuration->General.get() : nullptr;
    b = b.SetOutputBuilder(pipeline::output::metricsroute::FromFactory(
        ctx.OutputFactory, s.output, prometheusRouting(general, s.indexType, s.metricsIndex, s.metricsOutput)));
  } else {
    b = AddEventPipes(ctx, std::move(b));
    // Without an output factory the builder gets a null output instead of a call through a null
    // pointer.
    b = b.SetOutputBuilder(ctx.OutputFactory ? ctx.OutputFactory->Get(s.output) : nullptr);
  }
  auto built = b.SetInput(*input).Build();
  if (!built) {
    // No pipeline exists to close the input, so it is closed here. The cast gives null for inputs
    // that are not closers, and the build error is the one returned.
    if (auto closer = std::dynamic_pointer_cast<pipeline::Closer>(*input)) (void)closer->Close();
    return core::Fail(core::Error::WrapPrefix(s.name + ": ", built.error()));
  }
  std::shared_ptr<pipeline::Closer> closer(std::move(*built));
  return ContextClosable{100, s.name, std::move(closer)};
}

core::Result<std::vector<ContextClosable>> pipelines(const SystemContext& ctx) {
  std::vector<ContextClosable> closers;
  // Having no configuration is a success with no pipelines, not an error.
  if (!ctx.Configuration) return closers;
  // One state object is made per call and shared by every section that takes it.
  for (const auto& s : sections(*ctx.Configuration, mi::NewState(ctx.Settings))) {
    auto c = buildPipeline(ctx, s);
    if (!c) {
      // The caller receives only the error, so the earlier pipelines must be closed here. If the
      // third section fails, the first two are closed in the order they were built.
      closeAll(closers);
      return core::Fail(c.error());
    }
    closers.push_back(std::move(*c));
  }
  return closers;
}

}  // namespace quorvand::environment::macos
