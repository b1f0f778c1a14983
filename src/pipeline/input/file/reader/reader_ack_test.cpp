// The acknowledgement path: checkpoint order, streams and pieces, position
// writes and their interval, failures, row states and prefix checksums.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/ack_run.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;
using namespace std::chrono_literals;

const char* kLogger = "quorvand/pipeline/input/file";

class ReaderAckTest : public testing::ReaderTest {
 protected:
  using EventQueue = std::deque<std::unique_ptr<pipeline::Event>>;
  using Batch = std::vector<std::unique_ptr<pipeline::Event>>;

  // Reads `lines` events from `r` while `tasks` threads acknowledge them as
  // an output's senders would: each takes a batch from the shared queue
  // (`take(task, queue, batch)`, under the queue's lock) and acknowledges
  // it, within an AckRun when `inRun`.
  void ReadWhileAcknowledging(Reader& r, int lines, int tasks, bool inRun,
                              const std::function<void(int, EventQueue&, Batch&)>& take) {
    std::mutex mu;
    std::condition_variable cv;
    EventQueue queue;
    bool done = false;
    std::vector<std::thread> ackers;
    for (int t = 0; t < tasks; ++t) {
      ackers.emplace_back([&, t] {
        for (;;) {
          Batch batch;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            take(t, queue, batch);
          }
          std::optional<pipeline::AckRun> run;
          if (inRun) run.emplace();
          for (auto& ev : batch) ev->Ack();
          batch.clear();
        }
      });
    }
    for (int i = 0; i < lines; ++i) {
      auto ev = r.Next(Ctx());
      EXPECT_TRUE(ev);
      if (!ev) break;
      std::lock_guard lock(mu);
      queue.push_back(std::move(*ev));
      cv.notify_one();
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    for (auto& t : ackers) t.join();
  }
};

TEST_F(ReaderAckTest, ALaterAcknowledgementCoversEarlierLinesOnlyWhereAPipeDroppedOrMergedThem) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(Row(f).Pos, 0);
  events[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 0) << "the output may still hold the first two lines";
  EXPECT_FALSE(r->IsFullyAcked());
  events[1]->Drop();
  EXPECT_EQ(r->AckedPos(), 0) << "the first line still holds the checkpoint";
  events[0]->Drop();
  events[2]->Ack();  // acknowledged again: the dropped lines are covered now
  EXPECT_EQ(r->AckedPos(), 30);
  EXPECT_EQ(Row(f).Pos, 30) << "the first write is made at once";
  EXPECT_TRUE(r->IsFullyAcked());
}

TEST_F(ReaderAckTest, AcknowledgementsWithinABatchAreRecordedAtItsEndAndNeverPassAGivenBackLine) {
  std::string content;
  for (int i = 0; i < 8; ++i) content += "xxxxxxxxx\n";
  const std::string path = Write("a.log", content);
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 8u);
  r->BeginAckBatch();
  events[0]->Ack();
  events[1]->Ack();
  events[0].reset();  // the last reference goes within the batch
  events[1].reset();
  EXPECT_EQ(r->AckedPos(), 0) << "recorded at the end of the batch";
  // Another task's acknowledgement is recorded at once, and cannot pass the
  // lines the batch still holds.
  std::thread([&] { events[3]->Ack(); }).join();
  EXPECT_EQ(r->AckedPos(), 0);
  events[2]->Refuse();
  events[4]->Ack();
  r->EndAckBatch();
  EXPECT_EQ(r->AckedPos(), 20) << "the two lines before the given-back one";
  EXPECT_EQ(Row(f).Pos, 20);
  EXPECT_FALSE(r->IsFullyAcked());
  // Outside a batch, acknowledgements count at once again.
  for (size_t i = 5; i < 8; ++i) events[i]->Ack();
  EXPECT_EQ(r->AckedPos(), 20) << "the refused line holds the checkpoint";
  // The payloads given back within the batch are reused for new lines,
  // which are acknowledged as any other.
  Append(path, "yyyyyyyyy\n");
  auto more = ReadAll(*r);
  ASSERT_EQ(more.size(), 1u);
  r->BeginAckBatch();
  more[0]->Ack();
  more.clear();
  r->EndAckBatch();
  EXPECT_EQ(r->AckedPos(), 20);
}

