/*
 * Works out from the configuration which host readings are wanted, takes them from a provider and,
 * when host statistics are on, builds the pipeline that reports them. setupHostStats drives this
 * in a fixed order: the system information first, then the cgroup root made from it, then the host
 * input made from both. The helpers turn base fields into metric names, omit lists and field
 * values, which reach the input through HostInputOptions. A context without a provider of its own
 * gets the shared default one. A failing step ends the set-up with that step's error.
 */
#include "environment/host_stats.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/field_names.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/info.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metricsroute/metricsroute.h"

namespace quorvand::environment {
namespace {

namespace system = pipeline::input::system;
namespace cgroup = pipeline::input::system::cgroup;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

class cgroupHostStats final : public HostStatsProvider {
 public:
  core::Result<std::shared_ptr<cgroup::Root>> CgroupRoot(const std::shared_ptr<system::Info>& info,
                                                         const std::string& cgroupPath,
                                                         const std::string& cgroupVersion) override {
    return cgroup::NewRoot(info, cgroupPath, cgroupVersion);
  }

  core::Result<std::shared_ptr<pipeline::Input>> HostInput(const HostInputOptions& o) override {
    // The root is dereferenced on the next line, so a null one has to end here as an error.
    if (!o.CgroupRoot) return core::Fail("host stats: no cgroup root to read the host from");
    auto collector = o.CgroupRoot->Resolve("/", nullptr);
    if (!collector) return core::Fail(collector.error());
    // Names mapped to false are dropped: {a: true, b: false} leaves only a.
    std::set<std::string, std::less<>> omit;
    for (const auto& [name, on] : o.IndexOmit) {
      if (on) omit.insert(name);
    }
    return cgroup::NewInputForHost(o.SystemInfo, *collector, o.Annotations, o.Interval, o.Fields, o.Prefix,
                                   o.IndexMetrics, std::move(omit));
  }

  bool Procfs() override { return true; }

  core::Result<std::shared_ptr<system::Info>> SystemInfo(const std::string& procPath) override {
    return system::NewInfo(procPath);
  }
};

// node<sep>status<sep> followed by kind (may be empty) and one more
// separator when kind is given.
std::string nodeStatusPrefix(std::string_view kind) {
  // With "_" as the separator, "capacity" gives "node_status_capacity_" and an empty kind gives
  // "node_status_". The closing separator keeps a name such as "node_statusx" from matching.
  const std::string sep(pipeline::FieldsSeparator());
  std::string p = "node" + sep + "status" + sep;
  if (!kind.empty()) p += std::string(kind) + sep;
  return p;
}

}  // namespace

// Built during static initialization, so code in another source file that runs before main may
// still find it null.
const std::shared_ptr<HostStatsProvider> CgroupHostStats = std::make_shared<cgroupHostStats>();

std::shared_ptr<HostStatsProvider> SystemContext::hostStats() const { return HostStats ? HostStats : CgroupHostStats; }

std::string nodeResourceMetric(std::string_view resource) {
  if (resource == "cpu") return "cpu_cores";
  if (resource == "memory") return "memory_bytes";
  if (resource == "ephemeral-storage") return "ephemeral_storage_bytes";
  if (resource == "pods") return "pods";
  // The prefix is 10 characters long, so a bare "hugepages-" without a size falls through to the
  // loop below and comes out unchanged.
  if (resource.starts_with("hugepages-") && resource.size() > 10) {
    std::string size(resource.substr(10));
    // tolower needs a value that fits an unsigned char, hence the lambda's parameter type; "2Mi"
    // becomes "2mi".
    std::transform(size.begin(), size.end(), size.begin(), [](unsigned char c) { return std::tolower(c); });
    return "hugepages_" + size + "_bytes";
  }
  std::string out;
  out.reserve(resource.size() + 4);
  for (char c : resource) {
    // Doubling the underscore keeps "a_b" (now "a__b") apart from "a/b" (now "a_b").
    if (c == '_') out += "__";
    else if (c == '/') out += '_';
    else out += c;
  }
  return out;
}

std::vector<pipeline::EventMetricValue> nodeStatusMetrics(const std::string& prefix,
                                                          const pipeline::EventFields* hostBaseFields) {
  std::vector<pipeline::EventMetricValue> out;
  if (hostBaseFields == nullptr) return out;
  for (std::string_view kind : {"allocatable", "capacity"}) {
    const std::string fieldPrefix = nodeStatusPrefix(kind);
    for (const auto& [name, value] : hostBaseFields->V) {
      // A name equal to the prefix has no resource part and is skipped.
      if (name.size() <= fieldPrefix.size() || !name.starts_with(fieldPrefix)) continue;
      // Text and integer values make no metric, though nodeStatusFields still lists their names.
      const double* v = std::get_if<double>(&value);
      if (v == nullptr) continue;
      out.push_back({prefix + std::string(kind) + "." + nodeResourceMetric(std::string_view(name).substr(fieldPrefix.size())),
                     *v});
    }
  }
  // Different fields can share one metric name: "hugepages-2Mi" and "hugepages-2mi" both give
  // "hugepages_2mi_bytes". Sorting puts equal names side by side, which unique needs, and the
  // stable sort makes the survivor the one met first in the field map.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name == b.Name; }),
            out.end());
  return out;
}

