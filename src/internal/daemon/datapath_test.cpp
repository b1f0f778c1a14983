#include "internal/daemon/datapath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <iostream>

#include <fmt/format.h>
#include <future>

#include "internal/daemon/startup.h"
#include "core/owner_words.h"
#include "tests/support/accounts.h"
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

// The data folder as the daemon holds it.
std::shared_ptr<const DataFolder> held(const fs::path& path) {
  auto folder = DataFolder::Open(path.string());
  EXPECT_TRUE(folder) << folder.error().Message();
  return folder ? *folder : nullptr;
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

// A file, or a link to a folder, in place of the data path is not the
// folder the daemon checks and keeps its state in.
TEST(DataPathTest, AFileOrALinkInPlaceOfTheFolderIsRefused) {
  TempDir dir;
  auto f = dir.Write("file", "x");
  for (bool addon : {true, false}) {
    auto r = waitForDataPath(f.string(), addon);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "the data path " + f.string() + " is not a folder; name a folder in [general] dataPath");
  }
  fs::create_directory(dir.path() / "real", dir.path());
  fs::permissions(dir.path() / "real", fs::perms::owner_all);
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto r = waitForDataPath((dir.path() / "link").string(), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is a symbolic link"), std::string::npos) << r.error().Message();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The folder holds positions, the lock and diagnostics: only the daemon's
// account may control it. Rows that need a second account run as root.
TEST(DataPathTest, OnlyAFolderOfTheDaemonsOwnIsStartedOn) {
  struct row {
    const char* name;
    mode_t mode;
    bool otherOwner;
    bool ok;
    const char* says;  // in the error, or in the one WARN
  };
  const std::vector<row> rows = {
      {"own, 0700", 0700, false, true, nullptr},
      {"own, 0755", 0755, false, true, nullptr},
      {"writable by its group", 0770, false, true, "is writable by its group"},
      {"writable by others", 0777, false, false, "is writable by every account"},
      {"writable by others, sticky", 01733, false, false, "is writable by every account"},
      {"another account's", 0700, true, false, "(uid 65534) (mode"},
      {"another account's, open to all", 0755, true, false, "(uid 65534) (mode"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] row '" << c.name << "': needs root to give the folder to a second account\n";
      continue;
    }
    TempDir dir;
    auto path = dir.path() / "data";
    fs::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    } else if (::geteuid() == 0) {
      // Root's group is no other account: the group rows are another's.
      ASSERT_EQ(::chown(path.c_str(), 0, 65534), 0);
    }
    LogCapture cap;
    for (bool addon : {false, true}) {
      auto r = waitForDataPath(path.string(), addon);
      EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().Message());
      if (!c.ok && !r) {
        const std::string& m = r.error().Message();
        EXPECT_EQ(m.rfind("the data path " + path.string() + " ", 0), 0u) << m;
        EXPECT_NE(m.find(c.says), std::string::npos) << m;
        EXPECT_NE(m.find(fmt::format("mode {:04o}", c.mode)), std::string::npos) << m;
        EXPECT_NE(m.find(c.otherOwner ? "chown " : "chmod "), std::string::npos) << m;
      }
    }
    EXPECT_EQ(cap.CountLevel("WARN"), c.ok && c.says ? 2 : 0) << cap.Text();
    if (c.ok && c.says) {
      EXPECT_EQ(cap.Count(c.says), 2) << cap.Text();
    }
    EXPECT_EQ(modeOf(path), c.mode);  // a found folder is never changed
  }
}

TEST(DataPathTest, AFolderMadeUnderAnOpenUmaskIsTheDaemonsAlone) {
  TempDir dir;
  auto path = dir.path() / "data";
  const mode_t old = ::umask(0);
  auto r = waitForDataPath(path.string(), false);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(modeOf(path), 0700u);
}

