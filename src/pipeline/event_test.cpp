/*
 * Checks an event from its making to its reuse: how its acknowledgement chain is built, merged,
 * moved and released, and how its id, sizes, error tags and message bytes behave. A chain consists
 * of the event's own callback, callbacks joined from other streams and, once handed over, an entry
 * in a book. Callbacks and books write lines into one journal, so comparing it also checks the
 * order: own callback, joined ones, then the book. Snapshots take over or share the chain and must
 * work after the event is gone. The last tests send events back to a pool and look at what is
 * cleared and what is kept.
 */
#include "pipeline/event.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "pipeline/field_names.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Every acknowledgement callback of a test writes "<name>:<number>" here.
struct Journal {
  std::vector<std::string> lines;
};

// A payload naming its line; with `streams` it also takes stream names.
class Probe : public AckPayload, public StreamAck {
 public:
  Probe(Journal* j, std::string name, bool streams, bool* freed = nullptr)
      : journal(j), name(std::move(name)), streams_(streams), freed_(freed) {}
  ~Probe() override {
    if (freed_) *freed_ = true;
  }
  StreamAck* AsStreamAck() noexcept override { return streams_ ? this : nullptr; }
  void SetStream(std::string_view s) override {
    // The first name is the one kept, but each call is journalled, so repeated calls stay visible.
    if (stream.empty()) stream = s;
    journal->lines.push_back(name + " stream " + std::string(s));
  }
  // The callback is a plain function, so the payload has to travel in the value's Object; Number
  // is the position given by the test. A payload named l3 with Number 3 writes l3:3.
  static void Ack(const AckValue& v) {
    auto* p = v.Object.As<Probe>();
    p->journal->lines.push_back(p->name + ":" + std::to_string(v.Number));
  }

  Journal* journal;
  std::string name;
  std::string stream;

 private:
  bool streams_;
  bool* freed_;
};

// A hand-over book that writes what it is told into the journal.
class RecordingBook : public HandoverBook {
 public:
  explicit RecordingBook(Journal* j) : journal_(j) {}
  void ack(std::string_view key, uint64_t seq) override {
    journal_->lines.push_back("book ack " + std::string(key) + " " + std::to_string(seq));
  }
  void withdraw(std::string_view key, uint64_t seq, uint64_t prev) override {
    journal_->lines.push_back("book withdraw " + std::string(key) + " " + std::to_string(seq) + " " +
                              std::to_string(prev));
  }

 private:
  Journal* journal_;
};

using Lines = std::vector<std::string>;

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetFieldNamesForTest();
    // Joined keys take their suffix from a counter shared by the process. Starting it at 0 makes
    // the first suffix of a test +1, whatever ran before.
    detail::AckKeySeq().store(0);
  }
  void TearDown() override { detail::ResetFieldNamesForTest(); }

 public:
  // An event of stream `ackID` whose callback reports `name` and `pos`.
  std::unique_ptr<Event> line(std::string ackID, std::string name, int64_t pos, bool streams = false) {
    auto ev = std::make_unique<Event>();
    ev->AckID = std::move(ackID);
    ev->Message = name;
    ev->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, name, streams), pos});
    return ev;
  }
  // Event "A" whose own callback reports "a" at 1 (setting *freed when its
  // payload goes), joined by line "B" ("b" at 2), handed to `book` as entry
  // 9 after `prev`.
  std::unique_ptr<Event> handedPair(const std::shared_ptr<RecordingBook>& book, bool* freed, uint64_t prev) {
    auto a = std::make_unique<Event>();
    a->AckID = "A";
    a->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, "a", false, freed), 1});
    auto b = line("B", "b", 2);
    // From here on b is the event's own callback and a sits in the joined list, so the freed flag
    // watches a joined payload. The merge also turns the key from A into A+1, which is why the
    // hand-over comes after it.
    a->AckFrom(*b);
    a->SetHandover(book, std::string(a->AckKey()), 9, prev);
    return a;
  }
  // Clears the journal first, so the result holds this acknowledgement alone. Acknowledging does
  // not use up the chain, and a test may call this again.
  Lines acked(const Event& ev) {
    journal.lines.clear();
    ev.Ack();
    return journal.lines;
  }

  Journal journal;
};

TEST_F(EventTest, MergingLinesOfOneStreamKeepsOnlyTheLastCallback) {
  auto e = line("F", "l1", 1);
  auto e2 = line("F", "l2", 2);
  auto e3 = line("F", "l3", 3);
  // A later line of the same stream replaces the callback instead of joining it, so position 3
  // alone is reported and the key needs no suffix.
  e->AckFrom(*e2);
  e->AckFrom(*e3);
  EXPECT_TRUE(e->SingleSource());
  EXPECT_TRUE(e->CanAck());
  EXPECT_EQ(e->AckKey(), "F");
  EXPECT_EQ(acked(*e), (Lines{"l3:3"}));
  EXPECT_TRUE(e->JoinedAckSources().empty());
}