std::map<std::string, bool> nodeStatusFields(const pipeline::EventFields* hostBaseFields) {
  std::map<std::string, bool> out;
  if (hostBaseFields == nullptr) return out;
  // The empty kind matches more than allocatable and capacity, so "node_status_conditions_ready"
  // is listed too.
  const std::string fieldPrefix = nodeStatusPrefix("");
  for (const auto& [name, value] : hostBaseFields->V) {
    if (name.starts_with(fieldPrefix)) out.emplace(name, true);
  }
  return out;
}

std::optional<pipeline::FieldValue> hostStatsFieldValue(const std::any& value) {
  // any_cast matches the exact type and converts nothing, so each accepted type needs its own
  // test. Signed integers widen to int64_t and unsigned ones to uint64_t; a short matches none of
  // them and ends as nullopt, like an empty any.
  if (const auto* v = std::any_cast<pipeline::FieldValue>(&value)) return *v;
  if (const auto* v = std::any_cast<std::string>(&value)) return *v;
  if (const auto* v = std::any_cast<const char*>(&value)) return std::string(*v);
  if (const auto* v = std::any_cast<std::string_view>(&value)) return std::string(*v);
  if (const auto* v = std::any_cast<bool>(&value)) return *v;
  if (const auto* v = std::any_cast<int>(&value)) return static_cast<int64_t>(*v);
  if (const auto* v = std::any_cast<long>(&value)) return static_cast<int64_t>(*v);
  if (const auto* v = std::any_cast<long long>(&value)) return static_cast<int64_t>(*v);
  if (const auto* v = std::any_cast<unsigned>(&value)) return static_cast<uint64_t>(*v);
  if (const auto* v = std::any_cast<unsigned long>(&value)) return static_cast<uint64_t>(*v);
  if (const auto* v = std::any_cast<unsigned long long>(&value)) return static_cast<uint64_t>(*v);
  if (const auto* v = std::any_cast<double>(&value)) return *v;
  if (const auto* v = std::any_cast<float>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<pipeline::TextList>(&value)) return *v;
  if (const auto* v = std::any_cast<pipeline::Time>(&value)) return *v;
  return std::nullopt;
}

