/*
 * Checks the pure functions that turn readings into records, change events and JSON documents.
 * Readings are built by hand around one fixed time, so ages and durations come out as exact
 * numbers. Records are searched by metric or dimension name, and documents are written out and
 * parsed back before they are compared. A recurring rule is that an unknown value is left out
 * while a known zero is kept, and many cases sit right on that border.
 */
#include "pipeline/input/macos/status_readings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "core/jsonx/writer.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The "now" of nearly every timed test; starts and installs are given as offsets from it, so
// results do not depend on the real clock.
const core::WallTime kNoon = core::WallTime{std::chrono::seconds(1709294400)};  // 2024-03-01T12:00:00Z

// The value of metric name in r; nothing when r has none.
std::optional<double> valueOf(const record& r, std::string_view name) {
  for (const auto& m : r.metrics) {
    if (m.Name == name) return m.Value;
  }
  return std::nullopt;
}

// An absent dimension gives a marker instead of an empty string, so it cannot be mistaken for one
// that is present but empty.
std::string dimOf(const record& r, std::string_view name) {
  for (const auto& d : r.dims) {
    if (d.name == name) return d.value;
  }
  return "<none>";
}

// A document is a callable that writes itself to a Writer. Parsing the text back makes comparisons
// independent of key order and spacing, and also proves that the output is valid JSON.
nlohmann::json docJSON(const hostDocument& doc) {
  std::string out;
  core::jsonx::Writer w(out);
  doc(w);
  EXPECT_TRUE(w.Ok()) << w.Error();
  auto j = core::jsonx::Parse(out);
  EXPECT_TRUE(j) << out;
  // Text that does not parse gives a null value, so the caller's comparison fails instead of
  // reading a result that is not there.
  return j ? *j : nlohmann::json();
}

// The base that the battery cases change. Its values give round results: 4200 of 5000 is 84 %
// charge, 4500 of 5000 is 90 % health, and 12000 mV times -1500 mA is -18 W. External power and
// charging keep their default, false.
batteryReading onBattery() {
  batteryReading b;
  b.current = 4200;
  b.max = 5000;
  b.rawMax = 4500;
  b.design = 5000;
  b.cycles = 321;
  b.temperature = 3012;
  b.timeRemaining = 180;
  b.voltage = 12000;
  b.amperage = -1500;
  b.amperageOK = true;
  return b;
}

TEST(BatteryRecordTest, AFullReadingOnBatteryHasItsRoundedValues) {
  record r = batteryRecord(onBattery());
  EXPECT_EQ(r.name, "battery");
  EXPECT_TRUE(r.dims.empty());
  EXPECT_EQ(valueOf(r, "macos.battery.charge_percent"), 84);
  EXPECT_EQ(valueOf(r, "macos.battery.health_percent"), 90);
  EXPECT_EQ(valueOf(r, "macos.battery.cycle_count"), 321);
  EXPECT_EQ(valueOf(r, "macos.battery.design_capacity_mah"), 5000);
  EXPECT_EQ(valueOf(r, "macos.battery.max_capacity_mah"), 4500);
  EXPECT_EQ(valueOf(r, "macos.battery.temperature_celsius"), 30.12);
  EXPECT_EQ(valueOf(r, "macos.battery.charging"), 0);
  EXPECT_EQ(valueOf(r, "macos.battery.external_power"), 0);
  EXPECT_EQ(valueOf(r, "macos.battery.voltage_v"), 12);
  EXPECT_EQ(valueOf(r, "macos.battery.power_watts"), -18);
  // The battery gives 18 W here, but with no adapter connected the answer is a known 0, not a
  // missing value.
  EXPECT_EQ(valueOf(r, "macos.battery.discharging_on_adapter"), 0);
  EXPECT_EQ(valueOf(r, "macos.battery.time_remaining_min"), 180);
  // Adapter values only while on external power.
  EXPECT_FALSE(valueOf(r, "macos.battery.adapter_watts"));
  EXPECT_FALSE(valueOf(r, "macos.battery.adapter_input_watts"));
  EXPECT_FALSE(valueOf(r, "macos.battery.not_charging_reason"));
}

