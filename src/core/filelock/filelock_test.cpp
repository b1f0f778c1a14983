/*
 * Checks the lock against the kernel's own view and against other processes, not just against
 * itself. Children running flock(1) hold or probe the lock, and the kernel's lock table shows who
 * holds which inode. Timing runs on fake clocks: one sleeps until the test advances it, the other
 * jumps ahead by itself. Small Dir substitutes bring about failures that are hard to provoke on a
 * real file system. Each test works in its own temporary folder, and children left over are killed
 * before it is deleted.
 */
#include "core/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

// Passed to posix_spawnp so that children run with the test's own environment.
extern char** environ;

namespace quorvand::core::filelock {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filelock_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A test that has already reaped a child must erase its pid from the list, because the number
    // may by then belong to an unrelated process.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts argv as a child process; its standard output goes to *out_fd when
  // given.
  pid_t spawn(std::vector<std::string> argv, int* out_fd = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out_fd) {
      // O_CLOEXEC keeps both original pipe ends out of the child; the copy that dup2 makes as
      // descriptor 1 does not carry the flag and stays open.
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    }
    // posix_spawnp wants pointers to mutable characters and a null at the end. argv was taken by
    // value, so the strings outlive the call.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    if (out_fd) {
      // The parent must give up its write end, or a reader would wait forever instead of seeing
      // end of file when the child dies early.
      close(fds[1]);
      *out_fd = fds[0];
    }
    if (rc == 0) children_.push_back(pid);
    return pid;
  }

  // Runs argv to its end and returns its exit status (or -1).
  int run(std::vector<std::string> argv) {
    pid_t pid = spawn(std::move(argv));
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    std::erase(children_, pid);
    // A child ended by a signal has no exit status and gives -1, which cannot be mistaken for a
    // real one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts util-linux flock(1) holding an exclusive lock on p and returns
  // once it reports that it holds it.
  pid_t holdWithFlockCommand(const std::string& p) {
    int out = -1;
    // --no-fork: flock(1) execs the command itself, so the lock lives and
    // dies with this one process.
    pid_t pid = spawn({"flock", "--no-fork", "-x", p, "sh", "-c", "echo locked; exec sleep 60"}, &out);
    std::string line;
    // Reading byte by byte stops right at the newline. If the child ends without getting the lock,
    // read returns 0, the line stays empty and the check below fails.
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out);
    EXPECT_EQ(line, "locked");
    return pid;
  }

  fs::path dir_;
  std::vector<pid_t> children_;
};

