// Closing a running pipeline: the order of the steps, settling, deadlines,
// lifted drains and reading on.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "pipeline/builder.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/stop.h"
#include "pipeline/runtime_testutil.h"
#include "tests/support/driven_clock.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using fakes::AckingInput;
using fakes::Eventually;
using fakes::FakeInput;
using fakes::FakeOutput;
using fakes::Journal;
using fakes::LogCapture;
using fakes::MarkPipe;

template <typename T>
bool ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

class CloseTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pipeline> build(std::shared_ptr<Input> in) {
    auto p = PipelineBuilder("p")
                 .SetInput(std::move(in))
                 .AddPipe(MarkPipe("a", &journal_))
                 .AddPipeWithOrder(MarkPipe("b", &journal_), 1)
                 .SetOutput(out_)
                 .WithClock(clock_)
                 .Build();
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  bool drive(const std::function<bool()>& done, core::Duration step = 50ms) { return fakes::Drive(clock_, done, step); }

  StreamCloserWithTimeout& timed(Pipeline& p) { return dynamic_cast<StreamCloserWithTimeout&>(p); }
  StreamCloserUntilAcked& untilAcked(Pipeline& p) { return dynamic_cast<StreamCloserUntilAcked&>(p); }
  DrainLifter& lifter(Pipeline& p) { return dynamic_cast<DrainLifter&>(p); }

  core::FakeClock clock_;
  Journal journal_;
  std::shared_ptr<FakeOutput> out_ = std::make_shared<FakeOutput>(&journal_);
};

TEST_F(CloseTest, ADrainOfAFullyAcknowledgedSourceClosesTheOutputBeforeTheInput) {
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one");
  in->PushAcked("two");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(2));
  ASSERT_TRUE(p->DrainAndClose().has_value());
  EXPECT_TRUE(in->IsFullyAcked());
  auto e = journal_.Entries();
  // The read task's flush, the close's flush, then the output, the persisted
  // position, and only then the input and the pipes in chain order.
  EXPECT_EQ(e, (std::vector<std::string>{"flush", "flush", "close output", "persist", "close input", "close pipe a",
                                         "close pipe b"}));
}

TEST_F(CloseTest, CloseWithoutDrainingClosesInputAndPipesFirstAndPersistsAfterTheOutput) {
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  ASSERT_TRUE(p->Close().has_value());
  int output = journal_.IndexOf("close output");
  EXPECT_LT(journal_.IndexOf("close input"), output);
  EXPECT_LT(journal_.IndexOf("close pipe b"), output);
  EXPECT_EQ(journal_.IndexOf("persist"), output + 1);
  EXPECT_EQ(journal_.Entries().back(), "persist");
}

TEST_F(CloseTest, ANeverAcknowledgingOutputEndsTheDrainAfterTheSettleWindow) {
  LogCapture logs("debug");
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));

  auto drain = std::async(std::launch::async, [&] { return p->DrainAndClose(); });
  ASSERT_TRUE(logs.WaitFor("flushing output before close (draining=true)"));
  const auto settleStart = clock_.Steady();
  ASSERT_TRUE(drive([&] { return clock_.Steady() - settleStart >= 9900ms; }, 100ms));
  EXPECT_FALSE(ready(drain));
  ASSERT_TRUE(drive([&] { return ready(drain); }, 100ms));
  EXPECT_GE(clock_.Steady() - settleStart, 10s);

  auto r = drain.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "drain did not complete: what was read was not acknowledged within the close's settle window");
  EXPECT_TRUE(core::Is(r.error(), ErrDrainAcksNotSettled));
  EXPECT_TRUE(core::Is(r.error(), ErrDrainIncomplete));
  EXPECT_EQ(logs.Count("stopped waiting after 10s for the output to acknowledge everything read (draining=true); the "
                       "position persisted is the one acknowledged so far"),
            1);
  EXPECT_GE(journal_.IndexOf("persist"), 0);
  out_->RefuseHeld();
}

