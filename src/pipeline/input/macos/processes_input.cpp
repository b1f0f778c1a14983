/*
 * Turns pairs of process-table samples into metric records. Each sample goes to
 * processReadings::read, which keeps the last listed one, shows the pair to the busy tracker if
 * there is one, and then passes it to processRecords. There each process is matched by key with
 * its earlier self, its increase is summed into its group, and groups that neither the include
 * pattern nor a ranking chose fold into one rest record. The index, the groups and their string
 * views point into the two samples, so both must stay in place until the records are built.
 */
#include "pipeline/input/macos/processes_input.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/log/logger.h"
#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace {

// Compared with the whole process name; a process with this name is looked up by key when guests
// are reported.
constexpr std::string_view kVMHostName = "com.apple.Virtualization.VirtualMachine";

// A record with two dimensions, moved into place: an initializer list
// would build each dimension twice.
record procRecord(std::string_view kind, std::string_view dim1, std::string value1, std::string_view dim2,
                  std::string value2) {
  record r;
  r.name = std::string(kind);
  r.dims.reserve(2);
  r.dims.push_back(dimension{std::string(dim1), std::move(value1)});
  r.dims.push_back(dimension{std::string(dim2), std::move(value2)});
  return r;
}

// CPU nanoseconds per second of span, so 15e9 ns over 30 s is 0.5 cores. The span must be
// positive, which processRecords checks before any call.
double procCores(uint64_t ns, double span) { return static_cast<double>(ns) / 1e9 / span; }

// Adds ten metrics, plus two when the energy counters are valid. The CPU total is rounded from the
// unrounded sum, so it can differ in its last digit from the two rounded parts.
void addGroupMetrics(record& r, const procTotals& g, double span, bool energy) {
  const double user = procCores(g.user, span), sys = procCores(g.system, span);
  r.metrics.reserve(12);
  r.add("macos.process.count", static_cast<double>(g.count));
  r.add("macos.process.cpu.user_cores", round5(user));
  r.add("macos.process.cpu.system_cores", round5(sys));
  r.add("macos.process.cpu.total_cores", round5(user + sys));
  r.add("macos.process.memory.footprint_bytes", static_cast<double>(g.footprint));
  r.add("macos.process.memory.resident_bytes", static_cast<double>(g.resident));
  r.add("macos.process.threads", static_cast<double>(g.threads));
  r.add("macos.process.io.read_bytes_per_sec", round3(static_cast<double>(g.readBytes) / span));
  r.add("macos.process.io.write_bytes_per_sec", round3(static_cast<double>(g.writeBytes) / span));
  r.add("macos.process.wakeups_per_sec", round3(static_cast<double>(g.wakeups) / span));
  if (energy) {
    // Energy counts nanojoules: 40e9 nJ over 10 s is 40 J and 4 W.
    r.add("macos.process.cpu.power_watts", round3(static_cast<double>(g.energy) / 1e9 / span));
    r.add("macos.process.cpu.energy_joules", round3(static_cast<double>(g.energy) / 1e9));
  }
}

// The CPU of processes that came and went between the samples: what the
// host counters show beyond what the listed processes account for.
std::optional<record> exitedRecord(const std::vector<procTotals>& groups, double span,
                                   const system::CPUSample& prev, const system::CPUSample& cur) {
  // Without a positive earlier total, a total that grew and a CPU count there is no tick scale, so
  // the result is no record rather than one of zeros.
  if (prev.CPUTotal <= 0 || cur.CPUTotal <= prev.CPUTotal || cur.CPUCount <= 0) return std::nullopt;
  // Cores per tick, taken from the host's own tick total so that neither the tick rate nor the
  // span is needed. With 8 CPUs and 8000 ticks gone by, a tick is worth 0.001 cores and 5000 user
  // ticks are 5 cores.
  const double perTick = static_cast<double>(cur.CPUCount) / static_cast<double>(cur.CPUTotal - prev.CPUTotal);
  const system::CPUSample d = cur.Delta(prev);
  const double hostUser = static_cast<double>(d.User + d.Nice) * perTick;
  const double hostBusy = static_cast<double>(d.User + d.Nice + d.System) * perTick;
  double listedUser = 0, listedBusy = 0;
  // Runs over all groups, also those that end up in the rest record; otherwise their CPU would be
  // reported a second time as exited.
  for (const auto& g : groups) {
    listedUser += procCores(g.user, span);
    listedBusy += procCores(g.user + g.system, span);
  }
  // Listed CPU can exceed the host's figure, hence the floor at 0. User is also capped at the
  // total so that system, the remainder, cannot go negative: with 2 cores left over for user but
  // only 0.5 for the total, user is 0.5 and system 0.
  const double total = std::max(hostBusy - listedBusy, 0.0);
  const double user = std::min(std::max(hostUser - listedUser, 0.0), total);
  record r = procRecord("process", "macos.process.name", "(exited)", "macos.process.group", "other");
  r.metrics.reserve(3);
  r.add("macos.process.cpu.user_cores", round5(user));
  r.add("macos.process.cpu.system_cores", round5(total - user));
  r.add("macos.process.cpu.total_cores", round5(total));
  return r;
}


}  // namespace

