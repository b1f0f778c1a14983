// The read task: back-off, wake-up, the flags each call sees, the answers
// of a source, and what enters the hand-over book.
#include "pipeline/running_pipeline.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/runtime_testutil.h"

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

// Tests run the read task against a clock that moves only when told to, so a sleep lasts until the
// test advances the clock or closes the pipeline. BlockUntilWaiters(1) is the meeting point: once
// it returns, the loop has finished a round and sleeps, so call counts, batches and published
// events stand still and can be compared exactly. Pipelines are locals of the test body and are
// therefore destroyed before the fixture's clock, journal and output.
class ReadLoopTest : public ::testing::Test {
 protected:
  // Checks with EXPECT because gtest's ASSERT macros need a function returning void; a failed
  // build is recorded and comes back as null.
  std::unique_ptr<Pipeline> build(std::shared_ptr<Input> in, std::vector<std::shared_ptr<Pipe>> pipes = {}) {
    PipelineBuilder b("p");
    b = b.SetInput(std::move(in)).SetOutput(out_).WithClock(clock_);
    for (auto& pipe : pipes) b = b.AddPipe(pipe);
    auto p = b.Build();
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  // Waits until the n-th "sleeping for" line is written and the read task
  // sleeps on the clock; returns that line's duration text.
  std::string nthSleep(const LogCapture& logs, int n) {
    EXPECT_TRUE(logs.WaitFor("sleeping for", n)) << logs.Text();
    // The log line alone is not enough: a test that advanced the clock between the line and the
    // sleep could leave the loop sleeping past the moment meant to wake it.
    EXPECT_TRUE(clock_.BlockUntilWaiters(1, 10s));
    auto lines = logs.Lines("sleeping for");
    // After a timed-out wait there may be fewer than n lines. The empty text avoids indexing past
    // the end and fails the caller's comparison.
    if (static_cast<int>(lines.size()) < n) return "";
    const std::string& line = lines[static_cast<size_t>(n - 1)];
    // The duration is whatever follows the last space, so a line ending in "sleeping for 1.7s"
    // gives "1.7s".
    return line.substr(line.rfind(' ') + 1);
  }

  // For loops that sleep several times in a row, where a single Advance would not bring them to
  // their end.
  bool drive(const std::function<bool()>& done, core::Duration step = 50ms) { return fakes::Drive(clock_, done, step); }

  core::FakeClock clock_;
  // Declared before out_, which keeps a pointer to it; members are destroyed in reverse order, so
  // the journal outlives the fixture's hold on the output.
  Journal journal_;
  std::shared_ptr<FakeOutput> out_ = std::make_shared<FakeOutput>(&journal_);
};

// An input that takes acknowledgements in batches: it notes, at the end of
// each batch, how many events the output had been handed by then, and the
// task of every call.
class BatchingInput : public FakeInput, public AckBatcher {
 public:
  // Shares the output with the pipeline so that EndAckBatch can read how far publishing has got.
  explicit BatchingInput(std::shared_ptr<FakeOutput> out) : out_(std::move(out)) {}
  void BeginAckBatch() noexcept override {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(open_) << "batches do not nest";
    open_ = true;
    tasks_.insert(std::this_thread::get_id());
  }
  void EndAckBatch() noexcept override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(open_) << "every end has its begin";
    open_ = false;
    // Stores the running total, not the size of this batch: batches of 64, 64 and 22 events are
    // noted as 64, 128 and 150.
    ends_.push_back(out_->Messages().size());
    tasks_.insert(std::this_thread::get_id());
  }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    {
      // The lock covers the insert alone. FakeInput::Next runs after it is released, since it may
      // run a test's callback and mu_ is not recursive.
      std::lock_guard lock(mu_);
      tasks_.insert(std::this_thread::get_id());
    }
    return FakeInput::Next(ctx);
  }
  std::vector<size_t> Ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  size_t Tasks() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  std::shared_ptr<FakeOutput> out_;
  mutable std::mutex mu_;
  // True between a begin and its end; both calls check it, so a nested begin or a stray end fails
  // the test.
  bool open_ = false;
  std::vector<size_t> ends_;
  // A set, so its size is the number of distinct threads that called Next, BeginAckBatch or
  // EndAckBatch, however often they did.
  std::set<std::thread::id> tasks_;
};