// One row of the table: change edits a fresh copy of onBattery, then the one named metric is
// compared. The name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct batteryCase {
  std::string name;
  std::function<void(batteryReading&)> change;
  std::string metric;
  std::optional<double> want;  // nothing: left out; NaN: present as NaN
};

class BatteryTableTest : public ::testing::TestWithParam<batteryCase> {};

TEST_P(BatteryTableTest, Metric) {
  batteryReading b = onBattery();
  GetParam().change(b);
  record r = batteryRecord(b);
  auto got = valueOf(r, GetParam().metric);
  const auto& want = GetParam().want;
  // Fatal on purpose: the lines below read *got, which is valid only when both sides agree that
  // there is a value.
  ASSERT_EQ(got.has_value(), want.has_value()) << GetParam().metric;
  // NaN is not equal to itself, so a comparison would fail even for the right result.
  if (want && std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got));
  } else if (want) {
    EXPECT_DOUBLE_EQ(*got, *want);
  }
  EXPECT_FALSE(r.empty());  // charging and external power are always there
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each case checks one metric, so a change that affects two of them needs two rows: a design
// capacity of 0 makes the capacity NaN but leaves out the health, which would divide by it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatteryTableTest,
    ::testing::Values(
        batteryCase{"MaxZeroLeavesOutTheCharge", [](batteryReading& b) { b.max = 0; }, "macos.battery.charge_percent",
                    std::nullopt},
        batteryCase{"DesignZeroGivesNaNCapacity", [](batteryReading& b) { b.design = 0; },
                    "macos.battery.design_capacity_mah", kNaN},
        batteryCase{"DesignZeroLeavesOutHealth", [](batteryReading& b) { b.design = 0; },
                    "macos.battery.health_percent", std::nullopt},
        batteryCase{"RawMaxZeroGivesNaNMax", [](batteryReading& b) { b.rawMax = 0; }, "macos.battery.max_capacity_mah",
                    kNaN},
        batteryCase{"UnknownCyclesLeftOut", [](batteryReading& b) { b.cycles = -1; }, "macos.battery.cycle_count",
                    std::nullopt},
        batteryCase{"TimeRemaining65535LeftOut", [](batteryReading& b) { b.timeRemaining = 65535; },
                    "macos.battery.time_remaining_min", std::nullopt},
        batteryCase{"TimeRemaining65534Kept", [](batteryReading& b) { b.timeRemaining = 65534; },
                    "macos.battery.time_remaining_min", 65534},
        batteryCase{"NegativeTimeRemainingLeftOut", [](batteryReading& b) { b.timeRemaining = -1; },
                    "macos.battery.time_remaining_min", std::nullopt},
        batteryCase{"ExternalNotChargingLeavesOutTimeRemaining",
                    [](batteryReading& b) {
                      // Connected but not charging is the one combination that drops the time. The
                      // base, discharging on battery, keeps its 180 minutes, and so does the
                      // charging case below.
                      b.external = true;
                      b.charging = false;
                    },
                    "macos.battery.time_remaining_min", std::nullopt},
        batteryCase{"ExternalChargingKeepsTimeRemaining",
                    [](batteryReading& b) {
                      b.external = true;
                      b.charging = true;
                    },
                    "macos.battery.time_remaining_min", 180},
        batteryCase{"MinusTwoAndAHalfWattsOnAdapterIsDischargingOnAdapter",
                    [](batteryReading& b) {
                      // 10000 mV times -250 mA is -2.5 W, past the limit of -2 W.
                      b.external = true;
                      b.voltage = 10000;
                      b.amperage = -250;
                    },
                    "macos.battery.discharging_on_adapter", 1},
        batteryCase{"ExactlyMinusTwoWattsOnAdapterIsNot",
                    [](batteryReading& b) {
                      // 10000 mV times -200 mA is exactly -2 W, which does not count: the power
                      // has to be below the limit.
                      b.external = true;
                      b.voltage = 10000;
                      b.amperage = -200;
                    },
                    "macos.battery.discharging_on_adapter", 0},
        batteryCase{"MinusTwoAndAHalfWattsOnBatteryIsNot",
                    [](batteryReading& b) {
                      // The same -2.5 W without an adapter; external stays false from the base, so
                      // the metric is 0.
                      b.voltage = 10000;
                      b.amperage = -250;
                    },
                    "macos.battery.discharging_on_adapter", 0},
        batteryCase{"UnknownAmperageLeavesOutPower", [](batteryReading& b) { b.amperageOK = false; },
                    "macos.battery.power_watts", std::nullopt},
        batteryCase{"UnknownAmperageLeavesOutDischargingOnAdapter", [](batteryReading& b) { b.amperageOK = false; },
                    "macos.battery.discharging_on_adapter", std::nullopt},
        batteryCase{"ZeroVoltageLeavesOutPower", [](batteryReading& b) { b.voltage = 0; }, "macos.battery.power_watts",
                    std::nullopt},
        batteryCase{"AdapterWattsOnExternal",
                    [](batteryReading& b) {
                      b.external = true;
                      b.adapterWatts = 96;
                    },
                    "macos.battery.adapter_watts", 96},
        batteryCase{"AdapterInputMilliwattsRounded",
                    [](batteryReading& b) {
                      // 61234 mW become 61.234 W. The flag has to be set as well, because it and
                      // not the number tells whether the input power is known.
                      b.external = true;
                      b.inputMilliwatts = 61234;
                      b.inputMilliwattsOK = true;
                    },
                    "macos.battery.adapter_input_watts", 61.234},
        batteryCase{"NotChargingReasonOnlyWhenNotCharging",
                    [](batteryReading& b) {
                      // The reason is known and an adapter is connected, so charging alone is what
                      // keeps it out. The next case differs by leaving charging false, and the
                      // reason appears.
                      b.external = true;
                      b.charging = true;
                      b.notCharging = 4;
                      b.notChargingOK = true;
                    },
                    "macos.battery.not_charging_reason", std::nullopt},
        batteryCase{"NotChargingReasonOnAdapter",
                    [](batteryReading& b) {
                      b.external = true;
                      b.notCharging = 4;
                      b.notChargingOK = true;
                    },
                    "macos.battery.not_charging_reason", 4},
        batteryCase{"ChargePercentRoundsToThreeDecimals",
                    [](batteryReading& b) {
                      // 1 of 3 is 33.3333... %, cut down to 33.333 by the rounding.
                      b.current = 1;
                      b.max = 3;
                    },
                    "macos.battery.charge_percent", 33.333}),
    [](const auto& info) { return info.param.name; });

