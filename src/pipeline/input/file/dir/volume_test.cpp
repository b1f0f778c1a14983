/*
 * Runs volumes against real files in a temporary tree, several tests putting one body through both
 * kinds to hold them to the same answer. The walk tests mostly go through a helper that records
 * what the visitor was handed, then cut the root off the paths before comparing. The open, resolve
 * and lock tests plant links, a FIFO or a terminal and check both the error and what is left on
 * disk. A file beside the root gives links that lead out a real target, so a refusal cannot be
 * mistaken for a missing file. The later fixture takes the kind of volume as its test parameter.
 */
#include "pipeline/input/file/dir/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <gtest/gtest.h>

#include "core/syserr.h"
#include "tests/support/process.h"
#include "tests/support/terminal.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with text that is not empty
// also proves the file still exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owned copies of one visitor call, kept because the visitor's arguments are references and a
// pointer. An empty err means the call carried no error.
struct Visit {
  std::string path;
  std::string type;
  std::string err;
};

// Errors met on entries are recorded and answered with kContinue (or with skip's answer), so they
// do not end the walk. A walk that itself fails marks the test as failed but still returns the
// visits gathered so far.
std::vector<Visit> walkAll(volume& v, bool recursive, std::function<WalkAction(const std::string&)> skip = {}) {
  std::vector<Visit> out;
  auto r = v.walk(recursive, [&](const std::string& path, const DirEntry* e,
                                 const std::optional<core::Error>& err) -> core::Result<WalkAction> {
    // The null check must come first: a visit can carry an error and no entry, which is recorded
    // as "none".
    std::string type = !e ? "none" : e->IsDir() ? "dir" : e->type == EntryType::kSymlink ? "link" : e->type == EntryType::kRegular ? "file" : "other";
    out.push_back({path, type, err ? err->Message() : ""});
    // Asked after the visit is recorded, so a directory answered with kSkipDir still appears in
    // the list while its contents do not.
    if (skip) return skip(path);
    return WalkAction::kContinue;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return out;
}

class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept without a trailing slash: the tests append "/name" to it and cut root_.size()
    // characters off visited paths, which leaves "/name", or "" for the root itself.
    root_ = (tmp_.path() / "root").string();
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // Lies one level above the root, so the link text "../outside/secret.log" placed directly in
    // the root reaches it.
    tmp_.Write("outside/secret.log", "secret\n");
    // Created in another order than the sorted one (b.log before a), so a walk that listed by
    // creation would fail the order tests.
    tmp_.Write("root/b.log", "b\n");
    tmp_.Write("root/a/x.log", "x\n");
    tmp_.Write("root/a/sub/y.log", "y\n");
    tmp_.Write("root/c.log", "c\n");
  }
  testsupport::TempDir tmp_;
  std::string root_;
  fs::path outside_;
};

TEST_F(VolumeTest, ConfinedWalkVisitsRootFirstThenSortedDepthFirst) {
  fs::create_symlink("b.log", root_ + "/l.log");
  auto v = newConfinedVolume(root_);
  auto visits = walkAll(*v, true);
  std::vector<std::string> got;
  for (auto& x : visits) got.push_back(x.path.substr(root_.size()) + ":" + x.type);
  // The root comes first as an empty path. "/a/sub" sorts before "/a/x.log", and its y.log comes
  // between them because a folder's contents follow the folder at once. The link is listed as a
  // link even though its target lies inside the root.
  EXPECT_EQ(got, (std::vector<std::string>{":dir", "/a:dir", "/a/sub:dir", "/a/sub/y.log:file", "/a/x.log:file",
                                           "/b.log:file", "/c.log:file", "/l.log:link"}));
}

TEST_F(VolumeTest, SkipDirAnswerSkipsOnlyThatDirectory) {
  for (bool confined : {true, false}) {
    auto v = confined ? newConfinedVolume(root_) : newHostVolume(root_);
    auto visits = walkAll(*v, true, [&](const std::string& p) {
      return p == root_ + "/a" ? WalkAction::kSkipDir : WalkAction::kContinue;
    });
    std::vector<std::string> got;
    for (auto& x : visits) got.push_back(x.path.substr(root_.size()));
    // "/a" itself is visited, nothing below it is, and its siblings still follow.
    EXPECT_EQ(got, (std::vector<std::string>{"", "/a", "/b.log", "/c.log"}));
  }
}

// Unlike the recursive walk, this one gives no visit for the root, and "a" is listed without being
// entered.
TEST_F(VolumeTest, OneLevelWalkListsTheRootOnly) {
  for (bool confined : {true, false}) {
    auto v = confined ? newConfinedVolume(root_) : newHostVolume(root_);
    auto visits = walkAll(*v, false);
    std::vector<std::string> got;
    for (auto& x : visits) got.push_back(x.path.substr(root_.size()));
    EXPECT_EQ(got, (std::vector<std::string>{"/a", "/b.log", "/c.log"}));
  }
}

