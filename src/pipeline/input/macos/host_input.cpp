/*
 * Turns pairs of host samples into metric events. Next pulls one sample, holds it against the last
 * kept one in prev_ and hands both to hostMetrics, which keeps no state and so can be run on
 * hand-made samples. Gauges come from the newer sample alone, while rates and CPU shares need
 * both. NewHostInput checks the arguments and the platform, then builds the input through
 * newHostInput, which checks nothing. prev_ is changed without a lock, so calls to Next must not
 * overlap.
 */
#include "pipeline/input/macos/host_input.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "pipeline/errors.h"
#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace {

using namespace std::chrono_literals;
// Keeps a metric in the list when its value cannot be worked out, where other readings are left
// out instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double u(uint64_t v) { return static_cast<double>(v); }
// Stops at 0 instead of letting the unsigned difference wrap: 50 - 5000 would otherwise come out
// near 2^64.
double sub(uint64_t a, uint64_t b) { return a >= b ? u(a - b) : 0; }
double secondsOf(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// Holds a view of the prefix and a reference to the vector, so both must outlive it.
class out {
 public:
  out(std::string_view prefix, std::vector<EventMetricValue>& v) : prefix_(prefix), v_(v) {}
  void add(std::string_view name, double value) {
    std::string n;
    n.reserve(prefix_.size() + name.size());
    n.append(prefix_).append(name);
    v_.push_back(EventMetricValue{std::move(n), value});
  }

 private:
  std::string_view prefix_;
  std::vector<EventMetricValue>& v_;
};

class hostInput final : public Input {
 public:
  // Clones the caller's fields, so that the events do not share the caller's object; a null
  // pointer becomes an empty set.
  hostInput(std::shared_ptr<hostSampler> sampler, EventAnnotations annotations, core::Duration interval,
            std::shared_ptr<EventFields> fields, std::string prefix)
      : sample_(std::move(sampler)),
        annotations_(std::move(annotations)),
        interval_(interval),
        fields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        prefix_(std::move(prefix)) {}

  std::string Name() const override { return "macos-host"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return inputConfiguration(annotations_, interval_, interval_, StreamingPaused);
  }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    hostSample cur = sample_->sample();
    if (!prev_) {
      prev_ = std::move(cur);
      return core::Fail(ErrNoData);
    }
    // A sample too close to the kept one is dropped without touching prev_, so the next event
    // still starts at the kept sample: with a 10 s interval, samples at 0, 4 and 10 s give one
    // event that spans 0 to 10 s.
    if (cur.at - prev_->at < interval_ / 2) return core::Fail(ErrNoData);
    auto ev = std::make_unique<Event>();
    ev->Metrics = hostMetrics(prefix_, *prev_, cur);
    ev->Time = cur.at.Time();
    // Successive events point to the same base fields, whereas EventFields is a new object for
    // each event.
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = annotations_;
    // Must stay last, as the metrics and the event time are read from cur.
    prev_ = std::move(cur);
    return ev;
  }

 private:
  const std::shared_ptr<hostSampler> sample_;
  const EventAnnotations annotations_;
  const core::Duration interval_;
  const std::shared_ptr<EventFields> fields_;
  const std::string prefix_;
  std::optional<hostSample> prev_;
};

}  // namespace