TEST_F(EventTest, MergingTwoStreamsJoinsTheFirstAndKeysTheEvent) {
  auto a = line("A", "a", 10);
  auto b = line("B", "b", 20);
  // Replacing the callback across streams would lose the acknowledgement of A. Instead B's id and
  // callback become the event's own, A's callback moves to the joined list, and the event gets a
  // key made of its old key and the next counter value.
  a->AckFrom(*b);
  EXPECT_EQ(a->AckID, "B");
  EXPECT_EQ(a->AckSource(), "B");
  EXPECT_EQ(a->AckKey(), "A+1");
  EXPECT_FALSE(a->SingleSource());
  EXPECT_EQ(a->JoinedAckSources(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(acked(*a), (Lines{"b:20", "a:10"}));
}

TEST_F(EventTest, KeysCountInBase36AcrossTheProcess) {
  // The next value is 36, which is 10 in base 36.
  detail::AckKeySeq().store(35);
  auto a = line("A", "a", 1);
  auto b = line("B", "b", 2);
  a->AckFrom(*b);
  EXPECT_EQ(a->AckKey(), "A+10");
  // A key, once given, stays through later merges.
  auto c = line("C", "c", 3);
  a->AckFrom(*c);
  EXPECT_EQ(a->AckKey(), "A+10");
  EXPECT_EQ(a->JoinedAckSources(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(acked(*a), (Lines{"c:3", "a:1", "b:2"}));
}

TEST_F(EventTest, MergeCases) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Event>(EventTest&)> build;
    Lines ack;
    const char* ackID;
    const char* ackKey;
    std::vector<std::string> joined;
  };
  // In the first row the streams agree, but the incoming event brings a joined callback, so the
  // receiver's callback is joined as well instead of being replaced. Two merges have drawn from
  // the counter, hence F+2, and F is not among the joined sources because it is the event's own.
  // In the last row F/stdout and F/stderr are different ids and therefore join, yet both have the
  // source F, which leaves the joined sources empty.
  const Case cases[] = {
      {"other with joined acks into same stream keeps receiver's callback",
       [](EventTest& t) {
         auto x = t.line("X", "x", 1);
         auto f1 = t.line("F", "f1", 2);
         x->AckFrom(*f1);  // x: own f1, joined x, AckID F
         auto e = t.line("F", "e", 3);
         e->AckFrom(*x);
         return e;
       },
       {"f1:2", "e:3", "x:1"}, "F", "F+2", {"X"}},
      {"same stream, other without callback: receiver's callback kept",
       [](EventTest& t) {
         auto e = t.line("F", "e", 1);
         Event plain;
         plain.AckID = "F";
         e->AckFrom(plain);
         return e;
       },
       {"e:1"}, "F", "F", {}},
      {"receiver without callback takes the other's",
       [](EventTest& t) {
         auto e = std::make_unique<Event>();
         e->AckID = "F";
         auto o = t.line("F", "o", 4);
         e->AckFrom(*o);
         return e;
       },
       {"o:4"}, "F", "F", {}},
      {"other stream without callback keeps receiver's as joined",
       [](EventTest& t) {
         auto e = t.line("A", "a", 1);
         Event plain;
         plain.AckID = "B";
         e->AckFrom(plain);
         return e;
       },
       {"a:1"}, "B", "A+1", {"A"}},
      {"split stream id is one source",
       [](EventTest& t) {
         auto e = t.line("F", "e", 1);
         e->SplitAckID("/stdout");
         auto o = t.line("F", "o", 2);
         o->SplitAckID("/stderr");
         e->AckFrom(*o);
         return e;
       },
       {"o:2", "e:1"}, "F/stderr", "F/stdout+1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the expected suffixes would depend on the rows before.
    detail::AckKeySeq().store(0);
    auto e = c.build(*this);
    EXPECT_EQ(acked(*e), c.ack);
    EXPECT_EQ(e->AckID, c.ackID);
    EXPECT_EQ(e->AckKey(), c.ackKey);
    EXPECT_EQ(e->JoinedAckSources(), c.joined);
  }
}

TEST_F(EventTest, MoveAckToHandsTheWholeChainOver) {
  auto c = line("F", "c", 5);
  Event p;
  p.AckID = "G";
  // The target's id G is overwritten, so p now answers for F. The giver keeps its id but has
  // nothing left to acknowledge.
  c->MoveAckTo(p);
  EXPECT_FALSE(c->CanAck());
  EXPECT_EQ(c->AckID, "F");
  EXPECT_EQ(c->AckKey(), "F");
  EXPECT_EQ(acked(*c), Lines{});
  EXPECT_EQ(acked(p), (Lines{"c:5"}));
  EXPECT_EQ(p.AckID, "F");

  // With joined acknowledgements the key goes too and the event is empty.
  auto a = line("A", "a", 1);
  auto b = line("B", "b", 2);
  a->AckFrom(*b);
  Event t;
  t.AckID = "B";
  // With its joined list gone, a counts as a single source again, and its key falls back to its
  // id, which the merge had changed to B.
  a->MoveAckTo(t);
  EXPECT_TRUE(a->SingleSource());
  EXPECT_EQ(a->AckKey(), "B");
  EXPECT_EQ(acked(t), (Lines{"b:2", "a:1"}));
}

TEST_F(EventTest, MoveAckToWithoutAcknowledgementChangesNothing) {
  Event empty;
  empty.AckID = "E";
  auto t = line("T", "t", 1);
  // An event with nothing to acknowledge must leave the target's id and callback alone, or the
  // line of T would no longer be reported.
  empty.MoveAckTo(*t);
  EXPECT_EQ(t->AckID, "T");
  EXPECT_EQ(t->AckKey(), "T");
  EXPECT_EQ(acked(*t), (Lines{"t:1"}));
}

TEST_F(EventTest, SetAckStreamTellsPayloadsAndSplitsTheId) {
  auto plain = line("F", "p", 1);
  plain->SetAckStream("stderr");
  EXPECT_EQ(plain->AckStream(), "stderr");
  EXPECT_EQ(plain->AckID, "F");

  auto e = line("F", "e", 1, /*streams=*/true);
  auto other = line("G", "g", 2, /*streams=*/true);
  e->AckFrom(*other);  // e: own g, joined e
  journal.lines.clear();
  // The own payload is told first, then the joined one. Because a payload took the name, the id
  // becomes G/stderr, while the source stays the part before the stream. The plain event above
  // kept its id whole.
  e->SetAckStream("stderr");
  EXPECT_EQ(journal.lines, (Lines{"g stream stderr", "e stream stderr"}));
  EXPECT_EQ(e->AckID, "G/stderr");
  EXPECT_EQ(e->AckSource(), "G");
  EXPECT_EQ(e->AckStream(), "stderr");
}

TEST_F(EventTest, SetAckStreamTellsAJoinedPayloadEvenWhenTheOwnOneCannot) {
  auto a = line("A", "a", 1, /*streams=*/true);
  auto b = line("B", "b", 2, /*streams=*/false);
  a->AckFrom(*b);
  // One willing payload in the chain is enough to split the id. Here it is the joined a, although
  // the id being split came from b.
  a->SetAckStream("stdout");
  EXPECT_EQ(a->AckID, "B/stdout");
  EXPECT_EQ(a->AckSource(), "B");
}

TEST_F(EventTest, AckTwiceRunsEverythingTwiceIncludingTheBook) {
  auto book = std::make_shared<RecordingBook>(&journal);
  auto e = line("F", "e", 7);
  e->SetHandover(book, "F", 3, 2);
  journal.lines.clear();
  // The event does not remember having been acknowledged, so a caller that wants one report must
  // call once. In each run the book comes after the callback.
  e->Ack();
  e->Ack();
  EXPECT_EQ(journal.lines, (Lines{"e:7", "book ack F 3", "e:7", "book ack F 3"}));
}

TEST_F(EventTest, RefuseWithdrawsFromTheBookWithoutCallbacks) {
  auto book = std::make_shared<RecordingBook>(&journal);
  auto e = line("F", "e", 7);
  e->Refuse();  // not handed: nothing
  EXPECT_TRUE(journal.lines.empty());
  e->SetHandover(book, "F", 3, 2);
  // A refusal must not run the callback, as e:7 would report the line as done. The book gets the
  // entry's number 3 and the earlier number 2.
  e->Refuse();
  EXPECT_EQ(journal.lines, (Lines{"book withdraw F 3 2"}));
  EXPECT_EQ(e->HandedTo(), book.get());
  EXPECT_EQ(e->HandedKey(), "F");
  EXPECT_EQ(e->HandedSeq(), 3u);
  EXPECT_EQ(e->HandedPrev(), 2u);
}

// A payload that also hears what became of its line (AckFate).
class FateProbe : public Probe, public AckFate {
 public:
  using Probe::Probe;
  void Covered(const AckPayload*) noexcept override { journal->lines.push_back(name + " covered"); }
  void Refused() noexcept override { journal->lines.push_back(name + " refused"); }
};

// An output that gives up a batch holds snapshots, not events: refusing one
// must reach every fate of the chain and the book as the event's own
// Refuse would, and run no callback.
TEST_F(EventTest, RefusingASnapshotTellsEveryFateAndWithdrawsFromTheBook) {
  auto book = std::make_shared<RecordingBook>(&journal);
  auto a = std::make_unique<Event>();
  a->AckID = "A";
  a->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<FateProbe>(&journal, "a", false), 1});
  auto b = std::make_unique<Event>();
  b->AckID = "B";
  b->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<FateProbe>(&journal, "b", false), 2});
  a->AckFrom(*b);
  journal.lines.clear();
  // Taken before the hand-over, this snapshot has no book to tell, so the two payloads alone hear
  // of the refusal.
  AckCallback unhanded = a->GetAckFunc();
  unhanded.Refuse();
  EXPECT_EQ(journal.lines, (Lines{"b refused", "a refused"}));
  a->SetHandover(book, std::string(a->AckKey()), 9, 4);
  const std::string key(a->AckKey());
  AckCallback cb = a->TakeAckFunc();
  // The event goes first, so the refusal can draw on nothing but the snapshot.
  a.reset();
  journal.lines.clear();
  cb.Refuse();
  // The snapshot keeps no earlier number: the book places it by its own.
  EXPECT_EQ(journal.lines, (Lines{"b refused", "a refused", "book withdraw " + key + " 9 0"}));
  // An empty snapshot has nothing to refuse.
  journal.lines.clear();
  AckCallback().Refuse();
  EXPECT_TRUE(journal.lines.empty());
}

