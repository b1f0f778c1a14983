// `quorvand monitor` with scripted inputs into the loopback HEC collector.
// The scripts live in a TrustedDir, not in /tmp: the trust check refuses a
// directory that others may write, and so any script below /tmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"
#include "tests/support/trusted_dir.h"

namespace quorvand::e2e_scripts {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Process;
namespace fs = std::filesystem;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

class ScriptsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (place_.path().empty()) GTEST_SKIP() << "no folder whose every parent passes the trust check: " << place_.Why();
    bin_ = place_.path();
  }

  void configure(const std::string& sections) {
    daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) + sections,
                  {.logLevel = "info", .defaultOutput = "splunk"});
  }

  void script(const std::string& name, const std::string& text) {
    std::ofstream(bin_ / name) << text;
    ::chmod((bin_ / name).c_str(), 0755);
  }

  int countEvents(const std::string& sourcetype, const std::string& event) {
    int n = 0;
    hec_.ForEachEvent([&](const testsupport::HECEvent& e) {
      n += e.Member("sourcetype") == sourcetype && (event.empty() || e.Member("event") == event);
    });
    return n;
  }

  // The events of one source type in time order (the collector may take
  // two posts at once).
  std::vector<testsupport::HECEvent> eventsOf(const std::string& sourcetype) {
    std::vector<testsupport::HECEvent> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& e) {
      if (e.Member("sourcetype") == sourcetype) out.push_back(e);
    });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::stod(a.Member("time")) < std::stod(b.Member("time"));
    });
    return out;
  }

  double series(const std::string& name) {
    return testsupport::SeriesValue(testsupport::ScrapeMetrics(daemon_.Port()), name);
  }

  testsupport::TrustedDir place_{"e2e-scripts"};
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  testsupport::DaemonConfig daemon_;
  fs::path bin_;
};

TEST_F(ScriptsE2E, LinesPromRefusalAndStop) {
  script("lines", "#!/bin/sh\necho hello\nid -u\n");
  script("prom",
         "#!/bin/sh\nf=" + (bin_ / "count").string() +
             "\nn=$(cat $f 2>/dev/null || echo 0); n=$((n+1)); echo $n > $f\n"
             "echo '# TYPE v counter'\necho \"v $n\"\n");
  script("long", "#!/bin/sh\necho $$ > " + (bin_ / "long.pid").string() + "\nexec sleep 600\n");
  // The counter file is written by root: the directory stays 0755.
  configure("[input.script::lines]\ncommand = " + (bin_ / "lines").string() +
            "\nformat = lines\ninterval = 1s\nuser = nobody\n\n"
            "[input.script::prom]\ncommand = " + (bin_ / "prom").string() +
            "\nformat = prometheus\ninterval = 1s\n\n"
            "[input.script::long]\ncommand = " + (bin_ / "long").string() + "\ninterval = 1s\ntimeout = 10m\n");
  Process p(daemon_.Monitor());
  std::string why;
  const std::string lines = (bin_ / "lines").string();
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return countEvents("lines", "65534") > 0 && countEvents("lines", "hello") > 0; }, 60s, &why))
      << why;
  for (const auto& e : hec_.Events()) {
    if (e.Member("sourcetype") == "lines") {
      EXPECT_EQ(e.Member("source"), lines);
    }
  }

  // The counter reads 1, 2, 3, ... one run after the other: the first
  // sample has no earlier value, each later one its delta and the whole
  // seconds between the two runs' start times.
  // The last event is left out: a post still on its way may hold the one
  // before it.
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return countEvents("prom", "") >= 4; }, 60s, &why)) << why;
  const auto prom = eventsOf("prom");
  ASSERT_GE(prom.size(), 4u);
  EXPECT_EQ(prom[0].Member("event"), "v=1");
  for (size_t i = 1; i + 1 < prom.size(); i++) {
    // The collector's times are rounded to the millisecond: the whole
    // seconds of the exact difference are one of these.
    const double apart = std::stod(prom[i].Member("time")) - std::stod(prom[i - 1].Member("time"));
    const std::string head = "v=" + std::to_string(i + 1) + " d=1 s=";
    const std::string low = head + std::to_string(static_cast<int64_t>(apart - 0.001));
    const std::string high = head + std::to_string(static_cast<int64_t>(apart + 0.001));
    const std::string got = prom[i].Member("event");
    EXPECT_TRUE(got == low || got == high) << got << " after " << apart << "s, not " << low;
    EXPECT_GE(apart, 0.999) << "runs of a 1s interval";
    EXPECT_EQ(prom[i].Member("source"), (bin_ / "prom").string());
  }
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return series("script_runs{result=\"ok\",script=\"lines\"}") >= 2; }, 60s, &why))
      << why;

  ::chmod(lines.c_str(), 0775);
  ASSERT_TRUE(p.WaitForOutput("script lines: refused to run " + lines, 60s)) << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return series("script_runs{result=\"refused\",script=\"lines\"}") >= 1; }, 60s, &why))
      << why;
  ::chmod(lines.c_str(), 0755);
  ASSERT_TRUE(p.WaitForOutput("script lines: " + lines + " runs again", 60s)) << p.Out() << p.Err();

  pid_t longPid = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        std::ifstream(bin_ / "long.pid") >> longPid;
        return longPid > 0;
      },
      60s, &why))
      << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  std::string all = p.Out() + p.Err();
  EXPECT_NE(all.find("script long: " + (bin_ / "long").string() + " was stopped with its pipeline"), std::string::npos)
      << all;
  EXPECT_NE(::kill(longPid, 0), 0) << "the long script outlived the daemon";
  // One warning for the refusal, however many runs were refused.
  size_t warns = 0;
  for (size_t at = 0; (at = all.find("refused to run", at)) != std::string::npos; at++) warns++;
  EXPECT_EQ(warns, 1u);
}

