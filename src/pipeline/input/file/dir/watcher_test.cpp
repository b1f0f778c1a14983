#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/report_limiter.h"
#include "pipeline/watcher/handler.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <latch>
#include <map>
#include <thread>

#include "core/clock.h"
#include "core/database/configuration.h"
#include "core/text/text.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/reader/watermark.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::dir {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using output::testing::RecordingOutput;

constexpr const char* kLogger = "quorvand/pipeline/input/file";

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (tmp_.path() / "root").string();
    fs::create_directories(root_);
    config_ = "dir-watcher-test-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    auto db = database::New(false, (tmp_.path() / "db").string(), config_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto s = db::NewAckDB(db_, {});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    out_ = std::make_shared<RecordingOutput>("splunk");
  }
  void TearDown() override {
    (void)store_->Close();
    (void)db_.Close();
    core::database::RemoveConfiguration(config_);
  }

  Config Cfg() {
    Config c;
    c.Name = "test";
    c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(out_);
    c.Root = root_;
    c.Glob = "*.log";
    c.WalkPolling = 5ms;
    c.AckDB = store_.get();
    c.Reader.Polling = 1ms;
    c.Reader.AckWait = 50ms;
    c.Reader.AckWriteInterval = 1ms;
    return c;
  }
  std::shared_ptr<Watcher> Start(Config c) {
    auto w = NewWatcher(std::move(c));
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? *w : nullptr;
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  void Append(const std::string& name, const std::string& text) {
    std::ofstream o(Path(name), std::ios::app);
    o << text;
  }
  static std::string Lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }
  // The messages the output got, in order.
  std::vector<std::string> Messages(const RecordingOutput& out) const {
    std::vector<std::string> m;
    for (const auto* e : out.Events()) m.emplace_back(std::string_view(e->Message));
    return m;
  }
  int64_t Stored(const std::string& name, const std::string& output = "splunk") {
    auto st = file::Stat(Path(name));
    EXPECT_TRUE(st.has_value());
    auto p = store_->GetPosForOutput(st->ID, output);
    EXPECT_TRUE(p.has_value());
    return p->Found ? p->Pos : -1;
  }

  testsupport::TempDir tmp_;
  std::string root_;
  std::string config_;
  core::database::Handle db_;
  std::unique_ptr<db::SQLiteAckDB> store_;
  std::shared_ptr<RecordingOutput> out_;
};

TEST_F(WatcherTest, ValidateNamesTheFirstProblem) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Config& c) { c.Root.clear(); }, "dir: root is required"},
      {[](Config& c) { c.PipelineBuilder.reset(); }, "dir: pipeline builder is required"},
      {[](Config& c) { c.AckDB = nullptr; }, "dir: ack database is required"},
      {[](Config& c) { c.WalkPolling = 0s; }, "dir: walk polling must be positive"},
      {[](Config& c) { c.WalkPolling = -1s; }, "dir: walk polling must be positive"},
      {[](Config& c) { c.MaxDepth = -1; }, "dir: max depth must not be negative"},
      {[](Config& c) { c.MaxFiles = -1; }, "dir: max files must not be negative"},
      {[](Config& c) { c.HardCloseMonitorGrace = -1s; }, "dir: hard close monitor grace must not be negative"},
      {[](Config& c) { c.MaxHoldAfterClose = -1s; }, "dir: max hold after close must not be negative"},
      {[](Config& c) { c.Reader.Polling = -1s; }, "reader: polling must not be negative"},
  };
  for (const auto& tc : cases) {
    Config c = Cfg();
    tc.change(c);
    auto w = NewWatcher(c);
    ASSERT_FALSE(w.has_value()) << tc.want;
    EXPECT_EQ(w.error().Message(), tc.want);
  }
}

TEST_F(WatcherTest, DefaultsFillDepthFilesAndGrace) {
  Config c = Cfg();
  c.MaxDepth = 0;
  c.MaxFiles = 0;
  auto w = Start(c);
  EXPECT_EQ(w->config().MaxDepth, 16);
  EXPECT_EQ(w->config().MaxFiles, 1000);
  EXPECT_EQ(w->config().HardCloseMonitorGrace, 10s);
  EXPECT_TRUE(w->config().Fields);
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(WatcherTest, ReadsEveryFileAndClosesCleanly) {
  testsupport::LogCapture logs(kLogger, "debug");
  const int64_t openBefore = file::OpenFiles()->Get().Value;
  Append("a.log", Lines(1, 3));
  Append("b.log", Lines(4, 5));
  Append("c.txt", "not selected\n");
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(5));
  EXPECT_EQ(logs.Count("INFO", "test - watching " + root_ + " (glob = \"*.log\", match = \"\")"), 1);
  EXPECT_EQ(logs.Count("INFO", "test - added file " + Path("a.log")), 1);
  auto r = w->Close();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(Stored("a.log"), 21);
  EXPECT_EQ(Stored("b.log"), 14);
  EXPECT_TRUE(w->Done().Closed());
  EXPECT_EQ(file::OpenFiles()->Get().Value, openBefore);
  auto again = w->DrainAndClose();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "already closed");
  auto m = Messages(*out_);
  std::sort(m.begin(), m.end());
  EXPECT_EQ(m, (std::vector<std::string>{"line 1\n", "line 2\n", "line 3\n", "line 4\n", "line 5\n"}));
}