// Sums everything but the name and group, which stay those of the target. A field added to
// procTotals must be added here too, or the rest record loses it.
void procTotals::addCounters(const procTotals& o) {
  count += o.count;
  user += o.user;
  system += o.system;
  footprint += o.footprint;
  resident += o.resident;
  readBytes += o.readBytes;
  writeBytes += o.writeBytes;
  wakeups += o.wakeups;
  energy += o.energy;
  threads += o.threads;
}

core::Duration BusyOptions::maxSilence() const {
  if (interval <= core::Duration::zero()) return Every;
  // Adding interval - 1 before the integer division rounds up. Every 900 s at 30 s gives 30, and
  // with the extra interval 930 s; every 100 s gives 4, hence 150 s. A zero or negative Every
  // leaves one interval.
  const auto n = (Every.count() + interval.count() - 1) / interval.count();
  return (std::max<int64_t>(n, 0) + 1) * interval;
}

// Sorts by pid, then start, the order find searches by. The stored pointers go stale when the
// vector is resized or destroyed, so reset must come before the next lookup.
void procIndex::reset(const std::vector<procUsage>& ps) {
  v_.clear();
  v_.reserve(ps.size());
  for (const auto& p : ps) v_.emplace_back(p.key, &p);
  std::sort(v_.begin(), v_.end(), [](const auto& a, const auto& b) {
    return a.first.pid != b.first.pid ? a.first.pid < b.first.pid : a.first.start < b.first.start;
  });
}

const procUsage* procIndex::find(const procKey& k) const {
  // This comparison must stay the same as the one in reset. The search stops at the first key not
  // below the wanted one, so the equality test afterwards is what rejects an absent pid or a
  // reused one with another start.
  auto it = std::lower_bound(v_.begin(), v_.end(), k, [](const auto& e, const procKey& key) {
    return e.first.pid != key.pid ? e.first.pid < key.pid : e.first.start < key.start;
  });
  return it != v_.end() && it->first == k ? it->second : nullptr;
}

// Only the counters are copied: the names of a process may be longer than
// a string keeps in place, and a reading looks at thousands.
std::optional<procCounters> procDelta(const procIndex& prev, const procUsage& cur, uint64_t prevAbstime) {
  const procUsage* before = prev.find(cur.key);
  if (before == nullptr) {
    // A process started after the earlier sample did all its work within the span, so its counters
    // are the increase. One that started at or before that sample was there but not read; its
    // counters include older work that cannot be split off.
    if (cur.key.start > prevAbstime)
      return procCounters{cur.user, cur.system, cur.readBytes, cur.writeBytes, cur.wakeups, cur.energy};
    return std::nullopt;
  }
  const procUsage& p = *before;
  // A single counter that went back discards all six, since the unsigned subtraction below would
  // wrap to a huge increase.
  if (cur.user < p.user || cur.system < p.system || cur.readBytes < p.readBytes || cur.writeBytes < p.writeBytes ||
      cur.wakeups < p.wakeups || cur.energy < p.energy)
    return std::nullopt;
  return procCounters{cur.user - p.user,           cur.system - p.system, cur.readBytes - p.readBytes,
                      cur.writeBytes - p.writeBytes, cur.wakeups - p.wakeups, cur.energy - p.energy};
}

std::vector<record> processRecords(const ProcessesOptions& o, const procSample& prev, const procSample& cur) {
  // The records own their strings, so the scratch may go away on return.
  procScratch scratch;
  return processRecords(o, prev, cur, scratch);
}

