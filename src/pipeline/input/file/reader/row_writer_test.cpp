// The row writer through the states of its saves, over the real SQL store
// behind a gate that holds a write (a disk that does not answer) or fails
// it, on the test's word.
#include "pipeline/input/file/reader/row_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <vector>

#include "core/log/logger.h"
#include "pipeline/input/file/db/batch_saves.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/write_gate.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The real store, with every write stopped at a gate while it is held, and
// the next `failOne` writes failed once they pass it.
class gatedStore final : public db::FileAckDB, public db::BatchSaves {
 public:
  explicit gatedStore(db::SQLiteAckDB& real) : real_(real) {}

  core::Result<db::FileAckPoint> GetPosForOutput(const db::FileID& id, std::string_view output) override {
    return real_.GetPosForOutput(id, output);
  }
  void Hold(const db::FileID& id) override { real_.Hold(id); }
  void Keep(const db::FileID& id, const std::vector<std::string>& names, db::GoneFunc gone) override {
    real_.Keep(id, names, std::move(gone));
  }
  void Release(const db::FileID& id) override { real_.Release(id); }
  core::Result<void> Touch(const db::FileID& id) override { return real_.Touch(id); }
  core::Result<void> SavePosForOutput(const db::FileID& id, std::string_view output,
                                      const db::FileAckPoint& point) override {
    return write(id, output, point);
  }
  std::vector<core::Result<void>> SavePosesForOutput(std::span<const db::PointSave> saves) override {
    std::vector<core::Result<void>> out;
    for (const db::PointSave& s : saves) out.push_back(write(*s.ID, s.Output, *s.Point));
    return out;
  }

  void hold() { gate_.Hold(); }
  void release() { gate_.LetGo(); }
  void failOne() {
    std::lock_guard l(mu_);
    ++fail_;
  }
  // Waits until a write waits at the gate.
  bool waitHeldWrite() { return gate_.WaitsHeld(30s); }
  // The positions asked to be written, in order.
  std::vector<int64_t> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  core::Result<void> write(const db::FileID& id, std::string_view output, const db::FileAckPoint& point) {
    {
      std::lock_guard l(mu_);
      seen_.push_back(point.Pos);
    }
    gate_.Pass();
    std::unique_lock l(mu_);
    if (fail_ > 0) {
      --fail_;
      return core::Fail("disk I/O error");
    }
    l.unlock();
    return real_.SavePosForOutput(id, output, point);
  }

  db::SQLiteAckDB& real_;
  testsupport::WriteGate gate_;
  std::mutex mu_;
  int fail_ = 0;
  std::vector<int64_t> seen_;
};

// What a reader answers; it counts the retries asked for and the
// references held by queued saves.
struct fakeOwner final : RowWriter::Owner {
  std::pair<uint64_t, uint64_t> RowSums(int64_t) override { return {77, 0}; }
  void RetryRow(bool) override { ++retries; }
  void HoldForSave() override { ++held; }
  void ReleaseForSave() override { --held; }
  std::atomic<int> retries{0};
  std::atomic<int> held{0};
};

struct step {
  enum kind {
    kHold,      // writes wait at the gate from now
    kInRound,   // until a row waits there: it is in the saver's round
    kRelease,   // the gate lets writes through
    kFailOne,   // the next write to pass the gate fails
    kPost,      // a position acknowledged (unforced)
    kReset,     // the row set back (a truncation); must return at once
    kWait,      // until all handed over is written
    kClose,     // the reader's stop: nothing more is handed over
  } k;
  int64_t pos = 0;
};

struct stateCase {
  const char* name;
  std::vector<step> steps;
  int64_t row;                 // the stored position at the end
  std::vector<int64_t> seen;   // the positions the store was asked to write
  int retries;
};

void PrintTo(const stateCase& c, std::ostream* os) { *os << c.name; }

class RowWriterStatesTest : public testing::ReaderTest, public ::testing::WithParamInterface<stateCase> {};

TEST_P(RowWriterStatesTest, RowsAreWrittenInTheOrderTheyWereHandedOver) {
  const stateCase& c = GetParam();
  auto f = Open(Write("a.log", "a line\n"));
  gatedStore store(*sqlite_);
  fakeOwner owner;
  const std::string output = "splunk";
  const core::log::Logger log = core::log::ForName("quorvand/pipeline/input/file");
  {
    RowWriter rows(&store, *f, output, log, saveFailures_.get(), owner);
    for (const step& s : c.steps) {
      switch (s.k) {
        case step::kHold: store.hold(); break;
        case step::kInRound: ASSERT_TRUE(store.waitHeldWrite()) << "no row reached the store"; break;
        case step::kRelease: store.release(); break;
        case step::kFailOne: store.failOne(); break;
        case step::kPost: rows.Post(s.pos, db::RowState::kOpen, sharedRecord(), false); break;
        case step::kReset: {
          auto reset = std::async(std::launch::async, [&] { rows.Reset(s.pos, db::RowState::kOpen, lineRecord()); });
          if (reset.wait_for(30s) != std::future_status::ready) {
            store.release();  // lets the round, and so the reset, end
            FAIL() << "the reset waited for the round in flight";
          }
          break;
        }
        case step::kWait: ASSERT_TRUE(rows.Wait()); break;
        case step::kClose: rows.Close(); break;
      }
    }
    store.release();
    EXPECT_TRUE(rows.Wait());
    Saved();
  }
  EXPECT_EQ(store.seen(), c.seen);
  EXPECT_EQ(Row(f).Pos, c.row);
  EXPECT_EQ(owner.retries.load(), c.retries);
  EXPECT_EQ(owner.held.load(), 0) << "every queued save gave its reference back";
}

using S = step;
INSTANTIATE_TEST_SUITE_P(
    States, RowWriterStatesTest,
    ::testing::Values(
        stateCase{"Idle", {{S::kPost, 10}, {S::kWait}}, 10, {10}, 0},
        stateCase{"TheRowWrittenLastIsNotWrittenAgain", {{S::kPost, 10}, {S::kWait}, {S::kPost, 10}, {S::kWait}},
                  10, {10}, 0},
        stateCase{"AWishQueuedBehindARoundIsReplacedByALaterOne",
                  {{S::kHold}, {S::kPost, 10}, {S::kInRound}, {S::kPost, 20}, {S::kPost, 30}, {S::kRelease},
                   {S::kWait}},
                  30, {10, 30}, 0},
        // The reset barrier: the older row ends after the reset was handed
        // over, and the reset's row is still written after it.
        stateCase{"AResetQueuedBehindARoundInFlightIsWrittenAfterItsRow",
                  {{S::kHold}, {S::kPost, 500}, {S::kInRound}, {S::kReset, 0}, {S::kRelease}, {S::kWait}}, 0, {500, 0},
                  0},
        stateCase{"ARowAfterTheResetReplacesItAndStillFollowsTheRound",
                  {{S::kHold}, {S::kPost, 500}, {S::kInRound}, {S::kReset, 0}, {S::kPost, 40}, {S::kRelease},
                   {S::kWait}},
                  40, {500, 40}, 0},
        stateCase{"AnOlderRowFailingAfterAResetIsNotRetried",
                  {{S::kHold}, {S::kPost, 500}, {S::kInRound}, {S::kFailOne}, {S::kReset, 0}, {S::kRelease},
                   {S::kWait}},
                  0, {500, 0}, 0},
        stateCase{"AFailedSaveIsRetried", {{S::kFailOne}, {S::kPost, 10}, {S::kWait}, {S::kPost, 10}, {S::kWait}},
                  10, {10, 10}, 1},
        stateCase{"AFailedResetIsWrittenByTheNextRowOfItsEpoch",
                  {{S::kPost, 300}, {S::kWait}, {S::kFailOne}, {S::kReset, 0}, {S::kWait}, {S::kPost, 0}, {S::kWait}},
                  0, {300, 0, 0}, 1},
        stateCase{"AfterTheStopNothingIsHandedOver",
                  {{S::kPost, 10}, {S::kWait}, {S::kClose}, {S::kPost, 20}, {S::kReset, 0}, {S::kWait}}, 10, {10},
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
