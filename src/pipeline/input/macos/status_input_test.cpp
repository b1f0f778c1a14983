/*
 * Drives the status input with scripted readers and a fake clock, and checks the records, the
 * posted events and the stored state. Most tests build a status object from the fixture's options,
 * read once for the baselines, change what the readers return and read again. Events are drained
 * from the shared hub, and their acknowledgement callbacks are run by hand to choose when, and in
 * which order, lists are saved. The later tests add a state store whose reads and saves can be
 * made to fail. Expected times follow from the clock's start and the step taken after a read or
 * check.
 */
#include "pipeline/input/macos/status_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/jsonx/parse.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/test_fixtures.h"
#include "pipeline/input/macos/unsupported.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::faultyState;

const core::WallTime kStart = core::WallTime{std::chrono::seconds(1709294400)};  // 2024-03-01T12:00:00Z

// Absent stays distinct from 0, which the tests on unknown values rely on.
std::optional<double> metricOf(const record& r, std::string_view name) {
  for (const auto& m : r.metrics) {
    if (m.Name == name) return m.Value;
  }
  return std::nullopt;
}

// Without a dimension value the first record of that name matches; otherwise one of its dimensions
// must have that value. The pointer points into recs, so a result taken from a temporary vector is
// good only within the same expression.
const record* find(const std::vector<record>& recs, std::string_view name, std::string_view dim = {}) {
  for (const auto& r : recs) {
    if (r.name != name) continue;
    if (dim.empty()) return &r;
    for (const auto& d : r.dims) {
      if (d.value == dim) return &r;
    }
  }
  return nullptr;
}

std::vector<std::string> names(const std::vector<record>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.name);
  return out;
}

// Fixture readers: each returns what the test set and counts its calls.
struct fixtureReaders {
  std::optional<batteryReading> battery;
  powerStateReading power;
  usersReading users;
  core::Result<std::vector<launchdService>> launchd = std::vector<launchdService>{};
  postureReading posture;
  core::Result<updatesReading> updates = updatesReading{};
  xcodeReading xcode;
  std::map<std::string, int> calls;
  std::vector<core::Duration> deadlines;
  int64_t maxFiles = 0;

  // The lambdas capture this, so the fixture must outlive the status object, and a test can change
  // a reading between two reads. The inventory readers stay empty, which keeps those steps from
  // running although their switches are on.
  statusSources sources() {
    statusSources s;
    s.battery = [this] {
      calls["battery"]++;
      return battery;
    };
    s.power = [this] {
      calls["power"]++;
      return power;
    };
    s.users = [this] {
      calls["users"]++;
      return users;
    };
    s.launchd = [this](const core::Context& ctx) {
      calls["launchd"]++;
      deadline(ctx);
      return launchd;
    };
    s.posture = [this](const core::Context& ctx) {
      calls["posture"]++;
      deadline(ctx);
      return posture;
    };
    s.updates = [this](const core::Context& ctx) {
      calls["updates"]++;
      deadline(ctx);
      return updates;
    };
    s.xcode = [this](const core::Context& ctx, int64_t max) {
      calls["xcode"]++;
      deadline(ctx);
      maxFiles = max;
      return xcode;
    };
    return s;
  }

  void deadline(const core::Context& ctx) {
    // Records the time left on the real clock, not the fake one. Some of it has passed by then, so
    // tests check a range such as 25 to 30 s. A context without a deadline is recorded as zero.
    auto d = ctx.Deadline();
    deadlines.push_back(d ? std::chrono::duration_cast<core::Duration>(*d - core::RealClock().Now())
                          : core::Duration::zero());
  }
};

struct hubEvent {
  nlohmann::json body;
  bool launchd;
  std::string ackID;
  std::function<void()> ack;
};

// Empties the hub, so a later call sees only what was posted since. A message that does not parse
// fails the test and is kept as a null body, so counts still hold.
std::vector<hubEvent> drain(HostEvents& hub) {
  std::vector<hubEvent> out;
  while (auto e = hub.take()) {
    auto j = core::jsonx::Parse(e->message);
    EXPECT_TRUE(j) << e->message;
    out.push_back({j ? *j : nlohmann::json(), e->launchd, e->ackID, e->ack});
  }
  return out;
}

// Holds the clock, hub, options and readers that a test's status object works on. Tests adjust o
// before calling make() and the readers at any time.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest() : clock(kStart) {
    o.Interval = 60s;
    o.PostureInterval = 1h;
    o.UpdatesInterval = 6h;
    o.XcodeInterval = 6h;
    o.XcodeMaxFiles = 200000;
    o.StartDelay = 120s;
    o.Events = hub;
    o.LaunchdExclude = *core::regexpx::Compile(R"(^com\.apple\.)");
  }

  // The options are copied here, so a later change to o affects only status objects made after it,
  // while the readers are reached by pointer and stay shared.
  std::unique_ptr<status> make() { return std::make_unique<status>(o, readers.sources()); }

  Instant now() const { return Instant::Now(clock); }

  // One read at the clock's time, then the clock moves on by step.
  std::vector<record> readAndStep(status& s, core::Duration step = 60s) {
    // The step applies after the read: the first call reads at t = 0, and a step given to one call
    // decides when the next call reads.
    auto recs = s.read(core::Background(), now());
    clock.Advance(step);
    return recs;
  }

  core::FakeClock clock;
  std::shared_ptr<HostEvents> hub = std::make_shared<HostEvents>();
  StatusOptions o;
  fixtureReaders readers;
};