TEST_F(ReadLoopTest, ABatchingInputGetsRunsOfAtMostABatchEndedBeforeTheLoopSleeps) {
  auto in = std::make_shared<BatchingInput>(out_);
  // Filled before the pipeline is built, so the loop finds all 150 events waiting and no empty
  // queue cuts a batch short.
  for (int i = 0; i < 150; ++i) in->Push(fakes::NewEvent("line " + std::to_string(i)));
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, 10s)) << "the loop sleeps once the queue is empty";
  EXPECT_EQ(in->Ends(), (std::vector<size_t>{kAckBatch, 2 * kAckBatch, 150}))
      << "a batch of the last 22 events ends before the sleep";
  EXPECT_EQ(in->Tasks(), 1u) << "every call comes from the read task";
  // Pushed while the loop sleeps. The clock stays still, so it is the drain that wakes the loop to
  // read this event; its batch of one brings the total to 151, and the reads that find nothing add
  // no entry.
  in->Push(fakes::NewEvent("late"));
  ASSERT_TRUE(p->DrainAndClose().has_value());
  EXPECT_EQ(in->Ends(), (std::vector<size_t>{kAckBatch, 2 * kAckBatch, 150, 151}));
}

TEST_F(ReadLoopTest, BackOffDoublesFromThePollingIntervalUpToTheCap) {
  LogCapture logs("trace");
  auto in = std::make_shared<FakeInput>();
  in->conf.Polling = 1s;
  in->conf.MaxPolling = 8s;
  auto p = build(in);
  // Three doublings take 1s to the cap of 8s, and the later sleeps stay there.
  const char* want[] = {"1s", "2s", "4s", "8s", "8s", "8s"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(nthSleep(logs, i + 1), want[i]) << "sleep " << i + 1;
    EXPECT_EQ(in->Calls(), i + 1);
    // Advances by exactly the sleep just logged, so the loop wakes once and makes one more call,
    // which the count in the next round confirms.
    clock_.Advance(core::text::ParseDuration(want[i]).value());
  }
  EXPECT_TRUE(p->Close().has_value());
}

