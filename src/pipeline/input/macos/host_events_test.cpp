/*
 * Exercises the event hub and the acknowledged baseline on one thread, without an output: the
 * tests take events from the hub and run the callbacks themselves. That lets them choose the order
 * of acknowledgements and switch state failures on or off between two of them. The baseline tests
 * share a fixture whose tell posts a change and drains the hub at once. They then judge the result
 * by the bytes stored under the key, the count of saves and the captured log lines.
 */
#include "pipeline/input/macos/host_events.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/timefmt/timefmt.h"
#include "pipeline/input/macos/test_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::faultyState;

hostDocument doc(std::string event, int64_t n = 0) {
  return [event = std::move(event), n](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String(event).Key("n").Int(n).EndObject();
  };
}

// 2024-03-01T10:00:00Z in Unix seconds.
const pipeline::Time kAt{std::chrono::seconds(1709287200)};

TEST(HostEventsTest, AFullHubDropsItsOldestAndWarnsAtTheFirstAndEveryThousandthDrop) {
  testsupport::LogCapture log;
  HostEvents hub;
  int dropAcks = 0;
  // The oldest event is the one that carries a callback, so its loss can be checked at the end
  // through dropAcks.
  emitAcked(&hub, kAt, false, doc("first"), [&] { dropAcks++; }, "id");
  // Counting from 1 adds 4095 events to the first, which fills the hub to exactly 4096 without a
  // drop.
  for (int i = 1; i < 4096; i++) emit(&hub, kAt, doc("e", i));
  EXPECT_EQ(hub.size(), 4096u);
  EXPECT_EQ(log.Count("host events dropped"), 0);

  emit(&hub, kAt, doc("e", 4096));
  EXPECT_EQ(hub.size(), 4096u);
  EXPECT_EQ(hub.dropped(), 1u);
  EXPECT_EQ(log.Count("WARN", "macos_events: 1 host events dropped, the pipeline is not taking them"), 1);
  auto oldest = hub.take();
  ASSERT_TRUE(oldest);
  // The event posted first is gone, so the head is now the one numbered 1.
  EXPECT_EQ(oldest->message, R"({"event":"e","n":1})");

  // One slot was freed by the take.
  for (int i = 0; i < 999; i++) emit(&hub, kAt, doc("more", i));
  // The first of the 999 posts fills the free slot and the other 998 each push one out; with the
  // earlier drop that makes 999, one short of the next warning.
  EXPECT_EQ(hub.dropped(), 999u);
  EXPECT_EQ(log.Count("host events dropped"), 1);
  emit(&hub, kAt, doc("more", 1000));
  EXPECT_EQ(log.Count("WARN", "macos_events: 1000 host events dropped, the pipeline is not taking them"), 1);
  EXPECT_EQ(log.Count("host events dropped"), 2);
  EXPECT_EQ(dropAcks, 0);  // a dropped event's callback never runs
}

TEST(HostEventsTest, TakeHandsEventsOutOldestFirstWithWhatWasPosted) {
  HostEvents hub;
  bool acked = false;
  emitAcked(&hub, kAt, true, doc("launchd_exit", 2), [&] { acked = true; }, "macos_status:x");
  // The angle brackets show how the writer escapes strings, and the missing callback shows what a
  // plain emit leaves empty.
  emit(&hub, kAt + 1s, [](core::jsonx::Writer& w) { w.BeginObject().Key("event").String("<b>").EndObject(); });
  auto a = hub.take();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->launchd);
  EXPECT_EQ(a->at, kAt);
  EXPECT_EQ(a->ackID, "macos_status:x");
  ASSERT_TRUE(a->ack);
  a->ack();
  EXPECT_TRUE(acked);
  auto b = hub.take();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->launchd);
  EXPECT_FALSE(b->ack);
  EXPECT_EQ(b->message, R"({"event":"\u003cb\u003e"})");  // HTML-safe
  EXPECT_FALSE(hub.take());
}