TEST(NewStatusInputTest, TheIntervalIsCheckedFirstThenThePlatform) {
  StatusOptions o;
  // The default interval is zero, which fails like the negative one below, and on a Mac as well as
  // elsewhere.
  auto r = NewStatusInput(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "macos: the status input needs an interval");
  o.Interval = -1s;
  EXPECT_EQ(NewStatusInput(o).error().Message(), "macos: the status input needs an interval");
  o.Interval = 60s;
  auto gated = NewStatusInput(o);
  // On a supported platform the result is not examined further, so the test passes on either kind
  // of host.
  if (!PlatformSupported()) {
    ASSERT_FALSE(gated);
    EXPECT_TRUE(core::Is(gated.error(), ErrUnsupported));
    EXPECT_EQ(gated.error().Message(), "macos inputs run on macOS only");
  }
}

TEST_F(StatusTest, TheFirstReadTakesOnlyTheLaunchdAndUsersBaselines) {
  readers.battery = batteryReading{};
  readers.power.lidClosed = 0;
  readers.users = usersReading{"ann", {}};
  // Even with no delay the interval readings must not run at the first read, because that read
  // returns right after the baselines.
  o.StartDelay = 0s;
  auto s = make();
  EXPECT_TRUE(readAndStep(*s).empty());
  // The battery and power readers have values ready but must not show up among the calls.
  EXPECT_EQ(readers.calls, (std::map<std::string, int>{{"launchd", 1}, {"users", 1}}));
  EXPECT_EQ(hub->size(), 0u);
  // The launchd reader has 30 s.
  ASSERT_EQ(readers.deadlines.size(), 1u);
  EXPECT_GT(readers.deadlines[0], 25s);
  EXPECT_LE(readers.deadlines[0], 30s);

  // With no start delay the interval readings run at the second read.
  readers.updates = updatesReading{};
  auto recs = readAndStep(*s);
  // The posture reading held is empty (an empty record, which the batch
  // input never sends); the developer-tools reading gives no record.
  EXPECT_EQ(names(recs), (std::vector<std::string>{"battery", "power_state", "user", "launchd", "posture", "updates"}));
  for (auto k : {"battery", "power", "users", "launchd", "posture", "updates", "xcode"}) EXPECT_EQ(readers.calls[k] > 0, true) << k;
  EXPECT_EQ(readers.maxFiles, 200000);
  // posture and xcode at 30 s, updates at 120 s.
  ASSERT_EQ(readers.deadlines.size(), 5u);
  // Index 3 is the updates call: the two launchd calls come first, then posture, then updates,
  // then developer tools.
  EXPECT_GT(readers.deadlines[3], 115s);
  EXPECT_LE(readers.deadlines[3], 120s);
}

TEST_F(StatusTest, IntervalReadingsWaitForTheStartDelayAndThenTheirInterval) {
  auto s = make();
  readAndStep(*s);  // t = 0
  readAndStep(*s);  // t = 60 s: before the delay
  EXPECT_EQ(readers.calls["posture"], 0);
  EXPECT_EQ(readers.calls["updates"], 0);
  EXPECT_EQ(readers.calls["xcode"], 0);
  readAndStep(*s);  // t = 120 s
  EXPECT_EQ(readers.calls["posture"], 1);
  EXPECT_EQ(readers.calls["updates"], 1);
  EXPECT_EQ(readers.calls["xcode"], 1);
  // The posture reading ran at 120 s and is due again at 3720 s. These 59 reads cover 180 s to
  // 3660 s, so the last one is still a minute early.
  for (int i = 0; i < 59; i++) readAndStep(*s);  // t = 3 min ... 61 min
  EXPECT_EQ(readers.calls["posture"], 1);
  readAndStep(*s);  // t = 62 min: an hour after the first posture reading
  EXPECT_EQ(readers.calls["posture"], 2);
  // Updates run every 6 h, so an hour later they have still run once.
  EXPECT_EQ(readers.calls["updates"], 1);
}

TEST_F(StatusTest, APostureReadingTakenOnceIsRecordedOnEveryLaterRead) {
  o.StartDelay = 0s;
  readers.posture.settings = {{"sip", 1}};
  readers.posture.xprotect = {5000, kStart - 24h};
  auto s = make();
  readAndStep(*s);
  std::vector<double> ages;
  // The steps of 6 h exceed the 1 h posture interval, so each of the four reads takes a new
  // reading.
  for (int i = 0; i < 4; i++) {
    auto recs = readAndStep(*s, 6h);
    const record* p = find(recs, "posture");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(metricOf(*p, "macos.posture.sip"), 1);
    ages.push_back(*metricOf(*p, "macos.posture.xprotect_age_days"));
  }
  // Read at t = 60 s and then every 6 h; the age grows between readings.
  EXPECT_EQ(readers.calls["posture"], 4);
  o.PostureInterval = 24h;
  // The second object has a 24 h interval and reads hourly. It calls the reader once, yet the
  // record must be present in all four reads.
  auto once = make();
  readAndStep(*once);
  for (int i = 0; i < 4; i++) ASSERT_NE(find(readAndStep(*once, 1h), "posture"), nullptr);
  EXPECT_EQ(readers.calls["posture"], 4 + 1);
  // Two reads 6 h apart differ by a quarter of a day.
  EXPECT_NEAR(ages[1] - ages[0], 0.25, 1e-9);
}

