/*
 * Runs the daemon search against a fake proc tree in a temporary directory, so that no real
 * process is looked up or signalled. The line parsers and message helpers are tested first on
 * plain text. The later tests share a fixture: SetUp lays down a tree with no lock holder and a
 * foreign PID 1, Holder adds processes and their lock lines, and View makes a procFS over that
 * tree with replaceable process operations. The tree has to be in place before a search, and
 * because each operation reads it afresh, a test can change it between two calls, or inside the
 * open hook, to play a race.
 */
#include "cmd/diag/procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/syserr.h"
#include "internal/version/build_record.h"
#include "tests/support/process.h"

namespace quorvand::cmd::diag {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(ParseFlockTest, TakesOnlyExclusiveWholeFileLocks) {
  auto got = parseFlock("1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1234);
  // The device halves are hexadecimal, so fd becomes 15 * 16 + 13 = 253, while the inode is read
  // as decimal.
  EXPECT_EQ(got->second, (lockID{253, 1, 5678}));
  // The first eight lines spoil the accepted one in one place each: class, mode, pid, device,
  // missing fields or the waiter's arrow. Pid 0 has to be refused although it is a number, because
  // it names no single process and kill takes it for the caller's own process group.
  for (const char* ignored : {
           "1: POSIX  ADVISORY  WRITE 1234 fd:01:5678 0 EOF",
           "1: FLOCK  ADVISORY  READ 1234 fd:01:5678 0 EOF",
           "1: FLOCK  ADVISORY  WRITE 0 fd:01:5678 0 EOF",
           "1: FLOCK  ADVISORY  WRITE x12 fd:01:5678 0 EOF",
           "1: FLOCK  ADVISORY  WRITE 1234 fd01:5678 0 EOF",
           "1: FLOCK  ADVISORY  WRITE 1234 fd:01",
           "1: -> FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF",
           "1: FLOCK ADVISORY",
           "",
       })
    EXPECT_FALSE(parseFlock(ignored)) << ignored;
  // The base is the caller's choice because the two sources differ: the fixture's lock lines write
  // a device as fd:01, its mountinfo writes the same one as 253:1.
  EXPECT_EQ(parseDevice("8:1", 10), (std::pair<uint32_t, uint32_t>{8, 1}));
  EXPECT_FALSE(parseDevice("81", 10));
  EXPECT_FALSE(parseDevice("8:x", 10));
}

TEST(DescribeTest, CutsLongCommandLines) {
  EXPECT_EQ(describe({"/usr/bin/sleep", "100"}), "/usr/bin/sleep 100");
  EXPECT_EQ(describe({}), "a process with no command line");
  std::string longArg(100, 'a');
  EXPECT_EQ(describe({longArg}), std::string(80, 'a') + "...");
  // The limit is inclusive: 80 bytes stay whole, and the dots come on top of the 80 bytes kept, so
  // a cut text is 83 bytes long.
  EXPECT_EQ(describe({std::string(80, 'b')}), std::string(80, 'b'));
}

TEST(PermissionHintTest, OnlyPermissionErrorsGetTheHint) {
  EXPECT_EQ(permissionHint(core::SysError("open", "/proc/1/fd", EACCES)).Message(),
            "open /proc/1/fd: permission denied (run diag as root, or as the user the daemon runs as)");
  EXPECT_EQ(permissionHint(core::SysError("open", "/x", ENOENT)).Message(), "open /x: no such file or directory");
}

// The pid View passes as this command's own. SetUp writes the same number to NStgid; a second
// number on that line would end every search at the namespace check.
constexpr int kSelf = 4000;

// A fake proc tree: this command as kSelf, PID 1, and lock holders whose
// descriptors point at a real lock file in a data directory.
class ProcTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "proc";
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    dir_.Write("data/lock", "");
    struct stat st {};
    ASSERT_EQ(::stat((data_ / "lock").c_str(), &st), 0);
    // LockLine prints this inode, so the fake lock table names the real file that the data path
    // leads to.
    ino_ = st.st_ino;
    Write("self/status", "Name:\tdiag\nNStgid:\t" + std::to_string(kSelf) + "\n");
    // Only the text of these links counts, their targets do not exist. The command and PID 1 must
    // show the same text here, or the search ends before a holder is looked at.
    Link("self/ns/pid", "pid:[4026531836]");
    Link("1/ns/pid", "pid:[4026531836]");
    Link("self/ns/mnt", "mnt:[4026531841]");
    Link("self/root", "/");
    // Whatever descriptor identify opens, its fdinfo names mount 42.
    for (int fd = 0; fd < 256; ++fd) Write("self/fdinfo/" + std::to_string(fd), "pos:\t0\nflags:\t0100000\nmnt_id:\t42\n");
    // Mount 42 is given device 253:1, which is the fd:01 of LockLine in decimal. If the two drift
    // apart, the lock file no longer matches its line in the table.
    Write("self/mountinfo", "41 1 0:5 / /proc rw - proc proc rw\n42 1 253:1 / / rw - ext4 /dev/mapper/root rw\n");
    // The length keeps the zero bytes inside the literal: 10 + 1 + 6 + 1 = 18. Without it the
    // string would end after /sbin/init and the splash argument would be lost.
    Write("1/cmdline", std::string("/sbin/init\0splash\0", 18));
    locks_.clear();
    Write("locks", "");
  }

