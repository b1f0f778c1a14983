// The cgroup input over a version 2 fixture tree: lazy resolution, the held
// first sample, vanished cgroups and drains, and the host variant.
#include "pipeline/input/system/cgroup/input.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::cgroup {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the input against a temporary version 2 tree with made-up host figures. The fixture writes
// one container cgroup, and each test builds an input, polls it through next and checks the event
// or the missing one. Intervals steer the outcome without sleeping: with 1 ns the second poll is
// ready, with 1 h it is not. Tests then remove or add directories between polls to reach the
// vanished, retry and drain paths.
struct HostInfo : system::Info {
  std::string proc;
  system::CPUSample cpu;
  HostInfo() {
    cpu.CPUTotal = 1000;
    cpu.CPUCount = 2;
  }
  system::CPUSample CPUSample() override {
    // Grows on each call, so any two readings have a positive host total between them; without
    // that the CPU percentages would be NaN.
    cpu.CPUTotal += 100;
    return cpu;
  }
  system::KernelSample KernelSample() override { return {}; }
  system::LoadSample LoadSample() override { return {1, 2, 3, 4, 5}; }
  system::MemorySample MemorySample() override {
    system::MemorySample m;
    m.MemTotal = 1000;
    m.MemAvailable = 250;
    return m;
  }
  system::OSInformation OSInformation() override { return {"6.1.0-test", "Linux"}; }
  std::string ProcPath() override { return proc; }
  system::VMStatSample VMStatSample() override { return {}; }
};

// A missing name fails the test and gives -1, while a metric without a value is NaN, so tests
// check for that with isnan.
double metric(const Event& e, const std::string& name) {
  for (auto& m : e.Metrics)
    if (m.Name == name) return m.Value;
  ADD_FAILURE() << "no metric " << name;
  return -1;
}

// Looks only in the shared base fields, where the constructors put period_sec and the OS fields.
std::string field(const Event& e, const std::string& name) {
  auto* v = e.BaseFields ? e.BaseFields->V.get(name) : nullptr;
  return v ? std::get<std::string>(*v) : "<absent>";
}

struct InputTest : ::testing::Test {
  testsupport::TempDir tmp;
  std::shared_ptr<HostInfo> info = std::make_shared<HostInfo>();
  std::shared_ptr<Root> root;
  void SetUp() override {
    tmp.Write("cgroup.controllers", "");
    // The directory name contains "abc", the ID that make uses, so the search by name finds it.
    makeCgroup("kubepods/ctr-abc", 5000);
    info->proc = (tmp.path() / "proc").string();
    root = *NewRoot(info, tmp.path().string(), "2");
  }
  // With 1000 inactive bytes, a usage of 5000 gives a working set of 4000, the rss_bytes value
  // expected below. A usage of 10 is less than the inactive part and is reported unchanged.
  void makeCgroup(const std::string& rel, int64_t usage) {
    tmp.Write(rel + "/cpu.stat", "user_usec 100\nsystem_usec 50\n");
    tmp.Write(rel + "/memory.current", std::to_string(usage) + "\n");
    tmp.Write(rel + "/memory.stat", "inactive_file 1000\n");
  }
  // The defaults search by name anywhere in the tree; a pid or a prefix switches to the other ways
  // of resolving.
  std::shared_ptr<Input> make(core::Duration interval, int32_t pid = 0, std::string within = "") {
    InputConfig c;
    c.Root = root;
    c.ID = "abc";
    c.PID = pid;
    c.Within = std::move(within);
    c.Interval = interval;
    c.Prefix = "kube.container.";
    auto in = NewInput(std::move(c));
    EXPECT_TRUE(in);
    return *in;
  }
  core::Result<std::unique_ptr<Event>> next(Input& in, bool draining = false) {
    Context ctx;
    ctx.Draining = draining;
    return in.Next(ctx);
  }
};

