#include "pipeline/handover_book.h"

#include <gtest/gtest.h>

#include "pipeline/event.h"

namespace quorvand::pipeline {
namespace {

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

}  // namespace
}  // namespace quorvand::pipeline
