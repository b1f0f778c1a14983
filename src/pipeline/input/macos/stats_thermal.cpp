// Thermal records: the system's pressure level, a temperature summary per
// sensor group and one record per fan. Levels of the current sample only.
#include <algorithm>
#include <cmath>
#include <string>

#include "pipeline/input/macos/stats_sample.h"

namespace quorvand::pipeline::input::macos {

const std::map<std::string, std::string, std::less<>>& sensorGroups() {
  static const std::map<std::string, std::string, std::less<>> kGroups{
      {"Tp", "cpu"}, {"Te", "cpu"}, {"Tg", "gpu"}, {"Tm", "memory"}, {"TH", "storage"}, {"TB", "battery"},
  };
  return kGroups;
}

// A sensor that reads 0 is one the SMC lists but does not drive; one above
// 150 °C is a decoding or wiring fault, never a real part's temperature.
bool plausibleCelsius(double t) { return t > 1 && t <= 150; }

std::vector<record> thermalRecords(int64_t pressure, const smcReading& smc) {
  std::vector<record> out;
  if (pressure >= 0) {
    record r{"thermal", {}, {}};
    r.add("macos.thermal.pressure_level", static_cast<double>(pressure));
    out.push_back(std::move(r));
  }
  for (const auto& [group, values] : smc.sensors) {
    double max = 0, sum = 0;
    int n = 0;
    for (double t : values) {
      if (!plausibleCelsius(t)) continue;
      max = n == 0 ? t : std::max(max, t);
      sum += t;
      n++;
    }
    if (n == 0) continue;
    record r{"temperature", {{"macos.sensor.group", group}}, {}};
    r.add("macos.temperature.max_celsius", round3(max));
    r.add("macos.temperature.avg_celsius", round3(sum / n));
    r.add("macos.temperature.sensors", n);
    out.push_back(std::move(r));
  }
  for (const auto& f : smc.fans) {
    if (std::isnan(f.rpm)) continue;
    record r{"fan", {{"macos.fan.id", std::to_string(f.id)}}, {}};
    r.add("macos.fan.rpm", std::round(f.rpm));
    r.add("macos.fan.target_rpm", std::round(f.target));
    r.add("macos.fan.min_rpm", std::round(f.minimum));
    r.add("macos.fan.max_rpm", std::round(f.maximum));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorvand::pipeline::input::macos
