#include "pipeline/input/file/dir/walker.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <fstream>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pipeline/input/file/dir/dir_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testing::CountingStore;
using testing::RecordingReceiver;

constexpr const char* kLogger = "quorvand/pipeline/input/file";

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (tmp_.path() / "root").string();
    fs::create_directories(root_);
  }

  Config Cfg() const {
    Config c;
    c.Root = root_;
    c.MaxDepth = kDefaultMaxDepth;
    return c;
  }
  std::string Write(const std::string& rel, const std::string& content = "line\n") {
    return tmp_.Write("root/" + rel, content).string();
  }
  db::FileID IDOf(const std::string& path) {
    auto st = file::Stat(path);
    EXPECT_TRUE(st.has_value());
    return st->ID;
  }

  testsupport::TempDir tmp_;
  std::string root_;
  CountingStore store_;
  RecordingReceiver rx_;
};

TEST_F(WalkerTest, FindsNewFilesInNameOrderAndHoldsThem) {
  Write("b.log");
  Write("a.log");
  Write("sub/c.log");
  walker w(rx_, &store_, Cfg());
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(store_.Holds(IDOf(root_ + "/a.log")), 1);
  EXPECT_GE(store_.Touches(), 2);
  w.walk();
  EXPECT_EQ(rx_.Added().size(), 2u);
  EXPECT_EQ(store_.Holds(IDOf(root_ + "/a.log")), 1);
  EXPECT_FALSE(w.lastWalkIncomplete());
  w.closeAll();
}

// A stop met during a walk ends it before its next name: nothing more is
// opened, and the files the walk did not reach are not taken as removed.
TEST_F(WalkerTest, AWalkEndsAtTheStopBeforeItsNextName) {
  for (const char* n : {"a.log", "b.log", "c.log", "d.log"}) Write(n);
  std::atomic<bool> stop{false};
  walker w(rx_, &store_, Cfg());
  w.stopWhen(&stop);
  w.walk();
  ASSERT_EQ(rx_.Added().size(), 4u);
  // The stop comes as the next walk adds its first new file, 0.log, the
  // first name it meets.
  Write("0.log");
  const auto before = rx_.Added().size();
  int visited = 0;
  rx_.answer = [&](const std::shared_ptr<file::File>&) -> core::Result<void> {
    stop = true;
    ++visited;
    return core::Ok();
  };
  fs::remove(root_ + "/a.log");
  stop = false;
  w.walk();
  // The walk stopped right after 0.log, before any other name, so a.log's
  // absence is not acted upon.
  EXPECT_EQ(rx_.Added().size(), before + 1);
  EXPECT_EQ(visited, 1);
  EXPECT_TRUE(w.lastWalkIncomplete());
  EXPECT_TRUE(rx_.Removed().empty()) << "a stopped walk took files it did not reach as removed";
  w.closeAll();
}

TEST_F(WalkerTest, CapHoldsTheRestWaitingAndWarnsOncePerStretch) {
  testsupport::LogCapture logs(kLogger, "debug");
  for (auto n : {"1.log", "2.log", "3.log", "4.log", "5.log"}) Write(n);
  Config c = Cfg();
  c.MaxFiles = 2;
  walker w(rx_, &store_, c);
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"1.log", "2.log"}));
  EXPECT_EQ(w.waitingFiles().size(), 3u);
  EXPECT_EQ(store_.Holds(IDOf(root_ + "/5.log")), 1);
  EXPECT_TRUE(w.lastWalkIncomplete());
  const std::string warn = root_ + " holds more matching files than the 2 this watcher reads at once; 3 of them are not read, 3 of them in " + root_;
  EXPECT_EQ(logs.Count("WARN", warn), 1);
  w.walk();
  EXPECT_EQ(logs.Count("WARN", warn), 1);
  EXPECT_EQ(logs.Count("DEBUG", root_ + ": 3 matching files past the cap of 2 are not read, 3 of them in " + root_), 1);
  EXPECT_EQ(store_.Holds(IDOf(root_ + "/5.log")), 1);

  // A read file goes; while its drain runs it still counts against the cap.
  fs::remove(root_ + "/1.log");
  rx_.draining = 1;
  w.walk();
  EXPECT_EQ(rx_.Removed(), (std::vector<std::string>{"1.log"}));
  EXPECT_EQ(rx_.Added().size(), 2u);
  rx_.draining = 0;
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"1.log", "2.log", "3.log"}));
  EXPECT_EQ(store_.Holds(IDOf(root_ + "/3.log")), 1);  // the waiting hold went, the watched one came

  // A waiting file that disappears is let go.
  const auto id5 = IDOf(root_ + "/5.log");
  fs::remove(root_ + "/5.log");
  w.walk();
  EXPECT_EQ(store_.Holds(id5), 0);
  EXPECT_EQ(w.waitingFiles().size(), 1u);
  w.closeAll();
}

