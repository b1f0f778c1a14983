/*
 * Plans one unit per container and, when a unit is built, stores the container's fields and
 * annotations in a metadata map under the container's ID; no pipeline is started. Plan skips
 * stopped pods and disabled containers, and gives each unit a closure that calls build() later.
 * The handler build() returns holds the map entry and one count of the gauge, and gives both back
 * on its first close. The map is shared by the factory, its handlers and the optional pipe made in
 * NewFactory, which is how stored entries reach that pipe.
 */
#include "pipeline/input/kube/watcher/factories/procstats/procstats.h"

#include <algorithm>
#include <atomic>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output_name.h"
#include "pipeline/template.h"
#include "pipeline/watcher/fingerprint.h"

namespace quorvand::pipeline::input::kube::watcher::factories::procstats {

using client::kubeLogger;

namespace {

// Holds the entries of its IDs while it lives; the first close of any kind
// removes them, and every later one fails with "already closed", changing
// nothing (an entry stored since for the same ID stays).
class handler final : public pipeline::watcher::Handler {
 public:
  handler(std::vector<std::string> ids, std::shared_ptr<MetadataMap> metadata, std::function<void()> onClose)
      : ids_(std::move(ids)), metadata_(std::move(metadata)), onClose_(std::move(onClose)) {}
  // A handler dropped without being closed still gives up its entries and its count.
  ~handler() override { (void)Close(); }

  core::Result<void> Close() override {
    // The exchange lets exactly one of several racing closes through; a separate check and store
    // could let two pass, and the gauge would fall twice.
    if (closed_.exchange(true)) return pipeline::AlreadyClosed();
    for (const auto& id : ids_) metadata_->Remove(id);
    if (onClose_) onClose_();
    return {};
  }
  // Nothing is buffered here, so draining is the same as closing, and the deadline of the next
  // method has no effect.
  core::Result<void> DrainAndClose() override { return Close(); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return Close(); }

 private:
  const std::vector<std::string> ids_;
  const std::shared_ptr<MetadataMap> metadata_;
  const std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
};

class factory final : public pipeline::watcher::Factory {
 public:
  factory(std::shared_ptr<MetadataMap> metadata, std::string output, std::string index, std::string source,
          pipeline::MetricsRouting routing, EnrichParts parts, core::metrics::Gauge* rate)
      : metadata_(std::move(metadata)),
        defaultOutput_(std::move(output)),
        defaultIndex_(std::move(index)),
        defaultSource_(std::move(source)),
        routing_(std::move(routing)),
        parts_(std::move(parts)),
        mRate_(rate) {}

  std::string Name() const override { return "procstats"; }

  core::Result<std::vector<pipeline::watcher::Unit>> Plan(std::shared_ptr<const pipeline::watcher::Object> object) override {
    auto pod = std::dynamic_pointer_cast<const client::PodInfo>(object);
    // The cast gives null both for a null object and for one that is not a pod, so both end here.
    if (!pod) return core::Fail("invalid type");
    if (stopped(*pod)) {
      kubeLogger().Debug().Printf("no stats for stopped pod {}", pod->ID);
      return std::vector<pipeline::watcher::Unit>{};
    }
    // Computed once and mixed into every container's fingerprint, so a change to the pod's part
    // alters all of its units.
    pipeline::watcher::Fingerprint podFP;
    pod->WriteFingerprint(podFP);
    const std::string podSum = podFP.Sum();

    std::vector<pipeline::watcher::Unit> units;
    for (const auto& [id, c] : pod->Containers) {
      // Only null records are passed over: a terminated container in a pod that still has a live
      // one gets its unit.
      if (!c) continue;
      const pipeline::Definition& def = pod->GetContainerConfiguration(c->Name);
      // An unset switch counts as enabled.
      if (def.ProcStats.Disabled && *def.ProcStats.Disabled) {
        kubeLogger().Debug().Printf("disabled for {} - {}", pod->ID, c->Name);
        continue;
      }
      pipeline::watcher::Fingerprint fp;
      fp.String("pod", podSum);
      c->WriteFingerprint(fp);
      pipeline::watcher::Unit u;
      u.Key = c->Name;
      u.Fingerprint = fp.Sum();
      u.Source = c->ID;
      u.Ephemeral = true;
      // The pod record is immutable and shared: the build keeps it alive.
      u.Build = [this, pod, c]() -> core::Result<std::shared_ptr<pipeline::watcher::Handler>> {
        // The definition is looked up again on the captured pod. `this` is captured as a plain
        // pointer, so the factory must outlive every unit that may still be built.
        return build(*c, pod->GetContainerConfiguration(c->Name));
      };
      units.push_back(std::move(u));
    }
    // The container map is keyed by ID; sorting by name gives the units an order that does not
    // depend on the IDs.
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    return units;
  }