// A close checks of every file it took whether it stopped short of its end
// and whether it is gone from under its name; on a stuck filesystem those
// checks hang. No read-pool worker waits for them: the close goes on with
// what their bound leaves (stopped short, not gone), and the pool serves
// other work meanwhile.
TEST_F(WatcherTest, ChecksThatHangHoldNoReadPoolWorkerAndTheCloseEndsByTheirBound) {
  constexpr int kFiles = 24;  // more than the read pool's workers
  for (int i = 0; i < kFiles; ++i) Append("f" + std::to_string(i) + ".log", Lines(i, i));
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(kFiles));
  core::Signal gate;
  auto hung = std::make_shared<std::atomic<int>>(0);
  SetCheckHookForTesting([gate, hung] {
    ++*hung;
    gate.Wait();
  });
  struct unhook {
    core::Signal gate;
    ~unhook() {
      SetCheckHookForTesting(nullptr);
      gate.Close();
    }
  } un{gate};
  core::Signal closed;
  w->BeginClose(pipeline::CloseKind::kClose, {}, [closed](core::Result<void>) mutable { closed.Close(); });
  EXPECT_TRUE(closed.WaitFor(10s)) << "the close waited for checks that hang";
  core::Signal ran;
  pipeline::PostReadCall([ran]() mutable { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(10s)) << "every read-pool worker waits for a check";
  EXPECT_GT(hung->load(), 0);
  SetCheckHookForTesting(nullptr);
  gate.Close();
  EXPECT_TRUE(w->Done().WaitFor(10s));
  // The checks still queued end; nothing of theirs outlives the test.
  EXPECT_TRUE(Eventually([&] { return w.use_count() == 1; }));
}

TEST_F(WatcherTest, TheExclusionPatternShowsInTheWatchingLine) {
  testsupport::LogCapture logs(kLogger, "info");
  Config c = Cfg();
  c.Glob = "/*.log";
  c.Exclude = std::make_shared<const re2::RE2>("debug");
  auto w = Start(c);
  EXPECT_EQ(logs.Count("INFO", "test - watching " + root_ + " (glob = \"*.log\", match = \"\", exclude = \"debug\")"), 1);
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(WatcherTest, ARemovedFileIsDrainedAndClosedOnlyAfterItsAcknowledgements) {
  testsupport::LogCapture logs(kLogger, "info");
  out_->AckOnPublish = false;
  Append("a.log", Lines(1, 2));
  Config c = Cfg();
  c.HardCloseMonitorGrace = 50ms;
  c.Reader.AckWait = 10min;  // the reader keeps waiting for the acknowledgements
  auto w = Start(c);
  ASSERT_TRUE(out_->WaitPublished(2));
  Append("a.log", Lines(3, 3));
  fs::remove(Path("a.log"));
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO", "test - closing file " + Path("a.log") + " after eof") == 1; }));
  ASSERT_TRUE(out_->WaitPublished(3));
  EXPECT_EQ(w->drainingCount(), 1);

  auto r = w->Close();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(logs.Count("INFO",
                       "test - a file that is gone is still being drained behind the output; the close does not wait "
                       "for it: its drain ends when the output has taken the rest, and what the output gives back "
                       "instead is given up and told"),
            1) << logs.Text();
  EXPECT_FALSE(w->Done().Closed());
  for (const auto* e : out_->Events()) e->Ack();
  ASSERT_TRUE(w->Done().WaitFor(20s));
  EXPECT_EQ(logs.Count("INFO", "test - file " + Path("a.log") + " closed after eof"), 1);
  EXPECT_EQ(Messages(*out_), (std::vector<std::string>{"line 1\n", "line 2\n", "line 3\n"}));
}

TEST_F(WatcherTest, ADrainingCloseWithoutDeadlineWaitsForTheDrainOfARemovedFile) {
  out_->AckOnPublish = false;
  Append("a.log", Lines(1, 2));
  Config c = Cfg();
  c.Reader.AckWait = 10min;
  auto w = Start(c);
  ASSERT_TRUE(out_->WaitPublished(2));
  fs::remove(Path("a.log"));
  ASSERT_TRUE(Eventually([&] { return w->drainingCount() == 1; }));
  std::atomic<bool> returned{false};
  core::Result<void> result;
  std::thread closer([&] {
    result = w->DrainAndClose();
    returned = true;
  });
  EXPECT_FALSE(w->Done().WaitFor(100ms));
  EXPECT_FALSE(returned.load());
  for (const auto* e : out_->Events()) e->Ack();
  closer.join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(w->Done().Closed());
}

TEST_F(WatcherTest, ADrainCloseAfterAWalkOverTheCapIsAReadFailure) {
  testsupport::LogCapture logs(kLogger, "warn");
  Append("a.log", Lines(1, 1));
  Append("b.log", Lines(2, 2));
  Config c = Cfg();
  c.MaxFiles = 1;
  auto w = Start(c);
  ASSERT_TRUE(out_->WaitPublished(1));
  ASSERT_TRUE(Eventually([&] { return logs.Count("holds more matching files than the 1") == 1; }));
  auto r = w->DrainAndClose();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), pipeline::ErrDrainReadFailed));
  EXPECT_EQ(logs.Count("WARN",
                       "test - the last walk of " + root_ +
                           " did not see everything (a directory could not be read, a file could not be opened, or "
                           "files past the cap were left unread): the drain is incomplete"),
            1);
}