TEST_F(WalkerTest, RenameWithinTheDirectoryKeepsTheFileAndAMoveElsewhereMakesANewOne) {
  Write("a.log");
  fs::create_directories(root_ + "/d");
  Config c = Cfg();
  c.Recursive = true;
  walker w(rx_, &store_, c);
  w.walk();
  const auto id = IDOf(root_ + "/a.log");
  fs::rename(root_ + "/a.log", root_ + "/b.log");
  w.walk();
  EXPECT_TRUE(rx_.removed.empty());
  ASSERT_TRUE(w.watched().contains(id));
  EXPECT_EQ(w.watched().at(id).paths, (std::vector<std::string>{root_ + "/a.log", root_ + "/b.log"}));
  fs::rename(root_ + "/b.log", root_ + "/d/b.log");
  w.walk();
  EXPECT_EQ(rx_.Removed(), (std::vector<std::string>{"a.log"}));  // the name it was opened by
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(store_.Holds(id), 0);
  w.closeAll();
}

TEST_F(WalkerTest, AWalkThatCannotReadTheRootReportsNothingAsRemoved) {
  Write("a.log");
  Write("b.log");
  // The host volume looks the root up by its name on every walk (the
  // confined one keeps its handle on the directory it opened).
  for (bool recursive : {false, true}) {
    RecordingReceiver rx;
    Config c = Cfg();
    c.FollowSymlinks = true;
    c.Recursive = recursive;
    walker w(rx, &store_, c);
    w.walk();
    ASSERT_EQ(rx.added.size(), 2u);
    fs::rename(root_, root_ + ".away");
    w.walk();
    EXPECT_TRUE(rx.removed.empty()) << recursive;
    EXPECT_TRUE(w.lastWalkIncomplete());
    fs::rename(root_ + ".away", root_);
    w.closeAll();
  }
}

TEST_F(WalkerTest, GzipFilesAreLeftAloneWhenAutodetecting) {
  testsupport::LogCapture logs(kLogger, "trace");
  Write("app.log.gz", "whatever");
  Write("old.TGZ", "whatever");
  Write("magic.log", std::string("\x1f\x8b\x08\x00rest", 8));
  Write("one.log", "\x1f");
  Write("plain.log", "text\n");
  Config c = Cfg();
  c.AutodetectGzip = true;
  {
    walker w(rx_, &store_, c);
    w.walk();
    EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"one.log", "plain.log"}));
    EXPECT_EQ(logs.Count("TRACE", "detected gzip file '" + root_ + "/magic.log'"), 1);
    w.walk();  // looked at again on every walk, never counted
    EXPECT_EQ(rx_.Added().size(), 2u);
    w.closeAll();
  }
  RecordingReceiver rx;
  walker all(rx, &store_, Cfg());
  all.walk();
  EXPECT_EQ(rx.added.size(), 5u);
  all.closeAll();
}

TEST_F(WalkerTest, StateFilesAreSkippedOnlyInTheStateDirectory) {
  Write("state/.quorvand.db-wal");
  Write("state/.quorvand.db");
  Write("state/.quorvand/inner.log");
  Write("state/keep.log");
  Write("other/.quorvand.db-wal");
  Config c = Cfg();
  c.Recursive = true;
  c.StateDir = root_ + "/state/";
  walker w(rx_, &store_, c);
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{".quorvand.db-wal", "keep.log"}));
  EXPECT_EQ(rx_.added[0]->Path, root_ + "/other/.quorvand.db-wal");
  w.closeAll();
}

TEST_F(WalkerTest, LockFilesAreNeverRead) {
  Write("app.log.quorvand-lock");
  Write("sub/x.quorvand-lock");
  Write("dir.quorvand-lock/in.log");
  Config c = Cfg();
  c.Recursive = true;
  walker w(rx_, &store_, c);
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"in.log"}));
  w.closeAll();
}

