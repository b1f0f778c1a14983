// The launchd services and developer-tools readings of the status input.
#include <algorithm>

#include "core/jsonx/writer.h"
#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/status_readings.h"

// File-local helpers get a name of their own when files are compiled
// together as one unit.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// The body of a launchd event. exitCode only in "exited" events (also when
// 0); previousPID only when not 0.
hostDocument launchdDocument(std::string_view event, std::string label, int64_t pid, std::optional<int64_t> exitCode,
                             int64_t previousPID) {
  // The lambda owns its copies of both strings: it runs after this function has returned, when the
  // view behind event may no longer be valid.
  return [event = std::string(event), label = std::move(label), pid, exitCode, previousPID](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String(event).Key("label").String(label).Key("pid").Int(pid);
    if (exitCode) w.Key("exit_code").Int(*exitCode);
    if (previousPID != 0) w.Key("previous_pid").Int(previousPID);
    w.EndObject();
  };
}

double launchdNumber(int64_t v) { return static_cast<double>(v); }

}}  // namespace

// Events come from comparing this reading with the one kept in services_, so a label that
// services_ lacks yields a record but no event.
std::vector<record> status::launchdRecords(const Instant& now, const std::vector<launchdService>& services) {
  double running = 0, failed = 0;
  for (const auto& s : services) {
    if (s.running) {
      running++;
    } else if (s.status != 0) {
      // Only a service that is not running can count as failed; a running one with a nonzero
      // status from an earlier exit does not.
      failed++;
    }
  }
  std::vector<record> out;
  record total{"launchd", {}, {}};
  total.add("macos.launchd.services", static_cast<double>(services.size()));
  total.add("macos.launchd.running", running);
  total.add("macos.launchd.failed", failed);
  out.push_back(std::move(total));

  std::vector<launchdService> sorted = services;
  // Output follows label order, and equal labels keep their input order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const launchdService& a, const launchdService& b) { return a.label < b.label; });
  HostEvents* hub = o_.Events.get();
  for (const auto& s : sorted) {
    // The filters drop a service's record and events only. The totals above and the state saved
    // below still cover it.
    if (o_.LaunchdInclude && !o_.LaunchdInclude.Match(s.label)) continue;
    if (o_.LaunchdExclude && o_.LaunchdExclude.Match(s.label)) continue;
    bool restarted = false;
    if (auto it = services_.find(s.label); it != services_.end()) {
      const launchdService& was = it->second;
      if (!was.running && s.running) {
        emitAcked(hub, now.Time(), true, launchdDocument("started", s.label, s.pid, std::nullopt, 0), nullptr, "");
      } else if (was.running && !s.running) {
        // The pid comes from the previous reading, since that is the process that ended; the exit
        // code comes from the current one.
        emitAcked(hub, now.Time(), true, launchdDocument("exited", s.label, was.pid, s.status, 0), nullptr, "");
      } else if (was.running && s.running && was.pid != s.pid) {
        // Running in both readings under another pid: 410 then 522 gives pid 522 with previous_pid
        // 410. The restarts value is 1 for this reading only, however many restarts fell between
        // the two.
        restarted = true;
        emitAcked(hub, now.Time(), true, launchdDocument("restarted", s.label, s.pid, std::nullopt, was.pid), nullptr,
                  "");
      }
    }
    record r{"launchd_service", {{"macos.launchd.label", s.label}}, {}};
    r.add("macos.launchd.service.running", boolValue(s.running));
    r.add("macos.launchd.service.last_exit_code", launchdNumber(s.status));
    r.add("macos.launchd.service.restarts", boolValue(restarted));
    out.push_back(std::move(r));
  }

  // Replace the state only after the loop, which still needs the old entries. Clearing drops
  // labels that are gone, and for a duplicate label the last one wins.
  services_.clear();
  for (const auto& s : services) services_.insert_or_assign(s.label, s);
  return out;
}

std::vector<xcodeStorage> storageByUser(const std::vector<xcodeStorage>& rows) {
  std::vector<xcodeStorage> merged;
  // Maps a user to an index into merged, which stays valid when push_back reallocates.
  std::map<std::string, size_t, std::less<>> at;
  auto addTo = [](int64_t& into, int64_t v) {
    if (v < 0) return;
    // A negative size means no value, so it must not enter the sum: -1 then 500 gives 500, not
    // 499, and -1 twice stays -1.
    if (into < 0) into = 0;
    into += v;
  };
  for (const auto& r : rows) {
    auto [it, fresh] = at.try_emplace(r.user, merged.size());
    if (fresh) {
      merged.push_back(r);
      continue;
    }
    xcodeStorage& m = merged[it->second];
    addTo(m.derivedData, r.derivedData);
    addTo(m.simulatorData, r.simulatorData);
  }
  return merged;
}

std::vector<record> xcodeRecords(const xcodeReading& x) {
  std::vector<record> out;
  for (const auto& i : x.installs) {
    record r{"xcode", {{"macos.xcode.version", i.version}, {"macos.xcode.build", i.build}}, {}};
    r.add("macos.xcode.installed", 1);
    r.add("macos.xcode.selected", boolValue(i.selected));
    out.push_back(std::move(r));
  }
  for (const auto& s : storageByUser(x.storage)) {
    // With no install listed, a user's row is kept only if one of the sizes is above zero.
    if (x.installs.empty() && s.derivedData <= 0 && s.simulatorData <= 0) continue;
    record r{"xcode_storage", {{"macos.xcode.user", s.user}}, {}};
    // Zero is reported as a real size; a negative one is left out.
    if (s.derivedData >= 0) r.add("macos.xcode.derived_data_bytes", static_cast<double>(s.derivedData));
    if (s.simulatorData >= 0) r.add("macos.xcode.simulator_devices_bytes", static_cast<double>(s.simulatorData));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quorvand::pipeline::input::macos