TEST_F(StatusTest, AFailingUpdatesReaderWarnsOncePerUpdatesInterval) {
  testsupport::LogCapture log;
  o.StartDelay = 0s;
  readers.updates = core::Fail("softwareupdate: timed out");
  auto s = make();
  readAndStep(*s);
  // The first of these reads is at 1 min and the last at 291 min; the check made at 1 min is not
  // due again before 361 min.
  for (int i = 0; i < 30; i++) EXPECT_EQ(find(readAndStep(*s, 10min), "updates"), nullptr);
  // 300 minutes of reads: one failing check, at the first later read.
  EXPECT_EQ(readers.calls["updates"], 1);
  EXPECT_EQ(log.Count("WARN", "macos_status: the pending updates cannot be read. softwareupdate: timed out"), 1);
  // These seven reads run from 301 to 361 min, so only the last one reaches the 6 h and makes the
  // second check.
  for (int i = 0; i < 7; i++) readAndStep(*s, 10min);
  EXPECT_EQ(readers.calls["updates"], 2);
  EXPECT_EQ(log.Count("macos_status: the pending updates cannot be read."), 2);

  // A failed check keeps the check held before it.
  readers.updates = updatesReading{{{"a-1", "", "", false}}, {}, {}, {}};
  // Covers the next due time at 721 min, so the good reading is taken and held.
  for (int i = 0; i < 37; i++) readAndStep(*s, 10min);
  readers.updates = core::Fail("again");
  // The failing check falls at 1081 min, inside this loop. The reads before and after it must both
  // show the one pending update.
  for (int i = 0; i < 37; i++) {
    const auto recs = readAndStep(*s, 10min);
    ASSERT_NE(find(recs, "updates"), nullptr);
    EXPECT_EQ(metricOf(*find(recs, "updates"), "macos.updates.pending"), 1);
  }
}

TEST_F(StatusTest, WithLaunchdOffTheReaderIsNeverCalledAndNoLaunchdEventIsPosted) {
  o.Launchd = false;
  o.StartDelay = 0s;
  readers.launchd = std::vector<launchdService>{{"org.example.a", 100, true, 0}};
  auto s = make();
  readAndStep(*s);
  // With the reading on, this exit would post an event.
  readers.launchd = std::vector<launchdService>{{"org.example.a", 0, false, 9}};
  auto recs = readAndStep(*s);
  EXPECT_EQ(readers.calls["launchd"], 0);
  EXPECT_EQ(find(recs, "launchd"), nullptr);
  // The updates check posts to the same hub, so the test looks at the launchd flag instead of
  // expecting an empty hub.
  for (const auto& e : drain(*hub)) EXPECT_FALSE(e.launchd) << e.body.dump();
}

TEST_F(StatusTest, SwitchedOffReadingsAreNotCalledAndRecordNothing) {
  o.Posture = o.Updates = o.Battery = o.PowerState = o.Users = o.Launchd = o.Xcode = false;
  auto s = make();
  readAndStep(*s);
  EXPECT_TRUE(readAndStep(*s).empty());
  EXPECT_TRUE(readers.calls.empty());
}

TEST_F(StatusTest, LidClosedOnBatteryCountsAcrossReadsAndAGapRestartsIt) {
  readers.battery = batteryReading{};  // external false: on battery
  readers.power.lidClosed = 1;
  auto s = make();
  readAndStep(*s);
  std::vector<double> secs;
  // The reads are at 60, 120, 180 and 301 s. The first three count up from 0 to 120; the 121 s gap
  // before the fourth makes the time in between unknown, so the count starts again at 0.
  for (core::Duration step : {60s, 60s, 121s, 60s}) {
    auto recs = readAndStep(*s, step);
    secs.push_back(*metricOf(*find(recs, "power_state"), "macos.power_state.closed_on_battery_sec"));
  }
  EXPECT_EQ(secs, (std::vector<double>{0, 60, 120, 0}));
  // Sixty seconds after the restart the count is 60, so the gap did not stop the counting.
  EXPECT_EQ(*metricOf(*find(readAndStep(*s), "power_state"), "macos.power_state.closed_on_battery_sec"), 60);

  // External power stops the clock; no battery makes it unknown.
  readers.battery->external = true;
  EXPECT_EQ(*metricOf(*find(readAndStep(*s), "power_state"), "macos.power_state.closed_on_battery_sec"), 0);
  // No battery reading leaves the power source unknown, and the metric is then missing rather than
  // sent as -1.
  readers.battery.reset();
  auto recs = readAndStep(*s);
  EXPECT_EQ(find(recs, "battery"), nullptr);
  EXPECT_FALSE(metricOf(*find(recs, "power_state"), "macos.power_state.closed_on_battery_sec"));
}

