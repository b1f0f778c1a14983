// The monitor command as an operator meets it: the real executable, a
// configuration in a temporary directory, signals from outside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/accounts.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Status code and body of GET http://127.0.0.1:port/path ("000" when
// nothing answers).
std::pair<std::string, std::string> get(int port, const std::string& path) {
  auto r = testsupport::HTTPGet(port, path);
  return {r.code, r.body};
}

// A minimal daemon configuration: everything to devnull, the HTTP server on
// a free loopback port, the data path in the temp dir.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + dataPath() +
                   "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) + "\n");
  }

  std::string dataPath() const { return (dir_.path() / "data").string(); }
  std::string confDir() const { return (dir_.path() / "conf").string(); }
  std::vector<std::string> monitor(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {Binary(), "monitor", "--conf", confDir()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Waits until the daemon answers /readyz with 200. Returns false when
  // it ended instead; *why is then its output (and its log file's).
  bool waitUntilReady(Process& p, std::string* why, const fs::path& logFile = {}) {
    // A bound in time, not in looks: a look no longer starts curl, which
    // took tens of milliseconds on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = p.Wait(0ms)) {
        *why = "exited with " + std::to_string(*st) + ":\n" + p.Out() + p.Err();
        if (!logFile.empty()) *why += slurp(logFile);
        return false;
      }
      if (get(port_, "/readyz").first == "200") return true;
      std::this_thread::sleep_for(10ms);
    }
    *why = "not ready in time:\n" + p.Out() + p.Err();
    return false;
  }

  // Starts a daemon and waits until it is ready.
#define START(p, ...)                                                       \
  do {                                                                      \
    std::string why;                                                        \
    ASSERT_TRUE(waitUntilReady(p, &why __VA_OPT__(, ) __VA_ARGS__)) << why; \
  } while (0)

  std::string instanceID() const {
    return testsupport::SQLiteText(dataPath() + "/db", "SELECT text FROM settings WHERE key = 'instanceID'");
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(MonitorTest, RunsAnswersHealthAndDrainsOnTerminate) {
  std::string firstID;
  for (int start = 0; start < 2; ++start) {
    Process p(monitor());
    START(p);
    auto health = get(port_, "/healthz");
    EXPECT_EQ(health.first, "200");
    EXPECT_EQ(health.second.rfind("ok", 0), 0u) << health.second;
    EXPECT_NE(get(port_, "/readyz").second.find("startup: ready"), std::string::npos);
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p.Err();
    EXPECT_NE(p.Out().find("received shutdown signal, draining inputs (terminated signal received)"), std::string::npos)
        << p.Out();
    EXPECT_NE(p.Out().find("All inputs are closed. Exiting."), std::string::npos) << p.Out();
    if (start == 0) firstID = instanceID();
    EXPECT_EQ(instanceID(), firstID);
  }
  EXPECT_EQ(firstID.size(), 26u) << firstID;
}

TEST_F(MonitorTest, SecondDaemonOnTheSameDataPathIsRefused) {
  Process first(monitor());
  START(first);
  // The kernel's lock table names the holder: an advisory FLOCK on the lock file.
  struct stat lock_file {};
  ASSERT_EQ(stat((dataPath() + "/lock").c_str(), &lock_file), 0);
  auto locks = testsupport::FlockLocks(first.pid(), lock_file.st_dev, lock_file.st_ino);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_NE(locks[0].find("FLOCK  ADVISORY  WRITE " + std::to_string(first.pid()) + " "), std::string::npos) << locks[0];

  std::string otherConf = (dir_.path() / "conf2").string();
  fs::create_directories(otherConf);
  std::string text = slurp(dir_.path() / "conf/quorvand.conf");
  text.replace(text.find(std::to_string(port_)), std::to_string(port_).size(), std::to_string(testsupport::FreePort()));
  dir_.Write("conf2/quorvand.conf", text);
  auto second = testsupport::Run({Binary(), "monitor", "--conf", otherConf});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      second.err.find("quorvand monitor: the data path " + dataPath() + " is locked by another quorvand instance"),
      std::string::npos)
      << second.err;

  first.Signal(SIGINT);
  auto status = first.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(first.Out().find("received shutdown signal, draining inputs (interrupt signal received)"),
            std::string::npos);
}