// A stop's deadline bounds the whole close: behind an output that never
// acknowledges, neither a drain that read its source to the end, nor one cut
// at the deadline, nor a close without draining settles past it (the window
// would add up to 10 s to the stop).
TEST_F(CloseTest, AStopsDeadlineEndsTheSettlingOfADrainAsWell) {
  enum class kind { drainToTheEnd, drainCut, plainClose };
  struct stopCase {
    const char* name;
    kind k;
  };
  for (const stopCase& c : {stopCase{"read to its end", kind::drainToTheEnd},
                            stopCase{"cut at the deadline", kind::drainCut}, stopCase{"not drained", kind::plainClose}}) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<FakeOutput>(&journal_);
    out_->SetMode(FakeOutput::Mode::kHold);
    auto in = std::make_shared<AckingInput>(&journal_);
    in->PushAcked("one");
    if (c.k == kind::drainCut) in->whenEmpty = ErrWaiting;
    auto p = build(in);
    ASSERT_TRUE(out_->WaitPublished(1));
    const int persistedBefore = journal_.Count("persist");
    const auto start = clock_.Steady();
    dynamic_cast<DrainDeadlineAdvancer&>(*p).AdvanceDrainDeadline(clock_.Now() + 2s);
    LogCapture logs("debug");
    auto drain = std::async(std::launch::async, [&] {
      return c.k == kind::plainClose ? p->Close() : timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 1h);
    });
    // Read to its end before the clock moves, or the deadline would cut it.
    if (c.k == kind::drainToTheEnd) {
      ASSERT_TRUE(logs.WaitFor("flushing output before close (draining=true)"));
    }
    // The clock goes a little past the deadline and then stands still.
    const bool endedByTheDeadline =
        testsupport::EndsWithoutMoreClock(clock_, [&] { return ready(drain); }, start + 2500ms, 100ms);
    EXPECT_TRUE(endedByTheDeadline) << "the close waited for the clock past its stop's deadline";
    if (!endedByTheDeadline) {
      ASSERT_TRUE(drive([&] { return ready(drain); }, 100ms));
    }
    auto r = drain.get();
    if (c.k == kind::plainClose) {
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(in->IsFullyAcked());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(core::Is(r.error(), c.k == kind::drainToTheEnd ? ErrDrainAcksNotSettled : ErrDrainCutByDeadline));
    }
    EXPECT_EQ(journal_.Count("persist"), persistedBefore + 1);
    out_->RefuseHeld();
  }
}

TEST_F(CloseTest, DrainUntilAcknowledgedWaitsAsLongAsTheOutputTakes) {
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one");
  in->PushAcked("two");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(2));

  auto drain = std::async(std::launch::async, [&] { return untilAcked(*p).DrainAndCloseUntilAcked(); });
  const auto start = clock_.Steady();
  ASSERT_TRUE(drive([&] { return clock_.Steady() - start >= 30s; }, 500ms));
  EXPECT_FALSE(ready(drain));
  EXPECT_EQ(journal_.IndexOf("close output"), -1);
  out_->AckHeld();
  ASSERT_TRUE(drive([&] { return ready(drain); }));
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_TRUE(in->IsFullyAcked());
  // As the last reader, the source saw ReadOn while draining.
  auto seen = in->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().ReadOn);
  EXPECT_TRUE(seen.back().Draining);
}

// The read loop may wake at any moment of a drain until acknowledged: it
// must never find the pipeline draining without finding it the last reader
// too, or it drains without ReadOn and stops where its acknowledged position
// is. Here the loop wakes as often as it can (the clock moves all the time)
// while others take the close's lock (a lift predicate set again and again).
TEST_F(CloseTest, EveryDrainUntilAcknowledgedReadsOnAsTheLastReader) {
  constexpr int kRounds = 500;
  int withoutReadOn = 0;
  for (int round = 0; round < kRounds && withoutReadOn == 0; ++round) {
    auto in = std::make_shared<FakeInput>();
    in->conf.Polling = 2ms;
    in->next = [](const Context&, int) -> core::Result<std::unique_ptr<Event>> { return std::unexpected(ErrNoData); };
    auto p = build(in);
    ASSERT_TRUE(Eventually([&] { return in->Calls() > 0; }));
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load()) clock_.Advance(1ms);
    });
    std::thread setter([&] {
      while (!stop.load()) lifter(*p).LiftDrainWhen([] { return false; });
    });
    EXPECT_TRUE(untilAcked(*p).DrainAndCloseUntilAcked().has_value());
    stop.store(true);
    ticker.join();
    setter.join();
    for (const auto& seen : in->Seen()) {
      if (seen.Draining && !seen.ReadOn) ++withoutReadOn;
    }
  }
  EXPECT_EQ(withoutReadOn, 0) << "a drain until acknowledged asked its source without ReadOn";
}

