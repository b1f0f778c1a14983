/*
 * Drives AckRun, JoinAckRun and RecordAckRunNow through a fake source that logs one line per
 * recording, so batching and order can be read from the log. A joined acknowledgement leaves the
 * log alone until the run records, while one that finds no run logs itself with "at once". Sources
 * and logs are declared before the run's scope because closing the run calls back into them. Key
 * numbering is checked on bare notes, without a run.
 */
#include "pipeline/ack_run.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

// What the sources recorded, in order: "<source>:<numbers...>".
using Log = std::vector<std::string>;

// A source that notes a number per acknowledgement and logs what each
// recording got.
class NoteSource final : public AckRunSource {
 public:
  NoteSource(std::string name, Log& log) : name_(std::move(name)), log_(log) {}

  // Notes `n` within the task's run; false (recorded at once) without one.
  bool Ack(uint64_t n) {
    // Joining already counts the acknowledgement and may record early, so the note is appended
    // right away. The pointer is not kept, since a later join may empty these notes or give the
    // slot to another source.
    AckRunNotes* notes = JoinAckRun(this);
    if (notes == nullptr) {
      log_.push_back(name_ + ":" + std::to_string(n) + " at once");
      return false;
    }
    // With an empty object and no hold set, the notes do not keep this source alive; the test's
    // scopes must.
    notes->items.push_back(AckRunNote{.object = {}, .number = n, .key = 0});
    return true;
  }

  void RecordAckRun(AckRunNotes& notes) noexcept override {
    std::string line = name_ + ":";
    for (const AckRunNote& n : notes.items) line += " " + std::to_string(n.number);
    log_.push_back(line);
    // A source that acknowledges while recording (none should, but the run
    // must not gather into what it is recording) is told to act at once.
    if (nested_) {
      // When the outermost run closes, its destructor has brought depth to 0 and record() has set
      // recording; either one makes the join return null.
      EXPECT_EQ(JoinAckRun(this), nullptr);
    }
  }

  bool nested_ = false;

 private:
  std::string name_;
  Log& log_;
};

TEST(AckRunTest, WithoutARunAcknowledgementsAreRecordedAtOnce) {
  Log log;
  NoteSource a("a", log);
  EXPECT_FALSE(AckRun::Open());
  EXPECT_FALSE(a.Ack(1));
  EXPECT_EQ(log, (Log{"a:1 at once"}));
}

TEST(AckRunTest, ARunOfOneSourceIsRecordedOnceWhenItCloses) {
  Log log;
  NoteSource a("a", log);
  {
    AckRun run;
    EXPECT_TRUE(AckRun::Open());
    for (uint64_t n = 1; n <= 5; ++n) EXPECT_TRUE(a.Ack(n));
    // Five notes stay far below kNotes and use one slot, so no early recording can happen here.
    EXPECT_TRUE(log.empty()) << "nothing recorded while the run is open";
  }
  EXPECT_FALSE(AckRun::Open());
  EXPECT_EQ(log, (Log{"a: 1 2 3 4 5"}));
  // The next run starts empty.
  {
    AckRun run;
    a.Ack(6);
  }
  EXPECT_EQ(log.back(), "a: 6");
}

TEST(AckRunTest, AlternatingSourcesAreEachRecordedOnceInTheOrderFirstReached) {
  Log log;
  NoteSource reader("reader", log);
  NoteSource book("book", log);
  {
    AckRun run;
    for (uint64_t n = 1; n <= 3; ++n) {
      reader.Ack(n);
      book.Ack(n);
    }
  }
  // The reader takes slot 0 and the book slot 1; the six alternating joins find those slots again,
  // and recording walks them by index.
  EXPECT_EQ(log, (Log{"reader: 1 2 3", "book: 1 2 3"}));
}

TEST(AckRunTest, NestedRunsRecordWhenTheOutermostCloses) {
  Log log;
  NoteSource a("a", log);
  {
    AckRun outer;
    a.Ack(1);
    {
      AckRun inner;
      a.Ack(2);
    }
    // Closing the inner run takes depth from 2 to 1, and only reaching 0 records.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(AckRun::Open());
    a.Ack(3);
  }
  EXPECT_EQ(log, (Log{"a: 1 2 3"}));
}