TEST_F(ReaderAckTest, ABatchOnTheReadTaskRecordsInOrderAcknowledgementsToTheEnd) {
  std::string content;
  for (int i = 0; i < 200; ++i) content += "line of the batch\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  r->BeginAckBatch();
  for (;;) {
    auto ev = r->Next(Ctx());
    if (!ev) break;
    if (!*ev) break;
    (*ev)->Ack();
  }
  r->EndAckBatch();
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
  EXPECT_TRUE(r->IsFullyAcked());
  EXPECT_EQ(Row(f).Pos, static_cast<int64_t>(content.size()));
}

TEST_F(ReaderAckTest, MergedLinesAreSettledByTheEventThatCarriesThem) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\nddddddddd\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 4u);
  // A join pipe folds lines two and three into line one; line four goes
  // out on its own, and the output acknowledges it first.
  events[0]->AckFrom(*events[1]);
  events[0]->AckFrom(*events[2]);
  events[3]->Ack();
  EXPECT_EQ(r->AckedPos(), 0) << "the joined event is still out: its lines are not covered by line four";
  events[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 40);
}

// The ring holds no reference of its own: events gone while their lines
// are still listed (merged away, or acknowledged out of order) must keep
// what decides their lines, and their payloads must come back for reuse
// only once the ring lets them go.
TEST_F(ReaderAckTest, LinesWhoseEventsAreGoneWhileListedKeepTheirMergeAndAreReused) {
  const std::string path = Write("a.log", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\nddddddddd\n");
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 4u);
  events[0]->AckFrom(*events[1]);
  events[0]->AckFrom(*events[2]);
  events[1].reset();
  events[2].reset();
  events[3]->Ack();
  events[3].reset();
  EXPECT_EQ(r->AckedPos(), 0) << "lines two and three ride on line one, which is still out";
  // More lines while the four are listed: new payloads, none of theirs.
  Append(path, "eeeeeeeee\nfffffffff\n");
  auto more = ReadAll(*r);
  ASSERT_EQ(more.size(), 2u);
  more[1]->Ack();
  more[1].reset();
  EXPECT_EQ(r->AckedPos(), 0);
  events[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 40);
  events[0].reset();
  more[0]->Ack();
  more[0].reset();
  EXPECT_EQ(r->AckedPos(), 60);
  // The payloads given back carry no state of their former lines.
  Append(path, "ggggggggg\nhhhhhhhhh\niiiiiiiii\n");
  auto last = ReadAll(*r);
  ASSERT_EQ(last.size(), 3u);
  last[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 60) << "a reused payload must not come back acknowledged or merged";
  last[1]->Drop();
  last[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 90);
  EXPECT_TRUE(r->IsFullyAcked());
}

TEST_F(ReaderAckTest, ARefusedLineHoldsTheCheckpointWhateverIsAcknowledgedAfterIt) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n"));
  auto r = Started(f, {.AckWait = 1h});
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 3u);
  events[0]->Ack();
  events[1]->Refuse();
  events[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 10);
  r->persistAcked();
  EXPECT_EQ(Row(f).Pos, 10);
  EXPECT_FALSE(r->IsWaiting()) << "nothing is coming for the refused line";
}

TEST_F(ReaderAckTest, StreamsWaitForTheirOwnAcknowledgements) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 3u);
  events[0]->SetAckStream("stdout");
  events[1]->SetAckStream("stderr");
  events[2]->SetAckStream("stdout");
  EXPECT_EQ(events[0]->AckID, r->id() + "/stdout");
  events[0]->Drop();
  events[1]->Drop();
  events[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 10) << "the first line is of the same stream, the second waits";
  EXPECT_EQ(Row(f).Pos, 10);
  events[1]->Ack();
  EXPECT_EQ(r->AckedPos(), 30);
  r->persistAcked();
  EXPECT_EQ(Row(f).Pos, 30);
}

