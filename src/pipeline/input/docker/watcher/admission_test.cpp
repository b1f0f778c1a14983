/*
 * Drives the admission and the event gate directly, with no engine behind them. A FakeClock moves
 * only when a test advances it, so the token counts and the hourly warning limit come out exact,
 * and a LogCapture on the source's logger counts the warnings. The admission tests replay listing
 * rounds by hand through beginWindow, pick, admit, settle and swept; the gate tests feed hold,
 * then check what release passes to a recording callback.
 */
#include "pipeline/input/docker/watcher/admission.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmissionLog = "quorvand/pipeline/input/docker";

// The zero padding makes string order match number order up to 9999, which the sorted results of
// pick are compared against.
std::string id(int i) { return fmt::format("c{:04d}", i); }

std::vector<client::Listed> entries(int from, int to, bool finished) {
  std::vector<client::Listed> out;
  for (int i = from; i < to; ++i) out.push_back({.ID = id(i), .Name = "n" + id(i), .Finished = finished});
  return out;
}

// The order of the members matters: adm keeps references to the two above it, so they must be
// built first and destroyed last. adm gets uid 1000, max 500, a burst of 200 and a rate of 20.
struct fixture {
  core::FakeClock clock;
  pipeline::watcher::LogLimiter warned{std::chrono::hours(1), 1024, clock};
  admission adm{1000, 500, 200, 20, warned, clock};
};

TEST(AdmissionTest, PicksFirstMaxInAscendingOrderAndWarnsOncePerHour) {
  testsupport::LogCapture logs(kAdmissionLog, "debug");
  fixture f;
  auto all = entries(0, 600, false);
  std::reverse(all.begin(), all.end());  // the listing's order does not matter
  auto picked = f.adm.pick("/run/user/1000/podman/podman.sock", all);
  ASSERT_EQ(picked.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(picked[i], id(i));
  const std::string warning =
      "rootless podman of uid 1000 reports more than 500 unfinished containers, following 500 of them "
      "([general.docker] rootlessMaxContainers)";
  EXPECT_EQ(logs.Count(warning), 1);
  // The next window within the hour: no second warning; after it, one more.
  f.adm.beginWindow();
  f.adm.pick("k", all);
  EXPECT_EQ(logs.Count(warning), 1);
  f.clock.Advance(61min);
  f.adm.beginWindow();
  f.adm.pick("k", all);
  EXPECT_EQ(logs.Count(warning), 2);
}

TEST(AdmissionTest, SeparateBudgetsPerKindAndHeldCappedAtTwiceMax) {
  testsupport::LogCapture logs(kAdmissionLog, "debug");
  core::FakeClock clock;
  pipeline::watcher::LogLimiter warned{1h, 1024, clock};
  admission adm{1000, 3, 200, 20, warned, clock};
  auto list = entries(0, 5, false);
  auto fin = entries(10, 15, true);
  list.insert(list.end(), fin.begin(), fin.end());
  auto picked = adm.pick("k", list);
  // Each kind has its own room of 3, so the five of each are cut to the three lowest ids.
  EXPECT_EQ(picked, (std::vector<std::string>{id(0), id(1), id(2), id(10), id(11), id(12)}));
  int admitted = 0;
  for (int i = 0; i < 5; ++i) admitted += adm.admit(id(i), false);
  for (int i = 10; i < 15; ++i) admitted += adm.admit(id(i), true);
  EXPECT_EQ(admitted, 6);
  EXPECT_EQ(adm.heldCount(), 6u);
  // pick and two refused admits of this kind each ask to warn; the limiter lets only the first
  // through.
  EXPECT_EQ(logs.Count("more than 3 finished containers"), 1);
  EXPECT_EQ(logs.Count("more than 3 unfinished containers"), 1);
  // Twice the same id and kind in one window: counted once.
  EXPECT_TRUE(adm.admit(id(0), false));
  EXPECT_TRUE(adm.admit(id(0), false));
  // A new window: held stays at 6 = 2 x max, so a new id is refused even
  // though the window has room.
  adm.beginWindow();
  EXPECT_FALSE(adm.admit(id(20), false));
  EXPECT_TRUE(adm.admit(id(0), false));  // held ones are taken again
  // Only c0000 was admitted since beginWindow, so held_ shrinks from 6 to 1 and c0020 then fits
  // under both limits.
  adm.swept({"k"});
  EXPECT_EQ(adm.heldCount(), 1u);
  EXPECT_TRUE(adm.admit(id(20), false));
}

TEST(AdmissionTest, FailedIdsArePickedLastAndLeaveEveryFailingSetOnceAdmitted) {
  core::FakeClock clock;
  pipeline::watcher::LogLimiter warned{1h, 1024, clock};
  admission adm{1000, 2, 200, 20, warned, clock};
  // c0000 is picked on two engines; its inspection fails everywhere.
  adm.pick("a", entries(0, 1, false));
  // The id is already pending from the first pick; pending_ is keyed by id, so it takes one place
  // of the two.
  adm.pick("b", entries(0, 1, false));
  adm.settle("a", {id(0)});
  adm.settle("b", {id(0)});
  EXPECT_EQ(adm.failingOf("a"), (std::set<std::string>{id(0)}));
  adm.beginWindow();
  // The candidates are c0001 and c0002, then the failed c0000; with room for 2 the last one is
  // cut.
  auto picked = adm.pick("a", entries(0, 3, false));
  EXPECT_EQ(picked, (std::vector<std::string>{id(1), id(2)})) << "the failing id goes after the new ones";
  adm.beginWindow();
  picked = adm.pick("a", entries(0, 4, false));
  EXPECT_EQ(picked, (std::vector<std::string>{id(1), id(2)}));
  // admit counts window_ only, so the two ids still pending do not stop c0000.
  EXPECT_TRUE(adm.admit(id(0), false));
  EXPECT_TRUE(adm.failingOf("a").empty());
  EXPECT_TRUE(adm.failingOf("b").empty());
  // An id gone from the listing leaves the failing set of that engine.
  adm.settle("b", {id(7)});
  adm.pick("b", entries(0, 1, false));
  EXPECT_TRUE(adm.failingOf("b").empty());
  // swept drops the failing sets of engines no longer there.
  adm.settle("c", {id(8)});
  adm.swept({"a"});
  EXPECT_TRUE(adm.failingOf("c").empty());
}

TEST(AdmissionTest, EventBucketPasses200ThenRefillsAt20ASecond) {
  testsupport::LogCapture logs(kAdmissionLog, "debug");
  fixture f;
  int passed = 0;
  // The clock stands still here, so nothing refills: 200 tokens pass 200 events and the other 50
  // are refused.
  for (int i = 0; i < 250; ++i) passed += f.adm.event();
  EXPECT_EQ(passed, 200);
  EXPECT_EQ(logs.Count("rootless podman of uid 1000 sends events faster than 20 a second, leaving the rest to the "
                       "next listing"),
            1);
  f.clock.Advance(500ms);
  passed = 0;
  for (int i = 0; i < 50; ++i) passed += f.adm.event();
  EXPECT_EQ(passed, 10);
  // An hour at 20 a second would add 72000 tokens; the cap leaves 200.
  f.clock.Advance(1h);
  passed = 0;
  for (int i = 0; i < 300; ++i) passed += f.adm.event();
  EXPECT_EQ(passed, 200) << "the bucket holds at most the burst";
}

client::ContainerInfoRef record(const std::string& cid, client::Time inspected) {
  auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", {}, cid, "sha256:1",
                                    "busybox", "n-" + cid, {}, 42, true, {}, "", 0, 0, 0, 0, 0);
  c->InspectedAt = inspected;
  return c;
}

