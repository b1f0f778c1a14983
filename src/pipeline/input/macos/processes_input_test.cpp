/*
 * Checks the record arithmetic on hand-built sample pairs, then the stateful layers above it with
 * a fake clock and a queued sampler. Small helpers build processes and samples and read records
 * back as names, values or text, so that expectations cover order as well as numbers. The first
 * tests call processRecords and procDelta directly; later ones go through processReadings or a
 * whole input, one of them as far as the busy tracker and the event hub.
 */
#include "pipeline/input/macos/processes_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/unsupported.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// One second in nanoseconds; the energy case also uses it as one joule in nanojoules.
constexpr uint64_t kSec = 1'000'000'000;

// The default start of 1 is not after the abstime of any sample used here, so a process missing
// from the earlier sample has no known increase unless a test passes a later start. Two threads
// and a resident size of half the footprint keep sums easy to predict.
procUsage proc(int64_t pid, std::string name, std::string group, uint64_t userNs, uint64_t footprint = 0,
               uint64_t start = 1) {
  procUsage p;
  p.key = {pid, start};
  p.name = std::move(name);
  p.group = std::move(group);
  p.user = userNs;
  p.footprint = footprint;
  p.resident = footprint / 2;
  p.threads = 2;
  return p;
}

// The steady time moves in step with the wall time. The listed count follows the vector, so an
// empty one would look like a table that could not be listed.
procSample sampleAt(core::WallTime at, uint64_t abstime, std::vector<procUsage> ps) {
  procSample s;
  s.at = Instant{at, core::SteadyTime{} + (at - core::WallTime{})};
  s.abstime = abstime;
  s.listed = static_cast<int64_t>(ps.size());
  s.processes = std::move(ps);
  return s;
}

// The totals record has no dimensions and is found by its own name, the others by their first
// dimension. An empty group accepts any, giving the first match in report order; null means there
// is none.
const record* findRecord(const std::vector<record>& rs, std::string_view name, std::string_view group = {}) {
  for (const auto& r : rs) {
    if (r.name == "processes" && name == "processes") return &r;
    if (!r.dims.empty() && r.dims[0].value == name && (group.empty() || r.dims[1].value == group)) return &r;
  }
  return nullptr;
}

double metricOf(const record& r, std::string_view m) {
  for (const auto& v : r.metrics)
    if (v.Name == m) return v.Value;
  // NaN equals nothing, so an equality check on a missing metric fails instead of passing as 0.
  return std::nan("");
}

bool hasMetric(const record& r, std::string_view m) {
  for (const auto& v : r.metrics)
    if (v.Name == m) return true;
  return false;
}

// Gives "name/group" for processes and "name/app" for guests, and the bare record name where there
// are no dimensions.
std::vector<std::string> names(const std::vector<record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.dims.empty() ? r.name : r.dims[0].value + "/" + r.dims[1].value);
  return out;
}

const core::WallTime t0 = core::WallTime{} + 1'700'000'000s;