// With one level there is no visit for the root that could carry the error, so a missing root
// comes back as walk's own result and the visitor is not called.
TEST_F(VolumeTest, OneLevelWalkReturnsAListingErrorWithoutVisiting) {
  for (bool confined : {true, false}) {
    auto v = confined ? newConfinedVolume(root_ + "/missing") : newHostVolume(root_ + "/missing");
    int calls = 0;
    auto r = v->walk(false, [&](auto&, auto*, auto&) -> core::Result<WalkAction> {
      ++calls;
      return WalkAction::kContinue;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::IsNotExist(r.error()));
    EXPECT_EQ(calls, 0);
  }
}

// The recursive host walk hands the failure to the visitor with a null entry. Since the visitor
// answers kContinue, walk itself succeeds, which walkAll checks.
TEST_F(VolumeTest, HostRecursiveWalkReportsAMissingRootToTheVisitor) {
  auto v = newHostVolume(root_ + "/missing");
  auto visits = walkAll(*v, true);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].type, "none");
  EXPECT_NE(visits[0].err, "");
}

// The same volume is used before and after the folder exists: a failed opening of the root must
// not be remembered. The second walk then makes two visits, the root and z.log.
TEST_F(VolumeTest, ConfinedRootThatAppearsLaterIsOpenedThen) {
  std::string late = tmp_.path() / "late";
  auto v = newConfinedVolume(late);
  EXPECT_FALSE(v->walk(true, [](auto&, auto*, auto&) -> core::Result<WalkAction> { return WalkAction::kContinue; }));
  tmp_.Write("late/z.log", "z\n");
  auto visits = walkAll(*v, true);
  EXPECT_EQ(visits.size(), 2u);
}

TEST_F(VolumeTest, ConfinedOpenRefusesALinkOutOfTheRoot) {
  fs::create_symlink(outside_ / "secret.log", root_ + "/abs.log");
  fs::create_symlink("../outside/secret.log", root_ + "/rel.log");
  fs::create_symlink(outside_, root_ + "/dirlink");
  auto v = newConfinedVolume(root_);
  // Three ways out: an absolute link, a relative one that climbs with "..", and a link to a folder
  // in the middle of the name.
  for (const char* name : {"/abs.log", "/rel.log", "/dirlink/secret.log"}) {
    auto fd = v->open(root_ + name);
    ASSERT_FALSE(fd.has_value()) << name;
    EXPECT_TRUE(isLinkRefused(fd.error())) << name << ": " << fd.error().Message();
  }
}

TEST_F(VolumeTest, ConfinedOpenFollowsALinkInsideTheRoot) {
  fs::create_symlink("a/x.log", root_ + "/in.log");
  auto v = newConfinedVolume(root_);
  auto fd = v->open(root_ + "/in.log");
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  char buf[8] = {};
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "x\n");
  ::close(*fd);
  // F_GETFD fails on a closed descriptor, which shows that the caller's close released it. This
  // must directly follow the close, as a later open could be given the same number.
  EXPECT_TRUE(fcntl(*fd, F_GETFD) == -1);
}

// resolve names the file a link leads to, by a path beginning with the
// root; the confined volume refuses what the host volume follows out.
TEST_F(VolumeTest, ResolveNamesWhereALinkLeadsAndTheConfinedOneStaysBeneath) {
  fs::create_symlink("a/sub/y.log", root_ + "/in.log");
  fs::create_symlink("../outside/secret.log", root_ + "/out.log");
  for (bool confined : {true, false}) {
    auto v = confined ? newConfinedVolume(root_) : newHostVolume(root_);
    auto in = v->resolve(root_ + "/in.log");
    ASSERT_TRUE(in.has_value()) << confined << ": " << in.error().Message();
    // Compared with the canonical path because the answer may hold no link, in the folders above
    // the file either.
    EXPECT_EQ(fs::path(*in), fs::canonical(root_ + "/a/sub/y.log")) << confined;
    auto out = v->resolve(root_ + "/out.log");
    if (confined) {
      ASSERT_FALSE(out.has_value()) << *out;
      EXPECT_TRUE(isLinkRefused(out.error())) << out.error().Message();
      // Compared as plain text: the answer must begin with the root as it was given to the volume,
      // and the root resolves to itself.
      EXPECT_EQ(*v->resolve(root_ + "/in.log"), root_ + "/a/sub/y.log");
      EXPECT_EQ(*v->resolve(root_), root_);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(fs::path(*out), fs::canonical(outside_ / "secret.log"));
    }
    EXPECT_TRUE(core::IsNotExist(v->resolve(root_ + "/none.log").error()));
  }
}

