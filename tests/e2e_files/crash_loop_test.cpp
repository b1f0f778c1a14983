// A daemon in a crash loop: killed with SIGKILL 2.5 s after each of ten
// starts while a writer appends 2,000 lines a second, posting to the
// loopback HTTP Event Collector. Each run saves positions within its few
// seconds, so what the next one sends again is a few seconds of lines, not
// the backlog since the first start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_files {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Appends numbered lines of 100 bytes at `rate` a second, in bursts every
// 10 ms, until stopped; counts them.
class Writer {
 public:
  Writer(fs::path file, int rate) : file_(std::move(file)), rate_(rate) {
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  int64_t Stop() {
    task_.request_stop();
    task_.join();
    return written_.load();
  }

 private:
  void run(std::stop_token stop) {
    std::ofstream o(file_, std::ios::app | std::ios::binary);
    const auto start = std::chrono::steady_clock::now();
    char line[101];
    while (!stop.stop_requested()) {
      const auto due = static_cast<int64_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * rate_);
      for (int64_t n = written_.load(); n < due; ++n) {
        std::snprintf(line, sizeof line, "line %09lld %s", static_cast<long long>(n),
                      std::string(99 - 15, 'x').c_str());
        o << line << '\n';
        written_.store(n + 1);
      }
      o.flush();
      std::this_thread::sleep_for(10ms);
    }
  }
  fs::path file_;
  int rate_;
  std::atomic<int64_t> written_{0};
  std::jthread task_;
};

TEST(CrashLoopTest, TenKillsResendAFewSecondsOfLinesEach) {
  TempDir dir;
  testsupport::HECCollectorOptions options;
  options.count_only = true;
  testsupport::HECCollector hec(options);
  const int port = testsupport::FreePort();
  fs::create_directories(dir.path() / "logs");
  dir.Write("conf/quorvand.conf", "[general]\nenvironment = linux\nlogLevel = warn\ndataPath = " +
                                      (dir.path() / "data").string() +
                                      "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" +
                                      std::to_string(port) + "\n\n[output.splunk]\nurl = " + hec.URL() +
                                      "/services/collector/event/1.0\ntoken = " + hec.Token() +
                                      "\n\n[input.files::app]\npath = " + (dir.path() / "logs").string() +
                                      "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n");
  const std::vector<std::string> monitor = {testsupport::Binary(), "monitor", "--conf", (dir.path() / "conf").string()};
  constexpr int kRate = 2000;
  constexpr int kKills = 10;
  Writer writer(dir.path() / "logs" / "app.log", kRate);
  for (int i = 0; i < kKills; ++i) {
    Process p(monitor);
    std::this_thread::sleep_for(2500ms);
    ASSERT_FALSE(p.Wait(0ms)) << "run " << i << " ended by itself\n" << p.Out() << p.Err();
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(30s));
  }
  const int64_t written = writer.Stop();
  // The last run sends the rest and stops in order.
  Process last(monitor);
  ASSERT_TRUE(hec.WaitForEvents(written, 60s)) << hec.EventCount() << " of " << written << "\n" << last.Out();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  std::string why;
  ASSERT_TRUE(testsupport::Terminate(last, &why)) << why;
  const int64_t duplicates = hec.EventCount() - written;
  std::printf("lines written %lld, events received %lld, duplicates %lld\n", static_cast<long long>(written),
              static_cast<long long>(hec.EventCount()), static_cast<long long>(duplicates));
  // A few seconds of lines a kill at most (2.5 s of the writer is 5,000
  // lines): far below a backlog sent again at every start (about 275,000
  // here). On a quiet machine it is under half a second a kill; a starved
  // one (2 cores shared by 16 tests and two busy loops) took 3.4 s a kill
  // to its first saves, so the bound is 5.
  EXPECT_LE(duplicates, int64_t{kKills} * 5 * kRate);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_files