// Events the output gives back are never acknowledged: waiting for them
// without limit would never end.
TEST_F(CloseTest, DrainUntilAcknowledgedEndsOnceEverythingWasAcknowledgedOrGivenBack) {
  LogCapture logs("debug");
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one");
  in->PushAcked("two");
  in->PushAcked("three");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(3));
  auto drain = std::async(std::launch::async, [&] { return untilAcked(*p).DrainAndCloseUntilAcked(); });
  ASSERT_TRUE(logs.WaitFor("flushing output before close"));
  out_->RefuseHeld();
  ASSERT_TRUE(drive([&] { return ready(drain); }));
  auto r = drain.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrDrainAcksNotSettled));
  EXPECT_TRUE(core::Is(r.error(), ErrDrainIncomplete));
  EXPECT_NE(r.error().Message().find("the output gave back events without sending them"), std::string::npos);
  // Nothing promises the events a read they may never get: this reader
  // may be the last one (its source gone, its container deleted).
  EXPECT_EQ(logs.Count("stopped waiting for acknowledgements: the output acknowledged or gave back everything it "
                       "was handed; what it gave back stays unacknowledged: read again from the acknowledged position "
                       "while its source is there, told as lost by the source's owner when the source is gone"),
            1);
}

// Giving back both events of one key, the earlier first, used to leave the
// earlier one booked as outstanding, so every close waited out its window.
TEST_F(CloseTest, CloseEndsSettlingAtOnceWhenEveryHandedEventWasGivenBack) {
  LogCapture logs("debug");
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one", "K");
  in->PushAcked("two", "K");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(2));
  out_->RefuseHeld();
  auto close = std::async(std::launch::async, [&] { return p->Close(); });
  ASSERT_EQ(close.wait_for(10s), std::future_status::ready);  // the clock never moved
  EXPECT_TRUE(close.get().has_value());
  EXPECT_EQ(logs.Count("the output acknowledged everything it was handed; what the close discarded is read again by "
                       "the next reader"),
            1);
}

TEST_F(CloseTest, ANonAckWaitingInputIsNotSettledAndNoDrainReportsMissingAcknowledgements) {
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<FakeInput>(&journal_);
  in->Push(fakes::NewEvent("one"));
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_TRUE(p->DrainAndClose().has_value());  // no clock movement needed
}

TEST_F(CloseTest, ADeadlinePassingWhileTheSourceStillHasDataCutsTheDrain) {
  LogCapture logs("info");
  auto in = std::make_shared<FakeInput>(&journal_);
  in->next = [](const Context&, int call) -> core::Result<std::unique_ptr<Event>> {
    return fakes::NewEvent("e" + std::to_string(call));  // never runs dry
  };
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(10));
  auto r = timed(*p).DrainAndCloseWithTimeout(clock_.Now() - 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrDrainCutByDeadline));
  EXPECT_TRUE(core::Is(r.error(), ErrDrainIncomplete));
  EXPECT_EQ(logs.Count("closing pipeline p because of closing timeout"), 1);
  EXPECT_GE(journal_.IndexOf("close input"), 0);
}

TEST_F(CloseTest, ADeadlineInTheFutureCutsWhenItComes) {
  LogCapture logs("info");
  auto in = std::make_shared<FakeInput>(&journal_);
  // Waiting keeps the drain going until the deadline.
  in->whenEmpty = ErrWaiting;
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  auto drain = std::async(std::launch::async, [&] { return timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 5s); });
  ASSERT_TRUE(drive([&] { return ready(drain); }, 100ms));
  EXPECT_TRUE(core::Is(drain.get().error(), ErrDrainCutByDeadline));
  EXPECT_EQ(logs.Count("closing pipeline p because of closing timeout"), 1);
}