TEST_F(WatcherTest, ADrainCutByItsDeadlineWhileTheFileIsInPlaceWinsOverEverything) {
  Append("a.log", Lines(1, 100000));
  Config c = Cfg();
  c.WalkPolling = 1h;
  out_->Block();
  auto w = Start(c);
  ASSERT_TRUE(out_->WaitEntered(1));
  std::thread unblock([&] {
    std::this_thread::sleep_for(50ms);
    out_->Unblock();
  });
  auto r = w->DrainAndCloseWithTimeout(std::chrono::system_clock::now() + 20ms);
  unblock.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), pipeline::ErrDrainCutByDeadline)) << r.error().Message();
  ASSERT_TRUE(w->Done().WaitFor(20s));
}

TEST_F(WatcherTest, MaxHoldAfterCloseBringsTheDeadlineForward) {
  testsupport::LogCapture logs(kLogger, "debug");
  Append("a.log", Lines(1, 1));
  Config c = Cfg();
  c.MaxHoldAfterClose = 5s;
  auto w = Start(c);
  ASSERT_TRUE(out_->WaitPublished(1));
  const auto before = std::chrono::system_clock::now();
  auto r = w->DrainAndCloseWithTimeout(before + 1min);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  const std::string prefix = "draining pipeline and closing " + Path("a.log") + " with timeout at ";
  auto text = logs.Text();
  auto at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  auto stamp = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  auto t = core::text::ParseRFC3339(stamp);
  ASSERT_TRUE(t.has_value()) << stamp;
  EXPECT_GE(*t, before + 5s);
  EXPECT_LT(*t, before + 10s);
}

TEST_F(WatcherTest, RelativeFilePathIsAddedOnlyWithAVerboseReader) {
  for (int level : {0, 1}) {
    const std::string name = "a" + std::to_string(level) + ".log";
    Append(name, Lines(1, 1));
    auto out = std::make_shared<RecordingOutput>("splunk");
    Config c = Cfg();
    c.Glob = name;
    c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(out);
    c.RelativeFilePath = true;
    c.Reader.VerboseLevel = level;
    auto w = Start(c);
    ASSERT_TRUE(out->WaitPublished(1));
    const auto* e = out->Events()[0];
    const FieldValue* v = e->BaseFields ? e->BaseFields->Lookup("file_path") : nullptr;
    if (level == 0) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(std::get<std::string>(*v), name);
    }
    EXPECT_TRUE(w->Close().has_value());
  }
}

TEST_F(WatcherTest, ARestartGoesOnFromTheAcknowledgedPosition) {
  Append("a.log", Lines(1, 3));
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(3));
  ASSERT_TRUE(w->DrainAndClose().has_value());
  EXPECT_EQ(Stored("a.log"), 21);
  Append("a.log", Lines(4, 4));
  auto out2 = std::make_shared<RecordingOutput>("splunk");
  Config c = Cfg();
  c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(out2);
  auto w2 = Start(c);
  ASSERT_TRUE(out2->WaitPublished(1));
  ASSERT_TRUE(w2->DrainAndClose().has_value());
  EXPECT_EQ(Messages(*out2), (std::vector<std::string>{"line 4\n"}));
  EXPECT_EQ(Stored("a.log"), 28);
}

