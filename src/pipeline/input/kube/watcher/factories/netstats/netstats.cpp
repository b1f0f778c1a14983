/*
 * Plans at most one unit per pod and builds it into a pipeline that reads interface counters
 * through one container's process directory. Plan picks the container, checks the settings and the
 * output, and stores a closure that later calls build on the factory. Besides assembling the
 * input, build decides through fromZero whether the first reading counts from zero. That decision
 * rests on the only state that changes after construction, the claims and the latest time under
 * mu_. A claim has to be given back when the build fails after taking it.
 */
#include "pipeline/input/kube/watcher/factories/netstats/netstats.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/metrics/metrics.h"
#include "pipeline/field_names.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/podstats/podstats.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::kube::watcher::factories::netstats {

using client::ContainerInfo;
using client::kubeLogger;
using client::PodInfo;
namespace pw = pipeline::watcher;
namespace sysnet = system::netstats;

namespace {

// Must be owned by a shared_ptr, since Plan hands weak_from_this to the closures.
class factory final : public pw::Factory, public std::enable_shared_from_this<factory> {
 public:
  factory(std::string product, std::string procPath, pipeline::PipelineBuilder pipelineBuilder,
          std::shared_ptr<pipeline::EventFields> fields, pipeline::EventAnnotations annotations, core::Duration interval,
          std::string envType, pipeline::MetricsRouting routing, std::shared_ptr<pipeline::output::Factory> outputs,
          core::metrics::Gauge* rate, core::Clock& clock, InputMaker newInput)
      : product_(std::move(product)),
        procPath_(std::move(procPath)),
        pipelineBuilder_(std::move(pipelineBuilder)),
        fields_(std::move(fields)),
        annotations_(std::move(annotations)),
        interval_(interval),
        envType_(std::move(envType)),
        routing_(std::move(routing)),
        outputFactory_(std::move(outputs)),
        mRate_(rate),
        clock_(clock),
        started_(clock.Now()),
        newInput_(std::move(newInput)) {}

  std::string Name() const override { return "net_stats"; }

  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto pod = std::dynamic_pointer_cast<const PodInfo>(object);
    if (!pod) return core::Fail("invalid type");
    std::vector<pw::Unit> units;
    if (podstats::Unsampled(*pod, true)) return units;
    std::shared_ptr<const ContainerInfo> via;
    // Containers of a pod share one network namespace, so any with a pid will do. The smallest
    // name wins, which keeps the choice steady between plans: with app at pid 0, web at 10 and
    // proxy at 20, it is proxy.
    for (const auto& [id, c] : pod->Containers)
      if (c && c->Pid != 0 && (!via || c->Name < via->Name)) via = c;
    if (!via) {
      kubeLogger().Debug().Printf("cannot collect network stats for pod {}: no container with a pid", pod->ID);
      return units;
    }
    // The lookup does not use the chosen container's name, so the settings stay the same when
    // another container takes over.
    const pipeline::Definition& def = pod->GetContainerConfiguration("");
    if (def.NetStats.Disabled && *def.NetStats.Disabled) {
      kubeLogger().Debug().Printf("disabled for {}", pod->ID);
      return units;
    }
    const auto out = podstats::OutputOf(def.NetStats.Output);
    // The pod's own output can affect the routing, so it is settled before the check below, which
    // needs the result.
    const auto routing = output::metricsroute::WorkloadRouting(routing_, out, outputFactory_, pipelineBuilder_);
    if (output::ResolvesToDevNull(outputFactory_, pipelineBuilder_, out, routing)) return units;

    pw::Fingerprint fp;
    pod->WriteFingerprint(fp);
    // The unit reads through this one process. If it restarts or another container is chosen, the
    // path changes, so the fingerprint must change too.
    fp.String("container", via->ID).Int("pid", via->Pid);
    const std::string net = procPath_ + "/" + std::to_string(via->Pid) + "/net";
    pw::Unit u;
    // A constant key is enough because a plan holds at most one unit.
    u.Key = "pod";
    u.Fingerprint = fp.Sum();
    u.Source = net;
    u.Ephemeral = true;
    // Held weakly so that a stored unit does not keep the factory alive; pod and via are owned by
    // the closure.
    std::weak_ptr<factory> self = weak_from_this();
    u.Build = [self, pod, via]() -> core::Result<std::shared_ptr<pw::Handler>> {
      auto f = self.lock();
      if (!f) return core::Fail("net stats factory is gone");
      return f->build(*pod, *via, pod->GetContainerConfiguration(""));
    };
    units.push_back(std::move(u));
    return units;
  }