TEST(PowerStateRecordTest, EnergyModeTestsInTheirOrder) {
  struct c {
    int64_t low, high;
    std::optional<double> mode;
  };
  // The low-power value is tested first: {1, 1} gives 1 although high power is also set, while {0,
  // 1} falls through to 2. One known 0 is enough for mode 0, even beside an unknown. Two unknowns
  // give nothing, and neither does {5, 7}, whose numbers have no meaning here.
  for (const auto& tc : {c{1, 1, 1}, c{2, 0, 2}, c{0, 1, 2}, c{0, 0, 0}, c{-1, 0, 0}, c{0, -1, 0}, c{-1, -1, {}},
                         c{5, 7, {}}}) {
    powerStateReading p;
    p.lowPowerMode = tc.low;
    p.highPowerMode = tc.high;
    // The -1 means that the time closed on battery is unknown, and every other field of p keeps
    // its unknown default.
    record r = powerStateRecord(p, -1);
    EXPECT_EQ(valueOf(r, "macos.power_state.energy_mode"), tc.mode) << tc.low << " " << tc.high;
  }
}

TEST(PowerStateRecordTest, UnknownValuesAreLeftOutAndAllUnknownIsEmpty) {
  record none = powerStateRecord(powerStateReading{}, -1);
  EXPECT_EQ(none.name, "power_state");
  EXPECT_TRUE(none.empty());

  powerStateReading p;
  // Any positive number means yes, so 2 is recorded as 1 rather than passed on. The 0 on the next
  // line is a known no and stays, while the display value is never set and stays out.
  p.lidClosed = 2;
  p.systemSleepPrevented = 0;
  p.sleepDisabled = 1;
  record r = powerStateRecord(p, 59.5);
  EXPECT_EQ(valueOf(r, "macos.power_state.lid_closed"), 1);
  EXPECT_EQ(valueOf(r, "macos.power_state.system_sleep_prevented"), 0);
  EXPECT_FALSE(valueOf(r, "macos.power_state.display_sleep_prevented"));
  EXPECT_EQ(valueOf(r, "macos.power_state.sleep_disabled"), 1);
  EXPECT_EQ(valueOf(r, "macos.power_state.closed_on_battery_sec"), 60);  // halves away from zero
  EXPECT_FALSE(r.empty());
}

