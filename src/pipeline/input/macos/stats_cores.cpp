// Processor cores and clusters: per-CPU busy shares from tick counters, and
// the cluster readings of IOReport residency and energy channels.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/text/numbers.h"
#include "pipeline/input/macos/stats_sample.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// Residency in these states counts towards the total time but not the active time; names are
// compared whole, so any other spelling counts as active.
bool idleState(std::string_view state) { return state == "IDLE" || state == "DOWN" || state == "OFF"; }

bool decimalDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entry at index i of freqs, when i is one.
std::optional<double> frequencyAt(const std::vector<double>& freqs, std::optional<int64_t> i) {
  // An index equal to the size is already outside: a table of 5 entries answers for 0 to 4 and
  // gives nothing for 5.
  if (!i || *i < 0 || static_cast<uint64_t>(*i) >= freqs.size()) return std::nullopt;
  return freqs[static_cast<size_t>(*i)];
}

}}  // namespace

// A counter that wrapped between the samples still gives the right distance: from 4294967290 to 10
// is 16 ticks.
coreTicks coreTicks::sub(const coreTicks& earlier) const {
  // Unsigned arithmetic is modulo 2^32 by definition.
  return coreTicks{static_cast<uint32_t>(user - earlier.user), static_cast<uint32_t>(system - earlier.system),
                   static_cast<uint32_t>(idle - earlier.idle), static_cast<uint32_t>(nice - earlier.nice)};
}

// Shares are parts of all ticks that passed, with nice ticks counted as user time. From {0, 0, 0,
// 0} to {30, 0, 10, 0} the total is 40 and user is 30 / 40 = 0.75. The sum is taken in double, so
// four large 32-bit distances cannot overflow it.
coreBusy busyOf(const coreTicks& prev, const coreTicks& cur) {
  const coreTicks d = cur.sub(prev);
  const double user = d.user, system = d.system, idle = d.idle, nice = d.nice;
  const double total = user + system + idle + nice;
  // No tick passed between the samples, so there is no share to divide out; ok = false tells
  // coreRecords to leave the CPU out.
  if (total <= 0) return coreBusy{0, 0, false};
  return coreBusy{(user + nice) / total, system / total, true};
}

// Gives the per-core records together with the unrounded shares by CPU number, which
// clusterRecords later adds up. The position in the tick lists is the CPU number, and where the
// lists differ in length only the positions found in both are compared.
std::pair<std::vector<record>, std::map<int, coreBusy>> coreRecords(const coreTopology& topology,
                                                                    const std::vector<coreTicks>& prev,
                                                                    const std::vector<coreTicks>& cur) {
  std::pair<std::vector<record>, std::map<int, coreBusy>> out;
  const size_t n = std::min(prev.size(), cur.size());
  for (size_t i = 0; i < n; i++) {
    const coreBusy b = busyOf(prev[i], cur[i]);
    if (!b.ok) continue;
    const int cpu = static_cast<int>(i);
    out.second[cpu] = b;
    record r{"cpu_core", {{"macos.cpu.core", std::to_string(i)}}, {}};
    // A CPU the topology does not list still gets its record, only without the cluster and type
    // dimensions.
    if (auto it = topology.byCPU.find(cpu); it != topology.byCPU.end()) {
      r.dims.push_back({"macos.cpu.cluster", it->second.cluster});
      r.dims.push_back({"macos.cpu.type", it->second.tier});
    }
    r.add("macos.cpu.user_percent", round3(100 * b.user));
    r.add("macos.cpu.system_percent", round3(100 * b.system));
    // Rounded from the exact sum, so it can differ in the last digit from the two rounded values
    // above added together.
    r.add("macos.cpu.total_percent", round3(100 * (b.user + b.system)));
    out.first.push_back(std::move(r));
  }
  return out;
}

// Maps a channel with "CPM" in its name to the matching "CPU" name and flags it: "PCPM" gives
// {"PCPU", true}, while "PCPU" comes back unchanged with false. clusterRecords files flagged
// channels as delivered and the others as requested.
std::pair<std::string, bool> clusterOfChannel(std::string_view name) {
  const size_t p = name.find("CPM");
  if (p == std::string_view::npos) return {std::string(name), false};
  std::string cluster(name);
  cluster.replace(p, 3, "CPU");
  return {std::move(cluster), true};
}