TEST(ProcessRecordsTest, TopZeroFoldsEverythingIntoOtherFollowedByExitedGuestsAndTotals) {
  ProcessesOptions o;
  o.VMs = true;
  auto prev = sampleAt(t0, 100, {proc(1, "a", "a", 0, 10), proc(2, "b", "b", 0, 20),
                                 proc(3, "com.apple.Virtualization.VirtualMachine", "vm", 0, 30)});
  auto cur = sampleAt(t0 + 10s, 200, {proc(1, "a", "a", 10 * kSec, 10), proc(2, "b", "b", 5 * kSec, 20),
                                      proc(3, "com.apple.Virtualization.VirtualMachine", "vm", 20 * kSec, 30)});
  // Two more than the three processes given, as if two were unreadable, to tell the total from the
  // readable count.
  cur.listed = 5;
  // No process has the second guest's key, so it gets no record but still counts in the vms total.
  cur.vms = {{{3, 1}, "ubuntu", "UTM"}, {{99, 1}, "gone", "UTM"}};
  // Has to be above zero, or the exited record would be left out.
  prev.cpu.CPUTotal = 1000;
  cur.cpu.CPUTotal = 1000 + 8 * 1000;  // 8 CPUs, 10 s of 100 ticks
  cur.cpu.CPUCount = 8;
  cur.cpu.User = 5000;  // 5 user cores on the host, 3.5 listed: 1.5 exited
  const auto rs = processRecords(o, prev, cur);
  EXPECT_EQ(names(rs), (std::vector<std::string>{"(other)/other", "(exited)/other", "ubuntu/UTM", "processes"}));
  EXPECT_EQ(metricOf(rs[0], "macos.process.count"), 3);
  // 10, 5 and 20 CPU seconds over 10 s make 3.5 cores. The VM host is in this sum as well as in
  // its guest's own record.
  EXPECT_EQ(metricOf(rs[0], "macos.process.cpu.user_cores"), 3.5);
  EXPECT_EQ(metricOf(rs[0], "macos.process.memory.footprint_bytes"), 60);
  EXPECT_EQ(metricOf(rs[1], "macos.process.cpu.total_cores"), 1.5);
  EXPECT_EQ(metricOf(rs[1], "macos.process.cpu.user_cores"), 1.5);
  EXPECT_EQ(metricOf(rs[1], "macos.process.cpu.system_cores"), 0);
  EXPECT_EQ(metricOf(rs[2], "macos.vm.cpu.total_cores"), 2);
  EXPECT_EQ(metricOf(rs[2], "macos.vm.memory.footprint_bytes"), 30);
  EXPECT_FALSE(hasMetric(rs[2], "macos.vm.cpu.power_watts"));
  EXPECT_FALSE(hasMetric(rs[0], "macos.process.cpu.power_watts"));
  EXPECT_FALSE(hasMetric(rs[0], "macos.process.cpu.energy_joules"));
  EXPECT_EQ(metricOf(rs[3], "macos.processes.total"), 5);
  EXPECT_EQ(metricOf(rs[3], "macos.processes.readable"), 3);
  EXPECT_EQ(metricOf(rs[3], "macos.processes.vms"), 2);
  EXPECT_EQ(metricOf(rs[3], "macos.processes.threads"), 6);

  // With energy the watts and joules come.
  cur.energy = true;
  // Only the VM host has energy: 40 J over 10 s is 4 W, seen both in the rest record and in the
  // guest's.
  cur.processes[2].energy = 40 * kSec;
  const auto withEnergy = processRecords(o, prev, cur);
  EXPECT_EQ(metricOf(withEnergy[0], "macos.process.cpu.power_watts"), 4);
  EXPECT_EQ(metricOf(withEnergy[0], "macos.process.cpu.energy_joules"), 40);
  EXPECT_EQ(metricOf(withEnergy[2], "macos.vm.cpu.power_watts"), 4);

  // Listed processes above the host counters: the exited estimate is 0.
  cur.cpu.User = 100;
  const auto over = processRecords(o, prev, cur);
  EXPECT_EQ(metricOf(over[1], "macos.process.cpu.total_cores"), 0);
  EXPECT_EQ(metricOf(over[1], "macos.process.cpu.user_cores"), 0);

  // A clock that did not advance gives nothing.
  EXPECT_TRUE(processRecords(o, cur, cur).empty());
}

TEST(ProcessRecordsTest, RankingsSelectTheUnionAndSortByNameThenGroup) {
  ProcessesOptions o;
  o.Top = 1;
  // "big" leads both rankings; "mem" leads only memory in the second case.
  auto prev = sampleAt(t0, 100, {proc(1, "big", "x", 0, 100), proc(2, "small", "x", 0, 1),
                                 proc(3, "tool", "g2", 0, 1), proc(4, "tool", "g1", 0, 1)});
  // The process "big" leads with 5 cores and with 100 bytes, so both rankings pick the same group
  // and Top = 1 gives one named record.
  auto cur = sampleAt(t0 + 1s, 200, {proc(1, "big", "x", 5 * kSec, 100), proc(2, "small", "x", 1 * kSec, 1),
                                     proc(3, "tool", "g2", 0, 1), proc(4, "tool", "g1", 0, 1)});
  auto rs = processRecords(o, prev, cur);
  EXPECT_EQ(names(rs), (std::vector<std::string>{"big/x", "(other)/other", "processes"}));
  // The count is that of "small" and the two "tool" groups.
  EXPECT_EQ(metricOf(rs[1], "macos.process.count"), 3);

  // One name under two group names: two records, ordered by group.
  core::regexpx::Regexp re;
  ASSERT_TRUE(re.UnmarshalText("^tool$"));
  // The pattern adds groups to those the ranking picks, so "big" stays. The sample lists g2 before
  // g1, which shows that the order comes from the sort.
  o.Include = re;
  rs = processRecords(o, prev, cur);
  EXPECT_EQ(names(rs), (std::vector<std::string>{"big/x", "tool/g1", "tool/g2", "(other)/other", "processes"}));
}

