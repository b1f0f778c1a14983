#include "pipeline/handover_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pipeline/ack_run.h"
#include "pipeline/event.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

class HandoverTest : public ::testing::Test {
 protected:
  // Hands an event of stream `key` (empty: no key) with an acknowledgement.
  Event& hand(std::string key) {
    auto ev = std::make_unique<Event>();
    ev->AckID = std::move(key);
    ev->SetAckClosure([] {});
    book_->hand(*ev);
    events_.push_back(std::move(ev));
    return *events_.back();
  }

  std::shared_ptr<Handover> book_ = std::make_shared<Handover>();
  // The read task's references to the key it hands under (handing).
  HandoverKeySpares spares_;
  std::vector<std::unique_ptr<Event>> events_;
};

TEST_F(HandoverTest, GivesSequenceNumbersAndThePreviousOfTheSameKey) {
  Event& a1 = hand("A");
  Event& b1 = hand("B");
  Event& a2 = hand("A");
  Event& none = hand("");
  EXPECT_EQ(a1.HandedTo(), book_.get());
  EXPECT_EQ(a1.HandedKey(), "A");
  EXPECT_EQ(a1.HandedSeq(), 1u);
  EXPECT_EQ(a1.HandedPrev(), 0u);
  EXPECT_EQ(b1.HandedSeq(), 2u);
  EXPECT_EQ(b1.HandedPrev(), 0u);
  EXPECT_EQ(a2.HandedSeq(), 3u);
  EXPECT_EQ(a2.HandedPrev(), 1u);
  EXPECT_EQ(none.HandedKey(), "");
  EXPECT_EQ(none.HandedSeq(), 4u);
  EXPECT_EQ(none.HandedPrev(), 0u);
  EXPECT_FALSE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 4u);
}

TEST_F(HandoverTest, AcknowledgingTheLastEventOfAKeySettlesIt) {
  hand("K");
  hand("K");
  book_->ack("K", 1);
  EXPECT_FALSE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 1u);
  book_->ack("K", 2);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, AcknowledgingALaterEventLeavesTheEarlierOnesOutstanding) {
  // An output that acknowledges out of order (a router with two outputs)
  // may still hold the earlier events, or give them back.
  hand("K");
  hand("K");
  hand("K");
  book_->ack("K", 3);
  EXPECT_FALSE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 2u);
  book_->ack("K", 1);
  book_->ack("K", 3);  // a repeated acknowledgement changes nothing
  EXPECT_EQ(book_->outstanding(), 1u);
  book_->ack("K", 2);
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), 0u);
}

TEST_F(HandoverTest, GivenBackCountsTheEventsWithdrawnOnce) {
  hand("K");
  hand("K");
  hand("");
  book_->withdraw("K", 1, 0);
  book_->withdraw("K", 1, 0);  // twice: counted once
  book_->ack("K", 2);
  EXPECT_EQ(book_->givenBack(), 1u);
  book_->withdraw("", 3, 0);
  EXPECT_EQ(book_->givenBack(), 2u);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, WithdrawingTheLastAfterTheFirstWasAcknowledgedSettles) {
  hand("K");
  hand("K");
  book_->ack("K", 1);
  book_->withdraw("K", 2, 1);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, WithdrawingTheLastBeforeAnyAcknowledgementLeavesTheFirstOutstanding) {
  hand("K");
  hand("K");
  book_->withdraw("K", 2, 1);
  EXPECT_FALSE(book_->settled());
  book_->ack("K", 1);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, WithdrawingTheFirstWhileTheSecondIsOutstandingKeepsTheKey) {
  hand("K");
  hand("K");
  book_->withdraw("K", 1, 0);
  EXPECT_FALSE(book_->settled());
  book_->ack("K", 2);
  EXPECT_TRUE(book_->settled());
}