// The link's target is inside the root, so the difference is not one of refusal: the confined stat
// reports the link itself, while the host's stat follows it and its lstat does not.
TEST_F(VolumeTest, ConfinedStatDoesNotFollowAFinalLink) {
  fs::create_symlink("b.log", root_ + "/l.log");
  auto v = newConfinedVolume(root_);
  auto st = v->stat(root_ + "/l.log");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  auto host = newHostVolume(root_);
  EXPECT_TRUE(S_ISREG(host->stat(root_ + "/l.log")->st_mode));
  EXPECT_TRUE(S_ISLNK(host->lstat(root_ + "/l.log")->st_mode));
}

TEST_F(VolumeTest, NamesOutsideTheRootAreRefusedWithThePathError) {
  auto v = newConfinedVolume(root_);
  // The name begins with the root's text, so comparing prefixes alone would let it pass; the ".."
  // is what takes it outside. The target exists, so the error cannot be a not-found one.
  auto fd = v->open(root_ + "/../outside/secret.log");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(core::Is(fd.error(), errOutsideRoot));
  EXPECT_EQ(fd.error().Message(), "open " + root_ + "/../outside/secret.log: dir: path outside the root");
  EXPECT_TRUE(isLinkRefused(fd.error()));
}

TEST(IsLinkRefusedTest, KnowsTheRefusals) {
  EXPECT_TRUE(isLinkRefused(core::SysError("open", "/x", ELOOP)));
  // This error is built from text alone, with no errno, so it has to be recognised by its message.
  EXPECT_TRUE(isLinkRefused(core::Error("openat x: path escapes from parent")));
  EXPECT_FALSE(isLinkRefused(core::SysError("open", "/x", ENOENT)));
  EXPECT_FALSE(isLinkRefused(core::SysError("open", "/x", EACCES)));
}

TEST_F(VolumeTest, LockCreatesTheLockFileBesideTheFileAndRemovesIt) {
  for (bool confined : {true, false}) {
    auto v = confined ? newConfinedVolume(root_) : newHostVolume(root_);
    auto l = v->lock(root_ + "/a/x.log");
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_TRUE(fs::exists(root_ + "/a/x.log.quorvand-lock"));
    // The first lock is still held here, so a second attempt fails even within one process and
    // through the same volume.
    auto again = v->lock(root_ + "/a/x.log");
    EXPECT_FALSE(again.has_value());
    ASSERT_TRUE(l->Remove().has_value());
    EXPECT_FALSE(fs::exists(root_ + "/a/x.log.quorvand-lock"));
  }
}

TEST_F(VolumeTest, APlantedLockLinkNeverTruncatesOrCreatesAFileElsewhere) {
  // The two lock names cover both kinds of damage: secret.log exists and could be truncated,
  // new.txt does not and could be created.
  fs::create_symlink(outside_ / "secret.log", root_ + "/b.log.quorvand-lock");
  fs::create_symlink(outside_ / "new.txt", root_ + "/c.log.quorvand-lock");
  fs::create_symlink(outside_, root_ + "/d");
  fs::create_directories(root_ + "/a");
  // Leads to a folder inside the root. The confined volume follows such a link when it opens a
  // file, but locking through it must still be refused.
  fs::create_symlink("a", root_ + "/e");
  for (bool confined : {true, false}) {
    auto v = confined ? newConfinedVolume(root_) : newHostVolume(root_);
    EXPECT_FALSE(v->lock(root_ + "/b.log").has_value());
    EXPECT_FALSE(v->lock(root_ + "/c.log").has_value());
    // Through a linked folder, out of the root or not: refused.
    for (const char* through : {"/d/secret.log", "/e/x.log"}) {
      auto l = v->lock(root_ + through);
      EXPECT_FALSE(l.has_value()) << through << (confined ? " confined" : " host");
      if (!l) {
        EXPECT_TRUE(isLinkRefused(l.error())) << l.error().Message();
      }
    }
    // Where a lock on "/e/x.log" would have landed had the folder link been followed; the check on
    // outside/secret.log.quorvand-lock does the same for "/d/secret.log".
    EXPECT_FALSE(fs::exists(root_ + "/a/x.log.quorvand-lock"));
    EXPECT_EQ(readAll(outside_ / "secret.log"), "secret\n");
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "secret.log.quorvand-lock"));
  }
}

// A lock file left behind does not prevent locking, and taking the lock must not truncate it.
TEST_F(VolumeTest, LockKeepsWhatAnExistingLockFileHolds) {
  tmp_.Write("root/b.log.quorvand-lock", "kept");
  auto v = newConfinedVolume(root_);
  auto l = v->lock(root_ + "/b.log");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(readAll(root_ + "/b.log.quorvand-lock"), "kept");
}

