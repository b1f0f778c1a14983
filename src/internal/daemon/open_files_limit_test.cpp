/*
 * Checks the raise in a real process of its own. The parameterised test starts this same program
 * again through prlimit with a chosen soft limit, and the child test there raises the limit and
 * opens descriptors past the old one. The parent's own limits stay untouched. The two halves are
 * tied together by the environment variable, the test filter and the child's printed result, so
 * renaming the child test means changing the filter as well.
 */
#include "internal/daemon/open_files_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr const char* kChildEnv = "QUORVAND_TEST_OPEN_FILES_CHILD";

rlimit current() {
  rlimit lim{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  return lim;
}

// Runs only in a child of this test program started under a lowered soft
// limit (hence disabled in the test program's own runs): raises the limit,
// then holds more descriptors than the old limit allowed.
TEST(OpenFilesLimitChild, DISABLED_RaisesAndOpensPastTheOldLimit) {
  // Guards against a run that enables disabled tests without the parent, where the soft limit
  // would not have been set for the test.
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of RaisesTheSoftLimit";
  const rlimit before = current();
  const OpenFilesLimit got = raiseOpenFilesLimit();
  const rlimit after = current();
  std::printf("before=%llu after=%llu reported=%llu/%llu hard=%llu\n", (unsigned long long)before.rlim_cur,
              (unsigned long long)after.rlim_cur, (unsigned long long)got.before, (unsigned long long)got.after,
              (unsigned long long)after.rlim_max);
  EXPECT_EQ(got.before, before.rlim_cur);
  EXPECT_EQ(got.after, after.rlim_cur);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  if (before.rlim_cur == before.rlim_max) return;  // nothing past the old limit to show
  std::vector<int> fds;
  // All descriptors stay open until the loop ends, since closing one would free its number for
  // reuse. From a soft limit of 64 the loop opens 80, which the old limit could not have allowed.
  for (rlim_t i = 0; i < before.rlim_cur + 16; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "descriptor " << i;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
}

struct limitCase {
  const char* name;
  // prlimit reads soft:hard, so "64:" sets the soft limit and leaves the hard one. The word "hard"
  // is a marker that the test replaces with its own hard limit: 4096 becomes "4096:".
  std::string nofile;  // prlimit's --nofile value for the child
};

class OpenFilesLimitTest : public ::testing::TestWithParam<limitCase> {};

TEST_P(OpenFilesLimitTest, RaisesTheSoftLimitToTheHardLimit) {
  const rlimit mine = current();
  ASSERT_GT(mine.rlim_max, 128u) << "the hard limit leaves no room to show a raise";
  const std::string nofile = GetParam().nofile == "hard" ? std::to_string(mine.rlim_max) + ":" : GetParam().nofile;
  testsupport::RunOptions opts;
  opts.env[kChildEnv] = "1";
  // Resolved in the parent, because the unresolved link would point to prlimit itself by the time
  // prlimit follows it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = testsupport::Run({"/usr/bin/prlimit", "--nofile=" + nofile, "--", self,
                             "--gtest_also_run_disabled_tests",
                             "--gtest_filter=OpenFilesLimitChild.DISABLED_RaisesAndOpensPastTheOldLimit"},
                            opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Exit status 0 is not proof enough, as a skipped test also ends with it; the output must show
  // one pass and no skip.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Limits, OpenFilesLimitTest,
                         ::testing::Values(limitCase{"LowSoftLimit", "64:"}, limitCase{"DistributionDefault", "1024:"},
                                           limitCase{"AlreadyAtTheHardLimit", "hard"}),
                         [](const auto& info) { return std::string(info.param.name); });

}}  // namespace
}  // namespace quorvand::internal::daemon
