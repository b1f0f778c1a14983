// Rows an earlier process left open: a generation that process was reading
// when it stopped, deleted by the runtime before this process read it
// again, is counted once as vanished and its row settled; a copy holding its
// content, a reader continuing it, or a store that refuses the settle keep
// it from being counted.
//
// The first test's earlier process is this test program started again (fork
// and exec) to run only RotatedVanishedChild.DISABLED_ReadTo5000AndWait: it
// reads a generation to byte 5000, acknowledges everything, waits until the
// row says so, reports and waits to be killed.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/input_test_peer.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lines of exactly 50 bytes.
std::string fixedLines(const std::string& tag, int from, int n) {
  std::string s;
  for (int i = from; i < from + n; i++) {
    std::string l = fmt::format("{} {:05} ", tag, i);
    // Pads or cuts the text to 49 bytes, so that the newline makes 50: "g1 00007 " has 9 bytes and
    // gets 40 x's. A tag of more than 42 bytes would lose part of the number.
    l.resize(49, 'x');
    s += l + "\n";
  }
  return s;
}

// Sets a directory's time well into the past, so that the next listing
// counts as settled (nothing changes within a tick of the look).
void settle(const std::string& dir, int secondsAgo = 60) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  // Callers that want a second listing pass 30 after an earlier 60, which leaves a different,
  // later time on the directory that still lies in the past.
  tv[0].tv_sec -= secondsAgo;
  tv[1] = tv[0];
  // A failed ASSERT returns from this helper only; the calling test is marked failed but goes on.
  ASSERT_EQ(::utimes(dir.c_str(), tv), 0);
}

std::string vanishedWarn(const std::string& live, uint64_t inode, int64_t pos) {
  // The whole message settleVanished logs for the output "splunk", with the tail countLoss adds,
  // so a change of wording there must be made here too. live is the configured path, not the name
  // the deleted generation had.
  return fmt::format("(splunk) a generation of {} (inode {}) was deleted by the runtime before it was read to the "
                     "end, while quorvand was not reading it (stopped, or not reading this log): it had been read to "
                     "byte {}, and whatever was written to it after that is lost; how much is not known [loss=vanished]",
                     live, inode, pos);
}

Config docker(const std::string& live, db::FileAckDB* store) {
  // No CompressedPattern is set, so copiedContent returns empty without listing the directory: a
  // vanished row is then spared from counting only if its checksum was counted in the same pass.
  return Config{.Path = live,
                .Pattern = DockerJSONLogPattern(live),
                .AscendingOrder = true,
                .NumericSuffixCounter = true,
                .Polling = 5ms,
                .AckDB = store,
                .Reader = {.Polling = 5ms, .AckWait = 30s}};
}

// Reads and acknowledges until nothing comes for a few calls.
std::vector<std::string> readAll(Input& in, const pipeline::Context& ctx) {
  std::vector<std::string> got;
  int idle = 0;
  // Ends after 20 calls in a row without an event; the larger bound stops an input that keeps
  // delivering.
  for (int i = 0; i < 100000 && idle < 20; i++) {
    auto ev = in.Next(ctx);
    // An error counts as idle just like an empty result, so a failing input shows up as missing
    // lines in the caller's comparison.
    if (!ev || !*ev) {
      idle++;
      continue;
    }
    idle = 0;
    got.push_back((*ev)->Message.str());
    (*ev)->Ack();
  }
  return got;
}

// ---- the killed reader -----------------------------------------------------------------

