/*
 * Runs the socket-table factory against a temporary proc tree and checks what it publishes, which
 * names it leaves in the resolver and how it moves the gauge. The fixture's make wraps the real
 * input maker to record each configuration, and its build takes a container through Plan and the
 * unit's Build as the watcher would. A recording output stands behind the default name, so tests
 * wait for events and then compare messages. Handlers that were built are kept and closed at
 * teardown, before the temporary tree goes away.
 */
#include "pipeline/input/docker/watcher/factories/netsockettable/netsockettable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/metrics/metrics.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/input/docker/watcher/factories/netstats/netunit_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::netsockettable {
namespace {

using namespace std::chrono_literals;
namespace pw = ::quorvand::pipeline::watcher;
namespace fs = std::filesystem;
namespace nst = ::quorvand::pipeline::input::system::netsockettable;
using output::testing::FakeBuilder;
using output::testing::RecordingOutput;
using netstats::testing::container;
using netstats::testing::kID;
using netstats::testing::spec;

// A tcp table: a listener on 0.0.0.0:8080 and a connection from
// 172.17.0.2:40000 to 172.17.0.3:80.
std::string tcpTable(const std::string& listenPort = "1F90") {
  // The columns follow the kernel's /proc/net/tcp text format, header line included.
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  auto line = [](int sl, const std::string& local, const std::string& remote, const std::string& st, int inode) {
    return fmt::format("{:4}: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 0000000000000000\n",
                       sl, local, remote, st, inode);
  };
  // The kernel prints an IPv4 address as one hex word in host byte order, so on a little-endian
  // machine the bytes read backwards: 020011AC is AC.11.00.02, or 172.17.0.2. Ports are plain hex:
  // 1F90 is 8080, 9C40 is 40000 and 0050 is 80. State 0A is a listener and 01 an established
  // connection.
  return header + line(0, "00000000:" + listenPort, "00000000:0000", "0A", 5001) +
         line(1, "020011AC:9C40", "030011AC:0050", "01", 5002);
}

std::vector<std::string> messages(const RecordingOutput& out) {
  std::vector<std::string> v;
  for (const Event* e : out.Events()) v.emplace_back(e->Message.view());
  return v;
}

bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Shares one resolver and one set of outputs between the factories and units of a test, which is
// what lets two units compete for an address.
class DockerSocketTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("proc/4242/net/tcp", tcpTable());
    tmp_.Write("proc/4242/cgroup", netstats::testing::cgroupOf(kID));
    out_ = std::make_shared<RecordingOutput>("splunk");
    // The empty name is the default output that make asks for; "devnull" is there for containers
    // that choose it by label.
    outputs_->Register("", std::make_shared<FakeBuilder>("splunk", out_));
    outputs_->Register("devnull", output::devnull::NewBuilder());
    // Names the remote end of the table's connection in advance, so that a resolved peer shows up
    // in the messages.
    resolver_->Store("172.17.0.3", "container: api (fedcba987654)");
  }
  // Also closes handlers a test has closed itself, so a second Close must do no harm; its result
  // is ignored.
  void TearDown() override {
    for (auto& h : handlers_) (void)h->Close();
  }
  std::string proc() const { return (tmp_.path() / "proc").string(); }

  // The short interval of 20ms makes repeated scans arrive quickly for tests that wait for more
  // than one.
  std::shared_ptr<pw::Factory> make(std::vector<Option> options = {}, bool group = false) {
    EventFields base;
    base.V.insert_or_assign("host_field", std::string("h"));
    EventAnnotations a;
    a.Type = "socket_table";
    auto f = NewFactory(PipelineBuilder("net-sock-table").SetOutputBuilder(outputs_->Get("")), proc(), &base, 20ms,
                        resolver_, group, a, outputs_, options);
    EXPECT_TRUE(f);
    // Keeps what the inputs were made with.
    setInputMaker(**f, [this](nst::Config c) {
      {
        // Guards configs_ while the maker adds to it; configs() takes the same lock. The lock ends
        // before the real input is made.
        std::lock_guard lock(mu_);
        configs_.push_back(c);
      }
      return nst::NewInput(std::move(c));
    });
    return *f;
  }
  // Expects Plan to give exactly one unit. A null handler is passed back to the test but not kept,
  // since there is nothing to close.
  core::Result<std::shared_ptr<pw::Handler>> build(pw::Factory& f, const spec& s) {
    auto units = f.Plan(container(s));
    EXPECT_TRUE(units && units->size() == 1u);
    if (!units || units->size() != 1u) return core::Fail("no unit");
    auto h = units->at(0).Build();
    if (h && *h) handlers_.push_back(*h);
    return h;
  }
  // Ignores the descriptor it is given and decides by the flag alone. The refusal text matters,
  // because a test looks for it in the log.
  ConfirmFunc confirmer(bool accept) {
    return [accept](int, int32_t pid) -> core::Result<void> {
      if (!accept) return core::Fail("process " + std::to_string(pid) + " is not in a network namespace of its own");
      return core::Ok();
    };
  }
  // Returns a copy, so the caller can look at it without holding the lock.
  std::vector<nst::Config> configs() {
    std::lock_guard lock(mu_);
    return configs_;
  }

  // Declared first and so destroyed last, after the handlers and outputs that may still refer to
  // files below it.
  testsupport::TempDir tmp_;
  std::shared_ptr<output::Factory> outputs_ = output::NewFactory();
  std::shared_ptr<RecordingOutput> out_;
  std::shared_ptr<nst::IPResolver> resolver_ = nst::NewIPResolver();
  std::vector<std::shared_ptr<pw::Handler>> handlers_;
  std::mutex mu_;
  std::vector<nst::Config> configs_;
};

