// `quorvand monitor` with [input.script::lines], [input.script::prom] and
// [input.script::long] into the loopback HEC collector. The scripts live
// beside the test executable, not in /tmp: the trust check refuses a
// directory that others may write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_scripts {
namespace {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

class ScriptsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    bin_ = fs::read_symlink("/proc/self/exe").parent_path() / ("e2e-scripts-" + std::to_string(::getpid()));
    fs::create_directories(bin_);
    ::chmod(bin_.c_str(), 0755);
    script("lines", "#!/bin/sh\necho hello\nid -u\n");
    script("prom",
           "#!/bin/sh\nf=" + (bin_ / "count").string() +
               "\nn=$(cat $f 2>/dev/null || echo 0); n=$((n+1)); echo $n > $f\n"
               "echo '# TYPE v counter'\necho \"v $n\"\n");
    script("long", "#!/bin/sh\necho $$ > " + (bin_ / "long.pid").string() + "\nexec sleep 600\n");
    // The counter file is written by root: the directory stays 0755.
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n\n"
                   "[output.splunk]\nurl = " +
                   hec_.URL() + "/services/collector/event/1.0\ntoken = " + kToken +
                   "\nfrequency = 200ms\n\n"
                   "[input.script::lines]\ncommand = " +
                   (bin_ / "lines").string() + "\nformat = lines\ninterval = 1s\nuser = nobody\n\n" +
                   "[input.script::prom]\ncommand = " + (bin_ / "prom").string() +
                   "\nformat = prometheus\ninterval = 1s\n\n"
                   "[input.script::long]\ncommand = " +
                   (bin_ / "long").string() + "\ninterval = 1s\ntimeout = 10m\n");
  }
  void TearDown() override { fs::remove_all(bin_); }

  void script(const std::string& name, const std::string& text) {
    std::ofstream(bin_ / name) << text;
    ::chmod((bin_ / name).c_str(), 0755);
  }

  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  int countEvents(const std::string& sourcetype, const std::string& event) {
    int n = 0;
    for (const auto& e : hec_.Events()) {
      n += e.Member("sourcetype") == sourcetype && (event.empty() || e.Member("event") == event);
    }
    return n;
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  TempDir dir_;
  fs::path bin_;
  int port_ = 0;
};

TEST_F(ScriptsE2E, LinesPromRefusalAndStop) {
  Process p({Binary(), "monitor", "--conf", (dir_.path() / "conf").string()});
  const std::string lines = (bin_ / "lines").string();
  ASSERT_TRUE(waitFor([&] { return countEvents("lines", "65534") > 0 && countEvents("lines", "hello") > 0; }, 60s))
      << p.Out() << p.Err();
  for (const auto& e : hec_.Events()) {
    if (e.Member("sourcetype") == "lines") {
      EXPECT_EQ(e.Member("source"), lines);
    }
  }
  ASSERT_TRUE(waitFor([&] { return countEvents("prom", "") >= 2; }, 60s)) << p.Out() << p.Err();
  ASSERT_TRUE(waitFor(
      [&] {
        return testsupport::SeriesValue(testsupport::ScrapeMetrics(port_),
                                        "script_runs{result=\"ok\",script=\"lines\"}") >= 2;
      },
      60s))
      << testsupport::ScrapeMetrics(port_);

  ::chmod(lines.c_str(), 0775);
  ASSERT_TRUE(p.WaitForOutput("script lines: refused to run " + lines, 60s)) << p.Out() << p.Err();
  ASSERT_TRUE(waitFor(
      [&] {
        return testsupport::SeriesValue(testsupport::ScrapeMetrics(port_),
                                        "script_runs{result=\"refused\",script=\"lines\"}") >= 1;
      },
      60s));
  ::chmod(lines.c_str(), 0755);
  ASSERT_TRUE(p.WaitForOutput("script lines: " + lines + " runs again", 60s)) << p.Out() << p.Err();

  ASSERT_TRUE(waitFor([&] { return fs::exists(bin_ / "long.pid"); }, 60s));
  pid_t longPid = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        std::ifstream(bin_ / "long.pid") >> longPid;
        return longPid > 0;
      },
      10s));
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  std::string all = p.Out() + p.Err();
  EXPECT_NE(all.find("script long: " + (bin_ / "long").string() + " was stopped with its pipeline"), std::string::npos)
      << all;
  EXPECT_NE(::kill(longPid, 0), 0) << "the long script outlived the daemon";
  // One warning for the refusal, however many runs were refused.
  size_t warns = 0;
  for (size_t at = 0; (at = all.find("refused to run", at)) != std::string::npos; at++) warns++;
  EXPECT_EQ(warns, 1u);
}

}  // namespace
}  // namespace quorvand::e2e_scripts