// Runs in the child only (see the file comment).
TEST(RotatedVanishedChild, DISABLED_ReadTo5000AndWait) {
  const char* dir = std::getenv("QUORVAND_VANISHED_CHILD_DIR");
  // Keeps a run that merely enables disabled tests from waiting forever in the loop at the end.
  if (dir == nullptr) GTEST_SKIP() << "runs as a child only";
  testing::DirStore s(dir, "vanished-child");
  ASSERT_TRUE(s.store) << s.err;
  const std::string logs = std::string(dir) + "/logs";
  auto in = New(docker(logs + "/c-json.log", s.store.get()));
  ASSERT_TRUE(in) << in.error().Message();
  pipeline::Context ctx(core::Background(), "splunk");
  ASSERT_TRUE((*in)->Initialize(ctx));
  int read = 0;
  // 100 lines of 50 bytes make the 5000 bytes wanted. The generation has 200, so the child stops
  // halfway and does not reach the live file.
  for (auto until = std::chrono::steady_clock::now() + 30s; read < 100 && std::chrono::steady_clock::now() < until;) {
    auto ev = (*in)->Next(ctx);
    if (!ev || !*ev) continue;
    ASSERT_TRUE((*ev)->Message.str().starts_with("g1 ")) << (*ev)->Message.str();
    (*ev)->Ack();
    read++;
  }
  ASSERT_EQ(read, 100);
  // The row is looked up by file identity, and the generation still exists at this point.
  auto st = file::Stat(logs + "/c-json.log.1");
  ASSERT_TRUE(st);
  int64_t row = -1;
  // An acknowledgement need not be in the store when Ack returns, so the row is polled. Reporting
  // earlier could let the kill come before position 5000 was saved.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until && row != 5000;
       std::this_thread::sleep_for(5ms)) {
    // The row must also be open, as it is the rows left open that the next process asks for.
    auto got = s.store->GetPosForOutput(st->ID, "splunk");
    if (got && got->State == db::RowState::kOpen) row = got->Pos;
  }
  ASSERT_EQ(row, 5000);
  // endl flushes; text left in the buffer of a piped stdout would not reach the parent, which
  // waits for " ready".
  std::cout << "row=5000 ready" << std::endl;
  // Neither the input nor the store is closed, so the kill leaves the row as a process that died
  // while reading would. The loop is there because pause returns after a handled signal.
  for (;;) ::pause();
}

TEST(RotatedVanishedTest, AGenerationDeletedAfterItsReaderWasKilledIsCountedOnceAndItsRowSettled) {
  testsupport::TempDir tmp;
  const std::string d = tmp.path().string();
  const std::string logs = d + "/logs";
  fs::create_directories(logs);
  const std::string gen = logs + "/c-json.log.1";
  const std::string live = logs + "/c-json.log";
  // 10000 bytes, of which the child acknowledges the first 5000; the rest is what gets lost.
  std::ofstream(gen, std::ios::binary) << fixedLines("g1", 0, 200);
  std::ofstream(live, std::ios::binary) << fixedLines("live", 0, 5);

  testsupport::RunOptions opts;
  opts.env = {{"QUORVAND_VANISHED_CHILD_DIR", d}};
  // The child inherits the environment; under a sharded run these variables could assign its only
  // test to another shard, and it would exit without reporting.
  opts.unset_env = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};
  {
    testsupport::Process child({testing::SelfPath(), "--gtest_filter=RotatedVanishedChild.DISABLED_ReadTo5000AndWait",
                                "--gtest_also_run_disabled_tests"},
                               opts);
    ASSERT_TRUE(child.WaitForOutput(" ready", 60s)) << child.Out() << child.Err();
    child.Signal(SIGKILL);
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Any other
    // value means the child ended by itself.
    EXPECT_EQ(child.Wait(30s), 128 + SIGKILL);
  }

  // The inode has to be taken before the removal; the expected message and the query below both
  // need it.
  auto st = file::Stat(gen);
  ASSERT_TRUE(st);
  const uint64_t inode = st->ID.Inode;
  fs::remove(gen);
  settle(logs);

  reader::WatermarkStore().clearForTest();
  // The counters are shared by the tests of this program, so only the difference is checked.
  const int64_t vanished = counters().vanished->Get().Value;
  testsupport::LogCapture logged;
  {
    // Opens the same dir/db the child wrote to; this is how the open row reaches this process.
    testing::DirStore s(d, "vanished-parent");
    ASSERT_TRUE(s.store) << s.err;
    auto in = New(docker(live, s.store.get()));
    ASSERT_TRUE(in) << in.error().Message();
    pipeline::Context ctx(core::Background(), "splunk");
    ASSERT_TRUE((*in)->Initialize(ctx));
    EXPECT_EQ(readAll(**in, ctx), testing::LinesOf(fixedLines("live", 0, 5)));
    // Another listing meets nothing left to settle.
    settle(logs, 30);
    InputTestPeer::sync(**in, ctx);
    // The settled row was erased from stale_, so the second listing cannot count it again.
    EXPECT_EQ(InputTestPeer::stale(**in), (std::pair<size_t, size_t>{0, 0}));
    ASSERT_TRUE((*in)->Close());
  }
  EXPECT_EQ(logged.Count("WARN", vanishedWarn(live, inode, 5000)), 1) << logged.Text();
  EXPECT_EQ(counters().vanished->Get().Value, vanished + 1);
  // Runs after the store's scope has closed it, so the database file itself is checked. The path
  // and the SQL are passed as $0 and $1, which spares quoting the SQL's own quotes for the shell.
  auto cli = testsupport::Run(
      {"/bin/sh", "-c", "sqlite3 \"$0\" \"$1\"", d + "/db",
       fmt::format("SELECT pos, readstate FROM ack WHERE inode = {} AND output = 'splunk';", inode)});
  ASSERT_EQ(cli.status, 0) << cli.err;
  // Settling changes the row's state and keeps its position at 5000.
  EXPECT_EQ(cli.out, "5000|2\n");
}