TEST(AckRunTest, ARunLeftByAnExceptionOrAnEarlyReturnRecordsWhatItNoted) {
  Log log;
  NoteSource a("a", log);
  EXPECT_THROW(
      {
        AckRun run;
        a.Ack(1);
        a.Ack(2);
        throw std::runtime_error("sender failed");
      },
      std::runtime_error);
  // Unwinding destroys the run before the exception is caught, so both notes are in the log by
  // now.
  EXPECT_EQ(log, (Log{"a: 1 2"}));
  EXPECT_FALSE(AckRun::Open());

  auto early = [&](bool leave) {
    AckRun run;
    a.Ack(3);
    if (leave) return;
    a.Ack(4);
  };
  early(true);
  EXPECT_EQ(log.back(), "a: 3");
}

TEST(AckRunTest, MoreSourcesThanItKeepsApartRecordEarlyInOrder) {
  Log log;
  std::vector<std::unique_ptr<NoteSource>> sources;
  for (size_t i = 0; i <= AckRun::kSources; ++i)
    sources.push_back(std::make_unique<NoteSource>("s" + std::to_string(i), log));
  {
    AckRun run;
    // Fills all the slots, one note each; a full table alone does not trigger a recording.
    for (size_t i = 0; i < AckRun::kSources; ++i) sources[i]->Ack(i);
    EXPECT_TRUE(log.empty());
    // One more source: what the run holds is recorded first.
    sources[AckRun::kSources]->Ack(100);
    // The ninth source finds no free slot, so s0 to s7 are recorded and emptied, and its own note
    // 100 starts the new gathering in slot 0.
    EXPECT_EQ(log.size(), AckRun::kSources);
    // s0 lost its slot in the early recording, so it joins again behind s8 and is logged a second
    // time, last.
    sources[0]->Ack(101);
  }
  ASSERT_EQ(log.size(), AckRun::kSources + 2);
  for (size_t i = 0; i < AckRun::kSources; ++i) EXPECT_EQ(log[i], "s" + std::to_string(i) + ": " + std::to_string(i));
  EXPECT_EQ(log[AckRun::kSources], "s" + std::to_string(AckRun::kSources) + ": 100");
  EXPECT_EQ(log[AckRun::kSources + 1], "s0: 101");
}

TEST(AckRunTest, ALongRunRecordsEveryKNotesAcknowledgements) {
  Log log;
  NoteSource a("a", log);
  {
    AckRun run;
    for (uint64_t n = 0; n < AckRun::kNotes + 2; ++n) a.Ack(n);
    // The first 1024 joins bring the count to kNotes. The join for n = 1024 records 0 to 1023
    // before it is counted itself, so 1024 and 1025 are left for the close.
    EXPECT_EQ(log.size(), 1u) << "recorded early once the run held kNotes";
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "a: " + std::to_string(AckRun::kNotes) + " " + std::to_string(AckRun::kNotes + 1));
}

TEST(AckRunTest, RecordNowRecordsAndGoesOnGathering) {
  Log log;
  NoteSource a("a", log);
  NoteSource b("b", log);
  {
    AckRun run;
    a.Ack(1);
    b.Ack(1);
    RecordAckRunNow();
    EXPECT_EQ(log, (Log{"a: 1", "b: 1"}));
    // The slots are free again after the recording, so b, now reached first, is recorded ahead of
    // a.
    b.Ack(2);
    a.Ack(2);
  }
  EXPECT_EQ(log, (Log{"a: 1", "b: 1", "b: 2", "a: 2"}));
  RecordAckRunNow();  // no run: nothing
  EXPECT_EQ(log.size(), 4u);
}

TEST(AckRunTest, NothingIsGatheredWhileTheRunRecords) {
  Log log;
  NoteSource a("a", log);
  a.nested_ = true;
  {
    AckRun run;
    a.Ack(1);
  }
  EXPECT_EQ(log, (Log{"a: 1"}));
}

TEST(AckRunTest, ARunIsOfItsOwnTask) {
  Log log;
  Log other;
  NoteSource a("a", log);
  NoteSource b("b", other);
  {
    AckRun run;
    a.Ack(1);
    // The new thread has its own run state with depth 0, although the outer thread's run is still
    // open.
    std::thread([&] {
      EXPECT_FALSE(AckRun::Open());
      b.Ack(7);
    }).join();
    EXPECT_EQ(other, (Log{"b:7 at once"}));
  }
  EXPECT_EQ(log, (Log{"a: 1"}));
}

TEST(AckRunTest, KeysAreNotedOnceEach) {
  AckRunNotes notes;
  EXPECT_EQ(notes.KeyIndex("x"), 0u);
  EXPECT_EQ(notes.KeyIndex("y"), 1u);
  EXPECT_EQ(notes.KeyIndex("x"), 0u);
  EXPECT_EQ(notes.keys, (std::vector<std::string>{"x", "y"}));
}

}}  // namespace
}  // namespace quorvand::pipeline