TEST_F(DockerSocketTableTest, OwnerNameIsTheContainerNameAndShortID) {
  spec s;
  EXPECT_EQ(ownerName(*container(s)), "container: web (0123456789ab)");
}

TEST_F(DockerSocketTableTest, PlanSkipsWhatHasNoNetworkOfItsOwnButNotDevnull) {
  auto f = make();
  EXPECT_EQ(f->Name(), "net_socket_table");
  // A null object is an error, whereas the containers in the table below are skipped with success
  // and an empty list.
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type");
  struct Case {
    std::string name;
    std::function<void(spec&)> change;
    size_t units;
    std::string debug;
  };
  // The factory here has no confirmation function, which is why the rootless container gets no
  // unit. The devnull case is the one that still gets a unit, and its empty debug text means that
  // no log line is checked.
  const std::vector<Case> cases = {
      {"stopped", [](spec& s) { s.running = false; }, 0, "container is not running " + kID},
      {"pid 0", [](spec& s) { s.pid = 0; }, 0,
       "cannot monitor net socket table for container with pid=0. container " + kID},
      {"host network", [](spec& s) { s.ips.clear(); }, 0,
       "container does not have attached IP, running without or on host network. container " + kID},
      {"rootless", [](spec& s) { s.rootless = 1000; }, 0,
       "cannot hold the process of rootless container " + kID + " to read its network"},
      {"disabled", [](spec& s) { s.labels = {{"quorvand.example/nettable-disabled", "true"}}; }, 0,
       "disabled for " + kID},
      // Its unit still names the addresses.
      {"devnull", [](spec& s) { s.labels = {{"quorvand.example/nettable-output", "devnull"}}; }, 1, ""},
  };
  for (const auto& tc : cases) {
    // A new capture for each case starts the count at zero, so a message from an earlier case
    // cannot satisfy a later one.
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    spec s;
    tc.change(s);
    auto units = f->Plan(container(s));
    ASSERT_TRUE(units) << tc.name;
    EXPECT_EQ(units->size(), tc.units) << tc.name;
    if (!tc.debug.empty()) {
      EXPECT_EQ(logs.Count("DEBUG", tc.debug), 1) << tc.name << "\n" << logs.Text();
    }
  }
  auto u = f->Plan(container(spec{}));
  EXPECT_EQ(u->at(0).Source, proc() + "/4242/net");
  // Only the pid differs from the default container, as after a restart. The fingerprint has to
  // change with it, or the two units would look the same although they read different processes.
  spec moved;
  moved.pid = 4343;
  EXPECT_NE(f->Plan(container(moved))->at(0).Fingerprint, u->at(0).Fingerprint);
}

