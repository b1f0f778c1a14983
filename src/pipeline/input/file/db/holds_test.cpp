/*
 * Drives Holds and KeepAlive on a fake clock, while the probes run on real threads. A pass's
 * budget therefore runs out only when a test advances the clock. Where a probe has to hang, the
 * pass runs through std::async: the test waits until the gate's call count shows the probe inside,
 * then replaces the record, moves the clock or opens the gate. One further test measures the heap
 * pages that the records leave resident.
 */
#include "pipeline/input/file/db/holds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pipeline/input/file/db/ackdb_testutil.h"
#include "pipeline/input/file/db/keep_alive.h"
#include "tests/support/heap.h"

namespace quorvand::pipeline::input::file::db {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing::Eventually;

// Gone tests that block until the gate opens; shared with the probe tasks,
// which may outlive the test body.
struct Gate : std::enable_shared_from_this<Gate> {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};

  // Leaves the gate open for good, so later calls pass straight through and a second Open()
  // changes nothing. Setting the flag under mu keeps a waiter from missing the wake-up between its
  // check and its sleep.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // The returned test owns a share of the gate, so a probe that outlives the test body still has a
  // mutex to wait on. The Gate must already belong to a shared_ptr, or shared_from_this() throws.
  GoneFunc Blocking(bool answer) {
    return [self = shared_from_this(), answer](const std::string&, const FileID&) {
      ++self->calls;
      std::unique_lock lock(self->mu);
      self->cv.wait(lock, [&] { return self->open; });
      return answer;
    };
  }
};

// Opens the gate when the test ends, however it ends, so that no probe
// stays blocked.
struct OpenAtExit {
  std::shared_ptr<Gate> gate;
  ~OpenAtExit() { gate->Open(); }
};

class HoldsTest : public ::testing::Test {
 protected:
  std::vector<FileID> Alive() { return holds_.alive(ctx_); }

  core::FakeClock clock_;
  core::Context ctx_ = core::WithClock(core::Background(), clock_);
  Holds holds_;
};

// The count goes 1, 2, 1, 0. The extra release finds no entry and cannot push it to -1, which the
// last hold() shows by reaching 1 and not 0.
TEST_F(HoldsTest, HoldsAreCounted) {
  const FileID id{1, 2, 3};
  holds_.hold(id);
  holds_.hold(id);
  holds_.release(id);
  EXPECT_EQ(holds_.heldCount(id), 1);
  EXPECT_THAT(Alive(), ElementsAre(id));
  holds_.release(id);
  EXPECT_EQ(holds_.heldCount(id), 0);
  EXPECT_THAT(Alive(), ElementsAre());
  holds_.release(id);  // not held: nothing
  EXPECT_EQ(holds_.heldCount(id), 0);
  holds_.hold(id);
  EXPECT_EQ(holds_.heldCount(id), 1);
}

// The second keep() adds only "c" to "a" and "b" and replaces the test, so one pass asks the new
// test about three names and the old one about none.
TEST_F(HoldsTest, KeepMergesTheNamesAndUsesTheLatestTest) {
  const FileID id{1, 2, 3};
  std::atomic<int> first{0}, second{0};
  holds_.keep(id, {"a", "b"}, [&](const std::string&, const FileID&) {
    ++first;
    return true;
  });
  holds_.keep(id, {"b", "c"}, [&](const std::string&, const FileID&) {
    ++second;
    return true;
  });
  EXPECT_THAT(holds_.keptNames(id), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Alive(), ElementsAre());
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 3);
  EXPECT_FALSE(holds_.kept(id)) << "all names gone: dropped";
}

TEST_F(HoldsTest, AKeptFileStaysWhileOneNameHoldsIt) {
  const FileID id{1, 2, 3};
  std::vector<std::string> asked;
  std::vector<FileID> of;
  std::mutex mu;
  holds_.keep(id, {"gone-1", "here", "never-asked"}, [&](const std::string& n, const FileID& f) {
    std::lock_guard lock(mu);
    asked.push_back(n);
    of.push_back(f);
    return n.starts_with("gone");
  });
  EXPECT_THAT(Alive(), ElementsAre(id));
  EXPECT_THAT(asked, ElementsAre("gone-1", "here")) << "asks in order, stops at the first name that holds it";
  EXPECT_THAT(of, ElementsAre(id, id)) << "each name is asked about the kept file";
  EXPECT_TRUE(holds_.kept(id));
  EXPECT_THAT(Alive(), ElementsAre(id));
}