// A stop brings a drain's deadline forward: past it the close waits for
// the output no longer, whether the drain is cut there or was settling.
TEST_F(CloseTest, AStopsDeadlineBoundsTheSettlingOfADrain) {
  struct stopCase {
    const char* name;
    bool sourceWaits;  // the drain goes on until it is cut
    core::Duration stopIn;
    const core::Error& want;
  };
  const stopCase cases[] = {
      {"cut at the stop's deadline", true, 5s, ErrDrainCutByDeadline},
      {"settling when the stop's deadline passes", false, 3s, ErrDrainAcksNotSettled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs("debug");
    Journal journal;
    auto out = std::make_shared<FakeOutput>(&journal);
    // An outage: the output holds what it is handed and never acknowledges.
    out->SetMode(FakeOutput::Mode::kHold);
    auto in = std::make_shared<AckingInput>(&journal);
    in->PushAcked("one");
    if (c.sourceWaits) in->whenEmpty = ErrWaiting;
    auto p = PipelineBuilder("p").SetInput(in).SetOutput(out).WithClock(clock_).Build();
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(out->WaitPublished(1));
    dynamic_cast<DrainDeadlineAdvancer&>(**p).AdvanceDrainDeadline(clock_.Now() + c.stopIn);
    const auto start = clock_.Steady();
    auto drain =
        std::async(std::launch::async, [&] { return timed(**p).DrainAndCloseWithTimeout(clock_.Now() + 2min); });
    // A source with nothing more ends its reading without the clock: that
    // end is waited for before the clock moves, or a busy machine's read
    // task meets the deadline first and the drain is cut instead.
    if (!c.sourceWaits) {
      ASSERT_TRUE(logs.WaitFor("flushing output before close (draining=true)", 1, 60s));
    }
    // Past the stop's deadline and a look of the settling after it, the
    // clock stands still: the close ends without the rest of a window.
    ASSERT_TRUE(drive([&] { return ready(drain) || clock_.Steady() - start >= c.stopIn + 2 * kSettlePoll; }));
    const bool ended = drain.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the close waits for the output past the stop's deadline";
    if (!ended) {
      ASSERT_TRUE(drive([&] { return ready(drain); }, 100ms));
    }
    auto r = drain.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_GE(journal.IndexOf("persist"), 0);
    out->RefuseHeld();
  }
}

// At the process's stop a drain waits for acknowledgements until the stop's
// deadline: with a configured shutdown timeout of 60 s, an output that
// heals 20 s in acknowledges everything before the close ends, and the
// close ends then, not at the deadline; with the stop's own 10 s the close
// gives up at 10 s as before.
TEST_F(CloseTest, AStopsDeadlineIsTheTimeADrainWaitsForAcknowledgements) {
  struct stopCase {
    const char* name;
    core::Duration stopIn;
    bool delivered;
  };
  const stopCase cases[] = {
      {"shutdownTimeout = 60s", 60s, true},
      {"no shutdownTimeout", kStopBound, false},
  };
  struct stopScope {
    ~stopScope() { EndStop(); }
  } endsStop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto out = std::make_shared<FakeOutput>(&journal);
    out->SetMode(FakeOutput::Mode::kHold);  // an outage
    auto in = std::make_shared<AckingInput>(&journal);
    in->PushAcked("one");
    in->PushAcked("two");
    auto p = PipelineBuilder("p").SetInput(in).SetOutput(out).WithClock(clock_).Build();
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(out->WaitPublished(2));
    const auto start = clock_.Steady();
    BeginStop(clock_.Now() + c.stopIn);
    auto drain = std::async(std::launch::async, [&] { return (*p)->DrainAndClose(); });
    // The output heals 20 s into the stop.
    ASSERT_TRUE(drive([&] { return ready(drain) || clock_.Steady() - start >= 20s; }, 100ms));
    const bool endedBeforeHealing = ready(drain);
    out->SetMode(FakeOutput::Mode::kAck);
    out->AckHeld();
    const bool ended = drive([&] { return ready(drain); }, 100ms);
    ASSERT_TRUE(ended);
    auto r = drain.get();
    EndStop();
    if (c.delivered) {
      EXPECT_FALSE(endedBeforeHealing) << "the close gave up before the output healed";
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(in->IsFullyAcked());
      // Well before the 60 s deadline: the clock is driven on while the
      // close's threads take in the acknowledgements, which on a busy
      // machine takes more than one step.
      EXPECT_LT(clock_.Steady() - start, 40s) << "the close waited on after everything was acknowledged";
    } else {
      EXPECT_TRUE(endedBeforeHealing);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(core::Is(r.error(), ErrDrainAcksNotSettled)) << r.error().Message();
    }
    EXPECT_GE(journal.IndexOf("persist"), 0);
    out->RefuseHeld();
  }
}