// Also pins the order of the checks: Root before ID, and the system info before the collector.
TEST_F(InputTest, ConstructionErrors) {
  EXPECT_EQ(NewInput({}).error().Message(), "cgroup: Root is required");
  InputConfig c;
  c.Root = root;
  EXPECT_EQ(NewInput(c).error().Message(), "cgroup: ID is required");
  EXPECT_EQ(NewInputForHost(nullptr, nullptr, {}, 1s, nullptr, "", {}, {}).error().Message(),
            "cgroup: SystemInfo is required");
  EXPECT_EQ(NewInputForHost(info, nullptr, {}, 1s, nullptr, "", {}, {}).error().Message(),
            "cgroup: Collector is required");
}

TEST_F(InputTest, FirstPollHoldsThenRegularEvent) {
  auto in = make(1ns);
  auto conf = in->Initialize(Context{});
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 1ns);
  EXPECT_EQ((*conf)->Streaming, StreamingPaused);
  // No source was configured, so the ID takes its place.
  EXPECT_EQ((*conf)->Annotations->Source, "abc");
  EXPECT_EQ(in->Name(), "cgroup");
  auto first = next(*in);
  ASSERT_FALSE(first);
  EXPECT_TRUE(core::Is(first.error(), ErrNoData));
  // Half of 1 ns is 0 in whole nanoseconds, so any positive time since the first poll is enough.
  auto e = next(*in);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(std::isnan(metric(**e, "kube.container.stopped")));
  EXPECT_EQ(metric(**e, "kube.container.memory.rss_bytes"), 4000);
  EXPECT_EQ((*e)->IndexOmit, (std::set<std::string, std::less<>>{"period_sec"}));
  // One nanosecond rounds to 0 whole seconds.
  EXPECT_EQ(field(**e, "period_sec"), "0");
  // Nothing held any more: a drain of the live cgroup reports no memory.
  auto d = next(*in, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(metric(**d, "kube.container.stopped"), 1);
  EXPECT_TRUE(std::isnan(metric(**d, "kube.container.memory.rss_bytes")));
  ASSERT_TRUE(next(*in, true));  // every draining poll while it lives
}

// Half of 1 h is 30 minutes, so neither poll gives an event. The second one is no longer a first
// sample and leaves the held one in place for the drain.
TEST_F(InputTest, EarlyPollIsNotReady) {
  auto in = make(1h);
  EXPECT_FALSE(next(*in));
  EXPECT_FALSE(next(*in));
  // Draining too early: rates blanked, memory of the held first sample.
  auto d = next(*in, true);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::isnan(metric(**d, "kube.container.cpu.user_percent")));
  EXPECT_TRUE(std::isnan(metric(**d, "kube.container.io.read_bytes")));
  EXPECT_TRUE(std::isnan(metric(**d, "kube.container.pressure.cpu.some_percent")));
  EXPECT_EQ(metric(**d, "kube.container.cpu.time_sec"), 0);
  EXPECT_EQ(metric(**d, "kube.container.memory.rss_bytes"), 4000);
}

// The collector was resolved before the directory goes, so the loss shows up in Exists and not in
// the search.
TEST_F(InputTest, VanishedCgroupGivesOneStoppedEventOnDrain) {
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  auto in = make(1h);
  EXPECT_FALSE(next(*in));  // held
  fs::remove_all(tmp.path() / "kubepods/ctr-abc");
  // Not draining yet, so there is no event, but the held sample must survive this poll.
  auto gone = next(*in);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), ErrNoData));
  EXPECT_EQ(log.Count("DEBUG", "cgroup /kubepods/ctr-abc does not exist"), 1);
  auto d = next(*in, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(metric(**d, "kube.container.stopped"), 1);
  EXPECT_EQ(metric(**d, "kube.container.memory.rss_bytes"), 4000);
  // The held sample was used up by the event before, so a second drain has nothing left to report.
  EXPECT_FALSE(next(*in, true));
}

TEST_F(InputTest, ResolvesThroughPidAndKeepsWithin) {
  // A version 2 line of /proc/<pid>/cgroup: hierarchy 0, no controllers, then the path.
  tmp.Write("proc/77/cgroup", "0::/kubepods/ctr-abc\n");
  auto in = make(1ns, 77);
  EXPECT_FALSE(next(*in));
  ASSERT_TRUE(next(*in));

  // A rootless engine: the pid's cgroup lies outside the prefix and no name
  // search is tried.
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  auto rootless = make(1ns, 77, "/user.slice/");
  EXPECT_FALSE(next(*rootless));
  EXPECT_FALSE(next(*rootless));
  // One message per poll: the pid is looked up again each time, as nothing was resolved.
  EXPECT_EQ(log.Count("is not within /user.slice/"), 2);
  EXPECT_EQ(log.Count("resolved cgroup"), 0);
}

