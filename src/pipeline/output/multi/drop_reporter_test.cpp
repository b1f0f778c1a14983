#include "pipeline/output/multi/drop_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/clock.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::multi {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The deferred warning runs on the clock's timer while drops and the close's
// final warning run on other tasks. Whatever the interleaving, none of them
// may wait for another while holding what that one needs: a drop that arms
// the next warning must not wait for a warning that is itself waiting to
// run. Run in a child so that a hang is reported instead of hanging.
TEST(DropReporterDeathTest, ArmingTheNextWarningNeverWaitsForTheOneThatIsFiring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        testsupport::LogCapture logs;
        core::FakeClock clock;
        dropReporter reporter("splunk::slow", clock);
        std::atomic<bool> stop{false};
        std::thread firing([&] {
          while (!stop.load()) clock.Advance(dropWarnEvery);
        });
        for (int i = 0; i < 200000; ++i) {
          reporter.Drop();
          reporter.WarnPending();
        }
        stop.store(true);
        firing.join();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}}  // namespace
}  // namespace quorvand::pipeline::output::multi