 private:
  static bool stopped(const client::PodInfo& pod) {
    if (pod.Deleted || pod.Phase == "Succeeded" || pod.Phase == "Failed") return true;
    // all_of is true for an empty range, so a pod without containers counts as stopped; a null
    // record counts as not live.
    return std::all_of(pod.Containers.begin(), pod.Containers.end(),
                       [](const auto& e) { return !e.second || e.second->State == "Terminated"; });
  }

  bool resolvesToDevNull(const std::string& output) const {
    if (parts_.ResolvesToDevNull) return parts_.ResolvesToDevNull(routing_, output);
    return output == "devnull";
  }

  std::shared_ptr<pipeline::watcher::Handler> build(const client::ContainerInfo& c, const pipeline::Definition& def) {
    const auto& ps = def.ProcStats;
    std::string output = defaultOutput_;
    if (ps.Output) {
      if (pipeline::HasAnIndexOrMoreThanOneOutput(*ps.Output)) {
        kubeLogger().Warn().Printf(
            "pod stats input does not support index override with output, or multiple output definitions. using the "
            "default output instead. container {} ({})",
            c.Name, c.ID);
      } else {
        output = *ps.Output;
      }
    }
    // Values of the definition win and the defaults fill only what is empty: with just the type
    // set, index and source are the factory's.
    pipeline::EventAnnotations ann = ps.AsEventAnnotations();
    if (ann.Output.empty()) ann.Output = output;
    if (ann.Source.empty()) ann.Source = defaultSource_;
    if (ann.Index.empty()) ann.Index = defaultIndex_;
    // Has to precede the move of `ann` into the map entry. The output name is not expanded as a
    // template, so the answer does not depend on the expansion below.
    const bool devNull = resolvesToDevNull(ann.Output);

    std::vector<const pipeline::EventFields*> sets;
    if (c.StatFields) sets.push_back(c.StatFields.get());
    // Replaces a text by its expansion over the container's fields: "{{namespace}}-procs" with
    // namespace "shop" becomes "shop-procs". Each call sees `ann` as it stands, so the source is
    // expanded after the index has been replaced.
    auto expand = [&](std::string& text) {
      if (text.empty()) return;
      text = pipeline::TemplateString(text, sets, nullptr, std::nullopt, ann, false);
    };
    expand(ann.Index);
    expand(ann.Source);
    expand(ann.Type);

    // The entry gets its own field set, empty but not null when the container has none.
    auto fields = std::make_shared<pipeline::EventFields>();
    if (c.StatFields) fields->V = c.StatFields->V;

    // Stays unset without a definition, so a reader of the entry can tell "not configured" from an
    // explicit false.
    std::optional<bool> hide;
    if (ps.HideArgs) hide = *ps.HideArgs;
    metadata_->Add(c.ID, MetadataValue{std::move(fields), std::move(ann), devNull, hide});
    mRate_->Increment();
    // Copying the pointer keeps `this` out of the closure, so a handler can still be closed after
    // the factory is gone.
    auto* rate = mRate_;
    return std::make_shared<handler>(std::vector<std::string>{c.ID}, metadata_, [rate] { rate->Decrement(); });
  }

  const std::shared_ptr<MetadataMap> metadata_;
  const std::string defaultOutput_;
  const std::string defaultIndex_;
  const std::string defaultSource_;
  const pipeline::MetricsRouting routing_;
  const EnrichParts parts_;
  core::metrics::Gauge* const mRate_;
};

}  // namespace

core::Result<Made> NewFactory(const std::string& product, core::ini::Regex containersFilter, std::string output,
                              std::string index, std::string source, bool hideArgs, pipeline::MetricsRouting routing,
                              EnrichParts parts) {
  auto metadata = std::make_shared<MetadataMap>();
  // Evaluated before `output`, `routing` and `parts` are moved into the factory below.
  const bool isDevNull =
      parts.ResolvesToDevNull ? parts.ResolvesToDevNull(routing, output) : output == "devnull";
  std::shared_ptr<pipeline::Pipe> pipe;
  // The filter and hideArgs go to the pipe alone; Plan does not apply the filter, so filtered
  // containers still get entries.
  if (parts.MakePipe) pipe = parts.MakePipe(isDevNull, metadata, std::move(containersFilter), hideArgs);
  auto* rate = core::metrics::GetGauge(
      product + "_handlers(name=procstats)",
      "Number of currently active procstats pipe instances. Each pod with at least one non-disabled container's "
      "process-stats handler contributes one to this gauge for as long as the handler runs.");
  auto f = std::make_shared<factory>(metadata, std::move(output), std::move(index), std::move(source),
                                     std::move(routing), std::move(parts), rate);
  return Made{std::move(f), std::move(pipe), std::move(metadata)};
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::procstats