TEST_F(InputTest, UnresolvedRetriesEachPoll) {
  InputConfig c;
  c.Root = root;
  c.ID = "later";
  c.Interval = 1ns;
  auto in = *NewInput(std::move(c));
  EXPECT_FALSE(next(*in));
  // Appears only after a failed poll, under a name that contains the ID.
  makeCgroup("kubepods/later-1", 10);
  EXPECT_FALSE(next(*in));  // resolves now; first sample
  EXPECT_TRUE(next(*in));
}

TEST_F(InputTest, HostVariant) {
  auto col = *root->Resolve("/", nullptr);
  // The root's own cpu.stat, which Exists looks for; it has to be there before the first poll.
  tmp.Write("cpu.stat", "user_usec 1\nsystem_usec 1\n");
  auto in = *NewInputForHost(info, col, {}, 2500ms, nullptr, "linux.host.", {{"up", 1}}, {"extra"});
  auto conf = *in->Initialize(Context{});
  EXPECT_EQ(conf->Annotations->Source, "/");
  EXPECT_FALSE(next(*in));
  // Not ready until half of 2.5 s has passed between samples.
  EXPECT_FALSE(next(*in));
  // A second input with its own collector, so its first poll is a first reading again, and the
  // tiny interval makes the next one ready.
  auto in2 = *NewInputForHost(info, *root->Resolve("/", nullptr), {}, 1ns, nullptr, "linux.host.", {{"up", 1}}, {});
  EXPECT_FALSE(next(*in2));
  auto e = next(*in2);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(field(**e, "osrelease"), "6.1.0-test");
  EXPECT_EQ(field(**e, "ostype"), "Linux");
  EXPECT_EQ(metric(**e, "linux.host.cpu.count"), 2);
  EXPECT_EQ(metric(**e, "linux.host.load.5m"), 2);
  // Host memory in use comes from the fake system info: 1000 total less 250 available.
  EXPECT_EQ(metric(**e, "linux.host.memory.rss_bytes"), 750);
  EXPECT_TRUE(std::isnan(metric(**e, "linux.host.swap.in_bytes_per_sec")));  // first host event
  // Static index metrics follow the sampled ones, so the single one passed in is the last.
  EXPECT_EQ((*e)->IndexMetrics.back(), (EventMetricValue{"up", 1}));
  EXPECT_EQ((*e)->IndexOmit, (std::set<std::string, std::less<>>{"period_sec"}));
}

TEST_F(InputTest, HostIndexOmitExtras) {
  tmp.Write("cpu.stat", "user_usec 1\n");
  auto in = *NewInputForHost(info, *root->Resolve("/", nullptr), {}, 1ns, nullptr, "p.", {}, {"extra"});
  EXPECT_FALSE(next(*in));
  auto e = next(*in);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->IndexOmit, (std::set<std::string, std::less<>>{"extra", "period_sec"}));
}

// The values 2.5 and 3.5 lie exactly between two integers and go to the even one, 2 and 4, where
// rounding half up would give 3 and 4. 1.4 is plain rounding down.
TEST_F(InputTest, PeriodSecondsRoundHalfToEven) {
  struct Case {
    core::Duration interval;
    std::string text;
  };
  for (auto c : {Case{2500ms, "2"}, Case{3500ms, "4"}, Case{30s, "30"}, Case{1400ms, "1"}}) {
    auto in = make(c.interval);
    // Holds the first sample. The intervals are too long to wait for a regular event, so the drain
    // below supplies the one to inspect.
    EXPECT_FALSE(next(*in));
    auto d = next(*in, true);  // a drain always gives the final event
    ASSERT_TRUE(d);
    EXPECT_EQ(field(**d, "period_sec"), c.text);
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::cgroup
