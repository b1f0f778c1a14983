// The compliance reading of the status input: one result per compliance
// baseline, its findings sent when they changed (with one event per rule
// whose outcome changed) and at least once per inventory interval, and its
// counts recorded on every read.
#include <chrono>
#include <cmath>

#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/status_input.h"

#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// The closure holds copies of the baseline and both lists, so it does not depend on the reading
// afterwards. Empty lists are still written, as [].
hostDocument complianceFindingsDocument(const complianceReading& r) {
  return [baseline = r.baseline, failed = r.failed, exempt = r.exempt](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("compliance_findings").Key("baseline").String(baseline);
    w.Key("failed").BeginArray();
    for (const auto& f : failed) w.String(f);
    w.EndArray().Key("exempt").BeginArray();
    for (const auto& e : exempt) w.String(e);
    w.EndArray().EndObject();
  };
}

hostDocument complianceChangeDocument(std::string baseline, std::string rule, bool failing, bool exempt) {
  return [=](core::jsonx::Writer& w) {
    w.BeginObject()
        .Key("event")
        .String("compliance_change")
        .Key("baseline")
        .String(baseline)
        .Key("rule")
        .String(rule)
        .Key("status")
        .String(failing ? "failing" : "passing")
        .Key("exempt")
        .Bool(exempt)
        .EndObject();
  };
}

}}  // namespace

// rules, passed and failed are not compared, so a difference in them alone causes no send. A new
// scan time does, even with equal findings.
bool sameComplianceResults(const complianceReading& a, const complianceReading& b) {
  return a.checked == b.checked && a.findings == b.findings && a.exempt == b.exempt;
}

record complianceRecord(core::WallTime now, const complianceReading& r) {
  record rec;
  rec.name = "compliance";
  rec.dims.push_back({"macos.compliance.baseline", r.baseline});
  rec.add("macos.compliance.rules", static_cast<double>(r.rules));
  rec.add("macos.compliance.passed", static_cast<double>(r.passed));
  rec.add("macos.compliance.failed", static_cast<double>(r.failed.size()));
  rec.add("macos.compliance.exempt", static_cast<double>(r.exempt.size()));
  // A default scan time means unknown and leaves the age out. A scan time ahead of now gives 0;
  // one 90 minutes back gives 1.5.
  if (r.checked != core::WallTime{}) {
    const double hours = std::chrono::duration<double, std::ratio<3600>>(now - r.checked).count();
    rec.add("macos.compliance.last_check_age_hours", round3(std::max(0.0, hours)));
  }
  return rec;
}

// On an error the held readings and the send history stay as they were, so the next good read is
// compared with what was last sent.
void status::readComplianceScans(const Instant& now) {
  auto got = src_.compliance();
  if (!got) {
    logger().Warn().Printf("macos_status: the compliance results cannot be read. {}", got.error().Message());
    return;
  }
  HostEvents* hub = o_.Events.get();
  if (!comp_.sent) comp_.sent.emplace();
  if (!comp_.sentAt) comp_.sentAt.emplace();
  for (const auto& r : *got) {
    auto prev = comp_.sent->find(r.baseline);
    if (prev != comp_.sent->end()) {
      auto at = comp_.sentAt->find(r.baseline);
      const bool recent = at != comp_.sentAt->end() && elapsed(at->second, now) < o_.InventoryInterval;
      // Both conditions are needed: with a 12h interval, equal results sent 3h ago are skipped,
      // but at 12h they go out again. A skip leaves sentAt alone, so the interval counts from the
      // last send.
      if (recent && sameComplianceResults(prev->second, r)) continue;
      for (const auto& [rule, failing] : r.findings) {
        auto was = prev->second.findings.find(rule);
        // A rule the last sent reading did not hold has no earlier outcome, so it makes no change
        // event. A rule that has gone makes none either, since the loop walks the new findings.
        if (was == prev->second.findings.end() || was->second == failing) continue;
        const bool exempt = std::find(r.exempt.begin(), r.exempt.end(), rule) != r.exempt.end();
        emit(hub, now.Time(), complianceChangeDocument(r.baseline, rule, failing, exempt));
      }
    }
    emit(hub, now.Time(), complianceFindingsDocument(r));
    // Replaced only after the comparison above, which needs the earlier copy.
    comp_.sent->insert_or_assign(r.baseline, r);
    comp_.sentAt->insert_or_assign(r.baseline, now);
  }
  // Moved last, because r refers into *got throughout the loop.
  comp_.readings = std::move(*got);
}

}  // namespace quorvand::pipeline::input::macos
