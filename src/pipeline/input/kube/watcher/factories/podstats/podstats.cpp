/*
 * Plans and builds the control group statistics pipelines of a pod: one unit for the pod as a
 * whole and one for each live container, less those that are disabled or whose output resolves to
 * devnull. Planning computes a fingerprint for each unit and copies what the build needs into a
 * spec, so that a single build routine serves both kinds. Building picks the output, assembles
 * annotations and fields, creates the input and wraps the running pipeline in a handler that keeps
 * a gauge in step. Units refer to the factory weakly, so a build that runs after the factory is
 * gone fails with an error.
 */
#include "pipeline/input/kube/watcher/factories/podstats/podstats.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/metrics/metrics.h"
#include "pipeline/field_names.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/system/info.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::kube::watcher::factories::podstats {

using client::ContainerInfo;
using client::kubeLogger;
using client::PodInfo;
namespace pw = pipeline::watcher;
namespace cgroup = system::cgroup;

// Any state other than "Terminated" counts as live, including an empty or waiting one, so a
// container without a process yet can still get a unit.
bool Live(const ContainerInfo& c) { return c.State != "Terminated"; }

// A pod with no containers counts as stopped too, since none_of is true for an empty range. Null
// entries are treated as not live.
bool Stopped(const PodInfo& pod) {
  if (pod.Deleted || pod.Phase == "Succeeded" || pod.Phase == "Failed") return true;
  return std::none_of(pod.Containers.begin(), pod.Containers.end(),
                      [](const auto& e) { return e.second && Live(*e.second); });
}

// Stopped is tested first, so a stopped pod on the host network is logged as stopped. Plan passes
// false for hostNetworkToo, so pods on the host network still get their units here.
bool Unsampled(const PodInfo& pod, bool hostNetworkToo) {
  if (Stopped(pod)) {
    kubeLogger().Debug().Printf("no stats for stopped pod {}", pod.ID);
    return true;
  }
  if (hostNetworkToo && pod.HostNetwork) {
    kubeLogger().Debug().Printf("ignoring pod on host network {}", pod.ID);
    return true;
  }
  return false;
}

// Keeps "not set" apart from "set to an empty string", which a plain string could not do.
std::optional<std::string> OutputOf(const pipeline::Leaf<std::string>& output) {
  if (!output) return std::nullopt;
  return *output;
}

// Only non-empty values replace what is in ann, so a definition can change a default but cannot
// blank it. With a default index "main" and a definition that sets just the source, the index
// stays "main".
void OverrideAnnotations(pipeline::EventAnnotations& ann, const pipeline::DefinitionEventAnnotations& own) {
  const pipeline::EventAnnotations set = own.AsEventAnnotations();
  if (!set.Source.empty()) ann.Source = set.Source;
  if (!set.Type.empty()) ann.Type = set.Type;
  if (!set.Index.empty()) ann.Index = set.Index;
  if (!set.Host.empty()) ann.Host = set.Host;
}

// Expands in the order index, source, type, writing each result back into ann, which is itself
// passed to the template call. By the time the source is expanded, ann therefore holds the
// finished index. Host is left as it stands.
void ExpandAnnotations(pipeline::EventAnnotations& ann, const pipeline::EventFields& fields) {
  const pipeline::EventFields* sets[] = {&fields};
  for (std::string* text : {&ann.Index, &ann.Source, &ann.Type})
    if (!text->empty()) *text = pipeline::TemplateString(*text, sets, nullptr, std::nullopt, ann, false);
}

// A positive pod-level value wins over the containers. Otherwise CPU limits of 0.5 and 1 give 1.5,
// but 0.5 and none give 0, meaning no limit. Requests of 0.5 and none still give 0.5.
PodResources Resources(const PodInfo& pod) {
  struct sum {
    double total = 0;
    bool unset = false;
    void add(double v) {
      if (v > 0)
        total += v;
      else
        unset = true;
    }
  };
  sum limCPU, reqCPU, limMem, reqMem;
  for (const auto& [id, c] : pod.Containers) {
    // Skipped before any add, so a terminated container neither raises a sum nor, by lacking a
    // limit, removes the limit of the whole pod.
    if (!c || !Live(*c)) continue;
    limCPU.add(c->Limits.CPU);
    reqCPU.add(c->Requests.CPU);
    limMem.add(c->Limits.Memory);
    reqMem.add(c->Requests.Memory);
  }
  // A container without a limit may use the whole node: the pod then has
  // no limit, and 0 says so, where a sum of the others would be a false cap.
  auto limit = [](double podLevel, const sum& s) { return podLevel > 0 ? podLevel : (s.unset ? 0 : s.total); };
  // A missing request adds nothing and does not void the others, so unset is ignored here, unlike
  // for limits.
  auto request = [](double podLevel, const sum& s) { return podLevel > 0 ? podLevel : s.total; };
  return PodResources{.LimitsCPU = limit(pod.Limits.CPU, limCPU),
                      .RequestsCPU = request(pod.Requests.CPU, reqCPU),
                      .LimitsMemory = limit(pod.Limits.Memory, limMem),
                      .RequestsMemory = request(pod.Requests.Memory, reqMem)};
}

