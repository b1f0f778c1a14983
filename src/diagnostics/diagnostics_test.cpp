/*
 * Runs the diagnostics checks against files in a temporary directory and the interval runner
 * against a fake clock. Most tests call Do directly, where a returned error is a finding and an
 * empty optional is a pass. The interval test wraps a check in a counter, steps the clock one
 * interval at a time and reads the alarm lines back from the file it gave as descriptor. Two
 * tables cover settings that are refused at construction, matching each message by its prefix.
 */
#include "diagnostics/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace quorvand::diagnostics {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts the runs of the check it wraps, so a test knows a run happened
// even when it wrote nothing.
class counted final : public Check {
 public:
  explicit counted(std::unique_ptr<Check> inner) : inner_(std::move(inner)) {}
  // The count goes up after the inner run has returned but before the caller sees the result. A
  // test that reads n therefore knows that run n is over, not that its alarm line has been
  // written.
  std::optional<core::Error> Do() override {
    auto r = inner_->Do();
    runs.fetch_add(1);
    return r;
  }
  std::string Name() const override { return inner_->Name(); }
  // Atomic because the interval check's task adds to it while the test thread polls it.
  std::atomic<int> runs{0};

 private:
  std::unique_ptr<Check> inner_;
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& rel, const std::string& text) { return dir_.Write(rel, text); }
  // A file that cannot be opened gives an empty string, so a missing output shows up as a failed
  // comparison.
  std::string text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // gtest builds a new fixture for each test, so files written by one test are not seen by
  // another.
  testsupport::TempDir dir_;
};

TEST_F(DiagnosticsTest, EntropyAlarmsAtOnceAndEveryIntervalThenClearsOnce) {
  const fs::path entropy = write("entropy", "256\n");
  const fs::path out = dir_.path() / "out";
  // O_APPEND puts each alarm line after the last. text() opens the file anew, so reading it does
  // not move this descriptor.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  // No threshold is given, so the default applies: the 800 in the expected alarm line.
  auto check = NewEntropy({{"path", entropy.string()}});
  ASSERT_TRUE(check) << check.error().Message();
  // The raw pointer is kept to read the counter, while ownership passes to the interval check on
  // the next line. It is valid until ic is reset.
  auto* runs = new counted(std::move(*check));
  auto ic = NewIntervalCheck(std::unique_ptr<Check>(runs), {{"interval", "1s"}}, fd);
  ASSERT_TRUE(ic) << ic.error().Message();

  core::FakeClock clock;
  (*ic)->Start(core::WithClock(core::Background(), clock));
  // Polls in real time for up to 3000 sleeps of 1 ms, then waits until the task is waiting on the
  // fake clock. Without that second wait the alarm line might not be written yet, and an Advance
  // could come before the task's wait had begun.
  auto runTo = [&](int n) {
    for (int i = 0; i < 3000 && runs->runs.load() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(runs->runs.load(), n);
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  };
  const std::string on = "ALARM-ON \"node-entropy\" entropy value 256 is below the threshold 800\n";
  // The first run needs no Advance: the check runs as soon as it is started.
  runTo(1);
  EXPECT_EQ(text(out), on);
  clock.Advance(1s);
  runTo(2);
  EXPECT_EQ(text(out), on + on);

  // From here the value 900 is above 800, so runs 3, 4 and 5 all pass. The counter is what proves
  // that the silent ones took place.
  write("entropy", "900\n");
  clock.Advance(1s);
  runTo(3);
  clock.Advance(1s);
  runTo(4);
  clock.Advance(1s);
  runTo(5);
  // Five runs leave three lines: two ALARM-ON from runs 1 and 2, and a single ALARM-OFF for the
  // three passing runs.
  EXPECT_EQ(text(out), on + on + "ALARM-OFF \"node-entropy\"\n");

  EXPECT_TRUE((*ic)->Close());
  EXPECT_TRUE((*ic)->Close());  // idempotent
  // The clock is declared after ic and so would be destroyed first. The explicit reset ends the
  // task while the clock and the descriptor still exist.
  ic->reset();                  // joins the task, which ended at its wait
  ::close(fd);
}

TEST_F(DiagnosticsTest, RebootRequestsAreJoinedAndReadErrorsAdded) {
  write("reboot/a.required", "System restart required\n");
  write("reboot/b.required", "linux-image\nlibc6\n");
  // The same check object later sees c.required, so the pattern has to be expanded on each Do and
  // not once at construction.
  auto c = NewRebootRequired((dir_.path() / "reboot/*.required").string());
  auto err = c->Do();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "reboot requested: System restart required,linux-image,libc6");

  // The directory matches the pattern but has no text to read. The requests already found must
  // stay in the message, with the read error added after them; the test stops at the file name
  // because the rest is the system's wording.
  fs::create_directories(dir_.path() / "reboot/c.required");  // a match that cannot be read
  err = c->Do();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message().rfind("reboot requested: System restart required,linux-image,libc6; read errors: c.required: ",
                                 0),
            0u)
      << err->Message();

  // A pattern that matches nothing is a pass, not a read error.
  EXPECT_FALSE(NewRebootRequired((dir_.path() / "none/*").string())->Do());
}

