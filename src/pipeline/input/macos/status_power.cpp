// Battery, power state and security posture readings of the status input.
#include <chrono>
#include <cmath>
#include <limits>

#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/status_readings.h"

// File-local helpers get a name of their own when files are compiled
// together as one unit.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr double kStatusNaN = std::numeric_limits<double>::quiet_NaN();

// The platform's "unknown" time remaining, and anything above it.
constexpr int64_t kUnknownMinutes = 65535;

// A discharge this strong while on the adapter means the adapter cannot
// keep up with the machine.
constexpr double kAdapterShortfallWatts = -2;

constexpr std::string_view kPostureSettings[] = {
    "filevault",        "sip",          "gatekeeper",     "firewall",        "firewall_stealth",
    "mdm_enrolled",     "dep_enrolled", "remote_login",   "screen_sharing",  "file_sharing",
    "guest_account",    "auto_login",   "activation_lock", "local_admins",   "sudo_log_allowed",
    "screen_lock_enforced", "screen_lock_delay_sec", "screen_saver_idle_sec",
};

double d64(int64_t v) { return static_cast<double>(v); }

double yesNo(int64_t v) { return v > 0 ? 1 : 0; }

// Hours from `from` to `to`, never negative.
double hoursSince(core::WallTime from, core::WallTime to) {
  const double h = std::chrono::duration<double, std::ratio<3600>>(wallSince(from, to)).count();
  return h < 0 ? 0 : h;
}

// The energy mode, or nothing when unknown. The high-power test comes
// before the zero tests: a Mac in high-power mode may report low-power off.
std::optional<double> energyMode(const powerStateReading& p) {
  if (p.lowPowerMode == 1) return 1;
  if (p.lowPowerMode == 2) return 2;
  if (p.highPowerMode == 1) return 2;
  if (p.lowPowerMode == 0 || p.highPowerMode == 0) return 0;
  return std::nullopt;
}

// Truncated toward zero; a value that is not a number, or that no 64-bit
// integer holds, is written as null.
void writePostureValue(core::jsonx::Writer& w, double v) {
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  const double t = std::trunc(v);
  if (std::isfinite(t) && t >= -kInt64Bound && t < kInt64Bound) {
    w.Int(static_cast<int64_t>(t));
  } else {
    w.Null();
  }
}

}}  // namespace

core::Duration wallSince(core::WallTime from, core::WallTime to) {
  const int64_t a = std::chrono::duration_cast<core::Duration>(to.time_since_epoch()).count();
  const int64_t b = std::chrono::duration_cast<core::Duration>(from.time_since_epoch()).count();
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) d = a > b ? INT64_MAX : INT64_MIN;
  return core::Duration(d);
}

std::optional<core::WallTime> wallFromUnixSeconds(int64_t s) {
  constexpr int64_t kBound = 9'000'000'000;  // INT64_MAX nanoseconds is about 9.2e9 s
  if (s < -kBound || s > kBound) return std::nullopt;
  return core::WallTime{std::chrono::seconds(s)};
}

record batteryRecord(const batteryReading& b) {
  record r{"battery", {}, {}};
  if (b.max > 0) r.add("macos.battery.charge_percent", round3(d64(b.current) * 100 / d64(b.max)));
  if (b.design > 0 && b.rawMax > 0) r.add("macos.battery.health_percent", round3(d64(b.rawMax) * 100 / d64(b.design)));
  if (b.cycles >= 0) r.add("macos.battery.cycle_count", d64(b.cycles));
  r.add("macos.battery.design_capacity_mah", b.design > 0 ? d64(b.design) : kStatusNaN);
  r.add("macos.battery.max_capacity_mah", b.rawMax > 0 ? d64(b.rawMax) : kStatusNaN);
  if (b.temperature > 0) r.add("macos.battery.temperature_celsius", round3(d64(b.temperature) / 100));
  r.add("macos.battery.charging", boolValue(b.charging));
  r.add("macos.battery.external_power", boolValue(b.external));
  if (b.voltage > 0) r.add("macos.battery.voltage_v", round3(d64(b.voltage) / 1000));
  if (b.amperageOK && b.voltage > 0) {
    const double watts = d64(b.voltage) * d64(b.amperage) / 1'000'000;
    r.add("macos.battery.power_watts", round3(watts));
    r.add("macos.battery.discharging_on_adapter", boolValue(b.external && watts < kAdapterShortfallWatts));
  }
  if (b.external && b.adapterWatts > 0) r.add("macos.battery.adapter_watts", d64(b.adapterWatts));
  if (b.external && b.inputMilliwattsOK && b.inputMilliwatts >= 0) {
    r.add("macos.battery.adapter_input_watts", round3(d64(b.inputMilliwatts) / 1000));
  }
  if (b.external && !b.charging && b.notChargingOK) r.add("macos.battery.not_charging_reason", d64(b.notCharging));
  if (b.timeRemaining >= 0 && b.timeRemaining < kUnknownMinutes && (b.charging || !b.external)) {
    r.add("macos.battery.time_remaining_min", d64(b.timeRemaining));
  }
  return r;
}