TEST_F(EventTest, GetAckFuncSnapshotOutlivesTheEvent) {
  Event none;
  EXPECT_FALSE(none.GetAckFunc());

  auto book = std::make_shared<RecordingBook>(&journal);
  bool freed = false;
  AckCallback cb;
  {
    // The watched payload is the one in the joined list. Its staying alive after the block shows
    // that the snapshot holds that list itself and does not borrow it from the event.
    auto a = handedPair(book, &freed, 0);
    cb = a->GetAckFunc();
    ASSERT_TRUE(cb);
  }
  book.reset();  // the snapshot keeps the book alive
  EXPECT_FALSE(freed);
  journal.lines.clear();
  cb();
  EXPECT_EQ(journal.lines, (Lines{"b:2", "a:1", "book ack A+1 9"}));
  cb = AckCallback();
  EXPECT_TRUE(freed);
}

// The usual event (its own callback, nothing joined), handed over or not:
// the snapshot holds the payload and the book itself, and an event whose
// chain was taken or dropped gives none.
TEST_F(EventTest, GetAckFuncOfAnEventWithItsOwnCallbackOnly) {
  struct Case {
    const char* name;
    bool handed;
    Lines lines;
  };
  for (const Case& c : {Case{"not handed", false, {"a:1"}}, Case{"handed", true, {"a:1", "book ack A 9"}}}) {
    SCOPED_TRACE(c.name);
    auto book = std::make_shared<RecordingBook>(&journal);
    bool freed = false;
    AckCallback cb;
    {
      auto a = std::make_unique<Event>();
      a->AckID = "A";
      a->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, "a", false, &freed), 1});
      if (c.handed) a->SetHandover(book, "A", 9, 0);
      cb = a->GetAckFunc();
      ASSERT_TRUE(cb);
      // Twice: a snapshot leaves the chain in the event.
      EXPECT_TRUE(a->GetAckFunc());
      // The snapshot returned here is destroyed at once, so cb has to keep the payload alive on
      // its own. The take also empties the event, and the next snapshot has nothing to hold.
      EXPECT_TRUE(a->TakeAckFunc());
      EXPECT_FALSE(a->GetAckFunc());
    }
    book.reset();
    EXPECT_FALSE(freed);
    journal.lines.clear();
    cb();
    EXPECT_EQ(journal.lines, c.lines);
    cb = AckCallback();
    EXPECT_TRUE(freed);
  }
}

