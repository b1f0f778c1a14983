/*
 * Plans one unit for each eligible container of a pod and turns a unit, once built, into a running
 * pipeline that reads that container's socket tables. Plan does the filtering, computes the
 * fingerprint and stores a closure; the closure later locks the factory and calls build, which
 * settles output, annotations and fields and hands a Config to the input maker. The factory's
 * members are const, so plans and builds change nothing in it and need no lock of its own. A gauge
 * is raised after a successful build and lowered by the handler's callback.
 */
#include "pipeline/input/kube/watcher/factories/netsockettable/netsockettable.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/podstats/podstats.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output_name.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::kube::watcher::factories::netsockettable {

using client::ContainerInfo;
using client::kubeLogger;
using client::PodInfo;
namespace pw = pipeline::watcher;
namespace nst = system::netsockettable;

namespace {

// Must be owned by a shared_ptr: Plan takes weak_from_this, and without such an owner the weak
// pointer would be empty and each Build would fail.
class factory final : public pw::Factory, public std::enable_shared_from_this<factory> {
 public:
  factory(std::string product, std::string procPath, pipeline::PipelineBuilder pipelineBuilder,
          std::shared_ptr<pipeline::EventFields> fields, pipeline::EventAnnotations annotations, core::Duration interval,
          bool group, std::shared_ptr<nst::IPResolver> resolver, std::shared_ptr<pipeline::output::Factory> outputs,
          core::metrics::Gauge* rate, InputMaker newInput)
      : product_(std::move(product)),
        procPath_(std::move(procPath)),
        pipelineBuilder_(std::move(pipelineBuilder)),
        fields_(std::move(fields)),
        annotations_(std::move(annotations)),
        interval_(interval),
        group_(group),
        resolver_(std::move(resolver)),
        outputFactory_(std::move(outputs)),
        mRate_(rate),
        newInput_(std::move(newInput)) {}

  std::string Name() const override { return "net_socket_table"; }

  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto pod = std::dynamic_pointer_cast<const PodInfo>(object);
    // The cast yields null both for a null object and for an object of another type, so both end
    // in this error.
    if (!pod) return core::Fail("invalid type");
    std::vector<pw::Unit> units;
    // An empty list is a success: the pod has nothing to run, which is not the same as a failed
    // plan.
    if (podstats::Unsampled(*pod, true)) return units;
    pw::Fingerprint podFP;
    pod->WriteFingerprint(podFP);
    // Computed once and mixed into each container's fingerprint below, so a change in the pod's
    // own sum changes the units of all its containers.
    const std::string podSum = podFP.Sum();
    // The socket table is a stream of events, never of metrics.
    const pipeline::MetricsRouting eventsOnly;
    for (const auto& [id, c] : pod->Containers) {
      if (!c) continue;
      // Pid 0 names no process directory to read. Only this container is skipped; its siblings
      // still get units.
      if (c->Pid == 0) {
        kubeLogger().Debug().Printf("cannot collect network stats for container with pid 0. {}", c->ID);
        continue;
      }
      const pipeline::Definition& def = pod->GetContainerConfiguration(c->Name);
      // Only a value that is set and true disables. Unset counts as enabled.
      if (def.NetTable.Disabled && *def.NetTable.Disabled) {
        kubeLogger().Debug().Printf("disabled for {} - {}", pod->ID, pod->Name);
        continue;
      }
      // Leaves out containers whose events would be thrown away, so no unit is planned that build
      // would answer with a null handler.
      if (output::ResolvesToDevNull(outputFactory_, pipelineBuilder_, podstats::OutputOf(def.NetTable.Output), eventsOnly)) continue;
      pw::Fingerprint fp;
      fp.String("pod", podSum);
      c->WriteFingerprint(fp);
      // A restart gives the same container name a new pid. Going from 10 to 12 moves the path from
      // /10/net to /12/net, so the fingerprint has to change with it.
      fp.Int("pid", c->Pid);
      const std::string net = procPath_ + "/" + std::to_string(c->Pid) + "/net";
      pw::Unit u;
      u.Key = c->Name;
      u.Fingerprint = fp.Sum();
      u.Source = net;
      u.Ephemeral = true;
      // Held weakly so that a stored unit does not keep the factory alive; a build after the
      // factory is gone returns an error instead.
      std::weak_ptr<factory> self = weak_from_this();
      // Copies the pointer out of the loop's binding, so the closure shares ownership of the
      // container and can run long after Plan has returned.
      std::shared_ptr<const ContainerInfo> ci = c;
      u.Build = [self, pod, ci, net]() -> core::Result<std::shared_ptr<pw::Handler>> {
        auto f = self.lock();
        if (!f) return core::Fail("net socket table factory is gone");
        // The definition is looked up again from the captured pod, because def is a reference
        // local to one pass of the loop.
        return f->build(*pod, *ci, pod->GetContainerConfiguration(ci->Name), net);
      };
      units.push_back(std::move(u));
    }
    // The map is not keyed by name, so sorting makes the unit order depend on the names alone.
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    return units;
  }