std::vector<record> processRecords(const ProcessesOptions& o, const procSample& prev, const procSample& cur,
                                   procScratch& scratch) {
  const double span = std::chrono::duration<double>(cur.at.wall - prev.at.wall).count();
  // Also catches a wall clock that was set back, which would give negative rates.
  if (!(span > 0)) return {};

  procIndex& before = scratch.before;
  before.reset(prev.processes);

  // Groups in (name, group) order, which is also the order of the report:
  // the processes sorted by their group, then summed run by run.
  std::vector<const procUsage*>& byGroup = scratch.byGroup;
  byGroup.clear();
  byGroup.reserve(cur.processes.size());
  for (const auto& p : cur.processes) byGroup.push_back(&p);
  std::sort(byGroup.begin(), byGroup.end(), [](const procUsage* a, const procUsage* b) {
    if (a->name != b->name) return a->name < b->name;
    return a->group < b->group;
  });
  std::vector<procTotals>& groups = scratch.groups;
  groups.clear();
  // There is at most one group per process, so the loop below never reallocates.
  groups.reserve(byGroup.size());
  // Increases of the VM host processes, the only ones needed after the loop.
  auto& vmIncrease = scratch.vmIncrease;
  auto& vmHosts = scratch.vmHosts;
  vmIncrease.clear();
  vmHosts.clear();
  uint64_t threads = 0;
  int64_t simulators = 0;
  for (const procUsage* pp : byGroup) {
    const procUsage& p = *pp;
    threads += p.threads;
    // A new group starts where the name or group changes, which finds each group once only because
    // equal ones are adjacent after the sort.
    if (groups.empty() || groups.back().name != p.name || groups.back().group != p.group)
      groups.push_back(procTotals{p.name, p.group});
    procTotals& g = groups.back();
    g.count++;
    g.footprint += p.footprint;
    g.resident += p.resident;
    g.threads += p.threads;
    // Without a known increase the process still counts towards the number, memory and threads of
    // its group, but adds nothing to the rates.
    auto d = procDelta(before, p, prev.abstime);
    if (d) {
      g.user += d->user;
      g.system += d->system;
      g.readBytes += d->readBytes;
      g.writeBytes += d->writeBytes;
      g.wakeups += d->wakeups;
      g.energy += d->energy;
    }
    if (p.name == "launchd_sim") simulators++;
    if (o.VMs && p.name == kVMHostName) {
      vmHosts.emplace_back(p.key, &p);
      if (d) vmIncrease.emplace_back(p.key, *d);
    }
  }

  // Selection: the include pattern, then the first Top of each ranking.
  std::vector<bool>& chosen = scratch.chosen;
  // Resets the flags left by the last reading. Included groups still take part in the rankings and
  // do not widen them.
  chosen.assign(groups.size(), false);
  if (o.Include)
    for (size_t i = 0; i < groups.size(); i++) chosen[i] = o.Include.Match(groups[i].name);
  // Keeps the end of the partial sort within the groups: a Top of 10 with 3 groups becomes 3.
  const size_t top = static_cast<size_t>(std::clamp<int64_t>(o.Top, 0, static_cast<int64_t>(groups.size())));
  if (top > 0) {
    std::vector<size_t>& order = scratch.order;
    order.resize(groups.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // Marks the first groups by one value, largest first. Ties go by name, then by index, which is
    // group order. Only indexes move, so the groups keep their report order, and one leading both
    // rankings is just marked twice.
    auto rank = [&](auto value) {
      std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(top), order.end(),
                        [&](size_t a, size_t b) {
                          const uint64_t va = value(groups[a]), vb = value(groups[b]);
                          if (va != vb) return va > vb;
                          if (groups[a].name != groups[b].name) return groups[a].name < groups[b].name;
                          return a < b;
                        });
      for (size_t i = 0; i < top; i++) chosen[order[i]] = true;
    };
    rank([](const procTotals& g) { return g.user + g.system; });
    rank([](const procTotals& g) { return g.footprint; });
  }

  procTotals rest{"(other)", "other"};
  std::vector<const procTotals*>& picked = scratch.picked;
  picked.clear();
  for (size_t i = 0; i < groups.size(); i++) {
    if (chosen[i])
      picked.push_back(&groups[i]);
    else
      rest.addCounters(groups[i]);
  }
  // The rest comes after the named groups and is left out when it is empty. This pointer to a
  // local stays in the scratch after return, which is why picked is cleared before each use.
  if (rest.count > 0) picked.push_back(&rest);

  std::vector<record> out;
  out.reserve(picked.size() + cur.vms.size() + 2);
  for (const procTotals* g : picked) {
    record r =
        procRecord("process", "macos.process.name", std::string(g->name), "macos.process.group", std::string(g->group));
    addGroupMetrics(r, *g, span, cur.energy);
    out.push_back(std::move(r));
  }
  if (auto ex = exitedRecord(groups, span, prev.cpu, cur.cpu)) out.push_back(std::move(*ex));
  if (o.VMs) {
    for (const auto& vm : cur.vms) {
      // The first process of the key, as a map keyed by it would keep.
      auto byKey = [&vm](const auto& e) { return e.first == vm.key; };
      auto host = std::find_if(vmHosts.begin(), vmHosts.end(), byKey);
      // A guest whose host process was not read gets no record, though it still counts in the vms
      // total below.
      if (host == vmHosts.end()) continue;
      record r = procRecord("vm", "macos.vm.name", vm.name, "macos.vm.app", vm.app);
      r.metrics.reserve(5);
      r.add("macos.vm.memory.footprint_bytes", static_cast<double>(host->second->footprint));
      if (auto d = std::find_if(vmIncrease.begin(), vmIncrease.end(), byKey); d != vmIncrease.end()) {
        r.add("macos.vm.cpu.total_cores", round5(procCores(d->second.user + d->second.system, span)));
        r.add("macos.vm.io.read_bytes_per_sec", round3(static_cast<double>(d->second.readBytes) / span));
        r.add("macos.vm.io.write_bytes_per_sec", round3(static_cast<double>(d->second.writeBytes) / span));
        if (cur.energy) r.add("macos.vm.cpu.power_watts", round3(static_cast<double>(d->second.energy) / 1e9 / span));
      }
      out.push_back(std::move(r));
    }
  }
  record totals{"processes", {}, {}};
  totals.metrics.reserve(5);
  // Counts every listed process; the totals for threads and simulators cover only the readable
  // ones.
  totals.add("macos.processes.total", static_cast<double>(cur.listed));
  totals.add("macos.processes.readable", static_cast<double>(cur.processes.size()));
  totals.add("macos.processes.vms", static_cast<double>(cur.vms.size()));
  totals.add("macos.processes.simulators", static_cast<double>(simulators));
  totals.add("macos.processes.threads", static_cast<double>(threads));
  out.push_back(std::move(totals));
  return out;
}