// Splits a name into an optional die prefix, a capital letter before "ACC", and trailing digits.
// "DIE_0_PACC1" gives prefix "DIE_0_", kind 'P' and digits "1"; anything left over after the
// digits makes the whole name invalid.
std::optional<accName> accCluster(std::string_view name) {
  accName out;
  if (name.starts_with("DIE_")) {
    const size_t end = name.find('_', 4);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view die = name.substr(4, end - 4);
    if (!core::text::ParseInt64(die)) return std::nullopt;
    out.prefix = "DIE_" + std::string(die) + "_";
    name.remove_prefix(end + 1);
  }
  // The length test must come first, because the checks after it read the first four characters.
  if (name.size() < 4 || name[0] < 'A' || name[0] > 'Z' || name.substr(1, 3) != "ACC") return std::nullopt;
  const std::string_view digits = name.substr(4);
  if (!digits.empty() && !decimalDigits(digits)) return std::nullopt;
  out.kind = name[0];
  // A lone "0" is dropped, so "EACC0" and "EACC" end up as the same cluster; other digits are kept
  // as written.
  if (digits != "0") out.digits = std::string(digits);
  return out;
}

// Turns an energy channel's name into the cluster's name: "EACC0_CPU" gives "ECPU" and
// "DIE_1_PACC1_CPU" gives "DIE_1_PCPU1". An empty result means that the channel belongs to no CPU
// cluster.
std::string clusterOfEnergy(std::string_view name) {
  constexpr std::string_view kSuffix = "_CPU";
  if (!name.ends_with(kSuffix)) return {};
  auto acc = accCluster(name.substr(0, name.size() - kSuffix.size()));
  if (!acc || (acc->kind != 'E' && acc->kind != 'P')) return {};
  return acc->prefix + acc->kind + "CPU" + acc->digits;
}

// The digits between "V" and the next "P" are an index into the table, so "V3P1" looks up
// freqs[3]. The returned function owns its copy of the table and can outlive the caller's.
stateFrequency cpuState(std::vector<double> freqs) {
  return [freqs = std::move(freqs)](std::string_view state) -> std::optional<double> {
    if (!state.starts_with("V")) return std::nullopt;
    const size_t p = state.find('P', 1);
    if (p == std::string_view::npos) return std::nullopt;
    return frequencyAt(freqs, core::text::ParseInt64(state.substr(1, p - 1)));
  };
}

stateFrequency gpuState(std::vector<double> freqs) {
  return [freqs = std::move(freqs)](std::string_view state) -> std::optional<double> {
    if (!state.starts_with("P")) return std::nullopt;
    const auto i = core::text::ParseInt64(state.substr(1));
    // P0 is the GPU's own idle-ish state: it never counts as a frequency.
    if (!i || *i < 1) return std::nullopt;
    // Unlike cpuState, an entry that is zero or negative is refused here, which makes residencyMHz
    // count that state as unknown.
    auto f = frequencyAt(freqs, i);
    if (!f || !(*f > 0)) return std::nullopt;
    return f;
  };
}

// Averages the frequencies of the active states, weighted by residency. With IDLE 50, a 1000 MHz
// state 30 and a 2000 MHz state 20, the active part is 50 of 100, so the share is 0.5 and the
// frequency is 70000 / 50 = 1400 MHz.
residencyResult residencyMHz(const std::vector<ioreportState>& states, const stateFrequency& freq) {
  double total = 0, active = 0, weighted = 0, unknown = 0;
  for (const auto& s : states) {
    const double r = static_cast<double>(s.residency);
    total += r;
    if (idleState(s.name)) continue;
    active += r;
    if (auto f = freq(s.name)) {
      weighted += *f * r;
    } else {
      unknown += r;
    }
  }
  // Covers an empty state list as well as one whose residencies are all zero.
  if (total <= 0) return residencyResult{0, 0, false};
  // One active state without a known frequency would skew the average, so the frequency is
  // withheld while the active share, which does not depend on it, is still given. A wholly idle
  // channel lands here too, with a share of 0.
  if (active <= 0 || unknown != 0) return residencyResult{kStatsNoValue, active / total, true};
  return residencyResult{weighted / active, active / total, true};
}