// A file removed and drained, then made again in its folder with the same
// header (longer than the checksum's bytes): a file system that hands the
// freed inode out again gives it the old file's identity, and it is read
// from its start all the same.
TEST_F(WatcherTest, AFileMadeAgainWithItsInodeAndHeaderIsReadFromItsStart) {
  testsupport::LogCapture logs(kLogger, "info");
  const std::string header = "#Software: app\t#Fields: " + std::string(150, '-') + "\n";
  const std::string old = header + Lines(1, 1000);
  Append("a.log", old);
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(1001));
  ASSERT_TRUE(Eventually([&] { return Stored("a.log") == static_cast<int64_t>(old.size()); }));
  struct stat st {};
  ASSERT_EQ(::stat(Path("a.log").c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  fs::remove(Path("a.log"));
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO", "test - file " + Path("a.log") + " closed after eof") == 1; }));
  // Closed: the inode is free.
  ASSERT_TRUE(Eventually([&] { return w->drainingCount() == 0; }));

  // Made under a name outside the selection until it has the old inode.
  const std::string fresh = header + Lines(2001, 3500);
  const std::string tmp = Path("a.tmp");
  bool same = false;
  for (int attempt = 0; attempt < 500 && !same; ++attempt) {
    {
      std::ofstream o(tmp, std::ios::trunc);
      o << fresh;
    }
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    same = st.st_ino == inode;
    if (!same) fs::remove(tmp);
  }
  if (!same) {
    (void)w->Close();
    GTEST_SKIP() << "the file system did not hand the inode of the removed file out again";
  }
  fs::rename(tmp, Path("a.log"));
  ASSERT_TRUE(out_->WaitPublished(1001 + 1501)) << Messages(*out_).size() << " published\n" << logs.Text();
  ASSERT_TRUE(w->DrainAndClose().has_value());
  auto m = Messages(*out_);
  ASSERT_EQ(m.size(), 1001u + 1501u);
  std::string got;
  for (size_t i = 1001; i < m.size(); ++i) got += m[i];
  EXPECT_EQ(got, fresh);
}

// Files that stay keep their positions across a restart, beside one that
// was removed and drained: nothing is read again.
TEST_F(WatcherTest, ARestartWithUnchangedFilesReadsNothingAgain) {
  testsupport::LogCapture logs(kLogger, "info");
  Append("a.log", Lines(1, 3));
  Append("b.log", Lines(1, 3));
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(6));
  fs::remove(Path("b.log"));
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO", "test - file " + Path("b.log") + " closed after eof") == 1; }));
  {
    auto closed = w->DrainAndClose();
    ASSERT_TRUE(closed.has_value()) << closed.error().Message() << "\n" << logs.Text();
  }
  EXPECT_EQ(Stored("a.log"), 21);

  // A new process: no watermark of the earlier one.
  reader::WatermarkStore().clearForTest();
  auto out2 = std::make_shared<RecordingOutput>("splunk");
  Config c = Cfg();
  c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(out2);
  auto w2 = Start(c);
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO", "test - added file " + Path("a.log")) == 2; }));
  {
    auto closed = w2->DrainAndClose();
    ASSERT_TRUE(closed.has_value()) << closed.error().Message() << "\n" << logs.Text();
  }
  EXPECT_TRUE(Messages(*out2).empty());
  EXPECT_EQ(Stored("a.log"), 21);
}

TEST_F(WatcherTest, RenameAndCreateRotationLosesAndRepeatsNothing) {
  Append("a.log", Lines(1, 100));
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(50));
  Append("a.log", Lines(101, 200));
  fs::rename(Path("a.log"), Path("a.log.1"));
  Append("a.log.1", Lines(201, 210));  // a writer that still holds the old file
  Append("a.log", Lines(211, 300));
  ASSERT_TRUE(out_->WaitPublished(300));
  ASSERT_TRUE(Eventually([&] { return w->drainingCount() == 0; }));
  ASSERT_TRUE(w->DrainAndClose().has_value());
  auto m = Messages(*out_);
  std::sort(m.begin(), m.end());
  auto want = Messages(*out_);
  want.clear();
  for (int i = 1; i <= 300; ++i) want.push_back("line " + std::to_string(i) + "\n");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(m, want);
}

TEST_F(WatcherTest, CopyTruncateRotationLosesAndRepeatsNothing) {
  Append("a.log", Lines(1, 100));
  auto w = Start(Cfg());
  ASSERT_TRUE(out_->WaitPublished(100));
  fs::copy_file(Path("a.log"), root_ + "/a.log.1");
  fs::resize_file(Path("a.log"), 0);
  Append("a.log", Lines(101, 110));
  ASSERT_TRUE(out_->WaitPublished(110));
  ASSERT_TRUE(w->DrainAndClose().has_value());
  std::vector<std::string> want;
  for (int i = 1; i <= 110; ++i) want.push_back("line " + std::to_string(i) + "\n");
  EXPECT_EQ(Messages(*out_), want);
  EXPECT_EQ(Stored("a.log"), static_cast<int64_t>(Lines(101, 110).size()));
}

// One file under two hard-linked names in two folders: the name it is read
// by is removed, and it is read on under the other name from where its
// reader was, not again from its start.
TEST_F(WatcherTest, AHardLinkLeftAfterTheReadNameGoesReadsNothingAgain) {
  testsupport::LogCapture logs(kLogger, "info");
  fs::create_directories(root_ + "/a");
  fs::create_directories(root_ + "/b");
  Append("a/x.log", Lines(1, 100));
  fs::create_hard_link(Path("a/x.log"), Path("b/x.log"));
  Config c = Cfg();
  c.Glob = "*/*.log";
  auto w = Start(c);
  ASSERT_TRUE(out_->WaitPublished(100));
  ASSERT_EQ(logs.Count("INFO", "test - added file " + Path("a/x.log")), 1);
  fs::remove(Path("a/x.log"));
  Append("b/x.log", Lines(101, 150));
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO", "test - added file " + Path("b/x.log")) == 1; }));
  Append("b/x.log", Lines(151, 160));
  ASSERT_TRUE(out_->WaitPublished(160));
  ASSERT_TRUE(w->DrainAndClose().has_value());
  auto m = Messages(*out_);
  std::sort(m.begin(), m.end());
  std::vector<std::string> want;
  for (int i = 1; i <= 160; ++i) want.push_back("line " + std::to_string(i) + "\n");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(m, want);
}

