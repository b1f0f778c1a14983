/*
 * Drives the network-statistics factory through a written copy of a process tree, and in two tests
 * through the real /proc with a sleeping child process. A test describes a container with a spec,
 * has the factory plan units from it, builds the unit and then looks at the handler, the debug log
 * and the events a recording output collected. The fixture shares that output, the temporary
 * directory and the list of confirmed processes among the factories of a test, so tests that loop
 * count from the events already seen. Inputs sample every 20 ms, which is why assertions wait for
 * a number of published events.
 */
#include "pipeline/input/docker/watcher/factories/netstats/netstats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <time.h>
#include <unistd.h>
#include <optional>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/input/docker/watcher/factories/netstats/netunit_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::netstats {
namespace {

using namespace std::chrono_literals;
namespace pw = ::quorvand::pipeline::watcher;
namespace fs = std::filesystem;
using output::testing::FakeBuilder;
using output::testing::RecordingOutput;
using netstats::testing::cgroupOf;
using netstats::testing::container;
using netstats::testing::kID;
using netstats::testing::spec;

// Builds a net/dev table with the single interface eth0. Each half of the row has eight columns
// and starts with its byte count, so rx is the first value after the name and tx the ninth.
std::string netDev(int64_t rx, int64_t tx) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n"
         "  eth0: " +
         std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 2 0 0 0 0 0 0\n";
}

// A wall time as the engine writes it, in whole seconds.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  return core::text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// The kernel's count of clock ticks since boot, now: the start of a process
// begun this moment.
int64_t ticksNow() {
  // A process's stat file gives its start in these ticks since boot. Only whole seconds are used,
  // so the result lies up to one second before the true moment: 50.9 s of uptime at 100 ticks per
  // second gives 5000, not 5090.
  struct timespec boot {};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return int64_t{boot.tv_sec} * ::sysconf(_SC_CLK_TCK);
}

// Counters of metric `name` in the recorded events, from the from-th on.
std::vector<double> values(const RecordingOutput& out, const std::string& name, size_t from = 0) {
  // The from argument lets a looping test pass over the events of its earlier rounds; a from at or
  // beyond the number of events gives an empty list.
  std::vector<double> v;
  const auto events = out.Events();
  for (size_t i = from; i < events.size(); ++i)
    for (const auto& m : events[i]->Metrics)
      if (m.Name == name) v.push_back(m.Value);
  return v;
}

// Gives each test a process directory 4242 whose cgroup file names the default container, so that
// building a unit for an unchanged spec succeeds. A test that uses another pid or container id has
// to write the matching files itself.
class DockerNetStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("proc/4242/net/dev", netDev(1000, 2000));
    tmp_.Write("proc/4242/cgroup", cgroupOf(kID));
    out_ = std::make_shared<RecordingOutput>("splunk");
    // The recording output takes the empty name, which is the one make() hands to the pipeline
    // builder; devnull is registered beside it so that a label can select it.
    outputs_->Register("", std::make_shared<FakeBuilder>("splunk", out_));
    outputs_->Register("devnull", output::devnull::NewBuilder());
  }
  void TearDown() override {
    // Some tests have closed their handler already, so this relies on a second close doing no
    // harm.
    for (auto& h : handlers_) (void)h->Close();
  }
  std::string proc() const { return (tmp_.path() / "proc").string(); }

  std::shared_ptr<pw::Factory> make(std::vector<Option> options = {}, std::string procPath = "") {
    EventFields base;
    base.V.insert_or_assign("host_field", std::string("h"));
    EventAnnotations a;
    // The placeholder is expanded per container from its fields: the default container gives
    // "idx-web".
    a.Index = "idx-{{container_name}}";
    auto f = NewFactory(PipelineBuilder("netstats").SetOutputBuilder(outputs_->Get("")),
                        procPath.empty() ? proc() : procPath, &base, 20ms, "docker", a, {}, outputs_, options);
    EXPECT_TRUE(f);
    return *f;
  }
  // Plans one unit and builds it; the handler is closed at the end.
  std::shared_ptr<pw::Handler> build(pw::Factory& f, const spec& s) {
    // Returns null both when an expectation failed and when Build declined the container without
    // an error, so callers check the handler before they use it.
    auto units = f.Plan(container(s));
    EXPECT_TRUE(units && units->size() == 1u);
    if (!units || units->size() != 1u) return nullptr;
    auto h = units->at(0).Build();
    // The message is streamed only when the expectation fails, so error() is not reached while the
    // result holds a value.
    EXPECT_TRUE(h) << h.error().Message();
    if (h && *h) handlers_.push_back(*h);
    return h ? *h : nullptr;
  }
  ConfirmFunc confirmer(bool accept) {
    // The call is recorded before the answer is given, so a refused process appears in confirmed_
    // as well. The function captures the fixture and must not be called after it is gone.
    return [this, accept](int uid, int32_t pid) -> core::Result<void> {
      std::lock_guard lock(mu_);
      confirmed_.emplace_back(uid, pid);
      if (!accept) return core::Fail("process " + std::to_string(pid) + " is not in a network namespace of its own");
      return core::Ok();
    };
  }

  // Declared first and therefore destroyed last: the files outlast the other members.
  testsupport::TempDir tmp_;
  std::shared_ptr<output::Factory> outputs_ = output::NewFactory();
  std::shared_ptr<RecordingOutput> out_;
  std::vector<std::shared_ptr<pw::Handler>> handlers_;
  std::mutex mu_;
  std::vector<std::pair<int, int32_t>> confirmed_;
};

