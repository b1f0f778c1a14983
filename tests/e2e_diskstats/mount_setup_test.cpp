// setupMountStats and MountDiscovery: root and auto modes, the runtime
// field, the field separator, and the sections that leave the input out.
#include <gtest/gtest.h>

#include <filesystem>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/regexpx/regexpx.h"
#include "environment/disk_stats.h"
#include "pipeline/field_names.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace ot = pipeline::output::testing;

// Wires a context whose mount input publishes to the output registered as "rec", so a test can
// read back what setupMountStats built. conf and ctx.Configuration are the same object: a change
// to s.conf after construction is seen by the next setup call. RuntimeFolder stays unset here, and
// root mode needs it.
struct MountSetup {
  std::shared_ptr<configuration::Configuration> conf = std::make_shared<configuration::Configuration>();
  std::shared_ptr<ot::RecordingOutput> rec = std::make_shared<ot::RecordingOutput>("rec");
  SystemContext ctx;
  explicit MountSetup(const std::string& environment, const std::string& mounts) {
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->General->Environment = environment;
    conf->InputMount = std::make_shared<configuration::InputMountConfig>();
    conf->InputMount->Mounts = mounts;
    conf->InputMount->StatsInterval = 50ms;
    conf->InputMount->Output = "rec";
    auto factory = pipeline::output::NewFactory();
    factory->Register("", pipeline::output::devnull::NewBuilder());
    factory->Register("rec", std::make_shared<ot::FakeBuilder>("rec", rec));
    ctx.Configuration = conf;
    ctx.OutputFactory = factory;
    ctx.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx.BaseFields->MergeMap(std::map<std::string, std::string>{{"cluster", "base"}});
    ctx.Annotations.Host = "h1";
  }
  // Checks the single closer, waits for one event, closes the input and only then reads the
  // events. The checks are EXPECTs, which do not stop the test, so a failed setup or wait can come
  // back as nullptr and the caller must test for it before using the event.
  const pipeline::Event* first(std::vector<ContextClosable>& closers) {
    EXPECT_EQ(closers.size(), 1u);
    if (closers.empty()) return nullptr;
    EXPECT_EQ(closers[0].Order, 100);
    EXPECT_EQ(closers[0].Name, "mountstats");
    EXPECT_TRUE(rec->WaitPublished(1, 10s));
    EXPECT_TRUE(closers[0].Closer->Close());
    return rec->Events().empty() ? nullptr : rec->Events()[0];
  }
};

// A missing field gives the text "<absent>", so a test can assert absence by comparison; a field
// holding something other than a string makes std::get throw.
std::string field(const pipeline::Event& e, const std::string& name) {
  auto* v = e.BaseFields->V.get(name);
  return v ? std::get<std::string>(*v) : "<absent>";
}

TEST(MountSetupTest, RootUnderDockerMarksTheRuntimeFolder) {
  testsupport::TempDir tmp;
  tmp.Write("docker/x", "x");
  const std::string folder = (tmp.path() / "docker").string();
  MountSetup s("docker", "root");
  s.ctx.RuntimeFolder = folder;
  auto closers = setupMountStats(s.ctx);
  ASSERT_TRUE(closers) << closers.error().Message();
  const pipeline::Event* e = s.first(*closers);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(field(*e, "mount_path"), folder);
  EXPECT_EQ(field(*e, "mount_runtime"), "true");
  EXPECT_EQ(field(*e, "cluster"), "base");
  EXPECT_EQ(e->Annotations.Source, folder);
  EXPECT_EQ(e->Annotations.Type, "mount_usage");
  EXPECT_EQ(e->Annotations.Host, "h1");
  // Taken by position: the total has to stay the first metric of the event.
  EXPECT_EQ(e->Metrics[0].Name, "docker.mount.total");
  EXPECT_GT(e->Metrics[0].Value, 0);
}

