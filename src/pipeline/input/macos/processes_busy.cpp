// The busy-process tracker of the processes input.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/processes_input.h"

namespace quorvand::pipeline::input::macos {
namespace {

constexpr std::string_view kBusyVMHostName = "com.apple.Virtualization.VirtualMachine";

double busySeconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds, halves away from zero.
int64_t busyRoundSeconds(core::Duration d) { return static_cast<int64_t>(std::llround(busySeconds(d))); }

// Orders by pid, then by start for a reused pid. Being total, it gives events and ties the same
// order however the run maps iterate.
struct byPid {
  bool operator()(const procKey& a, const procKey& b) const {
    if (a.pid != b.pid) return a.pid < b.pid;
    return a.start < b.start;
  }
};

}  // namespace

// Texts, counts and flags that may be unknown are left out when empty, zero or false; the uid, the
// duration and the two core figures are written even when zero.
void busyProcessEvent::write(core::jsonx::Writer& w) const {
  w.BeginObject();
  w.Key("event").String("busy_process");
  w.Key("state").String(state);
  w.Key("pid").Int(pid);
  w.Key("name").String(name);
  if (!path.empty()) w.Key("path").String(path);
  w.Key("user").String(user);
  w.Key("uid").Int(uid);
  if (!processStartTime.empty()) w.Key("process_start_time").String(processStartTime);
  w.Key("busy_since").String(busySince);
  w.Key("duration_sec").Int(durationSec);
  w.Key("cpu_cores_avg").Double(cpuCoresAvg);
  w.Key("cpu_cores_peak").Double(cpuCoresPeak);
  if (threads != 0) w.Key("threads").Uint(threads);
  if (memoryFootprintBytes != 0) w.Key("memory_footprint_bytes").Uint(memoryFootprintBytes);
  if (exited) w.Key("exited").Bool(true);
  if (!execName.empty()) w.Key("exec_name").String(execName);
  if (yielded) w.Key("yielded").Bool(true);
  w.Key("max_silence_sec").Int(maxSilenceSec);
  w.EndObject();
}

// Describes the run up to its last busy reading (until), not up to now, so the quiet readings that
// end an episode do not lengthen it or lower its average.
busyProcessEvent busyRun::event(const procKey& key, std::string_view state) const {
  busyProcessEvent e;
  e.state = std::string(state);
  e.pid = key.pid;
  e.name = name;
  e.path = detail.path;
  e.user = detail.user;
  e.uid = detail.uid;
  if (detail.start != core::WallTime{})
    e.processStartTime = eventTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(detail.start));
  e.busySince = eventTime(since.Time());
  const core::Duration d = until.wall - since.wall;
  e.durationSec = d > core::Duration::zero() ? busyRoundSeconds(d) : 0;
  // Time without a usable CPU figure is taken out of the average. Three busy readings of 30 s at
  // 1.5 cores with one such gap among them give 135 / (120 - 30) = 1.5, not 1.125.
  const double divisor = busySeconds(d) - gapThen;
  e.cpuCoresAvg = (d > core::Duration::zero() && divisor > 0) ? round5(cpuThen / divisor) : 0;
  e.cpuCoresPeak = round5(peak);
  return e;
}

// Finds the announced run with the fewest cores at its last measured reading, ties going to the
// lower pid; empty when every run is unannounced or excluded.
std::optional<procKey> quietestEpisode(const busyRuns& runs, const std::function<bool(const procKey&)>& excluded) {
  std::optional<procKey> best;
  double bestLast = 0;
  for (const auto& [k, r] : runs) {
    if (!r.announced() || excluded(k)) continue;
    if (!best || r.last < bestLast || (r.last == bestLast && byPid{}(k, *best))) {
      best = k;
      bestLast = r.last;
    }
  }
  return best;
}