TEST_F(EventTest, SnapshotCopiesRunTheWholeChainOnTheirOwn) {
  // Outputs copy snapshots (a record's callback held by several batches):
  // each copy owns its joined list, which outlives the snapshot it came from.
  auto book = std::make_shared<RecordingBook>(&journal);
  bool freed = false;
  auto a = handedPair(book, &freed, 0);
  auto original = std::make_unique<AckCallback>(a->GetAckFunc());
  a.reset();
  AckCallback copied(*original);
  AckCallback assigned;
  assigned = *original;
  // Moving from the original and then destroying it leaves three separate holders. A copy that
  // still pointed into the original's joined list would read freed memory when run below.
  AckCallback moved(std::move(*original));
  original.reset();
  journal.lines.clear();
  for (const AckCallback* cb : {&copied, &assigned, &moved}) {
    ASSERT_TRUE(*cb);
    (*cb)();
  }
  const Lines once{"b:2", "a:1", "book ack A+1 9"};
  Lines thrice;
  for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), once.begin(), once.end());
  EXPECT_EQ(journal.lines, thrice);
  assigned = assigned;  // NOLINT: self-assignment keeps it
  journal.lines.clear();
  assigned();
  EXPECT_EQ(journal.lines, once);
  copied = AckCallback();
  assigned = AckCallback();
  EXPECT_FALSE(freed);
  moved = AckCallback();
  EXPECT_TRUE(freed);
}

TEST_F(EventTest, TakeAckFuncMovesTheChainOutAndLeavesNothingToAcknowledge) {
  Event none;
  EXPECT_FALSE(none.TakeAckFunc());

  auto book = std::make_shared<RecordingBook>(&journal);
  bool freed = false;
  AckCallback cb;
  auto a = handedPair(book, &freed, 4);
  const std::string id = a->AckID;
  const std::string key(a->AckKey());
  cb = a->TakeAckFunc();
  ASSERT_TRUE(cb);
  // Moved, not shared: the event holds neither the payload nor the list.
  EXPECT_FALSE(a->CanAck());
  EXPECT_EQ(a->AckData().Object.Get(), nullptr);
  EXPECT_EQ(a->HandedTo(), nullptr);
  EXPECT_EQ(a->AckID, id);
  EXPECT_EQ(a->AckKey(), key);
  // Neither an acknowledgement nor a give-back of the event reaches
  // anything now, and a second take is empty.
  journal.lines.clear();
  a->Ack();
  a->Refuse();
  EXPECT_FALSE(a->TakeAckFunc());
  EXPECT_FALSE(a->GetAckFunc());
  EXPECT_TRUE(journal.lines.empty());
  a.reset();
  book.reset();  // the snapshot keeps the book alive
  EXPECT_FALSE(freed);
  cb();
  EXPECT_EQ(journal.lines, (Lines{"b:2", "a:1", "book ack A+1 9"}));
  cb = AckCallback();
  EXPECT_TRUE(freed);
}