TEST(ProcessRecordsTest, NewAndFormerlyUnreadableProcessesAndCountersThatWentBack) {
  ProcessesOptions o;
  // More than the number of groups, so each gets its own record and none is folded into the rest.
  o.Top = 10;
  auto prev = sampleAt(t0, 1000, {proc(1, "back", "b", 9 * kSec)});
  // The earlier reading was at 1000. A start of 1500 makes "fresh" new, so its 4 CPU seconds over
  // 2 s are 2 cores; a start of 500 means "hidden" was already running unseen, so it adds no CPU.
  auto cur = sampleAt(t0 + 2s, 2000,
                      {proc(1, "back", "b", 1 * kSec, 7), proc(2, "fresh", "f", 4 * kSec, 0, 1500),
                       proc(3, "hidden", "h", 4 * kSec, 0, 500)});
  const auto rs = processRecords(o, prev, cur);
  ASSERT_NE(findRecord(rs, "fresh"), nullptr);
  EXPECT_EQ(metricOf(*findRecord(rs, "fresh"), "macos.process.cpu.user_cores"), 2);
  EXPECT_EQ(metricOf(*findRecord(rs, "hidden"), "macos.process.cpu.user_cores"), 0);
  // Went backwards: counted in memory and count, no rate.
  EXPECT_EQ(metricOf(*findRecord(rs, "back"), "macos.process.cpu.user_cores"), 0);
  EXPECT_EQ(metricOf(*findRecord(rs, "back"), "macos.process.memory.footprint_bytes"), 7);
  EXPECT_EQ(metricOf(*findRecord(rs, "back"), "macos.process.count"), 1);
}

// Every value of a record list, in order, as text.
std::string recordsText(const std::vector<record>& rs) {
  std::string out;
  for (const auto& r : rs) {
    out += r.name;
    for (const auto& d : r.dims) out += " " + d.name + "=" + d.value;
    // The text form has six decimals, and both sides of the comparison go through it.
    for (const auto& m : r.metrics) out += " " + m.Name + "=" + std::to_string(m.Value);
    out += "\n";
  }
  return out;
}

TEST(ProcessRecordsTest, AScratchReusedAcrossReadingsGivesWhatAFreshOneGives) {
  ProcessesOptions o;
  o.Top = 2;
  o.VMs = true;
  const std::string vmHost = "com.apple.Virtualization.VirtualMachine";
  const std::string longName = "com.example.a-process-name-longer-than-a-short-string";
  // Readings that grow, shrink and change their groups and guests, with
  // names too long to be kept in place.
  std::vector<procSample> samples;
  samples.push_back(sampleAt(t0, 100, {proc(1, longName, longName + ".group", 0, 10), proc(2, "b", "b", 0, 20),
                                       proc(3, vmHost, "vm", 0, 30), proc(4, "c", "c", 0, 5)}));
  samples.back().vms = {{{3, 1}, "ubuntu", "UTM"}};
  // Processes 5 and 6 start at 150, between the readings at 100 and 200, so their counters count
  // in full. Process 6 shares a name with process 1 but not its group.
  samples.push_back(sampleAt(t0 + 10s, 200,
                             {proc(1, longName, longName + ".group", 10 * kSec, 10), proc(2, "b", "b", 5 * kSec, 20),
                              proc(3, vmHost, "vm", 20 * kSec, 30), proc(4, "c", "c", 1 * kSec, 5),
                              proc(5, "d", "d", 2 * kSec, 7, 150), proc(6, longName, "other-group", 3 * kSec, 1, 150)}));
  samples.back().vms = {{{3, 1}, "ubuntu", "UTM"}};
  samples.push_back(sampleAt(t0 + 20s, 300, {proc(2, "b", "b", 9 * kSec, 20), proc(7, vmHost, "vm", 1 * kSec, 3, 250)}));
  // The host of the second guest has gone from this sample, so a host table left over from the
  // previous reading would show up as a record for it.
  samples.back().vms = {{{7, 250}, "debian", "UTM"}, {{3, 1}, "ubuntu", "UTM"}};
  samples.push_back(sampleAt(t0 + 30s, 400,
                             {proc(2, "b", "b", 9 * kSec, 20), proc(7, vmHost, "vm", 4 * kSec, 3, 250),
                              proc(8, longName, longName + ".group", 1 * kSec, 1, 350)}));
  samples.back().vms = {{{7, 250}, "debian", "UTM"}};
  procScratch scratch;
  // One scratch serves all pairs in turn, while the comparison call builds its own each time, so
  // leftovers of an earlier pair would make the texts differ.
  for (size_t i = 1; i < samples.size(); i++) {
    SCOPED_TRACE(i);
    const auto reused = processRecords(o, samples[i - 1], samples[i], scratch);
    EXPECT_EQ(recordsText(reused), recordsText(processRecords(o, samples[i - 1], samples[i])));
    EXPECT_FALSE(reused.empty());
  }
  // Repeats an earlier pair after a later one has used the scratch. Top = 2 covers both groups,
  // hence no rest record, and without host CPU totals there is no exited one.
  const auto third = processRecords(o, samples[1], samples[2], scratch);
  EXPECT_EQ(names(third), (std::vector<std::string>{"b/b", "com.apple.Virtualization.VirtualMachine/vm", "debian/UTM",
                                                    "processes"}));
}