TEST_F(ReaderAckTest, OnlyTheFirstStreamNameSticks) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  events[0]->SetAckStream("stdout");
  events[0]->SetAckStream("stderr");
  events[1]->SetAckStream("stdout");
  events[0]->Drop();
  events[1]->Ack();
  EXPECT_EQ(r->AckedPos(), 20) << "line one stayed on stdout";
}

TEST_F(ReaderAckTest, AReusedPayloadForgetsTheStreamOfItsFormerLine) {
  // More lines than the reader makes payloads before it reuses them, each
  // named stdout, acknowledged and gone: the next as many lines get their
  // payloads, and one line more a new one.
  constexpr int kLines = 40;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "aaaaaaaaa\n";
  const std::string path = Write("a.log", text);
  auto f = Open(path);
  auto r = Started(f);
  for (auto& ev : ReadAll(*r)) {
    ev->SetAckStream("stdout");
    ev->Ack();
  }
  ASSERT_EQ(r->AckedPos(), 10 * kLines);
  Append(path, text + "bbbbbbbbb\n");
  auto more = ReadAll(*r);
  ASSERT_EQ(more.size(), static_cast<size_t>(kLines + 1));
  // The lines without a stream are dropped, and the last one, of stderr,
  // is acknowledged: a dropped line that kept stdout from its payload's
  // former line would wait for stdout.
  for (int i = 0; i < kLines; ++i) more[static_cast<size_t>(i)]->Drop();
  more.back()->SetAckStream("stderr");
  more.back()->Ack();
  EXPECT_EQ(r->AckedPos(), 10 * (2 * kLines + 1));
  // Names told again resolve to the streams the checkpoint knows.
  Append(path, "ddddddddd\neeeeeeeee\nfffffffff\n");
  auto last = ReadAll(*r);
  ASSERT_EQ(last.size(), 3u);
  last[0]->SetAckStream("stderr");
  last[1]->SetAckStream("stdout");
  last[2]->SetAckStream("stderr");
  last[0]->Drop();
  last[1]->Ack();
  EXPECT_EQ(r->AckedPos(), 10 * (2 * kLines + 1)) << "stderr's line waits for stderr";
  last[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 10 * (2 * kLines + 4));
}

TEST_F(ReaderAckTest, TheLastPieceOfACutLineSettlesTheWholeLine) {
  LogCapture logs;
  std::string line(249, 'x');
  auto f = Open(Write("a.log", line + "\n"));
  auto r = Started(f, {.MaxLineSize = 100});
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->FileInfo.Pos, 0);
  events[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 0) << "the first two pieces are still out";
  // A pipe joined the pieces, or dropped them.
  events[0]->AckFrom(*events[1]);
  events[0]->AckFrom(*events[2]);
  events[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 250);

  auto g = Open(Write("b.log", line + "\n"));
  auto s = Started(g, {.MaxLineSize = 100});
  auto pieces = ReadAll(*s);
  ASSERT_EQ(pieces.size(), 3u);
  pieces[0]->Drop();
  pieces[1]->Drop();
  pieces[2]->Ack();
  EXPECT_EQ(s->AckedPos(), 250);
}

TEST_F(ReaderAckTest, APieceAtTheEndOfTheFileWaitsForItsOwnAcknowledgement) {
  auto path = Write("a.log", "abc\nxyz");
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 2u);
  events[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 4);
  Append(path, "w\n");
  auto more = ReadAll(*r);
  ASSERT_EQ(more.size(), 1u);
  more[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 4) << "the piece was not delivered";
  events[1]->Drop();
  more[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 9) << "a dropped piece is settled by the line after it";

  auto g = Open(Write("b.log", "abc\nxyz"));
  auto s = Started(g);
  auto ev = ReadAll(*s);
  ev[0]->Ack();
  EXPECT_EQ(s->AckedPos(), 4);
  ev[1]->Ack();
  EXPECT_EQ(s->AckedPos(), 7);
}

TEST_F(ReaderAckTest, DroppedEventsAreSettledByALaterAcknowledgement) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\nccccccccc\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  events[0]->Ack();
  events[1]->Drop();
  events[1].reset();  // a pipe dropped it and its acknowledgement never comes
  events[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 30);
}