struct applied {
  std::vector<std::string> calls;
  // The returned function points back at this object, which must outlive it.
  applyFunc fn() {
    return [this](const std::string& cid, const client::ContainerInfoRef& info, bool gone, bool) {
      calls.push_back((gone ? "gone " : "live ") + cid + (info ? "" : " -"));
    };
  }
};

const client::Time t0 = client::Time(std::chrono::seconds(1'700'000'000));

TEST(EventGateTest, FullGateCountsSkippedWhileHeldContainersKeepUpdating) {
  eventGate gate(256);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i)
      EXPECT_TRUE(gate.hold({.id = id(i), .info = record(id(i), t0 + std::chrono::seconds(round))}));
  applied a;
  std::map<std::string, client::Time> listing;
  // The listing time lies between the rounds: first-round records at t0 are stale, second-round
  // ones at t0 + 1s are not, so a gate that kept the first would apply nothing.
  for (int i = 0; i < 256; ++i) listing[id(i)] = t0 + std::chrono::milliseconds(500);
  EXPECT_EQ(gate.release(listing, a.fn()), 88);  // 44 containers, two events each
  ASSERT_EQ(a.calls.size(), 256u) << "the second round's (newer) observations were kept";
  EXPECT_EQ(a.calls.front(), "live " + id(0));
}

TEST(EventGateTest, CreatedAndRemovedDuringListingGivesLiveThenGone) {
  eventGate gate(0);
  EXPECT_TRUE(gate.hold({.id = "x", .info = record("x", t0)}));
  EXPECT_TRUE(gate.hold({.id = "x", .info = nullptr, .gone = true}));
  applied a;
  // With an empty listing x cannot be stale, so both observations are applied.
  EXPECT_EQ(gate.release({}, a.fn()), 0);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"live x", "gone x -"}));
}

TEST(EventGateTest, AfterReleaseOlderInspectionsDropAndGoneAlwaysApplies) {
  eventGate gate(0);
  // Held and stale against the listing: not applied on release.
  EXPECT_TRUE(gate.hold({.id = "a", .info = record("a", t0)}));
  applied a;
  gate.release({{"a", t0 + 1s}, {"b", t0 + 1s}}, a.fn());
  EXPECT_TRUE(a.calls.empty());
  EXPECT_TRUE(gate.hold({.id = "b", .info = record("b", t0)})) << "older than the listing: dropped";
  EXPECT_FALSE(gate.hold({.id = "b", .info = record("b", t0 + 2s)}));
  EXPECT_FALSE(gate.hold({.id = "c", .info = record("c", t0)})) << "not listed: never older";
  EXPECT_FALSE(gate.hold({.id = "b", .info = nullptr, .gone = true}));
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher
