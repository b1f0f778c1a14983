// What a file system that never answers costs a walk of host files: an
// account's FUSE mount is never entered, and an open as an account that
// does not return is given up on, whatever else the tree, the account and
// the other inputs hold. Run as root over real trees (a second account made
// by chown) and a FUSE file system served by the test itself, whose opens
// it holds unanswered; skipped where FUSE cannot be mounted.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/confined/as_account.h"
#include "core/confined/link_owners.h"
#include "pipeline/input/file/dir/dir_testutil.h"
#include "pipeline/input/file/dir/walker.h"
#include "tests/support/fuse_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testing::CountingStore;
using testing::RecordingReceiver;

constexpr const char* kLogger = "quorvand/pipeline/input/file";
constexpr uid_t kUser = 65534;
// Long enough for any walk here on a loaded machine; a walk stuck on the
// server never ends within it.
constexpr auto kWalkBound = std::chrono::seconds(60);

void chownTo(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

void linkAs(const std::string& target, const fs::path& at, uid_t uid) {
  fs::create_symlink(target, at);
  chownTo(at, uid);
}

std::set<std::string> addedNames(const RecordingReceiver& rx) {
  auto names = rx.Added();
  return {names.begin(), names.end()};
}

// Waits (a generous while) until the threads given up on have returned.
bool noneHung() {
  for (int i = 0; i < 3000 && core::confined::HungActorsForTest() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return core::confined::HungActorsForTest() == 0;
}

// tmp/root/        root's, walked recursively (links followed)
// tmp/root/r/      root's: app.log
// tmp/root/u/      the account's: own.log, and y.log -> own.log
// tmp/mnt/         where a FUSE file system is mounted for a row
// tmp/fuse-backing/ what it serves
class BoundedWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders and links are given to a second uid by chown";
    ASSERT_TRUE(noneHung());
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / "r");
    fs::create_directories(root_ / "u");
    chownTo(root_ / "u", kUser);
    tmp_.Write("root/r/app.log", "root's line\n");
    tmp_.Write("root/u/own.log", "own line\n");
    chownTo(root_ / "u/own.log", kUser);
    linkAs("own.log", root_ / "u/y.log", kUser);
    const auto account = core::confined::IdentityOf(kUser, kUser);
    searchableAbove_ = true;
    for (fs::path p = tmp_.path(); searchableAbove_; p = p.parent_path()) {
      searchableAbove_ = core::confined::AccessAs(account, AT_FDCWD, p.string(), X_OK) == 0;
      if (p == p.root_path()) break;
    }
  }

  void TearDown() override {
    // The server's end answers what it holds: the threads given up on
    // return, and no mount is left.
    fuse_.reset();
    core::confined::SetActingHookForTest({});
    EXPECT_TRUE(noneHung());
  }

  // Runs one walk on a thread of its own and waits for it within
  // kWalkBound: false when it did not end. A walk held by the server is let
  // go by the server's end, and waited for, so that it never outlives the
  // test.
  bool walkEnds(walker& w) {
    auto done = std::async(std::launch::async, [&w] { w.walk(); });
    if (done.wait_for(kWalkBound) == std::future_status::ready) return true;
    fuse_.reset();
    done.wait();
    return false;
  }

  // Mounts the test's FUSE file system at tmp/<at> as uid's: a folder of
  // the account's holding its file held.log, whose opens are held.
  bool Mount(const fs::path& at, uid_t uid) {
    const fs::path backing = tmp_.path() / "fuse-backing";
    fs::create_directories(backing);
    tmp_.Write("fuse-backing/held.log", "held line\n");
    tmp_.Write("fuse-backing/slow.log", "slow line\n");
    chownTo(backing, kUser);
    chownTo(backing / "held.log", kUser);
    chownTo(backing / "slow.log", kUser);
    auto m = tests::FuseServer::Mount(at, {.backing = backing, .userId = uid, .allowOther = true});
    if (!m) {
      skipped_ = m.error();
      return false;
    }
    fuse_ = std::move(*m);
    fuse_->HoldOpensOf("held.log");
    // The mount table is looked at again at most once a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }

  Config Cfg(bool followSymlinks = true) const {
    Config c;
    c.Root = root_.string();
    c.Recursive = true;
    c.MaxDepth = kDefaultMaxDepth;
    c.FollowSymlinks = followSymlinks;
    return c;
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  bool searchableAbove_ = false;
  std::unique_ptr<tests::FuseServer> fuse_;
  std::string skipped_;
};

// Where an account's mount meets a walk.
struct MountRow {
  const char* name;
  // Mounts (through t.Mount) and plants what leads there; false to skip.
  std::function<bool(BoundedWaitsTest& t, const fs::path& tmp, const fs::path& root)> plant;
  bool followSymlinks = true;
  bool confineLinks = false;
  bool needsSearch = false;
};

class AccountMountRowsTest : public BoundedWaitsTest, public ::testing::WithParamInterface<MountRow> {
 public:
  bool MountAt(const fs::path& at) { return Mount(at, kUser); }
};

// An account's FUSE mount is never entered: nothing reaches its server (no
// look-up, no status, no open), one warning names it however many walks
// and names meet it, and everything else of the tree is read.
TEST_P(AccountMountRowsTest, AnAccountsMountIsNeverEnteredAndNamedOnce) {
  const MountRow& row = GetParam();
  if (row.needsSearch && !searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search above " << tmp_.path();
  if (!row.plant(*this, tmp_.path(), root_)) GTEST_SKIP() << skipped_;
  testsupport::LogCapture logs(kLogger, "debug");
  CountingStore store;
  RecordingReceiver rx;
  Config c = Cfg(row.followSymlinks);
  c.ConfineLinks = row.confineLinks;
  walker w(rx, &store, c);
  ASSERT_TRUE(walkEnds(w)) << "the walk entered the account's mount";
  ASSERT_TRUE(walkEnds(w)) << "the walk entered the account's mount";
  EXPECT_EQ(fuse_->Requests(), 0) << logs.Text();
  const auto added = addedNames(rx);
  EXPECT_TRUE(added.contains("app.log")) << logs.Text();
  EXPECT_TRUE(added.contains("own.log") || added.contains("y.log")) << logs.Text();
  EXPECT_FALSE(added.contains("held.log")) << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("'" + fuse_->Point().string() + "' is a fuse.quorvand-test file system that uid 65534 mounted"),
            1)
      << logs.Text();
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccountMountRowsTest,
    ::testing::Values(
        MountRow{.name = "AFolderOfTheTree",
                 .plant = [](BoundedWaitsTest& t, const fs::path&, const fs::path& root) {
                   return static_cast<AccountMountRowsTest&>(t).MountAt(root / "u/mnt");
                 }},
        MountRow{.name = "AFolderOfAConfinedTree",
                 .plant = [](BoundedWaitsTest& t, const fs::path&, const fs::path& root) {
                   return static_cast<AccountMountRowsTest&>(t).MountAt(root / "u/mnt");
                 },
                 .followSymlinks = false},
        MountRow{.name = "TheAccountsLinkToAFileThere",
                 .plant = [](BoundedWaitsTest& t, const fs::path& tmp, const fs::path& root) {
                   if (!static_cast<AccountMountRowsTest&>(t).MountAt(tmp / "mnt")) return false;
                   linkAs((tmp / "mnt/held.log").string(), root / "u/x.log", kUser);
                   linkAs((tmp / "mnt").string(), root / "u/m", kUser);
                   return true;
                 },
                 .needsSearch = true},
        MountRow{.name = "AConfinedTreesLinkIntoIt",
                 .plant = [](BoundedWaitsTest& t, const fs::path&, const fs::path& root) {
                   if (!static_cast<AccountMountRowsTest&>(t).MountAt(root / "u/mnt")) return false;
                   linkAs("mnt/held.log", root / "u/x.log", kUser);
                   return true;
                 },
                 .confineLinks = true}),
    [](const auto& info) { return std::string(info.param.name); });

// What an account's mount is does not hang on where it is: the folder
// above it renamed, moved or bound elsewhere after the first walk, the next
// walk sends its server no request all the same, however the tree is walked.
struct MovedRow {
  const char* name;
  // Moves the folder above the mount (tmp/root/u/sub) once the first walk
  // is done; false when it cannot be done here.
  std::function<bool(const fs::path& root)> move;
  // Puts the folder back where the mount's server unmounts it at its end;
  // a mount left at a path nobody unmounts would outlive the test.
  std::function<void(const fs::path& root)> undo;
};

class MovedMountTest : public BoundedWaitsTest,
                       public ::testing::WithParamInterface<std::tuple<MovedRow, bool>> {};

TEST_P(MovedMountTest, AFolderAboveAnAccountsMountMovedAfterAWalkLeadsNoRequestThere) {
  const auto& [row, followSymlinks] = GetParam();
  fs::create_directories(root_ / "u/sub");
  chownTo(root_ / "u/sub", kUser);
  if (!Mount(root_ / "u/sub/mnt", kUser)) GTEST_SKIP() << skipped_;
  testsupport::LogCapture logs(kLogger, "debug");
  CountingStore store;
  RecordingReceiver rx;
  walker w(rx, &store, Cfg(followSymlinks));
  ASSERT_TRUE(walkEnds(w)) << "the walk entered the account's mount";
  ASSERT_TRUE(row.move(root_)) << std::strerror(errno);
  struct PutBack {
    const MovedRow& row;
    const fs::path& root;
    ~PutBack() { row.undo(root); }
  } putBack{row, root_};
  ASSERT_TRUE(walkEnds(w)) << "the walk entered the account's mount once the folder above it moved";
  ASSERT_TRUE(walkEnds(w));
  EXPECT_EQ(fuse_->Requests(), 0) << logs.Text();
  const auto added = addedNames(rx);
  EXPECT_TRUE(added.contains("app.log")) << logs.Text();
  EXPECT_FALSE(added.contains("held.log")) << logs.Text();
  EXPECT_GE(logs.Count("that uid 65534 mounted: quorvand does not enter it"), 1) << logs.Text();
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MovedMountTest,
    ::testing::Combine(
        ::testing::Values(MovedRow{.name = "Renamed",
                                   .move = [](const fs::path& root) {
                                     return ::rename((root / "u/sub").c_str(), (root / "u/sub2").c_str()) == 0;
                                   },
                                   .undo = [](const fs::path& root) {
                                     (void)::rename((root / "u/sub2").c_str(), (root / "u/sub").c_str());
                                   }},
                          MovedRow{.name = "MovedToAnotherFolder",
                                   .move = [](const fs::path& root) {
                                     fs::create_directories(root / "v");
                                     return ::rename((root / "u/sub").c_str(), (root / "v/deep").c_str()) == 0;
                                   },
                                   .undo = [](const fs::path& root) {
                                     (void)::rename((root / "v/deep").c_str(), (root / "u/sub").c_str());
                                   }},
                          MovedRow{.name = "BoundElsewhereWithItsMounts",
                                   .move = [](const fs::path& root) {
                                     fs::create_directories(root / "b");
                                     return ::mount((root / "u/sub").c_str(), (root / "b").c_str(), nullptr,
                                                    MS_BIND | MS_REC, nullptr) == 0;
                                   },
                                   .undo = [](const fs::path& root) {
                                     // The bind goes before the server's end.
                                     ::umount2((root / "b").c_str(), MNT_DETACH);
                                   }}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Host" : "Confined");
    });

// The configured root beneath an account's mount: nothing is read there and
// one warning names the mount.
TEST_F(BoundedWaitsTest, ARootBeneathAnAccountsMountIsNeverEntered) {
  if (!Mount(tmp_.path() / "mnt", kUser)) GTEST_SKIP() << skipped_;
  for (const bool followSymlinks : {true, false}) {
    testsupport::LogCapture logs(kLogger, "debug");
    Config c = Cfg(followSymlinks);
    c.Root = (tmp_.path() / "mnt/logs").string();
    CountingStore store;
    RecordingReceiver rx;
    walker w(rx, &store, c);
    ASSERT_TRUE(walkEnds(w)) << "the walk entered the account's mount";
    ASSERT_TRUE(walkEnds(w));
    EXPECT_EQ(fuse_->Requests(), 0) << logs.Text();
    EXPECT_TRUE(rx.added.empty());
    EXPECT_EQ(logs.Count("quorvand does not enter it"), 1) << logs.Text();
    w.closeAll();
  }
}

// An open as an account that does not return (a file of root's FUSE mount,
// served but never answered) is given up on within the bound: that name is
// refused with one warning, and the walk's other names, the same account's
// other links and another input are read; the next walk refuses the name at
// once while it hangs, and reads it once it answers.
TEST_F(BoundedWaitsTest, AnOpenThatDoesNotReturnIsGivenUpOnAndTheRestIsRead) {
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search above " << tmp_.path();
  if (!Mount(tmp_.path() / "mnt", 0)) GTEST_SKIP() << skipped_;
  linkAs((tmp_.path() / "mnt/held.log").string(), root_ / "u/x.log", kUser);
  // Another input, with the account's link to its own file.
  fs::create_directories(tmp_.path() / "other/u");
  chownTo(tmp_.path() / "other/u", kUser);
  tmp_.Write("other/u/mine.log", "mine\n");
  chownTo(tmp_.path() / "other/u/mine.log", kUser);
  linkAs("mine.log", tmp_.path() / "other/u/z.log", kUser);

  testsupport::LogCapture logs(kLogger, "debug");
  CountingStore store;
  RecordingReceiver rx;
  walker w(rx, &store, Cfg());
  std::atomic<bool> stop{false};
  w.stopWhen(&stop);
  ASSERT_TRUE(walkEnds(w));
  EXPECT_EQ(fuse_->HeldOpens(), 1);
  auto added = addedNames(rx);
  EXPECT_TRUE(added.contains("app.log")) << logs.Text();
  EXPECT_TRUE(added.contains("own.log") || added.contains("y.log")) << logs.Text();
  EXPECT_FALSE(added.contains("x.log")) << logs.Text();
  const std::string refused = "not reading '" + (root_ / "u/x.log").string() + "'";
  EXPECT_EQ(logs.Count(refused), 1) << logs.Text();
  EXPECT_EQ(logs.Count("did not answer within 1 s"), 1) << logs.Text();

  // Another input, the same account: read while the open hangs.
  {
    Config c = Cfg();
    c.Root = (tmp_.path() / "other").string();
    CountingStore otherStore;
    RecordingReceiver otherRx;
    walker other(otherRx, &otherStore, c);
    ASSERT_TRUE(walkEnds(other));
    EXPECT_TRUE(addedNames(otherRx).contains("z.log") || addedNames(otherRx).contains("mine.log")) << logs.Text();
    other.closeAll();
  }

  // The next walk: the name refused at once while it hangs, no second
  // thread, no second warning.
  ASSERT_TRUE(walkEnds(w));
  EXPECT_EQ(fuse_->HeldOpens(), 1);
  EXPECT_EQ(core::confined::HungActorsForTest(), 1);
  EXPECT_EQ(logs.Count(refused), 1) << logs.Text();

  // A stop during a walk ends it by the bound, the open still held.
  auto walking = std::async(std::launch::async, [&] { w.walk(); });
  stop = true;
  const bool ended = walking.wait_for(kWalkBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited on the open the server holds";
  if (!ended) {
    fuse_.reset();
    walking.wait();
    return;
  }
  EXPECT_EQ(fuse_->HeldOpens(), 1);
  w.closeAll();
}

// The same, with the hang put in the open itself (any file system): a name
// whose open never returns is given up on alone, among an account's links
// judged together.
TEST_F(BoundedWaitsTest, AHungNameAmongAFoldersLinksIsRefusedAlone) {
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search above " << tmp_.path();
  for (const char* n : {"a.log", "b.log"}) linkAs("own.log", root_ / "u" / n, kUser);
  tmp_.Write("root/u/stuck.log", "stuck\n");
  chownTo(root_ / "u/stuck.log", kUser);
  linkAs("stuck.log", root_ / "u/hang.log", kUser);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  core::confined::SetActingHookForTest([released](const std::string& name) {
    if (name == "stuck.log") released.wait();
  });
  const int dir = ::open((root_ / "u").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto got = core::confined::OpenAllAsLinkOwners(dir, {"a.log", "hang.log", "b.log", "y.log"}, O_RDONLY);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_GE(got[i].Fd, 0) << i;
    EXPECT_FALSE(got[i].Refused) << got[i].Refused->Why;
  }
  ASSERT_TRUE(got[1].Refused);
  EXPECT_NE(got[1].Refused->Why.find("did not answer within 1 s"), std::string::npos) << got[1].Refused->Why;
  // Asked again while it hangs: refused at once, no other thread.
  auto again = core::confined::OpenAllAsLinkOwners(dir, {"hang.log"}, O_RDONLY);
  ASSERT_TRUE(again[0].Refused);
  EXPECT_EQ(core::confined::HungActorsForTest(), 1);
  release->set_value();
  ASSERT_TRUE(noneHung());
  auto after = core::confined::OpenAllAsLinkOwners(dir, {"hang.log"}, O_RDONLY);
  EXPECT_GE(after[0].Fd, 0);
  for (const auto& f : got) {
    if (f.Fd >= 0) ::close(f.Fd);
  }
  if (after[0].Fd >= 0) ::close(after[0].Fd);
  ::close(dir);
}

// Accounts whose opens hang take their own part of the threads given up
// on, never another's service: four accounts with hung names each (two
// threads each fill the eight shared), and an innocent account's link to
// its own file beside them is read; the hostile accounts' further names
// wait their turn, told with the account and the path. Sub-uids of one
// rootless user are that user: together they hold two threads, no more.
struct HostileRow {
  const char* name;
  // The uids of the four hostile accounts.
  std::array<uid_t, 4> uids;
  // /etc/subuid's text for the row ("" for none).
  const char* subuid;
  // The threads given up on once the walk is done.
  int hung;
};

class HostileAccountsTest : public BoundedWaitsTest, public ::testing::WithParamInterface<HostileRow> {
 protected:
  void TearDown() override {
    BoundedWaitsTest::TearDown();
    core::confined::SetSubUidFileForTest("");
  }
};

TEST_P(HostileAccountsTest, AnInnocentAccountsLinkIsReadBesideFourAccountsWhoseOpensHang) {
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search above " << tmp_.path();
  const HostileRow& row = GetParam();
  if (!Mount(tmp_.path() / "mnt", 0)) GTEST_SKIP() << skipped_;
  tmp_.Write("subuid", row.subuid);
  core::confined::SetSubUidFileForTest((tmp_.path() / "subuid").string());
  // Each hostile account: three links to the held file in a folder of its
  // own (h1 ... h4); the innocent one: its own file and its link (z).
  // Its own held file each, on the mount, so that nothing but the hang
  // stands in its way.
  for (size_t i = 0; i < row.uids.size(); ++i) {
    const std::string held = "held" + std::to_string(i + 1) + ".log";
    tmp_.Write("fuse-backing/" + held, "held line\n");
    chownTo(tmp_.path() / "fuse-backing" / held, row.uids[i]);
    fuse_->HoldOpensOf(held);
    const fs::path dir = root_ / ("h" + std::to_string(i + 1));
    fs::create_directories(dir);
    chownTo(dir, row.uids[i]);
    for (const char* n : {"a.log", "b.log", "c.log"}) linkAs((tmp_.path() / "mnt" / held).string(), dir / n, row.uids[i]);
  }
  // Its file outside the tree: read through its link, as that account,
  // or not at all.
  constexpr uid_t kInnocent = 70009;
  fs::create_directories(root_ / "z");
  chownTo(root_ / "z", kInnocent);
  fs::create_directories(tmp_.path() / "innocent");
  chownTo(tmp_.path() / "innocent", kInnocent);
  tmp_.Write("innocent/mine.log", "mine\n");
  chownTo(tmp_.path() / "innocent/mine.log", kInnocent);
  linkAs((tmp_.path() / "innocent/mine.log").string(), root_ / "z/link.log", kInnocent);

  testsupport::LogCapture logs(kLogger, "debug");
  CountingStore store;
  RecordingReceiver rx;
  walker w(rx, &store, Cfg());
  ASSERT_TRUE(walkEnds(w));
  const auto added = addedNames(rx);
  EXPECT_TRUE(added.contains("link.log")) << logs.Text();
  EXPECT_TRUE(added.contains("app.log")) << logs.Text();
  EXPECT_EQ(core::confined::HungActorsForTest(), row.hung) << logs.Text();
  // Those that wait their turn are told, with the account and the path.
  const std::string waits = "not reading '" + (root_ / "h1/c.log").string() + "' for now";
  EXPECT_EQ(logs.Count(waits), 1) << logs.Text();
  EXPECT_GE(logs.Count("this one waits its turn"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("could not go itself"), 0) << logs.Text();

  // A second walk costs no thread more, and the innocent link stays read.
  ASSERT_TRUE(walkEnds(w));
  EXPECT_EQ(core::confined::HungActorsForTest(), row.hung) << logs.Text();
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileAccountsTest,
    ::testing::Values(HostileRow{.name = "FourAccounts",
                                 .uids = {70001, 70002, 70003, 70004},
                                 .subuid = "",
                                 .hung = 4 * core::confined::kMostHungPerAccount},
                      HostileRow{.name = "FourSubUidsOfOneUser",
                                 .uids = {300001, 300002, 300003, 300004},
                                 .subuid = "# a rootless user\n70100:300000:65536\n",
                                 .hung = core::confined::kMostHungPerAccount}),
    [](const auto& info) { return std::string(info.param.name); });

// Slow is not hung: a file behind an account's link on a mount whose opens
// answer in 1.5 s is given up on at the first bound (told: it did not
// answer within 1 s), tried again once that open returned with twice the
// bound, and read.
TEST_F(BoundedWaitsTest, AFileOnAMountThatAnswersInSecondsIsRead) {
  if (!searchableAbove_) GTEST_SKIP() << "uid " << kUser << " may not search above " << tmp_.path();
  if (!Mount(tmp_.path() / "mnt", 0)) GTEST_SKIP() << skipped_;
  fuse_->SlowOpensOf("slow.log", std::chrono::milliseconds(1500));
  linkAs((tmp_.path() / "mnt/slow.log").string(), root_ / "u/s.log", kUser);
  testsupport::LogCapture logs(kLogger, "debug");
  CountingStore store;
  RecordingReceiver rx;
  walker w(rx, &store, Cfg());
  // Walks as the watcher makes them, each once the last give-up returned:
  // the bound doubles from 1 s up to its most, so a few walks will do.
  bool read = false;
  for (int walks = 0; walks < 6 && !read; ++walks) {
    ASSERT_TRUE(walkEnds(w));
    ASSERT_TRUE(noneHung());
    read = addedNames(rx).contains("s.log");
  }
  EXPECT_TRUE(read) << logs.Text();
  EXPECT_EQ(logs.Count("did not answer within 1 s"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("could not go itself"), 0) << logs.Text();
  EXPECT_LE(core::confined::kGiveUpMs * 2, core::confined::kMostGiveUpMs);
  w.closeAll();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