namespace {

// An unset leaf means enabled; only an explicit true switches the statistics off.
bool disabled(const pipeline::Leaf<bool>& l) { return l && *l; }

// What differs between the pod's pipeline and a container's.
struct buildSpec {
  // Borrowed, not owned: it points into the pod or one of its containers. The Build closures
  // capture those shared pointers along with the spec, which keeps the pointer valid.
  const pipeline::EventFields* objectFields = nullptr;
  std::string object;    // "pod" or "container"
  std::string identity;  // in the default source
  // When set, build expands the annotation templates with the merged fields. It is set for the
  // pod's unit only.
  bool expand = false;
  core::Duration interval{0};
  std::string cgroupID;
  core::ini::Regex filter;
  // 0 when no container process was found at planning time.
  int32_t pid = 0;
  cgroup::PIDType pidType = cgroup::PIDType::Own;
  std::string prefix;
  PodResources resources;
  std::string namePart;
  std::string handlerName;
};

// Has to be owned by a shared_ptr before Plan runs. Otherwise weak_from_this yields an empty
// pointer and every planned Build would report that the factory is gone.
class factory final : public pw::Factory, public std::enable_shared_from_this<factory> {
 public:
  // The two filters have the same type and stand side by side, so swapping them at a call compiles
  // without complaint and filters pods by the container pattern.
  factory(std::string product, pipeline::PipelineBuilder pipelineBuilder, std::shared_ptr<cgroup::Root> root,
          core::ini::Regex podsFilter, core::ini::Regex containersFilter, std::shared_ptr<pipeline::EventFields> fields,
          pipeline::EventAnnotations annotations, core::Duration interval, std::shared_ptr<system::Info> systemInfo,
          std::string envType, pipeline::MetricsRouting routing, std::shared_ptr<pipeline::output::Factory> outputs,
          InputMaker newInput, core::metrics::Gauge* rate)
      : product_(std::move(product)),
        root_(std::move(root)),
        containersFilter_(std::move(containersFilter)),
        podsFilter_(std::move(podsFilter)),
        pipelineBuilder_(std::move(pipelineBuilder)),
        fields_(std::move(fields)),
        annotations_(std::move(annotations)),
        interval_(interval),
        systemInfo_(std::move(systemInfo)),
        outputFactory_(std::move(outputs)),
        envType_(std::move(envType)),
        routing_(std::move(routing)),
        newInput_(std::move(newInput)),
        mRate_(rate) {}

  std::string Name() const override { return "stats"; }

  // A null object fails the cast as well and gives the same "invalid type" error. A pod that
  // should not be sampled is no error: it yields an empty list.
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto pod = std::dynamic_pointer_cast<const PodInfo>(object);
    if (!pod) return core::Fail("invalid type");
    if (Unsampled(*pod, false)) return std::vector<pw::Unit>{};
    // The pod's sum goes into the fingerprint of every unit, so a change it covers alters the
    // pod's unit and all container units together.
    pw::Fingerprint podFP;
    pod->WriteFingerprint(podFP);
    const std::string podSum = podFP.Sum();

