// The set-ups of the network-statistics, socket-table and Prometheus auto
// factories, and Configure running them against the fake engine: a
// container's units read a proc fixture and scrape a loopback exporter.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/text/text.h"
#include "environment/docker/docker.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using pipeline::output::testing::FakeBuilder;
using pipeline::output::testing::RecordingOutput;

const std::string kWebID = "0123456789ab" + std::string(52, 'a');

std::string netDevFixture(int64_t rx) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n"
         "  eth0: " +
         std::to_string(rx) + " 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n";
}

class NetFactoriesSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "docker";
    conf_->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    conf_->GeneralDocker->URL = engine_.URL();
    conf_->GeneralDocker->Timeout = 30s;
    out_ = std::make_shared<RecordingOutput>("recording");
    auto factory = pipeline::output::NewFactory();
    factory->Register("", std::make_shared<FakeBuilder>("recording", out_));
    ctx_.OutputFactory = factory;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.BaseFields->V.insert_or_assign("host", std::string("h1"));
    ctx_.Annotations.Host = "h1";
    ctx_.Configuration = conf_;
    ctx_.IPResolver = pipeline::input::system::netsockettable::NewIPResolver();
    auto client = InitDockerClient(*conf_, false);
    ASSERT_TRUE(client) << client.error().Message();
    ctx_.DockerClient = *client;
  }
  void enableAll() {
    conf_->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
    conf_->InputNetworkStats->PathProc = (dir_.path() / "proc").string();
    conf_->InputNetworkStats->StatsInterval = 20ms;
    conf_->InputNetworkStats->Type = "netstats";
    conf_->InputNetworkSocketTable = std::make_shared<configuration::InputSocketTableConfig>();
    conf_->InputNetworkSocketTable->PathProc = (dir_.path() / "proc").string();
    conf_->InputNetworkSocketTable->StatsInterval = 20ms;
    conf_->InputNetworkSocketTable->Type = "socket_table";
    conf_->InputPrometheusAuto = std::make_shared<configuration::PrometheusAutoConfig>();
    conf_->InputPrometheusAuto->Type = "prometheus";
    conf_->InputPrometheusAuto->Interval = 60s;
    conf_->InputPrometheusAuto->Timeout = 5s;
  }

  testsupport::TempDir dir_;
  testsupport::FakeEngine engine_{dir_.path() / "docker.sock"};
  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<RecordingOutput> out_;
  SystemContext ctx_;
  Environment env_;
};

TEST_F(NetFactoriesSetupTest, MissingOrDisabledSectionsFileNothing) {
  for (const bool present : {false, true}) {
    if (present) {
      enableAll();
      conf_->InputNetworkStats->Disabled = true;
      conf_->InputNetworkSocketTable->Disabled = true;
      conf_->InputPrometheusAuto->Disabled = true;
    }
    testsupport::LogCapture logs("quorvand/environment/docker", "debug");
    ASSERT_TRUE(env_.setupNetStats(ctx_));
    ASSERT_TRUE(env_.setupNetSocketTable(ctx_));
    ASSERT_TRUE(env_.setupPrometheusAuto(ctx_));
    EXPECT_TRUE(env_.watcherFactories().empty());
    for (const char* line : {"net stats disabled", "net socket table disabled", "prometheus auto disabled"})
      EXPECT_EQ(logs.Count("DEBUG", line), 1) << line << "\n" << logs.Text();
  }
}

TEST_F(NetFactoriesSetupTest, EnabledSectionsFileTheirFactories) {
  enableAll();
  testsupport::LogCapture logs("quorvand/environment/docker", "debug");
  ASSERT_TRUE(env_.setupNetStats(ctx_));
  ASSERT_TRUE(env_.setupNetSocketTable(ctx_));
  ASSERT_TRUE(env_.setupPrometheusAuto(ctx_));
  EXPECT_EQ(env_.watcherFactories().count("net_stats"), 1u);
  EXPECT_EQ(env_.watcherFactories().count("net_socket_table"), 1u);
  EXPECT_EQ(env_.watcherFactories().count("prometheus_auto"), 1u);
  EXPECT_EQ(logs.Count("DEBUG", "setting up prometheus auto discovery for docker"), 1);
}

