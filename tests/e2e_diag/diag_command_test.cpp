// The diag command as an operator runs it: the real executable against a
// real daemon whose configuration lies in a temporary directory, and
// against wrong holders of the data path's lock, each a real process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "internal/version/build_record.h"
#include "tests/e2e_diag/diag_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::ReadFile;

using testsupport::RunResult;
using testsupport::TempDir;
namespace fs = std::filesystem;

// A configuration directory naming a data path, both in a temp dir.
class DiagCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    conf_ = dir_.path() / "conf";
    port_ = testsupport::FreePort();
    dir_.Write("conf/quorvand.conf", "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + data_.string() +
                                         "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" +
                                         std::to_string(port_) + "\n");
  }

  // Starts the daemon (through `prefix`, e.g. a privilege drop) and waits
  // until it is ready.
  std::unique_ptr<Process> StartDaemon(std::vector<std::string> prefix = {}, std::string binary = Binary()) {
    prefix.insert(prefix.end(), {binary, "monitor", "--conf", conf_.string()});
    auto p = std::make_unique<Process>(prefix);
    EXPECT_TRUE(WaitReady(*p, port_)) << p->Out() << p->Err();
    return p;
  }

  RunResult Diag(std::vector<std::string> flags, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {Binary(), "diag", "--conf", conf_.string()});
    argv.insert(argv.end(), flags.begin(), flags.end());
    return testsupport::Run(argv, {.env = {}, .unset_env = {"QUORVAND_LOG_LEVEL"}, .input = std::nullopt, .timeout = 120s});
  }

  TempDir dir_;
  fs::path data_, conf_;
  int port_ = 0;
};