// Each withdrawal removes only its own event: giving back both events of a
// key, the first first, leaves nothing behind that no acknowledgement could
// ever clear.
TEST_F(HandoverTest, WithdrawingEveryEventOfAKeyInAnyOrderSettles) {
  hand("K");
  hand("K");
  book_->withdraw("K", 1, 0);
  book_->withdraw("K", 2, 1);
  EXPECT_TRUE(book_->settled());

  hand("L");
  hand("L");
  hand("L");
  book_->withdraw("L", 5, 4);
  book_->withdraw("L", 4, 3);
  EXPECT_FALSE(book_->settled());
  book_->withdraw("L", 3, 0);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, WithdrawingTwiceOrAnUnknownEventChangesNothing) {
  hand("K");
  hand("K");
  book_->withdraw("K", 2, 1);
  book_->withdraw("K", 2, 1);
  book_->withdraw("X", 7, 0);
  book_->withdraw("", 9, 0);
  EXPECT_EQ(book_->outstanding(), 1u);
}

TEST_F(HandoverTest, EventsWithoutAKeyAreBookedAloneUntilAcknowledgedOrWithdrawn) {
  hand("");
  hand("");
  EXPECT_EQ(book_->outstanding(), 2u);
  book_->ack("", 1);
  EXPECT_FALSE(book_->settled());
  book_->withdraw("", 2, 0);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, EventAckAndRefuseReachTheBook) {
  Event& a = hand("K");
  Event& b = hand("K");
  Event& c = hand("");
  b.Refuse();
  EXPECT_EQ(book_->outstanding(), 2u);
  a.Ack();
  c.Ack();
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, AKeyThatSettledIsBookedAfreshWithoutAPrevious) {
  hand("K");
  book_->ack("K", 1);
  Event& again = hand("K");
  EXPECT_EQ(again.HandedPrev(), 0u);
  EXPECT_FALSE(book_->settled());
  book_->ack("K", 2);
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, ManyKeysThatSettleLeaveNothingOutstanding) {
  for (int i = 0; i < 2000; ++i) {
    Event& ev = hand("key-" + std::to_string(i));
    ev.Ack();
  }
  EXPECT_TRUE(book_->settled());
  Event& ev = hand("key-5");
  EXPECT_EQ(ev.HandedPrev(), 0u);
  EXPECT_FALSE(book_->settled());
}

TEST_F(HandoverTest, AHandedEventKeepsItsKeyAfterTheBookSweptTheKeyOut) {
  // The key is shared with the book, not copied: it must outlive the
  // book's own entry, and a late refusal must still find nothing to undo.
  Event& early = hand("a-long-source-name-beyond-the-small-string-size");
  early.Ack();
  for (int i = 0; i < 2000; ++i) hand("key-" + std::to_string(i)).Ack();
  EXPECT_EQ(early.HandedKey(), "a-long-source-name-beyond-the-small-string-size");
  AckCallback late = early.GetAckFunc();
  early.Refuse();
  late();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 0u);
}

TEST_F(HandoverTest, ALongRunOfOneKeyAcknowledgedBehindIsTracked) {
  for (int i = 0; i < 1000; ++i) {
    hand("K");
    if (i >= 10) book_->ack("K", static_cast<uint64_t>(i - 9));
  }
  EXPECT_EQ(book_->outstanding(), 10u);
  book_->withdraw("K", 995, 994);
  EXPECT_EQ(book_->outstanding(), 9u);
  book_->ack("K", 1000);
  EXPECT_EQ(book_->outstanding(), 8u) << "the events before it are still out";
  for (uint64_t seq = 991; seq < 1000; ++seq) book_->ack("K", seq);
  EXPECT_TRUE(book_->settled());
}

// What an output does with the event while Publish runs, and afterwards.
enum class During { kAck, kRefuse, kAckTwice, kHold, kAckFromOtherTask };

struct PublishCase {
  const char* name;
  During during;
  size_t outstanding;  // after handed
  size_t givenBack;
};