TEST_F(CloseTest, ADrainThatEndsBeforeItsDeadlineIsNotCut) {
  LogCapture logs("info");
  auto in = std::make_shared<AckingInput>(&journal_);
  in->PushAcked("one");
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_TRUE(timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 1h).has_value());
  EXPECT_EQ(logs.Count("because of closing timeout"), 0);
}

TEST_F(CloseTest, ALiftPredicateAtTheDeadlineKeepsTheDrainGoingAndSettlesWithoutAWindow) {
  LogCapture logs("info");
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>(&journal_);
  std::atomic<bool> dry{false};
  std::atomic<int> asked{0};
  in->next = [&](const Context& ctx, int call) -> core::Result<std::unique_ptr<Event>> {
    if (dry) return core::Fail(ErrNoData);
    if (ctx.Closing) return core::Fail(ErrWaiting);
    if (call == 1) return in->MakeEvent("first");
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  lifter(*p).LiftDrainWhen([&] {
    ++asked;
    return true;
  });
  auto drain = std::async(std::launch::async, [&] { return timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 2s); });
  ASSERT_TRUE(drive([&] { return logs.Count("not cutting the drain of pipeline p at its deadline") == 1; }, 100ms));
  EXPECT_GE(asked.load(), 1);
  // Past the cut that never came, the source runs dry and the close settles
  // for as long as the output takes.
  ASSERT_TRUE(drive(
      [&] {
        auto seen = in->Seen();
        return seen.back().ReadOn;
      },
      100ms));
  dry = true;
  const auto start = clock_.Steady();
  ASSERT_TRUE(drive([&] { return clock_.Steady() - start >= 25s; }, 500ms));
  EXPECT_FALSE(ready(drain));
  out_->AckHeld();
  ASSERT_TRUE(drive([&] { return ready(drain); }));
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_EQ(logs.Count("because of closing timeout"), 0);
}

// A drain lifted before the close with a deadline began is never cut: the
// deadline task sees the lift however early it came.
TEST_F(CloseTest, ADrainLiftedBeforeTheCloseIsNotCutAtItsDeadline) {
  LogCapture logs("info");
  auto in = std::make_shared<AckingInput>(&journal_);
  std::atomic<bool> dry{false};
  in->next = [&](const Context& ctx, int call) -> core::Result<std::unique_ptr<Event>> {
    if (call == 1) return in->MakeEvent("first");
    if (ctx.Closing && !dry) return core::Fail(ErrWaiting);  // keeps the drain going past the deadline
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  lifter(*p).DrainOn();
  auto drain = std::async(std::launch::async, [&] { return timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 1s); });
  const auto start = clock_.Steady();
  ASSERT_TRUE(drive([&] { return clock_.Steady() - start >= 5s; }, 100ms));
  EXPECT_FALSE(ready(drain));
  dry = true;
  ASSERT_TRUE(drive([&] { return ready(drain); }, 100ms));
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_EQ(logs.Count("because of closing timeout"), 0);
  EXPECT_TRUE(in->Seen().back().ReadOn);
}