TEST_F(EventTest, SetAckClosureRunsTheClosure) {
  int calls = 0;
  Event e;
  e.SetAckClosure([&] { ++calls; });
  EXPECT_TRUE(e.CanAck());
  e.Ack();
  e.GetAckFunc()();
  EXPECT_EQ(calls, 2);
}

TEST_F(EventTest, DropEmptiesContentButKeepsTheChain) {
  auto e = line("F", "e", 1);
  e->Metrics = {{"m", 1.5}};
  e->IndexMetrics = {{"i", 2}};
  e->MetricsIndex = true;
  e->Annotations.Index = "main";
  // Dropping removes the content, not the duty to acknowledge: the id and callback stay, so the
  // line can still be reported.
  e->Drop();
  EXPECT_TRUE(e->Dropped());
  EXPECT_TRUE(e->Message.empty());
  EXPECT_TRUE(e->Metrics.empty());
  EXPECT_TRUE(e->IndexMetrics.empty());
  EXPECT_FALSE(e->MetricsIndex);
  EXPECT_EQ(e->AckID, "F");
  EXPECT_EQ(e->Annotations.Index, "main");
  EXPECT_EQ(acked(*e), (Lines{"e:1"}));
}

TEST_F(EventTest, MetricsIndexValuesPreferIndexMetrics) {
  Event e;
  e.Metrics = {{"m", 1}};
  EXPECT_EQ(e.metricsIndexValues(), e.Metrics);
  // Index metrics take the place of the plain ones as a whole; the lists are not merged.
  e.IndexMetrics = {{"i", 2}};
  EXPECT_EQ(e.metricsIndexValues(), e.IndexMetrics);
}

TEST_F(EventTest, RewriteLimitIsFixedByTheFirstCall) {
  // The limit is four times the message length, but at least 1048576. The two rules meet at 262144
  // bytes, and one byte more gives 4 x 262145 = 1048580.
  const std::pair<size_t, int64_t> cases[] = {{0, 1048576}, {100, 1048576}, {262144, 1048576},
                                              {262145, 1048580}, {1000000, 4000000}};
  for (auto [len, want] : cases) {
    Event e;
    e.Message = std::string(len, 'x');
    EXPECT_EQ(e.RewriteLimit(), want) << len;
  }
  Event e;
  e.Message = std::string(1000000, 'x');
  EXPECT_EQ(e.RewriteLimit(), 4000000);
  // Worked out anew, the limit would be 12000000. Keeping the first result stops a message that
  // grows with each rewrite from raising its own limit.
  e.Message = std::string(3000000, 'x');
  EXPECT_EQ(e.RewriteLimit(), 4000000);
}

TEST_F(EventTest, GetIDFormatsTheFilePositionOnce) {
  Event e;
  // The id holds whole seconds, so the 999 ms are cut off and 1700000000 is written as 6553F100 in
  // hexadecimal. Device, inode and position are hexadecimal too, 4096 becoming 1000, and the
  // second part follows the host.
  e.Time = Time(1700000000s + 999ms);
  e.Annotations.Host = "h";
  EXPECT_EQ(e.GetID(), "");  // no file position
  // The empty answer above was not stored, so an id can still be formed once the position is
  // known.
  e.FileInfo = {0x801, 0x1234, 4096};
  EXPECT_EQ(e.GetID(), "6553F100-50C5D77-801-1234-1000");
  e.Annotations.Host = "other";
  EXPECT_EQ(e.GetID(), "6553F100-50C5D77-801-1234-1000");  // cached

  Event noInode;
  noInode.FileInfo = {1, 0, 5};
  EXPECT_EQ(noInode.GetID(), "");
  Event stored;
  stored.EventID = "given";
  EXPECT_EQ(stored.GetID(), "given");

  Event early;
  // Rounding down turns -1.5 s into -2, where cutting would give -1. A negative part is a minus
  // sign and its magnitude, so position -3 behind its separator reads --3.
  early.Time = Time(-1500ms);  // before the epoch: whole seconds round down
  early.FileInfo = {1, 2, -3};
  EXPECT_EQ(early.GetID(), "-2-811C9DC5-1-2--3");

  Event widest;  // every field at its longest
  // The division gives -9223372036, the lowest whole second whose nanosecond count still fits
  // int64. INT64_MIN as a position has a magnitude that int64 cannot hold, 8000000000000000 in
  // hexadecimal, so simply negating it would overflow.
  widest.Time = Time(std::chrono::seconds(INT64_MIN / 1000000000));
  widest.FileInfo = {UINT64_MAX, UINT64_MAX, INT64_MIN};
  EXPECT_EQ(widest.GetID(), "-225C17D04-811C9DC5-FFFFFFFFFFFFFFFF-FFFFFFFFFFFFFFFF--8000000000000000");
}

