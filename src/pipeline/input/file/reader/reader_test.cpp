// Reading lines into events: messages, positions, fields, cut lines,
// truncation, read failures and the closing and draining rules.
#include "pipeline/input/file/reader/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/syserr.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/hung_calls.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::ElementsAre;
using testing::Messages;
using testsupport::LogCapture;

// Drives one Reader at a time over real files and checks what comes out: event text and fields,
// read, acknowledged and saved positions, and log lines. A test writes a file, opens it, makes and
// initializes a reader, then pulls events with Next until it returns an error that says why there
// is none. Acknowledging events moves AckedPos, and Row shows what was saved for the file. Waits
// run on the fixture's clock, which tests advance by hand, except in the held read test, which
// waits in real time. Failure tests swap the function that reads the file, so it has to be put
// back afterwards.
const char* kLogger = "quorvand/pipeline/input/file";

class ReaderReadTest : public testing::ReaderTest {};

// Takes the context by value, so the caller's own stays open. With draining false a reader reads
// nothing more and waits for acknowledgements; with true it first reads to the end of the file.
pipeline::Context closing(pipeline::Context c, bool draining) {
  c.Closing = true;
  c.Stopping = true;
  c.Draining = draining;
  return c;
}

// Every field is checked first and then spoiled at the end of the round, so a value that survives
// recycling fails the checks of a later line.
TEST_F(ReaderReadTest, EventsAreRecycledAndWhatAPipeChangedDoesNotReachTheNextLine) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += fmt::format("line {}\n", i);
  auto path = Write("app/recycled.log", content);
  auto f = Open(path);
  auto fields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"pod", std::string("p1")}});
  auto r = Make(f, {}, fields);
  ASSERT_TRUE(r->Initialize(Ctx()));
  // Holds addresses only and never follows them, since each event is gone by the end of its round.
  // An address seen before means the event was used again.
  std::set<const pipeline::Event*> seen;
  int64_t start = 0;
  for (int i = 0; i < 100; ++i) {
    auto ev = r->Next(Ctx());
    ASSERT_TRUE(ev && *ev) << i;
    pipeline::Event& e = **ev;
    seen.insert(&e);
    // What every line gets, whatever the last owner of the event did.
    EXPECT_EQ(std::string_view(e.Message), fmt::format("line {}\n", i));
    EXPECT_EQ(e.AckID, r->id());
    EXPECT_EQ(e.BaseFields, fields);
    EXPECT_EQ(e.EventFields, nullptr);
    EXPECT_EQ(e.Annotations.Source, path);
    EXPECT_EQ(e.Annotations.Type, "log");
    EXPECT_EQ(e.Annotations.Host, "");
    EXPECT_EQ(e.FileInfo.Pos, start);
    EXPECT_FALSE(e.Dropped());
    EXPECT_TRUE(e.CanAck());
    EXPECT_EQ(e.HandedTo(), nullptr);
    start += static_cast<int64_t>(e.Message.size());
    // A pipe and an output change everything they may.
    e.SplitAckID("/stdout");
    e.BaseFields = std::make_shared<pipeline::EventFields>();
    e.EventFields = std::make_shared<pipeline::EventFields>();
    e.EditAnnotations().Host = "other";
    e.EditAnnotations().Source = "elsewhere";
    e.Emitter = "x";
    e.ErrorTag("tagged");
    e.Ack();
    if (i % 2 == 1) e.Drop();
  }  // each event is deleted here, so the next line may reuse it
  EXPECT_LE(seen.size(), 20u) << "events are reused rather than made per line";
  // Dropping every second event after its acknowledgement takes nothing from the position: it
  // still reaches the end of the file.
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
}

// Events given back while their reader does not read (its output held
// them, its task parked) wait in its pool only up to the process-wide
// bound; the rest are freed rather than kept for lines it may never read.
TEST_F(ReaderReadTest, EventsGivenBackPastTheFreeBoundAreFreedNotPooled) {
  // Must stay above the bound, or giving the events back would never go past it and the test would
  // hold without checking anything.
  constexpr int kLines = static_cast<int>(kMaxFreeEvents) + 4000;
  std::string content;
  // One line more than the loop below pulls, so that a last Next still has a line to return after
  // the events are given back.
  for (int i = 0; i < kLines + 1; ++i) content += fmt::format("l{}\n", i);
  auto path = Write("app/bounded.log", content);
  auto f = Open(path);
  auto r = Make(f);
  ASSERT_TRUE(r->Initialize(Ctx()));
  std::vector<std::unique_ptr<pipeline::Event>> out;
  for (int i = 0; i < kLines; ++i) {
    auto ev = r->Next(Ctx());
    ASSERT_TRUE(ev && *ev) << i;
    out.push_back(std::move(*ev));
  }
  // All the events are alive in `out`, so none could be reused and the reader must own at least
  // one for each line.
  ASSERT_GE(r->OwnedEvents(), static_cast<size_t>(kLines));
  // Given back all at once, outside the reader's batch, as an output does.
  std::jthread([&] {
    // Acknowledged before they are freed: the position checked at the end counts all of these
    // lines. The join ends this thread before the reader is used again, so the two never touch
    // `out` or the reader at once.
    for (auto& ev : out) ev->Ack();
    out.clear();
  }).join();
  // The next line takes back what was kept.
  auto next = r->Next(Ctx());
  ASSERT_TRUE(next && *next);
  EXPECT_LE(r->OwnedEvents(), static_cast<size_t>(kMaxFreeEvents));
  // Everything but the line just pulled was acknowledged, so the position stands exactly one
  // message short of the file's size.
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size() - (*next)->Message.size()));
}