TEST_F(ReadLoopTest, ASleepIsShortenedByTheTimeSinceTheLastWakeAndLastsAtLeastAMillisecond) {
  LogCapture logs("trace");
  auto in = std::make_shared<FakeInput>();
  in->conf.Polling = 1s;
  in->conf.MaxPolling = 8s;
  // Moving the clock inside a call stands for a slow source. Calls 1 and 4 take the default branch
  // and answer no data at once; call 4 follows the event of call 3 without a sleep between them.
  in->next = [this](const Context&, int call) -> core::Result<std::unique_ptr<Event>> {
    switch (call) {
      case 2:
        clock_.Advance(300ms);  // time spent in the source
        break;
      case 3:
        clock_.Advance(250ms);
        return fakes::NewEvent("e");
      case 5:
        clock_.Advance(5s);
        break;
      default:
        break;
    }
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  EXPECT_EQ(nthSleep(logs, 1), "1s");
  clock_.Advance(1s);
  EXPECT_EQ(nthSleep(logs, 2), "1.7s");  // 2s less the 300ms since the wake
  clock_.Advance(1700ms);
  // An event resets the back-off: the next sleep is the polling interval
  // less the 250ms spent since the last wake.
  EXPECT_EQ(nthSleep(logs, 3), "750ms");
  clock_.Advance(750ms);
  EXPECT_EQ(nthSleep(logs, 4), "1ms");  // 2s less 5s: the floor
  EXPECT_EQ(out_->Published(), 1);
  EXPECT_TRUE(p->Close().has_value());
}

TEST_F(ReadLoopTest, WithoutPollingTheLoopWarnsAndPollsEverySecond) {
  LogCapture logs("trace");
  auto in = std::make_shared<FakeInput>();
  // With both values zero the default of 1s serves as interval and cap alike, so the second sleep
  // is 1s again rather than 2s.
  in->conf.Polling = 0s;
  in->conf.MaxPolling = 0s;
  auto p = build(in);
  EXPECT_EQ(nthSleep(logs, 1), "1s");
  clock_.Advance(1s);
  EXPECT_EQ(nthSleep(logs, 2), "1s");
  auto warns = logs.Lines("polling is not set for pipeline, using 1 second as default");
  // Two sleeps have passed by now, yet the warning is written once, not on each round.
  ASSERT_EQ(warns.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks that the line
  // begins with its level.
  EXPECT_EQ(warns[0].rfind("WARN", 0), 0u);
  EXPECT_NE(warns[0].find("p - polling is not set"), std::string::npos);
  EXPECT_TRUE(p->Close().has_value());
}

TEST_F(ReadLoopTest, CloseWakesTheSleepingLoopAtOnceWithoutCallingTheSourceAgain) {
  auto in = std::make_shared<FakeInput>(&journal_);
  in->conf.Polling = 1h;  // a sleep no test would wait out
  auto p = build(in, {MarkPipe("a", &journal_), MarkPipe("b", &journal_)});
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(in->Calls(), 1);
  // Compared with a reading taken beforehand, so other pipelines in the same count do not matter.
  auto before = PipelinesNum()->Get().Value;

  ASSERT_TRUE(p->Close().has_value());
  EXPECT_EQ(in->Calls(), 1);
  EXPECT_EQ(PipelinesNum()->Get().Value, before - 1);

  int closeOutput = journal_.IndexOf("close output");
  ASSERT_GE(closeOutput, 0);
  // The output closes last, after the input and the pipes, and the pipes close in the order they
  // were added.
  EXPECT_LT(journal_.IndexOf("close input"), closeOutput);
  EXPECT_LT(journal_.IndexOf("close pipe a"), closeOutput);
  EXPECT_LT(journal_.IndexOf("close pipe b"), closeOutput);
  EXPECT_LT(journal_.IndexOf("close pipe a"), journal_.IndexOf("close pipe b"));
  // The read task flushed when it ended, the close before closing the output.
  EXPECT_EQ(journal_.Count("flush"), 2);
  for (const auto& f : out_->FlushFlags()) {
    EXPECT_TRUE(f.Closing);
    EXPECT_EQ(f.OutputName, "fake-output");
  }
}

TEST_F(ReadLoopTest, ASecondCloseOfAnyKindReturnsAlreadyClosed) {
  auto in = std::make_shared<FakeInput>(&journal_);
  auto p = build(in);
  ASSERT_TRUE(p->Close().has_value());
  // A snapshot after the first close; the later closes must leave the journal exactly as it is
  // here.
  auto entries = journal_.Entries();
  // The closes with a deadline and until acknowledged belong to interfaces of their own, reached
  // by a cast from the same pipeline object.
  auto* timed = dynamic_cast<StreamCloserWithTimeout*>(p.get());
  auto* acked = dynamic_cast<StreamCloserUntilAcked*>(p.get());
  ASSERT_NE(timed, nullptr);
  ASSERT_NE(acked, nullptr);
  // The braced list is evaluated in full, left to right, before the loop body runs, so all four
  // closes have been made when the first result is checked.
  for (auto r : {p->Close(), p->DrainAndClose(), timed->DrainAndCloseWithTimeout(clock_.Now() + 1s),
                 acked->DrainAndCloseUntilAcked()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "already closed");
    // A repeated close must not look like a drain that left events behind, because callers tell
    // the two apart with core::Is.
    EXPECT_FALSE(core::Is(r.error(), ErrDrainIncomplete));
  }
  EXPECT_EQ(journal_.Entries(), entries);  // nothing was closed twice
}

TEST_F(ReadLoopTest, DrainAndCloseWakesTheLoopWhichReadsAgainAndEndsAtTheNextNoData) {
  auto in = std::make_shared<FakeInput>();
  in->conf.Polling = 1h;
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  ASSERT_TRUE(p->DrainAndClose().has_value());
  auto seen = in->Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The call before the close carries no closing flag, though the output's name is already filled
  // in.
  EXPECT_FALSE(seen[0].Closing || seen[0].Draining || seen[0].Stopping || seen[0].ReadOn);
  EXPECT_EQ(seen[0].OutputName, "fake-output");
  EXPECT_TRUE(seen[1].Closing);
  EXPECT_TRUE(seen[1].Draining);
  EXPECT_TRUE(seen[1].Stopping);
  EXPECT_FALSE(seen[1].ReadOn);
}

TEST_F(ReadLoopTest, ASourceThatKeepsGivingIsReadOnWhileEachCallCarriesStopping) {
  LogCapture logs("debug");
  std::promise<void> go;
  // A shared_future can be copied into the callback and along with it; a plain future can only be
  // moved.
  std::shared_future<void> started = go.get_future().share();
  auto in = std::make_shared<FakeInput>();
  in->next = [started](const Context&, int call) -> core::Result<std::unique_ptr<Event>> {
    if (call == 1) started.wait();  // the close begins while this call runs
    if (call <= 3) return fakes::NewEvent("e" + std::to_string(call));
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  // The first call must have begun before the drain starts, or it would already carry Stopping.
  ASSERT_TRUE(Eventually([&] { return in->Calls() == 1; }));
  // DrainAndClose waits for the read task, which is held in call 1 until `go` is set, so it needs
  // a thread of its own.
  auto drain = std::async(std::launch::async, [&] { return p->DrainAndClose(); });
  // Letting call 1 go before the close has registered would leave it open whether call 2 sees
  // Stopping.
  ASSERT_TRUE(logs.WaitFor("received drain and close event"));
  go.set_value();
  ASSERT_EQ(drain.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"e1", "e2", "e3"}));
  auto seen = in->Seen();
  // Calls 1 to 3 give the events and call 4 answers no data while merely Stopping, which does not
  // end the read. The loop then goes to its sleep, is woken by the close and makes call 5 with
  // Closing set; no data there ends it.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[0].Stopping);
  for (int i : {1, 2, 3}) {
    EXPECT_TRUE(seen[i].Stopping) << i;
    EXPECT_FALSE(seen[i].Closing) << i;  // closing begins only after a sleep
  }
  EXPECT_TRUE(seen[4].Closing);
  EXPECT_EQ(logs.Count("closing with draining"), 1);
}

// A FakeInput whose pipeline reads on the read pool.
class PolledFakeInput : public FakeInput, public PolledInput {};

TEST_F(ReadLoopTest, ACloseWithoutDrainingEndsASourceThatKeepsGivingAfterTheCallUnderWay) {
  // The close begins while call `at` runs, wherever that call falls in the
  // loop's run of events between looks at its context: the loop reads
  // nothing after it, on its own thread and on the read pool alike.
  for (bool polled : {false, true}) {
    // 64 and 65 lie on either side of the first batch edge and 130 just past the second, as
    // kAckBatch is 64 (150 less the last 22 is two batches). The small numbers and 40 fall inside
    // a batch.
    for (int at : {1, 2, 40, 64, 65, 130}) {
      SCOPED_TRACE(testing::Message() << (polled ? "polled " : "threaded ") << at);
      // A new output for each round, so the message count below covers this round alone.
      out_ = std::make_shared<FakeOutput>(&journal_);
      // Both kinds are held as FakeInput, so the mark for the read pool can be found only through
      // the object's run-time type.
      std::shared_ptr<FakeInput> in = polled ? std::make_shared<PolledFakeInput>() : std::make_shared<FakeInput>();
      in->next = [at](const Context& ctx, int call) -> core::Result<std::unique_ptr<Event>> {
        if (call == at) {
          // Until the close cancelled the read task's context.
          for (int i = 0; i < 10000 && !ctx.Done(); ++i) std::this_thread::sleep_for(1ms);
          EXPECT_TRUE(ctx.Done());
        }
        return fakes::NewEvent("e" + std::to_string(call));
      };
      auto p = build(in);
      ASSERT_TRUE(Eventually([&] { return in->Calls() >= at; }));
      ASSERT_TRUE(p->Close().has_value());
      EXPECT_EQ(in->Calls(), at);
      // The event returned after the cancellation is still published: with `at` 40 there are 40
      // calls and 40 messages, not 39.
      EXPECT_EQ(out_->Messages().size(), static_cast<size_t>(at));
    }
  }
}

TEST_F(ReadLoopTest, WaitingKeepsAClosingLoopAliveUntilTheSourceAnswersOtherwise) {
  auto in = std::make_shared<FakeInput>();
  std::atomic<int> waits{0};
  in->next = [&](const Context& ctx, int) -> core::Result<std::unique_ptr<Event>> {
    // The counter moves only on closing calls, because && skips it otherwise. Call 1 is not
    // closing; calls 2 to 5 answer waiting; call 6 raises the count to 5 and answers no data,
    // which ends the read. The wrapping means the loop has to recognise ErrWaiting inside another
    // error.
    if (ctx.Closing && ++waits <= 4) return core::Fail(core::Error::WrapPrefix("flushing: ", ErrWaiting));
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  auto drain = std::async(std::launch::async, [&] { return p->DrainAndClose(); });
  // The close wakes the loop without the clock moving.
  ASSERT_TRUE(Eventually([&] { return waits.load() >= 1; }));
  // One waiting answer sends the loop back to sleep on the still clock, so no further call can
  // follow until the test drives time on.
  EXPECT_EQ(in->Calls(), 2);
  EXPECT_TRUE(drive([&] { return drain.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_EQ(waits.load(), 5);
  EXPECT_EQ(in->Calls(), 6);
}

TEST_F(ReadLoopTest, PausedStreamingReadsOneEventPerPollingPeriodAndEndsAfterTheNextWhenClosing) {
  auto in = std::make_shared<FakeInput>();
  in->conf.Streaming = StreamingPaused;
  for (int i = 1; i <= 4; ++i) in->Push(fakes::NewEvent("e" + std::to_string(i)));
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  // The count is checked only once the loop sleeps; before that, a second event might merely not
  // have arrived yet.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(out_->Published(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(out_->WaitPublished(2));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(out_->Published(), 2);
  // The drain wakes the loop for one more event, e3, and then the read ends; e4 stays unread
  // although the source still has it.
  ASSERT_TRUE(p->DrainAndClose().has_value());
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"e1", "e2", "e3"}));
}

TEST_F(ReadLoopTest, ASourceAnsweringNeitherEventNorErrorIsBackedOffNotCalledInABusyLoop) {
  LogCapture logs("trace");
  auto in = std::make_shared<FakeInput>();
  // With no answer set for an empty queue, the fake returns neither an event nor an error.
  in->whenEmpty.reset();
  in->conf.MaxPolling = 4s;
  auto p = build(in);
  EXPECT_EQ(nthSleep(logs, 1), "1s");
  EXPECT_EQ(in->Calls(), 1);
  clock_.Advance(1s);
  EXPECT_EQ(nthSleep(logs, 2), "2s");
  EXPECT_EQ(in->Calls(), 2);
  // One message for each of the two calls so far; the sleeps of 1s and 2s show the same back-off
  // as for no data.
  EXPECT_EQ(logs.Count("p - got a nil event in pipeline p"), 2);
  ASSERT_TRUE(p->DrainAndClose().has_value());
  EXPECT_EQ(in->Calls(), 3);  // closing: a nil answer ends the read like no data
}

TEST_F(ReadLoopTest, OtherErrorsAreLoggedAndBackedOffWithoutStoppingThePipeline) {
  LogCapture logs("debug");
  auto in = std::make_shared<FakeInput>();
  in->whenEmpty = core::Error("disk on fire");
  auto p = build(in);
  ASSERT_TRUE(logs.WaitFor("failed to get next event in pipeline. disk on fire"));
  EXPECT_EQ(logs.Lines("failed to get next event")[0].rfind("ERROR", 0), 0u);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(1s);
  ASSERT_TRUE(logs.WaitFor("failed to get next event in pipeline. disk on fire", 2));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // Closing: the next failure ends the read.
  ASSERT_TRUE(p->DrainAndClose().has_value());
  // Two failures while running, each followed by a sleep, and the one that ends the read on
  // closing.
  EXPECT_EQ(in->Calls(), 3);
}

TEST_F(ReadLoopTest, ExhaustionAndCancellationEndTheReadTask) {
  for (const core::Error& end : {ErrExhausted, core::ErrCanceled, core::ErrDeadlineExceeded}) {
    auto in = std::make_shared<FakeInput>();
    in->Push(fakes::NewEvent("only"));
    // Wrapped in a prefix, so the loop has to look through the wrapping to recognise the end.
    in->whenEmpty = core::Error::WrapPrefix("tail: ", end);
    auto p = build(in);
    ASSERT_TRUE(out_->WaitPublished(1));
    ASSERT_TRUE(Eventually([&] { return in->Calls() == 2; }));
    // An hour would wake a loop that was still sleeping, and the short real pause gives it time to
    // make a third call, which would show in the count.
    clock_.Advance(1h);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(in->Calls(), 2) << end.Message();
    EXPECT_EQ(clock_.Waiters(), 0u);
    // These ends count as a complete read, so the drain succeeds, unlike after ErrReadFailed.
    EXPECT_TRUE(p->DrainAndClose().has_value());
    EXPECT_EQ(in->Calls(), 2) << end.Message();
    // The old output has already published one event, so WaitPublished(1) in the next round would
    // return at once if it were kept.
    out_ = std::make_shared<FakeOutput>(&journal_);
  }
}

TEST_F(ReadLoopTest, AReadFailureEndsTheTaskAndTheDrainReportsIt) {
  LogCapture logs("debug");
  auto in = std::make_shared<FakeInput>();
  in->whenEmpty = core::Error::WrapPrefix("tail a.log: ", ErrReadFailed);
  auto p = build(in);
  ASSERT_TRUE(logs.WaitFor("the reader stopped before the end of its source. tail a.log: read failed"));
  EXPECT_EQ(logs.Lines("the reader stopped")[0].rfind("WARN", 0), 0u);
  auto r = p->DrainAndClose();
  ASSERT_FALSE(r.has_value());
  // The error matches both the precise cause and the general ErrDrainIncomplete, so a caller that
  // tests only for the general one still notices the loss.
  EXPECT_TRUE(core::Is(r.error(), ErrDrainReadFailed));
  EXPECT_TRUE(core::Is(r.error(), ErrDrainIncomplete));
  // The task ended with the failure, so the drain has no loop to wake and the source is not asked
  // again.
  EXPECT_EQ(in->Calls(), 1);
}

TEST_F(ReadLoopTest, EventMessagesAreTracedWhenTraceIsOn) {
  LogCapture logs("trace");
  auto in = std::make_shared<FakeInput>();
  in->Push(fakes::NewEvent("hello trace"));
  auto p = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_TRUE(logs.WaitFor("p - hello trace"));
  EXPECT_TRUE(p->Close().has_value());
}

TEST_F(ReadLoopTest, OnlyEventsWithAnAcknowledgementOfAnAckWaitingInputEnterTheBook) {
  // Holding the events unacknowledged keeps the book's count still until AckHeld, so it can be
  // compared exactly.
  out_->SetMode(FakeOutput::Mode::kHold);
  auto in = std::make_shared<AckingInput>();
  in->PushAcked("a1", "A");
  in->PushAcked("a2", "A");
  in->Push(fakes::NewEvent("plain"));  // nothing to acknowledge
  in->PushAcked("solo", "");           // a callback but no key
  auto p = build(in);
  auto* running = dynamic_cast<RunningPipeline*>(p.get());
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(running->handover());
  ASSERT_TRUE(out_->WaitPublished(4));
  // a1, a2 and solo are in the book: a callback is enough to be entered, even without a key. The
  // plain event is published like the others but not counted.
  EXPECT_EQ(running->handover()->outstanding(), 3u);
  out_->AckHeld();
  EXPECT_TRUE(running->handover()->settled());
  EXPECT_TRUE(p->Close().has_value());

  // An input that does not wait for acknowledgements gets no book.
  auto plain = std::make_shared<FakeInput>();
  auto q = build(plain);
  auto* r2 = dynamic_cast<RunningPipeline*>(q.get());
  ASSERT_NE(r2, nullptr);
  EXPECT_FALSE(r2->handover());
  EXPECT_TRUE(q->Close().has_value());
}

// An output that acknowledges each event within Publish and notes whether
// it came recorded in a hand-over book; `settles` marks it as one that
// settles every event there (AcksWithinPublish) or leaves it unmarked.
class AckingAtOnceOutput : public Output {
 public:
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "at-once"; }
  void Publish(const Context&, std::unique_ptr<Event> event) override {
    // Null means the event reached the output without being entered in a book.
    if (event->HandedTo() != nullptr) handed.fetch_add(1);
    published.fetch_add(1);
    event->Ack();
  }
  // Atomic because Publish counts on the pipeline's side while the test polls from its own thread.
  std::atomic<int> handed{0};
  std::atomic<int> published{0};
};
// Adds the mark and no code, so any difference between the two cases comes from the mark alone.
class SettlingOutput final : public AckingAtOnceOutput, public AcksWithinPublish {};

struct AtOnceCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores, as gtest requires.
  const char* name;
  bool marked;
};