// ---- the other cases, on one store reopened as the next process ------------------------

class StaleRowsTest : public ::testing::Test {
 protected:
  std::string dir() const { return store_.dir.path().string() + "/logs" + sub_; }
  std::string write(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before the caller looks at it or removes it.
    std::ofstream(dir() + "/" + name, std::ios::binary) << text;
    return dir() + "/" + name;
  }
  // Writes an open row for path as the earlier process left it.
  db::FileID leaveOpen(const std::string& path, int64_t pos) {
    // path must still exist: the row's identity and checksum are both taken from the file, so call
    // this before removing it.
    auto st = file::Stat(path);
    EXPECT_TRUE(st);
    std::ifstream f(path, std::ios::binary);
    // The checksum covers the first 128 bytes, to be compared with the one the input takes of a
    // file's beginning. A shorter file would be hashed with the buffer's trailing zeros, so the
    // generations used here are longer.
    std::string head(128, '\0');
    f.read(head.data(), 128);
    // Several rows can be left through one earlier store; restart closes it.
    if (!earlier_) earlier_ = store_.Open();
    auto r = earlier_->SavePosForOutput(
        st->ID, "splunk", {.Pos = pos, .CheckSum = reader::Checksum(head), .State = db::RowState::kOpen});
    EXPECT_TRUE(r) << r.error().Message();
    return st->ID;
  }
  // This process: the store opened after the earlier one went.
  void restart(db::Options o = {}) {
    // The earlier store is closed before the new one opens, as the end of a process would do;
    // earlier_ is null when no row was left.
    if (earlier_) (void)earlier_->Close();
    earlier_.reset();
    ackdb_ = store_.Open(o);
  }
  db::RowState stateOf(const db::FileID& id) {
    // A separate store with default options reads the database, so this works whatever options
    // ackdb_ has and also once it is closed.
    auto look = store_.Open();
    auto p = look->GetPosForOutput(id, "splunk");
    (void)look->Close();
    // A failed lookup gives kUnknown, which matches none of the states the tests expect.
    return p ? p->State : db::RowState::kUnknown;
  }
  std::shared_ptr<Input> make(Config cfg) { return testing::Started(std::move(cfg), ctx_); }

  // The output name must be the one leaveOpen writes under, since rows are asked for and settled
  // per output.
  pipeline::Context ctx_{core::Background(), "splunk"};
  // A directory of its own for each case of a table.
  std::string sub_;
  // Declared before the two stores so that it is destroyed after them: they work on its database
  // handle and directory.
  testing::SQLiteStore store_;
  std::unique_ptr<db::SQLiteAckDB> earlier_;
  std::unique_ptr<db::SQLiteAckDB> ackdb_;
};

