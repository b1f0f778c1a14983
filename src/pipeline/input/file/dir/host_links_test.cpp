// Links and folder swaps in a host-files tree that other accounts write:
// what the host volume reads through them, run as root over real trees with
// a second account made by chown.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/confined/as_account.h"
#include "pipeline/input/file/dir/dir_testutil.h"
#include "pipeline/input/file/dir/link_reports.h"
#include "pipeline/input/file/dir/volume.h"
#include "pipeline/input/file/dir/walker.h"
#include "tests/support/accounts.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testing::CountingStore;
using testing::RecordingReceiver;

constexpr const char* kLogger = "quorvand/pipeline/input/file";
// The account that owns a folder of the tree and plants links there.
constexpr uid_t kUser = 65534;

void chownTo(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

void linkAs(const std::string& target, const fs::path& at, uid_t uid) {
  fs::create_symlink(target, at);
  chownTo(at, uid);
}

// The inode of every file the walker opened, read from its descriptor.
std::set<ino_t> openedInodes(const RecordingReceiver& rx) {
  std::set<ino_t> out;
  for (const auto& f : rx.added) {
    struct stat st {};
    if (::fstat(f->Fd(), &st) == 0) out.insert(st.st_ino);
  }
  return out;
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// root/             root's, walked recursively with FollowSymlinks
// root/u/           the account's folder, with its own file own.log
// outside/          root's, out of the tree, with app.log (root's) and
//                   u.log (the account's)
// secret/secret.log root only (0700 folder, 0600 file)
class HostLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test gives folders and links to a second uid by chown";
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / "u");
    chownTo(root_ / "u", kUser);
    tmp_.Write("root/u/own.log", "own line\n");
    chownTo(root_ / "u/own.log", kUser);
    tmp_.Write("outside/app.log", "operator's line\n");
    tmp_.Write("outside/u.log", "the account's line\n");
    chownTo(tmp_.path() / "outside/u.log", kUser);
    secret_ = tmp_.Write("secret/secret.log", "SECRET\n");
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(secret_.parent_path(), fs::perms::owner_all);
    // The tree's top is open to search, as a host's folders are: what the
    // account may not reach is the root-only folder's.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const auto account = core::confined::IdentityOf(kUser, kUser);
    searchableAbove_ = true;
    for (fs::path p = tmp_.path(); searchableAbove_; p = p.parent_path()) {
      searchableAbove_ = core::confined::AccessAs(account, AT_FDCWD, p.string(), X_OK) == 0;
      if (p == p.root_path()) break;
    }
  }

  Config Cfg() const {
    Config c;
    c.Root = root_.string();
    c.Recursive = true;
    c.MaxDepth = kDefaultMaxDepth;
    c.FollowSymlinks = true;
    return c;
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  fs::path secret_;
  bool searchableAbove_ = false;
  CountingStore store_;
  RecordingReceiver rx_;
};

struct LinkRow {
  const char* name;
  // Makes the link(s) in the tree; the path to look for among the opened.
  std::function<fs::path(const fs::path& tmp, const fs::path& root, const fs::path& secret)> plant;
  bool read;
  // Warnings naming the link.
  int warnings;
  // The row needs the account to be able to search the folders above the
  // test's tree (skipped otherwise).
  bool needsSearch = false;
};