// There is nothing to compare at the end. The test holds if acknowledging and freeing events after
// their reader is gone runs through without touching freed memory.
TEST_F(ReaderReadTest, EventsOutliveTheirReaderAndAcknowledgeIntoNothing) {
  auto path = Write("app/outlive.log", "a\nb\nc\n");
  auto f = Open(path);
  auto r = Make(f);
  ASSERT_TRUE(r->Initialize(Ctx()));
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 3u);
  events[0].reset();  // back to the reader's pool
  r.reset();          // detached: the pool is freed, the others stay
  events[1]->Ack();
  events[1].reset();  // freed, not pooled
  events[2]->Ack();
  events.clear();
}

TEST_F(ReaderReadTest, LinesBecomeEventsWithPositionsAndTheReadersFields) {
  // The number at the end of an id counts the readers of the whole process, so without this reset
  // "#1" and "#2" below would depend on which tests ran before.
  detail::ResetReaderSequenceForTest();
  auto path = Write("app/a.log", "first\nsecond line\nthird\n");
  auto f = Open(path);
  auto fields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"pod", std::string("p1")}});
  pipeline::EventAnnotations annotations;
  annotations.Index = "main";
  auto r = Make(f, {}, fields, annotations);
  auto conf = r->Initialize(Ctx());
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(r->id(), fmt::format("file/{:X}/{:X}/{:X}#1", f->ID.Dev, f->ID.Inode, f->ID.ParentDirHash));
  EXPECT_EQ(r->Name(), "file");

  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(Messages(events), ElementsAre("first\n", "second line\n", "third\n"));
  // Running sums of the line lengths, newlines included: "first\n" is 6 bytes and "second line\n"
  // is 12, so the third line starts at 18 and, with its 6 bytes, reading ends at 24.
  int64_t starts[] = {0, 6, 18};
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = *events[i];
    EXPECT_EQ(e.FileInfo.Pos, starts[i]);
    EXPECT_EQ(e.FileInfo.Dev, f->ID.Dev);
    EXPECT_EQ(e.FileInfo.Inode, f->ID.Inode);
    EXPECT_EQ(e.AckID, r->id());
    // Compares the pointers, not the contents: a copy with equal fields would fail here.
    EXPECT_EQ(e.BaseFields, fields) << "base fields are shared, not copied";
    EXPECT_EQ(e.EventFields, nullptr);
    EXPECT_EQ(e.Annotations.Source, path);
    EXPECT_EQ(e.Annotations.Type, "log");
    EXPECT_EQ(e.Annotations.Index, "main");
    EXPECT_EQ(e.Time, clock_.Now());
    EXPECT_TRUE(e.CanAck());
  }
  EXPECT_EQ(r->ReadPos(), 24);
  EXPECT_EQ(r->state(), kReadAtEnd);
  EXPECT_EQ((*conf)->Annotations->Source, path);

  // The second reader of the process gets the next number.
  auto other = Make(f);
  EXPECT_TRUE(other->id().ends_with("#2"));
}

TEST_F(ReaderReadTest, InitializeHandsBackPollingAndItsMultiple) {
  auto f = Open(Write("a.log", ""));
  auto r = Make(f, {.Polling = std::chrono::milliseconds(250)});
  auto conf = r->Initialize(Ctx());
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, std::chrono::milliseconds(250));
  // Eight times the polling interval set above: 8 x 250 ms is 2 s.
  EXPECT_EQ((*conf)->MaxPolling, std::chrono::seconds(2));
  EXPECT_EQ((*conf)->Annotations->Type, "log");
}

TEST_F(ReaderReadTest, ReadBytesCountsEveryByteHandedOut) {
  auto f = Open(Write("a.log", "0123456789\nabc\n"));
  auto r = Started(f);
  // The counter belongs to the process and other tests add to it, so only the difference is
  // compared: 11 bytes for the first line and 4 for the second make 15.
  int64_t before = ReadBytes()->Get().Value;
  ReadAll(*r);
  EXPECT_EQ(ReadBytes()->Get().Value - before, 15);
}

TEST_F(ReaderReadTest, LastBytesWithoutNewlineArriveAsAPieceAndTheRestLater) {
  auto path = Write("a.log", "one\npart");
  auto f = Open(path);
  auto r = Started(f);
  EXPECT_THAT(Messages(ReadAll(*r)), ElementsAre("one\n", "part"));
  Append(path, "ial\nnext\n");
  auto more = ReadAll(*r);
  EXPECT_THAT(Messages(more), ElementsAre("ial\n", "next\n"));
  // The piece "part" ended at byte 8 (4 for "one\n" and 4 for itself), and the rest of the line
  // goes on from there as an event of its own. The reader does not join the two.
  EXPECT_EQ(more[0]->FileInfo.Pos, 8);
}

TEST_F(ReaderReadTest, LineOfTwoAndAHalfMiBBecomesThreeEventsWithTheSplitWarning) {
  LogCapture logs;
  const size_t mib = 1 << 20;
  std::string line(mib * 5 / 2, 'x');
  // Puts a changing letter at every 4096th byte, so pieces that were swapped or repeated would
  // differ. The three pieces start with block 0, 256 and 512, which gives 'a', 'w' and 's'.
  for (size_t i = 0; i < line.size(); i += 4096) line[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto path = Write("big.log", line + "\nafter\n");
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->Message.size(), mib);
  EXPECT_EQ(events[1]->Message.size(), mib);
  // The half MiB that is left plus the newline, which stays with the last piece.
  EXPECT_EQ(events[2]->Message.size(), mib / 2 + 1);
  EXPECT_EQ(events[2]->Message.view().back(), '\n');
  EXPECT_EQ(events[0]->Message.view(), std::string_view(line).substr(0, mib));
  EXPECT_EQ(events[1]->Message.view(), std::string_view(line).substr(mib, mib));
  EXPECT_EQ(events[2]->Message.view(), line.substr(2 * mib) + "\n");
  EXPECT_EQ(events[1]->FileInfo.Pos, static_cast<int64_t>(mib));
  EXPECT_EQ(events[2]->FileInfo.Pos, static_cast<int64_t>(2 * mib));
  EXPECT_EQ(events[3]->Message, "after\n");
  std::string prefix = r->id() + "(big.log) - ";
  // One warning for each cut, not for each piece: three pieces come from two cuts.
  EXPECT_EQ(logs.Count("WARN", prefix + "(splunk) line longer than 1048576 bytes, splitting it into several events"), 2)
      << logs.Text();
}