// Rebuilds the runs from two samples in a fixed order: measure each process, end lost episodes,
// fill or take over slots, then repeat overdue ones. Ends come first so that their slots are free
// in the same reading.
std::vector<busyProcessEvent> busyTracker::step(const procSample& prev, const procSample& cur) {
  const double span = busySeconds(cur.at.wall - prev.at.wall);
  // The span divides the CPU time below; without a positive one the call returns before it changes
  // any state.
  if (!(span > 0)) return {};
  // Readings are numbered so that validAt, yieldedAt and swappedAt can be compared with the
  // current one; 0 in the last two means it never happened.
  reading_++;

  before_.reset(prev.processes);
  now_.reset(cur.processes);
  const procIndex& before = before_;
  const procIndex& now = now_;

  // Only runs put into seen live on; leaving one out is how a run is dropped. swapped holds
  // announced runs whose process now runs another program under the same key.
  busyRuns seen;
  busyRuns swapped;
  auto valid = [&](const procKey& k) {
    auto it = seen.find(k);
    return it != seen.end() && it->second.validAt == reading_;
  };
  for (const auto& p : cur.processes) {
    if (skipVMs_ && p.name == kBusyVMHostName) continue;
    std::optional<busyRun> run;
    if (auto it = runs_.find(p.key); it != runs_.end()) {
      if (it->second.image != p.image || it->second.name != p.name) {
        if (it->second.announced()) swapped.emplace(p.key, it->second);
      } else {
        // Copied, not moved: the ends below still read the old run from runs_.
        run = it->second;
      }
    }
    std::optional<uint64_t> increase;
    if (const procUsage* b = before.find(p.key)) {
      // The counters are unsigned, so one that went backwards would wrap to a huge increase; such
      // a reading counts as unknown instead.
      if (p.user >= b->user && p.system >= b->system) increase = (p.user - b->user) + (p.system - b->system);
    } else if (p.key.start > prev.abstime) {
      // A process started since the previous sample spent all its CPU time within this span. One
      // that is merely absent from that sample gets no figure, as its total may cover a longer
      // time.
      increase = p.user + p.system;
    }
    if (!increase) {
      // An unknown reading neither ends an announced episode nor resets its quiet count, so quiet,
      // unknown, quiet still ends it. An unannounced run is dropped and must start over.
      if (run && run->announced()) {
        run->gap += span;
        seen[p.key] = std::move(*run);
      }
      continue;
    }
    // Nanoseconds of CPU time over seconds of wall time: 60e9 ns in 30 s are 2 cores.
    const double cores = static_cast<double>(*increase) / 1e9 / span;
    if (cores < o_.Cores) {
      // Only an announced run survives a quiet reading, and only one in a row. Its CPU time goes
      // into cpu but not cpuThen, so it counts only if the run gets busy again.
      if (!run || !run->announced() || run->under == 1) continue;
      run->under = 1;
      run->validAt = reading_;
      run->cpu += cores * span;
      run->last = cores;
      seen[p.key] = std::move(*run);
      continue;
    }
    if (!run) {
      run.emplace();
      // The CPU time was spent since the previous sample, so the run begins there and its first
      // busy reading already covers a full span.
      run->since = prev.at;
      run->name = p.name;
      run->image = p.image;
    }
    run->over++;
    run->under = 0;
    run->validAt = reading_;
    run->cpu += cores * span;
    // until, cpuThen and gapThen are set together, so that event divides CPU time by the very
    // stretch it was spent in.
    run->until = cur.at;
    run->cpuThen = run->cpu;
    run->gapThen = run->gap;
    run->peak = std::max(run->peak, cores);
    run->last = cores;
    seen[p.key] = std::move(*run);
  }

  std::vector<busyProcessEvent> out;
  auto withProcess = [&](busyProcessEvent& e, const procKey& k) {
    if (const procUsage* c = now.find(k)) {
      e.threads = c->threads;
      e.memoryFootprintBytes = c->footprint;
    }
  };

  // Ends.
  std::set<procKey, byPid> ending;
  for (const auto& [k, r] : runs_)
    if (r.announced() && (!seen.contains(k) || swapped.contains(k))) ending.insert(k);
  for (const auto& k : ending) {
    busyProcessEvent e = runs_.at(k).event(k, "ended");
    const procUsage* c = now.find(k);
    if (swapped.contains(k) && c != nullptr) {
      // Threads and memory are left out here because they already belong to the new program.
      e.execName = c->name;
    } else if (c != nullptr) {
      withProcess(e, k);
    } else {
      e.exited = true;
    }
    out.push_back(std::move(e));
  }

  // Slots.
  int64_t active = 0;
  std::vector<procKey> candidates;
  for (const auto& [k, r] : seen) {
    if (r.announced())
      active++;
    else if (r.over >= 2)
      candidates.push_back(k);
  }
  // The busiest candidate gets the first chance at a slot.
  std::sort(candidates.begin(), candidates.end(), [&](const procKey& a, const procKey& b) {
    const double la = seen.at(a).last, lb = seen.at(b).last;
    if (la != lb) return la > lb;
    return byPid{}(a, b);
  });
  std::unordered_map<procKey, bool, procKeyHash> announcedNow;
  for (const auto& k : candidates) {
    busyRun& cand = seen.at(k);
    std::optional<procKey> victim;
    const bool free = active < o_.Processes;
    if (!free) {
      // Having lost its slot at the previous reading, a run may take a free one but not displace
      // another; this keeps two runs from trading places at every reading.
      if (cand.yieldedAt > 0 && reading_ - cand.yieldedAt <= 1) continue;
      victim = quietestEpisode(seen, [&](const procKey& v) {
        const busyRun& r = seen.at(v);
        return !valid(v) || r.under == 1 || announcedNow.contains(v) ||
               (r.swappedAt > 0 && reading_ - r.swappedAt <= 1);
      });
      // The victim may use at most half the candidate's cores: 4 displaces 2 but not 2.5. Later
      // candidates are no busier, so they would fail too and the loop ends.
      if (!victim || 2 * seen.at(*victim).last > cand.last) break;
    }
    // Looked up before the victim is touched: a failed lookup leaves its episode running, and the
    // candidate tries again at the next reading.
    auto detail = detail_ ? detail_(k) : std::nullopt;
    if (!detail) continue;
    if (!free) {
      busyRun& v = seen.at(*victim);
      busyProcessEvent e = v.event(*victim, "ended");
      withProcess(e, *victim);
      e.yielded = true;
      out.push_back(std::move(e));
      // Clearing sent makes the run unannounced, but it stays in seen with its start and totals
      // and can be announced again later.
      v.sent = core::WallTime{};
      v.yieldedAt = reading_;
      cand.swappedAt = reading_;
      active--;
    }
    cand.detail = std::move(*detail);
    cand.sent = cur.at.wall;
    busyProcessEvent e = cand.event(k, "started");
    withProcess(e, k);
    out.push_back(std::move(e));
    announcedNow[k] = true;
    active++;
  }

  // Repeats.
  std::set<procKey, byPid> due;
  // A repeat falling due at a quiet or unknown reading waits for the next busy one.
  for (const auto& [k, r] : seen)
    if (r.announced() && r.under == 0 && r.validAt == reading_ && !announcedNow.contains(k) &&
        cur.at.wall - r.sent >= o_.Every)
      due.insert(k);
  for (const auto& k : due) {
    busyRun& r = seen.at(k);
    r.sent = cur.at.wall;
    busyProcessEvent e = r.event(k, "busy");
    withProcess(e, k);
    out.push_back(std::move(e));
  }

  runs_ = std::move(seen);
  const int64_t silence = busyRoundSeconds(o_.maxSilence());
  for (auto& e : out) e.maxSilenceSec = silence;
  return out;
}

}  // namespace quorvand::pipeline::input::macos