TEST(PostureRecordTest, SettingsInTheirOrderAndXProtectAgeGrowsWithNow) {
  postureReading p;
  // The map sorts these by name, with sip last, but the record follows the order of
  // postureSettings, where sip comes before screen_saver_idle_sec. The unknown name is dropped,
  // which leaves three settings plus the XProtect version and age: five metrics.
  p.settings = {{"sip", 1}, {"filevault", 1}, {"screen_saver_idle_sec", 300}, {"not_a_setting", 7}};
  p.xprotect = {5287, kNoon - 36h};
  record r = postureRecord(kNoon, p);
  ASSERT_EQ(r.metrics.size(), 5u);
  EXPECT_EQ(r.metrics[0].Name, "macos.posture.filevault");
  EXPECT_EQ(r.metrics[1].Name, "macos.posture.sip");
  EXPECT_EQ(r.metrics[2].Name, "macos.posture.screen_saver_idle_sec");
  EXPECT_EQ(valueOf(r, "macos.posture.xprotect_version"), 5287);
  // 36 hours are 1.5 days. The reading is the same on the next line, and only the later now makes
  // it 2.
  EXPECT_EQ(valueOf(r, "macos.posture.xprotect_age_days"), 1.5);
  EXPECT_EQ(valueOf(postureRecord(kNoon + 12h, p), "macos.posture.xprotect_age_days"), 2);
  // Installed after now: age 0, not negative.
  p.xprotect.installed = kNoon + 1h;
  EXPECT_EQ(valueOf(postureRecord(kNoon, p), "macos.posture.xprotect_age_days"), 0);
  // Unknown install time: version only; unknown version: neither.
  p.xprotect.installed = {};
  EXPECT_FALSE(valueOf(postureRecord(kNoon, p), "macos.posture.xprotect_age_days"));
  EXPECT_TRUE(valueOf(postureRecord(kNoon, p), "macos.posture.xprotect_version"));
  p.xprotect.version = 0;
  EXPECT_FALSE(valueOf(postureRecord(kNoon, p), "macos.posture.xprotect_version"));
}

// Pins both the set and the order of the settings, so adding or moving one means changing this
// list too.
TEST(PostureRecordTest, EighteenSettingsInTheirOrder) {
  const std::vector<std::string_view> want = {
      "filevault",    "sip",            "gatekeeper",    "firewall",        "firewall_stealth", "mdm_enrolled",
      "dep_enrolled", "remote_login",   "screen_sharing", "file_sharing",   "guest_account",    "auto_login",
      "activation_lock", "local_admins", "sudo_log_allowed", "screen_lock_enforced", "screen_lock_delay_sec",
      "screen_saver_idle_sec"};
  auto got = postureSettings();
  // A span has no comparison of its own, so its elements are copied into a vector first.
  EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), want);
}

TEST(PostureChangeTest, ValuesAreTruncatedAndNaNIsNull) {
  EXPECT_EQ(docJSON(postureChangeDocument("firewall", 0, 1)),
            nlohmann::json::parse(R"({"event":"posture_change","setting":"firewall","value":0,"previous":1})"));
  // Truncation goes toward zero: -5.9 becomes -5, where rounding down would give -6.
  EXPECT_EQ(docJSON(postureChangeDocument("screen_lock_delay_sec", -5.9, 5.9))["value"], -5);
  EXPECT_TRUE(docJSON(postureChangeDocument("sip", kNaN, 1))["value"].is_null());
  // 1e300 is a finite number but far beyond a 64-bit integer, and converting it would be undefined
  // in C++; it becomes null like NaN and infinity.
  EXPECT_TRUE(docJSON(postureChangeDocument("sip", 1e300, 1))["value"].is_null());
  EXPECT_TRUE(docJSON(postureChangeDocument("sip", 1, -HUGE_VAL))["previous"].is_null());
}

TEST(UpdatesTest, FirstOfferedTakesTheEarliestMatchingKey) {
  std::map<std::string, core::WallTime, std::less<>> offered = {
      {"MSU_UPDATE_B42_patch_14.4", kNoon},
      {"MSU_UPDATE_B42_minor_14.4", kNoon - 48h},
      {"MSU_UPDATE_B421_patch", kNoon - 96h},
      {"B42", kNoon - 120h},
  };
  // The build is B42, and just the first two keys contain "_B42_"; the earlier of them wins.
  // "B421" has no underscore right after B42 and the bare "B42" has none at all, so their earlier
  // times do not count.
  EXPECT_EQ(firstOffered("macOS 14.4-B42", offered), kNoon - 48h);
  EXPECT_FALSE(firstOffered("no dash here", offered));
  // A label that ends with the dash has an empty build, which matches nothing.
  EXPECT_FALSE(firstOffered("ends with-", offered));
  EXPECT_FALSE(firstOffered("other-C7", offered));
  // The key matches, but a zero time means unknown and must not be returned as the earliest.
  EXPECT_FALSE(firstOffered("zero-Z1", {{"x_Z1_y", core::WallTime{}}}));
}

TEST(UpdatesTest, ListChangeOfSortedLists) {
  using v = std::vector<std::string>;
  EXPECT_EQ(listChange(v{"a", "b"}, v{"a", "b", "c"}), std::make_pair(v{"c"}, v{}));
  EXPECT_EQ(listChange(v{"a", "b"}, v{}), std::make_pair(v{}, v{"a", "b"}));
  // The added names come first in the pair, then the removed ones. Here c is in both lists, b and
  // d are new, and a is gone. Both inputs have to be sorted.
  EXPECT_EQ(listChange(v{"a", "c"}, v{"b", "c", "d"}), std::make_pair(v{"b", "d"}, v{"a"}));
  EXPECT_EQ(listChange(v{}, v{}), std::make_pair(v{}, v{}));
}

TEST(UpdatesTest, CountsAndTheOldestPendingOnlyWhenAged) {
  updatesReading r;
  r.pending = {{"a-1", "A", "1", true}, {"b-2", "B", "2", false}};
  r.lastSuccess = kNoon - 90min;
  r.lastOK = false;
  // The oldest time is handed in and not derived from pending: 36 hours before now gives 1.5 days.
  // The last success 90 minutes ago gives 1.5 hours.
  updatesCheck c{r, kNoon - 36h, true};
  record rec = c.toRecord(kNoon);
  EXPECT_EQ(rec.name, "updates");
  EXPECT_EQ(valueOf(rec, "macos.updates.pending"), 2);
  EXPECT_EQ(valueOf(rec, "macos.updates.pending_restart"), 1);
  EXPECT_EQ(valueOf(rec, "macos.updates.last_check_age_hours"), 1.5);
  EXPECT_EQ(valueOf(rec, "macos.updates.last_check_ok"), 0);
  EXPECT_EQ(valueOf(rec, "macos.updates.oldest_pending_days"), 1.5);
  c.aged = false;
  EXPECT_FALSE(valueOf(c.toRecord(kNoon), "macos.updates.oldest_pending_days"));
  // With aged set and a zero time, nothing is pending and the age is 0, not the days since 1970.
  // The zero last success and the unset last result, by contrast, are left out.
  c = updatesCheck{updatesReading{}, {}, true};
  rec = c.toRecord(kNoon);
  EXPECT_EQ(valueOf(rec, "macos.updates.oldest_pending_days"), 0);
  EXPECT_FALSE(valueOf(rec, "macos.updates.last_check_age_hours"));
  EXPECT_FALSE(valueOf(rec, "macos.updates.last_check_ok"));
}