// With no names the probe's loop never runs and its verdict stays "all gone"; the test's false is
// never asked for.
TEST_F(HoldsTest, AKeptFileWithoutNamesIsDropped) {
  const FileID id{1, 2, 3};
  holds_.keep(id, {}, [](const std::string&, const FileID&) { return false; });
  EXPECT_THAT(Alive(), ElementsAre());
  EXPECT_FALSE(holds_.kept(id));
}

TEST_F(HoldsTest, AHeldFileIsAliveWhateverItsNamesSay) {
  const FileID id{1, 2, 3};
  holds_.hold(id);
  holds_.keep(id, {"x"}, [](const std::string&, const FileID&) { return true; });
  EXPECT_THAT(Alive(), ElementsAre(id));
  EXPECT_FALSE(holds_.kept(id));
  EXPECT_EQ(holds_.heldCount(id), 1);
}

TEST_F(HoldsTest, AKeepDuringTheProbeIsNotDroppedByIt) {
  const FileID id{1, 2, 3};
  auto gate = std::make_shared<Gate>();
  OpenAtExit opener{gate};
  holds_.keep(id, {"old"}, gate->Blocking(true));
  auto pass = std::async(std::launch::async, [&] { return Alive(); });
  ASSERT_TRUE(Eventually([&] { return gate->calls.load() == 1; }));
  // Replaces the record while the probe is inside the old one. The probe compares record pointers
  // before it erases, so it leaves the new record alone.
  holds_.keep(id, {"new"}, [](const std::string&, const FileID&) { return false; });
  gate->Open();
  // This pass reports the verdict on the record it probed, so the file is missing here though its
  // new record stays.
  EXPECT_THAT(pass.get(), ElementsAre());
  EXPECT_TRUE(holds_.kept(id)) << "the record probed was replaced meanwhile";
  EXPECT_THAT(holds_.keptNames(id), ElementsAre("old", "new"));
}

TEST_F(HoldsTest, AProbeThatDoesNotAnswerCountsAliveWithoutBeingProbedAgain) {
  const FileID id{1, 2, 3};
  auto gate = std::make_shared<Gate>();
  OpenAtExit opener{gate};
  holds_.keep(id, {"x"}, gate->Blocking(true));
  auto pass = std::async(std::launch::async, [&] { return Alive(); });
  ASSERT_TRUE(Eventually([&] { return gate->calls.load() == 1; }));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // the budget
  // One second is the whole of kProbeBudget, so the pass stops waiting and lists the file as
  // alive.
  clock_.Advance(1s);
  EXPECT_THAT(pass.get(), ElementsAre(id));
  // Still probing: alive at once, no second probe.
  EXPECT_THAT(Alive(), ElementsAre(id));
  EXPECT_EQ(gate->calls.load(), 1);
  // The late answer still drops it.
  gate->Open();
  // The drop happens on the probe's own thread, hence the polling. Record and probing mark go
  // under one lock, so the next pass sees neither.
  ASSERT_TRUE(Eventually([&] { return !holds_.kept(id); }));
  EXPECT_THAT(Alive(), ElementsAre());
}