TEST_F(ReaderAckTest, PersistAckedRightAfterStartWritesTheStartPosition) {
  auto f = Open(Write("a.log", "aaaaaaaaa\n"));
  auto r = Started(f);
  int saves = store_->saves;
  r->persistAcked();
  EXPECT_EQ(store_->saves, saves + 1);
  EXPECT_EQ(Row(f).Pos, 0);
  EXPECT_EQ(Row(f).State, db::RowState::kOpen);
}

TEST_F(ReaderAckTest, WritesAreThrottledByTheIntervalAndAFailureBringsTheNextForward) {
  LogCapture logs;
  std::string content;
  for (int i = 0; i < 20; ++i) content += "line " + std::to_string(100 + i) + "\n";  // 9 bytes each
  auto f = Open(Write("a.log", content));
  auto r = Started(f, {.AckWriteInterval = 5s});
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 20u);
  std::vector<int64_t> rows;
  for (int i = 0; i < 12; ++i) {
    events[i]->Ack();
    rows.push_back(Row(f).Pos);
    clock_.Advance(1s);
  }
  // Written at the first acknowledgement (t=0), then at each (half-second
  // apart at most) for the rest of the first interval after the start (a
  // crash loop keeps what each run had acknowledged), then at t=5 and t=10.
  EXPECT_EQ(rows, (std::vector<int64_t>{9, 18, 27, 36, 45, 54, 54, 54, 54, 54, 99, 99}));

  // t=12: the write due now fails; the next try comes 2.5 s after it.
  clock_.Advance(3s);  // t=15
  store_->failSaves = true;
  events[12]->Ack();
  EXPECT_EQ(store_->failedSaves, 1);
  store_->failSaves = false;
  clock_.Advance(2s);  // t=17
  events[13]->Ack();
  EXPECT_EQ(Row(f).Pos, 99) << "2 s after the failure: not due yet";
  clock_.Advance(500ms);  // t=17.5
  events[14]->Ack();
  EXPECT_EQ(Row(f).Pos, 135);
}

