// Read-on probe timing over an in-test closer: a real pipeline polls the
// lift predicate in real time, which cannot be paced by a driven clock, so
// these cases use a closer whose drain the test ends itself.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/signal.h"
#include "pipeline/errors.h"
#include "pipeline/watcher/read_on.h"
#include "pipeline/watcher/read_on_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A drain that runs until the test releases it (or, with the lifter role,
// until DrainOn is called and the test releases it).
class heldCloser : public pipeline::StreamCloserWithTimeout {
 public:
  core::Result<void> Close() override { return DrainAndClose(); }
  core::Result<void> DrainAndClose() override {
    drains.fetch_add(1);
    started.Close();
    release.Wait();
    return core::Ok();
  }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return DrainAndClose(); }

  std::atomic<int> drains{0};
  core::Signal started;
  core::Signal release;
};

class liftableCloser : public heldCloser, public pipeline::DrainLifter {
 public:
  void DrainOn() override { drainedOn.Close(); }
  void LiftDrainWhen(std::function<bool()>) override {}
  core::Signal drainedOn;
};

// Ends the held drain however the test ends, so a failure does not hang it.
struct releaseOnExit {
  core::Signal s;
  ~releaseOnExit() { s.Close(); }
};

TEST(ReadOnProbeTest, SourceGoneDuringADrainWithoutLifterWarnsAndReadsOn) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  core::FakeClock clock;
  auto inner = std::make_shared<heldCloser>();
  releaseOnExit guard{inner->release};
  // Held by the probe, not by this frame: a probe may still run after the
  // test ends.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto r = ReadOn(inner, [gone] { return gone->load(); }, core::WithClock(core::Background(), clock));

  auto drain = std::async(std::launch::async, [&] { return r->DrainAndCloseWithTimeout(clock.Now() + 120s); });
  inner->started.Wait();
  gone->store(true);  // the file is deleted while the drain runs
  ASSERT_TRUE(driveUntil(clock, drain));
  auto res = drain.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), pipeline::ErrDrainReadingOn));
  EXPECT_EQ(logs.Count("WARN",
                       "a source that is gone is being drained with a deadline that cannot be lifted; what it holds "
                       "past it is lost"),
            1)
      << logs.Text();
  EXPECT_FALSE(r->Done().Closed()) << "the background drain still runs";
  inner->release.Close();
  r->Done().Wait();
  EXPECT_EQ(inner->drains.load(), 1) << "the drain ran once";
}

TEST(ReadOnProbeTest, ProbeSlowerThanASecondCountsAsNotGoneAndIsAskedOnlyOnceAtATime) {
  core::FakeClock clock;
  auto inner = std::make_shared<liftableCloser>();
  auto probes = std::make_shared<std::atomic<int>>(0);
  core::Signal answer;
  releaseOnExit guard{inner->release};
  releaseOnExit answerGuard{answer};
  core::Signal asked;
  auto r = ReadOn(
      inner,
      [probes, asked, answer]() mutable {
        probes->fetch_add(1);
        asked.Close();
        answer.Wait();
        return true;
      },
      core::WithClock(core::Background(), clock));

  auto drain = std::async(std::launch::async, [&] { return r->DrainAndClose(); });
  // The first probe hangs: after 1 s the drain starts as for a source still there.
  asked.Wait();
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(readOn::kProbeWait);
  inner->started.Wait();
  EXPECT_EQ(drain.wait_for(0s), std::future_status::timeout);
  // Ticks ask again, but the hanging probe is waited for, not asked anew.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    clock.Advance(readOn::kTick);
  }
  EXPECT_EQ(probes->load(), 1);
  EXPECT_FALSE(inner->drainedOn.Closed());
  // Once it answers "gone", the next check lifts the drain's deadline.
  answer.Close();
  ASSERT_TRUE(driveUntil(clock, drain));
  auto res = drain.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), pipeline::ErrDrainReadingOn));
  EXPECT_TRUE(inner->drainedOn.Closed());
  EXPECT_EQ(probes->load(), 1);
  inner->release.Close();
  r->Done().Wait();
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

// Keeps the lift predicate the wrapper registers, as a pipeline does.
class predicateCloser : public heldCloser, public pipeline::DrainLifter {
 public:
  void DrainOn() override {}
  void LiftDrainWhen(std::function<bool()> p) override {
    std::lock_guard lock(mu);
    predicate = std::move(p);
  }
  std::function<bool()> registered() {
    std::lock_guard lock(mu);
    return predicate;
  }
  std::mutex mu;
  std::function<bool()> predicate;
};

// The pipeline asks its lift predicate on a worker of the read pool (at its
// deadline, while settling): however long the probe takes, the predicate
// answers at once with what the probes found so far.
TEST(ReadOnProbeTest, TheLiftPredicateNeverWaitsForTheProbe) {
  core::FakeClock clock;
  auto inner = std::make_shared<predicateCloser>();
  releaseOnExit guard{inner->release};
  core::Signal answer;
  releaseOnExit answerGuard{answer};
  // Held by the probe, not by this frame: the predicate asks again as it
  // answers, and a probe it started may still run after the test ends.
  auto deleted = std::make_shared<std::atomic<bool>>(false);
  auto r = ReadOn(
      inner,
      [deleted, answer] {
        if (!deleted->load()) return false;
        answer.Wait();
        return true;
      },
      core::WithClock(core::Background(), clock));

  auto drain = std::async(std::launch::async, [&] { return r->DrainAndCloseWithTimeout(clock.Now() + 120s); });
  inner->started.Wait();
  std::function<bool()> lift = inner->registered();
  ASSERT_TRUE(lift);
  deleted->store(true);  // from now on the probe hangs until answered
  auto asked = std::async(std::launch::async, lift);
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "the predicate waited for the probe";
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(drain.wait_for(0s), std::future_status::timeout);

  // Once a probe answers "gone", the predicate says so and the drain is
  // lifted.
  answer.Close();
  bool lifted = false;
  for (int i = 0; i < 10000 && !lifted; ++i) {
    lifted = lift();
    if (!lifted) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(lifted);
  ASSERT_EQ(drain.wait_for(10s), std::future_status::ready);
  auto res = drain.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), pipeline::ErrDrainReadingOn));
  inner->release.Close();
  r->Done().Wait();
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