TEST(XcodeRecordsTest, StorageRowsMergeByUserSkippingUnknowns) {
  // 3 and -1 merge to 3; -1 and 4 merge to 4.
  EXPECT_EQ(storageByUser({{"ann", 3, -1}, {"ann", -1, 4}}), (std::vector<xcodeStorage>{{"ann", 3, 4}}));
  // Rows of two users are interleaved. Ann's derived data is 3 + 2 = 5, with the -1 skipped, and
  // her simulator data goes from unknown to 4 and stays there when 0 is added. Adding to -1
  // directly would give 3.
  auto merged = storageByUser({{"ann", 3, -1}, {"bob", -1, 10}, {"ann", -1, 4}, {"bob", 4, -1}, {"ann", 2, 0}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (xcodeStorage{"ann", 5, 4}));
  EXPECT_EQ(merged[1], (xcodeStorage{"bob", 4, 10}));
}

TEST(XcodeRecordsTest, InstallsThenStorageAndUsersWithNothingAreSkippedWithoutXcode) {
  xcodeReading x;
  // Without an install, a user needs at least one size above 0 to be recorded, so bob with 0 and
  // cid with nothing known are both dropped.
  x.storage = {{"ann", 5, -1}, {"bob", 0, -1}, {"cid", -1, -1}};
  auto recs = xcodeRecords(x);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "xcode_storage");
  EXPECT_EQ(dimOf(recs[0], "macos.xcode.user"), "ann");
  EXPECT_EQ(valueOf(recs[0], "macos.xcode.derived_data_bytes"), 5);
  EXPECT_FALSE(valueOf(recs[0], "macos.xcode.simulator_devices_bytes"));

  x.installs = {{"15.3", "15E204a", false}, {"16.0", "16A242d", true}};
  recs = xcodeRecords(x);
  // Two installs come first, then all three users, because an install lifts the rule that dropped
  // bob and cid.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].name, "xcode");
  EXPECT_EQ(dimOf(recs[0], "macos.xcode.version"), "15.3");
  EXPECT_EQ(dimOf(recs[0], "macos.xcode.build"), "15E204a");
  EXPECT_EQ(valueOf(recs[0], "macos.xcode.installed"), 1);
  EXPECT_EQ(valueOf(recs[0], "macos.xcode.selected"), 0);
  EXPECT_EQ(valueOf(recs[1], "macos.xcode.selected"), 1);
  // With Xcode installed every user is recorded; an all-unknown one is an
  // empty record, which is never sent.
  EXPECT_EQ(dimOf(recs[3], "macos.xcode.user"), "bob");
  EXPECT_EQ(valueOf(recs[3], "macos.xcode.derived_data_bytes"), 0);
  EXPECT_TRUE(recs[4].empty());
  EXPECT_TRUE(xcodeRecords(xcodeReading{}).empty());
}

// The parameters are not in the order of the struct's fields: since comes before pid and remote,
// so that those two can be left to their defaults.
userSession session(std::string user, std::string line, core::WallTime since, int64_t pid = 100,
                    std::string remote = "") {
  return userSession{std::move(user), std::move(line), std::move(remote), pid, since};
}

TEST(UserRecordsTest, ConsoleUserWithoutASessionHasOneSessionAndNoTime) {
  auto recs = userRecords(kNoon, usersReading{"ann", {}});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(dimOf(recs[0], "macos.user.name"), "ann");
  EXPECT_EQ(dimOf(recs[0], "macos.user.kind"), "console");
  // The console user counts as one session even though the reading lists none, and with no start
  // known there is no login time.
  EXPECT_EQ(valueOf(recs[0], "macos.user.sessions"), 1);
  EXPECT_FALSE(valueOf(recs[0], "macos.user.logged_in_sec"));
}

