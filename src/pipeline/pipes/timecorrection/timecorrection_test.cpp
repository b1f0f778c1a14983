/*
 * Runs events at chosen distances from a driven clock through timecorrection pipes and checks
 * which are dropped, what a drop leaves in the event, and how many log lines appear. build() makes
 * a pipe from a builder, and run() feeds it one event from a fresh fake source. Tests that need
 * several answers from one source, or a look at the acknowledgement, call Next themselves. The
 * expected log lines are spelled out in full, so the format of the bounds is checked with them.
 */
#include "pipeline/pipes/timecorrection/timecorrection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::timecorrection {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testutil::FakeSource;
using testutil::MessageEvent;

constexpr std::string_view kTooOld =
    "skipping too old events - global - events should be in the scope (-24h0m0s, +10m0s)";
constexpr std::string_view kTooNew =
    "skipping too new events - global - events should be in the scope (-24h0m0s, +10m0s)";

// Building several pipes from one builder is how the tests stand in for pipelines that share its
// log limit.
std::shared_ptr<Pipe> build(const std::shared_ptr<PipeBuilder>& b) {
  auto p = b->Build();
  EXPECT_TRUE(p);
  return *p;
}

// Runs one event of time `at` through `p`; returns it.
std::unique_ptr<Event> run(Pipe& p, Time at, std::string_view message = "line") {
  FakeSource src;
  auto ev = MessageEvent(message);
  ev->Time = at;
  src.Push(std::move(ev));
  auto r = p.Next(Context{}, src);
  EXPECT_TRUE(r && *r);
  // The event is moved out of the result, so the caller owns it and can inspect it after the
  // source is gone.
  return std::move(*r);
}

// Rebuilds the clock's wall time as an event time, so that offsets can be added to it directly.
Time now(core::FakeClock& clock) { return Time(clock.Now().time_since_epoch()); }

TEST(TimeCorrectionTest, BoundString) {
  EXPECT_EQ(boundString(24h), "24h0m0s");
  EXPECT_EQ(boundString(10min), "10m0s");
  EXPECT_EQ(boundString(0s), "Inf");
  EXPECT_EQ(boundString(-5s), "Inf");
}

TEST(TimeCorrectionTest, DropsOutsideTheScopeAndKeepsTheBounds) {
  core::FakeClock clock;
  auto p = build(NewBuilder("global", 24h, 10min, clock));
  EXPECT_EQ(p->Name(), "global");
  struct Case {
    std::string what;
    core::Duration offset;
    bool dropped;
  };
  // Both bounds are inclusive. At 24h or 10min exactly the event stays, and a single nanosecond
  // more drops it, which also shows that the comparison is not rounded to seconds.
  const Case cases[] = {
      {"25 hours old", -25h, true},
      {"exactly at the too-old bound", -24h, false},
      {"one nanosecond past the too-old bound", -24h - 1ns, true},
      {"now", 0s, false},
      {"exactly at the too-new bound", 10min, false},
      {"one nanosecond past the too-new bound", 10min + 1ns, true},
      {"11 minutes ahead", 11min, true},
  };
  for (const Case& c : cases) {
    Time at = now(clock) + c.offset;
    auto ev = run(*p, at);
    EXPECT_EQ(ev->Dropped(), c.dropped) << c.what;
    // Dropping empties the message, and a kept event must still have its text, so both flags have
    // to agree in each case.
    EXPECT_EQ(ev->Message.empty(), c.dropped) << c.what;
    EXPECT_EQ(ev->Time, at) << c.what << ": the time is never changed";
  }
}

TEST(TimeCorrectionTest, UnsetBoundsCheckNothing) {
  core::FakeClock clock;
  // A zero and a negative bound both turn their check off, so even events a century away pass.
  auto p = build(NewBuilder("global", 0s, -1s, clock));
  EXPECT_FALSE(run(*p, now(clock) - 24h * 365 * 100)->Dropped());
  EXPECT_FALSE(run(*p, now(clock) + 24h * 365 * 100)->Dropped());
  // A bound of centuries does not wrap the comparison around.
  auto wide = build(NewBuilder("wide", core::Duration::max(), core::Duration::max(), clock));
  // Now plus the largest duration does not fit in 64 bits. Held at the maximum, the bound cannot
  // be exceeded even by the latest time there is; wrapped to a negative number it would drop this
  // event.
  EXPECT_FALSE(run(*wide, Time::max())->Dropped());
  EXPECT_FALSE(run(*wide, now(clock) - 24h * 365 * 200)->Dropped());
}