TEST_F(WalkerTest, LinksAreSkippedUnlessFollowedAndDanglingOnesAlways) {
  testsupport::LogCapture logs(kLogger, "trace");
  Write("a.log");
  fs::create_symlink(root_ + "/a.log", root_ + "/link.log");
  fs::create_symlink(root_ + "/none", root_ + "/dangling.log");
  {
    walker w(rx_, &store_, Cfg());
    w.walk();
    EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"a.log"}));
    EXPECT_EQ(logs.Count("TRACE", "skipping symlink '" + root_ + "/link.log'"), 1);
    EXPECT_EQ(logs.Count("TRACE", "skipping symlink '" + root_ + "/dangling.log'"), 1);
    w.closeAll();
  }
  RecordingReceiver rx;
  Config c = Cfg();
  c.FollowSymlinks = true;
  walker w(rx, &store_, c);
  w.walk();
  EXPECT_EQ(logs.Count("TRACE", "skipping '" + root_ + "/dangling.log': nothing at the end of the link"), 1);
  // The link leads to the file already read: one file, two names.
  ASSERT_EQ(rx.Added(), (std::vector<std::string>{"a.log"}));
  EXPECT_EQ(w.watched().begin()->second.paths, (std::vector<std::string>{root_ + "/a.log", root_ + "/link.log"}));
  w.closeAll();
}

TEST_F(WalkerTest, HostVolumeFollowsALinkOutOfTheRootButTheConfinedOneNever) {
  tmp_.Write("outside/secret.log", "s\n");
  fs::create_symlink(tmp_.path() / "outside", root_ + "/out");
  Config c = Cfg();
  c.Recursive = true;
  c.Match = std::make_shared<const re2::RE2>("secret");
  walker confined(rx_, &store_, c);
  confined.walk();
  EXPECT_TRUE(rx_.added.empty());
  confined.closeAll();
}