TEST(HostEventsTest, AnAbsentHubAndAnUnencodableDocumentPostNothing) {
  testsupport::LogCapture log;
  emit(nullptr, kAt, doc("x"));
  emitAcked(nullptr, kAt, true, doc("x"), [] {}, "id");
  HostEvents hub;
  emit(&hub, kAt, [](core::jsonx::Writer& w) {
    // JSON has no form for NaN, so the writer ends in a failed state and the half-written document
    // is discarded before it reaches the queue.
    w.BeginObject().Key("event").String("x").Key("v").Double(std::numeric_limits<double>::quiet_NaN()).EndObject();
  });
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_EQ(log.Count("WARN", "macos_events: an event cannot be encoded. json: unsupported value: NaN"), 1);
}

TEST(HostEventsTest, EventTimeIsUTCWithoutFraction) {
  const core::timefmt::FixedZone east("EET", 2 * 3600);
  // Half a second past noon, two hours east of UTC: the offset gives 10:00:00 and the fraction
  // disappears.
  const auto m = core::timefmt::Date(2024, 3, 1, 12, 0, 0, 500000000, east);
  EXPECT_EQ(eventTime(m.ToTime()), "2024-03-01T10:00:00Z");
}

// A baseline driven the way a status reader drives it, over a real state
// database whose saves can fail.
class BaselineTest : public ::testing::Test {
 protected:
  // Hands baseline "b<n>" with `events` change documents; returns their
  // host events.
  std::vector<hostEvent> tell(int n, int events) {
    std::vector<hostDocument> docs;
    // Numbers each document after its baseline: tell(2, 3) posts 20, 21 and 22.
    for (int i = 0; i < events; i++) docs.push_back(doc("change", n * 10 + i));
    base.tell(state, &hub, kAt, [n] { return R"({"b":)" + std::to_string(n) + "}"; }, docs);
    // Draining does not acknowledge anything; the callbacks travel with the returned events, and
    // the test decides when, in what order and whether they run.
    std::vector<hostEvent> out;
    while (auto ev = hub.take()) out.push_back(std::move(*ev));
    return out;
  }
  static std::string bytes(int n) { return R"({"b":)" + std::to_string(n) + "}"; }
  void ackAll(std::vector<hostEvent>& evs) {
    // Needs events posted with a state, since calling an empty std::function throws
    // std::bad_function_call.
    for (auto& ev : evs) ev.ack();
  }

  std::shared_ptr<faultyState> state = std::make_shared<faultyState>();
  HostEvents hub;
  ackedBaseline base{"macos.accounts", "macos_status:accounts"};
};

TEST_F(BaselineTest, TheFirstBaselineWithoutEventsIsSavedAtOnceAndAnUnchangedOneNever) {
  EXPECT_TRUE(tell(1, 0).empty());
  EXPECT_EQ(state->stored("macos.accounts"), bytes(1));
  EXPECT_EQ(base.seq(), 1u);
  // The second reading returns before encoding because a baseline was already handed, so it
  // neither takes a sequence number nor writes, although its bytes differ.
  EXPECT_TRUE(tell(2, 0).empty());  // nothing changed
  EXPECT_EQ(base.seq(), 1u);
  EXPECT_EQ(state->saves.load(), 1);
}

TEST_F(BaselineTest, ABaselineIsSavedOnlyWhenEveryEventOfItsChangeIsAcknowledged) {
  tell(1, 0);
  auto evs = tell(2, 3);
  ASSERT_EQ(evs.size(), 3u);
  for (const auto& ev : evs) EXPECT_EQ(ev.ackID, "macos_status:accounts");
  // The last event acknowledged first, as an output that sends in parallel
  // may: the earlier two are not delivered yet, so nothing is saved.
  evs[2].ack();
  EXPECT_EQ(state->stored("macos.accounts"), bytes(1));
  evs[0].ack();
  EXPECT_EQ(state->stored("macos.accounts"), bytes(1));
  evs[1].ack();
  EXPECT_EQ(state->stored("macos.accounts"), bytes(2));
}

TEST_F(BaselineTest, ALateAcknowledgementOfAnOlderBaselineWritesNothing) {
  tell(1, 0);
  // Acknowledged at once, so baselines 2 and 3 are stored in turn and only 4 and 5 are left open
  // together.
  tell(2, 1)[0].ack();
  tell(3, 1)[0].ack();
  auto four = tell(4, 1);
  auto five = tell(5, 1);
  EXPECT_EQ(base.seq(), 5u);
  ackAll(five);
  EXPECT_EQ(state->stored("macos.accounts"), bytes(5));
  const int saves = state->saves.load();
  // Baseline 4 finds savedSeq at 5 and returns before it reaches the state, which is why the save
  // count stays the same.
  ackAll(four);
  EXPECT_EQ(state->stored("macos.accounts"), bytes(5));
  EXPECT_EQ(state->saves.load(), saves);
}