TEST(TimeCorrectionTest, DroppedEventKeepsFieldsAnnotationsAndAcknowledgement) {
  core::FakeClock clock;
  auto p = build(NewBuilder("global", 24h, 10min, clock));
  int acked = 0;
  FakeSource src;
  auto ev = MessageEvent("old");
  ev->Time = now(clock) - 48h;
  ev->Metrics = {{"m", 1}};
  ev->MetricsIndex = true;
  ev->Annotations.Index = "main";
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{"f", std::string("v")}});
  // The closure counts its calls, to show that a dropped event still carries its acknowledgement
  // and runs it once.
  ev->SetAckClosure([&] { ++acked; });
  src.Push(std::move(ev));
  auto r = p->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->Dropped());
  EXPECT_TRUE((*r)->Metrics.empty());
  EXPECT_FALSE((*r)->MetricsIndex);
  EXPECT_EQ((*r)->Annotations.Index, "main");
  EXPECT_TRUE((*r)->EventFields->V.contains("f"));
  (*r)->Ack();
  EXPECT_EQ(acked, 1);
}

TEST(TimeCorrectionTest, DroppedEventsAndSourceAnswersPassUntouched) {
  core::FakeClock clock;
  auto p = build(NewBuilder("global", 24h, 10min, clock));
  testsupport::LogCapture logs;
  FakeSource src;
  src.PushError(ErrExhausted);
  auto dropped = MessageEvent("");
  dropped->Drop();
  // Drop() empties the message, so the text is set afterwards. A second drop in the pipe would
  // erase it, and the event is 48 hours old to invite one.
  dropped->Message = "kept as it was";
  dropped->Time = now(clock) - 48h;
  src.Push(std::move(dropped));
  auto err = p->Next(Context{}, src);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), ErrExhausted));
  auto d = p->Next(Context{}, src);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Message, "kept as it was");
  // With nothing left queued the source answers with success and no event, which the pipe must
  // pass on without touching the missing event.
  auto none = p->Next(Context{}, src);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(logs.Count("skipping"), 0);
}

TEST(TimeCorrectionTest, OneLineOfEachKindPerSixtyOneSecondsAcrossPipelines) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto b = NewBuilder("global", 24h, 10min, clock);
  // Two pipes of one builder share its slots, so the four drops below yield one line of each kind
  // and not two.
  auto p1 = build(b), p2 = build(b);
  auto other = build(NewBuilder("global", 24h, 10min, clock));

  run(*p1, now(clock) - 25h);
  run(*p2, now(clock) - 25h);
  run(*p1, now(clock) + 11min);
  run(*p2, now(clock) + 11min);
  EXPECT_EQ(logs.Count("INFO", kTooOld), 1) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", kTooNew), 1) << logs.Text();

  run(*other, now(clock) - 25h);  // another builder has windows of its own
  EXPECT_EQ(logs.Count("INFO", kTooOld), 2);

  // The difference is now exactly 60 s, which the limit still refuses. The events are dropped all
  // the same; only the lines are held back.
  clock.Advance(60s);
  run(*p2, now(clock) - 25h);
  run(*p1, now(clock) + 11min);
  EXPECT_EQ(logs.Count("INFO", kTooOld), 2) << "60 s later is still the same window";
  EXPECT_EQ(logs.Count("WARN", kTooNew), 1);

  // At 61 s both slots open again. Of the two old events that follow, the first claims the slot
  // and the second is silent.
  clock.Advance(1s);
  run(*p2, now(clock) - 25h);
  run(*p2, now(clock) - 25h);
  run(*p1, now(clock) + 11min);
  EXPECT_EQ(logs.Count("INFO", kTooOld), 3);
  EXPECT_EQ(logs.Count("WARN", kTooNew), 2);
}

// With the upper bound off, an event 11 minutes ahead passes, and the line for an old event shows
// "+Inf" in place of a duration.
TEST(TimeCorrectionTest, LineWithoutTooNewBoundReadsInf) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto p = build(NewBuilder("global", 24h, 0s, clock));
  EXPECT_FALSE(run(*p, now(clock) + 11min)->Dropped());
  EXPECT_TRUE(run(*p, now(clock) - 25h)->Dropped());
  EXPECT_EQ(logs.Count("INFO", "skipping too old events - global - events should be in the scope (-24h0m0s, +Inf)"),
            1)
      << logs.Text();
}

TEST(TimeCorrectionTest, GaugeFromBuildToClose) {
  auto gauge = PipeGaugeFamily().WithLabels({"timecorrection"});
  int64_t before = gauge->Get().Value;
  auto p = build(NewBuilder("g", 1s, 1s));
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE(dynamic_cast<Closer*>(p.get())->Close());
  // Closing a second time must succeed and must not return the gauge unit again, or the value
  // would end below the start.
  ASSERT_TRUE(dynamic_cast<Closer*>(p.get())->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::timecorrection