// Two folders of one account exchanged again and again while a writer
// appends to a file in each: whatever names the walks meet the files by,
// and whichever walks miss one, each line arrives once.
TEST_F(WatcherTest, TwoFoldersExchangedInARaceWithWritersDeliverEveryLineOnce) {
  constexpr int kLines = 3000;
  fs::create_directories(root_ + "/a");
  fs::create_directories(root_ + "/b");
  Append("a/x.log", "");
  Append("b/y.log", "");
  Config c = Cfg();
  c.Glob = "*/*.log";
  auto w = Start(c);
  struct closer {
    std::shared_ptr<Watcher>& w;
    ~closer() { (void)w->Close(); }  // "already closed" after the drain
  } closeOnFailure{w};
  // Opened before the race: each writer's lines go to its own file,
  // whatever folder names it meanwhile; each line is one write.
  const int fx = ::open(Path("a/x.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int fy = ::open(Path("b/y.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fx, 0);
  ASSERT_GE(fy, 0);
  std::atomic<int> writing{2};
  std::atomic<int> shortWrites{0};
  std::atomic<int64_t> exchanges{0};
  auto writer = [&](int fd, const char* tag) {
    // The race is on before the first line.
    while (exchanges.load() == 0) std::this_thread::yield();
    for (int i = 1; i <= kLines; ++i) {
      const std::string line = std::string(tag) + " " + std::to_string(i) + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ++shortWrites;
      // Paced, so that the race spans many walks.
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
    --writing;
  };
  std::atomic<int> lastErr{0};
  std::thread racer([&] {
    const std::string a = root_ + "/a", b = root_ + "/b";
    while (writing.load() > 0) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        ++exchanges;
      } else {
        lastErr = errno;
      }
    }
  });
  std::thread wx(writer, fx, "x");
  std::thread wy(writer, fy, "y");
  wx.join();
  wy.join();
  racer.join();
  ASSERT_GT(exchanges.load(), 0) << std::strerror(lastErr.load());
  ASSERT_EQ(shortWrites.load(), 0);
  // A reader that meets the end of the file within a line hands out the
  // piece it has, and the rest of the line as another: what arrived is
  // counted in bytes, and whole lines must not repeat.
  int64_t written = 0;
  for (int i = 1; i <= kLines; ++i) written += 2 * static_cast<int64_t>(("x " + std::to_string(i) + "\n").size());
  auto delivered = [&] {
    int64_t n = 0;
    for (const auto& m : Messages(*out_)) n += static_cast<int64_t>(m.size());
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return delivered() >= written; }, 120s)) << delivered() << " of " << written << " bytes";
  // Its result may tell that the last walk, in the race, missed a file.
  (void)w->DrainAndClose();
  std::map<std::string, int> seen;
  for (const auto& m : Messages(*out_)) ++seen[m];
  int twice = 0;
  for (const auto& [line, n] : seen) twice += n > 1;
  EXPECT_EQ(twice, 0) << "lines that arrived more than once, after " << exchanges.load() << " exchanges";
  EXPECT_EQ(delivered(), written);
}

TEST(DrainRankTest, RanksTheDrainErrors) {
  EXPECT_EQ(drainRankOf(std::nullopt), 0);
  EXPECT_EQ(drainRankOf(pipeline::ErrDrainCutByDeadline), 4);
  EXPECT_EQ(drainRankOf(pipeline::ErrDrainReadFailed), 3);
  EXPECT_EQ(drainRankOf(pipeline::ErrDrainAcksNotSettled), 2);
  EXPECT_EQ(drainRankOf(pipeline::ErrDrainReadingOn), 1);
  EXPECT_EQ(drainRankOf(pipeline::ErrDrainIncomplete), 3);
  EXPECT_EQ(drainRankOf(core::Error::WrapPrefix("x: ", pipeline::ErrDrainAcksNotSettled)), 2);
  EXPECT_EQ(drainRankOf(core::Error("other")), 0);
}

// The threads of the process other than the read pool's workers, whose
// number follows the load of the moment rather than the watchers.
long ThreadsBesideThePool() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0)
      return std::stol(line.substr(8)) - static_cast<long>(pipeline::ReadPoolStatsNow().threads);
  return -1;
}

// A node runs a watcher per pod volume, most of them quiet: their walks take
// turns on the shared read pool, so that many watchers do not cost a thread
// each; every one still walks and reads, and stops on close.
TEST_F(WatcherTest, ManyWatchersWalkWithoutAThreadEach) {
  constexpr int kWatchers = 64;
  const long before = ThreadsBesideThePool();
  std::vector<std::shared_ptr<Watcher>> ws;
  for (int i = 0; i < kWatchers; ++i) {
    const std::string dir = root_ + "/v" + std::to_string(i);
    fs::create_directories(dir);
    Config c = Cfg();
    c.Root = dir;
    c.Reader.Polling = 200ms;
    ws.push_back(Start(c));
    ASSERT_NE(ws.back(), nullptr);
  }
  // Files that appear after the start are found by later walks.
  for (int i = 0; i < kWatchers; ++i) {
    std::ofstream(root_ + "/v" + std::to_string(i) + "/a.log") << "from " << i << "\n";
  }
  ASSERT_TRUE(out_->WaitPublished(kWatchers));
  const long during = ThreadsBesideThePool();
  EXPECT_LT(during - before, kWatchers / 2) << "threads before " << before << ", with the watchers " << during;
  for (auto& w : ws) EXPECT_TRUE(w->Close().has_value());
  for (auto& w : ws) EXPECT_TRUE(w->Done().WaitFor(20s));
  EXPECT_EQ(out_->Published(), kWatchers);
}

