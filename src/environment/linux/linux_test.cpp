/*
 * Tests the Linux backend's probe and its Configure step without a container runtime. The probe is
 * run once against a small host tree in a temporary folder and once against the machine the test
 * runs on. The expected architecture comes from uname in both runs, because it describes the
 * running kernel and not the files in the tree.
 */
#include "environment/linux/linux.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <any>

#include "environment/disk_stats.h"
#include "tests/support/process.h"

namespace quorvand::environment::linux {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::TempDir;

// A missing field becomes a marker text, so a comparison fails with a readable value. A field that
// holds something other than a std::string makes any_cast throw.
std::string fieldText(const BackendProbe& p, const std::string& name) {
  auto it = p.HostStatsFields.find(name);
  if (it == p.HostStatsFields.end()) return "<absent>";
  return std::any_cast<std::string>(it->second);
}

// Builds up the precedence step by step: the system section's path wins, then the proc section's,
// then /proc. An empty path counts as not set, so the next choice applies.
TEST(LinuxBackendTest, ProcPathChoice) {
  configuration::Configuration conf;
  EXPECT_EQ(HostProcPath(conf), "/proc");
  conf.InputProc = std::make_shared<configuration::InputProcConfig>();
  conf.InputProc->PathProc = "/b/proc";
  EXPECT_EQ(HostProcPath(conf), "/b/proc");
  conf.InputSystem = std::make_shared<configuration::InputSystemConfig>();
  EXPECT_EQ(HostProcPath(conf), "/b/proc");  // present but empty
  conf.InputSystem->PathProc = "/a/proc";
  EXPECT_EQ(HostProcPath(conf), "/a/proc");
}

TEST(LinuxBackendTest, ProbeReadsTheInventoryBelowTheMountedHost) {
  TempDir dir;
  dir.Write("rootfs/etc/os-release", "ID=rhel\nVERSION_ID=\"9.4\"\n");
  dir.Write("rootfs/proc/cpuinfo", "CPU implementer\t: 0x41\nCPU part\t: 0xd0c\n");
  auto conf = std::make_shared<configuration::Configuration>();
  conf->InputSystem = std::make_shared<configuration::InputSystemConfig>();
  // The proc path rootfs/proc implies rootfs as the host root, which is how etc/os-release is
  // found beside it.
  conf->InputSystem->PathProc = (dir.path() / "rootfs/proc").string();
  IdentityContext ctx;
  ctx.Configuration = conf;
  Environment env;
  EXPECT_EQ(env.Name(), "linux");
  auto probe = env.Probe(ctx);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->RuntimeFolder, "/");
  EXPECT_EQ(fieldText(*probe, "linux_host_os_id"), "rhel");
  EXPECT_EQ(fieldText(*probe, "linux_host_os_version_id"), "9.4");
  EXPECT_EQ(fieldText(*probe, "linux_host_cpu_model"), "ARM Neoverse-N1");
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(fieldText(*probe, "linux_host_arch"), u.machine);
  EXPECT_EQ(fieldText(*probe, "linux_host_virtualization"), "<absent>");  // no flags line
  EXPECT_TRUE(probe->Hostname.empty());
  EXPECT_EQ(probe->HostStats, nullptr);
  EXPECT_TRUE(probe->InfoTagsExtra.empty());
}

TEST(LinuxBackendTest, ProbeWithoutSettingsReadsTheRunningSystem) {
  IdentityContext ctx;
  ctx.Configuration = std::make_shared<configuration::Configuration>();
  auto probe = Environment().Probe(ctx);
  ASSERT_TRUE(probe);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(fieldText(*probe, "linux_host_arch"), u.machine);
}

TEST(LinuxBackendTest, ConfigureBuildsNothingWithoutPrometheusSections) {
  // A default context has no configuration at all, and Configure must still succeed with an empty
  // list.
  auto c = Environment().Configure(SystemContext{});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Closers.empty());
}

}}  // namespace
}  // namespace quorvand::environment::linux