TEST_F(StatusTest, APowerStateWithoutAFiniteValueIsNotSent) {
  // Without a battery the lid time is unknown too, so no metric has a value and the whole record
  // is dropped.
  readers.battery.reset();
  auto s = make();
  readAndStep(*s);
  EXPECT_EQ(find(readAndStep(*s), "power_state"), nullptr);
  readers.power.lowPowerMode = 0;
  readers.power.highPowerMode = 1;
  auto recs = readAndStep(*s);
  ASSERT_NE(find(recs, "power_state"), nullptr);
  // High power on with low power off gives mode 2; two known values are enough for the record to
  // be sent.
  EXPECT_EQ(metricOf(*find(recs, "power_state"), "macos.power_state.energy_mode"), 2);
}

TEST_F(StatusTest, PostureChangesAreReportedFromTheSecondReading) {
  // Calls readPosture directly, so the start delay and the posture interval play no part.
  auto s = make();
  auto at = now();
  s->readPosture(at, postureReading{{{"firewall", 1}, {"sip", 1}}, {}});
  EXPECT_EQ(hub->size(), 0u);
  s->readPosture(at, postureReading{{{"firewall", 0}}, {}});  // sip missing: stays seen as 1
  s->readPosture(at, postureReading{{{"firewall", 0}, {"sip", 1}}, {}});
  auto events = drain(*hub);
  // Only the firewall's change from 1 to 0 counts. The setting that was missing for one reading
  // came back with its old value and is not reported.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body,
            nlohmann::json::parse(R"({"event":"posture_change","setting":"firewall","value":0,"previous":1})"));
  EXPECT_FALSE(events[0].launchd);
  EXPECT_TRUE(events[0].ackID.empty());
  EXPECT_FALSE(events[0].ack);
  // A NaN on either side counts as a change.
  s->readPosture(at, postureReading{{{"sip", std::nan("")}}, {}});
  s->readPosture(at, postureReading{{{"sip", std::nan("")}}, {}});
  // Two events: 1 to NaN, then NaN to NaN, since a NaN never equals itself.
  EXPECT_EQ(drain(*hub).size(), 2u);
}

TEST_F(StatusTest, LaunchdEventsAndRecords) {
  o.StartDelay = 0s;
  o.Updates = false;  // its events would join the hub's
  readers.launchd = std::vector<launchdService>{{"org.example.web", 100, true, 0},
                                                {"org.example.job", 300, true, 0},
                                                {"org.example.tidy", 400, true, 0},
                                                {"com.apple.cfprefsd", 50, true, 0},
                                                {"org.example.idle", 0, false, 0}};
  auto s = make();
  readAndStep(*s);
  // One service for each case: a new pid, a failed exit, a normal exit, an excluded label, a start
  // and a label not seen before.
  readers.launchd = std::vector<launchdService>{{"org.example.web", 200, true, 0},
                                                {"org.example.job", 0, false, 78},
                                                {"org.example.tidy", 0, false, 0},
                                                {"com.apple.cfprefsd", 0, false, 9},
                                                {"org.example.idle", 500, true, 0},
                                                {"org.example.new", 600, true, 0}};
  auto recs = readAndStep(*s);
  const record* total = find(recs, "launchd");
  ASSERT_NE(total, nullptr);
  // The exclusion applies to the per-service records, not to these totals: all six are counted,
  // and the three running are web, idle and new. Exit code 0 is not a failure, so tidy is left out
  // of the failed ones.
  EXPECT_EQ(metricOf(*total, "macos.launchd.services"), 6);
  EXPECT_EQ(metricOf(*total, "macos.launchd.running"), 3);
  EXPECT_EQ(metricOf(*total, "macos.launchd.failed"), 2);  // job 78 and the Apple service
  EXPECT_EQ(find(recs, "launchd_service", "com.apple.cfprefsd"), nullptr);
  const record* web = find(recs, "launchd_service", "org.example.web");
  ASSERT_NE(web, nullptr);
  // The pid went from 100 to 200 while the service was running in both readings, which counts as
  // one restart.
  EXPECT_EQ(metricOf(*web, "macos.launchd.service.restarts"), 1);
  EXPECT_EQ(metricOf(*web, "macos.launchd.service.running"), 1);
  EXPECT_EQ(metricOf(*find(recs, "launchd_service", "org.example.job"), "macos.launchd.service.last_exit_code"), 78);
  // Records come sorted by label.
  std::vector<std::string> labels;
  for (const auto& r : recs) {
    if (r.name == "launchd_service") labels.push_back(r.dims[0].value);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"org.example.idle", "org.example.job", "org.example.new",
                                              "org.example.tidy", "org.example.web"}));

  auto events = drain(*hub);
  std::vector<nlohmann::json> bodies;
  for (const auto& e : events) {
    EXPECT_TRUE(e.launchd);
    EXPECT_FALSE(e.ack);
    bodies.push_back(e.body);
  }
  // Four events in label order. The new label has no earlier reading to compare with and posts
  // none, and the excluded service posts none either. An exit with code 0 is still reported.
  EXPECT_EQ(bodies, (std::vector<nlohmann::json>{
                        nlohmann::json::parse(R"({"event":"started","label":"org.example.idle","pid":500})"),
                        nlohmann::json::parse(R"({"event":"exited","label":"org.example.job","pid":300,"exit_code":78})"),
                        nlohmann::json::parse(R"({"event":"exited","label":"org.example.tidy","pid":400,"exit_code":0})"),
                        nlohmann::json::parse(
                            R"({"event":"restarted","label":"org.example.web","pid":200,"previous_pid":100})"),
                    }));

  // The same pid again: no restart.
  recs = readAndStep(*s);
  EXPECT_EQ(metricOf(*find(recs, "launchd_service", "org.example.web"), "macos.launchd.service.restarts"), 0);
  EXPECT_EQ(hub->size(), 0u);
}