TEST(ProcDeltaTest, Cases) {
  // A named vector, because the index points into it; a temporary would be gone before the first
  // lookup.
  const std::vector<procUsage> prevList{proc(0, "z", "z", 1, 0, 1), proc(1, "a", "a", 10, 0, 50)};
  const procIndex prev(prevList);
  const std::vector<procUsage> none;
  const procIndex empty(none);
  procUsage now = proc(1, "a", "a", 25, 0, 50);
  now.wakeups = 3;
  auto d = procDelta(prev, now, 100);
  ASSERT_TRUE(d);
  // 25 less the earlier 10; wakeups were 0 before and so come out as 3.
  EXPECT_EQ(d->user, 15u);
  EXPECT_EQ(d->wakeups, 3u);
  // Below the earlier 10, which voids the whole increase although wakeups still rose.
  now.user = 5;
  EXPECT_FALSE(procDelta(prev, now, 100));
  // The boundary is strict: a start of 101 against a reading at 100 is new, a start of 100 is not.
  EXPECT_TRUE(procDelta(empty, proc(2, "n", "n", 7, 0, 101), 100));
  EXPECT_FALSE(procDelta(empty, proc(2, "n", "n", 7, 0, 100), 100));
  // The same pid with another start is another process.
  EXPECT_FALSE(procDelta(prev, proc(1, "a", "a", 25, 0, 49), 100));
}

// A sampler handing out queued samples stamped with the asked time.
class queuedSampler final : public processSampler {
 public:
  procSample sample(const Instant& at) override {
    procSample s;
    // With the queue empty the sample keeps a listed count of 0, which the readings take as a
    // failed listing.
    if (!queue.empty()) {
      s = std::move(queue.front());
      queue.pop_front();
    }
    // Replaces the time the sample was built with, so spans in the input tests come from the fake
    // clock.
    s.at = at;
    return s;
  }
  // The start stays at the zero time, meaning unknown, so the busy message goes straight from uid
  // to busy_since.
  std::optional<procDetail> detail(const procKey&) override { return procDetail{"/bin/x", "me", 501, {}}; }
  std::deque<procSample> queue;
};

TEST(ProcessesInputTest, FirstListedSampleGivesNothingTheSecondGivesRecordsOverTheTimeBetween) {
  core::FakeClock clock;
  auto sampler = std::make_shared<queuedSampler>();
  sampler->queue.push_back(sampleAt(t0, 100, {proc(1, "a", "a", 0)}));
  // Built with the same time as the first; the 30 s between them come from advancing the clock.
  sampler->queue.push_back(sampleAt(t0, 200, {proc(1, "a", "a", 15 * kSec)}));
  ProcessesOptions o;
  o.Interval = 30s;
  o.Top = 5;
  auto in = newProcessesInput(o, sampler, &clock);
  EXPECT_EQ(in->Name(), "macos-processes");
  ASSERT_TRUE(in->Initialize(Context{}));
  clock.Advance(30s);
  auto ev = in->Next(Context{});
  ASSERT_TRUE(ev) << ev.error().Message();
  bool found = false;
  for (const auto& m : (*ev)->Metrics)
    if (m.Name == "macos.process.cpu.user_cores") {
      // 15 CPU seconds over 30 s. The flag makes the test fail if the metric never turns up, which
      // the loop alone would not notice.
      EXPECT_EQ(m.Value, 0.5);
      found = true;
    }
  EXPECT_TRUE(found);
}