// A unit replaced, or whose pod is deleted, right after it was built closes
// its watcher with a drain before the watcher's first walk had its turn on a
// busy read pool: the drain still walks once, so the lines already in the
// files are read, not left to a watcher that never comes.
TEST_F(WatcherTest, ADrainBeforeTheFirstWalkStillReadsTheFiles) {
  Append("a.log", Lines(1, 3));
  // Every worker the pool may have is held, so the watcher's first turn
  // waits in the queue.
  struct holder final : pipeline::ReadPoolJob {
    std::atomic<size_t>* started;
    std::latch* release;
    void Run() override {
      started->fetch_add(1);
      release->wait();
    }
  };
  std::atomic<size_t> started{0};
  std::latch release(1);
  for (size_t i = 0; i < pipeline::kReadPoolMax; ++i) {
    auto h = std::make_shared<holder>();
    h->started = &started;
    h->release = &release;
    pipeline::PostReadTurn(h);
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == pipeline::kReadPoolMax; }));
  auto w = Start(Cfg());
  ASSERT_NE(w, nullptr);
  EXPECT_GE(pipeline::ReadPoolStatsNow().queued, 1u);
  core::Result<void> closed;
  std::thread closer([&] { closed = w->DrainAndClose(); });
  // The close asks the monitor to stop before its turn came.
  std::this_thread::sleep_for(50ms);
  release.count_down();
  closer.join();
  EXPECT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_EQ(Messages(*out_), (std::vector<std::string>{"line 1\n", "line 2\n", "line 3\n"}));
  EXPECT_EQ(Stored("a.log"), 21);
}


// The process's own thread count, pool workers included.
long ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// An output whose collector is down until Heal: a task that must not wait
// has each event parked on it, and a waiting flush waits for the heal.
// Events it takes are acknowledged at once.
class StalledOutput final : public pipeline::Output {
 public:
  void Flush(const Context&, bool wait) override {
    if (wait && !pipeline::PublishMayPark()) healed_.Wait();
  }
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "splunk"; }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override {
    if (!healed_.Closed()) {
      if (pipeline::PublishMayPark()) {
        parked_.fetch_add(1);
        pipeline::ParkPublish(std::make_shared<parkedOne>(this, ctx, std::move(event)), healed_);
        return;
      }
      healed_.Wait();
    }
    take(std::move(event));
  }
  void Heal() { healed_.Close(); }
  // Gives every event back unsent from now on, as an output closed at a
  // stop does: the drains behind it end incomplete.
  void RefuseAll() {
    refusing_.store(true);
    healed_.Close();
  }
  int Parked() const { return parked_.load(); }
  int Taken() const { return taken_.load(); }

 private:
  struct parkedOne final : pipeline::ParkedPublish {
    parkedOne(StalledOutput* o, Context c, std::unique_ptr<Event> e) : out(o), ctx(std::move(c)), ev(std::move(e)) {}
    bool TryHandOn(core::Signal& wake) override {
      if (!out->healed_.Closed()) {
        wake = out->healed_;
        return false;
      }
      out->take(std::move(ev));
      return true;
    }
    void HandOn() override {
      if (!out->healed_.Closed() && ctx.Done()) {
        ev->Refuse();
        return;
      }
      out->healed_.Wait();
      out->take(std::move(ev));
    }
    StalledOutput* out;
    Context ctx;
    std::unique_ptr<Event> ev;
  };
  void take(std::unique_ptr<Event> ev) {
    if (refusing_.load()) {
      ev->Refuse();
      return;
    }
    ev->Ack();
    taken_.fetch_add(1);
  }

  std::atomic<bool> refusing_{false};
  core::Signal healed_;
  std::atomic<int> parked_{0};
  std::atomic<int> taken_{0};
};