// Skipping a container is a success with an empty list; only an object that is no container record
// is an error. Each case changes one property of an otherwise acceptable spec, so the expected
// debug line is tied to that property.
TEST_F(DockerNetStatsTest, ContainersWithoutANetworkOfTheirOwnPlanNothing) {
  auto f = make();
  EXPECT_EQ(f->Name(), "net_stats");
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type");
  struct Case {
    std::string name;
    std::function<void(spec&)> change;
    std::string debug;
  };
  // The factory here was made without a confirmation function, which is what makes the rootless
  // case fail. An empty debug text means that the case checks no log line.
  const std::vector<Case> cases = {
      {"stopped", [](spec& s) { s.running = false; }, "container is not running " + kID},
      {"pid 0", [](spec& s) { s.pid = 0; },
       "cannot monitor net stats for container with pid=0. container " + kID},
      {"host network", [](spec& s) { s.ips.clear(); },
       "container does not have attached IP, running without or on host network. container " + kID},
      {"rootless without confirmation", [](spec& s) { s.rootless = 1000; },
       "cannot hold the process of rootless container " + kID + " to read its network"},
      {"disabled", [](spec& s) { s.labels = {{"quorvand.example/netstats-disabled", "true"}}; },
       "disabled for " + kID},
      {"devnull", [](spec& s) { s.labels = {{"quorvand.example/netstats-output", "devnull"}}; }, ""},
  };
  for (const auto& tc : cases) {
    // A new capture for each case keeps the count of one from including the lines of earlier
    // cases.
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    spec s;
    tc.change(s);
    auto units = f->Plan(container(s));
    ASSERT_TRUE(units) << tc.name;
    EXPECT_TRUE(units->empty()) << tc.name;
    if (!tc.debug.empty()) {
      EXPECT_EQ(logs.Count("DEBUG", tc.debug), 1) << tc.name << "\n" << logs.Text();
    }
  }
}