TEST_F(HoldsTest, EightStuckProbesTakeEverySlotAndLaterFilesCountAlive) {
  auto gate = std::make_shared<Gate>();
  OpenAtExit opener{gate};
  std::set<FileID> stuck;
  for (std::uint64_t i = 0; i < kProbeSlots; ++i) {
    stuck.insert({1, i, 3});
    // Answering false keeps these files on record after the gate opens, which the final comparison
    // with stuck relies on.
    holds_.keep({1, i, 3}, {"x"}, gate->Blocking(false));
  }
  auto pass = std::async(std::launch::async, [&] { return Alive(); });
  ASSERT_TRUE(Eventually([&] { return gate->calls.load() == kProbeSlots; }));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(1s);
  auto first = pass.get();
  EXPECT_EQ(std::set<FileID>(first.begin(), first.end()), stuck);

  // A ninth kept file gets no slot within the budget: it counts alive, and
  // is probed by a later pass once a slot is free.
  const FileID ninth{1, 100, 3};
  auto ninthCalls = std::make_shared<std::atomic<int>>(0);
  holds_.keep(ninth, {"y"}, [ninthCalls](const std::string&, const FileID&) {
    ++*ninthCalls;
    return true;
  });
  // Only the ninth file is planned here, since the other eight are still marked as probing; the
  // pass spends its budget waiting for a slot.
  pass = std::async(std::launch::async, [&] { return Alive(); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(1s);
  auto second = pass.get();
  EXPECT_EQ(second.size(), kProbeSlots + 1u);
  EXPECT_NE(std::find(second.begin(), second.end(), ninth), second.end());
  EXPECT_EQ(ninthCalls->load(), 0);

  gate->Open();
  ASSERT_TRUE(Eventually([&] {
    auto now = Alive();
    return std::set<FileID>(now.begin(), now.end()) == stuck;
  }));
  EXPECT_EQ(ninthCalls->load(), 1);
  EXPECT_FALSE(holds_.kept(ninth));
}

// The probe catches the exception and takes it as "not gone", so the record stays and a later pass
// asks again.
TEST_F(HoldsTest, ATestThatThrowsKeepsTheFile) {
  const FileID id{1, 2, 3};
  holds_.keep(id, {"x"}, [](const std::string&, const FileID&) -> bool { throw std::runtime_error("stat failed"); });
  EXPECT_THAT(Alive(), ElementsAre(id));
  EXPECT_TRUE(holds_.kept(id));
}

bool neverGone(const std::string&, const FileID&) { return false; }

// The closes of a burst of units keep their files and touch their rows
// between the burst's many short-lived blocks (events, buffers, tasks). The
// books that stay must not keep the burst's slabs resident: after 5,000
// pods whose folders stayed, they held 35 MB of pages in the daemon.
TEST(HoldsPagesTest, FilesKeptDuringABurstDoNotKeepItsPagesResident) {
  if (!testsupport::HeapStatsAvailable()) GTEST_SKIP() << "not linked with jemalloc";
  core::FakeClock clock;
  struct row {
    const char* name;
    bool fromCommonHeap;  // the fixture's own check: blocks of the same sizes do hold the pages
    std::function<void(const FileID&, const std::string&)> record;
  };
  Holds holds;
  KeepAlive touches(15s, clock);
  std::vector<std::unique_ptr<char[]>> copies;
  constexpr size_t kSizes[] = {32, 48, 64, 80};
  const row rows[] = {
      {"kept names", false, [&](const FileID& id, const std::string& name) { holds.keep(id, {name}, &neverGone); }},
      {"refresh times", false, [&](const FileID& id, const std::string&) { touches.touched(id); }},
      {"blocks of those sizes from the common heap", true,
       [&](const FileID&, const std::string&) {
         for (size_t size : kSizes) copies.emplace_back(new char[size]);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto grown = testsupport::PagesLeftByBurst(5000, 40, {32, 48, 64, 80}, [&](size_t i) {
      r.record(FileID{7, i, 9}, "/var/log/pods/bench_flood-" + std::to_string(i) + "_f" + std::to_string(i) + "/app/0.log");
    });
    ASSERT_TRUE(grown.has_value());
    // The loose blocks come to 5,000 x 224 bytes, about 1.1 MB, yet must leave over 4 MiB: the
    // pages they pin are what counts. Without this row the 2 MiB bound could pass on a burst that
    // pins nothing.
    if (r.fromCommonHeap)
      EXPECT_GT(*grown, 4 << 20);
    else
      EXPECT_LT(*grown, 2 << 20) << "5,000 files' records";
  }
  EXPECT_TRUE(holds.kept(FileID{7, 4999, 9}));
}

// Due means at least the interval: 14s after the touch is too early for 15s, and exactly 15s is
// enough. Other files have their own entries.
TEST(KeepAliveTest, ATouchIsDueOncePerInterval) {
  core::FakeClock clock;
  KeepAlive k(15s, clock);
  const FileID id{1, 2, 3};
  EXPECT_TRUE(k.due(id));
  k.touched(id);
  EXPECT_FALSE(k.due(id));
  EXPECT_TRUE(k.due({1, 2, 4}));
  clock.Advance(14s);
  EXPECT_FALSE(k.due(id));
  clock.Advance(1s);
  EXPECT_TRUE(k.due(id));
}

// The loop fills the map to exactly kMaxEntries without clearing it, as the size is checked before
// each insert. The next touch clears it and stores only its own file, so the first file is due
// although no time has passed.
TEST(KeepAliveTest, AFullMapIsEmptiedWhole) {
  core::FakeClock clock;
  KeepAlive k(15s, clock);
  for (std::uint64_t i = 0; i < KeepAlive::kMaxEntries; ++i) k.touched({1, i, 0});
  EXPECT_FALSE(k.due({1, 0, 0}));
  k.touched({2, 0, 0});
  EXPECT_TRUE(k.due({1, 0, 0}));
  EXPECT_FALSE(k.due({2, 0, 0}));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::db