TEST_F(StatusTest, ALaunchdErrorIsSilentAtTheFirstReadAndWarnedLaterWithServicesKept) {
  testsupport::LogCapture log;
  o.Updates = false;
  // The very first reading fails, so there is no baseline until a later read succeeds.
  readers.launchd = core::Fail("exit status 1");
  auto s = make();
  readAndStep(*s);
  EXPECT_EQ(log.Count("launchctl"), 0);
  readers.launchd = std::vector<launchdService>{{"org.example.a", 10, true, 0}};
  readAndStep(*s);  // baseline from the first good reading: no event
  readers.launchd = core::Fail("exit status 1");
  auto recs = readAndStep(*s);
  EXPECT_EQ(find(recs, "launchd"), nullptr);
  EXPECT_EQ(log.Count("WARN",
                      "macos_status: launchctl list failed; the launchd records are left out this interval. exit status 1"),
            1);
  // The pid differs from the one seen before the failed read. The event's previous pid of 10 shows
  // that the failure did not clear the stored services.
  readers.launchd = std::vector<launchdService>{{"org.example.a", 11, true, 0}};
  readAndStep(*s);
  auto events = drain(*hub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body["event"], "restarted");
  EXPECT_EQ(events[0].body["previous_pid"], 10);
}

TEST_F(StatusTest, UsersChangeEventsStartWithTheSecondRead) {
  readers.users = usersReading{"ann", {}};
  auto s = make();
  readAndStep(*s);
  // The first read stores "ann" as the baseline and has nothing to compare it with.
  EXPECT_EQ(hub->size(), 0u);
  readers.users = usersReading{"bob", {}};
  readAndStep(*s);
  auto events = drain(*hub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, nlohmann::json::parse(R"({"event":"console_user","user":"bob","previous":"ann"})"));
  EXPECT_FALSE(events[0].launchd);
  EXPECT_FALSE(events[0].ack);
}

TEST_F(StatusTest, DeveloperToolsRecordsAreHeldAndRepeatedUntilTheNextReading) {
  o.StartDelay = 0s;
  readers.xcode = xcodeReading{{{"16.0", "16A242d", true}}, {{"ann", 5, 7}}};
  auto s = make();
  readAndStep(*s);
  // Reads at 60, 120 and 180 s: the first runs the reader and the other two repeat its records.
  for (int i = 0; i < 3; i++) {
    auto recs = readAndStep(*s);
    EXPECT_NE(find(recs, "xcode"), nullptr);
    EXPECT_NE(find(recs, "xcode_storage"), nullptr);
  }
  EXPECT_EQ(readers.calls["xcode"], 1);
  readers.xcode = {};
  // This read comes at 240 s and is not due yet, so it still repeats the old records; the one
  // after it, 6 h later, is due.
  readAndStep(*s, 6h);
  EXPECT_EQ(find(readAndStep(*s), "xcode"), nullptr);  // an empty reading replaced them
}