// The content decides: "Not affected" and "Mitigation: ..." pass, and a "VULNERABLE" line is
// reported with its file name in front.
TEST_F(DiagnosticsTest, OnlyVulnerableCpuFindingsAreReported) {
  write("vuln/meltdown", "Not affected\n");
  write("vuln/spectre_v1", "VULNERABLE: __user pointer sanitization\n");
  write("vuln/mds", "Mitigation: Clear CPU buffers\n");
  auto err = NewCPUVulnerabilities((dir_.path() / "vuln/*").string())->Do();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "cpu vulnerable: spectre_v1: VULNERABLE: __user pointer sanitization");

  write("vuln/spectre_v1", "Mitigation: usercopy barriers\n");
  EXPECT_FALSE(NewCPUVulnerabilities((dir_.path() / "vuln/*").string())->Do());
}

TEST_F(DiagnosticsTest, AMalformedPatternIsAFinding) {
  // The bracket is never closed. Construction still succeeds, and the bad pattern comes out as the
  // finding of Do.
  auto err = NewRebootRequired("/tmp/[abc")->Do();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "failed to list files /tmp/[abc - syntax error in pattern");
}

TEST_F(DiagnosticsTest, EntropyFileThatStopsParsingIsAFinding) {
  const fs::path entropy = write("entropy", "lots\n");
  // Construction accepts a readable file whose content is not a number; the content is judged by
  // Do. The one check then meets three states of the file, unparsable, missing and valid, so it
  // must read the path again each time.
  auto c = NewEntropy({{"path", entropy.string()}, {"threshold", "100"}});
  ASSERT_TRUE(c);
  auto err = (*c)->Do();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "failed to parse lots as int - invalid syntax");
  fs::remove(entropy);
  err = (*c)->Do();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message().rfind("failed to read the file " + entropy.string() + " - ", 0), 0u) << err->Message();
  write("entropy", "100");
  EXPECT_FALSE((*c)->Do());  // equal to the threshold passes
}

struct SetupCase {
  Settings settings;
  std::string error;  // prefix of the refusal
};

class EntropySetupTest : public DiagnosticsTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(EntropySetupTest, RefusesBadSettings) {
  Settings s = GetParam().settings;
  for (auto& [k, v] : s) {
    // The temporary directory does not exist yet when the parameter table is built, so the path of
    // a readable file is filled in here.
    if (v == "<file>") v = write("entropy", "1000").string();
  }
  auto c = NewEntropy(s);
  ASSERT_FALSE(c);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with the expected text.
  EXPECT_EQ(c.error().Message().rfind(GetParam().error, 0), 0u) << c.error().Message();
}

// The last threshold has 20 digits, more than a 64-bit integer can hold (at most
// 18446744073709551615 even unsigned), so it is refused for its range and not its syntax.
INSTANTIATE_TEST_SUITE_P(Table, EntropySetupTest,
                         ::testing::Values(SetupCase{{}, "path must be set"},
                                           SetupCase{{{"path", "/nonexistent/entropy"}},
                                                     "cannot read /nonexistent/entropy. "},
                                           SetupCase{{{"path", "<file>"}, {"threshold", "high"}},
                                                     "failed to parse high as int - invalid syntax"},
                                           SetupCase{{{"path", "<file>"}, {"threshold", "99999999999999999999"}},
                                                     "failed to parse 99999999999999999999 as int - value out of range"}));

struct IntervalCase {
  Settings settings;
  std::string error;
};

class IntervalSetupTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalSetupTest, RefusesMissingOrUnusableIntervals) {
  // The wrapped check is a valid one, so a refusal can come only from the interval setting.
  auto ic = NewIntervalCheck(NewRebootRequired("/nonexistent/*"), GetParam().settings);
  ASSERT_FALSE(ic);
  EXPECT_EQ(ic.error().Message().rfind(GetParam().error, 0), 0u) << ic.error().Message();
}

// An empty interval counts as missing. "0s" and "-5s" do parse but are refused as not above zero,
// while for "often" only the "interval: " prefix is fixed.
INSTANTIATE_TEST_SUITE_P(Table, IntervalSetupTest,
                         ::testing::Values(IntervalCase{{}, "interval must be set"},
                                           IntervalCase{{{"interval", ""}}, "interval must be set"},
                                           IntervalCase{{{"interval", "often"}}, "interval: "},
                                           IntervalCase{{{"interval", "0s"}}, "interval must be greater than zero"},
                                           IntervalCase{{{"interval", "-5s"}}, "interval must be greater than zero"}));

TEST(IntervalCheckTest, IntervalsAddUpTheirParts) {
  auto ic = NewIntervalCheck(NewRebootRequired("/nonexistent/*"), {{"interval", "1m30s"}});
  ASSERT_TRUE(ic) << ic.error().Message();
  // One minute and 30 seconds: 60 + 30 = 90.
  EXPECT_EQ((*ic)->interval(), 90s);
  EXPECT_EQ((*ic)->check().Name(), "node-reboot-required");
}

}}  // namespace
}  // namespace quorvand::diagnostics
