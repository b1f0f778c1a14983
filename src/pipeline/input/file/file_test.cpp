/*
 * Exercises file identity, the checks for a vanished file and the closing rules on real files in
 * temporary directories. Identities are compared across renames, hard links and different
 * spellings of a path, and each File is then asked whether its file is gone or unlinked. The gauge
 * belongs to the whole process, so tests compare it with a value read beforehand rather than with
 * a fixed count. Tests that expect debug messages start their log capture before the call that
 * fails.
 */
#include "pipeline/input/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/syserr.h"
#include "core/fnv.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

int64_t openGauge() { return OpenFiles()->Get().Value; }

// F_GETFD changes nothing and fails for a number that is not open, so it can probe a descriptor
// without disturbing it.
bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileFnvTest, MatchesPublishedVectors) {
  EXPECT_EQ(core::Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(core::Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(core::Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Hashing in two steps must equal hashing the joined text, since Update continues from the
  // earlier state.
  EXPECT_EQ(core::Fnv1a64Update(core::Fnv1a64("foo"), "bar"), core::Fnv1a64("foobar"));
}

// The cases cover both roles of "..": in "a/../.." the first one cancels "a" and the second has
// nothing left to cancel, so it stays.
TEST(FileCleanPathTest, FollowsLexicalRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"./", "."},
      {"/var/log/app/", "/var/log/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(detail::DirOf("/var/log/app/x.log"), "/var/log/app");
  // The root is the one directory that keeps its slash, because there the slash is the whole name.
  EXPECT_EQ(detail::DirOf("/x.log"), "/");
  EXPECT_EQ(detail::DirOf("x.log"), ".");
  EXPECT_EQ(detail::DirOf("a/b//c"), "a/b");
}

TEST(FileTest, IdentityHashesTheAbsoluteParentDirectory) {
  TempDir dir;
  fs::path p = dir.Write("app/x.log", "hello\n");
  auto f = Open(p.string());
  ASSERT_TRUE(f) << f.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ((*f)->ID.Dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ((*f)->ID.Inode, static_cast<uint64_t>(st.st_ino));
  // The expected text has no trailing slash; hashing "app/" instead would give another identity
  // for the same directory.
  EXPECT_EQ((*f)->ID.ParentDirHash, core::Fnv1a64((dir.path() / "app").string()));
  EXPECT_EQ((*f)->Path, p.string());
  ASSERT_TRUE((*f)->Close());
}

TEST(FileTest, RelativePathsAndDotsHashTheSameDirectory) {
  TempDir dir;
  fs::path p = dir.Write("app/x.log", "x\n");
  auto abs = Stat(p.string());
  ASSERT_TRUE(abs);
  // Cleaning pushes "app", skips ".", pops "app" at "..", pushes it again and ignores the doubled
  // slash, so the parent is the same as for the plain path.
  auto dotted = Stat((dir.path() / "app/./../app//x.log").string());
  ASSERT_TRUE(dotted);
  EXPECT_EQ(abs->ID, dotted->ID);

  fs::path old = fs::current_path();
  // The working directory is shared by the whole process, so it is restored before any assertion
  // can leave the test. getcwd reports a path with links resolved, so the later match needs a
  // temporary path without symbolic links.
  fs::current_path(dir.path());
  auto rel = Stat("app/x.log");
  fs::current_path(old);
  ASSERT_TRUE(rel);
  EXPECT_EQ(abs->ID, rel->ID);
}

TEST(FileTest, HardLinksInOtherDirectoriesHaveOtherIdentities) {
  TempDir dir;
  fs::path a = dir.Write("a/x.log", "x\n");
  fs::create_directories(dir.path() / "b");
  fs::path b = dir.path() / "b/x.log";
  fs::create_hard_link(a, b);
  auto sa = Stat(a.string());
  auto sb = Stat(b.string());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->ID.Inode, sb->ID.Inode);
  EXPECT_NE(sa->ID, sb->ID);
  // Device and inode match here, so the parent hash alone makes the answer true.
  EXPECT_TRUE(GoneFrom(b.string(), sa->ID));
  EXPECT_FALSE(GoneFrom(a.string(), sa->ID));
}

TEST(FileTest, RenameInsideTheDirectoryKeepsTheIdentity) {
  TempDir dir;
  fs::path a = dir.Write("x.log", "x\n");
  auto f = Open(a.string());
  ASSERT_TRUE(f);
  fs::path moved = dir.path() / "x.log.1";
  fs::rename(a, moved);
  // The base name takes no part in the identity, so the new name gives the same device, inode and
  // parent hash.
  auto s = Stat(moved.string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, (*f)->ID);
  EXPECT_FALSE(GoneFrom(moved.string(), (*f)->ID));
  EXPECT_TRUE(GoneFrom(a.string(), (*f)->ID));
  // Moved away from its path but still linked: gone from the path, not unlinked.
  EXPECT_TRUE((*f)->Gone());
  EXPECT_FALSE((*f)->Unlinked());
  ASSERT_TRUE((*f)->Close());
}

TEST(FileTest, DeletedWhileOpenIsUnlinkedAndGone) {
  TempDir dir;
  fs::path p = dir.Write("x.log", "x\n");
  auto f = Open(p.string());
  ASSERT_TRUE(f);
  EXPECT_FALSE((*f)->Unlinked());
  EXPECT_FALSE((*f)->Gone());
  // The open descriptor keeps the inode alive after its last name is removed, so fstat still works
  // and reports a link count of 0.
  fs::remove(p);
  EXPECT_TRUE((*f)->Unlinked());
  EXPECT_TRUE((*f)->Gone());
  EXPECT_TRUE(GoneFrom(p.string(), (*f)->ID));
  ASSERT_TRUE((*f)->Close());
}

TEST(FileTest, ReplacedAtItsPathIsGoneButNotUnlinkedWhileLinkedElsewhere) {
  TempDir dir;
  fs::path p = dir.Write("x.log", "old\n");
  // The second link leaves the count at 1 after the removal below, so only the comparison of the
  // path with the descriptor can reveal the replacement.
  fs::create_hard_link(p, dir.path() / "keep");
  auto f = Open(p.string());
  ASSERT_TRUE(f);
  fs::remove(p);
  dir.Write("x.log", "new\n");
  EXPECT_TRUE((*f)->Gone());
  EXPECT_TRUE(GoneFrom(p.string(), (*f)->ID));
  EXPECT_FALSE((*f)->Unlinked());
  ASSERT_TRUE((*f)->Close());
}

TEST(FileTest, OpeningADirectoryIsRefusedAndLeavesTheGaugeAlone) {
  TempDir dir;
  int64_t before = openGauge();
  auto f = Open(dir.path().string());
  ASSERT_FALSE(f);
  EXPECT_TRUE(core::Is(f.error(), ErrDirectory));
  EXPECT_EQ(f.error().Message(), "file: path is a directory");
  EXPECT_EQ(openGauge(), before);

  // Hands New a valid directory descriptor directly, which shows that the refusal and the closing
  // happen there and not in Open.
  int fd = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto g = New(fd, dir.path().string());
  ASSERT_FALSE(g);
  EXPECT_TRUE(core::Is(g.error(), ErrDirectory));
  EXPECT_FALSE(fdOpen(fd)) << "a refused descriptor is closed";
}

TEST(FileTest, OpeningAMissingPathReturnsTheOpenError) {
  TempDir dir;
  LogCapture logs("quorvand/pipeline/input/file", "debug");
  int64_t before = openGauge();
  std::string missing = (dir.path() / "missing.log").string();
  auto f = Open(missing);
  ASSERT_FALSE(f);
  EXPECT_TRUE(core::IsNotExist(f.error()));
  EXPECT_EQ(openGauge(), before);
  // The path appears twice because the log line wraps an error that already names the operation
  // and the path.
  EXPECT_EQ(logs.Count("DEBUG", "open failed for " + missing + ". open " + missing + ": no such file or directory"), 1)
      << logs.Text();
}

TEST(FileTest, NewOfABadDescriptorFailsWithTheStatError) {
  LogCapture logs("quorvand/pipeline/input/file", "debug");
  // No file is open under this number, so fstat fails. New's attempt to close it fails as well,
  // but that is logged under a different text and leaves the count of "stat failed" lines at one.
  auto f = New(987654, "/nowhere");
  ASSERT_FALSE(f);
  EXPECT_EQ(core::ErrnoOf(f.error()), EBADF);
  EXPECT_EQ(logs.Count("stat failed for /nowhere."), 1);
}

TEST(FileTest, GaugeCountsFromCreationToFirstClose) {
  TempDir dir;
  fs::path p = dir.Write("x.log", "x\n");
  int64_t before = openGauge();
  auto f = Open(p.string());
  ASSERT_TRUE(f);
  EXPECT_EQ(openGauge(), before + 1);
  // The adopted File needs a descriptor of its own, since each File closes the one it holds. The
  // two share an identity but count separately, so the gauge rises by 2.
  int fd = ::open(p.c_str(), O_RDONLY);
  auto adopted = Adopt(p.string(), (*f)->ID, fd);
  EXPECT_EQ(openGauge(), before + 2);
  EXPECT_EQ(adopted->ID, (*f)->ID);
  ASSERT_TRUE((*f)->Close());
  ASSERT_TRUE(adopted->Close());
  EXPECT_EQ(openGauge(), before);
  EXPECT_FALSE(fdOpen(fd));
}

TEST(FileTest, SecondCloseReturnsAnErrorAndTouchesNothingElse) {
  TempDir dir;
  fs::path p = dir.Write("x.log", "x\n");
  auto f = Open(p.string());
  ASSERT_TRUE(f);
  // Read after Open, so this File is already included and closing it must give one less.
  int64_t before = openGauge();
  auto lock = core::filelock::TryLockFile((dir.path() / "x.log.quorvand-lock").string(), std::chrono::seconds(1));
  ASSERT_TRUE(lock);
  EXPECT_TRUE((*f)->HoldLock(std::move(*lock)));
  std::vector<int> calls;
  (*f)->ReleaseOnClose([&] { calls.push_back(1); });
  (*f)->ReleaseOnClose([&] { calls.push_back(2); });
  int fd = (*f)->Fd();
  ASSERT_TRUE((*f)->Close());
  EXPECT_FALSE(fdOpen(fd));
  EXPECT_EQ(openGauge(), before - 1);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.quorvand-lock")) << "the lock file is removed";

  // The number is reused by the next open; a second Close must not close it.
  int other = ::open(p.c_str(), O_RDONLY);
  // open returns the lowest free number, so it gets the one just released. Without this match the
  // check after the second Close would prove nothing.
  ASSERT_EQ(other, fd);
  auto again = (*f)->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(fdOpen(other));
  EXPECT_EQ(openGauge(), before - 1);
  EXPECT_EQ(calls.size(), 2u);
  ::close(other);
}

TEST(FileTest, HoldLockKeepsOnlyTheFirstLock) {
  TempDir dir;
  fs::path p = dir.Write("x.log", "x\n");
  auto f = Open(p.string());
  ASSERT_TRUE(f);
  auto first = core::filelock::TryLockFile((dir.path() / "a.lock").string(), std::chrono::seconds(1));
  auto second = core::filelock::TryLockFile((dir.path() / "b.lock").string(), std::chrono::seconds(1));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*f)->HoldLock(std::move(*first)));
  // std::move is only a cast here; HoldLock returns before moving from its argument, so `second`
  // still holds its lock and can be asked for its name.
  EXPECT_FALSE((*f)->HoldLock(std::move(*second)));
  EXPECT_EQ(second->Name(), (dir.path() / "b.lock").string()) << "the second lock stays with the caller";
  ASSERT_TRUE((*f)->Close());
  EXPECT_FALSE(fs::exists(dir.path() / "a.lock"));
  EXPECT_TRUE(fs::exists(dir.path() / "b.lock"));
  ASSERT_TRUE(second->Close());
}

TEST(FileTest, SizeFollowsTheOpenFile) {
  TempDir dir;
  fs::path p = dir.Write("x.log", "12345");
  auto f = Open(p.string());
  ASSERT_TRUE(f);
  auto s = (*f)->Size();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 5);
  // This relies on Write refilling the existing file in place. If it put a new file under the
  // name, the open descriptor would still report 5.
  dir.Write("x.log", "1234567890");
  EXPECT_EQ(*(*f)->Size(), 10);
  ASSERT_TRUE((*f)->Close());
  LogCapture logs("quorvand/pipeline/input/file", "debug");
  // The descriptor is -1 after Close, so fstat fails and Size returns an error instead of a stale
  // number.
  auto gone = (*f)->Size();
  ASSERT_FALSE(gone);
  EXPECT_EQ(logs.Count("stat failed for " + p.string() + "."), 1);
  EXPECT_FALSE((*f)->Unlinked());
  // The path still exists, but Gone answers false before looking at it, because a closed File has
  // no descriptor to compare with.
  EXPECT_FALSE((*f)->Gone());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file
