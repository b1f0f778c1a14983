// Diagnostics checks as an operator meets them: `quorvand monitor
// --log-file` with [diagnostics::*] sections; the alarm lines land in the
// log file without a log prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real daemon with an entropy check on a small file and judges it only by what reaches
// the log file. The helpers read the whole log anew at each look, so counts are totals since the
// start. The single test goes in a fixed order: alarms repeat, the value rises, one recovery line
// appears, then shutdown; later counts build on earlier ones.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, not by the match's length, because adjacent alarm lines share a
  // newline: in "\nA\nA\n" the text "\nA\n" counts twice, where skipping whole matches would find
  // one.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until `text` occurs `n` times in the file; false after `bound`.
bool waitCount(const fs::path& file, const std::string& text, size_t n, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // More than `n` also passes, since further alarms may land between two looks.
    if (count(slurp(file), text) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DiagnosticsChecks, EntropyAlarmsEverySecondUntilItRecoversOnce) {
  testsupport::TempDir dir;
  const fs::path entropy = dir.Write("entropy", "256\n");
  const fs::path log = dir.path() / "quorvand.log";
  dir.Write("conf/quorvand.conf", "[general]\nenvironment = linux\nlogLevel = debug\ndataPath = " +
                                      (dir.path() / "data").string() + "\ndefaultOutput = devnull\n"
                                      "httpServerBinding = 127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                                      "\n[diagnostics::node-entropy]\nsettings.interval = 1s\nsettings.path = " +
                                      entropy.string() + "\n[diagnostics::other]\nsettings.interval = 1s\n");
  testsupport::Process p(
      {testsupport::Binary(), "monitor", "--conf", (dir.path() / "conf").string(), "--log-file", log.string()});

  // The newlines at both ends match only a complete line with nothing before ALARM-ON.
  const std::string on = "\nALARM-ON \"node-entropy\" entropy value 256 is below the threshold 800\n";
  ASSERT_TRUE(waitCount(log, on, 3, 60s)) << slurp(log) << p.Err();
  std::string text = slurp(log);
  EXPECT_EQ(count(text, "could not setup diagnostics check other - unknown diagnostics check other"), 1u) << text;

  {
    // The temporary stream closes at the end of this statement, so 900 is on disk before the wait
    // begins.
    std::ofstream(entropy) << "900\n";
  }
  ASSERT_TRUE(waitCount(log, "\nALARM-OFF \"node-entropy\"\n", 1, 30s)) << slurp(log);
  // Taken after the recovery line, as the number of alarms before it depends on timing.
  const size_t ons = count(slurp(log), on);
  std::this_thread::sleep_for(2500ms);  // two more runs, which pass
  text = slurp(log);
  EXPECT_EQ(count(text, "ALARM-OFF"), 1u) << text;
  EXPECT_EQ(count(text, on), ons) << text;

  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << slurp(log);
  // Read again after the exit, so that lines written during shutdown are included.
  text = slurp(log);
  EXPECT_NE(text.find("(order 100) closing diagnostics::node-entropy"), std::string::npos) << text;
  EXPECT_NE(text.find("(order 100) closed diagnostics::node-entropy"), std::string::npos) << text;
}

}}  // namespace
}  // namespace quorvand::e2e