TEST(UserRecordsTest, GroupsByUserAndKindCountingFromTheEarliestStart) {
  const core::WallTime ten = kNoon - 2h, nine = kNoon - 3h;
  // The console user is ann, so bob's session on the console line is a background one. Cid is
  // remote because of his host, and dan's session starts an hour after now.
  usersReading r{"ann",
                 {session("bob", "ttys001", ten, 1), session("bob", "ttys002", nine, 2),
                  session("ann", "console", kNoon - 1h, 3), session("bob", "console", kNoon - 4h, 4),
                  session("cid", "ttys003", kNoon - 10min, 5, "10.0.0.9"), session("dan", "ttys004", kNoon + 1h, 6)}};
  auto recs = userRecords(kNoon, r);
  // Six sessions make five records, since bob's two terminals fall into one group. Records are
  // ordered by user and then by kind, not as the reading lists them.
  ASSERT_EQ(recs.size(), 5u);
  auto at = [&](size_t i) { return dimOf(recs[i], "macos.user.name") + "/" + dimOf(recs[i], "macos.user.kind"); };
  EXPECT_EQ(at(0), "ann/console");
  EXPECT_EQ(at(1), "bob/background");
  EXPECT_EQ(at(2), "bob/terminal");
  EXPECT_EQ(at(3), "cid/remote");
  EXPECT_EQ(at(4), "dan/terminal");
  EXPECT_EQ(valueOf(recs[2], "macos.user.sessions"), 2);
  // Counted from the earlier of bob's two terminals, three hours ago; his older console session
  // belongs to another group and has no influence.
  EXPECT_EQ(valueOf(recs[2], "macos.user.logged_in_sec"), 3 * 3600);
  EXPECT_EQ(valueOf(recs[0], "macos.user.logged_in_sec"), 3600);
  // A start in the future gives no time.
  EXPECT_FALSE(valueOf(recs[4], "macos.user.logged_in_sec"));
}

TEST(UserRecordsTest, NobodyGivesOneZeroRecordWithoutDimensions) {
  auto recs = userRecords(kNoon, usersReading{});
  // An empty reading still gives a record, so nobody being logged in shows as 0 and not as missing
  // data.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].dims.empty());
  EXPECT_EQ(valueOf(recs[0], "macos.user.sessions"), 0);
}

TEST(WallTimesTest, DifferencesSaturateAndUnixSecondsStayInRange) {
  const core::WallTime oldest = core::WallTime::min(), newest = core::WallTime::max();
  // The true difference is about twice what a duration can hold, and plain subtraction would
  // overflow a signed integer. The result stops at the bound on either side.
  EXPECT_EQ(wallSince(oldest, newest), core::Duration::max());
  EXPECT_EQ(wallSince(newest, oldest), core::Duration::min());
  EXPECT_EQ(wallSince(kNoon - 1h, kNoon), 1h);
  EXPECT_EQ(wallFromUnixSeconds(1709294400), kNoon);
  // 9.3e9 seconds are 9.3e18 nanoseconds, just above the 64-bit limit of about 9.22e18.
  EXPECT_FALSE(wallFromUnixSeconds(9'300'000'000));
  EXPECT_FALSE(wallFromUnixSeconds(INT64_MIN));
  // A session said to have started in 1677 gives a long time, not an overflow.
  auto recs = userRecords(kNoon, usersReading{"", {{"ann", "ttys001", "", 1, oldest + 1s}}});
  ASSERT_EQ(recs.size(), 1u);
  // From then to kNoon is about 10.9e9 seconds, more than a duration holds, so the result stops
  // near 9.22e9. An overflow would have wrapped to a negative number.
  EXPECT_GT(*valueOf(recs[0], "macos.user.logged_in_sec"), 9e9);
}

TEST(UserSessionTest, KeyJoinsWithZeroBytes) {
  auto s = session("ann", "console", core::WallTime{std::chrono::seconds(1700000000)}, 42);
  // The length is given because a plain literal would end at its first zero byte: 3 + 1 + 7 + 1 +
  // 2 + 1 + 10 = 25. The literal is split so that the digits of 42 are not read as part of the
  // octal escape before them.
  EXPECT_EQ(s.key(), std::string("ann\0console\0" "42\0" "1700000000", 25));
}

std::vector<nlohmann::json> changesJSON(const std::vector<userChange>& changes) {
  std::vector<nlohmann::json> out;
  for (const auto& c : changes) out.push_back(docJSON(userChangeDocument(c)));
  return out;
}

TEST(UsersChangesTest, FastUserSwitchingIsOneConsoleUserEventAndNoSessionEvents) {
  usersReading before{"ann", {session("ann", "console", kNoon - 2h, 10), session("bob", "console", kNoon - 1h, 11)}};
  // Both sessions stay as they were and only the console user changes. A session's key does not
  // hold that user, so no session starts or ends.
  usersReading after = before;
  after.console = "bob";
  auto got = changesJSON(usersChanges(kNoon, before, after));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"event":"console_user","user":"bob","previous":"ann"})"));
  auto recs = userRecords(kNoon, after);
  ASSERT_EQ(recs.size(), 2u);
  // Ann's session is still on the console line, but it is no longer the console user's and so
  // becomes a background one.
  EXPECT_EQ(dimOf(recs[0], "macos.user.kind"), "background");  // ann
}