TEST(DataPathTest, SecondLockHolderIsRefusedAndNoLockWhenDisabled) {
  TempDir dir;
  auto g = general(dir.path());
  auto first = lockDataPath(g, held(g.DataPath));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  // A second process: flock locks are per open file, so another process sees
  // the lock as held.
  pid_t pid = fork();
  if (pid == 0) {
    auto second = lockDataPath(g, held(g.DataPath));
    bool ok = !second && second.error().Message() ==
                             "the data path " + g.DataPath + " is locked by another quorvand instance";
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  g.DataPathLock = false;
  auto none = lockDataPath(g, held(g.DataPath));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  g.DataPathLock.reset();
  g.Addon = true;
  auto addon = lockDataPath(g, held(g.DataPath));
  ASSERT_TRUE(addon);
  EXPECT_FALSE(addon->has_value());

  (**first)();
  EXPECT_TRUE(fs::exists(dir.path() / "lock"));
}

// A lock that cannot be taken ends the start: without it a second daemon
// could share the path, and diag could not find this one.
TEST(DataPathTest, ALinkPlantedAsTheLockEndsTheStart) {
  TempDir dir;
  auto data = dir.path() / "data";
  fs::create_directory(data);
  auto target = dir.path() / "elsewhere";
  fs::create_symlink(target, data / "lock");
  LogCapture cap;
  auto r = lockDataPath(general(data), held(data));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("cannot create a lock file in " + data.string() + ". ", 0), 0u)
      << r.error().Message();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(cap.CountLevel("WARN"), 0);

  fs::remove(data / "lock");
  fs::create_directory(data / "lock");
  EXPECT_FALSE(lockDataPath(general(data), held(data)));
}

TEST(DataPathTest, PidFileOnlyOnMacOS) {
  TempDir dir;
  auto cleanup = writePIDFile("linux", held(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "quorvand.pid"));
  cleanup();

  auto macos = writePIDFile("macos", held(dir.path()));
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
  configureCrashOutput(*held(dir.path()), false);
  EXPECT_EQ(slurp(dir.path() / "crash-previous.txt"), "panic: boom\n");
  EXPECT_EQ(slurp(dir.path() / "crash.txt"), "");
  EXPECT_EQ(cap.Count("WARN", "previous run left a crash trace; kept as crash-previous.txt for the next diag"), 1);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "crash.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A clean run leaves an empty file: nothing is rotated.
  configureCrashOutput(*held(dir.path()), false);
  EXPECT_EQ(slurp(dir.path() / "crash-previous.txt"), "panic: boom\n");
  EXPECT_EQ(cap.Count("previous run left"), 1);
}

TEST(DataPathTest, AddonUsesItsOwnCrashFiles) {
  TempDir dir;
  dir.Write("crash.txt", "daemonset crash\n");
  LogCapture cap;
  configureCrashOutput(*held(dir.path()), true);
  EXPECT_EQ(slurp(dir.path() / "crash.txt"), "daemonset crash\n");
  EXPECT_FALSE(fs::exists(dir.path() / "crash-previous.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "crash-addon.txt"));
}

// "dataPath = …/link/" (or "…/link/.") names the link: it is refused as a
// link is, and nothing is made in the folder it leads to.
TEST(DataPathTest, ATrailingSlashOrDotIsJudgedOnTheFolderItNames) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms::owner_all);
  fs::create_directory_symlink(real, dir.path() / "link");
  for (const std::string suffix : {"/", "//", "/.", "/./"}) {
    const std::string path = (dir.path() / "link").string() + suffix;
    SCOPED_TRACE(path);
    for (bool addon : {false, true}) {
      auto r = waitForDataPath(path, addon);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "the data path " + path +
                                         " is a symbolic link; name the folder itself in [general] dataPath (a link "
                                         "can be changed to lead elsewhere)");
    }
    // The real folder with the same suffixes is the folder itself.
    auto ok = waitForDataPath(real.string() + suffix, false);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(fs::equivalent((*ok)->ProcPath(), real));
  }
  EXPECT_TRUE(fs::is_empty(real));
}

// A folder of root that the other account may write: by its group, or by
// an ACL naming the account or its group (the mode stays root:root 0755,
// the ACL's mask showing in its group bits). The words a refusal or warning
// names that account with.
struct grant {
  const char* name;
  uint16_t tag;  // 0: by the folder's group
  std::string words;
  const char* fix;
};
std::vector<grant> grants() {
  return {
    {"its group", 0, "writable by its group (gid 65534)", "chmod g-w "},
    {"an ACL's user", testsupport::kACLUser, "writable by " + core::AccountName(65534) + " through its ACL", "setfacl -x u:65534 "},
    {"an ACL's group", testsupport::kACLGroup, "writable by the group (gid 65534) through its ACL",
     "setfacl -x g:65534 "},
  };
}
std::string grantFolder(const fs::path& p, const grant& g) {
  if (g.tag == 0) {
    EXPECT_EQ(::chown(p.c_str(), 0, 65534), 0);
    EXPECT_EQ(::chmod(p.c_str(), 0775), 0);
    return "";
  }
  EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
  return testsupport::SetAccessACL(
      p, testsupport::AccessACL({{testsupport::kACLUserObj, 7, testsupport::kACLNoID},
                                 {g.tag, 7, 65534},
                                 {testsupport::kACLGroupObj, 5, testsupport::kACLNoID},
                                 {testsupport::kACLMask, 7, testsupport::kACLNoID},
                                 {testsupport::kACLOther, 5, testsupport::kACLNoID}}));
}