// Does not derive from ReadLoopTest, so the test below builds its pipeline by hand, with a clock
// and output of its own.
class AtOnceOutputTest : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(AtOnceOutputTest, AnOutputSettlingWithinPublishGetsEventsOutsideTheBookAndTheInputHearsEveryAck) {
  core::FakeClock clock;
  std::shared_ptr<AckingAtOnceOutput> out = GetParam().marked ? std::make_shared<SettlingOutput>()
                                                              : std::make_shared<AckingAtOnceOutput>();
  auto in = std::make_shared<AckingInput>();
  constexpr int kEvents = 3 * static_cast<int>(kAckBatch) + 5;  // a few batches and a partial one
  // The keys alternate, so acknowledgements for A and B interleave within a batch: of the 197
  // events, 99 go to A and 98 to B.
  for (int i = 0; i < kEvents; ++i) in->PushAcked("line " + std::to_string(i), i % 2 == 0 ? "A" : "B");
  auto p = PipelineBuilder("p").SetInput(in).SetOutput(out).WithClock(clock).Build();
  ASSERT_TRUE(p.has_value());
  // Build returns a result that holds the unique_ptr, hence the two steps to reach the pipeline
  // here and in the drain below.
  auto* running = dynamic_cast<RunningPipeline*>(p->get());
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(Eventually([&] { return out->published.load() == kEvents; }));
  EXPECT_EQ(in->Acked(), kEvents);
  EXPECT_TRUE(in->IsFullyAcked());
  // The book exists (the input waits for acknowledgements) and holds
  // nothing either way: what it was handed was acknowledged at once.
  ASSERT_TRUE(running->handover());
  EXPECT_EQ(running->handover()->outstanding(), 0u);
  EXPECT_TRUE(running->handover()->settled());
  // The mark alone decides the path: marked, none of the 197 events comes through the book;
  // unmarked, all of them do.
  EXPECT_EQ(out->handed.load(), GetParam().marked ? 0 : kEvents);
  EXPECT_TRUE((*p)->DrainAndClose().has_value());
  // Still the same count, so the drain has not acknowledged an event a second time.
  EXPECT_EQ(in->Acked(), kEvents);
}