// Every record of a read with every reading on matches the catalogue.
TEST_F(StatusTest, EveryRecordMatchesTheCatalogue) {
  o.StartDelay = 0s;
  batteryReading b;
  // Sets the battery fields and their OK flags so that the record is as full as a host on external
  // power can give.
  b.current = 50, b.max = 100, b.rawMax = 90, b.design = 100, b.cycles = 3, b.temperature = 3000;
  b.timeRemaining = 10, b.voltage = 12000, b.adapterWatts = 60, b.amperage = -100, b.inputMilliwatts = 100;
  b.external = true, b.amperageOK = true, b.inputMilliwattsOK = true, b.notChargingOK = true;
  readers.battery = b;
  readers.power = powerStateReading{1, 1, 1, 1, 1, 1};
  readers.users = usersReading{"ann", {{"bob", "ttys001", "", 1, kStart - 1h}}};
  readers.launchd = std::vector<launchdService>{{"org.example.a", 1, true, 0}};
  postureReading p;
  // Takes the names from the list the code itself uses, so a setting added there must also be in
  // the catalogue.
  for (auto n : postureSettings()) p.settings.emplace(std::string(n), 1);
  p.xprotect = {100, kStart - 1h};
  readers.posture = p;
  readers.updates = updatesReading{{{"a-1", "", "", true}}, {}, kStart - 1h, true};
  readers.xcode = xcodeReading{{{"16.0", "16A242d", true}}, {{"ann", 5, 7}}};
  auto s = make();
  readAndStep(*s);
  auto recs = readAndStep(*s);
  std::set<std::string> seen;
  for (const auto& r : recs) {
    seen.insert(r.name);
    const catalogueRow* row = catalogueRowOf(r.name);
    ASSERT_NE(row, nullptr) << r.name;
    EXPECT_EQ(row->section, "[input.macos_status]");
    // Dimensions must match in number and order. Metrics need only be listed, as a record may
    // leave some out.
    ASSERT_EQ(r.dims.size(), row->dims.size()) << r.name;
    for (size_t i = 0; i < r.dims.size(); i++) EXPECT_EQ(r.dims[i].name, row->dims[i]) << r.name;
    for (const auto& m : r.metrics) {
      EXPECT_NE(std::find(row->metrics.begin(), row->metrics.end(), m.Name), row->metrics.end()) << m.Name;
    }
  }
  // Guards the loop above: a record that was never produced would otherwise go unchecked without
  // failing.
  EXPECT_EQ(seen, (std::set<std::string>{"battery", "power_state", "user", "launchd", "launchd_service", "posture",
                                         "updates", "xcode", "xcode_storage"}));
  // The fullest battery and power-state readings have every metric.
  EXPECT_EQ(find(recs, "battery")->metrics.size() + 1, catalogueRowOf("battery")->metrics.size());  // not the time
  EXPECT_EQ(find(recs, "power_state")->metrics.size(), catalogueRowOf("power_state")->metrics.size());
  EXPECT_EQ(find(recs, "posture")->metrics.size(), catalogueRowOf("posture")->metrics.size());
  EXPECT_EQ(find(recs, "updates")->metrics.size(), catalogueRowOf("updates")->metrics.size());
}

TEST_F(StatusTest, TheBatchInputHandsOutNothingUntilOneIntervalAfterItsStart) {
  readers.battery = batteryReading{};
  readers.users = usersReading{"ann", {}};
  // Built directly over the fixture readers, which skips the platform check and lets the test run
  // on any host.
  auto in = newStatusInput(o, readers.sources(), &clock);
  EXPECT_EQ(in->Name(), "macos-status");
  ASSERT_TRUE(in->Initialize(Context()));
  // Initialize makes the baseline read, so the users reader has run before the first Next.
  EXPECT_EQ(readers.calls["users"], 1);
  auto none = in->Next(Context());
  ASSERT_FALSE(none);
  // No time has passed on the fake clock, so no read is due; that is reported as an error value,
  // not as an empty event.
  EXPECT_TRUE(core::Is(none.error(), ErrNoData));
  clock.Advance(60s);
  auto ev = in->Next(Context());
  ASSERT_TRUE(ev);
  // The battery record comes first in a read, so its first metric leads the first event.
  EXPECT_EQ((*ev)->Metrics[0].Name, "macos.battery.design_capacity_mah");
}

// ---- software updates over a real state database ----

class UpdatesStateTest : public StatusTest {
 protected:
  // Runs after the base constructor, so the zero delay replaces the 120 s set there. The store is
  // shared with the status objects, which lets tests break it and look into it while they run.
  UpdatesStateTest() {
    o.State = state;
    o.StartDelay = 0s;
  }

  static updatesReading pending(std::vector<std::string> labels) {
    updatesReading r;
    for (auto& l : labels) r.pending.push_back({std::move(l), "", "", false});
    return r;
  }

  // Calls checkUpdates directly and moves the clock 6 h afterwards, so a label new at the second
  // check is first seen at 1709294400 + 21600 = 1709316000.
  updatesCheck check(status& s, const updatesReading& r) {
    auto c = s.checkUpdates(core::Background(), now(), r);
    clock.Advance(6h);
    return c;
  }

  std::shared_ptr<faultyState> state = std::make_shared<faultyState>();
};

TEST_F(UpdatesStateTest, FirstRunSavesBothKeysWithoutAChangeEvent) {
  auto s = make();
  // Given out of order on purpose: the event and the stored list must both come out sorted.
  updatesReading r = pending({"b-2", "a-1"});
  r.firstOffered = {{"X_1_Y", kStart - 48h}};
  auto c = check(*s, r);
  auto events = drain(*hub);
  // With no accepted list stored there is nothing to compare with. The current list is taken as
  // accepted and saved at once, with no change event and no acknowledgement.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, nlohmann::json::parse(R"({"event":"updates_pending","pending":["a-1","b-2"]})"));
  EXPECT_FALSE(events[0].ack);
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1","b-2"]})");
  EXPECT_EQ(state->stored("macos.updates"), R"({"first_seen":{"a-1":1709294400,"b-2":1709294400}})");
  EXPECT_TRUE(c.aged);
  EXPECT_EQ(c.oldest, kStart - 48h);  // a-1 was offered two days ago
  // The offered date is earlier than the stored first sighting and wins, so the age is 2 days and
  // not 0.
  EXPECT_EQ(metricOf(c.toRecord(kStart), "macos.updates.oldest_pending_days"), 2);
}

