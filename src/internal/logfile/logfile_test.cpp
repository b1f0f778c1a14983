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

// The log's name in a folder others may write: a link planted there must
// not make the daemon append to (or create) the file it points at.
TEST(LogFileTest, ALinkIsRefusedAndWhatItPointsAtIsLeftAlone) {
  TempDir dir;
  dir.Write("victim", "theirs\n");
  ASSERT_EQ(::chmod((dir.path() / "victim").c_str(), 0640), 0);
  fs::create_symlink(dir.path() / "victim", dir.path() / "q.log");
  fs::create_symlink(dir.path() / "absent", dir.path() / "dangling.log");
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  for (const char* name : {"q.log", "dangling.log"}) {
    auto f = File::Open((dir.path() / name).string(), {target});
    ASSERT_FALSE(f) << name;
    EXPECT_NE(f.error().Message().find("symbolic link"), std::string::npos) << f.error().Message();
  }
  say(target, "not there\n");
  EXPECT_EQ(slurp(dir.path() / "victim"), "theirs\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));

  // Nor a FIFO or any other file that is not a regular one.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  int reader = ::open((dir.path() / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto fifo = File::Open((dir.path() / "fifo.log").string(), {target});
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos) << fifo.error().Message();
  ::close(reader);
  ::close(target);
}

// A log that an older run left readable by others is closed to them at the
// open and at every reopen, and keeps what it holds.
TEST(LogFileTest, AnExistingLogIsMadeReadableByItsOwnerAlone) {
  TempDir dir;
  auto path = dir.path() / "q.log";
  dir.Write("q.log", "older run\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  auto f = File::Open(path.string(), {target});
  ASSERT_TRUE(f) << f.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE((*f)->Reopen());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  say(target, "this run\n");
  EXPECT_EQ(slurp(path), "older run\nthis run\n");
  EXPECT_EQ(::fcntl(target, F_GETFL) & O_NONBLOCK, 0);
  ::close(target);
}

}}  // namespace
}  // namespace quorvand::internal::logfile
