/*
 * Drives the status input with a fake compliance reader and a stepped clock, then checks the
 * events on the hub, the records returned and the logged error. A test sets results, makes the
 * input and reads it, changing results in between to play the next scan. The last test checks
 * sameComplianceResults on its own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/input/macos/inventory_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::invDrain;
using testing::invHarness;

// The reader lambda captures this, so a fixture must stay where it was built. It returns results
// as they stand at the call, which lets a test change them between reads; calls counts how often
// it ran.
struct complianceFixture : invHarness {
  core::Result<std::vector<complianceReading>> results = std::vector<complianceReading>{};
  int calls = 0;
  complianceFixture() {
    src.compliance = [this] {
      calls++;
      return results;
    };
  }
  // The bodies of one compliance read an hour on.
  std::vector<nlohmann::json> step(status& s) {
    // The clock moves before the read because the reader is not due again within the hour; without
    // this a second step would not call it.
    f_clock_advance();
    read(s);
    std::vector<nlohmann::json> out;
    for (auto& e : invDrain(*hub)) out.push_back(e.body);
    return out;
  }
  void f_clock_advance() { clock.Advance(1h); }
};

// os_firewall fails in both variants and is exempt, yet still counts as failed. With passwordFails
// the counts go from 2 passed and 1 failed to 1 and 2, of 3 rules.
complianceReading cisReading(core::WallTime checked, bool passwordFails) {
  complianceReading r;
  r.baseline = "cis_lvl1";
  r.checked = checked;
  r.rules = 3;
  r.passed = passwordFails ? 1 : 2;
  r.failed = passwordFails ? std::vector<std::string>{"pwpolicy_minimum_length", "os_firewall"}
                           : std::vector<std::string>{"os_firewall"};
  r.exempt = {"os_firewall"};
  r.findings = {{"os_firewall", true}, {"pwpolicy_minimum_length", passwordFails}, {"os_gatekeeper", false}};
  return r;
}

TEST(ComplianceTest, FirstReadingChangesResendsAndEmptyLists) {
  complianceFixture f;
  const core::WallTime checked = f.clock.Now() - 2h;
  f.results = std::vector<complianceReading>{cisReading(checked, false)};
  auto s = f.make();
  // There is no earlier reading to compare with, so the failing os_firewall makes no change event.
  auto first = f.step(*s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (nlohmann::json{{"event", "compliance_findings"},
                                       {"baseline", "cis_lvl1"},
                                       {"failed", {"os_firewall"}},
                                       {"exempt", {"os_firewall"}}}));

  // The same results within the inventory interval: nothing.
  EXPECT_TRUE(f.step(*s).empty());

  // Passing -> failing: the change, then the findings.
  f.results = std::vector<complianceReading>{cisReading(checked + 1h, true)};
  // os_firewall fails in both readings, so only the password rule makes a change event.
  auto changed = f.step(*s);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], (nlohmann::json{{"event", "compliance_change"},
                                         {"baseline", "cis_lvl1"},
                                         {"rule", "pwpolicy_minimum_length"},
                                         {"status", "failing"},
                                         {"exempt", false}}));
  EXPECT_EQ(changed[1]["event"], "compliance_findings");

  // A new scan time with identical findings: the findings again, no change.
  f.results = std::vector<complianceReading>{cisReading(checked + 3h, true)};
  auto rescanned = f.step(*s);
  ASSERT_EQ(rescanned.size(), 1u);
  EXPECT_EQ(rescanned[0]["event"], "compliance_findings");

  // Unchanged: sent again once the inventory interval has passed.
  int sent = 0;
  // Twelve hourly steps with exactly one send need an inventory interval above six hours and at
  // most twelve; a shorter one would send more than once, a longer one not at all.
  for (int i = 0; i < 12; i++) sent += static_cast<int>(f.step(*s).size());
  EXPECT_EQ(sent, 1);

  // No failed or exempt rules: [] for both.
  complianceReading clean;
  clean.baseline = "stig";
  f.results = std::vector<complianceReading>{clean};
  // stig has no earlier reading, so its findings are sent at once, and the absent cis_lvl1 sends
  // nothing.
  auto none = f.step(*s);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["failed"], nlohmann::json::array());
  EXPECT_EQ(none[0]["exempt"], nlohmann::json::array());
}

TEST(ComplianceTest, RecordsOnEveryReadAndAReaderErrorKeepsTheHeldReadings) {
  testsupport::LogCapture log;
  complianceFixture f;
  const core::WallTime checked = f.clock.Now() - 90min;
  f.results = std::vector<complianceReading>{cisReading(checked, true)};
  auto s = f.make();
  // The 90 minutes before the start plus this hour make the age of 2.5 hours checked below.
  f.clock.Advance(1h);
  auto recs = f.read(*s);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "compliance");
  EXPECT_EQ(recs[0].dims[0].value, "cis_lvl1");
  std::map<std::string, double> m;
  for (const auto& v : recs[0].metrics) m[v.Name] = v.Value;
  EXPECT_EQ(m["macos.compliance.rules"], 3);
  EXPECT_EQ(m["macos.compliance.passed"], 1);
  EXPECT_EQ(m["macos.compliance.failed"], 2);
  EXPECT_EQ(m["macos.compliance.exempt"], 1);
  EXPECT_EQ(m["macos.compliance.last_check_age_hours"], 2.5);

  // The failed read is the second call. It still returns the record of the held reading, and it
  // uses up the hour: the read one minute later makes no third call.
  f.results = core::Fail("no audit plist");
  f.clock.Advance(1h);
  recs = f.read(*s);
  EXPECT_EQ(log.Count("macos_status: the compliance results cannot be read. no audit plist"), 1);
  ASSERT_EQ(recs.size(), 1u);
  f.clock.Advance(1min);
  EXPECT_EQ(f.read(*s).size(), 1u);
  EXPECT_EQ(f.calls, 2);  // not due again within the hour

  // Unknown scan time: no age; a scan time in the future: age 0.
  complianceReading unknown = cisReading(core::WallTime{}, false);
  // The four are rules, passed, failed and exempt. The age is added last, so back() finds it in
  // the next case.
  EXPECT_EQ(complianceRecord(f.clock.Now(), unknown).metrics.size(), 4u);
  auto future = complianceRecord(f.clock.Now(), cisReading(f.clock.Now() + 1h, false));
  EXPECT_EQ(future.metrics.back().Value, 0);
}

TEST(ComplianceTest, SameResultsCompareScanTimeFindingsAndExemptions) {
  const core::WallTime t{std::chrono::seconds(1700000000)};
  const complianceReading a = cisReading(t, false);
  complianceReading b = a;
  // None of these four fields takes part in the comparison.
  b.rules = 99;
  b.passed = 0;
  b.failed.clear();
  b.baseline = "other";
  EXPECT_TRUE(sameComplianceResults(a, b));
  b = a;
  b.checked = t + 1s;
  EXPECT_FALSE(sameComplianceResults(a, b));
  b = a;
  b.findings["os_gatekeeper"] = true;
  EXPECT_FALSE(sameComplianceResults(a, b));
  b = a;
  b.exempt = {};
  EXPECT_FALSE(sameComplianceResults(a, b));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
