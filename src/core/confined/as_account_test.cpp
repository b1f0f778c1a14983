#include "core/confined/as_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// nobody: in its own group nogroup (65534) on Debian.
constexpr uid_t kUser = 65534;

// The calling thread's ids and effective capabilities, from the kernel.
struct threadCreds {
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  uint64_t capEff = 0;
  std::string groups;
};

threadCreds CredsOfThisThread() {
  threadCreds c;
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line.substr(line.find(':') + 1));
    unsigned long a = 0, b = 0, d = 0, e = 0;
    if (line.starts_with("Uid:") && (f >> a >> b >> d >> e)) c.fsuid = static_cast<uid_t>(e);
    if (line.starts_with("Gid:") && (f >> a >> b >> d >> e)) c.fsgid = static_cast<gid_t>(e);
    if (line.starts_with("CapEff:")) f >> std::hex >> c.capEff;
    if (line.starts_with("Groups:")) c.groups = line.substr(7);
  }
  return c;
}

// Capability bits (linux/capability.h).
constexpr uint64_t kDacOverride = 1ull << 1, kDacReadSearch = 1ull << 2, kFowner = 1ull << 3,
                   kSysPtrace = 1ull << 19, kSysAdmin = 1ull << 21;

class AsAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the identity of a second uid is taken";
    // Root's file that no one else may read, in a folder all may search.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_exec);
    secret_ = tmp_.Write("secret", "SECRET\n");
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
  }
  testsupport::TempDir tmp_;
  fs::path secret_;
};

TEST_F(AsAccountTest, RunsOnTheActorWithTheAccountsIdentityAndNoCapability) {
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  const Identity id{.Uid = kUser, .Gid = kUser, .Groups = {kUser, 4242}};
  threadCreds inside;
  int fd = -2, openErr = 0;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  ASSERT_EQ(RunAs(id, [&] {
              ranOn = std::this_thread::get_id();
              inside = CredsOfThisThread();
              fd = ::open(secret_.c_str(), O_RDONLY | O_CLOEXEC);
              openErr = errno;
            }),
            0);
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ(inside.fsuid, kUser);
  EXPECT_EQ(inside.fsgid, kUser);
  EXPECT_EQ(inside.capEff, 0u) << "no capability at all while acting as the account";
  EXPECT_NE(inside.groups.find("4242"), std::string::npos) << inside.groups;
  EXPECT_LT(fd, 0) << "root's 0600 file opened as the account";
  EXPECT_EQ(openErr, EACCES);
  if (fd >= 0) ::close(fd);
  // The caller's own identity is untouched, and the process dumpable as
  // before.
  const threadCreds after = CredsOfThisThread();
  EXPECT_EQ(after.fsuid, 0u);
  EXPECT_NE(after.capEff & kDacOverride, 0u);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), dumpable);
}

// Why capabilities are dropped as well: moving the file-system uid from 0
// makes the kernel drop the file capabilities (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH, CAP_FOWNER) from the thread's effective set, but
// not the others, which some files of /proc judge by (CAP_SYS_ADMIN,
// CAP_SYS_PTRACE).
TEST_F(AsAccountTest, TheFileSystemUidAloneDropsOnlyTheFileCapabilities) {
  if ((CredsOfThisThread().capEff & kSysAdmin) == 0) GTEST_SKIP() << "runs without CAP_SYS_ADMIN";
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  threadCreds inside;
  int fd = -2, openErr = 0;
  std::jthread t([&] {
    ::syscall(SYS_setfsuid, kUser);
    inside = CredsOfThisThread();
    fd = ::open(secret_.c_str(), O_RDONLY | O_CLOEXEC);
    openErr = errno;
  });
  t.join();
  (void)::prctl(PR_SET_DUMPABLE, dumpable);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(inside.fsuid, kUser);
  EXPECT_EQ(inside.capEff & (kDacOverride | kDacReadSearch | kFowner), 0u) << std::hex << inside.capEff;
  EXPECT_NE(inside.capEff & kSysAdmin, 0u) << std::hex << inside.capEff;
  EXPECT_EQ(inside.capEff & kSysPtrace, CredsOfThisThread().capEff & kSysPtrace);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(openErr, EACCES);
}