TEST_F(StaleRowsTest, ACompressedCopyOfTheContentIsReadFromTheRowAndNothingIsCounted) {
  const std::string content = testing::Lines(200);
  // The first line start after byte 5000, so that the expected rest can be cut from content as
  // whole lines.
  const int64_t pos = static_cast<int64_t>(content.find('\n', 5000)) + 1;
  const std::string plain = write("0.log.20240101-000000", content);
  const std::string live = write("0.log", "2024-05-01T11:00:00.000000000Z stdout F live\n");
  const db::FileID id = leaveOpen(plain, pos);
  // The copy is written while the plain file exists, so it cannot get that file's inode; with the
  // same inode, settleStale would take its branch for an identity that now holds a compressed
  // file.
  testing::Gzip(plain + ".gz", content);
  fs::remove(plain);
  settle(dir());
  restart();
  // The data directory lies beside the logs directory, so what is put there does not appear in the
  // input's listing.
  auto inflater = NewInflater(store_.dir.path().string() + "/data", 0, -1, nullptr);
  ASSERT_TRUE(inflater);
  const int64_t vanished = counters().vanished->Get().Value;
  const int64_t undelivered = counters().compressedUndelivered->Get().Value;
  testsupport::LogCapture logged;
  auto in = make(Config{.Path = live,
                        .Pattern = KubeletLogPattern(dir()),
                        .CompressedPattern = KubeletCompressedLogPattern(dir()),
                        .ReadCompressed = true,
                        .Inflater = *inflater,
                        .AscendingOrder = true,
                        .EarlierLiveFiles = true,
                        .Polling = 5ms,
                        .AckDB = ackdb_.get(),
                        .Reader = {.Polling = 5ms, .AckWait = 30s}});
  ASSERT_TRUE(in);
  // The copy is expected to go on at the row's position, not at its start, and to come before the
  // live file.
  auto want = testing::LinesOf(content.substr(static_cast<size_t>(pos)));
  want.push_back("2024-05-01T11:00:00.000000000Z stdout F live\n");
  EXPECT_EQ(readAll(*in, ctx_), want) << logged.Text();
  ASSERT_TRUE(in->Close());
  // copiedContent finds the row's checksum among the copies, so settleVanished settles the row and
  // returns before counting.
  EXPECT_EQ(counters().vanished->Get().Value, vanished);
  EXPECT_EQ(counters().compressedUndelivered->Get().Value, undelivered);
  EXPECT_EQ(logged.Count("[loss="), 0) << logged.Text();
  EXPECT_EQ(stateOf(id), db::RowState::kSettled);
}

TEST_F(StaleRowsTest, ARowWhoseFileIsStillListedIsLeftToItsReader) {
  const std::string content = fixedLines("g1", 0, 200);
  const std::string gen = write("c-json.log.1", content);
  const std::string live = write("c-json.log", fixedLines("live", 0, 2));
  leaveOpen(gen, 5000);
  settle(dir());
  restart();
  const int64_t vanished = counters().vanished->Get().Value;
  auto in = make(docker(live, ackdb_.get()));
  ASSERT_TRUE(in);
  InputTestPeer::sync(*in, ctx_);
  // settleStale passes over a row whose identity is among the listed plain files: it stays, and is
  // not marked looked.
  EXPECT_EQ(InputTestPeer::stale(*in), (std::pair<size_t, size_t>{1, 0})) << "left to its reader";
  auto want = testing::LinesOf(fixedLines("g1", 100, 100));
  for (auto& l : testing::LinesOf(fixedLines("live", 0, 2))) want.push_back(l);
  EXPECT_EQ(readAll(*in, ctx_), want);
  // The checksum matches and 5000 is within the file's 10000 bytes, so continues holds and the row
  // is dropped from stale_ without being settled or counted.
  EXPECT_EQ(InputTestPeer::stale(*in), (std::pair<size_t, size_t>{0, 0})) << "its reader continues the row";
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(counters().vanished->Get().Value, vanished);
}

