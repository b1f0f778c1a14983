#include "internal/daemon/datapath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;
using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

configuration::GeneralConfig general(const fs::path& dataPath) {
  configuration::GeneralConfig g;
  g.DataPath = dataPath.string();
  return g;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DataPathTest, NormalInstanceCreatesOneLevel) {
  TempDir dir;
  auto path = dir.path() / "data";
  ASSERT_TRUE(waitForDataPath(path.string(), false));
  EXPECT_TRUE(fs::is_directory(path));

  auto deep = dir.path() / "missing" / "data";
  auto r = waitForDataPath(deep.string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not access data path. mkdir " + deep.string() + ": no such file or directory");
}

TEST(DataPathTest, AddonWaitsForTheDataPathAndGivesUpAfterThreeHundredTries) {
  TempDir dir;
  auto path = dir.path() / "data";
  core::FakeClock clock;
  core::Context ctx = core::WithClock(core::Background(), clock);
  auto waiting = std::async(std::launch::async, [&] { return waitForDataPath(path.string(), true, ctx); });
  int waits = 0;
  while (waiting.wait_for(0ms) != std::future_status::ready) {
    if (clock.BlockUntilWaiters(1, 20ms)) {
      clock.Advance(100ms);
      ++waits;
    }
  }
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not access data path");
  EXPECT_GE(waits, 299);
  EXPECT_FALSE(fs::exists(path));  // an addon never creates it

  // Created by the DaemonSet instance while the addon waits.
  waiting = std::async(std::launch::async, [&] { return waitForDataPath(path.string(), true, ctx); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(100ms);
  fs::create_directory(path);
  while (waiting.wait_for(0ms) != std::future_status::ready) {
    if (clock.BlockUntilWaiters(1, 20ms)) clock.Advance(100ms);
  }
  EXPECT_TRUE(waiting.get());
}

TEST(DataPathTest, ExistingFileOfAnyKindIsAccepted) {
  TempDir dir;
  auto f = dir.Write("file", "x");
  EXPECT_TRUE(waitForDataPath(f.string(), true));
}

TEST(DataPathTest, SecondLockHolderIsRefusedAndNoLockWhenDisabled) {
  TempDir dir;
  auto g = general(dir.path());
  auto first = lockDataPath(g);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  // A second process: flock locks are per open file, so another process sees
  // the lock as held.
  pid_t pid = fork();
  if (pid == 0) {
    auto second = lockDataPath(g);
    bool ok = !second && second.error().Message() ==
                             "the data path " + g.DataPath + " is locked by another quorvand instance";
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  g.DataPathLock = false;
  auto none = lockDataPath(g);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  g.DataPathLock.reset();
  g.Addon = true;
  auto addon = lockDataPath(g);
  ASSERT_TRUE(addon);
  EXPECT_FALSE(addon->has_value());

  (**first)();
  EXPECT_TRUE(fs::exists(dir.path() / "lock"));
}

TEST(DataPathTest, PidFileOnlyOnMacOS) {
  TempDir dir;
  auto cleanup = writePIDFile("linux", dir.path().string());
  EXPECT_FALSE(fs::exists(dir.path() / "quorvand.pid"));
  cleanup();

  auto macos = writePIDFile("macos", dir.path().string());
  EXPECT_EQ(slurp(dir.path() / "quorvand.pid"), std::to_string(getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "quorvand.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "quorvand.pid");
  macos();
  EXPECT_FALSE(fs::exists(dir.path() / "quorvand.pid"));
}

TEST(DataPathTest, CrashFileOfACrashedRunIsKept) {
  TempDir dir;
  dir.Write("crash.txt", "panic: boom\n");
  LogCapture cap;
  configureCrashOutput(dir.path().string(), false);
  EXPECT_EQ(slurp(dir.path() / "crash-previous.txt"), "panic: boom\n");
  EXPECT_EQ(slurp(dir.path() / "crash.txt"), "");
  EXPECT_EQ(cap.Count("WARN", "previous run left a crash trace; kept as crash-previous.txt for the next diag"), 1);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "crash.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A clean run leaves an empty file: nothing is rotated.
  configureCrashOutput(dir.path().string(), false);
  EXPECT_EQ(slurp(dir.path() / "crash-previous.txt"), "panic: boom\n");
  EXPECT_EQ(cap.Count("previous run left"), 1);
}

TEST(DataPathTest, AddonUsesItsOwnCrashFiles) {
  TempDir dir;
  dir.Write("crash.txt", "daemonset crash\n");
  LogCapture cap;
  configureCrashOutput(dir.path().string(), true);
  EXPECT_EQ(slurp(dir.path() / "crash.txt"), "daemonset crash\n");
  EXPECT_FALSE(fs::exists(dir.path() / "crash-previous.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "crash-addon.txt"));
}

TEST(DataPathTest, FatalSignalWritesTheCrashFile) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    configureCrashOutput(dir.path().string(), false);
    abort();
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st));
  const std::string crash = slurp(dir.path() / "crash.txt");
  EXPECT_EQ(crash.rfind("fatal signal SIGABRT (6)\n", 0), 0u) << crash;
  // Then the faulting thread's stack, one return address a line, through
  // the signal frame down to abort's caller and beyond.
  size_t frames = 0;
  for (size_t at = crash.find("[0x"); at != std::string::npos; at = crash.find("[0x", at + 1)) ++frames;
  EXPECT_GE(frames, 4u) << crash;
}

}}  // namespace
}  // namespace quorvand::internal::daemon