std::vector<EventMetricValue> hostMetrics(std::string_view prefix, const hostSample& prev, const hostSample& cur) {
  std::vector<EventMetricValue> v;
  // 34 is the number of metrics when every reading is present.
  v.reserve(34);
  out o(prefix, v);
  const double seconds = secondsOf(cur.at - prev.at);

  const int64_t count = cur.cpu.CPUCount;
  o.add("cpu.count", positiveOrNaN(static_cast<double>(count)));
  o.add("cpu.super_count", positiveOrNaN(static_cast<double>(cur.superCores)));
  o.add("cpu.performance_count", positiveOrNaN(static_cast<double>(cur.performanceCores)));
  o.add("cpu.efficiency_count", positiveOrNaN(static_cast<double>(cur.efficiencyCores)));
  double user = kNaN, sys = kNaN;
  const system::CPUSample d = cur.cpu.Delta(prev.cpu);
  // Without this check a total that stood still would mean a division by zero. When it fails, the
  // three core metrics below carry NaN.
  if (d.CPUTotal > 0 && prev.cpu.CPUTotal > 0 && cur.cpu.CPUTotal > prev.cpu.CPUTotal && count > 0) {
    const double total = static_cast<double>(d.CPUTotal);
    // The share of ticks times the CPU count gives cores in use: 300 user and 100 nice ticks out
    // of 8000 on 8 CPUs are 400 / 8000 * 8 = 0.4.
    user = (u(d.User) + u(d.Nice)) / total * static_cast<double>(count);
    sys = u(d.System) / total * static_cast<double>(count);
  }
  o.add("cpu.user_cores", round5(user));
  o.add("cpu.system_cores", round5(sys));
  o.add("cpu.total_cores", round5(user + sys));

  if (cur.loadOK) {
    o.add("load.1m", round3(cur.load[0]));
    o.add("load.5m", round3(cur.load[1]));
    o.add("load.15m", round3(cur.load[2]));
  }

  o.add("memory.total_bytes", positiveOrNaN(u(cur.memTotal)));
  if (cur.vmOK && cur.pageSize > 0) {
    const double page = u(cur.pageSize);
    const vmCounts& vm = cur.vm;
    // Purgeable pages are taken out here and counted under cached files below, so used_bytes does
    // not include them: 3000 internal less 50 purgeable leaves 2950 pages.
    const double app = sub(vm.internal, vm.purgeable) * page;
    const double wired = u(vm.wired) * page;
    const double compressed = u(vm.compressor) * page;
    o.add("memory.used_bytes", app + wired + compressed);
    o.add("memory.app_bytes", app);
    o.add("memory.wired_bytes", wired);
    o.add("memory.compressed_bytes", compressed);
    // Size before compression, hence not part of used_bytes, which counts the compressor's own
    // pages: 300 of those may stand for 900 here.
    o.add("memory.compressed_original_bytes", u(vm.uncompressed) * page);
    o.add("memory.cached_files_bytes", (u(vm.purgeable) + u(vm.external)) * page);
    o.add("memory.free_bytes", sub(vm.free, vm.speculative) * page);
  }
  if (cur.availableOK) o.add("memory.available_percent", static_cast<double>(cur.availablePercent));
  if (cur.pressureOK) o.add("memory.pressure_level", static_cast<double>(cur.pressureLevel));
  if (cur.swapOK) {
    o.add("memory.swap_total_bytes", u(cur.swapTotal));
    o.add("memory.swap_bytes", u(cur.swapUsed));
  }
  // The page size plays no part, so the rates are still given when the byte sizes above are left
  // out for want of one.
  const bool vmBoth = prev.vmOK && cur.vmOK && seconds > 0;
  // The member pointer picks the same counter from both samples. One that went back gives NaN; a
  // rise from 0 to 100 in 10 s gives 10.
  auto rate = [&](uint64_t vmCounts::*counter) {
    const uint64_t a = prev.vm.*counter, b = cur.vm.*counter;
    if (!vmBoth || b < a) return kNaN;
    return round3(u(b - a) / seconds);
  };
  o.add("memory.pageins_per_sec", rate(&vmCounts::pageins));
  o.add("memory.pageouts_per_sec", rate(&vmCounts::pageouts));
  o.add("memory.swapins_per_sec", rate(&vmCounts::swapins));
  o.add("memory.swapouts_per_sec", rate(&vmCounts::swapouts));
  o.add("memory.compressions_per_sec", rate(&vmCounts::compressions));
  o.add("memory.decompressions_per_sec", rate(&vmCounts::decompressions));

  if (cur.uptime > core::Duration::zero()) {
    o.add("uptime_sec", static_cast<double>(std::chrono::floor<std::chrono::seconds>(cur.uptime).count()));
  }
  if (cur.processesOK) o.add("processes", static_cast<double>(cur.processes));

  const bool selfBoth = prev.selfOK && cur.selfOK && seconds > 0;
  // CPU time over elapsed time: 1 s used within 10 s is 0.1 cores.
  o.add("quorvand.cpu_cores", selfBoth && cur.self.cpu >= prev.self.cpu
                                  ? round5(secondsOf(cur.self.cpu - prev.self.cpu) / seconds)
                                  : kNaN);
  if (cur.selfOK) o.add("quorvand.memory_footprint_bytes", u(cur.self.footprint));
  o.add("quorvand.wakeups_per_sec", selfBoth && cur.self.wakeups >= prev.self.wakeups
                                        ? round3(u(cur.self.wakeups - prev.self.wakeups) / seconds)
                                        : kNaN);
  const bool treeBoth = prev.treeOK && cur.treeOK && seconds > 0;
  o.add("quorvand.tree_cpu_cores",
        treeBoth && cur.tree >= prev.tree ? round5(secondsOf(cur.tree - prev.tree) / seconds) : kNaN);
  return v;
}

// With an interval of zero the check in Next would accept a second sample of the same instant, and
// the rates would be NaN.
std::shared_ptr<Input> newHostInput(std::shared_ptr<hostSampler> sampler, EventAnnotations annotations,
                                    core::Duration interval, std::shared_ptr<EventFields> fields, std::string prefix) {
  return std::make_shared<hostInput>(std::move(sampler), std::move(annotations), interval, std::move(fields),
                                     std::move(prefix));
}

core::Result<std::shared_ptr<Input>> NewHostInput(std::shared_ptr<system::Info> info, EventAnnotations annotations,
                                                  core::Duration interval, std::shared_ptr<EventFields> fields,
                                                  std::string prefix) {
  // The arguments are checked before the platform, so a wrong call gives the same message
  // everywhere.
  if (!info) return core::Fail("macos: SystemInfo is required");
  if (interval <= core::Duration::zero()) return core::Fail("macos: the host record needs an interval");
  if (!PlatformSupported()) return core::Fail(ErrUnsupported);
  auto sampler = platformHostSampler();
  if (!sampler) return core::Fail(ErrUnsupported);
  return newHostInput(std::move(sampler), std::move(annotations), interval, std::move(fields), std::move(prefix));
}

}  // namespace quorvand::pipeline::input::macos
