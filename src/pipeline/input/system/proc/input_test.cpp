// The process statistics input over fixture proc trees and a host CPU
// sample the test sets: the baseline, the batch per collection, CPU shares,
// differences, the metrics-index shape and the events' own fields.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <unistd.h>

#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "pipeline/input/system/proc/proc.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::proc {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::FakeInfo;
using testing::FakeProcess;
using testing::FakeRoot;
using testing::WriteProcess;

// A missing name answers -12345, a figure the fixtures do not produce, so a comparison with an
// expected value fails plainly. A present NaN comes back as NaN, which lets a test tell "unknown"
// from "not in the list".
double metric(const std::vector<EventMetricValue>& list, std::string_view name) {
  for (const auto& m : list) {
    if (m.Name == name) return m.Value;
  }
  return -12345;
}
// A NaN entry counts as present here, since NaN compares unequal to -12345. That is why the tests
// pair hasMetric with isnan when they check what the index list leaves out.
bool hasMetric(const std::vector<EventMetricValue>& list, std::string_view name) { return metric(list, name) != -12345; }

// Renders a field as text so that one EXPECT_EQ covers string and integer values: int64 5 and
// string "5" both read "5". A null set, an absent name and another value type get markers of their
// own, which show up in the failure text.
std::string text(const std::shared_ptr<EventFields>& f, std::string_view name) {
  if (!f) return "<no set>";
  const FieldValue* v = f->V.get(name);
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  return "<other>";
}

// Holds a fixture proc tree in dir_ and a host CPU sample in info_ that is shared with the input
// under test. A test moves time by adding to info_->total and rewriting the process files, then
// collects; without a change of total the batch stays empty.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { info_ = std::make_shared<FakeInfo>(); }

  std::shared_ptr<Input> Make(std::function<void(Options&)> adjust = {}) {
    Options o;
    o.SystemInfo = info_;
    o.ProcPath = dir_.path().string();
    o.Interval = 10s;
    o.Prefix = "linux.process.";
    o.ClkTck = 100;
    // Runs after the defaults, so a test can override any of them, such as ClkTck or ProcPath.
    if (adjust) adjust(o);
    auto in = NewInput(std::move(o));
    EXPECT_TRUE(in) << in.error().Message();
    return *in;
  }
  // Initialize and the first Next, which answers no data.
  void Start(Input& in) {
    auto conf = in.Initialize(ctx_);
    ASSERT_TRUE(conf) << conf.error().Message();
    auto first = in.Next(ctx_);
    ASSERT_FALSE(first);
    ASSERT_TRUE(core::Is(first.error(), ErrNoData));
  }
  // Every event of the next collection, by pid.
  std::map<std::string, std::unique_ptr<Event>> Collect(Input& in) {
    // Keyed by the pid field, so two events with one pid would collapse into a single entry and
    // show as a wrong size. An error other than ErrNoData fails the test but still hands back what
    // was gathered, and the bound of 10000 stops an input that does not end its batch.
    std::map<std::string, std::unique_ptr<Event>> out;
    for (int i = 0; i < 10000; i++) {
      auto ev = in.Next(ctx_);
      if (!ev) {
        EXPECT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
        return out;
      }
      std::string pid = text((*ev)->EventFields, "pid");
      out[pid] = std::move(*ev);
    }
    ADD_FAILURE() << "no end of batch";
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeInfo> info_;
  Context ctx_;
};

TEST_F(InputTest, NewInputChecksItsOptions) {
  Options o;
  o.ProcPath = "/proc";
  // NewInput takes its options by value, so o is unchanged and is filled step by step for the
  // second case. SystemInfo is missing while ProcPath is set here, and the other way round below,
  // so each message is tied to its own option.
  auto in = NewInput(o);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "proc: SystemInfo is required");
  o.SystemInfo = info_;
  o.ProcPath.clear();
  in = NewInput(o);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "proc: ProcPath is required");
}