TEST_F(CloseTest, DrainOnAfterTheCutReadsOnPastItWhileTheOutputIsOpen) {
  LogCapture logs("debug");
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>(&journal_);
  std::atomic<bool> readOn{false};
  std::atomic<int> readOnCalls{0};
  in->next = [&](const Context& ctx, int call) -> core::Result<std::unique_ptr<Event>> {
    if (call == 1) return in->MakeEvent("before");
    if (!readOn) return core::Fail(ErrWaiting);  // keeps the drain going until the cut
    if (++readOnCalls == 1) {
      EXPECT_TRUE(ctx.ReadOn);
      EXPECT_TRUE(ctx.Closing);
      return in->MakeEvent("after the cut");
    }
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  auto drain = std::async(std::launch::async, [&] { return timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 1s); });
  ASSERT_TRUE(drive([&] { return logs.Count("because of closing timeout") == 1; }, 100ms));
  ASSERT_TRUE(logs.WaitFor("flushing output before close"));
  readOn = true;
  lifter(*p).DrainOn();
  ASSERT_TRUE(drive([&] { return out_->Published() == 2; }));
  EXPECT_EQ(logs.Count("reading on past the cut: the source of pipeline p is gone, and what its reader holds open is "
                       "the last to read it"),
            1);
  out_->AckHeld();
  ASSERT_TRUE(drive([&] { return ready(drain); }));
  EXPECT_TRUE(drain.get().has_value());  // the read-on completed: not cut
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"before", "after the cut"}));
  EXPECT_LT(journal_.IndexOf("flush"), journal_.IndexOf("close output"));
}

TEST_F(CloseTest, DrainOnAfterTheOutputClosedIsIgnored) {
  auto in = std::make_shared<FakeInput>(&journal_);
  in->whenEmpty = ErrWaiting;
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  auto drain = std::async(std::launch::async, [&] { return timed(*p).DrainAndCloseWithTimeout(clock_.Now() + 1s); });
  ASSERT_TRUE(drive([&] { return ready(drain); }, 100ms));
  EXPECT_TRUE(core::Is(drain.get().error(), ErrDrainCutByDeadline));
  int calls = in->Calls();
  auto entries = journal_.Entries();
  lifter(*p).DrainOn();
  clock_.Advance(1h);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(in->Calls(), calls);
  EXPECT_EQ(journal_.Entries(), entries);
}

TEST_F(CloseTest, ADeadlineAlreadyPastDoesNotCutADrainWhoseReadingHasEnded) {
  LogCapture logs("info");
  auto in = std::make_shared<FakeInput>(&journal_);
  in->Push(fakes::NewEvent("only"));
  in->whenEmpty = ErrExhausted;
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  ASSERT_TRUE(Eventually([&] { return in->Calls() == 2; }));
  ASSERT_TRUE(Eventually([&] { return journal_.Count("flush") == 1; }));  // the read task is done
  EXPECT_TRUE(timed(*p).DrainAndCloseWithTimeout(clock_.Now() - 1h).has_value());
  EXPECT_EQ(logs.Count("because of closing timeout"), 0);
}

TEST_F(CloseTest, AReadOnAtACloseIsBoundedSoTheCloseAlwaysReturns) {
  LogCapture logs("info");
  auto in = std::make_shared<FakeInput>(&journal_);
  std::atomic<int> readOnCalls{0};
  in->next = [&](const Context& ctx, int) -> core::Result<std::unique_ptr<Event>> {
    if (ctx.ReadOn) ++readOnCalls;
    return core::Fail(ErrWaiting);  // a source that never says it is done
  };
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  lifter(*p).LiftDrainWhen([] { return true; });
  auto close = std::async(std::launch::async, [&] { return p->Close(); });
  ASSERT_TRUE(logs.WaitFor("reading on at the close: the source of pipeline p is gone"));
  const auto start = clock_.Steady();
  // The reader must get to read on again within the 10 s the close allows:
  // 5 ms of real time a step gives it a quarter of a second to run on a
  // busy machine; at 100 us a step the bound could pass before it ran.
  ASSERT_TRUE(fakes::Drive(clock_, [&] { return ready(close); }, 200ms, 20000, 5ms));
  EXPECT_TRUE(close.get().has_value());
  EXPECT_GE(clock_.Steady() - start, 10s - 200ms);
  EXPECT_GT(readOnCalls.load(), 1);
  EXPECT_LT(journal_.IndexOf("close input"), journal_.IndexOf("close output"));
}

