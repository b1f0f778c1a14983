// Power records: IOReport energy channels turned into average watts per
// component, per die when the machine has more than one.
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/text/numbers.h"
#include "pipeline/input/macos/stats_sample.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// Joules of one kind, with whether any channel added to it.
struct energyTotal {
  // A channel that reported 0 J must give 0 W, while a kind with no channel gives NaN; the sum
  // alone can't tell the two apart, so `seen` is kept beside it.
  double joules = 0;
  bool seen = false;
  void add(double j) {
    joules += j;
    seen = true;
  }
};

}}  // namespace

bool cpuEnergyChannel(std::string_view name) { return name == "CPU Energy" || name.ends_with("_CPU Energy"); }

// Strips the name down to its bare unit, then compares it whole: "DIE_2_DISPEXT1_3" loses
// "DIE_2_", then "_3", then "1", and "DISPEXT" is display. An empty result means the channel is no
// rail.
std::string railOf(std::string_view name) {
  if (name.starts_with("DIE_")) {
    // The search starts behind the "_" of "DIE_" itself, so a bare "DIE_2" finds none and has no
    // rail.
    const size_t p = name.find('_', 4);
    if (p == std::string_view::npos) return {};
    name.remove_prefix(p + 1);
  }
  if (const size_t p = name.rfind('_'); p != std::string_view::npos) {
    // What follows the last "_" has to be a number; "DISP_X" is refused here rather than cut to
    // "DISP".
    if (!core::text::ParseInt64(name.substr(p + 1))) return {};
    name = name.substr(0, p);
  }
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  if (name == "AVE" || name == "ISP" || name == "MSR") return "media";
  if (name == "DCS" || name == "AMCC") return "memory_controller";
  if (name == "FAB") return "fabric";
  if (name == "DISP" || name == "DISPEXT") return "display";
  return {};
}

int dieOfPrefix(std::string_view name) {
  if (!name.starts_with("DIE_")) return 0;
  name.remove_prefix(4);
  // Without a second "_" the rest of the name is taken, so "DIE_2" is die 2.
  const auto n = core::text::ParseInt64(name.substr(0, name.find('_')));
  // The range is tested before the cast to int; text that is no number, or one too large, counts
  // as die 0.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*n);
}

int dieOfSuffix(std::string_view name) {
  const size_t p = name.rfind('_');
  if (p == std::string_view::npos) return 0;
  const auto n = core::text::ParseInt64(name.substr(p + 1));
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*n);
}

std::vector<record> powerRecords(const std::vector<ioreportChannel>& channels, double channelSeconds,
                                 double systemWatts) {
  energyTotal cpu, gpu, ane, dram;
  std::map<std::string, double> rails;
  std::map<int, parts> dies;
  // Guards the division in `watts`: with no positive interval nothing is gathered, so every
  // component stays NaN and only the system's draw can still make a record.
  if (channelSeconds > 0) {
    for (const auto& c : channels) {
      if (!c.energy) continue;
      // Rails are tried first and their joules go to `rails` alone; they never reach a die.
      if (std::string rail = railOf(c.name); !rail.empty()) {
        rails[rail] += c.joules;
      } else if (c.name == "GPU Energy") {
        gpu.add(c.joules);
      } else if (cpuEnergyChannel(c.name)) {
        cpu.add(c.joules);
        // The lookup creates the die's entry. Only CPU, ANE and DRAM channels do this, so they
        // alone decide how many dies there are.
        parts& d = dies[dieOfPrefix(c.name)];
        d.cpu += c.joules;
        d.haveCPU = true;
      } else if (c.name.starts_with("ANE")) {
        ane.add(c.joules);
        parts& d = dies[dieOfSuffix(c.name)];
        d.ane += c.joules;
        d.haveANE = true;
      } else if (c.name.starts_with("DRAM")) {
        dram.add(c.joules);
        parts& d = dies[dieOfSuffix(c.name)];
        d.dram += c.joules;
        d.haveDRAM = true;
      }
    }
  }
  if (!cpu.seen && !gpu.seen && !ane.seen && !dram.seen && rails.empty() && std::isnan(systemWatts)) return {};

  auto watts = [&](double joules) { return round3(joules / channelSeconds); };
  auto of = [&](const energyTotal& t) { return t.seen ? watts(t.joules) : kStatsNoValue; };
  std::vector<record> out;
  record r{"power", {}, {}};
  r.add("macos.power.cpu_watts", of(cpu));
  r.add("macos.power.gpu_watts", of(gpu));
  r.add("macos.power.ane_watts", of(ane));
  r.add("macos.power.dram_watts", of(dram));
  // A kind without channels adds 0 here, and the loop below adds the rails that were found.
  double all = cpu.joules + gpu.joules + ane.joules + dram.joules;
  static constexpr std::array<std::string_view, 4> kRails{"memory_controller", "fabric", "display", "media"};
  for (std::string_view rail : kRails) {
    auto it = rails.find(std::string(rail));
    if (it != rails.end()) all += it->second;
    r.add("macos.power." + std::string(rail) + "_watts", it != rails.end() ? watts(it->second) : kStatsNoValue);
  }
  // Without CPU energy the sum would lack a main part, so the total is NaN even when other
  // components are known.
  r.add("macos.power.total_watts", cpu.seen ? watts(all) : kStatsNoValue);
  r.add("macos.power.system_watts", round3(systemWatts));
  out.push_back(std::move(r));

  // The joules gathered here are already in the "power" totals; these records split them by die,
  // in ascending die number.
  if (dies.size() >= 2) {
    for (const auto& [die, p] : dies) {
      record d{"power_die", {{"macos.power.die", std::to_string(die)}}, {}};
      d.add("macos.power_die.cpu_watts", p.haveCPU ? watts(p.cpu) : kStatsNoValue);
      d.add("macos.power_die.ane_watts", p.haveANE ? watts(p.ane) : kStatsNoValue);
      d.add("macos.power_die.dram_watts", p.haveDRAM ? watts(p.dram) : kStatsNoValue);
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace quorvand::pipeline::input::macos
