#include "pipeline/input/file/hung_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/metrics/metrics.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

constexpr const char* kLogger = "quorvand/pipeline/input/file";

int64_t gauge() { return core::metrics::GetGauge("file_input_hung", "")->Get().Value; }
int64_t counter() { return core::metrics::GetCounter("file_input_hung_calls", "")->Get().Value; }

constexpr const char* kHeld =
    "files::app - the walk of /mnt/logs has not returned from '/mnt/logs/hang.log' within 5s: the file system there "
    "does not answer (a hung FUSE or NFS mount?); its thread is left waiting for it, and this input finds no new "
    "file until it answers";

class HungCallsTest : public ::testing::Test {
 protected:
  core::FakeClock clock_;
  HungCalls calls_{clock_, 5s};
};

// A call held past the bound is named once, counted while it is held and
// ever; its return is told and uncounts it.
TEST_F(HungCallsTest, AHeldCallIsToldOnceAndItsReturnUncountsIt) {
  LogCapture logs(kLogger, "info");
  const int64_t gauge0 = gauge();
  const int64_t counter0 = counter();
  CallWatch walk("files::app - ", "the walk of /mnt/logs", "this input finds no new file", calls_);
  walk.Begin("/mnt/logs");
  walk.Step("/mnt/logs/hang.log");
  clock_.Advance(5s);  // first seen held at the scan of 1 s
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
  EXPECT_EQ(calls_.Hung(), 0);
  clock_.Advance(1s);
  EXPECT_EQ(logs.Count("WARN", kHeld), 1) << logs.Text();
  EXPECT_EQ(calls_.Hung(), 1);
  EXPECT_EQ(gauge(), gauge0 + 1);
  EXPECT_EQ(counter(), counter0 + 1);
  clock_.Advance(60s);
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << "told once while it is held";
  EXPECT_EQ(counter(), counter0 + 1);
  walk.End();
  clock_.Advance(1s);
  EXPECT_EQ(calls_.Hung(), 0);
  EXPECT_EQ(gauge(), gauge0);
  EXPECT_EQ(counter(), counter0 + 1);
  EXPECT_EQ(logs.Count("files::app - the walk of /mnt/logs answered from '/mnt/logs/hang.log' after"), 1)
      << logs.Text();
}

// Long is not held: a walk of a large tree that moves on from name to name,
// a watch between its calls, and a call that returns within the bound are
// never told, however long they last in all.
TEST_F(HungCallsTest, CallsThatMoveOnOrReturnAreNeverTold) {
  LogCapture logs(kLogger, "info");
  CallWatch walk("", "the walk of /big", "this input finds no new file", calls_);
  CallWatch idle("", "a read", "this file is read no further", calls_);
  CallWatch quick("", "a read", "this file is read no further", calls_);
  idle.Name("/big/quiet.log");
  quick.Name("/big/slow.log");
  walk.Begin("/big");
  for (int i = 0; i < 120; ++i) {
    walk.Step("/big/" + std::to_string(i));
    if (i % 8 == 0) quick.Begin();
    if (i % 8 == 3) quick.End();  // 3 s in a call, the scans seeing it
    clock_.Advance(1s);
  }
  walk.End();
  clock_.Advance(30s);
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
  EXPECT_EQ(calls_.Hung(), 0);
}

// Reads of a thousand files on one dead mount: each is counted, a few are
// named one by one and the rest summed up, not a thousand lines.
TEST_F(HungCallsTest, ManyHeldCallsAreCountedAndTheirWarningsHeldToAFew) {
  LogCapture logs(kLogger, "info");
  std::vector<std::unique_ptr<CallWatch>> reads;
  for (int i = 0; i < 1000; ++i) {
    reads.push_back(std::make_unique<CallWatch>("", "a read", "this file is read no further", calls_));
    reads.back()->Begin("/nfs/" + std::to_string(i) + ".log");
  }
  clock_.Advance(7s);
  EXPECT_EQ(calls_.Hung(), 1000);
  EXPECT_EQ(logs.Count("has not returned from"), 5) << logs.Text();
  clock_.Advance(60s);
  EXPECT_EQ(logs.Count("995 more walks and reads that have not returned"), 1) << logs.Text();
  // A watch that goes while told takes its count with it.
  reads.resize(10);
  EXPECT_EQ(calls_.Hung(), 10);
  for (auto& r : reads) r->End();
  clock_.Advance(1s);
  EXPECT_EQ(calls_.Hung(), 0);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file