class HandingTest : public HandoverTest, public ::testing::WithParamInterface<PublishCase> {
 protected:
  // Publishes one event of `key` through handing/handed, doing `d` inside.
  Event& publish(std::string key, During d) {
    auto ev = std::make_unique<Event>();
    ev->AckID = std::move(key);
    ev->SetAckClosure([] {});
    const size_t outstandingBefore = book_->outstanding();
    const size_t givenBackBefore = book_->givenBack();
    book_->handing(*ev, book_, spares_);
    EXPECT_EQ(book_->outstanding(), outstandingBefore + 1) << "outstanding while published";
    switch (d) {
      case During::kAck:
        ev->Ack();
        break;
      case During::kRefuse:
        ev->Refuse();
        EXPECT_EQ(book_->givenBack(), givenBackBefore + 1);
        break;
      case During::kAckTwice:
        ev->Ack();
        ev->Ack();
        break;
      case During::kHold:
        break;
      case During::kAckFromOtherTask: {
        std::thread t([&] { ev->Ack(); });
        t.join();
        break;
      }
    }
    book_->handed();
    events_.push_back(std::move(ev));
    return *events_.back();
  }
};

TEST_P(HandingTest, SettlesWhatPublishSettledAndRecordsTheRest) {
  const PublishCase& c = GetParam();
  Event& ev = publish("K", c.during);
  EXPECT_EQ(book_->outstanding(), c.outstanding);
  EXPECT_EQ(book_->givenBack(), c.givenBack);
  EXPECT_EQ(ev.HandedKey(), "K");
  EXPECT_EQ(ev.HandedSeq(), 1u);
  // A late repeat of what happened inside changes nothing; a held event is
  // acknowledged through the locked path.
  ev.Ack();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), c.givenBack);
}

INSTANTIATE_TEST_SUITE_P(Publish, HandingTest,
                         ::testing::Values(PublishCase{"Ack", During::kAck, 0, 0},
                                           PublishCase{"Refuse", During::kRefuse, 0, 1},
                                           PublishCase{"AckTwice", During::kAckTwice, 0, 0},
                                           PublishCase{"Hold", During::kHold, 1, 0},
                                           PublishCase{"AckFromOtherTask", During::kAckFromOtherTask, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandingTest, HeldEventsOfBothPathsKeepTheirOrderAndPrevious) {
  Event& a = publish("K", During::kHold);
  Event& b = publish("K", During::kAck);
  Event& c = hand("K");
  Event& d = publish("K", During::kHold);
  EXPECT_EQ(b.HandedPrev(), a.HandedSeq());
  EXPECT_EQ(book_->outstanding(), 3u);
  d.Ack();
  c.Refuse();
  EXPECT_FALSE(book_->settled()) << "the first is still out";
  a.Ack();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), 1u);
}

// An output that acknowledges an earlier event it held while the next one is
// being published, on the publishing task: the earlier one is settled, the
// one in Publish stays outstanding until its own acknowledgement.
TEST_F(HandingTest, AnEarlierEventAcknowledgedWithinPublishLeavesTheCurrentOneOutstanding) {
  Event& a = publish("K", During::kHold);
  auto ev = std::make_unique<Event>();
  ev->AckID = "K";
  ev->SetAckClosure([] {});
  book_->handing(*ev, book_, spares_);
  a.Ack();
  EXPECT_EQ(book_->outstanding(), 1u) << "only the earlier one settled";
  book_->handed();
  EXPECT_EQ(book_->outstanding(), 1u);
  ev->Ack();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), 0u);
  events_.push_back(std::move(ev));
}

