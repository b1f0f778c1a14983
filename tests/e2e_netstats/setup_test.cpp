// setupHostNetworkStats and setupHostNetworkSocketTable over a host root
// fixture (rootfs/proc, rootfs/sys/class/net): where they read, what they
// are named, and the fields they carry.
#include <gtest/gtest.h>

#include <filesystem>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "environment/network_stats.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ot = pipeline::output::testing;

const std::string kDev =
    "Inter-|   Receive\n face |bytes\n  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n";

TEST(NetworkSetupTest, RootfsProcReadsTheHostRootAndBothCloseInOrder) {
  testsupport::TempDir tmp;
  const std::string proc = (tmp.path() / "rootfs/proc").string();
  // The reading goes through process 1, whose net directory shows the host's network namespace
  // even when the daemon runs in a namespace of its own.
  tmp.Write("rootfs/proc/1/net/dev", kDev);
  // sys is a sibling of proc below rootfs. PathProc is the one path configured, so the link
  // directory has to be derived from it.
  tmp.Write("rootfs/sys/class/net/eth0/mtu", "9000\n");
  // Port 0016 is hex for 22 and state 0A is listening. The tcp6, udp and udp6 files are not
  // written, and a table is still expected.
  tmp.Write("rootfs/proc/1/net/tcp",
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1 0\n");
  auto conf = std::make_shared<configuration::Configuration>();
  conf->General = std::make_shared<configuration::GeneralConfig>();
  conf->General->Environment = "linux";
  conf->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf->InputNetworkStats->PathProc = proc;
  conf->InputNetworkStats->StatsInterval = 1s;
  conf->InputNetworkStats->OutputHost = "rec";
  conf->InputNetworkSocketTable = std::make_shared<configuration::InputSocketTableConfig>();
  conf->InputNetworkSocketTable->PathProc = proc;
  conf->InputNetworkSocketTable->StatsInterval = 1s;
  conf->InputNetworkSocketTable->OutputHost = "table";
  auto factory = pipeline::output::NewFactory();
  factory->Register("", pipeline::output::devnull::NewBuilder());
  auto rec = std::make_shared<ot::RecordingOutput>("rec");
  auto table = std::make_shared<ot::RecordingOutput>("table");
  // Each input's OutputHost picks one of the two recorders by name, so the events of the two
  // inputs do not mix.
  factory->Register("rec", std::make_shared<ot::FakeBuilder>("rec", rec));
  factory->Register("table", std::make_shared<ot::FakeBuilder>("table", table));
  SystemContext ctx;
  ctx.Configuration = conf;
  ctx.OutputFactory = factory;
  ctx.BaseFields = std::make_shared<pipeline::EventFields>();
  // cluster is in both maps and keep in the base map alone, so the checks below can tell a merge,
  // where the host's value wins, from a replacement.
  ctx.BaseFields->V.insert_or_assign("cluster", std::string("base"));
  ctx.BaseFields->V.insert_or_assign("keep", std::string("k"));
  ctx.HostBaseFields = std::make_shared<pipeline::EventFields>();
  ctx.HostBaseFields->V.insert_or_assign("cluster", std::string("host"));
  ctx.Annotations.Host = "h1";
  ctx.IPResolver = pipeline::input::system::netsockettable::NewIPResolver();

  auto stats = setupHostNetworkStats(ctx);
  ASSERT_TRUE(stats) << stats.error().Message();
  auto sockets = setupHostNetworkSocketTable(ctx);
  ASSERT_TRUE(sockets) << sockets.error().Message();
  ASSERT_EQ(stats->size(), 1u);
  ASSERT_EQ(sockets->size(), 1u);
  EXPECT_EQ((*stats)[0].Order, 100);
  EXPECT_EQ((*stats)[0].Name, "network-stats-host");
  EXPECT_EQ((*sockets)[0].Order, 50);
  EXPECT_EQ((*sockets)[0].Name, "network-socket-table-host");

  ASSERT_TRUE(table->WaitPublished(1));
  // Interface counters come from the second reading on; 10 s leaves room for several intervals of
  // 1 s.
  ASSERT_TRUE(rec->WaitPublished(1, 10s));
  // Lowest Order first, as at a stop: 50, then 100. Both inputs are closed before their recorded
  // events are read.
  EXPECT_TRUE((*sockets)[0].Closer->Close());
  EXPECT_TRUE((*stats)[0].Closer->Close());

  const pipeline::Event* e = rec->Events()[0];
  // -1 is no real MTU, so a missing metric shows up as -1 against 9000.
  double mtu = -1;
  for (auto& m : e->Metrics)
    if (m.Name == "linux.net.mtu") mtu = m.Value;
  EXPECT_EQ(mtu, 9000);  // the link directory below the host root
  EXPECT_EQ(e->Annotations.Source, "/");
  EXPECT_EQ(e->Annotations.Host, "h1");
  EXPECT_EQ(std::get<std::string>(*e->BaseFields->V.get("cluster")), "host");
  EXPECT_EQ(std::get<std::string>(*e->BaseFields->V.get("keep")), "k");
  const pipeline::Event* t = table->Events()[0];
  EXPECT_EQ(t->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1");
  EXPECT_EQ(std::get<std::string>(*t->BaseFields->V.get("cluster")), "host");
}

// The context holds nothing but the configuration, so setup has to return before it needs outputs
// or fields. A null section and a disabled one both give an empty list rather than an error.
TEST(NetworkSetupTest, AbsentOrDisabledSectionsBuildNothing) {
  auto conf = std::make_shared<configuration::Configuration>();
  SystemContext ctx;
  ctx.Configuration = conf;
  EXPECT_TRUE(setupHostNetworkStats(ctx)->empty());
  EXPECT_TRUE(setupHostNetworkSocketTable(ctx)->empty());
  // ctx shares conf, so it sees the section added here.
  conf->InputNetworkStats = std::make_shared<configuration::InputNetworkConfig>();
  conf->InputNetworkStats->Disabled = true;
  EXPECT_TRUE(setupHostNetworkStats(ctx)->empty());
}

}}  // namespace
}  // namespace quorvand::environment