// A thread reuses the text of the id before up to its position: every
// part of that text must still follow the event at hand.
TEST_F(EventTest, GetIDFollowsEachPartFromOneEventToTheNext) {
  struct Case {
    int64_t secs;
    const char* host;
    uint64_t dev, inode;
    int64_t pos;
    const char* want;
  };
  // The order of the rows matters. Up to the last, each row changes one part of the row before it,
  // and the last returns several parts to earlier values at once. Text wrongly reused would show
  // the previous row's value in a changed part.
  const Case cases[] = {
      {1700000000, "h", 0x801, 0x1234, 0, "6553F100-50C5D77-801-1234-0"},
      {1700000000, "h", 0x801, 0x1234, 4096, "6553F100-50C5D77-801-1234-1000"},
      {1700000001, "h", 0x801, 0x1234, 4096, "6553F101-50C5D77-801-1234-1000"},
      {1700000001, "other", 0x801, 0x1234, 4096, "6553F101-8DA5FFB9-801-1234-1000"},
      {1700000001, "hh", 0x801, 0x1234, 4096, "6553F101-6977223D-801-1234-1000"},
      {1700000001, "hh", 0x802, 0x1234, 4096, "6553F101-6977223D-802-1234-1000"},
      {1700000001, "hh", 0x802, 0x1235, 4096, "6553F101-6977223D-802-1235-1000"},
      {1700000001, "hh", 0x802, 0x1235, -1, "6553F101-6977223D-802-1235--1"},
      {1700000000, "h", 0x801, 0x1234, 7, "6553F100-50C5D77-801-1234-7"},
  };
  for (const Case& c : cases) {
    Event e;
    e.Time = Time(std::chrono::seconds(c.secs) + 500ms);
    e.Annotations.Host = c.host;
    e.FileInfo = {c.dev, c.inode, c.pos};
    EXPECT_EQ(e.GetID(), c.want);
  }
}

TEST_F(EventTest, ApproximateSizeOfTheDocumentedEvent) {
  Event e;
  e.Message = "abc";
  e.BaseFields = std::make_shared<EventFields>(FieldMap{{"host", "hh"}});
  e.EventFields = std::make_shared<EventFields>(FieldMap{{"tags", TextList{"a", "bb"}}});
  // The message gives 3, host 4+2, tags 4+2+3, and the first four annotations 1+1+0+1, which makes
  // 21. The fifth annotation is not counted.
  e.Annotations = {"s", "t", "", "h", "ignored output"};
  EXPECT_EQ(e.ApproximateSize(), 21);
  Event empty;
  EXPECT_EQ(empty.ApproximateSize(), 0);
}

using testsupport::LogCapture;

TEST_F(EventTest, ErrorTagsAppendToTheErrorList) {
  Event e;
  e.ErrorTag("x");  // no field set yet: one is made
  // ErrorTag appends without looking, so a tag can stand twice. ErrorTagOnce searches the list
  // first and leaves it unchanged when the tag is already there.
  e.ErrorTag("x");
  ASSERT_TRUE(e.EventFields);
  EXPECT_EQ(std::get<TextList>(*e.EventFields->V.get("quorvand_errors")), (TextList{"x", "x"}));
  e.ErrorTagOnce("x");
  EXPECT_EQ(std::get<TextList>(*e.EventFields->V.get("quorvand_errors")), (TextList{"x", "x"}));
  e.ErrorTagOnce("y");
  EXPECT_EQ(std::get<TextList>(*e.EventFields->V.get("quorvand_errors")), (TextList{"x", "x", "y"}));
}

// An event whose set lies over a shared one tags its own copy of the list.
TEST_F(EventTest, ErrorTagOnASetOverASharedOneLeavesTheSharedList) {
  auto shared = std::make_shared<EventFields>(FieldMap{{"quorvand_errors", TextList{"a"}}});
  Event e;
  // The tag is added to what the upper set reads from below, and the result is stored in the upper
  // set, so other events over the shared set do not see x.
  e.EventFields = EventFields::Over(shared, 1);
  e.ErrorTag("x");
  EXPECT_EQ(std::get<TextList>(*e.EventFields->V.get("quorvand_errors")), (TextList{"a", "x"}));
  EXPECT_EQ(std::get<TextList>(*shared->V.get("quorvand_errors")), (TextList{"a"}));
}

TEST_F(EventTest, ErrorTagOnAFieldOfAnotherTypeLogsAndKeepsIt) {
  LogCapture log;
  Event e;
  e.EventFields = std::make_shared<EventFields>(FieldMap{{"quorvand_errors", "plain"}});
  // Both calls must leave a plain text alone and report through the log; turning it into a list
  // would change a value that something else has set.
  e.ErrorTag("x");
  e.ErrorTagOnce("x");
  EXPECT_EQ(std::get<std::string>(*e.EventFields->V.get("quorvand_errors")), "plain");
  std::string text = log.Text();
  EXPECT_NE(text.find("ERROR "), std::string::npos);
  EXPECT_NE(text.find("Cannot add error tag x, as this event field is not string array"), std::string::npos);
}

TEST_F(EventTest, ErrorTagsFollowTheDotSeparator) {
  // This changes the names for the whole process until TearDown resets them. The tags now go to a
  // field of another name, so the plain text under the underscore name causes no type error.
  SetFieldsSeparator(".");
  EXPECT_EQ(ErrorTagField(), "quorvand.errors");
  Event e;
  e.EventFields = std::make_shared<EventFields>(FieldMap{{"quorvand_errors", "plain"}});
  e.ErrorTag("x");
  EXPECT_EQ(std::get<TextList>(*e.EventFields->V.get("quorvand.errors")), (TextList{"x"}));
  EXPECT_EQ(std::get<std::string>(*e.EventFields->V.get("quorvand_errors")), "plain");
}