TEST_F(UpdatesStateTest, ANewLabelIsAnnouncedAndTheListSavedOnlyOnAcknowledgement) {
  auto s = make();
  check(*s, pending({"a-1", "b-2"}));
  drain(*hub);
  auto c = check(*s, pending({"a-1", "b-2", "c-3"}));
  auto events = drain(*hub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body["event"], "updates_pending");
  EXPECT_EQ(events[1].body,
            nlohmann::json::parse(R"({"event":"updates_change","pending":["a-1","b-2","c-3"],"added":["c-3"],"removed":[]})"));
  EXPECT_EQ(events[1].ackID, "macos_status:updates");
  ASSERT_TRUE(events[1].ack);
  // The stored list must stay the old one until the acknowledgement runs, so a restart before it
  // would announce the change again.
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1","b-2"]})");
  // The first-seen table is not acknowledged: saved at once.
  EXPECT_EQ(state->stored("macos.updates"),
            R"({"first_seen":{"a-1":1709294400,"b-2":1709294400,"c-3":1709316000}})");
  // The oldest age still comes from the two labels seen at the first check, not from the new one.
  EXPECT_EQ(c.oldest, kStart);
  events[1].ack();
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1","b-2","c-3"]})");

  // The same list again: nothing to announce, even before an ack.
  check(*s, pending({"c-3", "a-1", "b-2"}));
  EXPECT_EQ(drain(*hub).size(), 1u);

  // All installed.
  c = check(*s, pending({}));
  events = drain(*hub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].body, nlohmann::json::parse(R"({"event":"updates_pending","pending":[]})"));
  EXPECT_EQ(events[1].body,
            nlohmann::json::parse(R"({"event":"updates_change","pending":[],"added":[],"removed":["a-1","b-2","c-3"]})"));
  // Labels that are no longer pending leave the table, so one that returns later starts with a new
  // first sighting.
  EXPECT_EQ(state->stored("macos.updates"), R"({"first_seen":{}})");
  EXPECT_EQ(metricOf(c.toRecord(now().wall), "macos.updates.pending"), 0);
  // Nothing pending gives an age of 0, unlike an unreadable store, where the age is missing.
  EXPECT_EQ(metricOf(c.toRecord(now().wall), "macos.updates.oldest_pending_days"), 0);
}

TEST_F(UpdatesStateTest, AStoredStateCarriesAcrossARestartAndAStoredListIsSorted) {
  // Stored out of order: the list must be sorted when loaded, or the comparison with the sorted
  // current list would report a change.
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.updates.sent", R"({"pending":["b-2","a-1"]})"));
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.updates", R"({"first_seen":{"a-1":1709000000}})"));
  auto s = make();
  auto c = check(*s, pending({"a-1", "b-2"}));
  EXPECT_EQ(drain(*hub).size(), 1u);  // same list, only out of order: no change
  EXPECT_EQ(c.oldest, core::WallTime{std::chrono::seconds(1709000000)});
  // b-2 was new to the first-seen table.
  EXPECT_EQ(state->stored("macos.updates"), R"({"first_seen":{"a-1":1709000000,"b-2":1709294400}})");
}

TEST_F(UpdatesStateTest, UndecodableStoredValuesCountAsNothingStored) {
  // Valid JSON of the wrong shape: a string where the list should be.
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.updates.sent", R"({"pending":"a-1"})"));
  // The number fits a 64-bit integer but is no usable time, so it must be dropped before ages are
  // worked out from it.
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.updates", R"({"first_seen":{"a-1":9000000000000000000}})"));
  auto s = make();
  auto c = check(*s, pending({"a-1"}));
  EXPECT_TRUE(c.aged);
  EXPECT_EQ(drain(*hub).size(), 1u);  // no accepted list: taken, not announced
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1"]})");
  EXPECT_EQ(c.oldest, kStart);  // the far-future first sighting was dropped
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.updates", "not json"));
  auto again = make();
  // An undecodable value still counts as loaded, so ages are given. Only a store that cannot be
  // read holds them back.
  EXPECT_TRUE(check(*again, pending({"a-1"})).aged);
}

TEST_F(UpdatesStateTest, AnUnreadableStoreGivesCountsButNoAgeAndNoChangeEvent) {
  testsupport::LogCapture log;
  state->failReads = true;
  auto s = make();
  auto c = check(*s, pending({"a-1", "b-2"}));
  EXPECT_FALSE(c.aged);
  auto rec = c.toRecord(now().wall);
  EXPECT_EQ(metricOf(rec, "macos.updates.pending"), 2);
  // The age must be absent, since 0 would claim that the updates were just found.
  EXPECT_FALSE(metricOf(rec, "macos.updates.oldest_pending_days"));
  auto events = drain(*hub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body["event"], "updates_pending");
  EXPECT_EQ(log.Count("WARN",
                      "macos_status: the updates first seen cannot be read from the state; the update ages wait for it. "
                      "database is locked"),
            1);
  // Saving here could overwrite an accepted list that was simply unreadable, and its changes would
  // be lost.
  EXPECT_EQ(state->stored("macos.updates.sent"), "<absent>");
  // The load is tried again at the next check.
  state->failReads = false;
  // The added label was not there at the failed check, but no accepted list was known then, so
  // this one becomes the baseline.
  c = check(*s, pending({"a-1", "b-2", "c-3"}));
  EXPECT_TRUE(c.aged);
  EXPECT_EQ(drain(*hub).size(), 1u);  // the first known list: no change event
}