residencyResult gpuFrequency(const frequencyTables& tables, const std::vector<ioreportChannel>& channels) {
  for (const auto& c : channels) {
    if (!c.energy && c.name == "GPUPH") return residencyMHz(c.states, gpuState(tables.gpu));
  }
  return residencyResult{0, 0, false};
}

// Works in two passes: the channels are first gathered into readings by cluster name, then each
// cluster of the topology gets one record. Readings for a cluster the topology lacks are therefore
// dropped, and a cluster without readings still reports its core count.
std::vector<record> clusterRecords(const statsStatic& facts, const std::vector<ioreportChannel>& channels,
                                   double channelSeconds, const std::map<int, coreBusy>& busy) {
  const auto& clusters = facts.topology.clusters;
  // Decided over all channels beforehand, so that the plain-name fallback below cannot add a
  // second energy source to clusters already served by mapped names.
  const bool energyMapped = std::any_of(channels.begin(), channels.end(), [](const ioreportChannel& c) {
    return c.energy && !clusterOfEnergy(c.name).empty();
  });

  std::map<std::string, reading, std::less<>> readings;
  for (const auto& c : channels) {
    if (c.energy) {
      std::string cluster = clusterOfEnergy(c.name);
      // Older chips name their energy channels after the clusters.
      if (cluster.empty() && !energyMapped && clusters.contains(c.name)) cluster = c.name;
      if (cluster.empty()) continue;
      reading& r = readings[cluster];
      // Channels that map to the same cluster add up. haveJoules tells a cluster that used 0
      // joules from one that has no energy channel.
      r.joules += c.joules;
      r.haveJoules = true;
      continue;
    }
    if (c.name.find("CPU") == std::string::npos && c.name.find("CPM") == std::string::npos) continue;
    auto [cluster, delivered] = clusterOfChannel(c.name);
    if (delivered) {
      // State lists replace rather than add: if two channels resolve to the same cluster, the
      // later one wins.
      readings[cluster].delivered = c.states;
    } else {
      readings[c.name].requested = c.states;
    }
  }

  // Static so that the reference taken in the loop can stand for a missing table without a copy or
  // a dangling object.
  static const std::vector<double> kNoFrequencies;
  std::vector<record> out;
  out.reserve(clusters.size());
  for (const auto& [name, info] : clusters) {
    record r{"cpu_cluster", {{"macos.cpu.cluster", name}, {"macos.cpu.type", info.tier}}, {}};
    r.add("macos.cpu_cluster.cores", static_cast<double>(info.cpus.size()));
    double total = 0;
    bool anyBusy = false;
    for (int cpu : info.cpus) {
      if (auto it = busy.find(cpu); it != busy.end()) {
        total += it->second.user + it->second.system;
        anyBusy = true;
      }
    }
    // A number of busy cores, not a percentage: two CPUs at 0.75 and 0.5 give 1.25. CPUs without a
    // share are passed over, and if none has one the metric is left out.
    if (anyBusy) r.add("macos.cpu_cluster.total_cores", round5(total));

    auto ft = facts.tables.clusters.find(name);
    const std::vector<double>& freqs = ft != facts.tables.clusters.end() ? ft->second : kNoFrequencies;
    if (auto rd = readings.find(name); rd != readings.end()) {
      const stateFrequency fn = cpuState(freqs);
      if (auto req = residencyMHz(rd->second.requested, fn); req.ok) {
        r.add("macos.cpu_cluster.active_percent", round3(100 * req.active));
        r.add("macos.cpu_cluster.requested_mhz", std::round(req.mhz));
      }
      if (auto del = residencyMHz(rd->second.delivered, fn); del.ok) {
        r.add("macos.cpu_cluster.delivered_mhz", std::round(del.mhz));
      }
      // Joules over seconds are watts, so 6 J in 2 s is 3 W; a span of zero is kept out of the
      // division.
      if (rd->second.haveJoules && channelSeconds > 0) {
        r.add("macos.cpu_cluster.power_watts", round3(rd->second.joules / channelSeconds));
      }
    }
    // max_element of an empty table returns its end, which must not be dereferenced.
    if (!freqs.empty()) r.add("macos.cpu_cluster.max_mhz", std::round(*std::max_element(freqs.begin(), freqs.end())));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorvand::pipeline::input::macos