// Acknowledgements racing with handed from another task: every event ends
// settled exactly once, whichever side wins.
TEST_F(HandingTest, AcknowledgementsRacingWithHandedSettleEveryEvent) {
  constexpr int kEvents = 20000;
  std::vector<std::unique_ptr<Event>> evs;
  evs.reserve(kEvents);
  std::atomic<int> next{0};
  std::thread acker([&] {
    for (int i = 0; i < kEvents; ++i) {
      while (next.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      evs[static_cast<size_t>(i)]->Ack();
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    auto ev = std::make_unique<Event>();
    ev->AckID = "K";
    ev->SetAckClosure([] {});
    book_->handing(*ev, book_, spares_);
    evs.push_back(std::move(ev));
    next.store(i + 1, std::memory_order_release);
    book_->handed();
  }
  acker.join();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 0u);
}

// Acknowledgements within a task's AckRun are recorded when it closes, under
// one lock, with the same outcome as one by one: only the events
// acknowledged leave the book, whatever the order and the keys.
TEST_F(HandoverTest, AcknowledgementsWithinARunAreRecordedWhenItCloses) {
  for (int i = 0; i < 3; ++i) {
    hand("A");
    hand("B");
  }
  {
    AckRun run;
    // Keys taking turns and one acknowledged out of order; the fourth
    // event (B, 4) is not acknowledged.
    for (uint64_t seq : {1, 2, 3, 5, 6}) events_[seq - 1]->Ack();
    EXPECT_EQ(book_->outstanding(), 6u) << "nothing recorded while the run is open";
  }
  EXPECT_EQ(book_->outstanding(), 1u);
  EXPECT_FALSE(book_->settled());
  // A refusal inside a run acts at once.
  {
    AckRun run;
    events_[3]->Refuse();
    EXPECT_TRUE(book_->settled());
  }
  EXPECT_EQ(book_->givenBack(), 1u);
}

// A run's notes of one key are recorded against the key's state looked up
// once; when a note settles the key and the book sweeps its settled keys out
// meanwhile, the next note of that key finds it gone rather than the state
// it had.
TEST_F(HandoverTest, ARunStillRecordsRightWhenItsKeyIsSweptOutMidway) {
  // 256 settled keys are kept for reuse; the next one to settle sweeps.
  for (int i = 0; i < 256; ++i) hand("kept-" + std::to_string(i)).Ack();
  Event& a = hand("A");
  Event& b = hand("B");
  {
    AckRun run;
    a.Ack();
    a.Ack();  // acknowledged twice: the second note finds A swept out
    b.Ack();
    b.Ack();
  }
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 0u);
  Event& again = hand("A");
  EXPECT_EQ(again.HandedPrev(), 0u);
  EXPECT_EQ(book_->outstanding(), 1u);
  {
    AckRun run;
    again.Ack();
  }
  EXPECT_TRUE(book_->settled());
}

TEST_F(HandoverTest, ARunWithManyKeysRecordsAsItGoes) {
  for (int i = 0; i < 40; ++i) hand("K" + std::to_string(i));
  {
    AckRun run;
    for (auto& ev : events_) ev->Ack();
    EXPECT_LT(book_->outstanding(), 40u) << "recorded before the run's end once it held many keys";
  }
  EXPECT_TRUE(book_->settled());
}

// Within a run, the acknowledgements of a key that follow each other in
// the order handed are noted as one and recorded together; whatever came
// before (repeats, events given back or acknowledged already, numbers still
// in the window), only the events not yet settled leave the book, each once.
struct RunCase {
  const char* name;
  std::vector<uint64_t> ackedBefore;      // outside a run, one by one
  std::vector<uint64_t> withdrawnBefore;  // given back before the run
  std::vector<uint64_t> inRun;            // acknowledged within one run
  size_t outstanding;                     // of kRunEvents, after the run
  size_t givenBack;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};
constexpr uint64_t kRunEvents = 40;  // past the window of 32: 33..40 stay in it

class RunOfAcksTest : public HandoverTest {
 protected:
  // Publishes one event of `key` through handing/handed, held past Publish.
  Event& publish(std::string key) {
    auto ev = std::make_unique<Event>();
    ev->AckID = std::move(key);
    ev->SetAckClosure([] {});
    book_->handing(*ev, book_, spares_);
    book_->handed();
    events_.push_back(std::move(ev));
    return *events_.back();
  }
};
class RunOfAcksCases : public RunOfAcksTest, public ::testing::WithParamInterface<RunCase> {};

std::vector<uint64_t> numbers(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t n = from; n <= to; ++n) v.push_back(n);
  return v;
}

