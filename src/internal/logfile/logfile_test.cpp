#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/process.h"

namespace quorvand::internal::logfile {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void say(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(LogFileTest, FollowsARenameAfterReopen) {
  TempDir dir;
  auto path = dir.path() / "q.log";
  dir.Write("q.log", "old\n");  // appended to, never truncated
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  auto f = File::Open(path.string(), {target});
  ASSERT_TRUE(f) << f.error().Message();
  say(target, "one\n");
  fs::rename(path, dir.path() / "q.log.1");
  say(target, "two\n");
  const mode_t umaskBefore = ::umask(0);
  auto reopened = (*f)->Reopen();
  ::umask(umaskBefore);
  ASSERT_TRUE(reopened);
  say(target, "three\n");
  EXPECT_EQ(slurp(dir.path() / "q.log.1"), "old\none\ntwo\n");
  EXPECT_EQ(slurp(path), "three\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable by the daemon's account alone, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::fcntl(target, F_GETFD) & FD_CLOEXEC, 0);
  ::close(target);
}

TEST(LogFileTest, OpenFailureLeavesTargetsAlone) {
  TempDir dir;
  auto f = File::Open((dir.path() / "missing" / "x.log").string(), {1});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "open " + (dir.path() / "missing" / "x.log").string() + ": no such file or directory");

  auto path = dir.path() / "q.log";
  int target = ::open("/dev/null", O_WRONLY);
  auto ok = File::Open(path.string(), {target});
  ASSERT_TRUE(ok);
  fs::remove(path);
  fs::create_directory(path);  // the path can no longer be opened for writing
  auto r = (*ok)->Reopen();
  ASSERT_FALSE(r);
  say(target, "still here\n");  // goes to the unlinked old file; no crash
  ::close(target);
}

}}  // namespace
}  // namespace quorvand::internal::logfile
