/*
 * Checks the stats records along two paths. The parameterized cases read pairs of samples from
 * JSON, pass them through `statsRecords`, compare the outcome as lines of text and then hold each
 * record against the catalogue. The other tests call the smaller functions directly with literal
 * values, mostly tables of names with the expected reading, including names that must be refused.
 * No test depends on another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "pipeline/input/macos/record.h"
#include "pipeline/input/macos/stats_input.h"
#include "pipeline/input/macos/stats_sample.h"
#include "pipeline/input/macos/stats_test_fixtures.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::json;
// NaN is unequal even to itself, so results that should be NaN are tested with std::isnan, not
// with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every record is a catalogue row of the stats section, with the row's
// dimensions in order (a prefix of them) and only the row's metrics, each
// once.
void expectCatalogued(const record& r) {
  const catalogueRow* row = catalogueRowOf(r.name);
  // An ASSERT leaves only this helper, before `row` is dereferenced; the caller goes on with its
  // next record.
  ASSERT_NE(row, nullptr) << r.name;
  EXPECT_EQ(row->section, "[input.macos_stats]") << r.name;
  // Has to stop the helper before the loop, which indexes the row's dimensions by the record's.
  ASSERT_LE(r.dims.size(), row->dims.size()) << r.name;
  for (size_t i = 0; i < r.dims.size(); i++) EXPECT_EQ(r.dims[i].name, row->dims[i]) << r.name;
  std::set<std::string> seen;
  for (const auto& m : r.metrics) {
    EXPECT_NE(std::find(row->metrics.begin(), row->metrics.end(), m.Name), row->metrics.end()) << m.Name;
    EXPECT_TRUE(seen.insert(m.Name).second) << m.Name << " twice";
  }
}

// The parameter is the name of a case file in testdata/stats.
class StatsRecordsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StatsRecordsTest, EachCaseGivesItsRecords) {
  const json cases = testing::casesOf(GetParam());
  // With an empty list the loop below would run no check at all and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // All cases of a file share one test, so the trace is what names the failing case.
    SCOPED_TRACE(c.at("case").get<std::string>());
    const statsStatic facts = testing::staticOf(c.at("static"));
    const StatsOptions options = testing::optionsOf(c.at("options"));
    const statsSample prev = testing::sampleOf(c.at("prev"));
    const statsSample cur = testing::sampleOf(c.at("cur"));
    const std::vector<record> got = statsRecords(facts, options, prev, cur);
    // Compared as text, so the order of records, dimensions and metrics counts, and an expected
    // NaN can match, being written as "NaN".
    EXPECT_EQ(testing::lines(got), c.at("want").get<std::vector<std::string>>());
    // Independent of `want`: a misspelled metric fails here even if the case file expects the same
    // misspelling.
    for (const auto& r : got) expectCatalogued(r);
  }
}

// A new case file runs only once it is listed here. GoogleTest does not accept a dot in a test
// name, so "cores.json" becomes "cores".
INSTANTIATE_TEST_SUITE_P(Families, StatsRecordsTest,
                         ::testing::Values("cores.json", "channels.json", "stale.json", "power.json", "thermal.json",
                                           "devices.json", "order.json"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

TEST(StatsChannelNames, ResidencyChannelsNameTheirCluster) {
  struct row {
    std::string_view name;
    std::string cluster;
    bool delivered;
  };
  for (const auto& r : std::vector<row>{
           {"ECPM", "ECPU", true},
           {"PCPM1", "PCPU1", true},
           {"DIE_1_PCPM", "DIE_1_PCPU", true},
           {"CPMCPM", "CPUCPM", true},  // only the first is read
           {"ECPU", "ECPU", false},
           {"GPUPH", "GPUPH", false},
       }) {
    auto [cluster, delivered] = clusterOfChannel(r.name);
    EXPECT_EQ(cluster, r.cluster) << r.name;
    EXPECT_EQ(delivered, r.delivered) << r.name;
  }
}

TEST(StatsChannelNames, EnergyChannelsNameTheirCluster) {
  struct row {
    std::string_view name;
    std::string cluster;
  };
  // An empty cluster means the name was refused. Number 0 is dropped from the cluster's name
  // ("PACC0_CPU" gives "PCPU") while others stay, and a die prefix is carried over unchanged.
  for (const auto& r : std::vector<row>{
           {"EACC_CPU", "ECPU"},
           {"PACC0_CPU", "PCPU"},
           {"PACC1_CPU", "PCPU1"},
           {"PACC12_CPU", "PCPU12"},
           {"DIE_1_PACC0_CPU", "DIE_1_PCPU"},
           {"DIE_0_EACC_CPU", "DIE_0_ECPU"},
           {"MACC_CPU", ""},       // neither efficiency nor performance
           {"PACC0", ""},          // no "_CPU"
           {"PACC_GPU", ""},
           {"pACC_CPU", ""},       // the kind letter is upper case
           {"PAC_CPU", ""},        // too short
           {"PACCx_CPU", ""},      // digits or nothing after ACC
           {"DIE_X_PACC_CPU", ""}, // a die is a number
           {"DIE_1PACC_CPU", ""},  // no "_" after the die
           {"_CPU", ""},
           {"", ""},
       }) {
    EXPECT_EQ(clusterOfEnergy(r.name), r.cluster) << r.name;
  }
}

TEST(StatsResidency, StateFrequencies) {
  const stateFrequency cpu = cpuState({600, 1000});
  // The number after V is the index, here 0 for 600 MHz; the 5 after P plays no part.
  EXPECT_EQ(cpu("V0P5"), 600);
  EXPECT_EQ(cpu("V1P0"), 1000);
  EXPECT_EQ(cpu("V2P0"), std::nullopt);  // beyond the list
  EXPECT_EQ(cpu("V1"), std::nullopt);    // no P
  EXPECT_EQ(cpu("VxP1"), std::nullopt);
  EXPECT_EQ(cpu("P1"), std::nullopt);
  EXPECT_EQ(cpu("IDLE"), std::nullopt);

  const stateFrequency gpu = gpuState({389, 0, 444});
  EXPECT_EQ(gpu("P0"), std::nullopt);  // never, whatever index 0 holds
  EXPECT_EQ(gpu("P1"), std::nullopt);  // a frequency of 0
  EXPECT_EQ(gpu("P2"), 444);
  EXPECT_EQ(gpu("P3"), std::nullopt);
  EXPECT_EQ(gpu("P2x"), std::nullopt);
  EXPECT_EQ(gpu("V2P2"), std::nullopt);
}

TEST(StatsResidency, MeanFrequencyAndActiveShare) {
  const stateFrequency f = cpuState({1000, 2000});
  // Active time is 25 + 25 of 100, a share of 0.5, and the mean is (25 * 1000 + 25 * 2000) / 50 =
  // 1500. Counting IDLE in the mean would give 750.
  auto r = residencyMHz({{"IDLE", 50}, {"V0P0", 25}, {"V1P0", 25}}, f);
  EXPECT_TRUE(r.ok);
  EXPECT_DOUBLE_EQ(r.mhz, 1500);
  EXPECT_DOUBLE_EQ(r.active, 0.5);

  // "X" is not an idle state, so all 20 units are active, yet half of them have no frequency and
  // the mean is unknown.
  r = residencyMHz({{"V0P0", 10}, {"X", 10}}, f);  // active time without a frequency
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(std::isnan(r.mhz));
  EXPECT_DOUBLE_EQ(r.active, 1);

  // Time was measured, so the result is ok with a share of 0; only the mean is missing.
  r = residencyMHz({{"OFF", 3}, {"DOWN", 1}}, f);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(std::isnan(r.mhz));
  EXPECT_EQ(r.active, 0);

  // No states, or states without any time, leave no total to divide by.
  EXPECT_FALSE(residencyMHz({}, f).ok);
  EXPECT_FALSE(residencyMHz({{"V0P0", 0}}, f).ok);
}

TEST(StatsCores, TicksSubtractModulo2To32) {
  // User goes from 4294967295 to 5: one tick to reach 2^32, then 5 more, makes 6. Idle likewise is
  // 296 + 4 = 300.
  const coreTicks prev{4294967295u, 10, 4294967000u, 0};
  const coreTicks cur{5, 10, 4, 3};
  const coreTicks d = cur.sub(prev);
  EXPECT_EQ(d.user, 6u);
  EXPECT_EQ(d.system, 0u);
  EXPECT_EQ(d.idle, 300u);
  EXPECT_EQ(d.nice, 3u);
  const coreBusy b = busyOf(prev, cur);
  EXPECT_TRUE(b.ok);
  // User and nice are added, 6 + 3 = 9, over all ticks, 6 + 0 + 300 + 3 = 309.
  EXPECT_DOUBLE_EQ(b.user, 9.0 / 309);
  EXPECT_EQ(b.system, 0);
  EXPECT_FALSE(busyOf(cur, cur).ok);
}

TEST(StatsPower, RailsAndDies) {
  struct row {
    std::string_view name;
    std::string rail;
    int prefixDie;
    int suffixDie;
  };
  // Each name goes through all three functions, as they read it independently: "DIE_2_DISPEXT1_3"
  // has prefix die 2 and suffix die 3. In "DIE_2" the only "_" serves both, so both give 2.
  for (const auto& r : std::vector<row>{
           {"AVE", "media", 0, 0},
           {"ISP", "media", 0, 0},
           {"MSR0", "media", 0, 0},
           {"DCS3", "memory_controller", 0, 0},
           {"AMCC_1", "memory_controller", 0, 1},
           {"FAB", "fabric", 0, 0},
           {"DISP", "display", 0, 0},
           {"DISPEXT", "display", 0, 0},
           {"DIE_2_DISPEXT1_3", "display", 2, 3},
           {"DISP_X", "", 0, 0},
           {"DIE_2", "", 2, 2},  // no "_" after the die: no rail
           {"DISPLAY", "", 0, 0},
           {"disp", "", 0, 0},
           {"CPU Energy", "", 0, 0},
           {"DIE_1_CPU Energy", "", 1, 0},
           {"DIE_x_CPU Energy", "", 0, 0},
           {"ANE_1", "", 0, 1},
           {"DRAM0", "", 0, 0},
           {"DRAM_y", "", 0, 0},
       }) {
    EXPECT_EQ(railOf(r.name), r.rail) << r.name;
    EXPECT_EQ(dieOfPrefix(r.name), r.prefixDie) << r.name;
    EXPECT_EQ(dieOfSuffix(r.name), r.suffixDie) << r.name;
  }
}

TEST(StatsEnergy, FrozenWhenEveryCPUEnergyChannelReadsZero) {
  auto energy = [](std::string name, double j) { return ioreportChannel{std::move(name), true, j, {}}; };
  // Bears the name of an energy channel but is a residency channel, to show that the flag counts
  // and not the name alone.
  const ioreportChannel residency{"CPU Energy", false, 0, {{"IDLE", 1}}};
  EXPECT_FALSE(socEnergyFrozen({}));
  EXPECT_FALSE(socEnergyFrozen({residency, energy("GPU Energy", 0)}));
  EXPECT_TRUE(socEnergyFrozen({energy("CPU Energy", 0)}));
  // Energy in the ANE does not matter, but in the next check a single die with 0.1 J is enough to
  // say the counters moved.
  EXPECT_TRUE(socEnergyFrozen({energy("DIE_0_CPU Energy", 0), energy("DIE_1_CPU Energy", 0), energy("ANE", 2)}));
  EXPECT_FALSE(socEnergyFrozen({energy("DIE_0_CPU Energy", 0), energy("DIE_1_CPU Energy", 0.1)}));
  EXPECT_FALSE(socEnergyFrozen({energy("CPU Energy", kNaN)}));  // not a reading of 0

  const auto kept = withoutSoCEnergy({energy("CPU Energy", 1), residency, energy("GPU Energy", 2), energy("ANE", 3),
                                      ioreportChannel{"ECPU", false, 0, {}}});
  std::vector<std::string> names;
  // The suffix tells apart the two channels named "CPU Energy": the one kept must be the residency
  // channel.
  for (const auto& c : kept) names.push_back(c.name + (c.energy ? "/energy" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"CPU Energy", "GPU Energy/energy", "ECPU"}));
}

TEST(StatsDevices, LatencyAndTables) {
  EXPECT_TRUE(std::isnan(latencyMillis(1000, 0)));
  EXPECT_TRUE(std::isnan(latencyMillis(1000, kNaN)));
  // 3,000,000 ns over 3 operations is 1,000,000 ns each, or 1 ms.
  EXPECT_DOUBLE_EQ(latencyMillis(3'000'000, 3), 1);
  // A third of a nanosecond is about 0.0000003 ms, and the result is expected to be 0, not that
  // fraction.
  EXPECT_DOUBLE_EQ(latencyMillis(1, 3), 0);

  EXPECT_TRUE(skippedFilesystemTypes().contains("devfs"));
  EXPECT_TRUE(skippedFilesystemTypes().contains("autofs"));
  EXPECT_TRUE(skippedFilesystemTypes().contains("devicefs"));
  EXPECT_FALSE(skippedFilesystemTypes().contains("apfs"));

  struct row {
    std::string_view name;
    bool physical, virt, tunnel;
  };
  // "ben0" and "en0x" check that the whole name must match, "en" that a digit is required; "lo0"
  // falls in none of the classes.
  for (const auto& r : std::vector<row>{{"en0", true, false, false},
                                        {"en12", true, false, false},
                                        {"en", false, false, false},
                                        {"ben0", false, false, false},
                                        {"en0x", false, false, false},
                                        {"bridge100", false, true, false},
                                        {"vmenet3", false, true, false},
                                        {"vmnet8", false, true, false},
                                        {"utun4", false, false, true},
                                        {"ipsec0", false, false, true},
                                        {"ppp0", false, false, true},
                                        {"lo0", false, false, false}}) {
    EXPECT_EQ(physicalInterface().Match(r.name), r.physical) << r.name;
    EXPECT_EQ(virtualInterface().Match(r.name), r.virt) << r.name;
    EXPECT_EQ(tunnelInterface().Match(r.name), r.tunnel) << r.name;
  }
}

TEST(StatsThermal, PlausibleTemperaturesAndSensorGroups) {
  // The values sit close to both limits: 1.0 is out and 1.001 in, 150.0 is in and 150.0001 out.
  for (double t : {1.001, 45.0, 150.0}) EXPECT_TRUE(plausibleCelsius(t)) << t;
  for (double t : {-5.0, 0.0, 1.0, 150.0001, 200.0, kNaN}) EXPECT_FALSE(plausibleCelsius(t)) << t;
  const auto& g = sensorGroups();
  // Fails when a group is added without an expectation below. The keys are case-sensitive.
  EXPECT_EQ(g.size(), 6u);
  EXPECT_EQ(g.at("Tp"), "cpu");
  EXPECT_EQ(g.at("Te"), "cpu");
  EXPECT_EQ(g.at("Tg"), "gpu");
  EXPECT_EQ(g.at("Tm"), "memory");
  EXPECT_EQ(g.at("TH"), "storage");
  EXPECT_EQ(g.at("TB"), "battery");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