std::vector<std::string> namesIn(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(p)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The account that may write a folder above the data path plants a link
// there to a folder of root's: to one that holds a data folder (the state
// of another instance, or one left empty, where every position would be
// forgotten), or to one without (where a normal instance would make it).
// The link is not followed: the start is refused with words that name the
// folder and that account, and nothing where the link leads is made,
// opened for the lock or changed.
TEST(DataPathTest, ALinkPlantedAboveTheDataPathInAFolderAnotherAccountMayWriteIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder of root's that another account may write";
  for (const auto& g : grants()) {
    SCOPED_TRACE(g.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the account reaches its folder
    const fs::path shared = dir.path() / "srv";
    fs::create_directory(shared);
    if (auto skip = grantFolder(shared, g); !skip.empty()) GTEST_SKIP() << skip;
    const fs::path kept = dir.path() / "kept";
    fs::create_directories(kept / "data");
    dir.Write("kept/data/db", "state");
    ASSERT_EQ(::chmod((kept / "data").c_str(), 0700), 0);
    const fs::path empty = dir.path() / "empty";
    fs::create_directory(empty);
    for (const auto& [link, to] : {std::pair{"state", kept}, std::pair{"fresh", empty}}) {
      SCOPED_TRACE(link);
      const fs::path at = shared / link;
      ASSERT_EQ(testsupport::RunAs(65534, 65534,
                                   [&] { return ::symlink(to.c_str(), at.c_str()) == 0 ? 0 : errno; }),
                0);
      const std::string path = (at / "data").string();
      for (bool addon : {false, true}) {
        LogCapture cap;
        auto r = waitForDataPath(path, addon);
        ASSERT_FALSE(r) << "the link was followed";
        const std::string& m = r.error().Message();
        EXPECT_EQ(m.rfind(at.string() + " on the way to the data path " + path + " is a symbolic link in " +
                              shared.string(),
                          0),
                  0u)
            << m;
        EXPECT_NE(m.find("a folder " + g.words), std::string::npos) << m;
        EXPECT_NE(m.find(g.fix + shared.string()), std::string::npos) << m;
      }
    }
    EXPECT_EQ(namesIn(kept), std::vector<std::string>{"data"});
    EXPECT_EQ(namesIn(kept / "data"), std::vector<std::string>{"db"});
    EXPECT_EQ(slurp(kept / "data" / "db"), "state");
    EXPECT_EQ(modeOf(kept / "data"), 0700u);
    EXPECT_TRUE(fs::is_empty(empty));
  }
}

// A data folder that another account may write is started on with one
// warning that names that account as it is granted: its group, or the
// account or group its ACL names (not root's group, which an ACL's mask
// only seems to grant).
TEST(DataPathTest, AWarningNamesWhoElseMayWriteTheDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder of root's that another account may write";
  for (const auto& g : grants()) {
    SCOPED_TRACE(g.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    if (auto skip = grantFolder(data, g); !skip.empty()) GTEST_SKIP() << skip;
    LogCapture cap;
    auto r = waitForDataPath(data.string(), false);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(cap.CountLevel("WARN"), 1) << cap.Text();
    EXPECT_EQ(cap.Count("the data path " + data.string() + " (owner root (uid 0), mode 0775) is " + g.words), 1)
        << cap.Text();
    EXPECT_EQ(cap.Count(g.fix + data.string() + " makes it quorvand's alone"), 1) << cap.Text();
    EXPECT_EQ(cap.Count("gid 0"), 0) << cap.Text();
  }
}

// An account that can write the folder above the data path exchanges the
// daemon's folder with a 0777 folder of its own, again and again, while
// the daemon starts: every start either refuses the folder it found or
// keeps all its files in its own folder. Nothing is ever made in the
// account's folder.
TEST(DataPathTest, AFolderExchangedDuringStartsGetsNoneOfTheDaemonsFiles) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the exchanged folder belongs to a second account";
  }
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(data);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  struct stat theirsSt {};
  ASSERT_EQ(::stat(theirs.c_str(), &theirsSt), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::thread swapper([&] {
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      if (::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
    }
  });
  int starts = 0, refused = 0;
  auto g = general(data);
  LogCapture quiet;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until && starts < 5000) {
    ++starts;
    auto folder = waitForDataPath(data.string(), false);
    if (!folder) {
      ++refused;
      continue;
    }
    auto release = lockDataPath(g, *folder);
    configureCrashOutput(**folder, false);
    auto db = openDatabase(core::Background(), false, *folder);
    if (db) db->Close();
    if (release && *release) (**release)();
  }
  stop = true;
  swapper.join();
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_GT(starts, refused) << "no start came through";
  // Whichever name the account's folder has now, it is as it was: empty.
  for (const fs::path& p : {data, theirs}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (st.st_ino != theirsSt.st_ino) continue;
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(p)) found.push_back(e.path().filename().string());
    EXPECT_TRUE(found.empty()) << "made in the account's folder after " << starts << " starts: " << found.size()
                               << " files, the first " << found.front();
  }
}