TEST_F(CloseTest, ACloseWithAPredicateThatSaysNoDoesNotReadOn) {
  LogCapture logs("info");
  auto in = std::make_shared<FakeInput>(&journal_);
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  lifter(*p).LiftDrainWhen([] { return false; });
  EXPECT_TRUE(p->Close().has_value());
  EXPECT_EQ(logs.Count("reading on at the close"), 0);
  EXPECT_EQ(in->Calls(), 1);
}

TEST_F(CloseTest, APipelineDroppedWithoutACloseIsClosed) {
  auto before = PipelinesNum()->Get().Value;
  {
    auto p = build(std::make_shared<FakeInput>(&journal_));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    EXPECT_EQ(PipelinesNum()->Get().Value, before + 1);
  }
  EXPECT_EQ(PipelinesNum()->Get().Value, before);
  EXPECT_GE(journal_.IndexOf("close input"), 0);
  EXPECT_GE(journal_.IndexOf("close output"), 0);
}

TEST_F(CloseTest, CloseFailuresOfStagesAreLoggedAndTheCloseGoesOn) {
  LogCapture logs("debug");
  auto in = std::make_shared<FakeInput>(&journal_);
  in->closeError = core::Error("input stuck");
  auto p = build(in);
  ASSERT_TRUE(p->DrainAndClose().has_value());
  EXPECT_EQ(logs.Count("p - failed to close input. input stuck"), 1);
  EXPECT_GE(journal_.IndexOf("close pipe b"), 0);
}

TEST_F(CloseTest, ReadAsLastAndLeaveRunReachAnInputThatHasTheRoles) {
  class RoleInput : public FakeInput, public LastReader, public RunLeaver {
   public:
    void ReadAsLast() override { ++asLast; }
    void LeaveRun(const std::string& run, std::function<void(std::vector<OpenLog>)> handOver) override {
      leftRun = run;
      handOver({});
    }
    std::atomic<int> asLast{0};
    std::string leftRun;
  };
  auto roles = std::make_shared<RoleInput>();
  auto p = build(roles);
  auto& last = dynamic_cast<LastReader&>(*p);
  auto& leaver = dynamic_cast<RunLeaver&>(*p);
  last.ReadAsLast();
  bool handed = false;
  leaver.LeaveRun("run-2", [&](std::vector<OpenLog>) { handed = true; });
  EXPECT_EQ(roles->asLast.load(), 1);
  EXPECT_EQ(roles->leftRun, "run-2");
  EXPECT_TRUE(handed);
  EXPECT_TRUE(p->Close().has_value());

  // Without the roles nothing happens.
  auto q = build(std::make_shared<FakeInput>());
  dynamic_cast<LastReader&>(*q).ReadAsLast();
  handed = false;
  dynamic_cast<RunLeaver&>(*q).LeaveRun("x", [&](std::vector<OpenLog>) { handed = true; });
  EXPECT_FALSE(handed);
  EXPECT_TRUE(q->Close().has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

// An input whose Next takes a while and uses a buffer that its Close frees,
// as inputs that read through a child process or a socket do.
class SlowInput final : public Input, public Closer {
 public:
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = std::chrono::seconds(1);
    return conf;
  }
  std::string Name() const override { return "slow"; }
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    inside.store(true);
    entered.Close();
    // Busy for a while, whatever the context says.
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (std::chrono::steady_clock::now() < until) {
      for (char& c : *buf_) c = static_cast<char>(c + 1);
    }
    inside.store(false);
    return std::unexpected(ErrNoData);
  }
  core::Result<void> Close() override {
    closedInsideNext.store(inside.load());
    buf_.reset();
    return core::Ok();
  }

  core::Signal entered;
  std::atomic<bool> inside{false};
  std::atomic<bool> closedInsideNext{false};

 private:
  std::unique_ptr<std::vector<char>> buf_ = std::make_unique<std::vector<char>>(4096);
};

TEST(CloseRaceTest, CloseWithoutDrainClosesTheInputOnlyAfterTheReadLoopLeftNext) {
  core::FakeClock clock;
  auto in = std::make_shared<SlowInput>();
  auto out = std::make_shared<fakes::FakeOutput>();
  auto p = PipelineBuilder("slow").SetInput(in).SetOutput(out).WithClock(clock).Build();
  ASSERT_TRUE(p.has_value());
  in->entered.Wait();
  ASSERT_TRUE((*p)->Close().has_value());
  EXPECT_FALSE(in->closedInsideNext.load()) << "the input was closed while the read loop was still inside Next";
}