record powerStateRecord(const powerStateReading& p, double closedOnBatterySec) {
  record r{"power_state", {}, {}};
  if (p.lidClosed >= 0) r.add("macos.power_state.lid_closed", yesNo(p.lidClosed));
  if (p.systemSleepPrevented >= 0) r.add("macos.power_state.system_sleep_prevented", yesNo(p.systemSleepPrevented));
  if (p.displaySleepPrevented >= 0) {
    r.add("macos.power_state.display_sleep_prevented", yesNo(p.displaySleepPrevented));
  }
  if (p.sleepDisabled >= 0) r.add("macos.power_state.sleep_disabled", yesNo(p.sleepDisabled));
  if (closedOnBatterySec >= 0) r.add("macos.power_state.closed_on_battery_sec", std::round(closedOnBatterySec));
  if (auto m = energyMode(p)) r.add("macos.power_state.energy_mode", *m);
  return r;
}

double status::closedOnBattery(core::WallTime now, int64_t lid, int onBattery) {
  const std::optional<core::WallTime> prev = lastRead_;
  lastRead_ = now;
  if (lid < 0 || onBattery < 0) {
    closedSince_.reset();
    return -1;
  }
  if (lid == 0 || onBattery == 0) {
    closedSince_.reset();
    return 0;
  }
  // A gap in the readings (the agent stopped, the Mac slept) means nobody
  // saw the lid in between: the clock starts again.
  if (!closedSince_ || !prev || now - *prev > 2 * o_.Interval) closedSince_ = now;
  const double s = std::chrono::duration<double>(now - *closedSince_).count();
  return s < 0 ? 0 : s;
}

std::span<const std::string_view> postureSettings() { return kPostureSettings; }

record postureRecord(core::WallTime now, const postureReading& p) {
  record r{"posture", {}, {}};
  std::string name;
  for (std::string_view s : kPostureSettings) {
    auto it = p.settings.find(s);
    if (it == p.settings.end()) continue;
    name.assign("macos.posture.").append(s);
    r.add(name, it->second);
  }
  if (p.xprotect.version > 0) {
    r.add("macos.posture.xprotect_version", d64(p.xprotect.version));
    if (p.xprotect.installed != core::WallTime{}) {
      r.add("macos.posture.xprotect_age_days", round3(hoursSince(p.xprotect.installed, now) / 24));
    }
  }
  return r;
}

hostDocument postureChangeDocument(std::string setting, double value, double previous) {
  return [setting = std::move(setting), value, previous](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("posture_change").Key("setting").String(setting).Key("value");
    writePostureValue(w, value);
    w.Key("previous");
    writePostureValue(w, previous);
    w.EndObject();
  };
}

void status::readPosture(const Instant& now, const postureReading& p) {
  posture_ = p;
  if (!postureSeen_) postureSeen_.emplace();
  for (std::string_view s : kPostureSettings) {
    auto it = p.settings.find(s);
    if (it == p.settings.end()) continue;
    const double v = it->second;
    auto seen = postureSeen_->find(s);
    if (seen != postureSeen_->end()) {
      // NaN on either side never compares equal, so it counts as a change.
      if (!(seen->second == v)) {
        emit(o_.Events.get(), now.Time(), postureChangeDocument(std::string(s), v, seen->second));
      }
      seen->second = v;
    } else {
      postureSeen_->emplace(std::string(s), v);
    }
  }
}

}  // namespace quorvand::pipeline::input::macos