// A pod's volume: links are followed, but only to files beneath the root,
// and a file is read under its own name however it was reached.
TEST_F(WalkerTest, ConfinedLinksReadOnlyFilesBeneathTheRootOnceEach) {
  tmp_.Write("outside.log", "secret\n");
  Write("sub/inside.txt");
  Write("a.log");
  Write(".quorvand/1.json", "{}\n");
  Write("sub/deep/x.log.quorvand-lock", "");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  fs::create_directories(root_ + "/dir");
  struct tc {
    const char* link;
    std::string to;
    // The file read through the link (relative to the root), or empty.
    const char* reads;
    const char* logged;  // a part of the message that says why not
  };
  const std::vector<tc> cases{
      {"in.log", "sub/inside.txt", "sub/inside.txt", ""},
      {"same.log", "a.log", "a.log", ""},  // also walked directly: one file
      {"chain.log", "in.log", "sub/inside.txt", ""},
      {"dots.log", "sub/../sub/inside.txt", "sub/inside.txt", ""},
      {"out.log", "../outside.log", "", "a link out of the root"},
      {"abs.log", root_ + "/a.log", "", "a link out of the root"},
      {"esc.log", "sub/../../outside.log", "", "a link out of the root"},
      {"hostabs.log", (tmp_.path() / "outside.log").string(), "", "a link out of the root"},
      {"loop.log", "loop.log", "", "a link out of the root"},
      {"dangling.log", "none", "", "nothing at the end of the link"},
      {"dir.log", "dir", "", "not a regular file"},
      {"fifo.log", "pipe", "", "not a regular file"},
      {"state.log", ".quorvand/1.json", "", "a file of quorvand's own"},
      {"lock.log", "sub/deep/x.log.quorvand-lock", "", "a file of quorvand's own"},
  };
  for (const auto& c : cases) fs::create_symlink(c.to, root_ + "/" + c.link);

  testsupport::LogCapture logs(kLogger, "trace");
  Config c = Cfg();
  c.Glob = "*.log";
  c.StateDir = root_;
  c.FollowSymlinks = true;
  c.ConfineLinks = true;
  walker w(rx_, &store_, c);
  auto walked = std::async(std::launch::async, [&] { w.walk(); });
  ASSERT_EQ(walked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a link to a FIFO blocked the walk";
  walked.get();

  std::set<std::string> read;
  for (const auto& f : rx_.added) read.insert(f->Path);
  EXPECT_EQ(read, (std::set<std::string>{root_ + "/a.log", root_ + "/sub/inside.txt"}));
  EXPECT_EQ(rx_.added.size(), 2u) << "a file reached twice was read twice";
  for (const auto& tcase : cases) {
    const std::string link = root_ + "/" + tcase.link;
    if (*tcase.reads != 0) {
      const auto id = IDOf(root_ + "/" + tcase.reads);
      ASSERT_TRUE(w.watched().contains(id)) << tcase.link;
      const auto& paths = w.watched().at(id).paths;
      EXPECT_NE(std::find(paths.begin(), paths.end(), root_ + "/" + tcase.reads), paths.end()) << tcase.link;
    } else {
      // Said of the link, or of what it leads to once that is known to be
      // beneath the root.
      const std::string to = root_ + "/" + tcase.to;
      bool said = false;
      std::istringstream text(logs.Text());
      for (std::string line; std::getline(text, line);) {
        const bool names = line.find("'" + link + "'") != std::string::npos || line.find("'" + to + "'") != std::string::npos;
        said = said || (names && line.find(tcase.logged) != std::string::npos);
      }
      EXPECT_TRUE(said) << tcase.link << " should be passed over with: " << tcase.logged;
    }
  }
  // A second walk finds the same two files, through every name.
  w.walk();
  EXPECT_EQ(rx_.added.size(), 2u);
  EXPECT_TRUE(rx_.removed.empty());
  w.closeAll();

  // Without FollowSymlinks the confined root skips every link, as before.
  RecordingReceiver rx;
  c.FollowSymlinks = false;
  walker plain(rx, &store_, c);
  plain.walk();
  EXPECT_EQ(rx.Added(), (std::vector<std::string>{"a.log"}));
  plain.closeAll();
}

TEST_F(WalkerTest, OnlyOneWatcherOfAReaderGroupReadsAFile) {
  testsupport::LogCapture logs(kLogger, "debug");
  Write("a.log");
  auto set = NewReaderSet();
  Config c = Cfg();
  c.Readers = set->Group("apps");
  RecordingReceiver rx2;
  walker w1(rx_, &store_, c);
  walker w2(rx2, &store_, c);
  w1.walk();
  w2.walk();
  w2.walk();
  EXPECT_EQ(rx_.added.size(), 1u);
  EXPECT_TRUE(rx2.added.empty());
  const std::string msg = "not reading " + root_ + "/a.log yet: another reader of it has it open";
  EXPECT_EQ(logs.Count("DEBUG", msg), 2);
  // Another group reads it too.
  RecordingReceiver rx3;
  Config other = c;
  other.Readers = set->Group("other");
  walker w3(rx3, &store_, other);
  w3.walk();
  EXPECT_EQ(rx3.added.size(), 1u);
  w1.closeAll();
  w2.walk();
  EXPECT_EQ(rx2.added.size(), 1u);
  w2.closeAll();
  w3.closeAll();
}

TEST_F(WalkerTest, LockFilesAreTakenBesideEachFileAndABusyOneDefersIt) {
  Write("a.log");
  Write("b.log");
  auto busy = core::filelock::TryLockFile(root_ + "/b.log.quorvand-lock", std::chrono::milliseconds(100));
  ASSERT_TRUE(busy.has_value());
  Config c = Cfg();
  c.WithLock = true;
  walker w(rx_, &store_, c);
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"a.log"}));
  EXPECT_TRUE(fs::exists(root_ + "/a.log.quorvand-lock"));
  ASSERT_TRUE(busy->Close().has_value());
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"a.log", "b.log"}));
  w.closeAll();
  EXPECT_FALSE(fs::exists(root_ + "/a.log.quorvand-lock"));
}

TEST_F(WalkerTest, AFileTheWatcherRefusesIsClosedAndTriedAgain) {
  Write("a.log");
  int calls = 0;
  std::shared_ptr<file::File> refused;
  rx_.answer = [&](const std::shared_ptr<file::File>& f) -> core::Result<void> {
    if (++calls == 1) {
      refused = f;
      return core::Fail("broken");
    }
    return core::Ok();
  };
  walker w(rx_, &store_, Cfg());
  w.walk();
  EXPECT_TRUE(w.lastWalkIncomplete());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Fd(), -1);
  EXPECT_EQ(store_.TotalHolds(), 0);
  w.walk();
  EXPECT_EQ(rx_.added.size(), 1u);
  w.closeAll();
}

TEST_F(WalkerTest, ATakenFileIsLeftOpenAndAClosingOneIsClosed) {
  Write("a.log");
  Write("b.log");
  std::vector<std::shared_ptr<file::File>> seen;
  rx_.answer = [&](const std::shared_ptr<file::File>& f) -> core::Result<void> {
    seen.push_back(f);
    return std::unexpected(seen.size() == 1 ? errTaken : errClosing);
  };
  walker w(rx_, &store_, Cfg());
  w.walk();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0]->Fd(), 0);
  EXPECT_EQ(seen[1]->Fd(), -1);
  EXPECT_FALSE(w.lastWalkIncomplete());
  (void)seen[0]->Close();
  w.closeAll();
}