// A save that hangs (the store's disk stopped answering) holds only the
// saver: the task that acknowledges goes on with every file, the latest
// position of each replaces the one not written yet, and once the store
// answers again each file's latest position is written, nothing beyond.
TEST_F(ReaderAckTest, AHungSaveHoldsNeitherTheAcknowledgingTaskNorOtherFiles) {
  auto fa = Open(Write("a.log", "a1\na2\na3\n"));
  auto fb = Open(Write("b.log", "b1\nb2\nb3\n"));
  auto ra = Started(fa, {.AckWriteInterval = 1s});
  auto rb = Started(fb, {.AckWriteInterval = 1s});
  auto ea = ReadAll(*ra);
  auto eb = ReadAll(*rb);
  ASSERT_EQ(ea.size(), 3u);
  ASSERT_EQ(eb.size(), 3u);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  const db::FileID hung = fa->ID;
  store_->beforeSave = [&](const db::FileID& id) {
    if (!(id == hung)) return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto letGo = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  // One task acknowledges everything, as an output's completer does.
  std::atomic<int> acked{0};
  std::thread completer([&] {
    ea[0]->Ack();  // the first save of a.log: it hangs
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return held; });
    }
    eb[0]->Ack();
    clock_.Advance(1s);
    ea[1]->Ack();
    eb[1]->Ack();
    clock_.Advance(1s);
    ea[2]->Ack();
    eb[2]->Ack();
    acked = 1;
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (acked.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const bool wentOn = acked.load() == 1;
  const int64_t ackedA = ra->AckedPos();
  const int64_t ackedB = rb->AckedPos();
  letGo();
  completer.join();
  EXPECT_TRUE(wentOn) << "the acknowledging task waited for the hung save";
  EXPECT_EQ(ackedA, 9);
  EXPECT_EQ(ackedB, 9);
  // Once the store answers, the latest of each is written.
  EXPECT_EQ(Row(fa).Pos, 9);
  EXPECT_EQ(Row(fb).Pos, 9);
  store_->beforeSave = nullptr;
}

TEST_F(ReaderAckTest, FailedWriteIsCountedAndLoggedAsPositionNotSaved) {
  LogCapture logs;
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  int64_t before = AckWriteFailures()->Get().Value;
  store_->failSaves = true;
  events[0]->Ack();
  Saved();
  EXPECT_EQ(AckWriteFailures()->Get().Value, before + 1);
  EXPECT_EQ(r->AckedPos(), 10) << "the acknowledged position stays raised";
  EXPECT_EQ(logs.Count("WARN", r->id() + "(a.log) - failed to save pos=10 of " + f->Path +
                                   " to the ack database; after a restart it is read again from the last position "
                                   "saved (from its start when none was saved, or when the database is found "
                                   "damaged and set aside). disk I/O error [loss=position_not_saved]"),
            1)
      << logs.Text();
  EXPECT_FALSE(r->Persisted());
  store_->failSaves = false;
  r->persistAcked();
  EXPECT_EQ(Row(f).Pos, 10);
  EXPECT_TRUE(r->Persisted());
}

// A position that cannot be saved is told as a loss only where it is one:
// not after the stop closed the store (no write is tried from then on), and
// not for a file that is gone (nothing reads it again, so no re-read is
// promised).
TEST_F(ReaderAckTest, APositionNotSavedIsToldOnlyForAFileThatIsReadAgain) {
  enum class why { fileGone, storeClosed };
  // The store's close comes last: nothing is started over a closed store.
  for (why w : {why::fileGone, why::storeClosed}) {
    SCOPED_TRACE(w == why::storeClosed ? "store closed" : "file gone");
    LogCapture logs;
    const std::string name = w == why::storeClosed ? "closed.log" : "gone.log";
    // Other bytes each time: the second file may get the first one's inode.
    const std::string c(9, w == why::storeClosed ? 'x' : 'a');
    auto f = Open(Write(name, c + "\n" + c + "\n" + c + "\n"));
    auto r = Started(f, {.AckWriteInterval = 1s});
    auto events = ReadAll(*r);
    ASSERT_EQ(events.size(), 3u);
    events[0]->Ack();
    ASSERT_EQ(Row(f).Pos, 10);
    if (w == why::storeClosed) {
      ASSERT_TRUE(sqlite_->Close());
    } else {
      std::filesystem::remove(f->Path);
      store_->failSaves = true;
    }
    const int tried = store_->saves.load();
    clock_.Advance(1s);
    events[1]->Ack();
    clock_.Advance(1s);
    events[2]->Ack();
    r->persistAcked();
    clock_.Advance(2s);
    EXPECT_EQ(logs.Count("[loss=position_not_saved]"), 0) << logs.Text();
    EXPECT_EQ(logs.Count("read again"), 0) << logs.Text();
    if (w == why::storeClosed) {
      // The first write after the close finds it closed; none is tried after it.
      EXPECT_EQ(store_->saves.load() - tried, 1);
    }
    store_->failSaves = false;
  }
}

// More files than a saver round takes, saving at once: their rows are
// written together, each as its own save would have left it; a round that
// fails fails every row of it, each retried on its own timer; and a wait
// for a save ends only once the round that holds it is written.
TEST_F(ReaderAckTest, FilesSavingTogetherAreWrittenByRoundsThatTellEachFileItsOwnOutcome) {
  constexpr int kFiles = 300;
  std::vector<std::shared_ptr<file::File>> files;
  std::vector<std::shared_ptr<Reader>> readers;
  std::vector<std::vector<std::unique_ptr<pipeline::Event>>> events;
  for (int i = 0; i < kFiles; ++i) {
    const std::string c = fmt::format("{:09}", i);
    files.push_back(Open(Write(fmt::format("f{}.log", i), c + "\n" + c + "\n" + c + "\n")));
    readers.push_back(Started(files.back(), {.AckWriteInterval = 1h}));
    events.push_back(ReadAll(*readers.back()));
    ASSERT_EQ(events.back().size(), 3u);
  }
  for (auto& e : events) e[0]->Ack();
  for (const auto& f : files) ASSERT_EQ(Row(f).Pos, 10);
  EXPECT_GT(store_->batchedSaves.load(), 0) << "no two rows were written together";

  // A failing store fails the whole round: no row moves, every file is
  // told, and each writes again once its retry is due.
  store_->failSaves = true;
  clock_.Advance(1h);
  for (auto& e : events) e[1]->Ack();
  Saved();
  EXPECT_EQ(store_->failedSaves.load(), kFiles);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_FALSE(readers[i]->Persisted()) << i;
    ASSERT_EQ(Row(files[i]).Pos, 10) << i;
  }
  store_->failSaves = false;
  clock_.Advance(1h);
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(Row(files[i]).Pos, 20) << i;

  // Waited for, a save gathered with the others is written when the wait
  // ends, without a flush.
  clock_.Advance(1h);
  for (auto& e : events) e[2]->Ack();
  readers.back()->persistAcked();
  auto row = sqlite_->GetPosForOutput(files.back()->ID, "splunk");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Pos, 30);
  for (const auto& f : files) EXPECT_EQ(Row(f).Pos, 30);
}