TEST_F(DockerSocketTableTest, NamesTheAddressesReadsTheTableAndUndoesBothOnClose) {
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=net_socket_table)", "");
  // The gauge is looked up by name and shared across the process, so the test compares with its
  // value beforehand and not with zero.
  const int64_t before = gauge->Get().Value;
  auto f = make();
  auto h = build(*f, spec{});
  ASSERT_TRUE(h && *h) << (h ? "no handler" : h.error().Message());
  EXPECT_EQ(gauge->Get().Value, before + 1);
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "container: web (0123456789ab)");
  EXPECT_EQ(resolver_->Resolve("fd00::2"), "container: web (0123456789ab)");
  // The table has two rows and grouping is off, so one scan gives two events.
  ASSERT_TRUE(out_->WaitPublished(2));
  auto got = messages(*out_);
  EXPECT_TRUE(holds(got, "0.0.0.0,8080,0.0.0.0,0,,1")) << ::testing::PrintToString(got);
  EXPECT_TRUE(holds(got, "172.17.0.2,40000,172.17.0.3,80,container: api (fedcba987654),1"))
      << ::testing::PrintToString(got);
  EXPECT_EQ(out_->Events().at(0)->Annotations.Source, "/docker/container/" + spec{}.id);
  // Read below the checked process's directory only.
  EXPECT_EQ(configs().at(0).Path, "net");
  EXPECT_TRUE(configs().at(0).Fsys);
  EXPECT_EQ(configs().at(0).Resolver, resolver_);
  ASSERT_TRUE((*h)->Close());
  // Close takes back the IPv4 and the IPv6 address alike, and the gauge falls by the one it rose.
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "");
  EXPECT_EQ(resolver_->Resolve("fd00::2"), "");
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_F(DockerSocketTableTest, ADevnullUnitKeepsItsNamesUntilItCloses) {
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=net_socket_table)", "");
  const int64_t before = gauge->Get().Value;
  auto f = make();
  spec s;
  s.labels = {{"quorvand.example/nettable-output", "devnull"}};
  auto h = build(*f, s);
  ASSERT_TRUE(h && *h);
  // The recording maker was not called, so no input was made. The gauge also stays put, because
  // the handler returned for devnull does not count in it.
  EXPECT_TRUE(configs().empty());
  EXPECT_EQ(gauge->Get().Value, before);
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "container: web (0123456789ab)");
  ASSERT_TRUE((*h)->Close());
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "");
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_F(DockerSocketTableTest, ClosingTheOlderOfTwoUnitsOnOneAddressLeavesTheNewerName) {
  // Port 0050 is 80, which sets this table apart from the default one on 8080.
  tmp_.Write("proc/5000/net/tcp", tcpTable("0050"));
  tmp_.Write("proc/5000/cgroup", netstats::testing::cgroupOf("abcdefabcdef" + std::string(52, 'e')));
  auto f = make();
  auto older = build(*f, spec{});
  spec newer;
  newer.id = "abcdefabcdef" + std::string(52, 'e');
  newer.name = "web-2";
  newer.pid = 5000;
  // Shares just the IPv4 address with the older container; fd00::2 stays the older one's alone.
  newer.ips = {"172.17.0.2"};
  // Built second, so its Store replaces the older name on 172.17.0.2.
  auto next = build(*f, newer);
  ASSERT_TRUE(older && *older && next && *next);
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "container: web-2 (abcdefabcdef)");
  // The older unit compares against "container: web (0123456789ab)", finds the web-2 name on the
  // shared address and leaves it, but deletes its own entry for fd00::2.
  ASSERT_TRUE((*older)->Close());
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "container: web-2 (abcdefabcdef)");
  EXPECT_EQ(resolver_->Resolve("fd00::2"), "");  // the older one's own
}