TEST_F(NetFactoriesSetupTest, RootlessConfirmRefusesWhatItCannotVet) {
  // Without the host's cgroup tree and proc directory nothing is confirmed.
  auto confirm = rootlessConfirm(ctx_);
  auto r = confirm(1000, static_cast<int32_t>(::getpid()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("process " + std::to_string(::getpid())), std::string::npos)
      << r.error().Message();
}

TEST_F(NetFactoriesSetupTest, ConfigureRunsAContainersNetworkAndScrapeUnits) {
  testsupport::LoopbackHTTPServer exporter([](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.body = "# TYPE hits counter\nhits 3\n";
    return a;
  });
  dir_.Write("proc/4242/net/dev", netDevFixture(1000));
  // The engine's pid is the container's process: its cgroup names it.
  dir_.Write("proc/4242/cgroup", "0::/system.slice/docker-" + kWebID + ".scope\n");
  dir_.Write("proc/4242/net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
             "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5001 1 "
             "0000000000000000\n");
  enableAll();
  testsupport::FakeContainer web;
  web.ID = kWebID;
  web.Name = "web";
  // The scrape must reach the exporter: the container's address is the
  // loopback one here.
  web.Networks.at(0).IPAddress = "127.0.0.1";
  web.Labels = {{"quorvand.example/prometheus.m-port", std::to_string(exporter.Port())}};
  engine_.AddContainer(web);

  auto r = env_.Configure(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Closers.size(), 1u);
  EXPECT_EQ(r->Closers[0].Name, "dockerwatcher");
  for (const char* name : {"net_stats", "net_socket_table", "prometheus_auto"})
    EXPECT_EQ(env_.watcherFactories().count(name), 1u) << name;

  ASSERT_TRUE(exporter.WaitForRequests(1));
  // Each kind of unit sends: the counters, the listener and the scrape.
  std::set<std::string> types;
  for (int seen = 3; types.size() < 3 && out_->WaitPublished(seen, 10s); ++seen) {
    types.clear();
    for (const auto* e : out_->Events()) types.insert(e->Annotations.Type);
  }
  EXPECT_EQ(types, (std::set<std::string>{"netstats", "socket_table", "prometheus"}));
  bool listener = false;
  for (const auto* e : out_->Events()) {
    EXPECT_EQ(e->Annotations.Source, "/docker/container/" + kWebID);
    if (e->Annotations.Type == "socket_table" && e->Message.view() == "0.0.0.0,8080,0.0.0.0,0,,1") listener = true;
  }
  EXPECT_TRUE(listener);
  EXPECT_EQ(ctx_.IPResolver->Resolve("127.0.0.1"), "container: web (0123456789ab)");

  ASSERT_TRUE(r->Closers[0].Closer->Close());
  EXPECT_EQ(ctx_.IPResolver->Resolve("127.0.0.1"), "");
}

// The devices of the network statistics events so far.
std::set<std::string> devicesOf(const RecordingOutput& out) {
  std::set<std::string> devices;
  for (const auto* e : out.Events()) {
    const auto* v = e->EventFields ? e->EventFields->V.get("device") : nullptr;
    if (v != nullptr) devices.insert(std::get<std::string>(*v));
  }
  return devices;
}

std::string netDevOf(const std::string& device, int64_t rx) {
  std::string t = netDevFixture(rx);
  t.replace(t.find("eth0"), 4, device);
  return t;
}

// The container restarts while its events stream tells nothing (the stream
// stays open and silent): same id, state "running" at both listings, a new
// process, a status line whose age starts again. Its old pid has gone to an
// unrelated process. The new process's counters are read once the next
// listing has been made; the old pid's new holder is never read.
TEST_F(NetFactoriesSetupTest, ARestartNoEventToldIsReadThroughTheNewProcessAtTheNextListing) {
  dir_.Write("proc/4242/net/dev", netDevOf("first0", 1000));
  dir_.Write("proc/4242/cgroup", "0::/system.slice/docker-" + kWebID + ".scope\n");
  conf_->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf_->InputNetworkStats->PathProc = (dir_.path() / "proc").string();
  conf_->InputNetworkStats->StatsInterval = 20ms;
  conf_->InputNetworkStats->Type = "netstats";
  // Listed every 1.6 s.
  conf_->GeneralDocker->Timeout = 2s;
  testsupport::FakeContainer web;
  web.ID = kWebID;
  web.Name = "web";  // up since 2024: "Up 2 years"
  engine_.AddContainer(web);

  auto r = env_.Configure(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Closers.size(), 1u);
  ASSERT_TRUE(engine_.WaitEvents());
  for (int seen = 1; !devicesOf(*out_).contains("first0"); ++seen) ASSERT_TRUE(out_->WaitPublished(seen, 10s));
  const int listingsBefore = engine_.Calls("/containers/json");

  // The first process ends (its directory reads nothing any more) and an
  // unrelated process takes its pid; the container runs on as pid 5353.
  std::filesystem::rename(dir_.path() / "proc/4242", dir_.path() / "ended-4242");
  std::filesystem::remove(dir_.path() / "ended-4242/net/dev");
  dir_.Write("proc/4242/net/dev", netDevOf("other0", 5000));
  dir_.Write("proc/4242/cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n");
  dir_.Write("proc/5353/net/dev", netDevOf("second0", 7000));
  dir_.Write("proc/5353/cgroup", "0::/system.slice/docker-" + kWebID + ".scope\n");
  web.Pid = 5353;
  web.StartedAt =
      core::text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  engine_.ReplaceContainer(web);

  // A listing comes every 1.6 s; the bound is generous.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int seen = out_->Published() + 1;
       !devicesOf(*out_).contains("second0") && !devicesOf(*out_).contains("other0") &&
       std::chrono::steady_clock::now() < deadline;
       ++seen)
    (void)out_->WaitPublished(seen, 5s);
  EXPECT_TRUE(devicesOf(*out_).contains("second0")) << "the new process was not read";
  EXPECT_GT(engine_.Calls("/containers/json"), listingsBefore);
  // Nothing was inspected for an event: the listing alone told the restart.
  EXPECT_EQ(engine_.Calls("/containers/" + kWebID + "/json"), 2);
  EXPECT_FALSE(devicesOf(*out_).contains("other0"));
  ASSERT_TRUE(r->Closers[0].Closer->Close());
  EXPECT_FALSE(devicesOf(*out_).contains("other0"));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::docker