// The lines of a run are handed out together: they reach the collector in
// a post or two, the next run follows after the interval (not after its
// lines drained one per polling period), and a stop after a run delivers
// every one of its lines.
TEST_F(ScriptsE2E, ARunsLinesArriveTogetherAndAStopKeepsThem) {
  constexpr int kLines = 50;
  script("fifty", "#!/bin/sh\nf=" + (bin_ / "runs").string() +
                      "\nn=$(cat $f 2>/dev/null || echo 0); n=$((n+1)); echo $n > $f\n"
                      "i=1\nwhile [ $i -le " + std::to_string(kLines) +
                      " ]; do echo \"run $n line $i\"; i=$((i+1)); done\n");
  configure("[input.script::fifty]\ncommand = " + (bin_ / "fifty").string() + "\nformat = lines\ninterval = 2s\n");
  Process p(daemon_.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return series("script_runs{result=\"ok\",script=\"fifty\"}") >= 3; }, 60s, &why))
      << why;
  const int finished = static_cast<int>(series("script_runs{result=\"ok\",script=\"fifty\"}"));
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  // Per run: its lines and the requests that carried them.
  std::map<int, std::multiset<int>> lines;
  std::map<int, std::set<int>> requests;
  hec_.ForEachEvent([&](const testsupport::HECEvent& e) {
    int run = 0, line = 0;
    if (std::sscanf(e.Member("event").c_str(), "run %d line %d", &run, &line) != 2) return;
    lines[run].insert(line);
    requests[run].insert(e.request);
  });
  std::multiset<int> all;
  for (int i = 1; i <= kLines; i++) all.insert(i);
  for (int run = 1; run <= finished; run++) {
    EXPECT_EQ(lines[run], all) << "run " << run << " of " << finished << " finished before the stop";
    // One flush window (200ms) holds a whole run; a window's end may cut
    // it once. Lines handed out one per polling period take a post each.
    EXPECT_LE(requests[run].size(), 4u) << "run " << run;
  }
}

// A stop cut short by its deadline while a script ignores SIGTERM: the
// daemon exits with the status of a cut stop, and neither the script nor
// what it started in its group outlives it (they got SIGTERM at the
// deadline, SIGKILL at the cut).
TEST_F(ScriptsE2E, AStopCutShortEndsAScriptThatIgnoresSIGTERMAndSaysSoInItsStatus) {
  script("stubborn", "#!/bin/sh\ntrap '' TERM\necho $$ > " + (bin_ / "stubborn.pid").string() +
                         "\nsleep 120 &\necho $! > " + (bin_ / "sleep.pid").string() + "\nwait\n");
  daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) + "[input.script::stubborn]\ncommand = " +
                    (bin_ / "stubborn").string() + "\ninterval = 1s\ntimeout = 10m\n",
                {.logLevel = "info", .defaultOutput = "splunk", .extra = "shutdownTimeout = 1s\n"});
  Process p(daemon_.Monitor());
  std::string why;
  pid_t scriptPid = 0, sleepPid = 0;
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        std::ifstream(bin_ / "stubborn.pid") >> scriptPid;
        std::ifstream(bin_ / "sleep.pid") >> sleepPid;
        return scriptPid > 0 && sleepPid > 0 && testsupport::Running(sleepPid);
      },
      60s, &why))
      << why;
  // Told apart from the others (an error's 1, an orderly stop's 0).
  EXPECT_TRUE(testsupport::Terminate(p, &why, testsupport::kStopCutShortStatus)) << why;
  const std::string all = p.Out() + p.Err();
  EXPECT_NE(all.find("the stop was cut short"), std::string::npos) << all;
  // Gone (or only waiting to be collected by whoever adopted them) once the
  // daemon is: looked at for a while, as the system takes its time.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; i++) {
    gone = !testsupport::Running(scriptPid) && !testsupport::Running(sleepPid);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(testsupport::Running(scriptPid)) << "the script outlived the daemon\n" << all;
  EXPECT_FALSE(testsupport::Running(sleepPid)) << "what the script started outlived the daemon\n" << all;
}