TEST(ProcessesInputTest, FailedListingsWarnOncePerRun) {
  testsupport::LogCapture log;
  processReadings r(ProcessesOptions{}, nullptr);
  const std::string warning =
      "macos_processes: the process table cannot be listed; readings are skipped until it can";
  // A default sample has a listed count of 0, the sign of a failed listing.
  procSample failed;
  EXPECT_TRUE(r.read(failed).empty());
  EXPECT_TRUE(r.read(failed).empty());
  EXPECT_EQ(log.Count("WARN", warning), 1);
  // Gives no records, being the first listed sample, but ends the run of failures, so the next one
  // warns again.
  EXPECT_TRUE(r.read(sampleAt(t0, 1, {proc(1, "a", "a", 0)})).empty());
  EXPECT_TRUE(r.read(failed).empty());
  EXPECT_EQ(log.Count("WARN", warning), 2);
  // The next listed sample compares with the last listed one.
  EXPECT_FALSE(r.read(sampleAt(t0 + 60s, 2, {proc(1, "a", "a", 60 * kSec)})).empty());
}

TEST(ProcessesInputTest, BusyEpisodesReachTheHubAsJSON) {
  auto hub = std::make_shared<HostEvents>();
  ProcessesOptions o;
  o.Interval = 30s;
  // The last member, the interval, is left empty because newProcessesInput fills it in.
  o.Busy = BusyOptions{0.9, 5, 900s, {}};
  o.Events = hub;
  core::FakeClock clock;
  auto sampler = std::make_shared<queuedSampler>();
  // Each sample adds 30 CPU seconds per 30 s, a steady 1 core and thus above the threshold of 0.9.
  for (uint64_t i = 0; i < 4; i++) sampler->queue.push_back(sampleAt(t0, i + 10, {proc(7, "spin", "spin", i * 30 * kSec)}));
  auto in = newProcessesInput(o, sampler, &clock);
  ASSERT_TRUE(in->Initialize(Context{}));
  for (int i = 0; i < 3; i++) {
    clock.Advance(30s);
    // Drains the events of a reading until Next fails, so that the following advance starts a new
    // one.
    while (in->Next(Context{})) {
    }
  }
  // Only the start is posted, since the first repeat is due after 900 s and the run is far
  // shorter.
  ASSERT_EQ(hub->size(), 1u);
  auto ev = hub->take();
  EXPECT_EQ(ev->message.find(R"({"event":"busy_process","state":"started","pid":7,"name":"spin")"), 0u) << ev->message;
  EXPECT_NE(ev->message.find(R"("path":"/bin/x","user":"me","uid":501,"busy_since":)"), std::string::npos)
      << ev->message;
  // The longest silence is 900 / 30 = 30 intervals plus one, 31 * 30 = 930 s.
  EXPECT_NE(ev->message.find(R"("duration_sec":60,"cpu_cores_avg":1,"cpu_cores_peak":1,"threads":2,)"
                             R"("max_silence_sec":930})"),
            std::string::npos)
      << ev->message;
  EXPECT_TRUE(ev->ackID.empty());
  EXPECT_FALSE(ev->launchd);
}

TEST(ProcessesInputTest, ThePublicConstructorChecksTheIntervalFirst) {
  // The interval is still zero, which fails before the platform is looked at, so this message is
  // the same everywhere.
  ProcessesOptions o;
  auto bad = NewProcessesInput(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "macos: the processes input needs an interval");
  o.Interval = 30s;
  auto gated = NewProcessesInput(o);
  // Where the platform is supported the result is left unchecked.
  if (!PlatformSupported()) {
    ASSERT_FALSE(gated);
    EXPECT_TRUE(core::Is(gated.error(), ErrUnsupported));
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