    std::vector<std::shared_ptr<const ContainerInfo>> live;
    for (const auto& [id, c] : pod->Containers)
      if (c && Live(*c)) live.push_back(c);
    // Sorting by name makes the order of the units, and the pid podUnit picks, independent of the
    // order in the container map.
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });

    std::vector<pw::Unit> units;
    if (auto u = podUnit(pod, podSum, live)) units.push_back(std::move(*u));
    for (const auto& c : live)
      if (auto u = containerUnit(pod, podSum, c)) units.push_back(std::move(*u));
    return units;
  }

 private:
  // Lets the planner leave out units that would write nowhere. The build checks its resolved
  // output for devnull again.
  bool toDevNull(const std::optional<std::string>& output) const {
    const auto routing = output::metricsroute::WorkloadRouting(routing_, output, outputFactory_, pipelineBuilder_);
    return output::ResolvesToDevNull(outputFactory_, pipelineBuilder_, output, routing);
  }

  std::optional<pw::Unit> podUnit(const std::shared_ptr<const PodInfo>& pod, const std::string& podSum,
                                  const std::vector<std::shared_ptr<const ContainerInfo>>& live) {
    // The pod-wide entry (container name "") is always there.
    const pipeline::Definition& def = pod->GetContainerConfiguration("");
    if (disabled(def.Stats.Disabled)) {
      kubeLogger().Debug().Printf("disabled for {}", pod->ID);
      return std::nullopt;
    }
    if (toDevNull(OutputOf(def.Stats.Output))) return std::nullopt;
    const PodResources res = Resources(*pod);
    int32_t pid = 0;
    // Takes the first process in name order: with a at pid 0, b at 20 and c at 30, the result is
    // 20. If none has a process, pid stays 0 and the unit is planned all the same.
    for (const auto& c : live) {
      if (c->Pid != 0) {
        pid = c->Pid;
        break;
      }
    }
    // A static pod's control group is named after its config hash, taken
    // by the same rule as its kubelet folders: only for its mirror pod, and
    // never when the hash names another pod of the node or two pods claim it.
    const std::string key = client::KubeletPodUID(*pod);

    pw::Fingerprint fp;
    // The spec below is a copy frozen into the closure, so what it takes from the pod has to show
    // in the sum. If a restarted container brings a new pid, the fingerprint changes and the
    // outdated unit can be told from the new one.
    fp.String("pod", podSum)
        .String("cgroup", key)
        .Float("limits_cpu", res.LimitsCPU)
        .Float("requests_cpu", res.RequestsCPU)
        .Float("limits_memory", res.LimitsMemory)
        .Float("requests_memory", res.RequestsMemory)
        .Int("pid", pid);

    buildSpec spec;
    spec.objectFields = pod->Metadata.Fields.get();
    spec.object = "pod";
    // The default source uses the pod's ID even where the control group key differs from it, as it
    // can for a static pod.
    spec.identity = pod->ID;
    spec.expand = true;
    spec.interval = interval_;
    spec.cgroupID = key;
    spec.filter = podsFilter_;
    spec.pid = pid;
    // The pid belongs to one of the pod's containers and not to the pod itself, hence Parent here
    // and Own in containerUnit.
    spec.pidType = cgroup::PIDType::Parent;
    spec.prefix = envType_ + ".pod.";
    spec.resources = res;
    spec.namePart = key;
    spec.handlerName = fmt::format("kube_pod_stats({})", pod->ID);

    pw::Unit u;
    u.Key = "pod";
    u.Fingerprint = fp.Sum();
    u.Source = "pod:" + key;
    u.Ephemeral = true;
    // A strong pointer in the closure would keep the factory alive for as long as any planned unit
    // exists.
    std::weak_ptr<factory> self = weak_from_this();
    // Holds the pod itself, since spec.objectFields points into it. The definition is looked up
    // again from that pod instead of keeping a bare reference in the closure.
    u.Build = [self, pod, spec]() -> core::Result<std::shared_ptr<pw::Handler>> {
      auto f = self.lock();
      if (!f) return core::Fail("stats factory is gone");
      return f->build(*pod, pod->GetContainerConfiguration(""), spec);
    };
    return u;
  }

  // Follows the same steps as podUnit, but uses the definition, fields and process of one
  // container. A container can thus be disabled or sent to devnull without affecting the pod's
  // unit or its siblings.
  std::optional<pw::Unit> containerUnit(const std::shared_ptr<const PodInfo>& pod, const std::string& podSum,
                                        const std::shared_ptr<const ContainerInfo>& c) {
    const pipeline::Definition& def = pod->GetContainerConfiguration(c->Name);
    if (disabled(def.Stats.Disabled)) {
      kubeLogger().Debug().Printf("disabled for {} - {}", pod->ID, c->Name);
      return std::nullopt;
    }
    if (toDevNull(OutputOf(def.Stats.Output))) return std::nullopt;

    pw::Fingerprint fp;
    fp.String("pod", podSum);
    c->WriteFingerprint(fp);
    // The resource values and the pid are copied into the spec, so they are part of the sum for
    // the same reason as in podUnit.
    fp.Int("pid", c->Pid)
        .Float("limits_cpu", c->Limits.CPU)
        .Float("requests_cpu", c->Requests.CPU)
        .Float("limits_memory", c->Limits.Memory)
        .Float("requests_memory", c->Requests.Memory);

    buildSpec spec;
    spec.objectFields = c->StatFields.get();
    spec.object = "container";
    spec.identity = c->ID;
    spec.expand = false;
    // A container's own interval replaces the factory's. The pod's unit has no such choice and
    // always uses interval_.
    spec.interval = def.Stats.Interval ? *def.Stats.Interval : interval_;
    spec.cgroupID = c->ID;
    spec.filter = containersFilter_;
    spec.pid = c->Pid;
    spec.pidType = cgroup::PIDType::Own;
    spec.prefix = envType_ + ".container.";
    // Values go in as they are, in the field order of PodResources: limit before request, CPU
    // before memory. Pod-level limits are not applied to a container.
    spec.resources = PodResources{c->Limits.CPU, c->Requests.CPU, c->Limits.Memory, c->Requests.Memory};
    spec.namePart = c->ID;
    spec.handlerName = fmt::format("kube_container_stats({}/{})", pod->ID, c->Name);

    pw::Unit u;
    // Never the pod unit's key.
    u.Key = c->Name == "pod" ? "container:" + c->Name : c->Name;
    u.Fingerprint = fp.Sum();
    u.Source = "container:" + c->ID;
    u.Ephemeral = true;
    std::weak_ptr<factory> self = weak_from_this();
    // Captures the container as well as the pod, because spec.objectFields points into its
    // StatFields.
    u.Build = [self, pod, c, spec]() -> core::Result<std::shared_ptr<pw::Handler>> {
      auto f = self.lock();
      if (!f) return core::Fail("stats factory is gone");
      return f->build(*pod, pod->GetContainerConfiguration(c->Name), spec);
    };
    return u;
  }

  // The order of steps matters: later field writes replace earlier ones, and templates see only
  // the fields present when they are expanded. Each failure returns before the gauge is touched,
  // so a failed build needs no undoing.
  core::Result<std::shared_ptr<pw::Handler>> build(const PodInfo& pod, const pipeline::Definition& def,
                                                   const buildSpec& spec) {
    const auto& st = def.Stats;
    pipeline::PipelineBuilder b = output::metricsroute::ApplyWorkloadOutput(
        pipelineBuilder_, outputFactory_, OutputOf(st.Output),
        [&] {
          kubeLogger().Warn().Printf(
              "pod stats input does not support index override with output, or multiple output definitions. using "
              "the default output instead. pod {} ({})",
              pod.Name, pod.ID);
        },
        routing_);
    // Success with a null handler, not an error: there is nothing to run. Callers have to check
    // the pointer as well as the result.
    if (b.IsOutputDevNull()) return std::shared_ptr<pw::Handler>{};

    pipeline::EventAnnotations ann = annotations_;
    OverrideAnnotations(ann, st);

    // A fresh copy for each build, because fields_ is shared by all units and merging into it
    // would leak one object's fields into the next.
    auto fields = std::make_shared<pipeline::EventFields>(fields_->V);
    fields->Merge(spec.objectFields);
    const std::string sep(pipeline::FieldsSeparator());
    // Written after the merge, so a base or object field of the same name cannot replace it. With
    // product "kubernetes" and separator "_" the key is "kubernetes_stats_object".
    fields->V.insert_or_assign(product_ + sep + "stats" + sep + "object", spec.object);

    // Applies only if neither the factory's annotations nor the definition gave a source. A pod
    // with ID "u1" under product "kubernetes" gets "/kubernetes/pod/u1".
    if (ann.Source.empty()) ann.Source = "/" + product_ + "/" + spec.object + "/" + spec.identity;
    if (spec.expand) ExpandAnnotations(ann, *fields);
    // Added last, so user fields win over all others, including the object field above. They come
    // after the expansion, so annotation templates cannot refer to them unless a field of that
    // name already existed.
    for (const auto& [k, v] : st.UserFields) fields->V.insert_or_assign(k, v);

    cgroup::InputConfig c;
    c.Root = root_;
    c.ID = spec.cgroupID;
    c.Filter = spec.filter;
    c.PID = spec.pid;
    c.PIDType = spec.pidType;
    c.Annotations = std::move(ann);
    c.Interval = spec.interval;
    c.Fields = std::move(fields);
    c.Prefix = spec.prefix;
    // CPU is scaled by 100, so a limit of 1.5 is passed as 150, and the 0 that means no limit
    // stays 0. Memory is passed unscaled.
    c.CPULimit = spec.resources.LimitsCPU * 100;
    c.CPURequest = spec.resources.RequestsCPU * 100;
    c.MemoryLimit = spec.resources.LimitsMemory;
    c.MemoryRequest = spec.resources.RequestsMemory;
    c.CalculateLimits = false;
    // An empty maker falls back to the real control group input; a given one takes its place
    // entirely.
    auto input = newInput_ ? newInput_(std::move(c)) : cgroup::NewInput(std::move(c));
    if (!input) return core::Fail(core::Error::WrapPrefix("failed to construct input. ", input.error()));

    auto built = b.SetInput(*input).Rename("stats-" + spec.namePart).Build();
    if (!built) return core::Fail(core::Error::WrapPrefix("failed to build pipeline. ", built.error()));
    std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
    // Counted only once the pipeline is built. The matching decrement is the callback given to the
    // handler, which keeps the gauge balanced.
    mRate_->Increment();
    // Copied to a local so that the callback captures the gauge and not this: the handler does not
    // keep the factory alive and may outlast it.
    auto* rate = mRate_;
    return std::shared_ptr<pw::Handler>(pw::HandlerFrom(spec.handlerName, {p}, [rate] { rate->Decrement(); }));
  }

  const std::string product_;
  const std::shared_ptr<cgroup::Root> root_;
  const core::ini::Regex containersFilter_;
  const core::ini::Regex podsFilter_;
  const pipeline::PipelineBuilder pipelineBuilder_;
  // The pointer is const but the map behind it is not, so code here must copy it before adding
  // anything.
  const std::shared_ptr<pipeline::EventFields> fields_;
  const pipeline::EventAnnotations annotations_;
  const core::Duration interval_;
  // Held for the inputs' sake; not read here.
  const std::shared_ptr<system::Info> systemInfo_;
  const std::shared_ptr<pipeline::output::Factory> outputFactory_;
  const std::string envType_;
  const pipeline::MetricsRouting routing_;
  const InputMaker newInput_;
  // Not owned; it comes from the metrics registry, which is asked for it by name in NewFactory.
  core::metrics::Gauge* const mRate_;
};

}  // namespace