core::Result<HostStatsSetup> setupHostStats(const SystemContext& ctx) {
  // Static, so that the reference taken on the next line stays valid when the context has no
  // configuration.
  static const configuration::Configuration noConfiguration;
  const configuration::Configuration& conf = ctx.Configuration ? *ctx.Configuration : noConfiguration;
  const configuration::InputSystemConfig* s = conf.InputSystem.get();
  std::shared_ptr<HostStatsProvider> provider = ctx.hostStats();

  // An unset key counts as off: only an explicit false turns host or cgroup statistics on.
  const bool host = s != nullptr && s->DisabledHost.has_value() && !*s->DisabledHost;
  const bool cgroups = s != nullptr && s->DisabledCgroup.has_value() && !*s->DisabledCgroup;
  const bool proc = conf.InputProc && !conf.InputProc->Disabled;

  HostStatsSetup out;
  if (host || cgroups || proc) {
    // Without a system section host and cgroups are both false, so proc must be true and InputProc
    // is set. With one, its path wins even if only process statistics are wanted.
    const std::string procPath = s != nullptr ? s->PathProc : conf.InputProc->PathProc;
    auto info = provider->SystemInfo(procPath);
    if (!info) {
      logger().Debug().Printf("failed to read the host's system info. {}", info.error().Message());
      return core::Fail(info.error());
    }
    out.SystemInfo = std::move(*info);
  }
  if (s != nullptr && (host || cgroups)) {
    auto root = provider->CgroupRoot(out.SystemInfo, s->PathCgroups, ctx.CgroupVersion);
    if (!root) {
      logger().Debug().Printf("failed to create cgroup root. {}", root.error().Message());
      return core::Fail(root.error());
    }
    out.CgroupRoot = std::move(*root);
  }
  if (!host) {
    if (s != nullptr) logger().Debug().Printf("host stats: disabledHost is set");
    else logger().Debug().Printf("host stats: [input.system_stats] is not configured");
    return out;
  }

  // From here on host is true, so s is not null; the general section may still be absent.
  const configuration::GeneralConfig* general = conf.General.get();
  const pipeline::MetricsRouting routing =
      prometheusRouting(general, s->IndexType, s->MetricsIndexHost, s->MetricsOutputHost);
  auto outputBuilder = pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, s->OutputHost, routing);

  // The identity's base fields, the host's over them, then what the
  // backends report about the host where nothing else names the field.
  auto fields = std::make_shared<pipeline::EventFields>();
  fields->Merge(ctx.BaseFields);
  fields->Merge(ctx.HostBaseFields);
  for (const auto& [name, value] : ctx.HostStatsFields) {
    // Names already set by either merge are kept, so a backend's value only fills a gap.
    if (fields->V.get(name) != nullptr) continue;
    auto v = hostStatsFieldValue(value);
    // A value that cannot be carried costs only its own field; the set-up goes on.
    if (!v) {
      logger().Debug().Printf("host stats: field {} has a value of an unknown type", name);
      continue;
    }
    fields->V.insert_or_assign(name, std::move(*v));
  }

  HostInputOptions o;
  o.SystemInfo = out.SystemInfo;
  o.CgroupRoot = out.CgroupRoot;
  o.Annotations.Source = s->SourceHost;
  o.Annotations.Type = s->TypeHost;
  o.Annotations.Index = s->IndexHost;
  o.Annotations.Host = ctx.Annotations.Host;
  o.Interval = s->StatsInterval;
  o.Fields = fields;
  o.Prefix = (general ? general->Environment : std::string()) + ".host.";
  // Needs the prefix set just above. Both helpers read the host's base fields alone, not the
  // merged set, so a node-status name from elsewhere gives no metric and is not omitted.
  o.IndexMetrics = nodeStatusMetrics(o.Prefix, ctx.HostBaseFields.get());
  o.IndexOmit = nodeStatusFields(ctx.HostBaseFields.get());

  auto input = provider->HostInput(o);
  if (!input) {
    logger().Debug().Printf("failed to create the host stats input. {}", input.error().Message());
    return core::Fail(input.error());
  }
  auto built = pipeline::PipelineBuilder("stats-host").SetInput(*input).SetOutputBuilder(outputBuilder).Build();
  if (!built) {
    logger().Debug().Printf("failed to create cgroup root pipeline. {}", built.error().Message());
    return core::Fail(built.error());
  }
  std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
  // The closer carries the running pipeline out to the caller, who has to close it.
  out.Closers.push_back(ContextClosable{100, "stats-host", p});
  return out;
}

}  // namespace quorvand::environment