TEST_F(EventTest, PayloadIsFreedWhenTheLastHolderGoes) {
  bool freed = false;
  {
    auto e = std::make_unique<Event>();
    e->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, "p", false, &freed), 0});
    // The copy shares the payload instead of duplicating it, so the payload outlives the first
    // event and goes at the end of the block.
    Event copy = *e;
    e.reset();
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

TEST(MessageBytesTest, InlineHeapAndAliasing) {
  MessageBytes m("hello");
  EXPECT_EQ(m, "hello");
  EXPECT_EQ(m.capacity(), MessageBytes::kInline);
  // The source lies inside the text being replaced, so the bytes must be moved with care for
  // overlap.
  m.assign(m.view().substr(1, 3));
  EXPECT_EQ(m, "ell");
  std::string big(1000, 'b');
  m.append(big);
  EXPECT_EQ(m.size(), 1003u);
  EXPECT_EQ(m.view().substr(0, 4), "ellb");
  // If growing takes a new buffer, the old one has to last until the bytes are copied, as the
  // source lies in it. The second half then begins at 1003 with ellb again.
  m.append(m.view());  // appends itself while growing
  EXPECT_EQ(m.size(), 2006u);
  EXPECT_EQ(m.view().substr(1003, 4), "ellb");

  MessageBytes moved(std::move(m));
  EXPECT_EQ(moved.size(), 2006u);
  EXPECT_TRUE(m.empty());
  MessageBytes small("s");
  MessageBytes copy = small;
  // A short text lies inside the object, so there is no heap buffer to hand over and its bytes
  // have to be copied.
  MessageBytes movedSmall = std::move(small);
  EXPECT_EQ(copy, "s");
  EXPECT_EQ(movedSmall, "s");
  copy = moved;
  EXPECT_EQ(copy, moved);
  // Shrinking ignores the filler. Growing again fills the two new places with z and does not bring
  // back the bytes cut off before.
  copy.resize(3, 'z');
  EXPECT_EQ(copy, "ell");
  copy.resize(5, 'z');
  EXPECT_EQ(copy, "ellzz");
  copy.reset();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.capacity(), MessageBytes::kInline);
  std::string s = "from string";
  copy = s;
  EXPECT_EQ(copy.str(), s);
}

// A pool that keeps what delete gives it, clearing it as a reader does.
class KeepingPool : public EventPool {
 public:
  ~KeepingPool() {
    for (Event* ev : kept) {
      // Without this, delete would call Recycle, which would add to the vector while this loop
      // walks it and would leave the event unfreed.
      ev->SetPool(nullptr);
      delete ev;
    }
  }
  void Recycle(Event* ev) noexcept override {
    ev->ClearForReuse();
    kept.push_back(ev);
  }
  std::vector<Event*> kept;
};

TEST_F(EventTest, PooledEventGoesBackToItsPoolClearedOfItsLife) {
  KeepingPool pool;
  auto book = std::make_shared<RecordingBook>(&journal);
  bool freed = false;
  auto fields = std::make_shared<EventFields>();
  Event* raw = nullptr;
  {
    auto e = line("F", "e", 7);
    e->SetPool(&pool);
    raw = e.get();
    e->BaseFields = fields;
    e->Annotations.Source = "/var/log/a-path-longer-than-the-small-string.log";
    e->EventFields = std::make_shared<EventFields>();
    e->Message = "a line\n";
    e->Emitter = "emitter";
    e->IndexOmit.insert("x");
    e->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, "p", false, &freed), 1});
    e->SetHandover(book, "F", 3, 2);
    e->Drop();
  }
  // The pointer is still good after the unique_ptr has deleted the event, because the pool took
  // the object instead of letting it be freed.
  ASSERT_EQ(pool.kept, (std::vector<Event*>{raw}));
  // The payload's last reference went with the event's life.
  EXPECT_TRUE(freed);
  EXPECT_FALSE(raw->CanAck());
  EXPECT_FALSE(raw->Dropped());
  EXPECT_EQ(raw->HandedTo(), nullptr);
  EXPECT_EQ(raw->HandedKey(), "");
  EXPECT_EQ(raw->EventFields, nullptr);
  EXPECT_TRUE(raw->Message.empty());
  EXPECT_TRUE(raw->Emitter.empty());
  EXPECT_TRUE(raw->IndexOmit.empty());
  // Kept for the next line, to be compared rather than copied.
  EXPECT_EQ(raw->BaseFields, fields);
  EXPECT_EQ(raw->AckID, "F");
  EXPECT_EQ(raw->Annotations.Source, "/var/log/a-path-longer-than-the-small-string.log");
  // Not handed any more: neither an acknowledgement nor a give-back reaches
  // the book of the last life, and a snapshot carries no book.
  journal.lines.clear();
  raw->Ack();
  raw->Refuse();
  EXPECT_FALSE(raw->GetAckFunc());
  EXPECT_TRUE(journal.lines.empty());
  // Handed again in the next life, the event reaches the book once more.
  HandoverKeySpares spares;
  spares.Reset(new HandoverKey(book, "F"));
  raw->SetHandover(spares, 4, 3);
  // The recycled event has no callback any more, but acknowledging it still tells the book.
  raw->Ack();
  EXPECT_EQ(journal.lines, (Lines{"book ack F 4"}));
}