// BeginClose answers, once, what the blocking operation of the same kind
// answers on the same pipeline, and a second close of any kind is refused
// at once, before BeginClose returns.
TEST(BeginCloseTest, DoneRunsOnceWithTheResultOfTheBlockingOperation) {
  struct kindCase {
    const char* name;
    CloseKind kind;
    FakeOutput::Mode mode;
    bool waitingSource;  // the source answers "waiting" once it is empty
  };
  const kindCase cases[] = {
      {"close", CloseKind::kClose, FakeOutput::Mode::kHold, false},
      {"drain, never acknowledged", CloseKind::kDrain, FakeOutput::Mode::kHold, false},
      {"drain until acknowledged, given back", CloseKind::kDrainUntilAcked, FakeOutput::Mode::kRefuse, false},
      {"drain with a deadline, cut", CloseKind::kDrainWithTimeout, FakeOutput::Mode::kAck, true},
  };
  for (const kindCase& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    auto make = [&](const std::shared_ptr<FakeOutput>& out) {
      auto in = std::make_shared<AckingInput>();
      in->PushAcked("one");
      if (c.waitingSource) in->whenEmpty = ErrWaiting;
      auto p = PipelineBuilder("p").SetInput(in).SetOutput(out).WithClock(clock).Build();
      EXPECT_TRUE(p.has_value());
      EXPECT_TRUE(out->WaitPublished(1));
      return std::shared_ptr<Pipeline>(std::move(*p));
    };
    auto blockingOut = std::make_shared<FakeOutput>();
    blockingOut->SetMode(c.mode);
    auto blocking = make(blockingOut);
    const core::WallTime deadline = clock.Now() + 1s;
    auto want = std::async(std::launch::async, [&]() -> core::Result<void> {
      switch (c.kind) {
        case CloseKind::kClose: return blocking->Close();
        case CloseKind::kDrain: return blocking->DrainAndClose();
        case CloseKind::kDrainUntilAcked: return dynamic_cast<StreamCloserUntilAcked&>(*blocking).DrainAndCloseUntilAcked();
        case CloseKind::kDrainWithTimeout:
          return dynamic_cast<StreamCloserWithTimeout&>(*blocking).DrainAndCloseWithTimeout(deadline);
      }
      return core::Ok();
    });
    ASSERT_TRUE(fakes::Drive(clock, [&] { return ready(want); }, 100ms));
    const core::Result<void> wantResult = want.get();

    auto out = std::make_shared<FakeOutput>();
    out->SetMode(c.mode);
    auto p = make(out);
    std::atomic<int> calls{0};
    std::mutex mu;
    std::optional<core::Result<void>> got;
    dynamic_cast<AsyncStreamCloser&>(*p).BeginClose(c.kind, clock.Now() + 1s, [&](core::Result<void> r) {
      std::lock_guard lock(mu);
      got = std::move(r);
      calls.fetch_add(1);
    });
    ASSERT_TRUE(fakes::Drive(clock, [&] { return calls.load() > 0; }, 100ms));
    clock.Advance(1h);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), 1);
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->has_value(), wantResult.has_value());
      if (!wantResult) {
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().Message(), wantResult.error().Message());
        EXPECT_EQ(core::Is(got->error(), ErrDrainIncomplete), core::Is(wantResult.error(), ErrDrainIncomplete));
      }
    }
    if (c.kind != CloseKind::kClose) {
      EXPECT_FALSE(wantResult.has_value()) << "each drain case ends with its drain error";
    }

    // A second close, blocking or not, is refused before BeginClose returns.
    bool again = false;
    dynamic_cast<AsyncStreamCloser&>(*p).BeginClose(CloseKind::kDrain, {}, [&](core::Result<void> r) {
      again = true;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "already closed");
    });
    EXPECT_TRUE(again);
    EXPECT_EQ(p->Close().error().Message(), "already closed");
    out->RefuseHeld();
    blockingOut->RefuseHeld();
  }
}

}}  // namespace
}  // namespace quorvand::pipeline