TEST_F(InputTest, FirstEventsComeOneIntervalAfterStart) {
  WriteProcess(dir_.path(), FakeProcess{});
  auto in = Make([](Options& o) {
    o.Interval = 30s;
    o.Fields = std::make_shared<EventFields>();
    o.Fields->V.insert_or_assign("host_tag", std::string("h1"));
  });
  EXPECT_EQ(in->Name(), "proc_stats");
  auto conf = in->Initialize(ctx_);
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 30s);
  EXPECT_EQ((*conf)->MaxPolling, 30s);
  EXPECT_EQ((*conf)->Streaming, StreamingContinues);
  EXPECT_FALSE((*conf)->ThruputExempt);
  ASSERT_TRUE((*conf)->Annotations);
  EXPECT_EQ((*conf)->Annotations->Type, "proc_stats");
  EXPECT_EQ((*conf)->Annotations->Source, dir_.path().string());
  // Initialize read the tree once; the first Next does not read it again.
  EXPECT_EQ(info_->calls.load(), 1);
  auto first = in->Next(ctx_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(core::Is(first.error(), ErrNoData));
  EXPECT_EQ(info_->calls.load(), 1);

  // The host total has to move between two collections, or no CPU share can be computed and the
  // batch is empty.
  info_->total += 400;
  auto events = Collect(*in);
  EXPECT_EQ(info_->calls.load(), 2);
  ASSERT_EQ(events.size(), 1u);
  const Event& ev = *events["1234"];
  // The 30 s interval is added as "30" to the base fields next to the caller's own host_tag, so
  // both must be there.
  EXPECT_EQ(text(ev.BaseFields, "period_sec"), "30");
  EXPECT_EQ(text(ev.BaseFields, "host_tag"), "h1");
  EXPECT_EQ(ev.Annotations.Type, "proc_stats");
  // 47 is six CPU percentages plus the 41 keys of the sample that are not CPU times. The six raw
  // tick counters are replaced by the percentages and do not appear themselves.
  EXPECT_EQ(ev.Metrics.size(), 47u);
  EXPECT_TRUE(ev.Message.view().empty());
  EXPECT_FALSE(ev.MetricsIndex);
  // Nothing is read between two collections: the batch is handed out from
  // memory until its end.
  EXPECT_EQ(info_->calls.load(), 2);
}

TEST_F(InputTest, CPUAsAShareOfOneCPUAndInCores) {
  FakeProcess fp;
  fp.utime = 100;
  fp.stime = 20;
  fp.cutime = 5;
  WriteProcess(dir_.path(), fp);
  auto in = Make();
  Start(*in);
  // 50 ticks of user time while the host's four CPUs ran 400 ticks.
  fp.utime = 150;
  fp.stime = 21;
  WriteProcess(dir_.path(), fp);
  info_->total += 400;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  const Event& ev = *events["1234"];
  // The share is 100 * CPUs * process ticks / host ticks: 100 * 4 * 50 / 400 = 50 for user time,
  // and 100 * 4 * 1 / 400 = 1 for the single system tick. cutime stays at 5, so its difference and
  // its share are 0.
  EXPECT_EQ(metric(ev.Metrics, "linux.process.cpu.user_percent"), 50);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.cpu.system_percent"), 1);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.cpu.children_wait_user_percent"), 0);
  EXPECT_EQ(metric(ev.IndexMetrics, "linux.process.cpu.user_cores"), 0.5);
  EXPECT_EQ(metric(ev.IndexMetrics, "linux.process.cpu.system_cores"), 0.01);
  // Cores are the percentage divided by 100, and the total is user plus system: 0.5 + 0.01 = 0.51.
  EXPECT_EQ(metric(ev.IndexMetrics, "linux.process.cpu.total_cores"), 0.51);
  // The first six metrics are the CPU percentages, in their order.
  const char* order[] = {"cpu.user_percent",          "cpu.system_percent", "cpu.children_wait_user_percent",
                         "cpu.children_wait_system_percent", "cpu.guest_percent", "cpu.children_guest_percent",
                         "uptime_sec",                 "io.rchar"};
  for (size_t i = 0; i < std::size(order); i++) EXPECT_EQ(ev.Metrics[i].Name, std::string("linux.process.") + order[i]);
  EXPECT_EQ(ev.Metrics.back().Name, "linux.process.files.limit");
  // The index list has total_cores as an extra entry at position 2, which pushes the later ones
  // back by one: children_guest is at 5 among the percentages and at 6 among the cores.
  EXPECT_EQ(ev.IndexMetrics[0].Name, "linux.process.cpu.user_cores");
  EXPECT_EQ(ev.IndexMetrics[2].Name, "linux.process.cpu.total_cores");
  EXPECT_EQ(ev.IndexMetrics[6].Name, "linux.process.cpu.children_guest_cores");
}