 private:
  // Whether the pod's first reading counts from zero: only for a pod that
  // started after the agent, within one interval of its start, once.
  bool fromZero(const PodInfo& pod) {
    // A pod with no start time, or one that started no later than the factory, is refused: its
    // counters may hold traffic from before the agent was there.
    if (pod.StartTime == core::WallTime{} || pod.StartTime <= started_) return false;
    std::lock_guard lock(mu_);
    // The wall clock may be stepped back; a claim never is.
    core::WallTime now = clock_.Now();
    // If latest_ is 12:00:40 and the clock steps back to 12:00:10, now stays 12:00:40. Otherwise a
    // window that had closed would open again after its claim was erased, and the pod could be
    // counted from zero twice.
    if (now < latest_) now = latest_;
    latest_ = now;
    // A pod started at 12:00:00 with a 30s interval qualifies up to, but not at, 12:00:30.
    const core::WallTime expiry = pod.StartTime + interval_;
    if (!(now < expiry)) return false;
    // Expired claims can go because time does not run backwards here, so the window check above
    // already refuses those pods. This keeps the map to recent pods.
    std::erase_if(counted_, [&](const auto& e) { return !(e.second > now); });
    // A second build inside the window, such as after a pid change, must not count from zero again
    // or the same traffic would be reported twice.
    if (counted_.contains(pod.ID)) return false;
    counted_.emplace(pod.ID, expiry);
    return true;
  }

  // Gives the claim back after a failed build so that a retry inside the window can still count
  // from zero. The flag matters: without it, a failing rebuild would erase a claim that an earlier
  // build made and still relies on.
  void unclaim(const PodInfo& pod, bool claimed) {
    if (!claimed) return;
    std::lock_guard lock(mu_);
    counted_.erase(pod.ID);
  }

  core::Result<std::shared_ptr<pw::Handler>> build(const PodInfo& pod, const ContainerInfo& via,
                                                   const pipeline::Definition& def) {
    const auto& ns = def.NetStats;
    pipeline::PipelineBuilder b = output::metricsroute::ApplyWorkloadOutput(
        pipelineBuilder_, outputFactory_, podstats::OutputOf(ns.Output),
        [&] {
          kubeLogger().Warn().Printf(
              "net stats input does not support index override with output, or multiple output definitions. using "
              "the default output instead. pod {} ({})",
              pod.Name, pod.ID);
        },
        routing_);
    // Success with nothing to run. Returning before fromZero means that no claim is used up.
    if (b.IsOutputDevNull()) return std::shared_ptr<pw::Handler>{};

    pipeline::EventAnnotations ann = annotations_;
    if (ann.Source.empty()) ann.Source = "/" + product_ + "/pod/" + pod.ID;
    podstats::OverrideAnnotations(ann, ns);

    auto fields = std::make_shared<pipeline::EventFields>(fields_->V);
    fields->Merge(pod.Metadata.Fields.get());
    const std::string sep(pipeline::FieldsSeparator());
    // Set after the pod's fields are merged, so they cannot replace it; user fields, added later,
    // can.
    fields->V.insert_or_assign(product_ + sep + "stats" + sep + "object", std::string("pod"));
    podstats::ExpandAnnotations(ann, *fields);
    for (const auto& [k, v] : ns.UserFields) fields->V.insert_or_assign(k, v);

    // Taken only now, when the remaining steps are making the input and the pipeline. Each error
    // return from here on has to call unclaim.
    const bool claimed = fromZero(pod);
    // With proc root "/rootfs/proc" and pid 42, the counters come from /rootfs/proc/42/net/dev and
    // the namespace from /rootfs/proc/42/ns/net.
    const std::string pidDir = procPath_ + "/" + std::to_string(via.Pid);
    sysnet::Config c;
    c.Path = pidDir + "/net/dev";
    c.Prefix = envType_ + ".net.";
    c.Annotations = std::move(ann);
    c.Interval = ns.Interval ? *ns.Interval : interval_;
    c.Fields = std::move(fields);
    c.NsPath = pidDir + "/ns/net";
    // Process 1 under the same proc root supplies the host's namespace path.
    c.HostNSPath = procPath_ + "/1/ns/net";
    c.Owner = via.ID;
    c.FromZero = claimed;
    auto input = newInput_ ? newInput_(std::move(c)) : sysnet::NewInput(std::move(c));
    if (!input) {
      unclaim(pod, claimed);
      return core::Fail(core::Error::WrapPrefix("failed to build net stats input. ", input.error()));
    }
    auto built = b.SetInput(*input).Rename(product_ + "-pod-netstats-" + pod.ID).Build();
    if (!built) {
      // No pipeline took over the input, so it is closed here if it can be. The result is dropped
      // because the build error is the one to report.
      if (auto* closer = dynamic_cast<pipeline::Closer*>(input->get())) (void)closer->Close();
      unclaim(pod, claimed);
      return core::Fail(core::Error::WrapPrefix("failed to build pipeline. ", built.error()));
    }
    std::shared_ptr<pipeline::Pipeline> p = std::move(*built);
    // Raised only after the last step that returns an error, and lowered by the handler's
    // callback, which holds the gauge pointer and not the factory.
    mRate_->Increment();
    auto* rate = mRate_;
    return std::shared_ptr<pw::Handler>(pw::HandlerFrom(fmt::format("kube_net_stats({} via {})", pod.ID, via.Name),
                                                        {p}, [rate] { rate->Decrement(); }));
  }