// Runs the test once for each case and takes the case's name as the suffix, in place of gtest's
// index.
INSTANTIATE_TEST_SUITE_P(Outputs, AtOnceOutputTest,
                         ::testing::Values(AtOnceCase{"SettlesWithinPublish", true}, AtOnceCase{"Unmarked", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadLoopTest, PipesSeeTheSameCallContextAsTheSource) {
  class FlagPipe : public Pipe {
   public:
    core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>& c) override {
      conf = c;
      return core::Ok();
    }
    std::string Name() const override { return "flags"; }
    // A pipe pulls: it asks the source behind it for the next event. This one notes the context it
    // was given and passes the same one on unchanged.
    core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override {
      names.push_back(ctx.OutputName);
      return source.Next(ctx);
    }
    std::shared_ptr<const PipelineConfiguration> conf;
    // Filled by the read task without a lock; the test looks at it only after Close, when no more
    // calls come.
    std::vector<std::string> names;
  };
  auto pipe = std::make_shared<FlagPipe>();
  auto in = std::make_shared<FakeInput>();
  in->conf.Polling = 3s;
  auto p = build(in, {pipe});
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_TRUE(p->Close().has_value());
  ASSERT_TRUE(pipe->conf);
  // The pipe was initialised with the configuration set on the input, not with a default.
  EXPECT_EQ(pipe->conf->Polling, 3s);
  // Exactly one entry, as the close wakes the sleeping loop without another read.
  EXPECT_EQ(pipe->names, std::vector<std::string>{"fake-output"});
}

}}  // namespace
}  // namespace quorvand::pipeline