TEST_F(MonitorTest, LockHeldByAnotherProcessStopsTheStart) {
  fs::create_directories(dataPath());
  int fd = ::open((dataPath() + "/lock").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = testsupport::Run(monitor());
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR "), std::string::npos);
  EXPECT_NE(r.err.find("quorvand monitor: the data path " + dataPath() + " is locked by another quorvand instance"),
            std::string::npos)
      << r.err;
}

TEST_F(MonitorTest, LogFileInAMissingDirectoryFailsAtOnce) {
  auto r = testsupport::Run(monitor({"--log-file", "/nonexistent/x"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorvand monitor: --log-file: open /nonexistent/x: no such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");  // the daemon never started
  EXPECT_FALSE(fs::exists(dataPath()));
}

// A log file in a folder every account may write, with a file planted
// there: the daemon never starts, says which folder to fix, and the file
// keeps what it held and its mode.
TEST_F(MonitorTest, LogFileInAFolderOthersMayWriteIsRefused) {
  const fs::path shared = dir_.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  dir_.Write("shared/quorvand.log", "planted\n");
  ASSERT_EQ(::chmod((shared / "quorvand.log").c_str(), 0644), 0);
  auto r = testsupport::Run(monitor({"--log-file", (shared / "quorvand.log").string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quorvand monitor: --log-file: the folder " + shared.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is writable by every account"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFile(shared / "quorvand.log"), "planted\n");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "quorvand.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(dataPath()));
}

TEST_F(MonitorTest, LogFileFollowsARotation) {
  auto log = dir_.path() / "quorvand.log";
  dir_.Write("quorvand.log", "from before\n");
  Process p(monitor({"--log-file", log.string()}));
  START(p, log);
  EXPECT_EQ(p.Out(), "");  // everything goes to the file
  // Ready can come before the start-up lines reach the file.
  std::string before = slurp(log);
  for (int i = 0; i < 3000 && before.find("Build date = ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    before = slurp(log);
  }
  EXPECT_EQ(before.rfind("from before\n", 0), 0u);  // appended, not truncated
  EXPECT_NE(before.find("Build date = "), std::string::npos);

  fs::rename(log, dir_.path() / "quorvand.log.1");
  p.Signal(SIGHUP);
  // The reopen and the reload both take this SIGHUP, in no fixed order: the
  // reload's line may still land in the renamed file.
  bool reopened = false;
  for (int i = 0; i < 1000 && !reopened; ++i) {
    reopened = fs::exists(log);
    if (!reopened) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reopened) << slurp(dir_.path() / "quorvand.log.1");
  bool reloaded = false;
  for (int i = 0; i < 1000 && !reloaded; ++i) {
    reloaded = (slurp(log) + slurp(dir_.path() / "quorvand.log.1")).find("got SIGHUP, reloading configuration") !=
               std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reloaded);
  // The reopened log is made for the daemon's account alone.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(p.Wait(0ms));  // still running
  EXPECT_EQ(get(port_, "/healthz").first, "200");

  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(slurp(log).find("All inputs are closed. Exiting."), std::string::npos);
  EXPECT_EQ(slurp(dir_.path() / "quorvand.log.1").find("All inputs are closed. Exiting."), std::string::npos);
}

TEST_F(MonitorTest, LogFileThatCannotBeReopenedKeepsTheLogWhereItWas) {
  auto log = dir_.path() / "quorvand.log";
  Process p(monitor({"--log-file", log.string()}));
  START(p, log);
  fs::rename(log, dir_.path() / "quorvand.log.1");
  fs::create_directory(log);  // the path can no longer be opened for writing
  p.Signal(SIGHUP);
  const std::string warning = "the log file cannot be opened again; the log stays on the file it was on. open " +
                              log.string() + ": is a directory";
  bool warned = false;
  for (int i = 0; i < 1000 && !warned; ++i) {
    warned = slurp(dir_.path() / "quorvand.log.1").find(warning) != std::string::npos;
    if (!warned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(warned) << slurp(dir_.path() / "quorvand.log.1");
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(slurp(dir_.path() / "quorvand.log.1").find("All inputs are closed. Exiting."), std::string::npos);
}

// The log in a folder of root's that another account's group may write,
// as Ubuntu's root:syslog 0775 /var/log. After a rotation, a member of the
// group renames a root file of the folder (dpkg.log) under the log's name:
// the SIGHUP that follows leaves the log on the rotated file with a
// warning, and root's file keeps its content and mode. A later start is
// refused the same way.
TEST_F(MonitorTest, ARootFileMovedUnderTheLogsNameByTheFoldersGroupIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a member of another group renames root's file";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path varlog = dir_.path() / "varlog";
  fs::create_directory(varlog);
  ASSERT_EQ(::chown(varlog.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(varlog.c_str(), 0775), 0);
  const fs::path log = varlog / "quorvand.log";
  const fs::path dpkg = dir_.Write("varlog/dpkg.log", "root's own\n");
  ASSERT_EQ(::chmod(dpkg.c_str(), 0644), 0);
  Process p(monitor({"--log-file", log.string()}));
  START(p, log);
  fs::rename(log, varlog / "quorvand.log.1");
  ASSERT_EQ(testsupport::RunAs(65534, 65534, [&] { return ::rename(dpkg.c_str(), log.c_str()) == 0 ? 0 : errno; }), 0);
  p.Signal(SIGHUP);
  const std::string warning = "the log file cannot be opened again; the log stays on the file it was on. the log "
                              "file " + log.string() + " was not made by quorvand, and its folder " +
                              varlog.string() + " is writable by its group (gid 65534)";
  bool warned = false;
  for (int i = 0; i < 1000 && !warned; ++i) {
    warned = slurp(varlog / "quorvand.log.1").find(warning) != std::string::npos;
    if (!warned) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(warned) << slurp(varlog / "quorvand.log.1");
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(slurp(varlog / "quorvand.log.1").find("All inputs are closed. Exiting."), std::string::npos);
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(slurp(log), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    if (start == 1) break;
    auto r = testsupport::Run(monitor({"--log-file", log.string()}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quorvand monitor: --log-file: the log file " + log.string() + " was not made by quorvand"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(MonitorTest, HangupDuringStartUpAndUserSignalsDoNotEndTheDaemon) {
  Process p(monitor());
  // Signals that arrive after the command took them over and before the
  // daemon handles them are dropped.
  ASSERT_TRUE(p.WaitForOutput("Build date = ", 30s));
  p.Signal(SIGHUP);
  p.Signal(SIGUSR1);
  START(p);
  p.Signal(SIGUSR2);
  EXPECT_TRUE(p.WaitForOutput("Got signal: user defined signal 2", 30s)) << p.Out();
  EXPECT_FALSE(p.Wait(0ms));
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(MonitorTest, SignalsDuringTheDrainDoNotCutItShort) {
  Process p(monitor());
  START(p);
  p.Signal(SIGTERM);
  // A log rotation or a diagnostics request that comes while the daemon
  // drains must not end it before the drain is through.
  p.Signal(SIGHUP);
  p.Signal(SIGUSR1);
  p.Signal(SIGUSR2);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(p.Out().find("All inputs are closed. Exiting."), std::string::npos) << p.Out();
}

TEST_F(MonitorTest, HelpAndBadFlags) {
  auto help = testsupport::Run({Binary(), "monitor", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage: quorvand monitor [flags]\n  Start the quorvand daemon\n\nFlags:\n", 0), 0u)
      << help.err;
  size_t at = 0;
  for (const char* flag : {"-conf ", "-env-override ", "-environment ", "-log-file ", "-log-level "}) {
    size_t next = help.err.find(flag, at);
    EXPECT_NE(next, std::string::npos) << flag;
    at = next;
  }
  auto bad = testsupport::Run({Binary(), "monitor", "--no-such-flag"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Usage: quorvand monitor [flags]"), std::string::npos);
}

TEST_F(MonitorTest, LogLevelFlagWinsOverItsVariable) {
  // Both runs end early (the data path is locked); what they log before
  // shows the level in force.
  fs::create_directories(dataPath());
  int fd = ::open((dataPath() + "/lock").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  testsupport::RunOptions debugEnv;
  debugEnv.env = {{"QUORVAND_LOG_LEVEL", "debug"}};
  auto fromVariable = testsupport::Run(monitor(), debugEnv);
  auto fromFlag = testsupport::Run(monitor({"--log-level", "info"}), debugEnv);
  ::close(fd);
  EXPECT_EQ(fromVariable.status, 1);
  EXPECT_NE(fromVariable.out.find("DEBUG "), std::string::npos) << fromVariable.out;
  EXPECT_EQ(fromFlag.status, 1);
  EXPECT_EQ(fromFlag.out.find("DEBUG "), std::string::npos) << fromFlag.out;
}

}}  // namespace
}  // namespace quorvand::e2e