  const std::string product_;
  const std::string procPath_;
  const pipeline::PipelineBuilder pipelineBuilder_;
  const std::shared_ptr<pipeline::EventFields> fields_;
  const pipeline::EventAnnotations annotations_;
  const core::Duration interval_;
  const std::string envType_;
  const pipeline::MetricsRouting routing_;
  const std::shared_ptr<pipeline::output::Factory> outputFactory_;
  core::metrics::Gauge* const mRate_;
  // Not owned, so a clock passed in must outlive the factory.
  core::Clock& clock_;
  // Read once at construction; fromZero treats it as the start of the agent.
  const core::WallTime started_;
  const InputMaker newInput_;
  std::mutex mu_;  // guards counted_ and latest_
  // Maps a pod's id to the end of its window, after which the claim may be erased.
  std::map<std::string, core::WallTime> counted_;
  // Highest time fromZero has seen; it never goes down.
  core::WallTime latest_{};
};

}  // namespace

core::Result<std::shared_ptr<pw::Factory>> NewFactory(
    const std::string& product, pipeline::PipelineBuilder pipelineBuilder, std::string procPath,
    const pipeline::EventFields* fields, pipeline::EventAnnotations annotations, core::Duration interval,
    const std::string& envType, pipeline::MetricsRouting routing, std::shared_ptr<pipeline::output::Factory> outputFactory,
    core::Clock* clock, InputMaker newInput) {
  // Null fields give an empty base set, and the copy is independent of the caller's.
  auto copy = std::make_shared<pipeline::EventFields>(fields ? fields->V : pipeline::FieldMap{});
  auto* rate = core::metrics::GetGauge(
      product + "_handlers(name=net_stats)",
      "Number of currently active net-stats pipe instances. Each per-pod /proc/<pid>/net/dev reader contributes one "
      "to this gauge for as long as the pipeline runs.");
  // A null clock selects the real one, and an empty newInput makes build use the system input.
  return std::shared_ptr<pw::Factory>(std::make_shared<factory>(
      product, std::move(procPath), std::move(pipelineBuilder), std::move(copy), std::move(annotations), interval,
      envType, std::move(routing), std::move(outputFactory), rate, clock ? *clock : core::RealClock(),
      std::move(newInput)));
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::netstats