TEST_F(StaleRowsTest, AHeldOrChangedRowIsNeitherSettledNorCountedAndIsMarkedLooked) {
  for (const std::string how : {"held", "changed"}) {
    SCOPED_TRACE(how);
    // The case before left its rows open in a directory of its own: reused
    // inodes here would be counted rightly as its vanished generations.
    sub_ = "/" + how;
    const std::string gen = write("c-json.log.1", fixedLines("g1", 0, 200));
    const std::string live = write("c-json.log", fixedLines("live", 0, 2));
    const db::FileID id = leaveOpen(gen, 5000);
    fs::remove(gen);
    settle(dir());
    restart();
    if (how == "held") {
      // The input's settle asks for unlessHeld, so the store leaves a held row alone and reports
      // no change.
      ackdb_->Hold(id);
    } else {
      // Moves the row on from 5000 through this process's store, so that it is no longer as the
      // earlier process left it and the settle is refused.
      auto r = ackdb_->SavePosForOutput(id, "splunk", {.Pos = 6000, .CheckSum = 0, .State = db::RowState::kOpen});
      ASSERT_TRUE(r);
    }
    const int64_t vanished = counters().vanished->Get().Value;
    auto in = make(docker(live, ackdb_.get()));
    ASSERT_TRUE(in);
    InputTestPeer::sync(*in, ctx_);
    // settleVanished returned false: the row stays in stale_ with looked set.
    EXPECT_EQ(InputTestPeer::stale(*in), (std::pair<size_t, size_t>{1, 1}));
    // With the hold gone a new attempt could succeed, so the unchanged result below shows that
    // looked alone keeps the row from being tried again.
    if (how == "held") ackdb_->Release(id);
    // A later listing does not try it again.
    settle(dir(), 30);
    InputTestPeer::sync(*in, ctx_);
    EXPECT_EQ(InputTestPeer::stale(*in), (std::pair<size_t, size_t>{1, 1}));
    ASSERT_TRUE(in->Close());
    EXPECT_EQ(counters().vanished->Get().Value, vanished);
    EXPECT_EQ(stateOf(id), db::RowState::kOpen);
    (void)ackdb_->Close();
  }
}

TEST_F(StaleRowsTest, TwoVanishedRowsOfOneChecksumAreCountedOnce) {
  // Equal content gives both rows the same checksum, while their inodes and positions differ.
  const std::string content = fixedLines("g", 0, 100);
  const std::string g1 = write("c-json.log.1", content);
  const std::string g2 = write("c-json.log.2", content);
  const std::string live = write("c-json.log", fixedLines("live", 0, 1));
  const db::FileID a = leaveOpen(g1, 1000);
  const db::FileID b = leaveOpen(g2, 2000);
  // Both files exist until both rows are written, which guarantees two distinct identities.
  fs::remove(g1);
  fs::remove(g2);
  settle(dir());
  restart();
  const int64_t vanished = counters().vanished->Get().Value;
  testsupport::LogCapture logged;
  auto in = make(docker(live, ackdb_.get()));
  ASSERT_TRUE(in);
  InputTestPeer::sync(*in, ctx_);
  EXPECT_EQ(InputTestPeer::stale(*in), (std::pair<size_t, size_t>{0, 0}));
  ASSERT_TRUE(in->Close());
  // One pass of settleStale shares its copied value among the rows: the first puts the checksum
  // into counted, and the second finds it there.
  EXPECT_EQ(counters().vanished->Get().Value, vanished + 1);
  // Matched by its tail only, as either row may be the one that is reported.
  EXPECT_EQ(logged.Count(" [loss=vanished]"), 1) << logged.Text();
  EXPECT_EQ(stateOf(a), db::RowState::kSettled);
  // The settle comes before the checksum is looked at, so the uncounted row is settled as well.
  EXPECT_EQ(stateOf(b), db::RowState::kSettled);
}

TEST_F(StaleRowsTest, AStoreWithoutRowStatesRunsNoneOfThis) {
  const std::string gen = write("c-json.log.1", fixedLines("g1", 0, 200));
  const std::string live = write("c-json.log", fixedLines("live", 0, 2));
  const db::FileID id = leaveOpen(gen, 5000);
  fs::remove(gen);
  settle(dir());
  // Without directories the store offers no row states to the input.
  restart({.WithoutParentDirHash = true});
  const int64_t vanished = counters().vanished->Get().Value;
  auto in = make(docker(live, ackdb_.get()));
  ASSERT_TRUE(in);
  // Without row states askStale returns at once and stale_ stays empty, so there is nothing to
  // settle or count.
  EXPECT_EQ(in->states(), nullptr);
  EXPECT_EQ(readAll(*in, ctx_), testing::LinesOf(fixedLines("live", 0, 2)));
  ASSERT_TRUE(in->Close());
  (void)ackdb_->Close();
  EXPECT_EQ(counters().vanished->Get().Value, vanished);
  // Read through a store with default options; the row is still as leaveOpen wrote it.
  EXPECT_EQ(stateOf(id), db::RowState::kOpen);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