TEST_F(UpdatesStateTest, AcknowledgementsOutOfOrderLeaveTheNewerListSaved) {
  auto s = make();
  // Number 5 is saved first, so number 4 arrives too late and must not replace it.
  s->saveSent(5, {"five"});
  s->saveSent(4, {"four"});
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["five"]})");
}

TEST_F(UpdatesStateTest, AFailedSaveIsRetriedAtTheNextCheckUnlessANewerListWasSaved) {
  testsupport::LogCapture log;
  auto s = make();
  check(*s, pending({"a-1"}));
  check(*s, pending({"a-1", "b-2"}));
  auto events = drain(*hub);
  // The first check posts only its pending list; the second posts its pending list and then the
  // change, so index 2 carries the acknowledgement.
  ASSERT_EQ(events.size(), 3u);
  state->failSaves = true;
  events[2].ack();
  EXPECT_EQ(log.Count("WARN",
                      "macos_status: the pending updates the output has cannot be saved to the state; tried again next "
                      "check. disk I/O error"),
            1);
  state->failSaves = false;
  // The list is unchanged and posts no new change. The save can only come from the retry a check
  // makes.
  check(*s, pending({"a-1", "b-2"}));
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1","b-2"]})");
  drain(*hub);

  // Failed at 2, saved at 3 meanwhile: the retry of 2 does nothing.
  check(*s, pending({"a-1", "b-2", "c-3"}));
  check(*s, pending({"a-1", "b-2", "c-3", "d-4"}));
  events = drain(*hub);
  // Each check posts a pending event and then a change, so the acknowledgements are at 1 and 3.
  ASSERT_EQ(events.size(), 4u);
  state->failSaves = true;
  events[1].ack();
  state->failSaves = false;
  // Saving the newer list also clears the older one that was waiting, so the explicit retry below
  // finds nothing to do.
  events[3].ack();
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1","b-2","c-3","d-4"]})");
  s->retrySent();
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["a-1","b-2","c-3","d-4"]})");
}

TEST_F(UpdatesStateTest, AFailedFirstSeenSaveStaysMarkedUntilItSucceeds) {
  testsupport::LogCapture log;
  auto s = make();
  // Failing from the start means the first-seen table exists in memory only, and it has to be
  // remembered as unsaved.
  state->failSaves = true;
  check(*s, pending({"a-1"}));
  EXPECT_EQ(log.Count("macos_status: the updates first seen cannot be saved to the state; tried again next check."), 1);
  state->failSaves = false;
  check(*s, pending({"a-1"}));  // nothing changed, but the table is still unsaved
  EXPECT_EQ(state->stored("macos.updates"), R"({"first_seen":{"a-1":1709294400}})");
}

TEST_F(UpdatesStateTest, AcknowledgementsFromTheOutputsTaskRaceTheChecks) {
  auto s = make();
  // An empty first list sets the baseline, so each of the twenty checks below announces one
  // change.
  check(*s, pending({}));
  std::vector<std::function<void()>> acks;
  std::vector<std::string> last;
  for (int i = 1; i <= 20; i++) {
    // Starting at 101 keeps the labels three digits long, so the order they are added in is also
    // their sorted order and the final comparison holds.
    last.push_back("u-" + std::to_string(100 + i));
    check(*s, pending(last));
    for (auto& e : drain(*hub)) {
      if (e.ack) acks.push_back(e.ack);
    }
  }
  ASSERT_EQ(acks.size(), 20u);
  state->failSaves = true;  // some acknowledgements fail and wait for a retry
  {
    std::jthread output([&acks, this] {
      // Runs the acknowledgements from newest to oldest. The newest fails and waits; the older
      // ones must neither replace it while it waits nor overwrite it once a retry has saved it.
      for (size_t i = acks.size(); i-- > 0;) {
        if (i == 10) state->failSaves = false;
        acks[i]();
      }
    });
    // The list no longer changes, so these checks post no new change and serve to retry the save
    // while the other thread acknowledges.
    for (int i = 0; i < 20; i++) check(*s, pending(last));
  }
  // The thread is joined at the end of the block, so this last retry runs alone and saves the
  // newest list if no check managed to.
  s->retrySent();
  nlohmann::json want = {{"pending", last}};
  EXPECT_EQ(state->stored("macos.updates.sent"), want.dump());
}

TEST_F(UpdatesStateTest, AcknowledgementsAfterTheInputIsGoneStillSave) {
  auto s = make();
  check(*s, pending({"a-1"}));
  check(*s, pending({"b-2"}));
  auto events = drain(*hub);
  // Destroys the status object while the change is still unacknowledged. The callback shares
  // ownership of the sent-state, so it can still save.
  s.reset();
  ASSERT_TRUE(events.back().ack);
  events.back().ack();
  EXPECT_EQ(state->stored("macos.updates.sent"), R"({"pending":["b-2"]})");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