  // Replaces a file that is already there, so a test can override what SetUp wrote. The text is
  // written by length because command lines contain zero bytes.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    FILE* f = std::fopen((root_ / rel).c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // An existing link is removed first, since create_symlink fails on a taken name. The removal
  // acts on the link itself, so replacing fd/3 leaves the real lock file alone.
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::remove(root_ / rel);
    fs::create_symlink(target, root_ / rel);
  }
  std::string LockLine(int pid) const {
    return "1: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " fd:01:" + std::to_string(ino_) + " 0 EOF";
  }
  // A process holding the data path's lock through descriptor 3.
  void Holder(int pid, const std::string& cmdline, const std::string& exe, bool holds = true) {
    std::string p = std::to_string(pid);
    Link(p + "/fd/3", (data_ / "lock").string());
    Link(p + "/fd/0", "/dev/null");
    // With holds false the process is still listed in the lock table and has the file open, but
    // its descriptor shows no lock.
    Write(p + "/fdinfo/3", "pos:\t0\nflags:\t02\nmnt_id:\t42\n" + (holds ? "lock:\t" + LockLine(pid) + "\n" : ""));
    Write(p + "/cmdline", cmdline);
    Link(p + "/exe", exe);
    Link(p + "/ns/mnt", "mnt:[4026531841]");
    Link(p + "/root", "/");
    Link(p + "/cwd", "/opt/agent");
    // Lines add up over calls, so several holders can be listed at once. A second call for the
    // same pid rewrites its entries but lists its lock twice.
    locks_ += LockLine(pid) + "\n";
    Write("locks", locks_);
  }
  // The default signal operation records into signalled_, so a view must not outlive the fixture.
  // The default kill fails the test, which makes every test that does not replace it also check
  // that no process is signalled by its pid.
  procFS View(OpenHandle open = {}, SignalHandle signal = {}, SignalPID kill = {}, int self = kSelf) {
    if (!open) open = [](const std::string&, int) -> core::Result<int> { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    if (!signal) signal = [this](int, int sig) -> core::Result<void> {
      signalled_.push_back(sig);
      return core::Ok();
    };
    if (!kill) kill = [](int, int) -> core::Result<void> {
      ADD_FAILURE() << "plain kill";
      return core::Ok();
    };
    return procFS(root_.string(), self, std::string(internal::version::kModulePath), open, signal, kill);
  }
  // Read from the real /proc, not the fake tree: the test executable carries this program's build
  // record, so an exe link to it passes the build check.
  static std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }
  // Ends each argument with a zero byte, as the kernel's cmdline does. Appending the literal "\0"
  // instead would add nothing, hence the one-character string.
  static std::string Cmd(std::initializer_list<std::string> args) {
    std::string out;
    for (const auto& a : args) out += a + std::string(1, '\0');
    return out;
  }

  TempDir dir_;
  fs::path root_, data_;
  ino_t ino_ = 0;
  std::string locks_;
  std::vector<int> signalled_;
};

TEST_F(ProcTreeTest, FindsAndSignalsTheHolderThroughItsHandle) {
  Holder(1234, Cmd({"/usr/bin/quorvand", "monitor", "--conf", "/etc/quorvand"}), Self());
  auto got = View().signalDaemon(data_.string(), SIGUSR1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, 1234);
  EXPECT_EQ(got->second, data_.string());
  EXPECT_EQ(signalled_, std::vector<int>{SIGUSR1});
}