TEST_F(ReaderAckTest, FinishedReaderWritesTheCompletingAcknowledgementSettled) {
  LogCapture logs(kLogger, "debug");
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f, {.AckWriteInterval = 1h});
  auto events = ReadAll(*r);
  events[0]->Ack();
  EXPECT_EQ(Row(f).Pos, 10);
  EXPECT_EQ(Row(f).State, db::RowState::kOpen);
  r->MarkFinished();
  events[1]->Ack();
  EXPECT_EQ(Row(f).Pos, 20) << "completing is written at once";
  EXPECT_EQ(Row(f).State, db::RowState::kSettled);
  EXPECT_TRUE(r->Persisted());
  EXPECT_EQ(logs.Count("DEBUG", r->id() + "(a.log) - ackDB.Save: pos=20, force=false, completing=true, file=" +
                                    f->Path),
            1)
      << logs.Text();
}

TEST_F(ReaderAckTest, NoRowStateWritesStateUnknown) {
  auto f = Open(Write("a.log", "aaaaaaaaa\n"));
  auto r = Started(f, {.NoRowState = true});
  auto events = ReadAll(*r);
  r->MarkFinished();
  events[0]->Ack();
  EXPECT_EQ(Row(f).Pos, 10);
  EXPECT_EQ(Row(f).State, db::RowState::kUnknown);
}

TEST_F(ReaderAckTest, PersistedTurnsFalseOnANewAcknowledgementAndOnSettle) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f, {.AckWriteInterval = 1h});
  auto events = ReadAll(*r);
  events[0]->Ack();
  Saved();
  EXPECT_TRUE(r->Persisted());
  events[1]->Ack();
  EXPECT_EQ(Row(f).Pos, 10) << "within the interval";
  EXPECT_FALSE(r->Persisted());
  r->persistAcked();
  EXPECT_TRUE(r->Persisted());
  EXPECT_EQ(Row(f).State, db::RowState::kOpen);
  r->Settle();
  EXPECT_EQ(Row(f).State, db::RowState::kSettled);
  EXPECT_TRUE(r->Persisted());
}

TEST_F(ReaderAckTest, ShortFileIsWrittenWithThePrefixChecksumOfItsBytes) {
  std::string content = std::string(39, 'a') + "\n" + std::string(19, 'b') + "\n";  // 60 bytes
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 2u);
  events[0]->Ack();
  db::FileAckPoint row = Row(f);
  EXPECT_EQ(row.Pos, 40);
  EXPECT_EQ(row.CheckSum, 0u);
  EXPECT_EQ(row.Prefix, Checksum(content.substr(0, 40)));
  EXPECT_EQ(r->Checksum(), 0u);
}

TEST_F(ReaderAckTest, AFileOfAtLeastTheChecksumSizeIsWrittenWithItsChecksum) {
  std::string content;
  while (content.size() < 300) content += "line of the log\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  auto events = ReadAll(*r);
  EXPECT_EQ(r->Checksum(), Checksum(content.substr(0, 128)));
  events[0]->Ack();
  EXPECT_EQ(Row(f).CheckSum, Checksum(content.substr(0, 128)));
  EXPECT_EQ(Row(f).Prefix, 0u);
}