TEST_F(WalkerTest, DirectoriesDeeperThanAllowedOrOffTheGlobAreNotEntered) {
  testsupport::LogCapture logs(kLogger, "debug");
  Write("a/b/c.log");
  Write("a/x.log");
  Write("z/y.log");
  Config c = Cfg();
  c.Glob = "a/*.log";
  c.MaxDepth = 1;
  walker w(rx_, &store_, c);
  w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"x.log"}));
  EXPECT_EQ(logs.Count("DEBUG", "skipping " + root_ + "/z: \"a\" does not match \"z\""), 1);
  EXPECT_EQ(logs.Count("DEBUG", "skipping " + root_ + "/a/b: \"*.log\" does not match \"b\""), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
  w.closeAll();

  RecordingReceiver rx;
  Config d = Cfg();
  d.Recursive = true;
  d.MaxDepth = 1;
  walker deep(rx, &store_, d);
  deep.walk();
  deep.walk();
  EXPECT_EQ(logs.Count("WARN", "path " + root_ + "/a/b over maximum depth 1"), 2);
  EXPECT_EQ(rx.added.size(), 2u);
  deep.closeAll();
}

TEST_F(WalkerTest, CloseAllKeepsTheRowsOfItsFilesAndLeavesDrainedOnesOpen) {
  Write("a.log");
  Write("b.log");
  walker w(rx_, &store_, Cfg());
  w.walk();
  const auto a = IDOf(root_ + "/a.log");
  const auto b = IDOf(root_ + "/b.log");
  w.closeAll([&](const db::FileID& id) { return id == b; });
  auto kept = store_.Kept();
  EXPECT_EQ(kept[a], (std::vector<std::string>{root_ + "/a.log"}));
  EXPECT_EQ(store_.Holds(a), 0);
  EXPECT_EQ(store_.Holds(b), 0);
  EXPECT_EQ(rx_.added[0]->Fd(), -1);
  EXPECT_GE(rx_.added[1]->Fd(), 0);
  auto tests = store_.KeptTests();
  EXPECT_FALSE(tests[a](root_ + "/a.log", a));
  fs::remove(root_ + "/a.log");
  EXPECT_TRUE(tests[a](root_ + "/a.log", a));
  (void)rx_.added[1]->Close();
}

TEST_F(WalkerTest, WorksWithoutAStore) {
  Write("a.log");
  walker w(rx_, nullptr, Cfg());
  w.walk();
  fs::remove(root_ + "/a.log");
  w.walk();
  EXPECT_EQ(rx_.Removed(), (std::vector<std::string>{"a.log"}));
  w.closeAll();
}

// An account decides how many folders lie over the maximum depth: the
// warning comes back at every walk, but a few a minute per input, the rest
// summed up, counting each folder once however many walks met it.
TEST_F(WalkerTest, TheDepthWarningIsLimitedOverManyWalksAndSummedUpByFolder) {
  testsupport::LogCapture logs(kLogger, "info");
  for (int i = 0; i < 20; ++i) Write("d" + std::to_string(i) + "/deep/x.log");
  core::FakeClock clock;
  Config c = Cfg();
  c.Recursive = true;
  c.MaxDepth = 1;
  c.Clock = &clock;
  walker w(rx_, &store_, c);
  for (int i = 0; i < 30; ++i) w.walk();
  EXPECT_EQ(logs.Count("over maximum depth 1"), linkReports::kInFull);
  clock.Advance(linkReports::kInterval);
  w.walk();
  EXPECT_EQ(logs.Count(std::to_string(20 - linkReports::kInFull) +
                       " more folders over the maximum depth were not entered"),
            1)
      << logs.Text();
  // The next interval meets the same 20 folders again, and counts them
  // again.
  for (int i = 0; i < 30; ++i) w.walk();
  EXPECT_EQ(logs.Count("over maximum depth 1"), 2 * linkReports::kInFull);
  clock.Advance(linkReports::kInterval);
  EXPECT_EQ(logs.Count(std::to_string(20 - linkReports::kInFull) +
                       " more folders over the maximum depth were not entered"),
            2)
      << logs.Text();
  w.closeAll();
}