// The processes of this machine whose environment holds `mark`, but for
// zombies (gone but for their collection): running or stopped alike.
std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (text.find(mark) != std::string::npos && testsupport::Running(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

// A cut stop while a script that ignores SIGTERM has started 40 children
// that ignore it too, 30 of them in sessions of their own (double-forked,
// so the script runner adopted them) and 10 in groups of their own: the
// kill pass stops them all and kills them, also those that the runner's
// death hands to init on the way; none stays, running or stopped. Four
// stops, as the order in which they are killed varies.
TEST_F(ScriptsE2E, ACutStopLeavesNoneOfTheScriptsChildrenRunningOrStopped) {
  const std::string mark = "QV_BROOD_" + std::to_string(::getpid()) + "_" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string sleeper = "$SIG{TERM} = \"IGNORE\"; exec \"sleep\", \"300\"";
  script("brood", "#!/bin/sh\ntrap '' TERM\nexport " + mark + "=1\ni=0\nwhile [ $i -lt 30 ]; do\n" +
                      "  (perl -e 'use POSIX; POSIX::setsid(); " + sleeper + "' &)\n  i=$((i+1))\ndone\n" +
                      "i=0\nwhile [ $i -lt 10 ]; do\n  perl -e 'setpgrp(0, 0); " + sleeper +
                      "' &\n  i=$((i+1))\ndone\nwait\nsleep 300\n");
  daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) + "[input.script::brood]\ncommand = " +
                    (bin_ / "brood").string() + "\ninterval = 1s\ntimeout = 10m\n",
                {.logLevel = "info", .defaultOutput = "splunk", .extra = "shutdownTimeout = 1s\n"});
  struct sweep {
    std::string mark;
    ~sweep() {
      for (pid_t p : marked(mark)) ::kill(p, SIGKILL);
    }
  } sweeper{mark};
  for (int stop = 1; stop <= 4; stop++) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    Process p(daemon_.Monitor());
    std::string why;
    // The 40 children (each perl execs into sleep, keeping the
    // environment the script exported).
    ASSERT_TRUE(testsupport::WaitFor(p, [&] { return marked(mark).size() >= 40; }, 60s, &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why, testsupport::kStopCutShortStatus)) << why;
    std::vector<pid_t> left = marked(mark);
    for (int i = 0; i < 500 && !left.empty(); i++) {
      std::this_thread::sleep_for(20ms);
      left = marked(mark);
    }
    std::string states;
    for (pid_t q : left) {
      std::ifstream in("/proc/" + std::to_string(q) + "/stat");
      std::string line;
      std::getline(in, line);
      states += line + "\n";
    }
    ASSERT_TRUE(left.empty()) << left.size() << " of the script's processes outlived the daemon:\n"
                              << states << p.Out() + p.Err();
  }
}

// A cut stop while the script has started a process whose main thread has
// ended (pthread_exit) while another thread runs on, in a session of its
// own, with a child: /proc shows it as a zombie, but it is a live process
// and the parent of one, and both ignore SIGTERM. Neither outlives the
// daemon.
TEST_F(ScriptsE2E, ACutStopEndsAProcessWhoseMainThreadHasEndedAndItsChild) {
  const fs::path helper = fs::path(testsupport::Binary()).parent_path() / "tests" / "lone_main_thread";
  ASSERT_TRUE(fs::exists(helper)) << helper;
  const fs::path pids = bin_ / "lone.pids";
  fs::remove(pids);
  script("lone", "#!/bin/sh\ntrap '' TERM\n'" + helper.string() + "' '" + pids.string() + "' &\nwait\nsleep 300\n");
  daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) + "[input.script::lone]\ncommand = " +
                    (bin_ / "lone").string() + "\ninterval = 1s\ntimeout = 10m\n",
                {.logLevel = "info", .defaultOutput = "splunk", .extra = "shutdownTimeout = 1s\n"});
  pid_t lone = 0, child = 0;
  struct sweep {
    pid_t& lone;
    pid_t& child;
    ~sweep() {
      if (lone > 0 && testsupport::Running(lone)) ::kill(lone, SIGKILL);
      if (child > 0 && testsupport::Running(child)) ::kill(child, SIGKILL);
    }
  } sweeper{lone, child};
  Process p(daemon_.Monitor());
  std::string why;
  auto zombieLike = [&] {
    std::ifstream in("/proc/" + std::to_string(lone) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t rp = line.rfind(')');
    return rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] == 'Z';
  };
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        std::ifstream(pids) >> lone >> child;
        return lone > 0 && child > 0 && zombieLike() && testsupport::Running(lone) && testsupport::Running(child);
      },
      60s, &why))
      << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why, testsupport::kStopCutShortStatus)) << why;
  bool gone = false;
  for (int i = 0; i < 500 && !gone; i++) {
    gone = !testsupport::Running(lone) && !testsupport::Running(child);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  const std::string all = p.Out() + p.Err();
  EXPECT_FALSE(testsupport::Running(lone)) << "the process whose main thread ended outlived the daemon\n" << all;
  EXPECT_FALSE(testsupport::Running(child)) << "its child outlived the daemon\n" << all;
}

}}  // namespace
}  // namespace quorvand::e2e_scripts