struct SplitCase {
  std::string name;
  // Zero takes the default of the reader's configuration, 8192 bytes, which holds the whole line
  // of the case that uses it.
  int bufferSize;
  int maxLineSize;
  size_t lineLength;  // without the newline
  // Expected event sizes in order. The newline counts, so they add up to lineLength + 1.
  std::vector<size_t> pieces;
  int warnings;
};

class ReaderSplitTest : public testing::ReaderTest, public ::testing::WithParamInterface<SplitCase> {};

// Checks the joined text as well as the sizes, since pieces of the right length could still lose
// or repeat bytes. The repeating alphabet makes a shifted cut visible.
TEST_P(ReaderSplitTest, CutsOverLongLinesIntoPieces) {
  const SplitCase& c = GetParam();
  LogCapture logs;
  std::string line;
  for (size_t i = 0; i < c.lineLength; ++i) line.push_back(static_cast<char>('a' + i % 26));
  auto f = Open(Write("a.log", line + "\n"));
  auto r = Started(f, {.BufferSize = c.bufferSize, .MaxLineSize = c.maxLineSize});
  auto events = ReadAll(*r);
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& e : events) {
    sizes.push_back(e->Message.size());
    joined += e->Message.str();
  }
  EXPECT_EQ(sizes, c.pieces);
  EXPECT_EQ(joined, line + "\n");
  EXPECT_EQ(logs.Count("line longer than"), c.warnings);
}

// The uneven case traced: the line is 101 bytes with its newline. Three buffers of 16 are the
// first to reach the limit of 40, so a round holds 48 bytes and gives 40 and 8. Two rounds use 96
// bytes and leave 5. Each of those four pieces ends in a cut, hence four warnings; the last one
// ends in the newline and gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderSplitTest,
    ::testing::Values(
        // Read at once, cut from one read and its remainder.
        SplitCase{"WithinOneRead", 0, 1000, 2500, {1000, 1000, 501}, 2},
        // Exactly the longest line without its newline: a piece, then the newline.
        SplitCase{"ExactlyMaxWithoutNewline", 16, 32, 32, {32, 1}, 1},
        // A longest line that is no multiple of the buffer leaves a short piece per round.
        SplitCase{"NotAMultipleOfTheBuffer", 16, 40, 100, {40, 8, 40, 8, 5}, 4},
        SplitCase{"ShortLine", 16, 40, 10, {11}, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReaderReadTest, EmptyFileGivesNoDataAtTheEndAndWaitsForNothing) {
  auto f = Open(Write("a.log", ""));
  auto r = Started(f);
  auto ev = r->Next(Ctx());
  ASSERT_FALSE(ev);
  EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData));
  EXPECT_EQ(r->state(), kReadAtEnd);
  EXPECT_FALSE(r->IsWaiting());
  // With nothing read there is nothing to wait for, so an empty file counts as fully acknowledged
  // and does not hold up a close.
  EXPECT_TRUE(r->IsFullyAcked());
}

TEST_F(ReaderReadTest, TruncatedFileRestartsFromTheBeginningWithinOnePull) {
  LogCapture logs(kLogger, "debug");
  auto path = Write("a.log", "aaaaaaaaa\nbbbbbbbbb\n");
  auto f = Open(path);
  auto r = Started(f);
  auto first = ReadAll(*r);
  ASSERT_EQ(first.size(), 2u);
  first[0]->Ack();
  // Taken before the truncation, so that the restart can be seen as a change of generation.
  const uint64_t genBefore = r->generation();

  Truncate(path, 0);
  // The new content is 3 bytes, below the 20 already read, and that smaller size is how the
  // truncation shows. Both steps come before the next pull, so the reader never sees the file
  // empty.
  Append(path, "cc\n");
  auto ev = r->Next(Ctx());
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ((*ev)->Message, "cc\n");
  EXPECT_EQ((*ev)->FileInfo.Pos, 0);
  EXPECT_EQ(r->ReadPos(), 3);
  // Events read before the restart belong to the earlier generation. The late acknowledgement
  // further down ends at byte 20 of the old content; if it counted, the position would lie past
  // the end of a 3-byte file.
  EXPECT_NE(r->generation(), genBefore);
  EXPECT_EQ(logs.Count("DEBUG", r->id() + "(a.log) - File truncated from 20 to 3 bytes. Restarting from beginning."), 1)
      << logs.Text();
  EXPECT_EQ(Row(f).Pos, 0) << "the restart writes position 0";
  EXPECT_EQ(r->AckedPos(), 0);

  // An acknowledgement of a line read before the restart changes nothing.
  first[1]->Ack();
  EXPECT_EQ(r->AckedPos(), 0);
  EXPECT_EQ(Row(f).Pos, 0);
  (*ev)->Ack();
  EXPECT_EQ(r->AckedPos(), 3);
}