// What an open reaches under a name an account keeps may be a socket
// (ENXIO) put there between the walk's look and its open, as often as the
// account likes: the warnings are a few an interval, the rest summed up.
TEST_F(WalkerTest, FailedOpensAreWarnedOfAFewAnIntervalAndSummedUp) {
  testsupport::LogCapture logs(kLogger, "info");
  Write("x.log", "looked at\n");
  const std::string x = root_ + "/x.log";
  const std::string sock = (tmp_.path() / "sock").string();
  ASSERT_EQ(::mknod(sock.c_str(), S_IFSOCK | 0600, 0), 0) << std::strerror(errno);
  core::FakeClock clock;
  Config c = Cfg();
  c.Clock = &clock;
  // Never kept: every walk opens the name again.
  rx_.answer = [](const std::shared_ptr<file::File>&) -> core::Result<void> { return std::unexpected(errClosing); };
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, sock.c_str(), RENAME_EXCHANGE);
  });
  walker w(rx_, &store_, c);
  const std::string warned = "failed to open file '" + x + "'";
  int walks = 0;
  for (; walks < 200000 && w.linkWarningsForTesting().openFailuresHeld() < 3; ++walks) w.walk();
  stop.store(true);
  racer.join();
  ASSERT_GE(w.linkWarningsForTesting().openFailuresHeld(), 3) << "too few opens met the socket in " << walks
                                                              << " walks";
  EXPECT_EQ(logs.Count(warned), linkReports::kInFull) << logs.Text();
  const int64_t held = w.linkWarningsForTesting().openFailuresHeld();
  clock.Advance(linkReports::kInterval);
  EXPECT_EQ(logs.Count(std::to_string(held) + " more files could not be opened"), 1) << logs.Text();
  w.closeAll();
}

// A folder exchanged with another while a walk is between them (here: at
// the file a.log, listed between the folders a and b): the walk meets the
// owner's file under both folders' names, the one it reads it by first or
// second, and it stays one file with one reader, whichever volume walks.
struct ExchangeRow {
  const char* name;
  friend void PrintTo(const ExchangeRow& r, std::ostream* os) { *os << r.name; }
  bool host;
  // The folder the file is in, and read by, before the exchange.
  const char* readIn;
};

class WalkerExchangeTest : public WalkerTest, public ::testing::WithParamInterface<ExchangeRow> {};