TEST_F(InputTest, PercentagesRoundToThreeDecimals) {
  FakeProcess fp;
  WriteProcess(dir_.path(), fp);
  auto in = Make();
  Start(*in);
  fp.utime += 1;
  WriteProcess(dir_.path(), fp);
  info_->total += 3000;  // 100 * 4 * 1 / 3000 = 0.1333...
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(metric(events["1234"]->Metrics, "linux.process.cpu.user_percent"), 0.133);
  // Cores come from the percentage after rounding: 0.133 / 100 = 0.00133, not the 0.001333 that
  // the unrounded share would give.
  EXPECT_EQ(metric(events["1234"]->IndexMetrics, "linux.process.cpu.user_cores"), 0.00133);
}

TEST_F(InputTest, ValuesOfTheMetricList) {
  FakeProcess fp;
  WriteProcess(dir_.path(), fp);
  auto in = Make();
  Start(*in);
  fp.minflt = 25;
  fp.io = "rchar: 150\nwchar: 200\nsyscr: 1\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n";
  WriteProcess(dir_.path(), fp);
  info_->total += 400;
  info_->uptime = 1000;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  const Event& ev = *events["1234"];
  // Counters are reported as the difference over the interval. The fixture starts minflt at 10 and
  // rchar at 100, so 25 and 150 give 15 and 50, while wchar stays at 200 and gives 0.
  EXPECT_EQ(metric(ev.Metrics, "linux.process.faults.minflt"), 15);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.io.rchar"), 50);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.io.wchar"), 0);
  // A counter that went back gives 0.
  EXPECT_EQ(metric(ev.Metrics, "linux.process.io.syscr"), 0);
  // Memory sizes are gauges and are converted from kB to bytes: 2048 kB * 1024 = 2097152. They are
  // reported as they stand, without a difference.
  EXPECT_EQ(metric(ev.Metrics, "linux.process.memory.vmrss"), 2097152);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.ctxt_switches.voluntary"), 0);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.files.open"), 3);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.files.limit"), 1024);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.oom_score"), 666);
  EXPECT_EQ(metric(ev.Metrics, "linux.process.uid_effective"), 1001);
  // Started 5000 ticks (50 s) after boot on a host up for 1000 s.
  EXPECT_EQ(metric(ev.Metrics, "linux.process.uptime_sec"), 950);
  // A figure missing from the sample still takes its place in Metrics, as NaN, while the index
  // list drops it, as the check on vmpmd further down shows.
  EXPECT_TRUE(std::isnan(metric(ev.Metrics, "linux.process.memory.vmpmd")));
  // Identifying fields, and the metrics-index dimensions and omissions.
  EXPECT_EQ(text(ev.EventFields, "comm"), "worker");
  EXPECT_EQ(text(ev.EventFields, "task_status_taskmax__capeff"), "0000000000000001");
  // The effective ids, priority and nice are dimensions in the index shape, so they are text
  // fields there. The ids, together with session, flags and tty_nr, must then be missing from the
  // index metrics.
  EXPECT_EQ(text(ev.IndexFields, "uid_effective"), "1001");
  EXPECT_EQ(text(ev.IndexFields, "gid_effective"), "51");
  EXPECT_EQ(text(ev.IndexFields, "priority"), "20");
  EXPECT_EQ(text(ev.IndexFields, "nice"), "0");
  EXPECT_FALSE(hasMetric(ev.IndexMetrics, "linux.process.uid_effective"));
  EXPECT_FALSE(hasMetric(ev.IndexMetrics, "linux.process.session"));
  EXPECT_FALSE(hasMetric(ev.IndexMetrics, "linux.process.flags"));
  EXPECT_FALSE(hasMetric(ev.IndexMetrics, "linux.process.tty_nr"));
  EXPECT_FALSE(hasMetric(ev.IndexMetrics, "linux.process.memory.vmpmd"));
  EXPECT_EQ(metric(ev.IndexMetrics, "linux.process.memory.vmrss"), 2097152);
  EXPECT_EQ(metric(ev.IndexMetrics, "linux.process.io.rchar"), 50);
  EXPECT_EQ(ev.IndexRenames.at("task_status_taskmax__capeff"), "capabilities.effective");
  EXPECT_EQ(ev.IndexRenames.at("task_status_taskmax__capbnd"), "capabilities.bounding");
  EXPECT_EQ(ev.IndexRenames.size(), 4u);
  EXPECT_EQ(ev.IndexOmit, (std::set<std::string, std::less<>>{"cpuset", "period_sec", "task_status_taskmax__capinh"}));
}