// The lock has to carry what Remove needs, since the volume's own handles are released before it
// is called.
TEST_F(VolumeTest, LocksOutliveTheVolumeHandle) {
  auto v = newConfinedVolume(root_);
  auto l = v->lock(root_ + "/b.log");
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(v->close().has_value());
  EXPECT_TRUE(l->Remove().has_value());
  EXPECT_FALSE(fs::exists(root_ + "/b.log.quorvand-lock"));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

// The parameter is true for the confined volume and false for the host one. The root is passed to
// Vol instead of being fixed, because the terminal test needs "/" for the confined kind.
class VolumeFifoTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<volume> Vol(const std::string& root) {
    return GetParam() ? newConfinedVolume(root) : newHostVolume(root);
  }
  testsupport::TempDir tmp_;
};

TEST_P(VolumeFifoTest, OpeningAFifoNeverBlocksAndIsRefusedAsNotARegularFile) {
  const std::string root = tmp_.path().string();
  const std::string fifo = root + "/race.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto vol = Vol(root);
  // A plain read-only open of a FIFO waits for a writer, and none comes here. The open therefore
  // runs on its own thread, so that a blocked one shows up as a timeout.
  auto opened = std::async(std::launch::async, [&] { return vol->open(fifo); });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "open blocked on a FIFO";
  auto fd = opened.get();
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(core::Is(fd.error(), errNotRegular)) << fd.error().Message();
}

TEST_P(VolumeFifoTest, ARegularFileOpensBlockingAsBefore) {
  tmp_.Write("a.log", "a\n");
  auto vol = Vol(tmp_.path().string());
  auto fd = vol->open((tmp_.path() / "a.log").string());
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  // Opening must not block, yet the descriptor handed over has to be without O_NONBLOCK, so that
  // later reads behave as on an ordinary open.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
}

// The daemon leads its own session without a controlling terminal (under a
// service manager, as a container's init): a name of the walked tree that
// an account swaps for a link to its pseudo-terminal between the walk's
// look and its open must not give it one. The confined volume is rooted at
// "/" here, so that the link stays beneath its root.
TEST_P(VolumeFifoTest, ATerminalUnderTheNameNeverBecomesTheOpenersOwn) {
  testsupport::PseudoTerminal pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  const fs::path here = fs::canonical(tmp_.path());
  tmp_.Write("a.log", "a\n");
  struct stat looked {};
  ASSERT_EQ(::stat((here / "a.log").c_str(), &looked), 0);
  // The link is relative because the confined volume refuses absolute ones. From /tmp/t to
  // /dev/pts/3 it reads "../../dev/pts/3"; that count of ".." is right only for the real folder,
  // hence the canonical path above.
  fs::create_symlink(fs::path(pty.Slave()).lexically_relative(here), here / "tty.log");
  const std::string path = (here / "tty.log").string();
  // Without a status the terminal is refused for not being a regular file. With that of a.log the
  // mismatch is reported instead, so the comparison with looked takes precedence over the check of
  // the file's type.
  for (const struct stat* given : {static_cast<const struct stat*>(nullptr), static_cast<const struct stat*>(&looked)}) {
    const auto t = testsupport::InNewSession([&] {
      auto vol = Vol(GetParam() ? "/" : here.string());
      auto fd = vol->open(path, given);
      if (fd) ::_exit(4);  // a terminal is never handed out as a file to read
      if (!core::Is(fd.error(), given ? errNotLookedAt : errNotRegular)) ::_exit(5);
    });
    EXPECT_EQ(t, testsupport::Terminal::kNone) << (given ? "looked at a file" : "looked at nothing");
  }
}

// What an open reached is judged on its descriptor: another file than the
// one looked at is closed unread.
TEST_P(VolumeFifoTest, ANameChangedBetweenTheLookAndTheOpenIsClosedUnread) {
  tmp_.Write("a.log", "a\n");
  tmp_.Write("b.log", "b\n");
  const std::string a = (tmp_.path() / "a.log").string();
  struct stat looked {};
  ASSERT_EQ(::stat(a.c_str(), &looked), 0);
  auto vol = Vol(tmp_.path().string());
  auto same = vol->open(a, &looked);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  ::close(*same);
  // Puts another inode under the same name. Both files hold two bytes, so their size cannot tell
  // them apart.
  fs::rename(tmp_.path() / "b.log", a);
  // The iterator's own descriptor is counted too, but equally in both counts, so it cancels out.
  // The first count is taken after an open has succeeded, so handles the volume keeps from that
  // are already in it.
  auto countFds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const auto before = countFds();
  auto fd = vol->open(a, &looked);
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(core::Is(fd.error(), errNotLookedAt)) << fd.error().Message();
  EXPECT_EQ(countFds(), before) << "the other file was left open";
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeFifoTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Confined" : "Host"; });

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