// One actor serves call after call, and is back to its own identity
// between them: a call for another account sees that account's identity
// alone, and a call for root's uid after an account's is root again.
TEST_F(AsAccountTest, OneActorServesEveryCallAndSwitchesBackBetweenThem) {
  // The kernel's thread ids: a std::thread::id may be handed again to a
  // thread started where an ended one was.
  std::vector<pid_t> tids;
  threadCreds asUser, asOther;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RunAs(Identity{.Uid = kUser, .Gid = kUser, .Groups = {kUser, 4242}}, [&] {
                tids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
                asUser = CredsOfThisThread();
              }),
              0);
    ASSERT_EQ(RunAs(Identity{.Uid = kUser - 1, .Gid = 4343, .Groups = {4343}}, [&] {
                tids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
                asOther = CredsOfThisThread();
              }),
              0);
  }
  EXPECT_EQ(std::count(tids.begin(), tids.end(), tids.front()), static_cast<long>(tids.size()))
      << "an actor per call: it did not switch back";
  EXPECT_EQ(asUser.fsuid, kUser);
  EXPECT_EQ(asOther.fsuid, kUser - 1);
  EXPECT_EQ(asOther.fsgid, 4343u);
  EXPECT_EQ(asOther.groups.find("4242"), std::string::npos) << "a group of the call before: " << asOther.groups;
}