TEST_F(InputTest, UnreadableIOGivesNaNAndNoIndexEntries) {
  FakeProcess fp;
  fp.io = std::nullopt;
  WriteProcess(dir_.path(), fp);
  auto in = Make();
  Start(*in);
  info_->total += 400;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  const Event& ev = *events["1234"];
  // Missing io figures do not shorten Metrics: it keeps its 47 entries with NaN in the seven io
  // places, whereas the index list has no entry for them and holds no NaN at all.
  EXPECT_EQ(ev.Metrics.size(), 47u);
  for (const char* k : {"rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"}) {
    const std::string name = std::string("linux.process.io.") + k;
    EXPECT_TRUE(std::isnan(metric(ev.Metrics, name))) << name;
    EXPECT_FALSE(hasMetric(ev.IndexMetrics, name)) << name;
  }
  for (const auto& m : ev.IndexMetrics) EXPECT_FALSE(std::isnan(m.Value)) << m.Name;
}

TEST_F(InputTest, ReusedPidWaitsOneCollection) {
  FakeProcess a;
  FakeProcess b;
  b.pid = "2000";
  WriteProcess(dir_.path(), a);
  WriteProcess(dir_.path(), b);
  auto in = Make();
  Start(*in);
  // 1234 exits and a new process gets its id: another start time.
  a.starttime = 9000;
  a.utime = 0;
  a.comm = "newcomer";
  WriteProcess(dir_.path(), a);
  FakeProcess c;
  c.pid = "3000";
  WriteProcess(dir_.path(), c);
  info_->total += 400;
  auto events = Collect(*in);
  // Only 2000 has a usable baseline. 1234 has start time 9000 instead of 5000, so its old counters
  // belong to another process, and 3000 is seen for the first time; both are held back until the
  // next collection.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(events.count("2000"));
  info_->total += 400;
  events = Collect(*in);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text(events["1234"]->EventFields, "comm"), "newcomer");
  // The newcomer is compared with its own first reading, where utime was 0 too. A difference
  // against the old process would have mixed two unrelated counters.
  EXPECT_EQ(metric(events["1234"]->Metrics, "linux.process.cpu.user_percent"), 0);
}

TEST_F(InputTest, VanishedProcessIsAbsentAndReturnsFromItsSecondSighting) {
  FakeProcess fp;
  WriteProcess(dir_.path(), fp);
  auto in = Make();
  Start(*in);
  std::filesystem::remove_all(dir_.path() / "1234");
  info_->total += 400;
  EXPECT_TRUE(Collect(*in).empty());
  // The process comes back with the same start time, yet the collection without it has dropped its
  // baseline. It therefore counts as a first sighting, and no difference is taken across the gap.
  WriteProcess(dir_.path(), fp);
  info_->total += 400;
  EXPECT_TRUE(Collect(*in).empty());
  info_->total += 400;
  EXPECT_EQ(Collect(*in).size(), 1u);
}

TEST_F(InputTest, FailedHostCPUReadingKeepsThePreviousReadings) {
  FakeProcess fp;
  WriteProcess(dir_.path(), fp);
  auto in = Make();
  Start(*in);
  fp.utime += 40;
  WriteProcess(dir_.path(), fp);
  const int64_t before = info_->total.load();
  // A total of 0 stands for a host reading that failed. The batch is empty and the readings of the
  // start stay in place for the next collection.
  info_->total = 0;
  EXPECT_TRUE(Collect(*in).empty());
  // A host clock that did not move gives an empty batch too.
  info_->total = before;
  EXPECT_TRUE(Collect(*in).empty());
  fp.utime += 10;
  WriteProcess(dir_.path(), fp);
  info_->total = before + 400;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  // Against the reading of the start: 10 ticks of the last interval only,
  // since the collection at the unmoved clock became the new baseline.
  EXPECT_EQ(metric(events["1234"]->Metrics, "linux.process.cpu.user_percent"), 10);
}