TEST_F(ReaderReadTest, ElasticsearchOutputsGetTheFilePathAndLineOffsets) {
  for (std::string output : {"elasticsearch", "elasticsearch_logs", "splunk"}) {
    SCOPED_TRACE(output);
    auto path = Write(output + ".log", "one\ntwo\n");
    auto f = Open(path);
    auto fields = std::make_shared<pipeline::EventFields>();
    auto r = Make(f, {}, fields);
    ASSERT_TRUE(r->Initialize(Ctx(output)));
    auto events = ReadAll(*r, Ctx(output));
    ASSERT_EQ(events.size(), 2u);
    // Both names that begin with "elasticsearch" get the fields, the suffixed one included;
    // "splunk" stands for the outputs that do not.
    bool es = output != "splunk";
    EXPECT_EQ(fields->V.contains("log.file.path"), es);
    if (!es) {
      EXPECT_EQ(events[1]->EventFields, nullptr);
      continue;
    }
    // The path is the same for every line, so it goes once into the shared set, while the offset
    // differs by line and needs a set for each event. The second line starts at 4, after "one\n".
    EXPECT_EQ(std::get<std::string>(*fields->V.get("log.file.path")), path);
    ASSERT_NE(events[1]->EventFields, nullptr);
    EXPECT_EQ(std::get<int64_t>(*events[1]->EventFields->V.get("log.offset")), 4);
    EXPECT_NE(events[0]->EventFields, events[1]->EventFields) << "each event has its own set";
  }
}

// Events come back to the reader and are reused: a line's own set is
// emptied and refilled only when nothing else holds it, so a set an output
// kept still carries its line's offset, and what a pipe added to an event's
// set is gone on the event's next line.
TEST_F(ReaderReadTest, RecycledEventsCarryTheirOwnOffsetAndLeaveAHeldSetAlone) {
  std::string content;
  std::vector<int64_t> starts;
  for (int i = 0; i < 60; ++i) {
    starts.push_back(static_cast<int64_t>(content.size()));
    // Line lengths run from 6 to 12 bytes, so the starts are uneven (0, 6, 13, 21 and so on) and
    // an offset left from another line cannot match by chance.
    content += "line " + std::string(static_cast<size_t>(i % 7), 'x') + "\n";
  }
  auto f = Open(Write("es.log", content));
  auto r = Make(f);
  ASSERT_TRUE(r->Initialize(Ctx("elasticsearch")));
  std::vector<std::pair<std::shared_ptr<pipeline::EventFields>, int64_t>> held;
  for (size_t i = 0; i < starts.size(); ++i) {
    auto ev = r->Next(Ctx("elasticsearch"));
    ASSERT_TRUE(ev && *ev) << i;
    // A reference into the event, not a share of the set. It must not be used after the event is
    // reset below; the copy put into `held` is what keeps a set alive.
    const auto& own = (*ev)->EventFields;
    ASSERT_NE(own, nullptr) << i;
    EXPECT_EQ(own->V.size(), 1u) << "nothing left from an earlier line, line " << i;
    EXPECT_EQ(std::get<int64_t>(*own->V.get("log.offset")), starts[i]) << i;
    // Every third set, 20 of the 60, is kept as an output might keep it. The others get an extra
    // field, which the size check on a later line would find if the set were reused without being
    // emptied.
    if (i % 3 == 0) {
      held.emplace_back(own, starts[i]);
    } else {
      own->V.insert_or_assign("added", int64_t{1});
    }
    (*ev)->Ack();
    // Gives the event back before the next pull, so that the next line has one to reuse.
    ev->reset();
  }
  for (const auto& [set, start] : held) {
    EXPECT_EQ(set->V.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(*set->V.get("log.offset")), start);
  }
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
}

TEST_F(ReaderReadTest, VerboseLevelsAddFileFields) {
  auto path = Write("a.log", "one\ntwo\n");
  auto f = Open(path);
  {
    auto fields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{{"file_path", std::string("mine")}});
    // The reader is dropped at once: the fields are filled in while it is made, before any
    // Initialize or Next.
    Make(f, {.VerboseLevel = 1}, fields);
    EXPECT_EQ(std::get<std::string>(*fields->V.get("file_path")), "mine") << "level 1 keeps the caller's file_path";
    EXPECT_EQ(fields->V.size(), 1u);
  }
  {
    auto fields = std::make_shared<pipeline::EventFields>();
    Make(f, {.VerboseLevel = 1}, fields);
    EXPECT_EQ(std::get<std::string>(*fields->V.get("file_path")), path);
  }
  {
    auto fields = std::make_shared<pipeline::EventFields>();
    auto r = Make(f, {.VerboseLevel = 2}, fields);
    EXPECT_EQ(std::get<uint64_t>(*fields->V.get("file_dev")), f->ID.Dev);
    EXPECT_EQ(std::get<uint64_t>(*fields->V.get("file_iNode")), f->ID.Inode);
    EXPECT_EQ(std::get<uint64_t>(*fields->V.get("file_parent")), f->ID.ParentDirHash);
    EXPECT_EQ(std::get<std::string>(*fields->V.get("file_path")), path);
    ASSERT_TRUE(r->Initialize(Ctx()));
    auto events = ReadAll(*r);
    EXPECT_EQ(events[1]->EventFields, nullptr) << "no per-event field below level 3";
  }
  {
    // The level 2 reader read this same file. What the store holds for the file is cleared, so
    // that this one starts at 0 and both lines arrive.
    WatermarkStore().clearForTest();
    auto fields = std::make_shared<pipeline::EventFields>();
    auto r = Make(f, {.VerboseLevel = 3}, fields);
    ASSERT_TRUE(r->Initialize(Ctx("other")));
    auto events = ReadAll(*r, Ctx("other"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(*events[1]->EventFields->V.get("file_offset")), 4);
  }
}

