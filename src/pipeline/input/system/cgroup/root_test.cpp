#include <gtest/gtest.h>

#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::cgroup {
namespace { inline namespace QUORVAND_UNITY_ID {

// Only a "cgroup.controllers" that does not exist makes a version-1 mount;
// any other answer, an error included, is taken for version 2.
TEST(IsCgroupV2Test, OnlyAMissingControllersFileMeansVersionOne) {
  testsupport::TempDir dir;
  dir.Write("v2/cgroup.controllers", "cpu io memory\n");
  dir.Write("v1/cpu/cpu.shares", "1024\n");
  dir.Write("file", "");
  struct Case {
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "v2").string(), true},
      {(dir.path() / "v1").string(), false},
      {(dir.path() / "missing").string(), false},
      {(dir.path() / "file").string(), true},  // not a directory: ENOTDIR
  };
  for (const auto& c : cases) EXPECT_EQ(isCgroupV2(c.path), c.want) << c.path;
  auto v1 = NewRoot(system::NewInfo("/proc"), (dir.path() / "v1").string(), "");
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ((*v1)->Version(), "1");
  auto v2 = NewRoot(system::NewInfo("/proc"), (dir.path() / "v2").string(), "");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ((*v2)->Version(), "2");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::system::cgroup