// Files removed while their pipelines are parked at a stalled output are
// drained without a thread each; once the output heals, every line they
// held arrives and each drain ends.
TEST_F(WatcherTest, FilesRemovedWhileParkedAtAStalledOutputAreDrainedWithoutAThreadEach) {
  constexpr int kFiles = 120;
  auto stalled = std::make_shared<StalledOutput>();
  for (int i = 0; i < kFiles; ++i) Append("f" + std::to_string(i) + ".log", Lines(1, 2));
  Config c = Cfg();
  c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(stalled);
  c.Reader.Polling = 20ms;
  c.Reader.AckWait = 10min;
  c.MaxFiles = 2 * kFiles;
  auto w = Start(c);
  ASSERT_NE(w, nullptr);
  // Each pipeline parked at its first line.
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == kFiles; }, 60s)) << stalled->Parked();
  ASSERT_TRUE(Eventually([] { return pipeline::ReadPoolStatsNow().queued == 0; }));
  const long before = ProcessThreads();

  for (int i = 0; i < kFiles; ++i) fs::remove(Path("f" + std::to_string(i) + ".log"));
  long most = before;
  ASSERT_TRUE(Eventually([&] {
    most = std::max(most, ProcessThreads());
    return w->drainingCount() == kFiles;
  }, 60s)) << w->drainingCount();
  // A while longer: drains that hold threads would hold them from here on.
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, ProcessThreads());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LT(most - before, 32) << "threads before the removals " << before << ", most while draining " << most;

  stalled->Heal();
  ASSERT_TRUE(Eventually([&] {
    most = std::max(most, ProcessThreads());
    return w->drainingCount() == 0;
  }, 60s)) << w->drainingCount();
  EXPECT_EQ(stalled->Taken(), 2 * kFiles);
  EXPECT_LT(most - before, 32) << "threads before the removals " << before << ", most while draining " << most;
  EXPECT_TRUE(w->Close().has_value());
  EXPECT_TRUE(w->Done().WaitFor(20s));
}

// A stop (close without drain) while removed files are still drained
// behind a stalled output does not wait for them without end: its Done
// comes within the stop's bound. Their lines are told as given up only
// once a drain ends incomplete, not while it is still under way: an output
// that heals before it closes delivers them, and nothing is told.
TEST_F(WatcherTest, AStopLetsGoOfDrainsParkedAtAStalledOutput) {
  struct ending {
    std::string name;
    bool heals;  // else the output gives the lines back, as at its close
    int lossLines;
    int taken;
  };
  const std::vector<ending> endings = {{"healed", true, 0, 2}, {"refused", false, 1, 0}};
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    LostAtStopReports().Flush();
    testsupport::LogCapture logs(kLogger, "warn");
    core::FakeClock clock;
    // Moves the watcher's clock 5 ms a look until pred holds (20 s at most).
    auto fakes_drive = [](core::FakeClock& clk, const std::function<bool()>& pred) {
      return Eventually([&] {
        if (pred()) return true;
        clk.Advance(5ms);
        return false;
      });
    };
    auto stalled = std::make_shared<StalledOutput>();
    const std::string file = e.name + ".log";
    // Lines of their own: a file of the same content on a reused inode
    // would be taken for the one read before.
    Append(file, e.name + " line 1\n" + e.name + " line 2\n");
    Config c = Cfg();
    c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(stalled);
    c.Clock = &clock;
    c.HardCloseMonitorGrace = 50ms;
    c.Reader.AckWait = 10min;
    auto w = Start(c);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(fakes_drive(clock, [&] { return stalled->Parked() == 1; }));
    fs::remove(Path(file));
    ASSERT_TRUE(fakes_drive(clock, [&] { return w->drainingCount() == 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      EXPECT_TRUE(w->Close().has_value());
      closed.store(true);
    });
    ASSERT_TRUE(fakes_drive(clock, [&] { return closed.load(); }));
    closer.join();
    EXPECT_FALSE(w->Done().Closed());
    ASSERT_TRUE(fakes_drive(clock, [&] { return w->Done().Closed(); }));
    EXPECT_EQ(w->drainingCount(), 1) << "the drain is still parked at the output";
    EXPECT_EQ(logs.Count("[loss=removed_at_stop"), 0) << "told while the drain is under way\n" << logs.Text();
    if (e.heals) {
      stalled->Heal();
    } else {
      stalled->RefuseAll();
    }
    ASSERT_TRUE(fakes_drive(clock, [&] { return w->drainingCount() == 0; }));
    EXPECT_EQ(stalled->Taken(), e.taken);
    EXPECT_EQ(logs.Count("[loss=removed_at_stop input=" + Path(file) + "]"), e.lossLines) << logs.Text();
  }
}

// A closer whose close only returns: it has no close of its own that waits
// without a thread, so a handler runs it on the closer tasks.
class QuickCloser final : public pipeline::StreamCloser {
 public:
  core::Result<void> Close() override { return core::Ok(); }
  core::Result<void> DrainAndClose() override { return core::Ok(); }
};

