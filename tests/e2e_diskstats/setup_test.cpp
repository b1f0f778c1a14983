// setupDiskStats over a host root fixture (rootfs/proc/diskstats): where it
// reads, what it is named, the fields it carries, and the sections that
// leave it out.
#include <gtest/gtest.h>

#include <filesystem>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "environment/disk_stats.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace ot = pipeline::output::testing;

std::string table(uint64_t reads) {
  return "   8       0 sda " + std::to_string(reads) + " 0 0 0 5 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(DiskSetupTest, RootfsProcReadsItsDiskstats) {
  testsupport::TempDir tmp;
  const std::string proc = (tmp.path() / "rootfs/proc").string();
  tmp.Write("rootfs/proc/diskstats", table(1));
  auto conf = std::make_shared<configuration::Configuration>();
  conf->General = std::make_shared<configuration::GeneralConfig>();
  conf->General->Environment = "linux";
  conf->InputProc = std::make_shared<configuration::InputProcConfig>();
  conf->InputProc->PathProc = proc;
  conf->InputProc->Disabled = true;  // the proc path is read even so
  conf->InputDiskStats = std::make_shared<configuration::InputDiskStatsConfig>();
  conf->InputDiskStats->StatsInterval = 50ms;
  conf->InputDiskStats->Output = "rec";
  conf->InputDiskStats->Index = "disks";
  auto factory = pipeline::output::NewFactory();
  factory->Register("", pipeline::output::devnull::NewBuilder());
  auto rec = std::make_shared<ot::RecordingOutput>("rec");
  factory->Register("rec", std::make_shared<ot::FakeBuilder>("rec", rec));
  PipelineContext ctx;
  ctx.Configuration = conf;
  ctx.OutputFactory = factory;
  ctx.BaseFields = std::make_shared<pipeline::EventFields>();
  ctx.BaseFields->MergeMap(std::map<std::string, std::string>{{"cluster", "base"}});
  ctx.HostBaseFields = std::make_shared<pipeline::EventFields>();
  ctx.HostBaseFields->MergeMap(std::map<std::string, std::string>{{"cluster", "host"}});
  ctx.Annotations.Host = "h1";

  auto disks = setupDiskStats(ctx);
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].Order, 100);
  EXPECT_EQ((*disks)[0].Name, "diskstats");
  // The base is taken when the pipeline starts, which may come after a
  // first rewrite: the table keeps moving until an event arrives.
  uint64_t reads = 1;
  for (int i = 0; i < 100 && !rec->WaitPublished(1, 100ms); i++) tmp.Write("rootfs/proc/diskstats", table(reads += 3));
  ASSERT_TRUE(rec->WaitPublished(1, 10s));
  EXPECT_TRUE((*disks)[0].Closer->Close());

  const pipeline::Event* e = rec->Events()[0];
  double delta = -1;
  for (auto& m : e->Metrics)
    if (m.Name == "linux.disk.reads.completed") delta = m.Value;
  // Differences of the rewritten table (0 when a poll saw no rewrite).
  EXPECT_GE(delta, 0);
  EXPECT_EQ(static_cast<uint64_t>(delta) % 3, 0u);
  EXPECT_EQ(e->Annotations.Source, proc + "/diskstats");
  EXPECT_EQ(e->Annotations.Type, "diskstats");
  EXPECT_EQ(e->Annotations.Index, "disks");
  EXPECT_EQ(e->Annotations.Host, "h1");
  // The identity's base fields, not the host's.
  EXPECT_EQ(std::get<std::string>(*e->BaseFields->V.get("cluster")), "base");
}

TEST(DiskSetupTest, LeftOutWithoutSectionOrProcPath) {
  testsupport::LogCapture logs("", "debug");
  auto conf = std::make_shared<configuration::Configuration>();
  PipelineContext ctx;
  ctx.Configuration = conf;
  EXPECT_TRUE(setupDiskStats(ctx)->empty());
  conf->InputDiskStats = std::make_shared<configuration::InputDiskStatsConfig>();
  conf->InputDiskStats->Disabled = true;
  EXPECT_TRUE(setupDiskStats(ctx)->empty());
  EXPECT_EQ(logs.Count("DEBUG", "disk stats disabled"), 2) << logs.Text();

  conf->InputDiskStats->Disabled = false;
  EXPECT_TRUE(setupDiskStats(ctx)->empty());  // no [input.proc_stats]
  conf->InputProc = std::make_shared<configuration::InputProcConfig>();
  EXPECT_TRUE(setupDiskStats(ctx)->empty());  // no pathProc
  EXPECT_EQ(logs.Count("WARN", "proc path is not set under [input.proc_stats] pathProc. cannot setup disk_stats"), 2)
      << logs.Text();
}

}}  // namespace
}  // namespace quorvand::environment