// A FIFO under a crash file's name is refused with its name, never opened
// to wait on. A crash trace to keep replaces what is under the previous
// name (the rename opens nothing).
TEST(DataPathTest, CrashFilesThatAreFIFOsAreRefusedAndNeverWaitedOn) {
  {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "crash.txt").c_str(), 0600), 0);
    LogCapture cap;
    auto done = std::async(std::launch::async, [&] { configureCrashOutput(*held(dir.path()), false); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "waited on the FIFO";
    EXPECT_EQ(cap.CountLevel("WARN"), 1) << cap.Text();
    EXPECT_EQ(cap.Count("failed to create crash output file. " + (dir.path() / "crash.txt").string() +
                        " is a FIFO, not a regular file"),
              1)
        << cap.Text();
  }
  {
    TempDir dir;
    dir.Write("crash.txt", "panic: boom\n");
    ASSERT_EQ(::mkfifo((dir.path() / "crash-previous.txt").c_str(), 0600), 0);
    LogCapture cap;
    auto done = std::async(std::launch::async, [&] { configureCrashOutput(*held(dir.path()), false); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "waited on the FIFO";
    EXPECT_EQ(slurp(dir.path() / "crash-previous.txt"), "panic: boom\n");
    EXPECT_EQ(slurp(dir.path() / "crash.txt"), "");
  }
}

// An older version made the folder 0755 and its files 0644: they become
// the daemon's account's alone, said in one INFO line. What is no regular
// file of the folder (a link, a FIFO, a folder) and the pid file that the
// log rotation reads are left as they are; a second start says nothing.
TEST(DataPathTest, AnOlderVersionsFolderAndFilesAreMadeTheDaemonsAlone) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directory(data);
  for (const char* f : {"db", "db-wal", "crash-previous.txt", "crash.txt", "lock", "quorvand.pid"}) {
    dir.Write(std::string("data/") + f, "x");
    ASSERT_EQ(::chmod((data / f).c_str(), 0644), 0);
  }
  dir.Write("outside", "x");
  ASSERT_EQ(::chmod((dir.path() / "outside").c_str(), 0644), 0);
  fs::create_symlink(dir.path() / "outside", data / "link");
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0644), 0);
  fs::create_directory(data / "inflate");
  ASSERT_EQ(::chmod((data / "inflate").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);

  LogCapture cap("", "info");
  auto folder = waitForDataPath(data.string(), false);
  ASSERT_TRUE(folder) << folder.error().Message();
  tightenDataFolder(**folder);
  EXPECT_EQ(modeOf(data), 0700u);
  for (const char* f : {"db", "db-wal", "crash-previous.txt", "crash.txt", "lock"}) EXPECT_EQ(modeOf(data / f), 0600u) << f;
  EXPECT_EQ(modeOf(data / "quorvand.pid"), 0644u);
  EXPECT_EQ(modeOf(dir.path() / "outside"), 0644u);
  EXPECT_EQ(modeOf(data / "fifo"), 0644u);
  EXPECT_EQ(modeOf(data / "inflate"), 0755u);
  EXPECT_EQ(cap.Count("INFO", "the data path " + data.string() +
                                  " was left readable by other accounts (as an older version made it): the folder is "
                                  "now 0700 (was 0755) and its files are now 0600 (crash-previous.txt, crash.txt, db, "
                                  "db-wal, lock); quorvand's account alone reads it now"),
            1)
      << cap.Text();
  EXPECT_EQ(cap.CountLevel("INFO"), 1) << cap.Text();

  tightenDataFolder(**folder);
  EXPECT_EQ(cap.CountLevel("INFO"), 1) << cap.Text();
  EXPECT_EQ(cap.CountLevel("WARN"), 0) << cap.Text();
}

TEST(DataPathTest, FatalSignalWritesTheCrashFile) {
  TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    configureCrashOutput(*held(dir.path()), false);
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