TEST_F(ReaderAckTest, AcknowledgementBeyondTheReadPositionAfterARestartIsIgnored) {
  auto path = Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n");
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_TRUE(r->StartOver());
  events[1]->Ack();
  EXPECT_EQ(r->AckedPos(), 0);
  auto again = ReadAll(*r);
  ASSERT_EQ(again.size(), 2u);
  again[0]->Ack();
  EXPECT_EQ(r->AckedPos(), 10);
}

TEST_F(ReaderAckTest, OverflowDropsTheOldestOutstandingLineAndTellsOnce) {
  LogCapture logs;
  std::string content;
  const size_t lines = kMaxPending + 3;
  content.reserve(lines * 2);
  for (size_t i = 0; i < lines; ++i) content += "x\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  std::vector<std::unique_ptr<pipeline::Event>> events;
  for (size_t i = 0; i < lines; ++i) {
    auto ev = r->Next(Ctx());
    ASSERT_TRUE(ev);
    events.push_back(std::move(*ev));
  }
  EXPECT_EQ(logs.Count("INFO", r->id() + "(a.log) - (splunk) checkpoint waits on more than 65536 unacknowledged lines "
                                         "while reading the file up to its end, no longer waiting on the oldest"),
            1)
      << logs.Text().substr(0, 2000);
  // Three oldest lines were let go: acknowledging the fourth moves the
  // checkpoint past them.
  events[3]->Ack();
  EXPECT_EQ(r->AckedPos(), 8);
  events[2]->Ack();
  EXPECT_EQ(r->AckedPos(), 8);
}

TEST_F(ReaderAckTest, RetiredReaderCountsItsAcknowledgementsWithoutWriting) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  events[0]->Ack();
  EXPECT_EQ(Row(f).Pos, 10);
  r->Retire();
  EXPECT_TRUE(r->Retired());
  EXPECT_TRUE(r->Orphaned());
  clock_.Advance(1h);
  events[1]->Ack();
  EXPECT_EQ(r->AckedPos(), 20);
  r->persistAcked();
  EXPECT_EQ(Row(f).Pos, 10);
}

TEST_F(ReaderAckTest, AcknowledgementsAfterTheReaderIsDroppedAreIgnored) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  events[0]->Ack();
  r.reset();
  events[1]->Ack();
  EXPECT_EQ(Row(f).Pos, 10);
  events.clear();  // the last references free the reader's memory
}

TEST_F(ReaderAckTest, ConcurrentOutOfOrderAcknowledgementsEndAtTheLastLine) {
  std::string content;
  const int lines = 20000;
  for (int i = 0; i < lines; ++i) content += "0123456789abcdef\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), static_cast<size_t>(lines));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every fourth event.
      for (int i = t; i < lines; i += 4) events[i]->Ack();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
  r->persistAcked();
  EXPECT_EQ(Row(f).Pos, static_cast<int64_t>(content.size()));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST_F(ReaderAckTest, AcknowledgementsWhileTheReaderReadsAndItsCheckpointGrows) {
  std::string content;
  const int lines = 100000;
  for (int i = 0; i < lines; ++i) content += "0123456789abcdef\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  ReadWhileAcknowledging(*r, lines, 4, false, [](int, EventQueue& queue, Batch& batch) {
    // Take from either end, so acknowledgements arrive out of order.
    if (queue.size() % 3 == 0) {
      batch.push_back(std::move(queue.back()));
      queue.pop_back();
    } else {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  });
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
  EXPECT_TRUE(r->IsFullyAcked());
}