// The close stops waiting after AckWait. What it says depends on what the
// lines not acknowledged become: a file still there is read again from the
// acknowledged position by its next reader (Debug); a removed one by no one
// (a warning naming it, limited however many calls ask).
TEST_F(ReaderReadTest, ClosingWithoutDrainingReadsNothingAndWaitsAtMostAckWait) {
  // Both rounds take the same steps and differ only in whether the path still exists, which
  // decides between a debug line at each call and one limited warning.
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "still there");
    LogCapture logs("quorvand/pipeline/input/file", "debug");
    auto path = Write(removed ? "b.log" : "a.log", "one\ntwo\nthree\n");
    auto f = Open(path);
    auto r = Started(f, {.AckWait = std::chrono::seconds(5)});
    auto e1 = r->Next(Ctx());
    auto e2 = r->Next(Ctx());
    ASSERT_TRUE(e1 && e2);
    (*e1)->Ack();
    if (removed) {
      // Only the name goes. The open descriptor keeps the file itself usable, so the reader can go
      // on with it.
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    auto ctx = closing(Ctx(), false);
    auto w = r->Next(ctx);
    ASSERT_FALSE(w);
    EXPECT_TRUE(core::Is(w.error(), pipeline::ErrWaiting));
    // The wait runs from the first closing Next. At exactly 5 s it still holds and only after that
    // does it end, which is why one more second is needed and the message says 6s.
    clock_.Advance(std::chrono::seconds(5));
    EXPECT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting)) << "still within the wait";
    clock_.Advance(std::chrono::seconds(1));
    auto done = r->Next(ctx);
    EXPECT_TRUE(core::Is(done.error(), pipeline::ErrNoData));
    EXPECT_EQ(r->ReadPos(), 8) << "nothing more was read";
    // Twenty calls more, which with the one before make 21 after the wait ended. The debug text
    // appears for each of them, the warning once.
    for (int i = 0; i < 20; ++i) (void)r->Next(ctx);
    const std::string said = r->id() + "(" + (removed ? "b.log" : "a.log") +
                             ") - pipeline did not acknowledge latest pos=8, latest ack=4 after 6s - " + path;
    EXPECT_EQ(logs.Count("WARN", said + " was removed: what the output has not acknowledged is not read again"),
              removed ? 1 : 0)
        << logs.Text();
    EXPECT_EQ(logs.CountLevel("WARN"), removed ? 1 : 0) << logs.Text();
    EXPECT_EQ(logs.Count(said + " is still there"), removed ? 0 : 21) << logs.Text();
    // Only "one\n" was acknowledged, so 4 is saved although 8 bytes were read. A later reader of
    // the file gets "two\n" again rather than losing it.
    EXPECT_EQ(Row(f).Pos, 4);
  }
}

TEST_F(ReaderReadTest, DrainReadsToTheEndThenWaitsForAcknowledgements) {
  auto path = Write("a.log", "one\ntwo\n");
  auto f = Open(path);
  auto r = Started(f, {.AckWait = std::chrono::seconds(5)});
  auto ctx = closing(Ctx(), true);
  auto events = std::vector<std::unique_ptr<pipeline::Event>>();
  for (;;) {
    auto ev = r->Next(ctx);
    if (!ev) {
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrWaiting)) << ev.error().Message();
      break;
    }
    events.push_back(std::move(*ev));
  }
  ASSERT_EQ(events.size(), 2u);
  // The drain's end was fixed at 8 bytes when the reader reached it, so these 5 bytes lie beyond
  // it. Otherwise a program that keeps writing could keep a close from ending.
  Append(path, "late\n");
  // At the drain's end the reader waits; the line written meanwhile is not read.
  EXPECT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting));
  for (auto& e : events) e->Ack();
  EXPECT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrNoData));
  EXPECT_TRUE(r->StoppedShort()) << "the file grew after the drain's end";

  // Moves the drain's end to the file's present size, 13, after which the same context reads the
  // late line and the reader no longer counts as stopped short.
  r->ReadToCurrentEnd();
  auto late = r->Next(ctx);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->Message, "late\n");
  EXPECT_FALSE(r->StoppedShort());
}

TEST_F(ReaderReadTest, DrainOfADeletedFileReadsOnInsteadOfWaiting) {
  auto path = Write("a.log", "one\n");
  auto f = Open(path);
  auto r = Started(f, {.AckWait = std::chrono::seconds(5)});
  auto ctx = closing(Ctx(), true);
  auto one = r->Next(ctx);
  ASSERT_TRUE(one);
  EXPECT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting));
  EXPECT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting));
  // Goes by path, so it must come before the removal; afterwards the name no longer leads to the
  // file the reader holds. With the file removed no later reader could find the line, so this
  // drain reads past its first end.
  Append(path, "two\n");
  std::filesystem::remove(path);
  auto two = r->Next(ctx);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ((*two)->Message, "two\n");
}

TEST_F(ReaderReadTest, DrainReadsOnWhenTheWaitEndedWithLinesUnacknowledged) {
  LogCapture logs;
  auto path = Write("a.log", "one\n");
  auto f = Open(path);
  auto r = Started(f, {.AckWait = std::chrono::seconds(5)});
  auto ctx = closing(Ctx(), true);
  // The event is a temporary that is freed here without an acknowledgement, and this is what keeps
  // the reader waiting until the clock passes AckWait.
  ASSERT_TRUE(r->Next(ctx));
  EXPECT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting));
  Append(path, "two\n");
  clock_.Advance(std::chrono::seconds(6));
  auto two = r->Next(ctx);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->Message, "two\n");
}

TEST_F(ReaderReadTest, NextBeforeInitializeFailsAsNotInitialized) {
  auto f = Open(Write("a.log", "x\n"));
  // Make leaves the reader uninitialized, unlike Started, so the pull below has to fail with an
  // error instead of reading.
  auto r = Make(f);
  auto ev = r->Next(Ctx());
  ASSERT_FALSE(ev);
  EXPECT_THAT(ev.error().Message(), ::testing::HasSubstr("reader: not initialized"));
}