TEST_F(DockerSocketTableTest, ARootlessContainerNamesNothingAndIsReadThroughItsPinnedProcess) {
  // Grouping is on in the factory and off in the container's label, so the check on Group further
  // down shows which of the two wins.
  auto f = make({WithRootlessConfirm(confirmer(true))}, true);
  spec s;
  s.rootless = 1000;
  s.labels = {{"quorvand.example/nettable-group", "false"}};
  auto h = build(*f, s);
  ASSERT_TRUE(h && *h) << (h ? "no handler" : h.error().Message());
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "");
  const auto c = configs().at(0);
  EXPECT_EQ(c.Path, "net");
  EXPECT_EQ(c.Resolver, nullptr);
  EXPECT_FALSE(c.Group);  // the label's, over the factory's
  // The pid now names another process: the unit still reads the confirmed one.
  fs::rename(tmp_.path() / "proc/4242", tmp_.path() / "proc/gone");
  // Port 0016 is 22. A read through the path proc/4242 would now find this table, while the pinned
  // directory still leads to the renamed one with 8080.
  tmp_.Write("proc/4242/net/tcp", tcpTable("0016"));
  // With two rows to a scan, four events take at least two scans, so the table is opened more than
  // once through the pinned directory.
  ASSERT_TRUE(out_->WaitPublished(4));
  auto got = messages(*out_);
  EXPECT_TRUE(holds(got, "0.0.0.0,8080,0.0.0.0,0,,1")) << ::testing::PrintToString(got);
  EXPECT_FALSE(holds(got, "0.0.0.0,22,0.0.0.0,0,,1"));
  // No name from this container's own choice of peers.
  EXPECT_TRUE(holds(got, "172.17.0.2,40000,172.17.0.3,80,,1")) << ::testing::PrintToString(got);
}

TEST_F(DockerSocketTableTest, AnUnconfirmedRootlessProcessBuildsNothing) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make({WithRootlessConfirm(confirmer(false))});
  spec s;
  s.rootless = 1000;
  auto h = build(*f, s);
  // A refused process is not a build error: the result succeeds and holds a null handler, and the
  // reason goes to the debug log.
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, nullptr);
  EXPECT_TRUE(configs().empty());
  EXPECT_EQ(logs.Count("DEBUG", "not reading the socket table of rootless container " + s.id +
                                    ": process 4242 is not in a network namespace of its own"),
            1)
      << logs.Text();
}

TEST_F(DockerSocketTableTest, AFailedInputUndoesOnlyItsOwnNames) {
  auto f = make();
  // By the time the maker runs, build has already stored both addresses, so this Store overwrites
  // one of them before the failure is handled.
  setInputMaker(*f, [this](nst::Config) -> core::Result<std::shared_ptr<Input>> {
    // A newer unit takes one of the addresses meanwhile.
    resolver_->Store("fd00::2", "container: other (999999999999)");
    return core::Fail("refused");
  });
  auto h = build(*f, spec{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "failed to build net socket table input. refused");
  // The address that still carried the unit's own name is gone, while the one taken over in the
  // maker keeps its new name.
  EXPECT_EQ(resolver_->Resolve("172.17.0.2"), "");
  EXPECT_EQ(resolver_->Resolve("fd00::2"), "container: other (999999999999)");
}

TEST_F(DockerSocketTableTest, AnIndexedOutputKeepsTheDefaultWithAWarning) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  spec s;
  // The bracketed part asks for an index, which a container's output setting may not do here, so
  // the whole setting is dropped and not just the index.
  s.labels = {{"quorvand.example/nettable-output", "splunk[other]"}};
  auto h = build(*f, s);
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(logs.Count("WARN",
                       "container net socket table do not support index override with output, or multiple output "
                       "definitions. using the default output instead. container web (" +
                           s.id + ")"),
            1)
      << logs.Text();
  // An event at the recording output shows that the pipeline really runs on the default output
  // after the warning.
  ASSERT_TRUE(out_->WaitPublished(1));
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::netsockettable