TEST(UsersChangesTest, StartsInReadingOrderThenEndsByKeyWithTheKindTheyHad) {
  // The sessions are listed as zed, ann, amy on purpose: their ends must come out by key as amy,
  // ann, zed.
  usersReading before{"ann",
                      {session("zed", "ttys009", kNoon - 30s, 9), session("ann", "console", kNoon - 3h, 10),
                       session("amy", "ttys001", kNoon - 90s, 8, "host.example")}};
  // Nobody is at the console now and all sessions are new. Cid is on the line that amy had, yet
  // the keys differ by user, pid and start, so this is one end and one start.
  usersReading after{"", {session("bob", "ttys002", kNoon - 5s, 12), session("cid", "ttys001", {}, 13)}};
  auto got = changesJSON(usersChanges(kNoon, before, after));
  // One console change, two starts and three ends.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], nlohmann::json::parse(R"({"event":"console_user","user":"","previous":"ann"})"));
  // Comparing the whole document also shows what is absent: a start carries no duration although
  // bob's start time is known, and a local session has no remote host.
  EXPECT_EQ(got[1],
            nlohmann::json::parse(R"({"event":"user_session","state":"start","user":"bob","kind":"terminal","line":"ttys002"})"));
  EXPECT_EQ(got[2]["user"], "cid");
  EXPECT_EQ(got[3], nlohmann::json::parse(
                        R"({"event":"user_session","state":"end","user":"amy","kind":"remote","line":"ttys001","remote_host":"host.example","duration_sec":90})"));
  // ann's session was the console session under the previous console user.
  EXPECT_EQ(got[4], nlohmann::json::parse(
                        R"({"event":"user_session","state":"end","user":"ann","kind":"console","line":"console","duration_sec":10800})"));
  EXPECT_EQ(got[5]["user"], "zed");
}

TEST(UsersChangesTest, ASessionWithANewPidIsAnotherSession) {
  usersReading before{"", {session("bob", "ttys002", kNoon - 5s, 12)}};
  // Only the pid differs, but it is part of the key, so the session counts as ended and begun
  // again. The start is posted before the end, in the usual order.
  usersReading after{"", {session("bob", "ttys002", kNoon - 5s, 13)}};
  auto got = changesJSON(usersChanges(kNoon, before, after));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["state"], "start");
  EXPECT_EQ(got[1]["state"], "end");
}

TEST(SessionEventTest, DurationOnlyForEndsWithAKnownPastStart) {
  auto s = session("ann", "ttys001", kNoon - 10500ms);
  // 10.5 seconds are cut to 10, not rounded up.
  EXPECT_EQ(sessionEvent("end", "", kNoon, s).durationSec, 10);
  EXPECT_EQ(sessionEvent("start", "", kNoon, s).durationSec, 0);
  // A start after now, as a shifted clock can cause, gives 0 and not a negative duration.
  s.since = kNoon + 1s;
  EXPECT_EQ(sessionEvent("end", "", kNoon, s).durationSec, 0);
  // The zero time means unknown; taken as a real start, it would give a duration counted from
  // 1970.
  s.since = {};
  EXPECT_EQ(sessionEvent("end", "", kNoon, s).durationSec, 0);
  // A duration of 0 is left out of the document, so a reader sees that it is not known.
  EXPECT_FALSE(docJSON(userChangeDocument(sessionEvent("end", "", kNoon, s))).contains("duration_sec"));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