// Each member a pipe or an output may fill, filled alone: the pool's clear
// must notice every one of them, not only when others are set beside it.
TEST_F(EventTest, PooledEventIsClearedOfEachMemberSetAlone) {
  struct memberCase {
    const char* name;
    std::function<void(Event&)> set;
    std::function<bool(const Event&)> cleared;
  };
  auto fields = [] {
    auto f = std::make_shared<EventFields>();
    f->V.insert_or_assign("k", int64_t{1});
    return f;
  };
  // The AckID is kept across reuse, so rows about acknowledgement compare with it instead of
  // expecting an empty text. After a split, for example, the source must equal the whole id again.
  const std::vector<memberCase> cases = {
      {"EventFields", [&](Event& e) { e.EventFields = fields(); }, [](const Event& e) { return !e.EventFields; }},
      {"IndexFields", [&](Event& e) { e.IndexFields = fields(); }, [](const Event& e) { return !e.IndexFields; }},
      {"TemplateFields", [&](Event& e) { e.TemplateFields = fields(); },
       [](const Event& e) { return !e.TemplateFields; }},
      {"Metrics", [](Event& e) { e.Metrics.push_back({"m", 1}); }, [](const Event& e) { return e.Metrics.empty(); }},
      {"IndexMetrics", [](Event& e) { e.IndexMetrics.push_back({"m", 1}); },
       [](const Event& e) { return e.IndexMetrics.empty(); }},
      {"Emitter", [](Event& e) { e.Emitter = "x"; }, [](const Event& e) { return e.Emitter.empty(); }},
      {"Writer", [](Event& e) { e.Writer = "x"; }, [](const Event& e) { return e.Writer.empty(); }},
      {"EventID", [](Event& e) { e.EventID = "x"; }, [](const Event& e) { return e.EventID.empty(); }},
      {"IndexRenames", [](Event& e) { e.IndexRenames.emplace("a", "b"); },
       [](const Event& e) { return e.IndexRenames.empty(); }},
      {"IndexOmit", [](Event& e) { e.IndexOmit.insert("a"); }, [](const Event& e) { return e.IndexOmit.empty(); }},
      {"AckStream", [](Event& e) { e.SetAckStream("s"); }, [](const Event& e) { return e.AckStream().empty(); }},
      {"AckSource", [](Event& e) { e.SplitAckID("/s"); },
       [](const Event& e) { return e.AckSource() == std::string_view(e.AckID); }},
      {"joined acknowledgements",
       [this](Event& e) {
         bool freed = false;
         e.SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, "a", false, &freed), 1});
         auto other = line("G", "o", 1);
         other->SetAckFunc(&Probe::Ack, AckValue{MakeAckPayload<Probe>(&journal, "b", false, &freed), 2});
         e.AckFrom(*other);
       },
       [](const Event& e) { return e.SingleSource() && !e.CanAck() && e.AckKey() == std::string_view(e.AckID); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingPool pool;
    Event* raw = nullptr;
    {
      auto e = line("F", "e", 7);
      e->SetPool(&pool);
      raw = e.get();
      c.set(*e);
      // Shows that the check can fail while the member is set; a check that held regardless would
      // prove nothing after recycling.
      ASSERT_FALSE(c.cleared(*e));
    }
    ASSERT_EQ(pool.kept, (std::vector<Event*>{raw}));
    EXPECT_TRUE(c.cleared(*raw));
  }
}

TEST_F(EventTest, CopiesAndMovesOfAPooledEventAreNotPooled) {
  KeepingPool pool;
  auto e = line("F", "e", 7);
  e->SetPool(&pool);
  auto copy = std::make_unique<Event>(*e);
  // Belonging to a pool is tied to the object, not to its content. The moved-from e is still
  // pooled and goes back when deleted, while the copy and the move target are freed like ordinary
  // events.
  auto moved = std::make_unique<Event>(std::move(*e));
  EXPECT_EQ(copy->Pool(), nullptr);
  EXPECT_EQ(moved->Pool(), nullptr);
  Event assigned;
  assigned = *e;
  EXPECT_EQ(assigned.Pool(), nullptr);
  copy.reset();
  moved.reset();
  EXPECT_TRUE(pool.kept.empty());
  e.reset();
  EXPECT_EQ(pool.kept.size(), 1u);
}

TEST_F(EventTest, TakeAckFuncOfAPooledEventRecyclesWithoutThePayload) {
  KeepingPool pool;
  auto book = std::make_shared<RecordingBook>(&journal);
  AckCallback cb;
  Event* raw = nullptr;
  {
    auto e = line("F", "p", 5);
    e->SetPool(&pool);
    raw = e.get();
    e->SetHandover(book, "F", 3, 2);
    cb = e->TakeAckFunc();
  }
  ASSERT_EQ(pool.kept.size(), 1u);
  EXPECT_EQ(pool.kept[0], raw);
  // The snapshot holds the payload: the recycled event had nothing of it to
  // let go, and the callback still runs in full once the event is reused.
  journal.lines.clear();
  cb();
  EXPECT_EQ(journal.lines, (Lines{"p:5", "book ack F 3"}));
}

}}  // namespace
}  // namespace quorvand::pipeline