// The lock-table lines of the FLOCKs pid holds on the inode.
std::vector<std::string> procLocks(pid_t pid, const struct stat& st) {
  return testsupport::FlockLocks(pid, st.st_dev, st.st_ino);
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

using testsupport::LogCapture;

TEST_F(FileLockTest, FreeLockIsTakenAtOnceAndCreatesTheFileWithMode0600) {
  FakeClock clock;
  // Nobody advances this clock, so the call can only return if a free lock is taken without a
  // sleep.
  auto lock = TryLockFile(path("lock"), 0s, clock);
  ASSERT_TRUE(lock) << lock.error().Message();
  struct stat st = statOf(path("lock"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(procLocks(getpid(), st).size(), 1u);
  EXPECT_TRUE(lock->Close());
  EXPECT_TRUE(fs::exists(path("lock")));  // the file stays
  EXPECT_TRUE(procLocks(getpid(), st).empty());
}

TEST_F(FileLockTest, ExistingFileKeepsItsContents) {
  { std::ofstream(path("lock")) << "12345\n"; }
  auto lock = TryLockFile(path("lock"), 1s);
  ASSERT_TRUE(lock);
  lock->Close();
  std::ifstream in(path("lock"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "12345\n");
}

TEST_F(FileLockTest, LockHeldByFlockCommandTimesOutAndProcLocksShowsOurFlockAfterwards) {
  const std::string p = path("lock");
  pid_t holder = holdWithFlockCommand(p);
  // Nothing removes the file in this test, so the same inode serves to look up the child's lock
  // now and our own later.
  struct stat st = statOf(p);
  EXPECT_EQ(procLocks(holder, st).size(), 1u);

  auto busy = TryLockFile(p, 50ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrTimeout));
  EXPECT_EQ(busy.error().Message(), "timeout while trying to acquire the lock");

  kill(holder, SIGKILL);
  // The kernel drops the lock when the holder's descriptor closes. Once the child has been reaped,
  // the lock is therefore free.
  waitpid(holder, nullptr, 0);
  std::erase(children_, holder);

  auto lock = TryLockFile(p, 5s);
  ASSERT_TRUE(lock) << lock.error().Message();
  auto lines = procLocks(getpid(), st);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("FLOCK  ADVISORY  WRITE"), std::string::npos) << lines[0];
  // And flock(1) now sees it busy.
  EXPECT_EQ(run({"flock", "-n", p, "true"}), 1);
}

// A clock whose sleeps return at once after moving its time to their
// deadline, counting them: the polling loop then runs on the test's thread.
class SteppingClock final : public Clock {
 public:
  WallTime Now() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch()));
  }
  SteadyTime Steady() const override { return now_; }
  // The polling loop calls SleepFor; the counts in the tests rely on that call arriving here.
  bool SleepUntil(SteadyTime deadline, const Context&) override {
    ++sleeps;
    // Measured before now_ moves, otherwise each recorded length would be zero.
    sleep_lengths.push_back(deadline - now_);
    if (deadline > now_) now_ = deadline;
    return true;
  }
  uint64_t Schedule(SteadyTime, std::function<void()>) override { return 0; }
  bool Unschedule(uint64_t) override { return false; }

  int sleeps = 0;
  std::vector<Duration> sleep_lengths;

 private:
  SteadyTime now_ = SteadyTime(std::chrono::hours(1000));
};