// Pid 300 is passed over without a note because its descriptor shows no lock. Pid 500 does hold it
// and is no daemon, which ends this path although 700 would qualify; PID 1 is still tried and adds
// the second note.
TEST_F(ProcTreeTest, HoldersAreTriedInAscendingOrderAndTheFirstHolderDecides) {
  Holder(300, Cmd({"quorvand", "monitor"}), Self(), /*holds=*/false);  // listed, but its descriptor holds none
  Holder(500, Cmd({"/usr/bin/sleep", "100"}), "/bin/sleep");
  Holder(700, Cmd({"quorvand", "monitor"}), Self());  // never reached
  auto got = View().findDaemon(data_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cannot find the running quorvand daemon: pid 500, /usr/bin/sleep 100, holds " +
                                       (data_ / "lock").string() +
                                       " but is not a quorvand daemon; PID 1 is /sbin/init splash, not a quorvand daemon");
}

TEST_F(ProcTreeTest, HolderOfAnotherBuildOrWithoutRecordIsRefused) {
  TempDir bin;
  fs::path other = bin.path() / "other";
  // The copy differs from an accepted executable in its build record alone, so the refusal can
  // come from nothing else. The test needs objcopy on the search path.
  fs::copy_file(Self(), other);
  internal::version::BuildRecord rec{.Path = "example.org/other", .Settings = {}, .Deps = {}};
  auto note = bin.Write("note", internal::version::BuildRecordNote(rec));
  ASSERT_EQ(std::system(("objcopy --update-section .note.quorvand.build=" + note.string() + " " + other.string()).c_str()), 0);
  Holder(1234, Cmd({"quorvand", "monitor"}), other.string());
  auto got = View().findDaemon(data_.string());
  ASSERT_FALSE(got);
  std::string head = "cannot find the running quorvand daemon: pid 1234, quorvand monitor, holds " +
                     (data_ / "lock").string() + " but is not a quorvand build: ";
  EXPECT_EQ(got.error().Message(),
            head + "it was built from example.org/other; PID 1 is /sbin/init splash, not a quorvand daemon");

  Holder(1234, Cmd({"quorvand", "monitor"}), "/bin/true");
  got = View().findDaemon(data_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            head + "its executable carries no build information; PID 1 is /sbin/init splash, not a quorvand daemon");
}

TEST_F(ProcTreeTest, RelativeDataPathIsFoundThroughTheHoldersWorkingDirectory) {
  Write("4321/cmdline", Cmd({"quorvand", "monitor"}));
  Link("4321/exe", Self());
  Link("4321/cwd", "/opt/agent");
  Link("4321/ns/mnt", "mnt:[4026531841]");
  Link("4321/root", "/");
  // The link is the holder's working directory joined with data/lock, which is how a relative path
  // is recognised. Nothing needs to exist under /opt/agent, and inode 99 is invented.
  Link("4321/fd/5", "/opt/agent/data/lock");
  Write("4321/fdinfo/5", "lock:\t1: FLOCK  ADVISORY  WRITE 4321 fd:01:99 0 EOF\n");
  Write("locks", "1: FLOCK  ADVISORY  WRITE 4321 fd:01:99 0 EOF\n");
  auto v = View();
  auto got = v.findDaemon("data");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->pid, 4321);
  EXPECT_EQ(got->lock, (lockID{253, 1, 99}));
  EXPECT_EQ(got->lockPath, "");
  auto dir = v.dataDir(*got, "data");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "/opt/agent/data");

  // The daemon found earlier is kept while the tree changes under it. Its path means the same
  // directory to this command only if both share the mount namespace and the root, so dataDir
  // checks them on each call.
  Link("4321/ns/mnt", "mnt:[4026532000]");
  dir = v.dataDir(*got, "data");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "quorvand pid 4321 runs in another mount namespace: run diag where it runs (in its container)");
  // The namespace is put back first, so that the root directory is the only difference left to
  // report.
  Link("4321/ns/mnt", "mnt:[4026531841]");
  Link("4321/root", dir_.path().string());
  dir = v.dataDir(*got, "data");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "quorvand pid 4321 runs under another root directory: run diag where it runs");
}