TEST_P(RunOfAcksCases, SettlesEachEventOnce) {
  const RunCase& c = GetParam();
  std::vector<Event*> held;
  for (uint64_t i = 0; i < kRunEvents; ++i) held.push_back(&publish("K"));
  for (uint64_t n : c.ackedBefore) held[n - 1]->Ack();
  for (uint64_t n : c.withdrawnBefore) held[n - 1]->Refuse();
  const size_t before = book_->outstanding();
  {
    AckRun run;
    for (uint64_t n : c.inRun) held[n - 1]->Ack();
    EXPECT_EQ(book_->outstanding(), before) << "nothing recorded while the run is open";
  }
  EXPECT_EQ(book_->outstanding(), c.outstanding);
  EXPECT_EQ(book_->givenBack(), c.givenBack);
  // Whatever is left settles one by one, and a late repeat of all changes
  // nothing.
  for (Event* ev : held) ev->Ack();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), c.givenBack);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunOfAcksCases,
    ::testing::Values(RunCase{"AllInOrder", {}, {}, numbers(1, 40), 0, 0},
                      RunCase{"FirstPart", {}, {}, numbers(1, 20), 20, 0},
                      RunCase{"FromTheMiddle", {}, {}, numbers(11, 30), 20, 0},
                      RunCase{"OnlyInTheWindow", {}, {}, numbers(34, 38), 35, 0},
                      RunCase{"RepeatsAhead", numbers(1, 10), {}, numbers(5, 25), 15, 0},
                      RunCase{"RepeatsInside", {7, 8, 30}, {}, numbers(1, 32), 8, 0},
                      RunCase{"OneAckedInside", {5}, {}, numbers(1, 20), 20, 0},
                      RunCase{"GivenBackInside", {}, {3, 12, 35}, numbers(1, 40), 0, 3},
                      RunCase{"OneGivenBackInside", {}, {3}, numbers(1, 10), 30, 1},
                      RunCase{"TwiceInARow", {}, {}, {1, 2, 3, 1, 2, 3, 4}, 36, 0},
                      RunCase{"Backwards", {}, {}, {5, 4, 3, 2, 1}, 35, 0},
                      RunCase{"RunsWithGaps", {}, {}, {1, 2, 3, 6, 7, 8, 20, 21, 33, 34}, 30, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that settles a key, which the book then sweeps out with its other
// settled keys, records what follows of the key (repeats of the same
// numbers in a row) against the key as it is now, not the state it had.
TEST_F(RunOfAcksTest, ARunOfRepeatsAfterItsKeyWasSweptOutChangesNothing) {
  for (int i = 0; i < 256; ++i) hand("kept-" + std::to_string(i)).Ack();
  std::vector<Event*> held;
  for (int i = 0; i < 40; ++i) held.push_back(&publish("A"));
  {
    AckRun run;
    for (Event* ev : held) ev->Ack();
    for (Event* ev : held) ev->Ack();
  }
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->outstanding(), 0u);
  Event& again = publish("A");
  EXPECT_EQ(book_->outstanding(), 1u);
  {
    AckRun run;
    again.Ack();
    again.Ack();
  }
  EXPECT_TRUE(book_->settled());
}

// More events held than the window keeps: the window is recorded as it
// wraps, and every event still counts until acknowledged or given back,
// whether it was in the window or in the map by then, and in any order.
TEST_F(HandingTest, EventsHeldPastTheWindowStayOutstandingUntilSettled) {
  constexpr size_t kEvents = 150;
  std::vector<Event*> held;
  for (size_t i = 0; i < kEvents; ++i) held.push_back(&publish(i % 3 == 0 ? "A" : "B", During::kHold));
  EXPECT_EQ(book_->outstanding(), kEvents);
  EXPECT_EQ(held[2]->HandedPrev(), held[1]->HandedSeq());
  size_t refused = 0;
  size_t left = kEvents;
  // From the newest (still in the window) to the oldest (in the map).
  for (size_t i = kEvents; i-- > 0;) {
    if (i % 7 == 0) {
      held[i]->Refuse();
      ++refused;
    } else {
      held[i]->Ack();
    }
    --left;
    ASSERT_EQ(book_->outstanding(), left) << i;
  }
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), refused);
  // Late repeats change nothing, in the window or out of it.
  for (Event* ev : held) ev->Ack();
  publish("A", During::kAck);
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), refused);
}