TEST_F(FileLockTest, ZeroTimeoutMakesASingleAttempt) {
  const std::string p = path("lock");
  auto holder = TryLockFile(p, 0s);
  ASSERT_TRUE(holder);
  SteppingClock clock;
  // The deadline equals the current time, so the one failed attempt is followed by the timeout and
  // not by a sleep.
  auto r = TryLockFile(p, 0s, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(clock.sleeps, 0);
}

TEST_F(FileLockTest, PollsEveryTenMillisecondsUntilTheDeadline) {
  const std::string p = path("lock");
  auto holder = TryLockFile(p, 0s);
  ASSERT_TRUE(holder);
  SteppingClock clock;
  auto start = clock.Steady();
  auto r = TryLockFile(p, 50ms, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // Attempts at 0, 10, 20, 30, 40 and 50 ms.
  EXPECT_EQ(clock.sleeps, 5);
  // The attempt at 50 ms finds the deadline reached and gives up before a sixth sleep.
  EXPECT_EQ(clock.sleep_lengths, std::vector<Duration>(5, 10ms));
  EXPECT_EQ(clock.Steady() - start, 50ms);
}

TEST_F(FileLockTest, LockIsTakenOnceTheHolderLetsGoWithinTheTimeout) {
  const std::string p = path("lock");
  pid_t holder = holdWithFlockCommand(p);
  FakeClock clock;
  // A sleep on the fake clock blocks until the clock is advanced, so the acquisition needs a
  // thread of its own.
  auto fut = std::async(std::launch::async, [&] { return TryLockFile(p, 1s, clock); });
  // Once a waiter is there, the first attempt has failed and the thread sleeps. Advancing earlier
  // could miss that sleep and leave it without an end.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::erase(children_, holder);
  // One poll interval ends the sleep, and the next attempt finds the lock free because the holder
  // has been reaped.
  clock.Advance(10ms);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(procLocks(getpid(), statOf(p)).size(), 1u);
}

TEST_F(FileLockTest, WaiterLocksTheRecreatedFileWhenTheHolderRemovesIt) {
  // The message about a replaced file is written at debug level, so that level is switched on
  // until the waiter is done.
  log::SetLevels({{"core/filelock", "debug"}});
  LogCapture logs;
  const std::string p = path("lock");
  auto holder = TryLockFile(p, 0s);
  ASSERT_TRUE(holder);
  const ino_t old_ino = statOf(p).st_ino;

  FakeClock clock;
  auto fut = std::async(std::launch::async, [&] { return TryLockFile(p, 10s, clock); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Keep the old inode alive under another name so the new file cannot reuse
  // its number.
  ASSERT_EQ(link(p.c_str(), path("old").c_str()), 0);
  // The waiter still has the old inode open. It will win the flock there, find the name gone and
  // create the file anew.
  ASSERT_TRUE(holder->Remove());
  // A single step is enough: the second round meets a new, unlocked file and does not sleep.
  clock.Advance(10ms);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto waiter = fut.get();
  log::SetLevels({});
  ASSERT_TRUE(waiter) << waiter.error().Message();

  struct stat now = statOf(p);
  EXPECT_NE(now.st_ino, old_ino);
  EXPECT_EQ(procLocks(getpid(), now).size(), 1u);
  // The first descriptor was closed before the retry, so no lock is left on the old inode.
  EXPECT_TRUE(procLocks(getpid(), statOf(path("old"))).empty());
  EXPECT_NE(logs.Text().find("lock file " + p + " was replaced while waiting for it, retrying"),
            std::string::npos)
      << logs.Text();
  // The new holder really excludes others.
  EXPECT_EQ(run({"flock", "-n", p, "true"}), 1);
}

TEST_F(FileLockTest, OpenErrorsReturnAtOnceWithoutWaiting) {
  FakeClock clock;  // never advanced
  fs::create_directory(path("adir"));
  auto is_dir = TryLockFile(path("adir"), 10s, clock);
  ASSERT_FALSE(is_dir);
  EXPECT_FALSE(Is(is_dir.error(), ErrTimeout));
  // Opening a directory for writing fails with EISDIR, so the attempt ends before any flock.
  EXPECT_EQ(is_dir.error().Message(), "open " + path("adir") + ": is a directory");
  ASSERT_NE(As<std::error_code>(is_dir.error()), nullptr);
  EXPECT_EQ(*As<std::error_code>(is_dir.error()), std::errc::is_a_directory);

  // O_CREAT creates only the last element of a path, not its parents.
  auto no_parent = TryLockFile(path("missing/lock"), 10s, clock);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().Message(), "open " + path("missing/lock") + ": no such file or directory");
}

TEST_F(FileLockTest, PlantedSymbolicLinkIsRefusedAndItsTargetNeverCreated) {
  fs::create_directory(path("elsewhere"));
  const std::string target = path("elsewhere/victim");
  fs::create_symlink(target, path("lock"));
  auto r = TryLockFile(path("lock"), 0s);
  ASSERT_FALSE(r);
  // O_NOFOLLOW turns the link into ELOOP, and open fails before O_CREAT can create the target.
  EXPECT_EQ(*As<std::error_code>(r.error()), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(target));

  // A link to an existing file is refused too and the file is not locked.
  { std::ofstream(target) << "x"; }
  auto r2 = TryLockFile(path("lock"), 0s);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(procLocks(getpid(), statOf(target)).empty());
}

TEST_F(FileLockTest, SomethingOtherThanARegularFileIsRefused) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  auto r = TryLockFile(path("fifo"), 0s);
  ASSERT_FALSE(r);
  // On Linux, opening a FIFO read-write does not block and succeeds. The refusal comes from the
  // file type check after it, hence a message without the "open" prefix.
  EXPECT_EQ(r.error().Message(), "filelock: " + path("fifo") + " is not a regular file");
}

TEST_F(FileLockTest, ChildProcessesDoNotInheritTheLock) {
  const std::string p = path("lock");
  auto lock = TryLockFile(p, 0s);
  ASSERT_TRUE(lock);
  spawn({"sleep", "60"});  // would keep the lock alive had it inherited the descriptor
  ASSERT_TRUE(lock->Close());
  // An exit status of 0 means flock -n got the lock at once and ran true, although the sleeping
  // child is still alive.
  EXPECT_EQ(run({"flock", "-n", p, "true"}), 0);
}

TEST_F(FileLockTest, TwoAcquisitionsInOneProcessExcludeEachOther) {
  const std::string p = path("lock");
  auto first = TryLockFile(p, 0s);
  ASSERT_TRUE(first);
  // A flock belongs to the open file description, not to the process. Each acquisition opens the
  // file anew, so the second conflicts with the first even here.
  auto second = TryLockFile(p, 20ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrTimeout));
  first = TryLockFile(path("other"), 0s);  // move-assign closes the old lock
  ASSERT_TRUE(first);
  // The returned lock is a temporary and is released again at the end of this statement.
  EXPECT_TRUE(TryLockFile(p, 0s));
}

TEST_F(FileLockTest, CloseAndRemoveAreIdempotent) {
  const std::string p = path("lock");
  auto lock = TryLockFile(p, 0s);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->Close());
  EXPECT_TRUE(lock->Close());
  EXPECT_TRUE(lock->Remove());  // closed: nothing happens
  EXPECT_TRUE(fs::exists(p));

  auto again = TryLockFile(p, 0s);
  ASSERT_TRUE(again);
  // Unlinks the file behind the lock's back, so that Remove meets a missing name while its
  // descriptor is still open.
  ASSERT_TRUE(fs::remove(p));
  EXPECT_TRUE(again->Remove());  // already gone: not an error
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(again->Close());
}