// Opening the handle works and only sending through it fails, which must count as having no handle
// at all. The user then gets the kill command for the signal asked for, here USR2, in place of a
// signal by pid.
TEST_F(ProcTreeTest, WithoutAHandleOnlyPID1IsSignalled) {
  Holder(4321, Cmd({"quorvand", "monitor"}), Self());
  auto v = View(
      [](const std::string&, int) -> core::Result<int> { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
      [](int, int) -> core::Result<void> {
        return core::Fail(core::Error::WithDetail<std::error_code>("pidfd_send_signal: function not implemented",
                                                                   std::error_code(ENOSYS, std::generic_category())));
      });
  auto got = v.signalDaemon(data_.string(), SIGUSR2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "found the quorvand daemon, pid 4321, but cannot signal it safely: no pidfd (Linux 5.1 or later, not "
            "blocked by a seccomp profile, and run as root or the daemon's user): pidfd_send_signal: function not "
            "implemented; signal it yourself with `kill -USR2 4321`, and its archive appears in " +
                data_.string());
}

// No lock is listed, so PID 1 is accepted by its command line and executable. Falling back to its
// pid is sound because that number is not reused while its namespace lives.
TEST_F(ProcTreeTest, PID1IsTheLastResortAndSignalledByItsPid) {
  Write("1/cmdline", Cmd({"/quorvand", "monitor"}));
  Link("1/exe", Self());
  Link("1/ns/mnt", "mnt:[4026531841]");
  Link("1/root", "/");
  std::vector<std::pair<int, int>> killed;
  auto v = View([](const std::string&, int) -> core::Result<int> { return core::Fail(core::SysError("open", "x", EPERM)); },
                {}, [&killed](int pid, int sig) -> core::Result<void> {
                  killed.emplace_back(pid, sig);
                  return core::Ok();
                });
  // The added slashes must not show up in the directory returned.
  auto got = v.signalDaemon(data_.string() + "//", SIGUSR1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->first, 1);
  EXPECT_EQ(got->second, data_.string());
  EXPECT_EQ(killed, (std::vector<std::pair<int, int>>{{1, SIGUSR1}}));
}

TEST_F(ProcTreeTest, NotesOfAFailedSearch) {
  fs::remove(data_ / "lock");
  auto got = View().findDaemon(data_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cannot find the running quorvand daemon: no quorvand daemon holds the lock of data "
                                   "path " + data_.string() + "; PID 1 is /sbin/init splash, not a quorvand daemon");
  // NStgid changes together with the self pid given to View, so the search gets past the namespace
  // check and finds that PID 1 is the command itself.
  Write("self/status", "NStgid:\t1\n");
  got = View({}, {}, {}, 1).findDaemon(data_.string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().ends_with("; this command is PID 1")) << got.error().Message();
}

TEST_F(ProcTreeTest, AnotherPIDNamespaceEndsTheSearch) {
  // Two numbers mean the command sits in a nested PID namespace, so pids read from this tree are
  // not the ones it could signal. No holder or PID 1 note follows.
  Write("self/status", "NStgid:\t4000\t1\n");
  auto got = View().findDaemon(data_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cannot find the running quorvand daemon: " + root_.string() +
                                       " numbers processes in another PID namespace than this command's (this command "
                                       "is 4000, then 1 there)");
  // Without an NStgid line the namespace links of the command and PID 1 are compared instead.
  Write("self/status", "Name:\tdiag\n");
  Link("1/ns/pid", "pid:[4026532999]");
  got = View().findDaemon(data_.string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cannot find the running quorvand daemon: " + root_.string() +
                                       " numbers processes in another PID namespace than this command's "
                                       "(pid:[4026532999], not pid:[4026531836])");
}

// The open hook runs between the two searches, which makes it the place to play the race. Both
// holders are genuine daemons, so the changed pid alone has to stop the signal.
TEST_F(ProcTreeTest, APidThatChangesBetweenTheSearchesIsNotSignalled) {
  Holder(1234, Cmd({"quorvand", "monitor"}), Self());
  auto v = View([this](const std::string&, int) -> core::Result<int> {
    // The daemon exits and another takes the lock before the second search.
    fs::remove_all(root_ / "1234");
    locks_.clear();
    Holder(2345, Cmd({"quorvand", "monitor"}), Self());
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  });
  auto got = v.signalDaemon(data_.string(), SIGUSR1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the quorvand daemon (pid 1234) exited while diag looked it up: found pid 2345 this time");
  EXPECT_TRUE(signalled_.empty());
}

// ESRCH is not treated like a missing handle: the process is gone, so no kill command is suggested
// for a pid that may soon belong to another.
TEST_F(ProcTreeTest, AProcessGoneBeforeItsHandleIsNotSignalled) {
  Holder(1234, Cmd({"quorvand", "monitor"}), Self());
  auto v = View([](const std::string&, int) -> core::Result<int> {
    return core::Fail(core::Error::WithDetail<std::error_code>("pidfd_open: no such process",
                                                               std::error_code(ESRCH, std::generic_category())));
  });
  auto got = v.signalDaemon(data_.string(), SIGUSR1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the quorvand daemon (pid 1234) exited while diag looked it up");
}

}}  // namespace
}  // namespace quorvand::cmd::diag