// Watchers draining behind a stalled output, as many as there are closer
// tasks, hold none of those tasks while they wait: the close of another
// unit that has to run on one is not held behind them.
TEST_F(WatcherTest, AFifthQuickCloseIsNotHeldBehindFourDrainingWatchers) {
  constexpr size_t kBlocked = pipeline::watcher::kClosingThreads;
  auto stalled = std::make_shared<StalledOutput>();
  std::vector<std::shared_ptr<pipeline::watcher::handler>> blocked;
  for (size_t i = 0; i < kBlocked; ++i) {
    const std::string sub = "w" + std::to_string(i);
    fs::create_directories(Path(sub));
    Append(sub + "/a.log", Lines(1, 1));
    Config c = Cfg();
    c.Name = sub;
    c.Root = Path(sub);
    c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(stalled);
    c.Reader.AckWait = 10min;
    auto w = Start(c);
    ASSERT_NE(w, nullptr);
    blocked.push_back(pipeline::watcher::HandlerFrom(sub, {w}));
  }
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == static_cast<int>(kBlocked); }, 60s)) << stalled->Parked();
  std::atomic<size_t> blockedDone{0};
  for (const auto& h : blocked)
    h->BeginClose(pipeline::CloseKind::kDrain, {}, [&](core::Result<void>) { blockedDone.fetch_add(1); });

  core::Signal quickDone;
  auto quick = pipeline::watcher::HandlerFrom("quick", {std::make_shared<QuickCloser>()});
  quick->BeginClose(pipeline::CloseKind::kDrain, {}, [quickDone](core::Result<void> r) mutable {
    EXPECT_TRUE(r.has_value());
    quickDone.Close();
  });
  EXPECT_TRUE(quickDone.WaitFor(60s)) << "the quick close waited behind the draining watchers";
  EXPECT_EQ(blockedDone.load(), 0u) << "the watchers still drain behind the output";

  stalled->Heal();
  ASSERT_TRUE(Eventually([&] { return blockedDone.load() == kBlocked; }, 60s)) << blockedDone.load();
  EXPECT_EQ(stalled->Taken(), static_cast<int>(kBlocked));
}

// Drains given up at a stop are told a few one by one and the rest in a
// sum, not a line each: a stop in a burst of deletions gives up many.
TEST_F(WatcherTest, FilesGivenUpAtAStopAreToldAFewThenInASum) {
  LostAtStopReports().Flush();
  testsupport::LogCapture logs(kLogger, "warn");
  constexpr int kFiles = 12;
  auto stalled = std::make_shared<StalledOutput>();
  for (int i = 0; i < kFiles; ++i) Append("f" + std::to_string(i) + ".log", Lines(1, 1));
  Config c = Cfg();
  c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(stalled);
  c.HardCloseMonitorGrace = 50ms;
  c.Reader.AckWait = 10min;
  auto w = Start(c);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == kFiles; }, 60s)) << stalled->Parked();
  for (int i = 0; i < kFiles; ++i) fs::remove(Path("f" + std::to_string(i) + ".log"));
  ASSERT_TRUE(Eventually([&] { return w->drainingCount() == kFiles; }, 60s)) << w->drainingCount();
  EXPECT_TRUE(w->Close().has_value());
  stalled->RefuseAll();
  ASSERT_TRUE(Eventually([&] { return w->drainingCount() == 0; }, 60s)) << w->drainingCount();
  EXPECT_EQ(logs.Count("[loss=removed_at_stop input="), pipeline::ReportLimiter::kInFull) << logs.Text();
  LostAtStopReports().Flush();
  EXPECT_EQ(logs.Count(std::to_string(kFiles - pipeline::ReportLimiter::kInFull) +
                                   " more removed files were given up at a stop with lines unread "
                                   "[loss=removed_at_stop]"),
            1)
      << logs.Text();
}

// A folder watcher run as a unit of a deleted pod's volume: when the unit's
// owner told the unit's tail as given up at the stop, the removed files'
// drains that the stop ends incomplete tell nothing more (each line told
// once, under one tag); without that, each file tells its own loss.
TEST_F(WatcherTest, RemovedFilesGivenUpAtAStopAreNotToldAgainOnceTheOwnerToldTheUnitsLoss) {
  struct row {
    const char* name;
    bool ownerTold;
    int told;
  };
  for (const row& r : {row{"owner told the unit's loss", true, 0}, row{"owner told nothing", false, 1}}) {
    SCOPED_TRACE(r.name);
    LostAtStopReports().Flush();
    testsupport::LogCapture logs(kLogger, "warn");
    const std::string sub = r.ownerTold ? "told" : "untold";
    fs::create_directories(Path(sub));
    const std::string file = sub + "/a.log";
    Append(file, Lines(1, 3));
    auto stalled = std::make_shared<StalledOutput>();
    Config c = Cfg();
    c.Name = sub;
    c.Root = Path(sub);
    c.PipelineBuilder = pipeline::PipelineBuilder("tmpl").SetOutput(stalled);
    c.HardCloseMonitorGrace = 50ms;
    c.Reader.AckWait = 10min;
    auto w = Start(c);
    ASSERT_NE(w, nullptr);
    // As a watcher unit holds it: the owner's word goes through the handler.
    auto h = pipeline::watcher::HandlerFrom(sub, {w});
    ASSERT_TRUE(Eventually([&] { return stalled->Parked() == 1; }, 60s)) << stalled->Parked();
    fs::remove(Path(file));
    ASSERT_TRUE(Eventually([&] { return w->drainingCount() == 1; }, 60s)) << w->drainingCount();
    EXPECT_TRUE(h->Close().has_value());
    if (r.ownerTold) h->OwnerToldLoss();
    stalled->RefuseAll();
    ASSERT_TRUE(Eventually([&] { return w->drainingCount() == 0; }, 60s)) << w->drainingCount();
    LostAtStopReports().Flush();
    EXPECT_EQ(logs.Count("[loss=removed_at_stop input=" + Path(file) + "]"), r.told) << logs.Text();
    EXPECT_EQ(logs.Count("[loss=removed_at_stop"), r.told) << logs.Text();
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::dir
