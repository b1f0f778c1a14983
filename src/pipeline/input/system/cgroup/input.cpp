// The cgroup statistics input in its per-container and host variants.
#include "pipeline/input/system/cgroup/input.h"

#include <cmath>
#include <optional>

#include <re2/re2.h>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/input/system/cgroup/metrics.h"

namespace quorvand::pipeline::input::system::cgroup {

namespace {

// Polls one control group and turns its samples into events. Next finds the cgroup on first need,
// samples it, and emits an event only when ready accepts the period; otherwise it answers
// ErrNoData. The first sample is held, so that a container that ends early can still give a final
// event while the pipeline drains. The host variant gets its collector at construction, so it
// skips resolving, holding and draining, and adds load, paging and kernel figures. Both
// constructors fill the same class, and host_ picks the path.
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

constexpr double kNoSample = kNoValue;

// Works on a copy, since base belongs to the caller and the host variant adds more fields to the
// result. A period_sec already in base is replaced.
std::shared_ptr<EventFields> eventFields(const std::shared_ptr<EventFields>& base, core::Duration interval) {
  auto f = base ? std::make_shared<EventFields>(*base) : std::make_shared<EventFields>();
  // nearbyint rounds an exact half to the even neighbour under the default mode.
  double secs = std::chrono::duration<double>(interval).count();
  f->V.insert_or_assign("period_sec", std::to_string(static_cast<int64_t>(std::nearbyint(secs))));
  return f;
}

class input final : public Input, public PolledInput {
 public:
  core::Clock* clock_ = nullptr;
  bool host_ = false;
  std::shared_ptr<system::Info> systemInfo_;
  std::unique_ptr<HostRates> rates_;
  InputConfig c_;
  std::shared_ptr<Collector> cgroup_;
  std::shared_ptr<EventFields> fields_;
  MetricsOptions metrics_;
  std::set<std::string, std::less<>> indexOmit_{"period_sec"};
  // The first sample, kept until a regular event goes out or a drain uses it up.
  std::optional<Sample> held_;

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = c_.Interval;
    // Equal to Polling, so the interval has no room to grow.
    conf->MaxPolling = c_.Interval;
    conf->Streaming = StreamingPaused;
    conf->Annotations = std::make_shared<const EventAnnotations>(c_.Annotations);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string Name() const override { return "cgroup"; }

  // An interval of 2.5 s needs at least 1.25 s between samples. For 1 ns the half is 0, and the
  // separate test for a positive period is what still refuses an empty one.
  bool ready(const Sample& s) const {
    // The interval halved with the fraction dropped (of its nanoseconds).
    auto halfNs = c_.Interval.count() / 2;
    return !s.First && s.Period.count() > 0 && s.Period.count() >= halfNs;
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    // Once found, the cgroup is kept; until then each poll tries again.
    if (!cgroup_ && !resolve()) return core::Fail(ErrNoData);
    if (!cgroup_->Exists()) {
      logger().Debug().Printf("cgroup {} does not exist", cgroup_->Name());
      return vanished(ctx);
    }
    // Each call replaces the collector's previous reading, so even a poll that is turned down
    // below starts a new period.
    Sample s = cgroup_->Sample();
    bool isReady = ready(s);
    if (host_) {
      if (!isReady) return core::Fail(ErrNoData);
      s.System.Load = systemInfo_->LoadSample();
      auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
      Time t{std::chrono::duration_cast<Time::duration>(now.time_since_epoch())};
      // Asked for only after the ready check, so polls that are turned down do not touch the state
      // of the rates.
      s.System.Paging = rates_->pagingRates(t);
      s.System.Kernel = rates_->kernelRates(t);
      return event(s, &s, false);
    }
    if (ctx.Draining) {
      // The cgroup may have gone while it was being sampled. This has to come before held_ is
      // emptied, because vanished builds its event from it.
      if (!cgroup_->Exists()) return vanished(ctx);
      std::optional<Sample> h = std::move(held_);
      // A moved-from optional still counts as filled, so without the reset the next drain would
      // use an emptied sample.
      held_.reset();
      if (!isReady) {
        // Figures over too short a period are blanked, while absolute ones such as the CPU time
        // stay.
        s.CPU.UserPercent = s.CPU.SystemPercent = kNoSample;
        s.CPU.Periods = s.CPU.ThrottledPeriods = 0;
        s.IO = {};
        s.Pressure = {};
      }
      return event(s, h ? &*h : nullptr, true);
    }
    if (isReady) {
      held_.reset();
      return event(s, &s, false);
    }
    // Only a first sample is held, so later polls that come too early do not replace it. The
    // second check keeps out a sample read while the cgroup was being removed.
    if (s.First && cgroup_->Exists()) held_ = s;
    return core::Fail(ErrNoData);
  }

  // Gives at most one final event, as the held sample is used up by it. Outside a drain the sample
  // stays held for the drain to come.
  core::Result<std::unique_ptr<Event>> vanished(const Context& ctx) {
    if (ctx.Draining && held_) {
      Sample h = std::move(*held_);
      held_.reset();
      return event(h, &h, true);
    }
    return core::Fail(ErrNoData);
  }