// Another task acknowledges and gives back events still in the window,
// within a run, at once or after one refusal outside a run; the read task
// goes on handing so that the window wraps before the run ends, or not:
// either way each event settles once, whether its slot or the map holds
// it when the acknowledgement is recorded.
TEST_F(HandingTest, AnotherTaskSettlesEventsOfTheWindowUnderTheLockWhetherOrNotItWrapsFirst) {
  for (bool wrapFirst : {false, true}) {
    SCOPED_TRACE(wrapFirst ? "the window wraps before the run ends" : "the run ends within the window");
    events_.clear();
    spares_.Reset(nullptr);
    book_ = std::make_shared<Handover>();
    constexpr size_t kHeld = 10;
    std::vector<Event*> held;
    for (size_t i = 0; i < kHeld; ++i) held.push_back(&publish("K", During::kHold));
    std::atomic<int> stage{0};
    std::thread other([&] {
      held[9]->Refuse();  // outside a run: the locked path at once
      {
        AckRun run;
        for (size_t i = 0; i < 8; ++i) held[i]->Ack();
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
      }
      stage.store(3);
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_EQ(book_->outstanding(), kHeld - 1) << "the refusal settled its slot, the run holds the rest";
    EXPECT_EQ(book_->givenBack(), 1u);
    std::vector<Event*> later;
    const size_t more = wrapFirst ? 40 : 5;
    for (size_t i = 0; i < more; ++i) later.push_back(&publish("K", During::kHold));
    stage.store(2);
    while (stage.load() != 3) std::this_thread::yield();
    other.join();
    EXPECT_EQ(book_->outstanding(), 1 + more) << "the ninth and the later ones";
    EXPECT_EQ(book_->givenBack(), 1u);
    // Repeats from another task change nothing, in the window or out.
    std::thread([&] {
      held[0]->Ack();
      held[9]->Refuse();
    }).join();
    EXPECT_EQ(book_->outstanding(), 1 + more);
    EXPECT_EQ(book_->givenBack(), 1u);
    held[8]->Ack();
    for (Event* ev : later) ev->Ack();
    EXPECT_TRUE(book_->settled());
    EXPECT_EQ(book_->givenBack(), 1u);
  }
}

// The sender task acknowledges in runs while the read task hands (and
// settles what its own Publish acknowledged): every event settles once.
TEST_F(HandingTest, RunsOnAnotherTaskRacingWithHandingSettleEveryEvent) {
  constexpr int kEvents = 20000;
  std::vector<std::unique_ptr<Event>> evs;
  evs.reserve(kEvents);
  std::atomic<int> next{0};
  std::thread sender([&] {
    int i = 0;
    while (i < kEvents) {
      AckRun run;
      for (int n = 0; n < 64 && i < kEvents; ++n, ++i) {
        while (next.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        evs[static_cast<size_t>(i)]->Ack();
      }
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    auto ev = std::make_unique<Event>();
    ev->AckID = i % 3 == 0 ? "A" : "B";
    ev->SetAckClosure([] {});
    book_->handing(*ev, book_, spares_);
    evs.push_back(std::move(ev));
    next.store(i + 1, std::memory_order_release);
    book_->handed();
  }
  sender.join();
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), 0u);
}

// Snapshots taken within handing get their references to the book and key
// from the handing task's spares, taken in bulk: across two refills of the
// bulk and a change of key, each snapshot keeps the book alive on its own,
// settles its event, and the book goes with the last reference.
// The window is recorded in runs of one key's waiting events; a run ends
// at a change of key, at an event settled within Publish and at one handed
// by the locked path. Whatever ends it, each event is booked once, under
// its key and in the order handed, so that acknowledgements in that order
// and in the reverse one each settle exactly their event.
struct WindowRunsCase {
  const char* name;
  // One event per letter, repeated past several wraps of the window: A and
  // B held under keys A and B, a acknowledged and r given back within
  // Publish (key A), L handed by the locked path (key A).
  const char* pattern;
  bool reverse;  // acknowledged newest first
};

class WindowRunsTest : public HandoverTest, public ::testing::WithParamInterface<WindowRunsCase> {};

TEST_P(WindowRunsTest, BooksEachHeldEventOnceInOrder) {
  const WindowRunsCase& c = GetParam();
  std::vector<Event*> held;
  size_t refused = 0;
  for (int round = 0; round < 7; ++round) {
    for (const char* p = c.pattern; *p != 0; ++p) {
      if (*p == 'L') {
        held.push_back(&hand("A"));
        continue;
      }
      auto ev = std::make_unique<Event>();
      ev->AckID = *p == 'B' ? "B" : "A";
      ev->SetAckClosure([] {});
      book_->handing(*ev, book_, spares_);
      if (*p == 'a') ev->Ack();
      if (*p == 'r') {
        ev->Refuse();
        ++refused;
      }
      book_->handed();
      events_.push_back(std::move(ev));
      if (*p == 'A' || *p == 'B') held.push_back(events_.back().get());
    }
  }
  ASSERT_EQ(book_->outstanding(), held.size());
  if (c.reverse) std::reverse(held.begin(), held.end());
  for (size_t i = 0; i < held.size(); ++i) {
    held[i]->Ack();
    ASSERT_EQ(book_->outstanding(), held.size() - i - 1) << i;
  }
  EXPECT_TRUE(book_->settled());
  EXPECT_EQ(book_->givenBack(), refused);
  // Repeats find nothing left to settle.
  for (Event* ev : held) ev->Ack();
  EXPECT_EQ(book_->outstanding(), 0u);
  EXPECT_EQ(book_->givenBack(), refused);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, WindowRunsTest,
    ::testing::Values(WindowRunsCase{"OneKeyHeld", "AAAAAAAAAAAAA", false},
                      WindowRunsCase{"OneKeyHeldReverse", "AAAAAAAAAAAAA", true},
                      WindowRunsCase{"KeysAlternating", "AABBBAB", false},
                      WindowRunsCase{"KeysAlternatingReverse", "AABBBAB", true},
                      WindowRunsCase{"SettledWithinPublish", "AAaAArAAAaaB", false},
                      WindowRunsCase{"SettledWithinPublishReverse", "AAaAArAAAaaB", true},
                      WindowRunsCase{"LockedPathBetween", "AAALAABLBBA", false},
                      WindowRunsCase{"LockedPathBetweenReverse", "AAALAABLBBA", true},
                      WindowRunsCase{"Mixed", "ArBLaAABBaLrA", false},
                      WindowRunsCase{"MixedReverse", "ArBLaAABBaLrA", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandoverKeyTest, SnapshotsTakenWhileHandingHoldTheBookUntilTheLastGoes) {
  constexpr int kEvents = 3000;
  auto book = std::make_shared<Handover>();
  Handover* raw = book.get();
  std::weak_ptr<Handover> gone = book;
  int acked = 0;
  std::vector<AckCallback> snapshots;
  {
    HandoverKeySpares spares;
    auto ev = std::make_unique<Event>();
    for (int i = 0; i < kEvents; ++i) {
      // One event reused, as a reader's pool does: it keeps its key.
      ev->AckID = i < kEvents / 2 ? "A" : "B";
      ev->SetAckClosure([&acked] { ++acked; });
      book->handing(*ev, book, spares);
      snapshots.push_back(ev->GetAckFunc());
      book->handed();
    }
    EXPECT_EQ(raw->outstanding(), static_cast<size_t>(kEvents));
    // A snapshot taken outside the handing counts its reference itself.
    book->handing(*ev, book, spares);
    book->handed();
    snapshots.push_back(ev->GetAckFunc());
  }
  book.reset();
  for (const AckCallback& cb : snapshots) {
    ASSERT_FALSE(gone.expired());
    cb();
  }
  EXPECT_EQ(acked, kEvents + 1);
  EXPECT_EQ(raw->outstanding(), 0u);
  // Every reference but the last snapshot's is dropped: the book stays.
  snapshots.erase(snapshots.begin(), snapshots.end() - 1);
  EXPECT_FALSE(gone.expired());
  snapshots.clear();
  EXPECT_TRUE(gone.expired());
}

}}  // namespace
}  // namespace quorvand::pipeline