TEST_F(DockerNetStatsTest, OneUnitOwningTheNetDirectoryReplacedByANewPidOrAddress) {
  auto f = make();
  auto base = f->Plan(container(spec{}));
  ASSERT_TRUE(base);
  ASSERT_EQ(base->size(), 1u);
  EXPECT_EQ(base->at(0).Key, "container");
  EXPECT_EQ(base->at(0).Source, proc() + "/4242/net");
  EXPECT_TRUE(base->at(0).Ephemeral);
  // Planning the same record again must give the same fingerprint, or an unchanged container would
  // look changed at each plan.
  EXPECT_EQ(f->Plan(container(spec{}))->at(0).Fingerprint, base->at(0).Fingerprint);
  // Each entry is applied to a fresh spec and compared with the unchanged one, so the changes do
  // not add up.
  const std::vector<std::function<void(spec&)>> changes = {
      [](spec& s) { s.pid = 4343; },                         // a restart
      [](spec& s) { s.ips = {"172.17.0.3"}; },                // a new address
      [](spec& s) { s.ips = {"172.17.0.2"}; },                // one fewer
      [](spec& s) { s.labels = {{"quorvand.example/netstats-index", "n"}}; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    spec s;
    changes[i](s);
    EXPECT_NE(f->Plan(container(s))->at(0).Fingerprint, base->at(0).Fingerprint) << i;
  }
}

TEST_F(DockerNetStatsTest, ReadsTheContainersCountersIntoItsPipeline) {
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=net_stats)", "");
  // The gauge belongs to the whole test process, so the checks compare with its value before the
  // build instead of with zero.
  const int64_t before = gauge->Get().Value;
  auto f = make();
  spec s;
  s.labels = {{"quorvand.example/netstats-userfields.team", "shop"}};
  auto h = build(*f, s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  tmp_.Write("proc/4242/net/dev", netDev(1500, 2100));
  ASSERT_TRUE(out_->WaitPublished(1));
  const Event* e = out_->Events().at(0);
  // The factory's annotations leave the source empty, so the default built from the container id
  // is expected.
  EXPECT_EQ(e->Annotations.Source, "/docker/container/" + spec{}.id);
  EXPECT_EQ(e->Annotations.Index, "idx-web");
  auto* team = e->BaseFields->V.get("team");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(std::get<std::string>(*team), "shop");
  EXPECT_FALSE(values(*out_, "docker.net.receive.bytes").empty());
  ASSERT_TRUE(h->Close());
  (void)h->Close();  // a second close lowers the gauge no further
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_F(DockerNetStatsTest, TwoContainersSharingANamespaceEachGetTheirUnit) {
  // The second container joined the first one's network (--network
  // container:web): the same counters below another pid.
  tmp_.Write("proc/4343/net/dev", netDev(1000, 2000));
  auto f = make();
  spec web, sidecar;
  // The id has 12 + 52 = 64 characters, the length of a full Docker container id.
  sidecar.id = "fedcba987654" + std::string(52, 'd');
  tmp_.Write("proc/4343/cgroup", cgroupOf(sidecar.id));
  sidecar.name = "sidecar";
  sidecar.pid = 4343;
  auto a = f->Plan(container(web)), b = f->Plan(container(sidecar));
  ASSERT_EQ(a->size(), 1u);
  ASSERT_EQ(b->size(), 1u);
  // The source is the net directory below the pid, so containers in one namespace still own
  // different paths, 4242 and 4343.
  EXPECT_NE(a->at(0).Source, b->at(0).Source);
  ASSERT_NE(build(*f, web), nullptr);
  ASSERT_NE(build(*f, sidecar), nullptr);
  tmp_.Write("proc/4242/net/dev", netDev(1600, 2000));
  tmp_.Write("proc/4343/net/dev", netDev(1600, 2000));
  // Each unit reports every 20 ms: ten events hold both.
  ASSERT_TRUE(out_->WaitPublished(10));
  // A set, because the order in which the two units report, and how often each does, is not fixed.
  std::set<std::string> sources;
  for (const Event* e : out_->Events()) sources.insert(e->Annotations.Source);
  EXPECT_EQ(sources, (std::set<std::string>{"/docker/container/" + web.id, "/docker/container/" + sidecar.id}));
}

// Every container's unit reads through the process directory it checked
// (and, for a rootless one, confirmed): a pid taken over later is not
// followed.
TEST_F(DockerNetStatsTest, AContainerIsReadThroughItsPinnedProcess) {
  for (const int rootless : {0, 1000}) {
    SCOPED_TRACE(rootless);
    // The second round needs a clean start: the first one left its replacement in proc/4242 and
    // the original in gone, and a rename onto a directory with files in it would fail.
    fs::remove_all(tmp_.path() / "proc");
    fs::remove_all(tmp_.path() / "gone");
    tmp_.Write("proc/4242/net/dev", netDev(1000, 2000));
    tmp_.Write("proc/4242/cgroup", cgroupOf(kID));
    {
      std::lock_guard lock(mu_);
      confirmed_.clear();
    }
    // The output keeps the events of both rounds, so this round waits for one more than seen and
    // reads values from that index on.
    const int seen = out_->Published();
    auto f = make({WithRootlessConfirm(confirmer(true))});
    spec s;
    s.rootless = rootless;
    auto h = build(*f, s);
    ASSERT_NE(h, nullptr);
    {
      std::lock_guard lock(mu_);
      using calls = std::vector<std::pair<int, int32_t>>;
      // The confirmation function is set in both rounds but must run only for the rootless one,
      // with the engine's uid and the container's pid.
      const calls want = rootless > 0 ? calls{{1000, 4242}} : calls{};
      EXPECT_EQ(confirmed_, want);
    }
    // The pid is reused by another process: the unit stays on the one that
    // was checked.
    fs::rename(tmp_.path() / "proc/4242", tmp_.path() / "gone");
    // The replacement has the same pid and a cgroup naming the same container, so a check by path
    // would accept it. Only the directory held since the build tells the two apart.
    tmp_.Write("proc/4242/net/dev", netDev(999999, 999999));
    tmp_.Write("proc/4242/cgroup", cgroupOf(kID));
    tmp_.Write("gone/net/dev", netDev(1700, 2000));
    ASSERT_TRUE(out_->WaitPublished(seen + 1));
    // The bound separates the two directories whether a value is a total or an increase over 1000:
    // the original gives at most 1700, the replacement 999999 or 998999.
    for (double v : values(*out_, "docker.net.receive.bytes", static_cast<size_t>(seen))) EXPECT_LT(v, 900000);
    ASSERT_TRUE(h->Close());
  }
}

// The pid a record names belongs to another process by the time the unit
// is built (the container restarted and no event told it; the pid went to
// an unrelated process): nothing of it is read, and a debug line says why.
TEST_F(DockerNetStatsTest, APidThatIsNoLongerTheContainersIsNeverRead) {
  const std::string other = "fedcba987654" + std::string(52, 'd');
  struct row {
    std::string name;
    std::optional<std::string> cgroup;  // of proc/4242; nullopt: none
    bool read;
  };
  // Only the cgroup differs between rows; the start time is too late for the container's run in
  // all of them. The first row is still read, so a cgroup that names the container is enough by
  // itself.
  const std::vector<row> rows = {
      {"its own", cgroupOf(kID), true},
      {"another container's", cgroupOf(other), false},
      {"a host process's", std::string("0::/user.slice/user-0.slice/session-1.scope\n"), false},
      {"no cgroup file", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    fs::remove(tmp_.path() / "proc/4242/cgroup");
    if (r.cgroup) tmp_.Write("proc/4242/cgroup", *r.cgroup);
    // Begun after the record's run (2024): not the run's process either.
    tmp_.Write("proc/4242/stat", "4242 (nginx) S 1 4242 4242 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " +
                                     std::to_string(ticksNow()) + " 1000 100\n");
    tmp_.Write("proc/4242/net/dev", netDev(555555, 555555));
    const int seen = out_->Published();
    auto f = make();
    // Planning gives a unit in every row, because the process is looked at only when the unit is
    // built.
    auto units = f->Plan(container(spec{}));
    ASSERT_TRUE(units && units->size() == 1u);
    auto h = units->at(0).Build();
    ASSERT_TRUE(h) << h.error().Message();
    if (r.read) {
      ASSERT_NE(*h, nullptr);
      tmp_.Write("proc/4242/net/dev", netDev(555600, 555600));
      ASSERT_TRUE(out_->WaitPublished(seen + 1));
      ASSERT_TRUE((*h)->Close());
      continue;
    }
    // A process that is not the container's makes Build succeed with a null handler; it is not
    // reported as a build error.
    EXPECT_EQ(*h, nullptr);
    EXPECT_EQ(logs.Count("not reading the network of container " + kID + ": process 4242 is not container " + kID +
                         "'s: its cgroup does not name it, and it began "),
              1)
        << logs.Text();
    EXPECT_EQ(out_->Published(), seen);
  }
}

TEST_F(DockerNetStatsTest, NothingIsBuiltWhenTheProcessIsNotConfirmedOrGone) {
  for (const bool exists : {true, false}) {
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    // Each option overwrites the one before, so the second function decides. It refuses in the
    // first round; in the second it would accept, but the process directory is missing.
    auto f = make({WithRootlessConfirm(confirmer(true)), WithRootlessConfirm(confirmer(exists ? false : true))});
    spec s;
    s.rootless = 1000;
    if (!exists) s.pid = 5555;  // no such process directory
    auto units = f->Plan(container(s));
    ASSERT_EQ(units->size(), 1u);
    auto h = units->at(0).Build();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, nullptr);
    EXPECT_EQ(logs.Count("not reading the network of rootless container " + s.id + ": "), 1) << logs.Text();
  }
  // The list covers both rounds. Had the first option's function run too, the pair would be there
  // twice; had the missing process been confirmed, 5555 would follow.
  std::lock_guard lock(mu_);
  // Only the last option's function ran, and only for the process there was.
  EXPECT_EQ(confirmed_, (std::vector<std::pair<int, int32_t>>{{1000, 4242}}));
}

// A real child stands for the container's process: its run began once the
// child was there (the engine notes the start after the process exists).
TEST_F(DockerNetStatsTest, TheRealProcOfAChildWithAndWithoutPinning) {
  testsupport::Process child({"/bin/sleep", "30"});
  for (const int rootless : {0, 1000}) {
    const int seen = out_->Published();
    auto f = make({WithRootlessConfirm(confirmer(true))}, "/proc");
    spec s;
    s.pid = child.pid();
    s.rootless = rootless;
    // The child's cgroup does not name the container, so its start time has to prove it. Two
    // seconds are added because the text drops the fraction: 10.9 s becomes 12, still later than
    // the child's start.
    s.startedAt = rfc3339(std::chrono::system_clock::now() + 2s);
    auto h = build(*f, s);
    ASSERT_NE(h, nullptr) << rootless;
    ASSERT_TRUE(out_->WaitPublished(seen + 1)) << rootless;
    EXPECT_FALSE(values(*out_, "docker.net.receive.bytes").empty()) << rootless;
    ASSERT_TRUE(h->Close());
  }
}

// The record names a real process that began after the container's run
// (the pid went to an unrelated process): its counters are not read.
TEST_F(DockerNetStatsTest, AnUnrelatedRealProcessIsNotReadAsTheContainers) {
  // Taken before the child starts, and rounded down when written, so the recorded run begins at
  // least five seconds before the process does.
  const auto runBegan = std::chrono::system_clock::now() - 5s;
  testsupport::Process unrelated({"/bin/sleep", "30"});
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make({}, "/proc");
  spec s;
  s.pid = unrelated.pid();
  s.startedAt = rfc3339(runBegan);
  auto units = f->Plan(container(s));
  ASSERT_TRUE(units && units->size() == 1u);
  auto h = units->at(0).Build();
  ASSERT_TRUE(h) << h.error().Message();
  // Kept for TearDown, so that a handler built against expectation is still closed.
  if (*h) handlers_.push_back(*h);
  EXPECT_EQ(*h, nullptr);
  EXPECT_EQ(logs.Count("not reading the network of container " + kID + ": process " +
                       std::to_string(unrelated.pid()) + " is not container "),
            1)
      << logs.Text();
}

TEST_F(DockerNetStatsTest, FailuresCloseWhatWasPinned) {
  auto f = make({WithRootlessConfirm(confirmer(true))});
  // Holds a copy of the input's read function beyond the maker's call, so that the test can try a
  // read after Build has failed.
  std::shared_ptr<std::function<core::Result<std::string>(const std::string&)>> kept;
  // The maker refuses only after the process directory was pinned, which leaves Build to close it
  // on the way out. It captures locals by reference, so the factory must not build again once this
  // test returns.
  setInputMaker(*f, [&](system::netstats::Config c) -> core::Result<std::shared_ptr<Input>> {
    kept = std::make_shared<std::function<core::Result<std::string>(const std::string&)>>(c.Fsys);
    return core::Fail("refused");
  });
  spec s;
  s.rootless = 1000;
  auto units = f->Plan(container(s));
  auto h = units->at(0).Build();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "failed to build net stats input. refused");
  ASSERT_TRUE(kept && *kept);
  // The input's reads go through the pinned directory, closed now.
  auto r = (*kept)("net/dev");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("net/dev"), std::string::npos);
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::netstats