// Creates the factory with make_shared, which the weak references in the planned units depend on.
core::Result<std::shared_ptr<pw::Factory>> NewFactory(
    const std::string& product, pipeline::PipelineBuilder pipelineBuilder, std::shared_ptr<cgroup::Root> root,
    core::ini::Regex podsFilter, core::ini::Regex containersFilter, const pipeline::EventFields* fields,
    pipeline::EventAnnotations annotations, core::Duration interval, std::shared_ptr<system::Info> systemInfo,
    const std::string& envType, pipeline::MetricsRouting routing, std::shared_ptr<pipeline::output::Factory> outputFactory,
    InputMaker newInput) {
  // Copies the caller's fields, so later changes to them have no effect here and the pointer need
  // not stay valid after the call. Null is accepted and means no base fields.
  auto copy = std::make_shared<pipeline::EventFields>(fields ? fields->V : pipeline::FieldMap{});
  auto* rate = core::metrics::GetGauge(
      product + "_handlers(name=stats)",
      "Number of currently active pod/container stats pipe instances. Each per-pod and per-container cgroup stats "
      "reader contributes one to this gauge for as long as the pipeline runs.");
  return std::shared_ptr<pw::Factory>(std::make_shared<factory>(
      product, std::move(pipelineBuilder), std::move(root), std::move(podsFilter), std::move(containersFilter),
      std::move(copy), std::move(annotations), interval, std::move(systemInfo), envType, std::move(routing),
      std::move(outputFactory), std::move(newInput), rate));
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::podstats