TEST_F(ReaderReadTest, MarkFinishedGoesOnFromTheReadPositionWithAFreshBuffer) {
  std::string content;
  for (int i = 0; i < 50; ++i) content += "line " + std::to_string(i) + "\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  auto one = r->Next(Ctx());
  ASSERT_TRUE(one);
  r->MarkFinished();
  auto rest = ReadAll(*r);
  ASSERT_EQ(rest.size(), 49u) << "nothing buffered before MarkFinished is skipped";
  EXPECT_EQ(rest[0]->Message, "line 1\n");
}

// ---- a backlog read ahead --------------------------------------------------------------

// Numbered lines of 100 bytes, `mib` MiB of them: a backlog the reader
// reads ahead of.
std::string backlog(int mib) {
  std::string s;
  // Rounds down to whole lines: 4 MiB gives 41943 lines or 4,194,300 bytes, 4 short of the full
  // size.
  const int lines = mib * (1 << 20) / 100;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // Pads to 99 bytes, and the newline makes 100. The number at the front makes each line unique,
    // so a lost, repeated or moved block shows in a comparison.
    line.resize(99, '.');
    s += line + "\n";
  }
  return s;
}

// Pulls events until the reader has no data, joining their messages.
std::string readText(Reader& r, const pipeline::Context& ctx, int64_t upTo = INT64_MAX) {
  std::string text;
  // Checked before each pull, so reading stops at the first line that ends at or past `upTo` and
  // may go beyond it by less than one line. The default reads until there is no data.
  while (r.ReadPos() < upTo) {
    auto ev = r.Next(ctx);
    if (!ev) {
      // Any other error fails the test, but the loop still ends, so a failing reader cannot spin
      // here.
      EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrNoData)) << ev.error().Message();
      break;
    }
    text += std::string_view((*ev)->Message);
  }
  return text;
}

// Listing the directory opens a descriptor that is counted as well, so the number is one too high
// each time. Compare two calls with each other, not one with a fixed number.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ReaderReadTest, ABacklogReadAheadArrivesWholeAcrossMarkFinished) {
  // A block is read ahead only if a worker is idle when the reader asks, so without this wait the
  // test might run without any read-ahead.
  testing::WaitForIdleReadWorker();
  const std::string content = backlog(4);
  auto f = Open(Write("a.log", content));
  auto r = Started(f);
  std::string text = readText(*r, Ctx(), 3 << 19);
  // A block is read ahead by now; the fresh buffer starts where the
  // events ended, whatever the old one held.
  r->MarkFinished();
  text += readText(*r, Ctx());
  EXPECT_EQ(text.size(), content.size());
  // Compares inside EXPECT_TRUE, so a mismatch does not print two texts of 4 MiB.
  EXPECT_TRUE(text == content);
  EXPECT_EQ(r->ReadPos(), static_cast<int64_t>(content.size()));
}

TEST_F(ReaderReadTest, ATruncationWhileABlockIsReadAheadRestartsAtTheBeginning) {
  testing::WaitForIdleReadWorker();
  LogCapture logs(kLogger, "debug");
  const std::string content = backlog(4);
  auto path = Write("a.log", content);
  auto f = Open(path);
  auto r = Started(f);
  std::string before = readText(*r, Ctx(), 3 << 19);
  // Where the old content would go on. Old bytes that still arrive after the truncation are
  // compared with the backlog from this offset.
  const int64_t at = r->ReadPos();
  Truncate(path, 0);
  Append(path, "new-1\nnew-2\n");
  std::string after = readText(*r, Ctx());
  // What was read before the truncation (what the buffers held, a block
  // read ahead included) may still come, but only as the file's bytes in
  // their order, then the new content from its start.
  ASSERT_GE(after.size(), 12u);
  EXPECT_EQ(after.substr(after.size() - 12), "new-1\nnew-2\n");
  const std::string old = after.substr(0, after.size() - 12);
  EXPECT_TRUE(content.compare(static_cast<size_t>(at), old.size(), old) == 0) << "old bytes out of order";
  EXPECT_EQ(r->ReadPos(), 12);
  EXPECT_EQ(logs.Count("Restarting from beginning."), 1) << logs.Text();
}

TEST_F(ReaderReadTest, ClosingWithoutDrainingEndsTheReadAheadAndItsDescriptor) {
  testing::WaitForIdleReadWorker();
  auto f = Open(Write("a.log", backlog(4)));
  auto r = Started(f);
  const size_t opened = openDescriptors();
  // A block is read ahead only when a worker of the pool is idle as the
  // reader asks for it: one that has just handed over the block before may
  // not be idle yet on a busy machine, so read on, a block at a time,
  // until one is under way.
  for (int64_t upTo = 3 << 19; upTo < (4 << 20) - (1 << 18); upTo += 1 << 18) {
    // Each round reads 256 KiB further, from 1.5 MiB up to at most 3.5 MiB, which leaves some of
    // the file to read ahead. A descriptor more than at the start is the sign that a block is
    // under way.
    readText(*r, Ctx(), upTo);
    if (openDescriptors() > opened) break;
    testing::WaitForIdleReadWorker();
  }
  const size_t reading = openDescriptors();
  ASSERT_EQ(reading, opened + 1) << "no block was read ahead";
  // A close without draining needs no more data, so this one call has to end the read-ahead too;
  // the count that follows is taken with no wait in between.
  auto w = r->Next(closing(Ctx(), false));
  ASSERT_FALSE(w);
  EXPECT_EQ(openDescriptors(), reading - 1) << "the read-ahead's own descriptor is closed";
}

// ---- read failures --------------------------------------------------------------------

std::atomic<int> failErrno{0};
// Reads still to fail. Atomic, as is the error number, because a read may come from another thread
// than the test's.
std::atomic<int> failCount{0};

// Stands in for pread: fails with the chosen errno while failCount lasts, then reads for real, so
// a test can give a failure that passes as well as one that stays.
ssize_t failingPread(int fd, void* buf, size_t count, off_t offset) {
  if (failCount.load() > 0) {
    --failCount;
    errno = failErrno.load();
    return -1;
  }
  return ::pread(fd, buf, count, offset);
}