// An output's sender acknowledging a delivered batch within an AckRun: the
// reader records the run's acknowledgements when it closes, as one, and
// the position never passes a line that was not acknowledged.
TEST_F(ReaderAckTest, AcknowledgementsWithinARunAreRecordedWhenItClosesAndNeverPassAnUnacknowledgedLine) {
  std::string content;
  for (int i = 0; i < 8; ++i) content += "xxxxxxxxx\n";
  const std::string path = Write("a.log", content);
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 8u);
  std::thread([&] {
    pipeline::AckRun run;
    events[0]->Ack();
    events[1]->Ack();
    events[0].reset();  // the last references go within the run
    events[1].reset();
    events[3]->Ack();  // line 3 (index 2) is still out
    EXPECT_EQ(r->AckedPos(), 0) << "recorded when the run closes";
    EXPECT_EQ(Row(f).Pos, 0);
  }).join();
  EXPECT_EQ(r->AckedPos(), 20);
  EXPECT_EQ(Row(f).Pos, 20);
  // A run left by an exception records too.
  std::thread([&] {
    try {
      pipeline::AckRun run;
      events[2]->Ack();
      throw std::runtime_error("post failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(r->AckedPos(), 40);
  }).join();
  // The payloads the run gave back serve new lines.
  Append(path, "yyyyyyyyy\n");
  auto more = ReadAll(*r);
  ASSERT_EQ(more.size(), 1u);
  for (size_t i = 4; i < 8; ++i) events[i]->Ack();
  {
    pipeline::AckRun run;
    more[0]->Ack();
  }
  EXPECT_EQ(r->AckedPos(), 90);
  EXPECT_TRUE(r->IsFullyAcked());
}

// Two readers whose events take turns in one run, each with a line given
// back: each is recorded up to its own refused line.
TEST_F(ReaderAckTest, ARunOverTwoReadersTakingTurnsRecordsEachUpToItsOwnGap) {
  auto fa = Open(Write("a.log", "aaaaaaaaa\naaaaaaaaa\naaaaaaaaa\naaaaaaaaa\n"));
  auto fb = Open(Write("b.log", "bbbbbbbbb\nbbbbbbbbb\nbbbbbbbbb\nbbbbbbbbb\n"));
  auto ra = Started(fa);
  auto rb = Started(fb);
  auto ea = ReadAll(*ra);
  auto eb = ReadAll(*rb);
  ASSERT_EQ(ea.size(), 4u);
  ASSERT_EQ(eb.size(), 4u);
  std::thread([&] {
    pipeline::AckRun run;
    for (size_t i = 0; i < 4; ++i) {
      if (i == 2) {
        ea[i]->Refuse();
      } else {
        ea[i]->Ack();
      }
      if (i == 1) continue;
      eb[i]->Ack();
    }
  }).join();
  EXPECT_EQ(ra->AckedPos(), 20);
  EXPECT_EQ(rb->AckedPos(), 10);
  EXPECT_EQ(Row(fa).Pos, 20);
  EXPECT_EQ(Row(fb).Pos, 10);
  eb[1]->Ack();
  EXPECT_EQ(rb->AckedPos(), 40);
}

// The reader's owner drops it while its acknowledgements wait in a run: the
// run's references keep its memory, and what it records then is ignored.
TEST_F(ReaderAckTest, ARunOutlivingItsReaderIgnoresItsAcknowledgements) {
  auto f = Open(Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n"));
  auto r = Started(f);
  auto events = ReadAll(*r);
  events[0]->Ack();
  {
    pipeline::AckRun run;
    events[1]->Ack();
    events.clear();
    r.reset();
  }
  EXPECT_EQ(Row(f).Pos, 10);
}

// Sender tasks acknowledging in runs, out of order, while the reader reads.
TEST_F(ReaderAckTest, RunsOnSeveralTasksWhileTheReaderReadsEndAtTheLastLine) {
  std::string content;
  const int lines = 40000;
  for (int i = 0; i < lines; ++i) content += "0123456789abcdef\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  ReadWhileAcknowledging(*r, lines, 3, true, [](int t, EventQueue& queue, Batch& batch) {
    // Batches of different sizes, taken from either end.
    for (size_t n = 0; n < static_cast<size_t>(16 + 16 * t) && !queue.empty(); ++n) {
      if (t == 1) {
        batch.push_back(std::move(queue.back()));
        queue.pop_back();
      } else {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
  });
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
  EXPECT_TRUE(r->IsFullyAcked());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