TEST(MountSetupTest, DotSeparatorNamesTheFields) {
  testsupport::TempDir tmp;
  tmp.Write("docker/x", "x");
  // The separator is process-wide, so it is put back right after the setup and ahead of the
  // ASSERTs: one that fails returns from the test and would otherwise leave "." to the tests that
  // follow. Events published after the reset must still carry the dotted names, which therefore
  // have to be fixed during setup.
  ASSERT_TRUE(pipeline::SetFieldsSeparator("."));
  MountSetup s("docker", "root");
  s.ctx.RuntimeFolder = (tmp.path() / "docker").string();
  auto closers = setupMountStats(s.ctx);
  pipeline::SetFieldsSeparator("_");
  ASSERT_TRUE(closers) << closers.error().Message();
  const pipeline::Event* e = s.first(*closers);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(field(*e, "mount.path"), s.ctx.RuntimeFolder);
  EXPECT_EQ(field(*e, "mount.runtime"), "true");
}

TEST(MountSetupTest, AutoOnALinuxHostHasNoRuntimeField) {
  testsupport::TempDir tmp;
  tmp.Write("proc/1/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  MountSetup s("linux", "auto");
  s.conf->InputProc = std::make_shared<configuration::InputProcConfig>();
  s.conf->InputProc->PathProc = "/proc";  // the host's own: no host root
  auto d = MountDiscovery(*s.conf);
  EXPECT_EQ(d.MountInfo, "/proc/1/mountinfo");
  EXPECT_EQ(d.Root, "");
  EXPECT_EQ(d.RuntimePath, "");
  EXPECT_EQ(d.Include.String(), pipeline::input::system::mounts::NewDiscovery("", {}, {}).Include.String());
  // No runtime folder: built all the same.
  auto closers = setupMountStats(s.ctx);
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 1u);
  EXPECT_TRUE((*closers)[0].Closer->Close());
  // How many events come before Close depends on the machine's mounts and on timing, so none is
  // required; those that came must lack the field.
  for (const pipeline::Event* e : s.rec->Events()) EXPECT_EQ(field(*e, "mount_runtime"), "<absent>");
}

// The proc path is taken from InputSystem, then InputProc, then "/proc", and an empty PathProc
// passes the choice on. Root is that path without its last part: "/b/proc" gives "/b", while plain
// "/proc" gives an empty root.
TEST(MountSetupTest, DiscoveryTakesTheSystemStatsProcPathFirstAndThePatterns) {
  configuration::Configuration conf;
  EXPECT_EQ(MountDiscovery(conf).MountInfo, "/proc/1/mountinfo");
  conf.InputProc = std::make_shared<configuration::InputProcConfig>();
  conf.InputProc->PathProc = "/b/proc";
  EXPECT_EQ(MountDiscovery(conf).MountInfo, "/b/proc/1/mountinfo");
  EXPECT_EQ(MountDiscovery(conf).Root, "/b");
  conf.InputSystem = std::make_shared<configuration::InputSystemConfig>();
  EXPECT_EQ(MountDiscovery(conf).MountInfo, "/b/proc/1/mountinfo");  // present but empty
  conf.InputSystem->PathProc = "/a/proc";
  EXPECT_EQ(HostProcPath(conf), "/a/proc");
  EXPECT_EQ(MountDiscovery(conf).MountInfo, "/a/proc/1/mountinfo");
  conf.InputMount = std::make_shared<configuration::InputMountConfig>();
  conf.InputMount->Include = core::regexpx::Compile("^xfs$")->Shared();
  auto d = MountDiscovery(conf);
  EXPECT_EQ(d.Include.String(), "^xfs$");
  EXPECT_FALSE(d.Exclude.IsNull());  // the default
}

// Leaving the input out is a success with an empty list, not an error. The disabled check comes
// first, so the first call logs no warning; with Disabled off the same context reaches the check
// of RuntimeFolder and logs one.
TEST(MountSetupTest, LeftOut) {
  testsupport::LogCapture logs("", "debug");
  MountSetup s("linux", "root");
  s.conf->InputMount->Disabled = true;
  EXPECT_TRUE(setupMountStats(s.ctx)->empty());
  EXPECT_EQ(logs.Count("DEBUG", "mount disabled"), 1);
  s.conf->InputMount->Disabled = false;
  EXPECT_TRUE(setupMountStats(s.ctx)->empty());
  EXPECT_EQ(logs.Count("WARN", "runtime folder is not set. cannot setup mount_stats"), 1) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::environment