  std::string filterText() const { return c_.Filter ? c_.Filter->pattern() : "<nil>"; }

  // Tries the pid first and the name second. Within is compared as a plain string prefix, so it
  // needs its closing slash to keep "/user.slice/" from matching a sibling with a longer name.
  bool resolve() {
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<Collector> found;
    if (c_.PID != 0) {
      auto r = c_.Root->ResolveByPID(c_.PID, c_.PIDType, c_.ID, c_.Filter.get());
      if (!r) {
        logger().Debug().Printf("failed to resolve cgroup for {} through pid {}. {}", c_.ID, c_.PID,
                                r.error().Message());
      } else if (!c_.Within.empty() && !(*r)->Name().starts_with(c_.Within)) {
        logger().Debug().Printf("cgroup {} of {} through pid {} is not within {}", (*r)->Name(), c_.ID, c_.PID,
                                c_.Within);
      } else {
        found = *r;
      }
    }
    if (!found) {
      // A name search could pick a cgroup outside the prefix, so with Within set only the pid
      // counts.
      if (!c_.Within.empty()) return false;
      auto r = c_.Root->Resolve(c_.ID, c_.Filter.get());
      if (!r) {
        logger().Debug().Printf("failed to resolve cgroup for {} with filter {}. {}", c_.ID, filterText(),
                                r.error().Message());
        return false;
      }
      found = *r;
    }
    auto took = std::chrono::steady_clock::now() - start;
    logger().Debug().Printf("resolved cgroup {} for {} (pid {}, filter {}) in {}", found->Name(), c_.ID, c_.PID,
                            filterText(),
                            core::text::FormatDuration(std::chrono::duration_cast<core::Duration>(took)));
    cgroup_ = std::move(found);
    return true;
  }

  std::unique_ptr<Event> event(const Sample& s, const Sample* d, bool final) {
    auto ev = std::make_unique<Event>();
    ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.Time);
    // Shared by all events of this input and not changed after construction.
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = c_.Annotations;
    ev->Metrics = Metrics(metrics_, s, d, final);
    ev->IndexMetrics = IndexMetrics(metrics_, s, d, final);
    ev->MetricsIndex = false;
    ev->IndexOmit = indexOmit_;
    return ev;
  }
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewInput(InputConfig c) {
  if (!c.Root) return core::Fail("cgroup: Root is required");
  if (c.ID.empty()) return core::Fail("cgroup: ID is required");
  auto in = std::make_shared<input>();
  in->clock_ = c.Clock ? c.Clock : &core::RealClock();
  // Defaults are filled in before c is moved into the input at the end; the lines between still
  // read from c.
  if (c.Annotations.Source.empty()) c.Annotations.Source = c.ID;
  in->fields_ = eventFields(c.Fields, c.Interval);
  in->metrics_.Prefix = c.Prefix;
  in->metrics_.CPULimit = c.CPULimit;
  in->metrics_.CPURequest = c.CPURequest;
  in->metrics_.MemoryLimit = c.MemoryLimit;
  in->metrics_.MemoryRequest = c.MemoryRequest;
  in->metrics_.CalculateLimits = c.CalculateLimits;
  in->c_ = std::move(c);
  return std::shared_ptr<Input>(in);
}

core::Result<std::shared_ptr<Input>> NewInputForHost(std::shared_ptr<system::Info> info,
                                                     std::shared_ptr<Collector> collector,
                                                     EventAnnotations annotations, core::Duration interval,
                                                     std::shared_ptr<EventFields> fields, std::string prefix,
                                                     std::vector<EventMetricValue> staticIndexMetrics,
                                                     std::set<std::string, std::less<>> indexOmit,
                                                     core::Clock* clock) {
  if (!info) return core::Fail("cgroup: SystemInfo is required");
  if (!collector) return core::Fail("cgroup: Collector is required");
  auto in = std::make_shared<input>();
  in->clock_ = clock ? clock : &core::RealClock();
  in->host_ = true;
  in->systemInfo_ = info;
  in->rates_ = std::make_unique<HostRates>(info);
  // The name has to be taken before the collector is moved away on the next line.
  if (annotations.Source.empty()) annotations.Source = collector->Name();
  in->cgroup_ = std::move(collector);
  in->fields_ = eventFields(fields, interval);
  auto os = info->OSInformation();
  in->fields_->V.insert_or_assign("osrelease", os.Release);
  in->fields_->V.insert_or_assign("ostype", os.Type);
  in->metrics_.Host = true;
  // Copied here because the same string is moved into the configuration below.
  in->metrics_.Prefix = prefix;
  in->metrics_.StaticIndexMetrics = std::move(staticIndexMetrics);
  // Adds to the default entry, so period_sec stays omitted whatever the caller passes.
  for (auto& n : indexOmit) in->indexOmit_.insert(n);
  in->c_.Annotations = std::move(annotations);
  in->c_.Interval = interval;
  in->c_.Prefix = std::move(prefix);
  return std::shared_ptr<Input>(in);
}

}  // namespace quorvand::pipeline::input::system::cgroup
