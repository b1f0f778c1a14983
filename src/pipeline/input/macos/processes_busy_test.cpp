/*
 * These tests feed busyTracker made-up samples and compare the events that come back. busyDriver
 * turns cores per pid into the growing CPU counters the tracker subtracts, and keeps each sample
 * as the next call's previous one, so the steps of a test build on each other. Most expectations
 * are written as a short summary of states and pids in the order of the events, which pins that
 * order too. The last tests call quietestEpisode and the event writer directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/jsonx/writer.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/processes_input.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

const core::WallTime kT0 = core::WallTime{} + 1'700'000'000s;

// Drives a tracker with readings 30 s apart; each reading gives the cores
// each listed pid used since the previous one (a missing pid has exited).
class busyDriver {
 public:
  // Busy means 0.9 cores or more, and a repeat is due after 900 s. The default lookup finds every
  // process; a test passes its own to make lookups fail.
  explicit busyDriver(int64_t slots = 5, std::function<std::optional<procDetail>(const procKey&)> detail = nullptr)
      : tracker(BusyOptions{0.9, slots, 900s, 30s}, true,
                detail ? detail : [](const procKey& k) {
                  return std::optional<procDetail>(procDetail{"/bin/p" + std::to_string(k.pid), "me", 501, {}});
                }) {
    prev.at = Instant::FromWall(kT0);
    prev.listed = 1;
  }

  std::vector<busyProcessEvent> step(const std::map<int64_t, double>& cores) {
    procSample cur;
    cur.at = Instant::FromWall(prev.at.wall + 30s);
    cur.abstime = ++abstime;
    for (const auto& [pid, c] : cores) {
      // Counters are cumulative: 2 cores add 60e9 ns per step, which the tracker divides by 30 s
      // to get 2 again. A pid left out keeps its total and start here.
      cum[pid] += static_cast<uint64_t>(c * 30e9);
      procUsage p;
      // A process first seen now started after the previous reading.
      if (!starts.contains(pid)) starts[pid] = cur.abstime;
      p.key = {pid, starts[pid]};
      // Changing a name while pid and start stay the same is how a test plays an exec.
      p.name = names.contains(pid) ? names[pid] : "p" + std::to_string(pid);
      p.user = cum[pid];
      p.threads = 4;
      p.footprint = 1000;
      cur.processes.push_back(p);
    }
    cur.listed = static_cast<int64_t>(cur.processes.size());
    auto out = tracker.step(prev, cur);
    prev = std::move(cur);
    return out;
  }

  busyTracker tracker;
  procSample prev;
  std::map<int64_t, uint64_t> cum;
  std::map<int64_t, std::string> names;
  std::map<int64_t, uint64_t> starts;
  uint64_t abstime = 0;
};

std::string summary(const std::vector<busyProcessEvent>& es) {
  std::string s;
  for (const auto& e : es) {
    if (!s.empty()) s += " ";
    s += e.state + ":" + std::to_string(e.pid);
    if (e.yielded) s += "(yielded)";
    if (e.exited) s += "(exited)";
    if (!e.execName.empty()) s += "(exec " + e.execName + ")";
  }
  return s;
}

// With readings every 7 s the first at or past 900 s comes at 903 s, and one more reading makes
// 910; at 30 s it is 900 + 30. Without an interval nothing is added.
TEST(BusyTrackerTest, MaxSilence) {
  EXPECT_EQ((BusyOptions{0.9, 5, 900s, 30s}.maxSilence()), 930s);
  EXPECT_EQ((BusyOptions{0.9, 5, 900s, 7s}.maxSilence()), 910s);
  EXPECT_EQ((BusyOptions{0.9, 5, 900s, {}}.maxSilence()), 900s);
}

TEST(BusyTrackerTest, OneBusyReadingIsNeverAnnouncedTwoAreAnnouncedAtTheSecond) {
  busyDriver d;
  EXPECT_EQ(summary(d.step({{7, 2}})), "");
  // The quiet reading drops the unannounced run, so the next busy one counts as the first again.
  EXPECT_EQ(summary(d.step({{7, 0}})), "");
  EXPECT_EQ(summary(d.step({{7, 2}})), "");
  const auto started = d.step({{7, 1}});
  ASSERT_EQ(summary(started), "started:7");
  // The sample before the first busy reading: kT0 + 60 s.
  EXPECT_EQ(started[0].busySince, eventTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(kT0 + 60s)));
  // The run covers 60 s to 120 s, with 2 cores in the first half and 1 in the second: 90 CPU
  // seconds over 60 s give the average of 1.5.
  EXPECT_EQ(started[0].durationSec, 60);
  EXPECT_EQ(started[0].cpuCoresAvg, 1.5);
  EXPECT_EQ(started[0].cpuCoresPeak, 2);
  EXPECT_EQ(started[0].path, "/bin/p7");
  EXPECT_EQ(started[0].maxSilenceSec, 930);
  EXPECT_EQ(started[0].threads, 4u);
}

TEST(BusyTrackerTest, OneQuietReadingContinuesTwoEndTheEpisode) {
  busyDriver d;
  d.step({{7, 2}});
  ASSERT_EQ(summary(d.step({{7, 2}})), "started:7");
  EXPECT_EQ(summary(d.step({{7, 0.1}})), "");
  EXPECT_EQ(summary(d.step({{7, 2}})), "");
  // The busy reading before this one cleared the quiet count, so this is a first quiet reading
  // again and only the next one ends the episode.
  EXPECT_EQ(summary(d.step({{7, 0.1}})), "");
  const auto ended = d.step({{7, 0.1}});
  ASSERT_EQ(summary(ended), "ended:7");
  // The process still runs, so the end event carries its current threads and memory.
  EXPECT_EQ(ended[0].threads, 4u);
  EXPECT_EQ(ended[0].memoryFootprintBytes, 1000u);
  EXPECT_FALSE(ended[0].exited);
}

TEST(BusyTrackerTest, ExitAndExecEndTheEpisode) {
  busyDriver d;
  d.step({{7, 2}, {8, 2}});
  ASSERT_EQ(summary(d.step({{7, 2}, {8, 2}})), "started:7 started:8");
  d.names[8] = "other";
  // Pid 7 is missing from this sample and pid 8 has a new name under the same key. This reading
  // also counts as the new program's first busy one.
  const auto es = d.step({{8, 2}});
  ASSERT_EQ(summary(es), "ended:7(exited) ended:8(exec other)");
  EXPECT_EQ(es[0].threads, 0u);
  // The new program starts its own run, announced after two busy readings.
  EXPECT_EQ(summary(d.step({{8, 2}})), "started:8");
}

TEST(BusyTrackerTest, RepeatsComeEveryPeriod) {
  busyDriver d;
  d.step({{7, 2}});
  d.step({{7, 2}});
  int busy = 0;
  // A step gives at most one event here, so the sum of the sizes is the number of repeats.
  for (int i = 0; i < 30; i++) busy += static_cast<int>(d.step({{7, 2}}).size());
  EXPECT_EQ(busy, 1);  // 900 s after the start, at the 30th reading
}

TEST(BusyTrackerTest, DisplacementNeedsTwiceTheCoresAndProtectsFreshEpisodes) {
  struct tc {
    double incumbent;
    std::string want;
  };
  // The newcomer uses 4 cores: twice 1.5 is 3 and it takes the slot, twice 2.5 is 5 and it does
  // not.
  for (const tc& c : {tc{1.5, "ended:1(yielded) started:2"}, tc{2.5, ""}}) {
    busyDriver d(1);
    d.step({{1, c.incumbent}});
    ASSERT_EQ(summary(d.step({{1, c.incumbent}})), "started:1");
    d.step({{1, c.incumbent}, {2, 4}});
    EXPECT_EQ(summary(d.step({{1, c.incumbent}, {2, 4}})), c.want) << c.incumbent;
  }

  // A newcomer displacing another is protected in that reading: the second
  // candidate finds no victim.
  busyDriver d(1);
  d.step({{1, 1}});
  d.step({{1, 1}});
  d.step({{1, 1}, {2, 4}, {3, 9}});
  // Both newcomers reach their second busy reading here. Pid 3 is busier and goes first; pid 2
  // then finds only pid 3 in the slot, which was announced in this very reading.
  EXPECT_EQ(summary(d.step({{1, 1}, {2, 4}, {3, 9}})), "ended:1(yielded) started:3");

  // ... and in the next one.
  busyDriver e(1);
  e.step({{1, 1}});
  e.step({{1, 1}});
  e.step({{1, 1}, {2, 4}});
  // Pid 3 has just one busy reading so far, so pid 2 takes the slot without a rival.
  ASSERT_EQ(summary(e.step({{1, 1}, {2, 4}, {3, 9}})), "ended:1(yielded) started:2");
  EXPECT_EQ(summary(e.step({{1, 1}, {2, 4}, {3, 9}})), "");
  // The protection of pid 2 has run out, and twice its 4 cores is 8, within the 9 of pid 3.
  EXPECT_EQ(summary(e.step({{1, 1}, {2, 4}, {3, 9}})), "ended:2(yielded) started:3");

  // A yielded episode cannot displace at the next reading but can take a
  // free slot.
  busyDriver g(1);
  g.step({{1, 1}});
  g.step({{1, 1}});
  g.step({{1, 1}, {2, 4}});
  ASSERT_EQ(summary(g.step({{1, 1}, {2, 4}})), "ended:1(yielded) started:2");
  // 1 jumps to 9 cores: yielded last reading, it may not displace now.
  EXPECT_EQ(summary(g.step({{1, 9}, {2, 4}})), "");
  // 2 exits: a free slot, which 1 takes at once.
  EXPECT_EQ(summary(g.step({{1, 9}})), "ended:2(exited) started:1");
}

TEST(BusyTrackerTest, AFailedDetailLookupKeepsTheCandidateUnannounced) {
  bool found = false;
  busyDriver d(5, [&](const procKey&) { return found ? std::optional<procDetail>(procDetail{}) : std::nullopt; });
  d.step({{7, 2}});
  EXPECT_EQ(summary(d.step({{7, 2}})), "");
  found = true;
  // The run went on counting while the lookup failed, so it is announced at the first reading
  // where the lookup works.
  EXPECT_EQ(summary(d.step({{7, 2}})), "started:7");
}

TEST(BusyTrackerTest, QuietestEpisodeSkipsUnannouncedAndExcludedAndBreaksTiesByPid) {
  busyRuns runs;
  runs[{5, 0}].last = 1;
  // A set sent time is what makes a run announced; pid 1 below has the fewest cores but no sent
  // time, so it is passed over.
  runs[{5, 0}].sent = kT0;
  runs[{3, 0}].last = 1;
  runs[{3, 0}].sent = kT0;
  runs[{1, 0}].last = 0.5;  // not announced
  EXPECT_EQ(quietestEpisode(runs, [](const procKey&) { return false; })->pid, 3);
  EXPECT_EQ(quietestEpisode(runs, [](const procKey& k) { return k.pid == 3; })->pid, 5);
  EXPECT_FALSE(quietestEpisode(runs, [](const procKey&) { return true; }));
}

TEST(BusyTrackerTest, TheBodyKeepsItsKeyOrderAndLeavesOutEmptyKeys) {
  busyProcessEvent e;
  e.state = "ended";
  e.pid = 9;
  e.name = "n";
  e.user = "u";
  e.uid = 1;
  e.busySince = "2024-03-01T10:00:00Z";
  e.durationSec = 60;
  e.cpuCoresAvg = 1.25;
  e.cpuCoresPeak = 2;
  e.exited = true;
  // A false flag leaves its key out, as do the path, start time, exec name, threads and memory
  // that are not set here.
  e.yielded = false;
  e.maxSilenceSec = 930;
  std::string out;
  core::jsonx::Writer w(out);
  e.write(w);
  EXPECT_EQ(out,
            R"({"event":"busy_process","state":"ended","pid":9,"name":"n","user":"u","uid":1,)"
            R"("busy_since":"2024-03-01T10:00:00Z","duration_sec":60,"cpu_cores_avg":1.25,"cpu_cores_peak":2,)"
            R"("exited":true,"max_silence_sec":930})");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
