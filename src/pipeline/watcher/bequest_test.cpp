/*
 * Checks that a log given to a bequest is either handed to the taker or closed. The tests open
 * real files in a directory of their own, note the descriptor number, move the log into the box
 * and then ask the system whether that number is still open. The shedding task runs on a fake
 * clock, so its ticks come only when a test advances it.
 */
#include "pipeline/watcher/bequest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/signal.h"
#include "core/syserr.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class BequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir = fs::temp_directory_path() / ("bequest_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  pipeline::OpenLog open(const std::string& name) {
    std::string path = (dir / name).string();
    std::ofstream(path) << "line\n";
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    // Shed is left empty, so such a log starts no task; tests that need one set it themselves.
    return pipeline::OpenLog{path, std::move(fd), nullptr};
  }

  // The logs as one gift (an initializer list would have to copy them).
  template <class... Logs>
  static std::vector<pipeline::OpenLog> gift(Logs&&... logs) {
    std::vector<pipeline::OpenLog> out;
    (out.push_back(std::forward<Logs>(logs)), ...);
    return out;
  }

  // Valid only until the next open, which may reuse the number of a closed descriptor.
  static bool fdOpen(int fd) { return fs::exists("/proc/self/fd/" + std::to_string(fd)); }

  static std::vector<std::string> pathsOf(const std::vector<pipeline::OpenLog>& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(fs::path(l.Path).filename().string());
    return out;
  }

  fs::path dir;
};

TEST_F(BequestTest, GiftAfterTakeIsClosedAtOnce) {
  bequest b;
  EXPECT_TRUE(b.take().empty());
  auto log = open("a.log");
  // Read before the move, after which the log no longer holds its descriptor.
  int fd = log.File.Get();
  b.give(gift(std::move(log)));
  EXPECT_FALSE(fdOpen(fd));
  EXPECT_TRUE(b.take().empty());
}

TEST_F(BequestTest, TwoGiftsAreTakenInOrder) {
  core::FakeClock clock;
  bequest b(core::WithClock(core::Background(), clock));
  // Logs that may be shed; those that never are need no task.
  auto shedding = [&](const std::string& name) {
    auto l = open(name);
    l.Shed = [](int) { return false; };
    return l;
  };
  b.give(gift(shedding("a.log"), shedding("b.log")));
  b.give(gift(shedding("c.log")));
  // One shedding task sleeps on the clock.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Two gifts with logs that can shed, yet one waiter: the second gift finds the task already
  // started.
  EXPECT_EQ(clock.Waiters(), 1u);
  auto taken = b.take();
  EXPECT_EQ(pathsOf(taken), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
  for (const auto& l : taken) EXPECT_TRUE(fdOpen(l.File.Get()));
  // take has joined the task, so nothing is left waiting on the clock.
  EXPECT_EQ(clock.Waiters(), 0u);
  pipeline::CloseLogs(taken);
}

TEST_F(BequestTest, ShedLogIsClosedOnTheTickAndNotTaken) {
  core::FakeClock clock;
  bequest b(core::WithClock(core::Background(), clock));
  core::Signal asked;
  auto shed = open("shed.log");
  shed.Shed = [asked](int) mutable {
    asked.Close();
    return true;
  };
  int shedFd = shed.File.Get();
  auto keep = open("keep.log");
  keep.Shed = [](int) { return false; };
  b.give(gift(std::move(shed), std::move(keep)));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Half of the 2 s interval: Shed must not have been asked yet. The second advance completes it.
  clock.Advance(1s);
  EXPECT_FALSE(asked.Closed());
  EXPECT_TRUE(fdOpen(shedFd));
  clock.Advance(1s);
  // Shed closes the signal before the box closes the log, so this alone does not prove the
  // descriptor is gone.
  ASSERT_TRUE(asked.WaitFor(30s));
  auto taken = b.take();  // waits for the tick to finish under the lock
  EXPECT_FALSE(fdOpen(shedFd));
  EXPECT_EQ(pathsOf(taken), (std::vector<std::string>{"keep.log"}));
  pipeline::CloseLogs(taken);
}

TEST_F(BequestTest, TookDeletedStaysTrue) {
  bequest b;
  auto gone = open("gone.log");
  const std::string gonePath = gone.Path;
  b.give(gift(std::move(gone), open("here.log")));
  fs::remove(gonePath);
  // The file is already removed, but links are checked only when the logs are taken.
  EXPECT_FALSE(b.tookDeleted());
  auto taken = b.take();
  EXPECT_TRUE(b.tookDeleted());
  pipeline::CloseLogs(taken);
  EXPECT_TRUE(b.take().empty());
  EXPECT_TRUE(b.tookDeleted());
}

TEST_F(BequestTest, AbsentBequestClosesGiftsAndGivesNothing) {
  auto log = open("a.log");
  int fd = log.File.Get();
  give(nullptr, gift(std::move(log)));
  EXPECT_FALSE(fdOpen(fd));
  EXPECT_TRUE(take(nullptr).empty());
  EXPECT_FALSE(tookDeleted(nullptr));
}

TEST_F(BequestTest, UntakenLogsAreClosedWhenTheBequestGoes) {
  int fd;
  {
    bequest b;
    auto log = open("a.log");
    fd = log.File.Get();
    b.give(gift(std::move(log)));
  }
  EXPECT_FALSE(fdOpen(fd));
}

TEST_F(BequestTest, PathGoneOfMissingAndExistingPaths) {
  auto missing = PathGone((dir / "nope").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(*missing);
  std::ofstream((dir / "here").string()) << "x";
  auto here = PathGone((dir / "here").string());
  ASSERT_TRUE(here.has_value());
  EXPECT_FALSE(*here);
}

// The check needs a process that may not search the directory. A child gives up its rights for
// that, while the parent keeps its own and can still clean up.
TEST_F(BequestTest, PathGoneInADirectoryWithoutPermissionIsAnError) {
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
  std::ofstream((locked / "f").string()) << "x";
  // Only the owner may enter, so a stat of the file inside by another user fails with EACCES, not
  // ENOENT.
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  std::string target = (locked / "f").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The groups go first and the user last, because without root's user id the other two could no
  // longer be changed. The child leaves through _exit, so it never returns into the test runner,
  // and its exit code says which step failed.
  if (pid == 0) {
    // Root passes every permission check: drop to nobody first.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(10);
    auto r = PathGone(target);
    if (r.has_value()) ::_exit(*r ? 11 : 12);
    ::_exit(core::ErrnoOf(r.error()) == EACCES ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no privilege drop, 11 gone, 12 present, 13 other error";
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