TEST_F(InputTest, EveryEventHasItsOwnFields) {
  FakeProcess a, b;
  b.pid = "2000";
  WriteProcess(dir_.path(), a);
  WriteProcess(dir_.path(), b);
  auto in = Make();
  Start(*in);
  info_->total += 400;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 2u);
  // Changing one event's set must show neither in the other event nor in the next collection, so
  // the fields are built anew for each process and batch. The base fields, in contrast, are one
  // object shared by both events, and so is not something to change through an event.
  events["1234"]->EventFields->V.insert_or_assign("comm", std::string("changed"));
  EXPECT_NE(events["1234"]->EventFields, events["2000"]->EventFields);
  EXPECT_EQ(events["1234"]->BaseFields, events["2000"]->BaseFields);
  EXPECT_EQ(events["1234"]->Time, events["2000"]->Time);
  info_->total += 400;
  auto again = Collect(*in);
  EXPECT_EQ(text(again["1234"]->EventFields, "comm"), "worker");
}

TEST_F(InputTest, OnlyNumericDirectoriesAreProcesses) {
  WriteProcess(dir_.path(), FakeProcess{});
  FakeProcess named;
  // Each decoy fails one half of the rule: "self1" is a complete process directory with a name
  // that is not a number, and "4321" is a number but a plain file.
  named.pid = "self1";
  WriteProcess(dir_.path(), named);
  std::filesystem::create_directories(dir_.path() / "sys");
  std::ofstream(dir_.path() / "4321") << "a file, not a directory";
  auto in = Make();
  Start(*in);
  info_->total += 400;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events.count("1234"));
}

TEST_F(InputTest, KernelThreadsAndSystemdUnitsFollowTheOptions) {
  FakeProcess k;
  k.pid = "2";
  // This value has the bit 0x00200000 set, which marks a kernel thread. Such a process may have an
  // empty command line and still be reported, provided the option asks for it.
  k.flags = 0x00208040;
  k.cmdline = "";
  WriteProcess(dir_.path(), k);
  WriteProcess(dir_.path(), FakeProcess{});
  auto in = Make([](Options& o) {
    o.IncludeSystemThreads = true;
    o.SystemdUnit = true;
    o.CgroupRoot = std::make_shared<FakeRoot>("2");
  });
  Start(*in);
  info_->total += 400;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(events["2"]->EventFields, "cmdline"), "");
  EXPECT_EQ(text(events["1234"]->EventFields, "systemd_unit"), "worker.service");
  // A second input over the same tree with both options off: the kernel thread disappears, and the
  // field systemd_unit is absent rather than empty.
  auto plain = Make();
  Start(*plain);
  info_->total += 400;
  events = Collect(*plain);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events["1234"]->EventFields, "systemd_unit"), "<absent>");
}

TEST_F(InputTest, UnreadableProcPathFailsInitializeAndNext) {
  auto in = Make([&](Options& o) { o.ProcPath = (dir_.path() / "missing").string(); });
  auto conf = in->Initialize(ctx_);
  ASSERT_FALSE(conf);
  EXPECT_EQ(conf.error().Message(), "open " + (dir_.path() / "missing").string() + ": no such file or directory");
  auto ev = in->Next(ctx_);
  ASSERT_FALSE(ev);
  // The failure must be told apart from ErrNoData, which a caller takes as an ordinary end of
  // batch.
  EXPECT_FALSE(core::Is(ev.error(), ErrNoData));
}

TEST_F(InputTest, CloseEndsTheInputAndDropsThePendingBatch) {
  WriteProcess(dir_.path(), FakeProcess{});
  FakeProcess b;
  b.pid = "2000";
  WriteProcess(dir_.path(), b);
  auto in = Make();
  Start(*in);
  info_->total += 400;
  // Takes one event of two, so that one is still pending when Close comes. Next must then answer
  // ErrExhausted instead of that event, and again on a second call.
  ASSERT_TRUE(in->Next(ctx_));
  ASSERT_TRUE(dynamic_cast<Closer*>(in.get())->Close());
  for (int i = 0; i < 2; i++) {
    auto ev = in->Next(ctx_);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(core::Is(ev.error(), ErrExhausted));
  }
}

TEST_F(InputTest, ClockTickRateFromTheSystemWhenNotGiven) {
  FakeProcess fp;
  // The start time is built from the host's own tick rate, so the expected uptime holds at any
  // rate: 160 s - 100 s = 60 s.
  fp.starttime = static_cast<int64_t>(sysconf(_SC_CLK_TCK)) * 100;  // 100 s after boot
  WriteProcess(dir_.path(), fp);
  auto in = Make([](Options& o) { o.ClkTck = 0; });
  Start(*in);
  info_->total += 400;
  info_->uptime = 160;
  auto events = Collect(*in);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(metric(events["1234"]->Metrics, "linux.process.uptime_sec"), 60);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::proc