std::vector<record> processReadings::read(procSample s) {
  if (s.listed == 0) {
    if (!failed_) {
      logger().Warn().Printf("macos_processes: the process table cannot be listed; readings are skipped until it can");
      failed_ = true;
    }
    // The failed sample is dropped and the last listed one kept, so the next good reading covers
    // the whole gap.
    return {};
  }
  failed_ = false;
  if (!prev_) {
    prev_ = std::move(s);
    return {};
  }
  // Must run before the sample replaces the previous one, as the tracker needs the same pair as
  // the records.
  if (busy_ && o_.Events) {
    const pipeline::Time at = s.at.Time();
    for (const auto& m : busy_->step(*prev_, s))
      emitAcked(o_.Events.get(), at, false, [&m](core::jsonx::Writer& w) { m.write(w); }, nullptr, "");
  }
  auto out = processRecords(o_, *prev_, s, scratch_);
  // Frees the older sample only now that the records are built; pointers left in the scratch are
  // stale until the next call rebuilds them.
  prev_ = std::move(s);
  return out;
}

std::shared_ptr<Input> newProcessesInput(ProcessesOptions options, std::shared_ptr<processSampler> sampler,
                                         const core::Clock* clock) {
  // These parts are taken from the options before they are moved into the readings further down.
  auto fields = options.Fields ? options.Fields->Clone() : std::make_shared<EventFields>();
  EventAnnotations annotations = options.Annotations;
  const core::Duration interval = options.Interval;
  std::unique_ptr<busyTracker> busy;
  if (options.Busy && options.Events) {
    BusyOptions b = *options.Busy;
    // The input's own interval replaces whatever the caller set, so that maxSilence fits the real
    // sampling.
    b.interval = interval;
    busy = std::make_unique<busyTracker>(b, options.VMs,
                                         [sampler](const procKey& k) { return sampler->detail(k); });
  }
  auto readings = std::make_shared<processReadings>(std::move(options), std::move(busy));
  return std::make_shared<batchInput>(
      "macos-processes", std::move(annotations), interval, std::move(fields),
      [readings, sampler](const core::Context&, const Instant& at) { return readings->read(sampler->sample(at)); },
      nullptr, clock);
}

core::Result<std::shared_ptr<Input>> NewProcessesInput(ProcessesOptions options) {
  // Checked before the platform, so a missing interval gives the same error everywhere.
  if (options.Interval <= core::Duration::zero()) return core::Fail("macos: the processes input needs an interval");
  if (!PlatformSupported()) return core::Fail(ErrUnsupported);
  auto sampler = platformProcessSampler();
  if (!sampler) return core::Fail(ErrUnsupported);
  return newProcessesInput(std::move(options), std::move(sampler));
}

}  // namespace quorvand::pipeline::input::macos