class ReaderFailureTest : public testing::ReaderTest {
 protected:
  void TearDown() override {
    // The replaced function is shared by all readers of the process; left in place it would make
    // the reads of later tests fail. It is put back before the base class takes its own parts
    // down.
    detail::SetPreadForTest(nullptr);
    testing::ReaderTest::TearDown();
  }
  // Sets the error and the count before the function is put in place, so the first read through it
  // already finds both. Calling it again starts a new count.
  void failReads(int err, int count) {
    failErrno = err;
    failCount = count;
    detail::SetPreadForTest(&failingPread);
  }
};

// Reads of at most 100 bytes, as a file being written slowly gives them.
ssize_t shortPread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, std::min<size_t>(count, 100), offset);
}

TEST_F(ReaderFailureTest, ReadBytesNeverTrailsWhatWasHandedOutByMoreThanOneRead) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += fmt::format("line {:04}\n", i);  // 10 bytes each
  auto f = Open(Write("a.log", text));
  // Put in place before the reader starts, so that no read of the file escapes the limit of 100
  // bytes.
  detail::SetPreadForTest(&shortPread);
  auto r = Started(f, {.BufferSize = 16});
  const int64_t before = ReadBytes()->Get().Value;
  int64_t handedOut = 0;
  int64_t worst = 0;
  for (;;) {
    auto ev = r->Next(Ctx());
    if (!ev) break;
    handedOut += static_cast<int64_t>((*ev)->Message.str().size());
    // Measured after each line, not only at the end, where both sums agree. The value is negative
    // while the counter is ahead, and only the largest lag is kept.
    worst = std::max(worst, handedOut - (ReadBytes()->Get().Value - before));
  }
  ASSERT_EQ(handedOut, static_cast<int64_t>(text.size()));
  EXPECT_EQ(ReadBytes()->Get().Value - before, handedOut);
  // One read of at most 100 bytes, and the line that straddles two reads.
  EXPECT_LE(worst, 100 + 10);
}

// A read the file system holds (a mount that stopped answering) is named
// within seconds, with the file, and counted while it is held; the read
// itself is left to return, and reads on once it does.
std::atomic<bool> readsHeld{false};
// Counts the reads that were caught, each once as it enters, so the test can tell that a single
// read is stuck and that no second one was started.
std::atomic<int> heldReads{0};