// Callers from several threads at once: each call sees its own identity,
// never one of another call, and the actor stays the same.
TEST_F(AsAccountTest, CallsFromManyThreadsEachActAsTheirOwnAccount) {
  constexpr int kThreads = 4, kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      const uid_t uid = kUser - 1 - static_cast<uid_t>(t);
      const Identity id{.Uid = uid, .Gid = 5000u + static_cast<gid_t>(t), .Groups = {5000u + static_cast<gid_t>(t)}};
      for (int i = 0; i < kCalls; ++i) {
        threadCreds inside;
        if (RunAs(id, [&] { inside = CredsOfThisThread(); }) != 0 || inside.fsuid != uid ||
            inside.fsgid != id.Gid || inside.capEff != 0) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  callers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// Whatever stands in the way of acting refuses that one call, and the next
// one is served: no thread to start, a failure of the work.
TEST_F(AsAccountTest, NoThreadToStartOrAFailingWorkRefusesThatCallAlone) {
  const Identity id{.Uid = kUser, .Gid = kUser, .Groups = {kUser}};
  // The actor ended, and no thread to start another.
  FailActorStartsForTest(1);
  bool ran = false;
  EXPECT_EQ(RunAs(id, [&] { ran = true; }), EAGAIN);
  EXPECT_FALSE(ran);
  // The work throws: refused, the actor serves on.
  EXPECT_EQ(RunAs(id, [] { throw std::runtime_error("work failed"); }), ECANCELED);
  threadCreds inside;
  EXPECT_EQ(RunAs(id, [&] { inside = CredsOfThisThread(); }), 0);
  EXPECT_EQ(inside.fsuid, kUser);
  EXPECT_EQ(inside.capEff, 0u);
}

// An actor that cannot take its own identity back is never used again: the
// next call runs on a new one with every capability to switch.
TEST_F(AsAccountTest, AnActorThatCannotSwitchBackIsReplaced) {
  const Identity id{.Uid = kUser, .Gid = kUser, .Groups = {kUser}};
  pid_t broken = 0, next = 0;
  ASSERT_EQ(RunAs(id, [&] {
              broken = static_cast<pid_t>(::syscall(SYS_gettid));
              // Nothing left to switch back with.
              __user_cap_header_struct head{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
              __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
              ASSERT_EQ(::syscall(SYS_capset, &head, none), 0);
            }),
            0);
  threadCreds inside;
  int fd = -2;
  ASSERT_EQ(RunAs(Identity{.Uid = 0, .Gid = 0, .Groups = {0}}, [&] {
              next = static_cast<pid_t>(::syscall(SYS_gettid));
              inside = CredsOfThisThread();
              fd = ::open(secret_.c_str(), O_RDONLY | O_CLOEXEC);
            }),
            0);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(broken, next);
  EXPECT_EQ(inside.fsuid, 0u);
  EXPECT_GE(fd, 0) << "root's own file, as root on the new actor";
}

TEST_F(AsAccountTest, AccessAsIsTheKernelsAnswerForTheAccount) {
  const Identity id = IdentityOf(kUser, kUser);
  EXPECT_EQ(AccessAs(id, AT_FDCWD, secret_.string(), R_OK), EACCES);
  EXPECT_EQ(AccessAs(id, AT_FDCWD, tmp_.path().string(), X_OK), 0);
  EXPECT_EQ(AccessAs(id, AT_FDCWD, tmp_.path().string(), R_OK), EACCES);
  ASSERT_EQ(::chown(secret_.c_str(), kUser, kUser), 0);
  EXPECT_EQ(AccessAs(id, AT_FDCWD, secret_.string(), R_OK), 0);
  // Through a descriptor, as a handle alone.
  const int fd = ::open(secret_.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(AccessAs(id, fd, "", R_OK), 0);
  EXPECT_EQ(AccessAs(IdentityOf(kUser + 1, kUser + 1), fd, "", R_OK), EACCES);
  ::close(fd);
}

TEST(IdentityOfTest, AUidWithoutPasswordEntryActsWithTheGroupGiven) {
  constexpr uid_t kPod = 54321;
  if (::getpwuid(kPod) != nullptr) GTEST_SKIP() << "uid " << kPod << " has a password entry here";
  const Identity id = IdentityOf(kPod, 777);
  EXPECT_EQ(id.Uid, kPod);
  EXPECT_EQ(id.Gid, 777u);
  EXPECT_EQ(id.Groups, std::vector<gid_t>{777});
}

TEST(IdentityOfTest, AnAccountActsWithItsPrimaryAndSupplementaryGroups) {
  const struct passwd* pw = ::getpwuid(0);
  if (pw == nullptr) GTEST_SKIP() << "root has no password entry here";
  const Identity id = IdentityOf(0, 12345);
  EXPECT_EQ(id.Gid, pw->pw_gid);
  EXPECT_NE(std::find(id.Groups.begin(), id.Groups.end(), pw->pw_gid), id.Groups.end());
  EXPECT_EQ(std::find(id.Groups.begin(), id.Groups.end(), 12345u), id.Groups.end());
}

// A gate a call waits at until opened: what a file system that never
// answers does to the thread that asked it. Shared with the call, which
// may outlive the test's frame.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Waits (a generous while) until the threads given up on have all returned.
bool noneHung() {
  for (int i = 0; i < 3000 && HungActorsForTest() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return HungActorsForTest() == 0;
}

// A call that does not return is given up on after the bound: its caller is
// answered, other accounts are served at once by a new actor, the same
// account holds at most a couple of threads (then waits its turn), and the
// thread given up on finishes its call on what it shares once let go.
TEST_F(AsAccountTest, ACallThatDoesNotReturnIsGivenUpOnAndTheOthersAreServed) {
  ASSERT_TRUE(noneHung());
  const Identity id{.Uid = kUser, .Gid = kUser, .Groups = {kUser}};
  const Identity other{.Uid = kUser - 1, .Gid = kUser - 1, .Groups = {kUser - 1}};
  auto g = std::make_shared<gate>();
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto hang = [g, finished] {
    g->wait();
    ++*finished;
  };
  EXPECT_EQ(RunAs(id, hang), ETIMEDOUT);
  EXPECT_EQ(HungActorsForTest(), 1);
  threadCreds inside;
  EXPECT_EQ(RunAs(other, [&] { inside = CredsOfThisThread(); }), 0);
  EXPECT_EQ(inside.fsuid, kUser - 1);
  // The account itself is served too, until it holds the most hung threads
  // an account may hold: then it waits its turn, refused at once.
  EXPECT_EQ(RunAs(id, [&] { inside = CredsOfThisThread(); }), 0);
  EXPECT_EQ(inside.fsuid, kUser);
  for (int i = 1; i < kMostHungPerAccount; ++i) EXPECT_EQ(RunAs(id, hang), ETIMEDOUT);
  EXPECT_EQ(HungActorsForTest(), kMostHungPerAccount);
  bool ran = false;
  EXPECT_EQ(RunAs(id, [&] { ran = true; }), EBUSY);
  EXPECT_FALSE(ran);
  EXPECT_EQ(RunAs(other, [&] { ran = true; }), 0);
  EXPECT_TRUE(ran);
  // Let go: the calls end on the state they own, and the account is served
  // again.
  g->release();
  ASSERT_TRUE(noneHung());
  EXPECT_EQ(finished->load(), kMostHungPerAccount);
  EXPECT_EQ(RunAs(id, [&] { inside = CredsOfThisThread(); }), 0);
  EXPECT_EQ(inside.fsuid, kUser);
}

// A call that reports its progress (a folder's links, one by one) runs past
// the bound as long as no single step takes it.
TEST_F(AsAccountTest, ACallThatReportsProgressRunsPastTheBound) {
  ASSERT_TRUE(noneHung());
  const Identity id{.Uid = kUser, .Gid = kUser, .Groups = {kUser}};
  const int steps = 2 * kGiveUpMs / 100 + 2;
  int done = 0;
  EXPECT_EQ(RunAs(id,
                  [&] {
                    for (int i = 0; i < steps; ++i) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      ++done;
                      NoteProgress();
                    }
                  }),
            0);
  EXPECT_EQ(done, steps);
  EXPECT_EQ(HungActorsForTest(), 0);
}

// The cap on threads given up on bounds threads, not the service of other
// accounts: while the shared part is full, an account that holds some waits
// its turn and one that holds none is served; such accounts may each leave
// a thread past the shared part, up to the most in all, past which no
// actor is started (EAGAIN) until one returns.
TEST_F(AsAccountTest, AFullSharedPartServesAccountsThatHoldNoneAndBoundsTheThreads) {
  ASSERT_TRUE(noneHung());
  auto g = std::make_shared<gate>();
  auto hang = [g] { g->wait(); };
  auto idOf = [](uid_t uid) { return Identity{.Uid = uid, .Gid = uid, .Groups = {uid}}; };
  constexpr int kAccounts = kMostHung / kMostHungPerAccount;
  for (int a = 0; a < kAccounts; ++a) {
    for (int i = 0; i < kMostHungPerAccount; ++i) EXPECT_EQ(RunAs(idOf(71000 + a), hang), ETIMEDOUT);
  }
  ASSERT_EQ(HungActorsForTest(), kMostHung);
  bool ran = false;
  EXPECT_EQ(RunAs(idOf(71000), [&] { ran = true; }), EBUSY);
  EXPECT_FALSE(ran);
  threadCreds inside;
  EXPECT_EQ(RunAs(idOf(72000), [&] { inside = CredsOfThisThread(); }), 0);
  EXPECT_EQ(inside.fsuid, 72000u);
  // Accounts that hold none, each leaving one: up to the most in all.
  for (int a = 0; HungActorsForTest() < kMostHungInAll; ++a) {
    ASSERT_LT(a, kMostHungInAll);
    EXPECT_EQ(RunAs(idOf(73000 + a), hang), ETIMEDOUT);
    // The account now holds one: it waits its turn.
    EXPECT_EQ(RunAs(idOf(73000 + a), [&] { ran = true; }), EBUSY);
  }
  EXPECT_EQ(HungActorsForTest(), kMostHungInAll);
  EXPECT_EQ(RunAs(idOf(74000), [&] { ran = true; }), EAGAIN);
  EXPECT_FALSE(ran);
  g->release();
  ASSERT_TRUE(noneHung());
  EXPECT_EQ(RunAs(idOf(71000), [&] { ran = true; }), 0);
  EXPECT_TRUE(ran);
}

// A call given a longer bound (a name given up on before) runs to its end
// within it, and a step's bound set by NoteProgress holds for that step.
TEST_F(AsAccountTest, ALongerBoundLetsASlowCallEnd) {
  ASSERT_TRUE(noneHung());
  const Identity id{.Uid = kUser, .Gid = kUser, .Groups = {kUser}};
  const auto slow = std::chrono::milliseconds(kGiveUpMs * 3 / 2);
  bool done = false;
  EXPECT_EQ(RunAs(id, [&] {
              std::this_thread::sleep_for(slow);
              done = true;
            },
                  kGiveUpMs * 4),
            0);
  EXPECT_TRUE(done);
  done = false;
  EXPECT_EQ(RunAs(id, [&] {
              NoteProgress(kGiveUpMs * 4);
              std::this_thread::sleep_for(slow);
              done = true;
            }),
            0);
  EXPECT_TRUE(done);
  EXPECT_EQ(HungActorsForTest(), 0);
}

// Sub-uid ranges: a user's by name or number; what does not parse is left
// out.
TEST(SubUidsTest, ParsesTheRangesOfUsers) {
  auto userOf = [](const std::string& name) -> std::optional<uid_t> {
    if (name == "alice") return 1000;
    return std::nullopt;
  };
  const auto got = ParseSubUids(
      "alice:100000:65536\n"
      "1001:165536:65536\n"
      "# a comment:1:2\n"
      "nobody-known:231072:65536\n"
      "bob:x:65536\n"
      "carol:300000:0\n"
      "dave:400000\n"
      "1002:500000:10:extra\n"
      "\n"
      "1003:600000:65536",
      userOf);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Owner, 1000u);
  EXPECT_EQ(got[0].First, 100000u);
  EXPECT_EQ(got[0].Count, 65536u);
  EXPECT_EQ(got[1].Owner, 1001u);
  EXPECT_EQ(got[2].Owner, 1003u);
}

// A sub-uid is counted as the user who owns it; every other uid as itself.
TEST(SubUidsTest, ASubUidIsItsOwnersAccount) {
  testsupport::TempDir tmp;
  tmp.Write("subuid", "1001:165536:65536\n");
  SetSubUidFileForTest((tmp.path() / "subuid").string());
  EXPECT_EQ(AccountOf(165536), 1001u);
  EXPECT_EQ(AccountOf(165536 + 65535), 1001u);
  EXPECT_EQ(AccountOf(165536 + 65536), 165536u + 65536u);
  EXPECT_EQ(AccountOf(1001), 1001u);
  EXPECT_EQ(AccountOf(42), 42u);
  SetSubUidFileForTest("");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::confined