 private:
  // Has three outcomes: a handler, an error, or a null handler with success when the output
  // discards everything. Callers must check the pointer as well as the result.
  core::Result<std::shared_ptr<pw::Handler>> build(const PodInfo& pod, const ContainerInfo& c,
                                                   const pipeline::Definition& def, const std::string& net) {
    const auto& nt = def.NetTable;
    // Works on a copy, so one container's output override does not reach the template that other
    // builds start from.
    pipeline::PipelineBuilder b = pipelineBuilder_;
    if (nt.Output) {
      if (pipeline::HasAnIndexOrMoreThanOneOutput(*nt.Output)) {
        kubeLogger().Warn().Printf(
            "net socket table does not support index override with output, or multiple output definitions. using "
            "the default output instead. pod {} ({})",
            pod.Name, pod.ID);
      } else if (outputFactory_) {
        b = b.SetOutputBuilder(outputFactory_->Get(*nt.Output));
      }
    }
    if (b.IsOutputDevNull()) return std::shared_ptr<pw::Handler>{};

    pipeline::EventAnnotations ann = annotations_;
    // With product "kubernetes" and id "abc" this gives "/kubernetes/container/abc". It is filled
    // in before the container's overrides so that it does not replace them.
    if (ann.Source.empty()) ann.Source = "/" + product_ + "/container/" + c.ID;
    podstats::OverrideAnnotations(ann, nt);

    // A fresh set for each build; merging into the shared base would leak one container's fields
    // into the next.
    auto fields = std::make_shared<pipeline::EventFields>(fields_->V);
    fields->Merge(c.Fields.get());
    const bool group = nt.Group ? *nt.Group : group_;
    // Runs before the user fields are added, so expansion sees the base and container fields only.
    // The user fields then win where names clash.
    podstats::ExpandAnnotations(ann, *fields);
    for (const auto& [k, v] : nt.UserFields) fields->V.insert_or_assign(k, v);

    nst::Config cfg;
    cfg.Path = net;
    cfg.Resolver = resolver_;
    cfg.Group = group;
    cfg.Annotations = std::move(ann);
    cfg.Interval = nt.Interval ? *nt.Interval : interval_;
    cfg.Fields = std::move(fields);
    auto input = newInput_ ? newInput_(std::move(cfg)) : nst::NewInput(std::move(cfg));
    if (!input) return core::Fail(core::Error::WrapPrefix("failed to build net socket table input. ", input.error()));
    auto built = b.SetInput(*input).Rename(product_ + "-container-net-socket-table-" + pod.ID).Build();
    if (!built) return core::Fail(core::Error::WrapPrefix("failed to build pipeline. ", built.error()));
    std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
    // Counted only once nothing can fail any more, so the error returns above leave the gauge
    // unchanged.
    mRate_->Increment();
    // The callback captures this pointer and not the factory, since a handler may outlive the
    // factory that built it.
    auto* rate = mRate_;
    return std::shared_ptr<pw::Handler>(pw::HandlerFrom(fmt::format("kube_netsockettable({}/{})", pod.ID, c.Name),
                                                        {p}, [rate] { rate->Decrement(); }));
  }

  const std::string product_;
  const std::string procPath_;
  const pipeline::PipelineBuilder pipelineBuilder_;
  const std::shared_ptr<pipeline::EventFields> fields_;
  const pipeline::EventAnnotations annotations_;
  const core::Duration interval_;
  const bool group_;
  const std::shared_ptr<nst::IPResolver> resolver_;
  const std::shared_ptr<pipeline::output::Factory> outputFactory_;
  core::metrics::Gauge* const mRate_;
  const InputMaker newInput_;
};

}  // namespace

core::Result<std::shared_ptr<pw::Factory>> NewFactory(const std::string& product, pipeline::PipelineBuilder pipelineBuilder,
                                                      std::string procPath, const pipeline::EventFields* fields,
                                                      pipeline::EventAnnotations annotations, core::Duration interval,
                                                      bool group, std::shared_ptr<nst::IPResolver> resolver,
                                                      std::shared_ptr<pipeline::output::Factory> outputFactory,
                                                      InputMaker newInput) {
  // Null fields give an empty base set. The copy also detaches the factory from later changes to
  // the caller's fields.
  auto copy = std::make_shared<pipeline::EventFields>(fields ? fields->V : pipeline::FieldMap{});
  auto* rate = core::metrics::GetGauge(
      product + "_handlers(name=net_socket_table)",
      "Number of currently active net-socket-table pipe instances. Each per-container /proc/<pid>/net socket-table "
      "reader contributes one to this gauge for as long as the pipeline runs.");
  return std::shared_ptr<pw::Factory>(std::make_shared<factory>(
      product, std::move(procPath), std::move(pipelineBuilder), std::move(copy), std::move(annotations), interval,
      group, std::move(resolver), std::move(outputFactory), rate, std::move(newInput)));
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::netsockettable