// Blocks in steps of 5 ms until readsHeld is cleared, then does the real read, so a held read is
// late but loses nothing.
ssize_t heldPread(int fd, void* buf, size_t count, off_t offset) {
  if (readsHeld.load()) {
    ++heldReads;
    while (readsHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::pread(fd, buf, count, offset);
}

TEST_F(ReaderFailureTest, AHeldReadIsToldWithinSecondsAndReadsOnOnceItReturns) {
  LogCapture logs(kLogger, "info");
  // The looks the daemon starts (none of this program's tests forks).
  HungCalls::Process().Start();
  auto f = Open(Write("a.log", "one\ntwo\n"));
  auto r = Started(f, {.BufferSize = 16});
  // Set after the reader has started and before the thread below runs, so the held read is one
  // made by Next.
  readsHeld = true;
  heldReads = 0;
  detail::SetPreadForTest(&heldPread);
  std::vector<std::string> got;
  // The pull blocks, so it needs a thread of its own while the test watches the log. `got` belongs
  // to that thread until the join.
  std::thread reading([&] {
    for (auto ev = r->Next(Ctx()); ev; ev = r->Next(Ctx())) got.push_back((*ev)->Message.str());
  });
  const std::string told = "a read has not returned from '" + f->Path + "' within 5s";
  bool seen = false;
  // At most 3000 looks 10 ms apart, about 30 s of real time, for a message due after 5 s. That
  // leaves room for a slow machine without waiting forever.
  for (int i = 0; i < 3000 && !seen; ++i) {
    seen = logs.Count(told) == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that was not joined, which
  // ends the whole program. The read also has to be released before the join, or the join would
  // never return.
  EXPECT_TRUE(seen) << logs.Text();
  EXPECT_EQ(heldReads.load(), 1) << "the read stays held";
  EXPECT_GE(HungCalls::Process().Hung(), 1);
  readsHeld = false;
  reading.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST_F(ReaderFailureTest, StaleHandleExhaustsTheReaderAndWritesItsPosition) {
  LogCapture logs;
  auto f = Open(Write("a.log", "one\ntwo\n"));
  auto r = Started(f, {.BufferSize = 16});
  auto one = r->Next(Ctx());
  ASSERT_TRUE(one);
  (*one)->Ack();
  clock_.Advance(std::chrono::seconds(1));
  auto two = r->Next(Ctx());
  ASSERT_TRUE(two);
  // More failures than the test can use up, so the handle stays stale. Both lines have been handed
  // out, so the next pull has to read the file again and meets the error.
  failReads(ESTALE, 1000);
  auto ev = r->Next(Ctx());
  ASSERT_FALSE(ev);
  EXPECT_TRUE(core::Is(ev.error(), pipeline::ErrExhausted));
  EXPECT_TRUE(r->IsExhausted());
  EXPECT_EQ(logs.Count("INFO", r->id() + "(a.log) - (splunk) stale NFS file handle, treating file as exhausted"), 1);
  // "two\n" was read but not acknowledged, so the saved position is 4 and not 8.
  EXPECT_EQ(Row(f).Pos, 4);
}

TEST_F(ReaderFailureTest, ReadErrorOutsideACloseIsReturnedAndLosesNothing) {
  LogCapture logs(kLogger, "debug");
  auto f = Open(Write("a.log", "one\ntwo\n"));
  auto r = Started(f, {.BufferSize = 16});
  // A single failure: the pull after it reads normally. Outside a close the error comes back at
  // once with its errno, and the position stays at 0, so both lines still arrive.
  failReads(EIO, 1);
  auto ev = r->Next(Ctx());
  ASSERT_FALSE(ev);
  EXPECT_EQ(core::ErrnoOf(ev.error()), EIO);
  EXPECT_EQ(r->ReadPos(), 0);
  EXPECT_EQ(logs.Count("(splunk) read failed: read " + f->Path + ": input/output error"), 1) << logs.Text();
  EXPECT_THAT(Messages(ReadAll(*r)), ElementsAre("one\n", "two\n"));
}

TEST_F(ReaderFailureTest, ClosingReaderRetriesReadErrorsThenGivesUpOnTheTwentieth) {
  LogCapture logs;
  auto f = Open(Write("a.log", "one\ntwo\n"));
  auto r = Started(f);
  auto ctx = closing(Ctx(), true);
  failReads(EIO, 1000);
  // Failures 1 to 19 are reported as waiting, so the caller tries again. The twentieth ends the
  // drain with ErrReadFailed, which still carries the errno of the read.
  for (int i = 1; i < 20; ++i) {
    auto ev = r->Next(ctx);
    ASSERT_FALSE(ev);
    ASSERT_TRUE(core::Is(ev.error(), pipeline::ErrWaiting)) << i;
  }
  auto last = r->Next(ctx);
  ASSERT_FALSE(last);
  EXPECT_TRUE(core::Is(last.error(), pipeline::ErrReadFailed));
  EXPECT_EQ(core::ErrnoOf(last.error()), EIO);
  EXPECT_EQ(last.error().Message(),
            "read failed before the end of the source: read " + f->Path + ": input/output error");
  // The 19 retries and the final warning differ in their text: only the retries say "trying
  // again".
  EXPECT_EQ(logs.Count("input received an error while draining file on closing, trying again: "), 19);
  EXPECT_EQ(logs.Count("WARN", r->id() + "(a.log) - input received an error while draining file on closing: read " +
                                   f->Path + ": input/output error"),
            1);
}

TEST_F(ReaderFailureTest, ASuccessfulReadResetsTheFailureCount) {
  LogCapture logs;
  // The first line fills the first read; the second needs a read of its own.
  auto f = Open(Write("a.log", "0123456789abcde\ntwo\n"));
  auto r = Started(f, {.BufferSize = 16});
  auto ctx = closing(Ctx(), true);
  // One short of the limit of 20. The two rounds make 38 failures in all, which pass only because
  // the read between them sets the count back to zero.
  failReads(EIO, 19);
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting));
  auto one = r->Next(ctx);
  ASSERT_TRUE(one);
  failReads(EIO, 19);
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(core::Is(r->Next(ctx).error(), pipeline::ErrWaiting)) << i;
  auto two = r->Next(ctx);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ((*two)->Message, "two\n");
}

// ---- configuration ------------------------------------------------------------------------

TEST(ReaderConfigTest, ValidateReportsTheFirstProblemInOrder) {
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{.VerboseLevel = 3}, ""},
      {{.VerboseLevel = 4}, "reader: verbose level 4 is not one of 0..3"},
      {{.VerboseLevel = -1, .Polling = std::chrono::seconds(-1)}, "reader: verbose level -1 is not one of 0..3"},
      {{.Polling = std::chrono::seconds(-1), .AckWait = std::chrono::seconds(-1)}, "reader: polling must not be negative"},
      {{.AckWait = std::chrono::seconds(-1)}, "reader: ack wait must not be negative"},
      {{.BufferSize = -1}, "reader: buffer size must not be negative"},
      {{.MaxLineSize = -1}, "reader: max line size must not be negative"},
      {{.ChecksumSize = -1}, "reader: checksum size must not be negative"},
      {{.AckWriteInterval = std::chrono::seconds(-1)}, "reader: ack write interval must not be negative"},
  };
  for (const auto& c : cases) {
    auto r = c.cfg.Validate();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

TEST(ReaderConfigTest, DefaultsFillZeroFields) {
  Config c = Config{}.WithDefaults();
  EXPECT_EQ(c.BufferSize, 8192);
  EXPECT_EQ(c.MaxLineSize, 1 << 20);
  EXPECT_EQ(c.ChecksumSize, 128);
  EXPECT_EQ(c.AckWriteInterval, std::chrono::seconds(1));
  // Values that are not zero are kept even when smaller than the defaults; zero alone means unset.
  Config set = Config{.BufferSize = 100, .MaxLineSize = 200, .ChecksumSize = 50}.WithDefaults();
  EXPECT_EQ(set.BufferSize, 100);
  EXPECT_EQ(set.MaxLineSize, 200);
  EXPECT_EQ(set.ChecksumSize, 50);
}

// The first argument decides alone when true, giving 3 for both outputs. When it is false the
// output's name has to match "syslog" exactly: "syslog_2" gets 0.
TEST(ReaderConfigTest, VerboseLevelForTheSectionAndOutput) {
  EXPECT_EQ(VerboseLevelFor(true, "splunk"), 3);
  EXPECT_EQ(VerboseLevelFor(true, "syslog"), 3);
  EXPECT_EQ(VerboseLevelFor(false, "syslog"), 1);
  EXPECT_EQ(VerboseLevelFor(false, "syslog_2"), 0);
  EXPECT_EQ(VerboseLevelFor(false, "splunk"), 0);
}

// Without input no round runs, so the result is the offset basis of 64-bit FNV-1a. "foobar" takes
// six rounds of xor and then multiply, and would give another value if the two were swapped, as in
// FNV-1. A changed function would no longer match checksums computed before.
TEST(ReaderChecksumTest, IsFnv1a64) {
  EXPECT_EQ(Checksum(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Checksum("foobar"), 0x85944171f73967e8ULL);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