TEST_F(DiagCommandTest, ReportsStreamsAndTimesOut) {
  auto daemon = StartDaemon();
  // An archive begun before the command started is never taken.
  std::ofstream(data_ / "diag-1000000000000000000.tar.gz") << "old";

  RunResult r = Diag({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m,
                               std::regex("collecting from quorvand pid " + std::to_string(daemon->pid()) +
                                          " \\(can take few minutes\\)\\.\\.\\.\\.*\n\n\ncollected diag (.*)\n")))
      << r.err;
  fs::path got = m[1].str();
  EXPECT_EQ(got.parent_path(), data_);
  EXPECT_NE(got.filename(), "diag-1000000000000000000.tar.gz");
  EXPECT_NE(testsupport::Shell("tar tzf '" + got.string() + "' | head -1"), "");

  r = Diag({"--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(std::regex_match(r.err, m, std::regex("\n\ncollected diag (.*)\n"))) << r.err;

  // --stream --keep: the bytes on standard output are the file's.
  size_t before = Archives(data_).size();
  r = Diag({"--stream", "--keep", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto now = Archives(data_);
  ASSERT_EQ(now.size(), before + 1);
  EXPECT_EQ(r.out, ReadFile(now.back()));

  // --stream alone removes it afterwards.
  r = Diag({"--stream", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Archives(data_).size(), before + 1);
  auto streamed = dir_.Write("streamed.tar.gz", r.out);
  EXPECT_NE(testsupport::Shell("tar tzf '" + streamed.string() + "'").find("info.txt"), std::string::npos);

  r = Diag({"--timeout-seconds", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "collecting from quorvand pid " + std::to_string(daemon->pid()) +
                       " (can take few minutes)...\ntimed out waiting for diag in " + data_.string() + "\n");

  // A signal subscription holds one signal and drops what arrives while it
  // is full, so the profiles request must wait until the daemon has taken
  // the request above: the fifth of its kind.
  const std::string usr1 = "Got signal: user defined signal 1";
  bool taken = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !taken && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    const std::string said = daemon->Out() + daemon->Err();
    size_t count = 0;
    for (size_t at = said.find(usr1); at != std::string::npos; at = said.find(usr1, at + 1)) ++count;
    taken = count >= 5;
  }
  ASSERT_TRUE(taken) << daemon->Out() << daemon->Err();
  r = Diag({"--include-performance-profiles", "--timeout-seconds", "0"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(daemon->WaitForOutput("Got signal: user defined signal 2", 60s))
      << "diag said: " << r.err << "\ndaemon said: " << daemon->Out() << daemon->Err();

  daemon->Signal(SIGTERM);
  auto st = daemon->Wait(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
}

TEST_F(DiagCommandTest, AConfigurationThatDoesNotLoadEndsTheCommand) {
  dir_.Write("conf/quorvand.conf", "[general]\nlogLevel = poisoned\n");
  RunResult r = Diag({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quorvand diag: failed to read conf, which names the data path of the daemon diag looks for. "),
            std::string::npos)
      << r.err;
}

TEST_F(DiagCommandTest, AnotherProgramHoldingTheLockIsNotTheDaemon) {
  fs::create_directories(data_);
  std::string lock = (data_ / "lock").string();
  Process holder({"/usr/bin/flock", lock, "sleep", "100"});
  // Wait until the lock is taken.
  for (int i = 0; i < 6000; ++i) {
    if (testsupport::Run({"/usr/bin/flock", "-n", lock, "true"}).status != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  RunResult r = Diag({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string want = "quorvand diag: cannot find the running quorvand daemon: pid " + std::to_string(holder.pid()) +
                     ", /usr/bin/flock " + lock + " sleep 100, holds " + lock +
                     " but is not a quorvand daemon; PID 1 is ";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST_F(DiagCommandTest, AnotherBuildHoldingTheLockIsNotTheDaemon) {
  fs::path other = dir_.path() / "other-quorvand";
  fs::copy_file(Binary(), other);
  internal::version::BuildRecord rec{.Path = "example.org/not-quorvand", .Settings = {}, .Deps = {}};
  auto note = dir_.Write("note", internal::version::BuildRecordNote(rec));
  ASSERT_EQ(testsupport::Shell("objcopy --update-section .note.quorvand.build=" + note.string() + " " +
                               other.string() + " && echo ok"),
            "ok");
  {
    auto daemon = StartDaemon({}, other.string());
    RunResult r = Diag({});
    EXPECT_EQ(r.status, 1);
    // The command line is shown cut at 80 bytes.
    std::string cmd = other.string() + " monitor --conf " + conf_.string();
    if (cmd.size() > 80) cmd = cmd.substr(0, 80) + "...";
    EXPECT_NE(r.err.find("cannot find the running quorvand daemon: pid " + std::to_string(daemon->pid()) + ", " + cmd +
                         ", holds " + (data_ / "lock").string() +
                         " but is not a quorvand build: it was built from example.org/not-quorvand; PID 1 is "),
              std::string::npos)
        << r.err;
    daemon->Signal(SIGTERM);
    ASSERT_TRUE(daemon->Wait(60s));
  }
  ASSERT_EQ(testsupport::Shell("objcopy --remove-section .note.quorvand.build " + other.string() + " && echo ok"), "ok");
  auto daemon = StartDaemon({}, other.string());
  RunResult r = Diag({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(", holds " + (data_ / "lock").string() +
                       " but is not a quorvand build: its executable carries no build information; PID 1 is "),
            std::string::npos)
      << r.err;
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->Wait(60s));
}

TEST_F(DiagCommandTest, RunAsPID1OfANewPIDNamespace) {
  if (testsupport::Run({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "true"}).status != 0)
    GTEST_SKIP() << "this machine does not allow a new PID namespace";
  RunResult r = Diag({}, {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("; this command is PID 1\n")) << r.err;
}

// Names that an account able to write into the data path plants where
// diag looks, named after the daemon's archives and sorting after them: a
// link to a file that account may not read, and a file of its own. Neither
// is streamed nor removed; each is named; the daemon's own archive is
// streamed.
TEST_F(DiagCommandTest, StreamsOnlyTheDaemonsOwnArchive) {
  auto daemon = StartDaemon();
  const std::string secret = "root-only secret\n";
  auto secretFile = dir_.Write("secret", secret);
  ASSERT_EQ(::chmod(secretFile.c_str(), 0600), 0);
  const std::string link = "diag-2000000000000000000.tar.gz";
  fs::create_symlink(secretFile, data_ / link);
  std::vector<std::string> planted = {link};
  const std::string foreign = "diag-2000000000000000001.tar.gz";
  if (::geteuid() == 0) {
    auto f = dir_.Write("data/" + foreign, "another account's file");
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    planted.push_back(foreign);
  } else {
    std::cout << "[  SKIPPED ] the row of a file of another account: needs root to give it away\n";
  }

  RunResult r = Diag({"--stream", "--keep", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find("another account"), std::string::npos);
  auto streamed = dir_.Write("streamed.tar.gz", r.out);
  EXPECT_NE(testsupport::Shell("tar tzf '" + streamed.string() + "'").find("info.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skipping " + (data_ / link).string() + ": a symbolic link"), std::string::npos) << r.err;
  if (planted.size() > 1) {
    EXPECT_NE(r.err.find("skipping " + (data_ / foreign).string() + ": owned by uid 65534"), std::string::npos)
        << r.err;
  }
  for (const auto& n : planted) EXPECT_TRUE(fs::exists(fs::symlink_status(data_ / n))) << n;
  EXPECT_EQ(ReadFile(secretFile), secret);

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->Wait(60s));
}

// A FIFO planted under a name of the data path (crash.txt, the previous
// crash file, an archive's name) holds nothing up: the start, `diag`, a
// SIGUSR1 archive and the stop each end within their bounds, and the FIFO
// is named where it is refused. Each bound is far above what the step
// takes; a daemon that opens the FIFO waits on it for ever.
TEST_F(DiagCommandTest, AFIFOInTheDataPathHoldsNothingUp) {
  struct row {
    const char* name;
    const char* said;  // where the FIFO is named: the daemon's log, or diag's error output
    bool byDiag;
  };
  for (const row& c : {row{"crash.txt", " is a FIFO, not a regular file", false},
                       row{"crash-previous.txt", " is a FIFO, not a regular file", false},
                       row{"diag-2.tar.gz", ": not a regular file", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directory(data_);
    ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((data_ / c.name).c_str(), 0600), 0);
    Process daemon({Binary(), "monitor", "--conf", conf_.string()});
    ASSERT_TRUE(WaitReady(daemon, port_)) << daemon.Out() << daemon.Err();

    RunResult r = Diag({"--timeout-seconds", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("collected diag " + data_.string() + "/diag-"), std::string::npos) << r.err;
    daemon.Signal(SIGUSR1);
    EXPECT_TRUE(daemon.WaitForOutput("created diag file", 60s)) << daemon.Err();
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         Archives(data_).size() < 2 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Archives(data_).size(), 2u) << daemon.Err();

    daemon.Signal(SIGTERM);
    auto status = daemon.Wait(60s);
    ASSERT_TRUE(status) << "the stop did not end: " << daemon.Err();
    EXPECT_EQ(*status, 0) << daemon.Err();
    const std::string said = c.byDiag ? r.err : daemon.Out() + daemon.Err();
    EXPECT_NE(said.find((data_ / c.name).string() + c.said), std::string::npos) << said;
    EXPECT_TRUE(fs::is_fifo(data_ / c.name));
  }
}

// The daemon as one unprivileged user and diag as another: the holder's
// descriptors cannot be looked into.
TEST_F(DiagCommandTest, AnotherUsersDaemonCannotBeLookedInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the two users";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(data_);
  ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
  // Readable by the other user, so that it can tell which file the lock is.
  dir_.Write("data/lock", "");
  ASSERT_EQ(::chown((data_ / "lock").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((data_ / "lock").c_str(), 0644), 0);
  auto daemon = StartDaemon({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The daemon makes its folder and files its own alone at start: opened
  // again for the other user, as an operator would.
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data_ / "lock").c_str(), 0644), 0);
  // The daemon's pid is setpriv's: it executes the daemon in place.
  RunResult r = Diag({}, {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot look into the lock holders " + std::to_string(daemon->pid()) +
                       ": permission denied (run diag as root, or as the user the daemon runs as)"),
            std::string::npos)
      << r.err;
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->Wait(60s));
}

}}  // namespace
}  // namespace quorvand::e2e