class HostLinkRowsTest : public HostLinksTest, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(HostLinkRowsTest, FollowsALinkOnlyWhenRootOrTheTargetsOwnerMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::LogCapture logs(kLogger, "debug");
  const LinkRow& row = GetParam();
  if (row.needsSearch && !searchableAbove_) {
    GTEST_SKIP() << "uid " << kUser << " may not search the folders above " << tmp_.path();
  }
  const fs::path target = row.plant(tmp_.path(), root_, secret_);
  walker w(rx_, &store_, Cfg());
  w.walk();
  w.walk();  // a second walk warns no more
  const auto opened = openedInodes(rx_);
  EXPECT_EQ(opened.contains(inodeOf(target)), row.read) << logs.Text();
  EXPECT_FALSE(opened.contains(inodeOf(secret_))) << logs.Text();
  EXPECT_TRUE(opened.contains(inodeOf(root_ / "u/own.log"))) << "the account's own file is read";
  EXPECT_EQ(logs.Count("not reading '"), row.warnings) << logs.Text();
  if (::testing::Test::HasFailure() || std::getenv("SHOW_WARNINGS")) std::cerr << logs.Text();
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostLinkRowsTest,
    ::testing::Values(
        LinkRow{"AnotherUidsLinkToARootOnlyFile",
                [](const fs::path&, const fs::path& root, const fs::path& secret) {
                  linkAs(secret.string(), root / "u/mine.log", kUser);
                  return secret;
                },
                false, 1},
        LinkRow{"AnotherUidsRelativeClimbToARootOnlyFile",
                [](const fs::path&, const fs::path& root, const fs::path& secret) {
                  linkAs("../../secret/secret.log", root / "u/climb.log", kUser);
                  return secret;
                },
                false, 1},
        LinkRow{"RootsLinkOutOfTheTreeIsRead",
                [](const fs::path& tmp, const fs::path& root, const fs::path&) {
                  linkAs((tmp / "outside/app.log").string(), root / "op.log", 0);
                  return tmp / "outside/app.log";
                },
                true, 0},
        LinkRow{"RootsLinkInAnotherUidsFolderIsRead",
                [](const fs::path& tmp, const fs::path& root, const fs::path&) {
                  linkAs((tmp / "outside/app.log").string(), root / "u/op.log", 0);
                  return tmp / "outside/app.log";
                },
                true, 0},
        LinkRow{"AnotherUidsLinkToItsOwnFileOutsideIsRead",
                [](const fs::path& tmp, const fs::path& root, const fs::path&) {
                  linkAs((tmp / "outside/u.log").string(), root / "u/mine.log", kUser);
                  return tmp / "outside/u.log";
                },
                true, 0, true},
        LinkRow{"AnotherUidsLinkToItsOwnFileInARootOnlyFolder",
                [](const fs::path&, const fs::path& root, const fs::path& secret) {
                  const fs::path own = secret.parent_path() / "u.log";
                  std::ofstream(own) << "the account's line where it cannot go\n";
                  chownTo(own, kUser);
                  linkAs(own.string(), root / "u/hidden.log", kUser);
                  return own;
                },
                false, 1},
        LinkRow{"RootsLinkToAnotherUidsLinkToARootOnlyFile",
                [](const fs::path& tmp, const fs::path& root, const fs::path& secret) {
                  fs::create_directories(tmp / "hop");
                  chownTo(tmp / "hop", kUser);
                  linkAs(secret.string(), tmp / "hop/x.log", kUser);
                  linkAs((tmp / "hop/x.log").string(), root / "op.log", 0);
                  return secret;
                },
                false, 1},
        LinkRow{"AnotherUidsFolderLinkIsNotEntered",
                [](const fs::path&, const fs::path& root, const fs::path& secret) {
                  linkAs(secret.parent_path().string(), root / "u/dir", kUser);
                  return secret;
                },
                false, 1}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

TEST_F(HostLinksTest, WarningsPastAFewAMinuteAreSummedUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::LogCapture logs(kLogger, "info");
  core::FakeClock clock;
  for (int i = 0; i < 8; ++i) linkAs(secret_.string(), root_ / "u" / ("l" + std::to_string(i) + ".log"), kUser);
  Config c = Cfg();
  c.Clock = &clock;
  walker w(rx_, &store_, c);
  w.walk();
  EXPECT_EQ(logs.Count("not reading '"), linkReports::kInFull);
  EXPECT_EQ(logs.Count("more symbolic links were not followed"), 0);
  clock.Advance(linkReports::kInterval);
  w.walk();
  EXPECT_EQ(logs.Count("not reading '"), linkReports::kInFull) << "each link and target is told once";
  EXPECT_EQ(logs.Count("3 more symbolic links were not followed"), 1) << logs.Text();
  EXPECT_FALSE(openedInodes(rx_).contains(inodeOf(secret_)));
  w.closeAll();
}

// An account fills the input's file cap with empty files of its own; a
// file of root that appears afterwards is read all the same, and the
// warning names the folder that holds the files not read. The issue's
// figures (100,000 files, the default cap of 1000) are tried with
// QUORVAND_CAP_TEST_FILES=100000.
TEST_F(HostLinksTest, AnAccountsFilesFillingTheCapKeepNoFileOfRootUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  int files = 2000;
  int64_t cap = 50;
  if (const char* n = std::getenv("QUORVAND_CAP_TEST_FILES"); n != nullptr && std::atoi(n) > 0) {
    files = std::atoi(n);
    cap = 1000;
  }
  const fs::path a = root_ / "a";
  fs::create_directories(a);
  chownTo(a, kUser);
  for (int i = 0; i < files; ++i) {
    const fs::path f = a / fmt::format("f{:06}.log", i);
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << f;
    ASSERT_EQ(::fchown(fd, kUser, kUser), 0);
    ::close(fd);
  }
  testsupport::LogCapture logs(kLogger, "info");
  Config c = Cfg();
  c.FollowSymlinks = false;
  c.MaxFiles = cap;
  walker w(rx_, &store_, c);
  w.walk();
  ASSERT_EQ(static_cast<int64_t>(rx_.added.size()), cap) << "the account's files fill the cap";
  const fs::path mine = tmp_.Write("root/z.log", "the operator's line\n");
  w.walk();
  EXPECT_TRUE(openedInodes(rx_).contains(inodeOf(mine))) << logs.Text().substr(0, 2000);
  EXPECT_EQ(logs.Count(fmt::format("holds more matching files than the {} this watcher reads at once", cap)), 1);
  EXPECT_EQ(logs.Count(fmt::format("of them are not read, {} of them in {}", files - cap, a.string())), 1)
      << logs.Text().substr(0, 2000);
  // Root's file takes no slot that lets another file of the account in.
  const int64_t before = static_cast<int64_t>(rx_.added.size());
  w.walk();
  EXPECT_EQ(static_cast<int64_t>(rx_.added.size()), before) << "no further file of the account past the cap";
  w.closeAll();
}

// A hard link of root's file in the account's folder, one the account may
// read: read as the account's file, so it takes no place of root's past the
// cap, while root's file under its own name still does.
TEST_F(HostLinksTest, AHardLinkOfRootsFileInAnAccountsFolderIsNotRootsAtTheCap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr int64_t kCap = 5;
  const fs::path a = root_ / "a";
  fs::create_directories(a);
  chownTo(a, kUser);
  for (int i = 0; i < kCap; ++i) {
    const fs::path f = tmp_.Write(fmt::format("root/a/f{}.log", i), "the account's line\n");
    chownTo(f, kUser);
  }
  const fs::path shared = tmp_.Write("outside/shared.log", "root's line all may read\n");
  ASSERT_EQ(::link(shared.c_str(), (a / "zz-shared.log").c_str()), 0);
  testsupport::LogCapture logs(kLogger, "info");
  Config c = Cfg();
  c.FollowSymlinks = false;
  c.MaxFiles = kCap;
  c.Recursive = true;
  walker w(rx_, &store_, c);
  w.walk();
  const fs::path mine = tmp_.Write("root/z.log", "the operator's line\n");
  w.walk();
  w.walk();
  const auto opened = openedInodes(rx_);
  EXPECT_TRUE(opened.contains(inodeOf(mine))) << logs.Text();
  EXPECT_FALSE(opened.contains(inodeOf(shared))) << "the hard link took a place of root's past the cap";
  w.closeAll();
}

// The account exchanges its real folder d and a link l to a root-only
// folder, over and over, while walks run: a name listed as a folder and
// then looked up again could lead into the root-only folder.
TEST_F(HostLinksTest, AFolderExchangedForALinkDuringWalksNeverLeadsToTheRootOnlyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(root_ / "u/d");
  tmp_.Write("root/u/d/secret.log", "own line\n");  // the same name as the secret's
  chownTo(root_ / "u/d", kUser);
  chownTo(root_ / "u/d/secret.log", kUser);
  linkAs(secret_.parent_path().string(), root_ / "u/l", kUser);
  const ino_t secret = inodeOf(secret_);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  const std::string d = (root_ / "u/d").string(), l = (root_ / "u/l").string();
  std::thread racer([&] {
    for (long i = 0; i < 400000 && !stop.load(); ++i) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  Config c = Cfg();
  int walks = 0;
  bool leaked = false;
  while (!leaked && walks < 4000) {
    RecordingReceiver rx;
    walker w(rx, &store_, c);
    w.walk();
    ++walks;
    leaked = openedInodes(rx).contains(secret);
    w.closeAll();
  }
  stop.store(true);
  racer.join();
  EXPECT_FALSE(leaked) << "the root-only file was read after " << walks << " walks and " << swaps.load() << " swaps";
  EXPECT_GT(swaps.load(), 0);
}


using testsupport::AccessACL;
constexpr uint16_t kUserObj = testsupport::kACLUserObj, kNamedUser = testsupport::kACLUser,
                   kGroupObj = testsupport::kACLGroupObj, kMask = testsupport::kACLMask, kOther = testsupport::kACLOther;
constexpr uint32_t kNoID = testsupport::kACLNoID;
std::string SetACL(const fs::path& p, const std::string& acl) { return testsupport::SetAccessACL(p, acl); }

// fs.protected_hardlinks set for the test and restored at its end. Tests
// run in parallel processes: each holds a lock on a file of the system's
// temporary folder from the set to the restore, so none reads another's
// value as the one to restore, nor restores it under another.
class ProtectedHardlinks {
 public:
  static constexpr const char* kPath = "/proc/sys/fs/protected_hardlinks";
  static constexpr const char* kLock = "/tmp/quorvand-tests-protected_hardlinks.lock";
  std::string Set(const std::string& value) {
    if (lock_ < 0) {
      lock_ = ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return fmt::format("{} cannot be locked", kLock);
    }
    std::ifstream in(kPath);
    if (old_.empty() && !(in >> old_)) return fmt::format("{} cannot be read", kPath);
    std::ofstream out(kPath);
    if (!(out << value << "\n") || !out.flush()) {
      old_.clear();
      return fmt::format("{} cannot be written", kPath);
    }
    return "";
  }
  ~ProtectedHardlinks() {
    if (!old_.empty()) std::ofstream(kPath) << old_ << "\n";
    if (lock_ >= 0) ::close(lock_);
  }

 private:
  std::string old_;
  int lock_ = -1;
};

// Links from as uid (and its group) in a child of its own: 0 or the errno.
int HardLinkAs(uid_t uid, const fs::path& from, const fs::path& to) {
  return testsupport::RunAs(uid, uid, [&] { return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
}

// What an account arranges is opened with its own identity: the kernel
// judges, by ACLs and groups as by mode bits, a file of /proc is never
// tailed, a hard link of root's file is no way in.
enum class Arranged {
  kProcStackOfItsChild,
  kProcStatusOfItsChild,
  kFolderWhoseACLDeniesTheAccountByName,
  kFolderWhoseOwningGroupIsMaskedOut,
  kOwnFileBehindAnACLGrant,
  kOwnFileBehindTheGroupOfAUidWithoutPasswordEntry,
  kHardLinkOfRootsFileWithProtectedHardlinksOff,
  kHardLinkOfRootsFileWhoseOriginalIsRemoved,
  kHardLinkOfRootsFileInARootStickyFolder,
  kHardLinkOfRootsFileInARootGroupWritableFolder,
  kHardLinkOfRootsReadableFileInARootStickyFolder,
  kRootsOwnFileInARootStickyFolder,
  kLinkWhoseGroupCameFromASetgidFolder,
};

struct ArrangedRow {
  const char* name;
  Arranged what;
  bool read;
};

class AccountIdentityRowsTest : public HostLinksTest, public ::testing::WithParamInterface<ArrangedRow> {
 protected:
  // The account's child, whose /proc files the account links to.
  std::unique_ptr<testsupport::Process> child_;
  ProtectedHardlinks hardlinks_;

  // Plants the row's names; the link (or name) planted and the file it
  // leads to, or a reason to skip.
  struct planted {
    fs::path name;
    fs::path target;
    std::string skip;
    // Removed between the first walk and the second (the original name
    // of a file the account linked).
    fs::path removeAfterFirstWalk = {};
  };
  static planted skipped(std::string why) { return planted{fs::path(), fs::path(), std::move(why)}; }
  // Root's file (0600, or mode) outside the tree, linked by the account to
  // at with fs.protected_hardlinks off.
  planted rootsFileLinkedTo(const fs::path& at, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path f = tmp_.Write("outside/root.log", "ROOT ONLY\n");
    fs::permissions(f, mode);
    if (auto skip = hardlinks_.Set("0"); !skip.empty()) return skipped(skip);
    if (const int err = HardLinkAs(kUser, f, at); err != 0) {
      return skipped(fmt::format("uid {} could not hard-link root's file: {}", kUser, std::strerror(err)));
    }
    return {at, at, "", f};
  }
  // A folder of root in the tree that others may write.
  fs::path rootFolder(const char* name, fs::perms mode, gid_t gid = 0) {
    fs::create_directories(root_ / name);
    EXPECT_EQ(::chown((root_ / name).c_str(), 0, gid), 0);
    fs::permissions(root_ / name, mode);
    return root_ / name;
  }
  planted Plant(Arranged what) {
    const fs::path out = tmp_.path() / "outside";
    auto ownFileIn = [&](const char* folder, uid_t uid, gid_t gid) {
      fs::create_directories(out / folder);
      const fs::path f = tmp_.Write(fmt::format("outside/{}/u.log", folder), "the account's line\n");
      EXPECT_EQ(::lchown(f.c_str(), uid, gid), 0);
      return f;
    };
    switch (what) {
      case Arranged::kProcStackOfItsChild:
      case Arranged::kProcStatusOfItsChild: {
        child_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
            "/usr/bin/setpriv", fmt::format("--reuid={}", kUser), fmt::format("--regid={}", kUser), "--clear-groups",
            "/bin/sleep", "300"});
        const fs::path file = fmt::format("/proc/{}/{}", child_->pid(),
                                          what == Arranged::kProcStackOfItsChild ? "stack" : "status");
        // Its files are the account's once setpriv has made it the account.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        struct stat st {};
        while (!(::stat(file.c_str(), &st) == 0 && st.st_uid == kUser) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (st.st_uid != kUser) return skipped("the child did not become uid " + std::to_string(kUser));
        linkAs(file.string(), root_ / "u/proc.log", kUser);
        return {root_ / "u/proc.log", file, ""};
      }
      case Arranged::kFolderWhoseACLDeniesTheAccountByName: {
        const fs::path f = ownFileIn("deny", kUser, kUser);
        const std::string skip =
            SetACL(out / "deny", AccessACL({{kUserObj, 7, kNoID}, {kNamedUser, 0, kUser}, {kGroupObj, 5, kNoID},
                                            {kMask, 5, kNoID}, {kOther, 5, kNoID}}));
        linkAs(f.string(), root_ / "u/deny.log", kUser);
        return {root_ / "u/deny.log", f, skip};
      }
      case Arranged::kFolderWhoseOwningGroupIsMaskedOut: {
        const fs::path f = ownFileIn("grp", kUser, kUser);
        EXPECT_EQ(::chown((out / "grp").c_str(), 0, kUser), 0);
        // Mode bits 0770: the group's bits show the mask, not the group.
        const std::string skip = SetACL(
            out / "grp", AccessACL({{kUserObj, 7, kNoID}, {kGroupObj, 0, kNoID}, {kMask, 7, kNoID}, {kOther, 0, kNoID}}));
        linkAs(f.string(), root_ / "u/grp.log", kUser);
        return {root_ / "u/grp.log", f, skip};
      }
      case Arranged::kOwnFileBehindAnACLGrant: {
        const fs::path f = ownFileIn("grant", kUser, kUser);
        const std::string skip =
            SetACL(out / "grant", AccessACL({{kUserObj, 7, kNoID}, {kNamedUser, 5, kUser}, {kGroupObj, 0, kNoID},
                                             {kMask, 5, kNoID}, {kOther, 0, kNoID}}));
        linkAs(f.string(), root_ / "u/grant.log", kUser);
        return {root_ / "u/grant.log", f, skip};
      }
      case Arranged::kOwnFileBehindTheGroupOfAUidWithoutPasswordEntry: {
        // A pod's uid: no password entry; its folder and link are of its
        // group, as is the shared folder (0750) its file lies in.
        constexpr uid_t kPod = 54321;
        constexpr gid_t kPodGroup = 54322;
        if (::getpwuid(kPod) != nullptr) return skipped(fmt::format("uid {} has a password entry here", kPod));
        for (fs::path p = tmp_.path(); ; p = p.parent_path()) {
          if (core::confined::AccessAs(core::confined::IdentityOf(kPod, kPodGroup), AT_FDCWD, p.string(), X_OK) != 0) {
            return skipped(fmt::format("uid {} may not search {}", kPod, p.string()));
          }
          if (p == p.root_path()) break;
        }
        const fs::path f = ownFileIn("shared", kPod, kPodGroup);
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(::chown((out / "shared").c_str(), 0, kPodGroup), 0);
        fs::permissions(out / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::create_directories(root_ / "pod");
        EXPECT_EQ(::lchown((root_ / "pod").c_str(), kPod, kPodGroup), 0);
        fs::create_symlink(f, root_ / "pod/x.log");
        EXPECT_EQ(::lchown((root_ / "pod/x.log").c_str(), kPod, kPodGroup), 0);
        return {root_ / "pod/x.log", f, ""};
      }
      case Arranged::kHardLinkOfRootsFileWithProtectedHardlinksOff: {
        // Root's 0600 file where the account may name it.
        const fs::path f = tmp_.Write("outside/root.log", "ROOT ONLY\n");
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
        if (auto skip = hardlinks_.Set("0"); !skip.empty()) return skipped(skip);
        if (const int err = HardLinkAs(kUser, f, root_ / "u/h.log"); err != 0) {
          return skipped(fmt::format("uid {} could not hard-link root's file: {}", kUser, std::strerror(err)));
        }
        return {root_ / "u/h.log", f, ""};
      }
      case Arranged::kHardLinkOfRootsFileWhoseOriginalIsRemoved: {
        // One name left, the account's: a rotation's last generation, a
        // password file replaced by rename.
        planted p = rootsFileLinkedTo(root_ / "u/h.log");
        if (p.skip.empty()) fs::remove(p.removeAfterFirstWalk);
        p.removeAfterFirstWalk.clear();
        return p;
      }
      case Arranged::kHardLinkOfRootsFileInARootStickyFolder:
        return rootsFileLinkedTo(rootFolder("tmp", fs::perms::all | fs::perms::sticky_bit) / "h.log");
      case Arranged::kHardLinkOfRootsFileInARootGroupWritableFolder:
        return rootsFileLinkedTo(rootFolder("spool", fs::perms::owner_all | fs::perms::group_all |
                                                         fs::perms::others_read | fs::perms::others_exec |
                                                         fs::perms::set_gid,
                                            kUser) /
                                 "h.log");
      case Arranged::kHardLinkOfRootsReadableFileInARootStickyFolder: {
        planted p = rootsFileLinkedTo(rootFolder("tmp", fs::perms::all | fs::perms::sticky_bit) / "h.log",
                                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
        p.removeAfterFirstWalk.clear();
        return p;
      }
      case Arranged::kRootsOwnFileInARootStickyFolder: {
        const fs::path f = rootFolder("tmp", fs::perms::all | fs::perms::sticky_bit) / "root.log";
        std::ofstream(f) << "root's own line\n";
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
        return {f, f, ""};
      }
      case Arranged::kLinkWhoseGroupCameFromASetgidFolder: {
        // A pod's uid, with no password entry, links in a setgid folder
        // others may write: its link takes the folder's group, which the
        // pod never had; the file lies in a folder only that group may
        // search.
        constexpr uid_t kPod = 54321;
        constexpr gid_t kShared = 54323;
        if (::getpwuid(kPod) != nullptr) return skipped(fmt::format("uid {} has a password entry here", kPod));
        for (fs::path p = tmp_.path();; p = p.parent_path()) {
          if (core::confined::AccessAs(core::confined::IdentityOf(kPod, std::nullopt), AT_FDCWD, p.string(), X_OK) !=
              0) {
            return skipped(fmt::format("uid {} may not search {}", kPod, p.string()));
          }
          if (p == p.root_path()) break;
        }
        const fs::path f = ownFileIn("setgid", kPod, kShared);
        EXPECT_EQ(::chown((out / "setgid").c_str(), 0, kShared), 0);
        fs::permissions(out / "setgid", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        const fs::path drop = rootFolder("drop", fs::perms::all | fs::perms::set_gid, kShared);
        fs::create_symlink(f, drop / "x.log");
        EXPECT_EQ(::lchown((drop / "x.log").c_str(), kPod, kShared), 0);
        return {drop / "x.log", f, ""};
      }
    }
    return skipped("no such row");
  }
};

TEST_P(AccountIdentityRowsTest, WhatAnAccountArrangesIsReadOnlyAsTheAccountCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test gives folders and links to a second uid by chown";
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search the folders above " << tmp_.path();
  const ArrangedRow& row = GetParam();
  const planted p = Plant(row.what);
  if (!p.skip.empty()) GTEST_SKIP() << p.skip;
  testsupport::LogCapture logs(kLogger, "debug");
  walker w(rx_, &store_, Cfg());
  w.walk();
  if (!p.removeAfterFirstWalk.empty()) fs::remove(p.removeAfterFirstWalk);
  w.walk();  // a second walk warns no more
  const std::string base = p.name.filename().string();
  const auto added = rx_.Added();
  EXPECT_EQ(std::find(added.begin(), added.end(), base) != added.end(), row.read) << logs.Text();
  EXPECT_EQ(openedInodes(rx_).contains(inodeOf(p.target)), row.read) << logs.Text();
  EXPECT_TRUE(openedInodes(rx_).contains(inodeOf(root_ / "u/own.log"))) << "the account's own file is read";
  EXPECT_EQ(logs.Count("not reading '"), row.read ? 0 : 1) << logs.Text();
  if (::testing::Test::HasFailure() || std::getenv("SHOW_WARNINGS")) std::cerr << logs.Text();
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccountIdentityRowsTest,
    ::testing::Values(ArrangedRow{"ProcStackOfItsChild", Arranged::kProcStackOfItsChild, false},
                      ArrangedRow{"ProcStatusOfItsChild", Arranged::kProcStatusOfItsChild, false},
                      ArrangedRow{"FolderWhoseACLDeniesTheAccountByName",
                                  Arranged::kFolderWhoseACLDeniesTheAccountByName, false},
                      ArrangedRow{"FolderWhoseOwningGroupIsMaskedOut", Arranged::kFolderWhoseOwningGroupIsMaskedOut,
                                  false},
                      ArrangedRow{"OwnFileBehindAnACLGrant", Arranged::kOwnFileBehindAnACLGrant, true},
                      ArrangedRow{"OwnFileBehindTheGroupOfAUidWithoutPasswordEntry",
                                  Arranged::kOwnFileBehindTheGroupOfAUidWithoutPasswordEntry, true},
                      ArrangedRow{"HardLinkOfRootsFileWithProtectedHardlinksOff",
                                  Arranged::kHardLinkOfRootsFileWithProtectedHardlinksOff, false},
                      ArrangedRow{"HardLinkOfRootsFileWhoseOriginalIsRemoved",
                                  Arranged::kHardLinkOfRootsFileWhoseOriginalIsRemoved, false},
                      ArrangedRow{"HardLinkOfRootsFileInARootStickyFolder",
                                  Arranged::kHardLinkOfRootsFileInARootStickyFolder, false},
                      ArrangedRow{"HardLinkOfRootsFileInARootGroupWritableFolder",
                                  Arranged::kHardLinkOfRootsFileInARootGroupWritableFolder, false},
                      ArrangedRow{"HardLinkOfRootsReadableFileInARootStickyFolder",
                                  Arranged::kHardLinkOfRootsReadableFileInARootStickyFolder, true},
                      ArrangedRow{"RootsOwnFileInARootStickyFolder", Arranged::kRootsOwnFileInARootStickyFolder, true},
                      ArrangedRow{"LinkWhoseGroupCameFromASetgidFolder",
                                  Arranged::kLinkWhoseGroupCameFromASetgidFolder, false}),
    [](const ::testing::TestParamInfo<ArrangedRow>& info) { return std::string(info.param.name); });

// The configured root below an account's folder: the account swaps a
// folder on the way for its link to a root-only folder. The next walk meets
// it, reads nothing there, and says so once.
TEST_F(HostLinksTest, AConfiguredRootSwappedForAnAccountsLinkIsWalkedAsTheAccount) {
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search the folders above " << tmp_.path();
  // The operator's own link on the way is followed as before.
  fs::create_symlink(root_, tmp_.path() / "configured");
  // Both volumes: the host one (links followed) and the confined one.
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "host volume" : "confined volume");
    std::error_code ec;
    fs::remove_all(root_ / "u/old", ec);
    fs::remove(root_ / "u/logs", ec);
    fs::create_directories(root_ / "u/logs");
    chownTo(root_ / "u/logs", kUser);
    tmp_.Write("root/u/logs/app.log", "the account's line\n");
    chownTo(root_ / "u/logs/app.log", kUser);
    Config c = Cfg();
    c.FollowSymlinks = follow;
    c.Root = (tmp_.path() / "configured/u/logs").string();
    testsupport::LogCapture logs(kLogger, "debug");
    RecordingReceiver rx;
    walker w(rx, &store_, c);
    w.walk();
    EXPECT_TRUE(openedInodes(rx).contains(inodeOf(root_ / "u/logs/app.log"))) << logs.Text();
    fs::rename(root_ / "u/logs", root_ / "u/old");
    linkAs(secret_.parent_path().string(), root_ / "u/logs", kUser);
    for (int i = 0; i < 3; ++i) w.walk();
    EXPECT_FALSE(openedInodes(rx).contains(inodeOf(secret_))) << logs.Text();
    EXPECT_EQ(logs.Count("not reading '" + c.Root + "'"), 1) << logs.Text();
    EXPECT_EQ(logs.Count("WARN"), 1) << logs.Text();
    w.closeAll();
  }
}

// When the actor that opens as an account cannot be started, that one name
// is put off with one warning naming the path and the account; the walk
// goes on, and the next walk reads it.
TEST_F(HostLinksTest, NoThreadToActAsTheAccountRefusesThatNameAloneAndTheNextWalkReadsIt) {
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search the folders above " << tmp_.path();
  linkAs((tmp_.path() / "outside/u.log").string(), root_ / "u/x.log", kUser);
  tmp_.Write("root/app.log", "root's line\n");
  testsupport::LogCapture logs(kLogger, "debug");
  walker w(rx_, &store_, Cfg());
  core::confined::FailActorStartsForTest(1);
  w.walk();
  const auto opened = openedInodes(rx_);
  EXPECT_FALSE(opened.contains(inodeOf(tmp_.path() / "outside/u.log"))) << logs.Text();
  EXPECT_TRUE(opened.contains(inodeOf(root_ / "app.log"))) << logs.Text();
  EXPECT_TRUE(opened.contains(inodeOf(root_ / "u/own.log"))) << logs.Text();
  EXPECT_EQ(logs.Count("not reading '" + (root_ / "u/x.log").string() + "'"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("Resource temporarily unavailable"), 1) << logs.Text();
  // Put off, not refused: told as such, with the account.
  EXPECT_EQ(logs.Count("not reading '" + (root_ / "u/x.log").string() + "' for now"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("no thread could be started to act as uid " + std::to_string(kUser)), 1) << logs.Text();
  w.walk();
  EXPECT_TRUE(openedInodes(rx_).contains(inodeOf(tmp_.path() / "outside/u.log"))) << logs.Text();
  w.closeAll();
}

// A file of /proc named by the operator's own configuration: its size
// does not tell its contents, so it is refused with one warning that says
// so, by either volume, however many walks meet it.
TEST(PseudoFilesTest, AFileOfProcTheOperatorConfiguredIsRefusedWithOneWarning) {
  for (const bool followSymlinks : {true, false}) {
    testsupport::LogCapture logs(kLogger, "debug");
    Config c;
    c.Root = fmt::format("/proc/{}", ::getpid());
    c.Glob = "status";
    c.MaxDepth = kDefaultMaxDepth;
    c.FollowSymlinks = followSymlinks;
    CountingStore store;
    RecordingReceiver rx;
    walker w(rx, &store, c);
    w.walk();
    w.walk();
    EXPECT_TRUE(rx.added.empty()) << "followSymlinks " << followSymlinks;
    EXPECT_EQ(logs.Count("is a file of proc, a kernel pseudo file system: its size does not tell what it holds, so it "
                         "cannot be tailed"),
              1)
        << logs.Text();
    w.closeAll();
  }
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