TEST_P(WalkerExchangeTest, AFolderExchangedDuringAWalkLeavesOneReaderOfItsFile) {
  const ExchangeRow& row = GetParam();
  const std::string other = std::string(row.readIn) == "a" ? "b" : "a";
  Write(std::string(row.readIn) + "/x.log", "owner line\n");
  fs::create_directories(root_ + "/" + other);
  Write("a.log");
  auto exchange = [&] {
    return ::renameat2(AT_FDCWD, (root_ + "/a").c_str(), AT_FDCWD, (root_ + "/b").c_str(), RENAME_EXCHANGE) == 0;
  };
  bool armed = false, exchanged = false;
  Config c = Cfg();
  c.Recursive = true;
  c.FollowSymlinks = row.host;
  c.Skip = [&](const std::string& path) {
    if (armed && path == root_ + "/a.log") {
      armed = false;
      exchanged = exchange();
    }
    return false;
  };
  walker w(rx_, &store_, c);
  w.walk();
  ASSERT_EQ(rx_.added.size(), 2u);  // x.log and a.log
  const auto id = IDOf(root_ + "/" + row.readIn + "/x.log");

  // Read in b: the walk meets it in a first, a folder exchanged before the
  // walk, and in b again once they are exchanged back.
  if (std::string(row.readIn) == "b") {
    ASSERT_TRUE(exchange());
  }
  armed = true;
  w.walk();
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(rx_.added.size(), 2u) << "a second reader of the same file under the other folder's name";
  EXPECT_TRUE(rx_.removed.empty());
  ASSERT_TRUE(w.watched().contains(id));
  const auto& paths = w.watched().at(id).paths;
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{root_ + "/a/x.log", root_ + "/b/x.log"}));
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(Rows, WalkerExchangeTest,
                         ::testing::Values(ExchangeRow{"HostReadByTheFirstName", true, "a"},
                                           ExchangeRow{"HostReadByTheSecondName", true, "b"},
                                           ExchangeRow{"ConfinedReadByTheFirstName", false, "a"},
                                           ExchangeRow{"ConfinedReadByTheSecondName", false, "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file whose reader went while it is still linked, found next under
// another folder's name (a hard link whose read name was removed, a folder
// exchanged): the new File carries the identity it was last read under, so
// that its reader goes on from there. A deleted file hands nothing on.
TEST_F(WalkerTest, AFileFoundUnderAnotherNameAfterItsReaderWentIsHandedItsLastIdentity) {
  Write("a/x.log", "owner line\n");
  fs::create_directories(root_ + "/b");
  fs::create_hard_link(root_ + "/a/x.log", root_ + "/b/x.log");
  Write("c/gone.log");
  Config c = Cfg();
  c.Recursive = true;
  walker w(rx_, &store_, c);
  w.walk();
  ASSERT_EQ(rx_.added.size(), 2u);  // a/x.log and c/gone.log
  const auto a = IDOf(root_ + "/a/x.log");
  EXPECT_FALSE(rx_.added[0]->HandedFrom());

  fs::remove(root_ + "/a/x.log");
  fs::remove(root_ + "/c/gone.log");
  w.walk();
  auto removed = rx_.Removed();
  ASSERT_EQ(std::set<std::string>(removed.begin(), removed.end()), (std::set<std::string>{"x.log", "gone.log"}));
  ASSERT_EQ(rx_.added.size(), 3u);
  EXPECT_EQ(rx_.added[2]->Path, root_ + "/b/x.log");
  ASSERT_TRUE(rx_.added[2]->HandedFrom());
  EXPECT_EQ(*rx_.added[2]->HandedFrom(), a);
  EXPECT_EQ(w.handOversForTesting(), 0u) << "the deleted file or the taken hand-off is still remembered";

  // Moved back by a folder exchange that a walk did not see: handed on
  // again, from the identity of its last reader.
  const auto b = IDOf(root_ + "/b/x.log");
  ASSERT_EQ(::renameat2(AT_FDCWD, (root_ + "/a").c_str(), AT_FDCWD, (root_ + "/b").c_str(), RENAME_EXCHANGE), 0);
  w.walk();
  ASSERT_EQ(rx_.added.size(), 4u);
  EXPECT_EQ(rx_.added[3]->Path, root_ + "/a/x.log");
  ASSERT_TRUE(rx_.added[3]->HandedFrom());
  EXPECT_EQ(*rx_.added[3]->HandedFrom(), b);
  w.closeAll();
}

// An application-log volume reads links beneath its root only; one that
// leads out is not read, and the operator hears of each such link once.
TEST_F(WalkerTest, ALinkOutOfAConfinedRootIsWarnedOfOncePerLink) {
  testsupport::LogCapture logs(kLogger, "info");
  tmp_.Write("outside.log", "not ours\n");
  Write("a.log");
  fs::create_symlink("../outside.log", root_ + "/out.log");
  fs::create_symlink(tmp_.path() / "outside.log", root_ + "/abs.log");
  Config c = Cfg();
  c.FollowSymlinks = true;
  c.ConfineLinks = true;
  walker w(rx_, &store_, c);
  for (int i = 0; i < 3; ++i) w.walk();
  EXPECT_EQ(rx_.Added(), (std::vector<std::string>{"a.log"}));
  for (const char* link : {"/out.log", "/abs.log"}) {
    EXPECT_EQ(logs.Count("WARN", "refusing '" + root_ + link + "': a link out of the root on the way to it"), 1)
        << link << logs.Text();
  }
  w.closeAll();
}

// A name whose file is exchanged for another between the walk's look and
// its open: what the open reached is closed unread, with a warning.
class WalkerLookOpenTest : public WalkerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WalkerLookOpenTest, AFileExchangedBetweenTheLookAndTheOpenIsClosedUnreadWithAWarning) {
  testsupport::LogCapture logs(kLogger, "info");
  Write("x.log", "looked at\n");
  tmp_.Write("other", "never read under x.log\n");
  const std::string x = root_ + "/x.log", other = (tmp_.path() / "other").string();
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  Config c = Cfg();
  c.FollowSymlinks = GetParam();
  const std::string warned = "was replaced between the walk's look and its open";
  int walks = 0;
  for (; walks < 20000 && logs.Count(warned) == 0; ++walks) {
    RecordingReceiver rx;
    walker w(rx, &store_, c);
    w.walk();
    w.closeAll();
  }
  stop.store(true);
  racer.join();
  EXPECT_GE(logs.Count(warned), 1) << "no open met the other file in " << walks << " walks";
}

INSTANTIATE_TEST_SUITE_P(Volumes, WalkerLookOpenTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Host" : "Confined"; });

TEST(ModeStringTest, WritesGoNotation) {
  EXPECT_EQ(modeString(S_IFREG | 0640), "-rw-r-----");
  EXPECT_EQ(modeString(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(modeString(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(modeString(S_IFLNK | 0777, true), "L---------");
  EXPECT_EQ(modeString(S_IFIFO | 0600, true), "p---------");
  EXPECT_EQ(modeString(S_IFCHR | 0600, true), "Dc---------");
}

// The permission explanation needs a process that file permissions bind:
// the test runs as root, so a forked child becomes nobody first.
TEST_F(WalkerTest, TheFirstPermissionProblemAfterACleanWalkIsExplainedLoudlyOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  constexpr uid_t kNobody = 65534;
  fs::permissions(tmp_.path(), fs::perms(0755));
  Write("a/x.log");
  Write("b/y.log");
  for (auto d : {"a", "b"}) {
    const std::string p = root_ + "/" + d;
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  }
  // Written by the child, which cannot write into the test's own folder.
  const std::string logPath = "/tmp/quorvand-walker-denied-" + std::to_string(::getpid()) + ".log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(10);
    {
      testsupport::LogCapture logs(kLogger, "debug");
      CountingStore store;
      RecordingReceiver rx;
      Config c = Cfg();
      c.Recursive = true;
      walker w(rx, &store, c);
      const std::string a = root_ + "/a";
      const std::string loud =
          "permission denied on '" + a + "', which is not read: it is owned by uid 65534 gid 65534 with mode d---------, "
          "and quorvand reads as uid 65534 - a container that is not privileged may not read past file permissions, "
          "and a filesystem that judges root by more than the mode refuses root what it grants the owner (NFS with "
          "root_squash, a FUSE mount without allow_other). openat " + a + ": permission denied";
      w.walk();
      if (logs.CountLevel("WARN") != 1) code |= 1;
      if (logs.Count("WARN", loud) != 1) code |= 2;
      if (logs.Count("permission denied on '" + root_ + "/b'. ") != 1) code |= 4;
      if (!w.lastWalkIncomplete()) code |= 8;
      w.walk();
      if (logs.CountLevel("WARN") != 1) code |= 16;
      ::chmod(a.c_str(), 0755);
      ::chmod((root_ + "/b").c_str(), 0755);
      w.walk();
      if (rx.added.size() != 2) code |= 32;
      ::chmod(a.c_str(), 0);
      w.walk();
      if (logs.Count("WARN", loud) != 2) code |= 64;
      if (!rx.removed.empty()) code |= 128;
      FILE* out = std::fopen(logPath.c_str(), "w");
      if (out) {
        std::fputs(logs.Text().c_str(), out);
        std::fclose(out);
      }
      w.closeAll();
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(logPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  fs::remove(logPath);
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  for (auto d : {"a", "b"}) ::chmod((root_ + "/" + d).c_str(), 0755);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

class WalkerFifoRaceTest : public ::testing::TestWithParam<bool> {};

// A name looked up as a regular file and replaced by a FIFO before it is
// opened: the walk goes on, skips the FIFO, and later walks still find new
// files.
TEST_P(WalkerFifoRaceTest, RenamingFifosOntoAWatchedNameNeverStopsTheWalks) {
  testsupport::TempDir tmp;
  const std::string root = (tmp.path() / "root").string();
  fs::create_directories(root);
  testing::CountingStore store;
  testing::RecordingReceiver rx;
  Config c;
  c.Root = root;
  c.MaxDepth = kDefaultMaxDepth;
  c.FollowSymlinks = GetParam();
  c.Glob = "*.log";
  walker w(rx, &store, c);

  std::atomic<bool> stop{false};
  std::jthread renamer([&] {
    const std::string target = root + "/race.log";
    for (int i = 0; !stop.load(); ++i) {
      // Built outside the glob, then renamed onto the watched name.
      const std::string file = root + "/f" + std::to_string(i);
      const std::string fifo = root + "/p" + std::to_string(i);
      std::ofstream(file) << "line\n";
      ::rename(file.c_str(), target.c_str());
      ::mkfifo(fifo.c_str(), 0644);
      ::rename(fifo.c_str(), target.c_str());
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int walks = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto walked = std::async(std::launch::async, [&] { w.walk(); });
    ASSERT_EQ(walked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a walk blocked";
    ++walks;
  }
  stop.store(true);
  renamer.join();
  EXPECT_GT(walks, 10);
  tmp.Write("root/new.log", "new\n");
  w.walk();
  auto added = rx.Added();
  EXPECT_NE(std::find(added.begin(), added.end(), "new.log"), added.end());
  w.closeAll();
}

INSTANTIATE_TEST_SUITE_P(Volumes, WalkerFifoRaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Host" : "Confined"; });

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