TEST_F(BaselineTest, AFailedSaveWaitsForTheNextTellAndAnOlderAcknowledgementDoesNotOvertakeIt) {
  testsupport::LogCapture log;
  tell(1, 0);
  // Brings the stored baseline to 5, with sequence numbers equal to the baseline numbers, before
  // two changes are left open.
  for (int n = 2; n <= 5; n++) {
    auto evs = tell(n, 1);
    ackAll(evs);
  }
  auto six = tell(6, 1);
  auto seven = tell(7, 1);
  state->failSaves = true;
  // The write of 7 fails, so its bytes and number are kept as unsaved while the state still holds
  // 5.
  ackAll(seven);
  EXPECT_EQ(log.Count("WARN",
                      "macos_status: macos.accounts cannot be saved to the state; tried again next read. disk I/O error"),
            1);
  state->failSaves = false;
  const int saves = state->saves.load();
  ackAll(six);  // older than the unsaved 7: written not at all
  EXPECT_EQ(state->saves.load(), saves);
  EXPECT_EQ(state->stored("macos.accounts"), bytes(5));
  tell(8, 0);  // nothing changed, but the failed 7 is retried
  EXPECT_EQ(state->stored("macos.accounts"), bytes(7));
  EXPECT_EQ(state->saves.load(), saves + 1);
}

TEST_F(BaselineTest, ANewerSaveClearsAFailedOlderOne) {
  tell(1, 0);
  // Sequence numbers follow the calls and not the baseline's content: 6 gets number 2 and 7 gets
  // number 3.
  auto six = tell(6, 1);
  auto seven = tell(7, 1);
  state->failSaves = true;
  ackAll(six);
  state->failSaves = false;
  // Number 3 is newer than the waiting 2, so it is written, and its success empties the unsaved
  // slot.
  ackAll(seven);
  EXPECT_EQ(state->stored("macos.accounts"), bytes(7));
  const int saves = state->saves.load();
  tell(9, 0);  // no retry of 6 is left
  EXPECT_EQ(state->saves.load(), saves);
  EXPECT_EQ(state->stored("macos.accounts"), bytes(7));
}

TEST_F(BaselineTest, WithoutStateTheEventsGoOutWithoutCallbacks) {
  // Calls the baseline directly because the fixture's tell always passes its state.
  base.tell(nullptr, &hub, kAt, [] { return std::string("{}"); }, {doc("a"), doc("b")});
  auto a = hub.take();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ack);
  EXPECT_TRUE(a->ackID.empty());
  EXPECT_TRUE(hub.take());
  // The call returns before a number is taken, so a later tell with a state would still start at
  // 1.
  EXPECT_EQ(base.seq(), 0u);
}

TEST_F(BaselineTest, LoadTellsNothingStoredLoadedAndReadFailedApart) {
  testsupport::LogCapture log;
  EXPECT_EQ(base.load(core::Background(), nullptr).second, ackedBaseline::nothingStored);
  EXPECT_EQ(base.load(core::Background(), state.get()).second, ackedBaseline::nothingStored);
  // Writes through the state itself, as if an earlier run had left a baseline behind.
  ASSERT_TRUE(state->SaveBytes(core::Background(), "macos.accounts", bytes(3)));
  auto [b, outcome] = base.load(core::Background(), state.get());
  EXPECT_EQ(outcome, ackedBaseline::loaded);
  EXPECT_EQ(b, bytes(3));
  // load does not change what counts as handed; without this call the next tell would treat its
  // reading as the very first and save it.
  base.have(b);
  EXPECT_TRUE(tell(4, 0).empty());  // already handed: nothing to save
  state->failReads = true;
  EXPECT_EQ(base.load(core::Background(), state.get()).second, ackedBaseline::readFailed);
  EXPECT_EQ(log.Count("WARN", "macos_status: macos.accounts cannot be read from the state; tried again next read. "
                              "database is locked"),
            1);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