// A directory whose removals fail.
class failingRemoveDir final : public Dir {
 public:
  Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    return HostDir()->OpenFile(name, flags, perm);
  }
  Result<void> Remove(const std::string& name) override {
    // The error is not of the "does not exist" kind, which Lock::Remove would swallow, so it has
    // to reach the caller.
    return Fail(Error::WithDetail<std::error_code>("remove " + name + ": permission denied",
                                                   std::make_error_code(std::errc::permission_denied)));
  }
  Result<struct stat> Stat(const std::string& name) override { return HostDir()->Stat(name); }
};

TEST_F(FileLockTest, RemoveReportsARemovalErrorAndStillReleasesTheLock) {
  const std::string p = path("lock");
  auto lock = TryLockFileIn(std::make_shared<failingRemoveDir>(), p, 0s);
  ASSERT_TRUE(lock);
  auto r = lock->Remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remove " + p + ": permission denied");
  // Succeeds only if the descriptor was closed in spite of the failed removal.
  EXPECT_TRUE(TryLockFile(p, 0s));
}

// A directory whose Stat never matches the open file.
class replacedDir final : public Dir {
 public:
  Result<int> OpenFile(const std::string& name, int flags, mode_t perm) override {
    ++opens;
    return HostDir()->OpenFile(name, flags, perm);
  }
  Result<void> Remove(const std::string& name) override { return HostDir()->Remove(name); }
  // A failed Stat is treated like a replaced file, so no round can end with a lock.
  Result<struct stat> Stat(const std::string&) override {
    return Fail(Error::WithDetail<std::error_code>("stat: gone", std::make_error_code(std::errc::io_error)));
  }
  int opens = 0;
};

TEST_F(FileLockTest, AFileThatKeepsBeingReplacedEndsInTimeout) {
  auto dir = std::make_shared<replacedDir>();
  FakeClock clock;
  // The flock itself succeeds here and only the name check fails. With a zero timeout the deadline
  // has already been reached, so the call must end without a second round.
  auto fut = std::async(std::launch::async, [&] { return TryLockFileIn(dir, path("lock"), 0s, clock); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // A single open shows that the deadline was checked before trying again.
  EXPECT_EQ(dir->opens, 1);
}

}}  // namespace
}  // namespace quorvand::core::filelock
