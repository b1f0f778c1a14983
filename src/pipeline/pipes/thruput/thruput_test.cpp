/*
 * Exercises the shared byte budget from outside, through pipes built and initialized as a pipeline
 * would do it. Except for the gauge test, each test runs on a FakeClock, so a second ends only
 * when the test advances it and the spent budget can be followed by hand. A FakeSource feeds the
 * pipes, and its pull count shows whether a refused call left the source untouched. The later
 * tests add log capture, counters and threads to check the warning windows and the sharing of one
 * builder.
 */
#include "pipeline/pipes/thruput/thruput.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/metrics/metrics.h"
#include "pipeline/pipes/thruput/exempt.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::thruput {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testutil::FakeSource;
using testutil::Link;
using testutil::MessageEvent;

// Callers compare two readings instead of expecting an absolute value, so counts left by other
// tests do no harm.
int64_t counter(std::string_view name) { return core::metrics::GetCounter(name, "")->Get().Value; }

// The default output is an ordinary one, so pulls are charged; passing "devnull" gives a context
// that is not.
Context outputCtx(std::string output = "splunk") {
  Context ctx;
  ctx.OutputName = std::move(output);
  return ctx;
}

// EXPECT is used here because gtest's ASSERT macros need a function that returns void. Without a
// configuration the pipe gets a fresh one with no exemption, which makes it pause when the budget
// is spent.
std::shared_ptr<Pipe> build(const std::shared_ptr<PipeBuilder>& b, std::shared_ptr<PipelineConfiguration> conf = nullptr) {
  auto p = b->Build();
  EXPECT_TRUE(p);
  if (!conf) conf = std::make_shared<PipelineConfiguration>();
  EXPECT_TRUE((*p)->Initialize(Context{}, conf));
  return *p;
}

// Only the first character of `fill` is used, so it must not be empty.
FakeSource events(int n, size_t size, std::string_view fill = "x") {
  FakeSource s;
  for (int i = 0; i < n; ++i) s.Push(MessageEvent(std::string(size, fill[0])));
  return s;
}

TEST(ThruputTest, PausesWhenTheSecondIsSpentWithoutPullingAndResumesNextSecond) {
  core::FakeClock clock;
  auto b = NewBuilder("global", 1000, {WithClock(clock)});
  auto p = build(b);
  EXPECT_EQ(p->Name(), "global");
  FakeSource src = events(6, 400);
  Context ctx = outputCtx();

  // The pipe sees 0, 400 and 800 bytes spent before these pulls, none above 1000. The third one
  // takes the total to 1200, so the fourth is refused.
  for (int i = 0; i < 3; ++i) {
    auto r = p->Next(ctx, src);
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(*r) << i;
    EXPECT_EQ((*r)->Message.size(), 400u);
  }
  auto fourth = p->Next(ctx, src);
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(core::Is(fourth.error(), ErrNoData));
  EXPECT_EQ(src.pulls, 3) << "a paused pipe must not pull";
  EXPECT_FALSE(p->Next(ctx, src));

  // Nothing but the turn of the second lifts the pause. The pull count of 4 then shows that the
  // waiting event was read only now.
  clock.Advance(1s);
  auto next = p->Next(ctx, src);
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ(src.pulls, 4);
}

// Pins the comparison as "greater than": after two events the spent bytes equal the budget of 800
// and a third still passes. Testing with "at least" would stop it one event early.
TEST(ThruputTest, SpentEqualToTheBudgetStillLetsOneThrough) {
  core::FakeClock clock;
  auto p = build(NewBuilder("cap", 800, {WithClock(clock)}));
  FakeSource src = events(4, 400);
  Context ctx = outputCtx();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Next(ctx, src)) << i;  // 0, 400, 800 spent before each
  EXPECT_FALSE(p->Next(ctx, src));
}

TEST(ThruputTest, SourceAnswersPassThroughUncharged) {
  core::FakeClock clock;
  auto p = build(NewBuilder("cap", 100, {WithClock(clock)}));
  Context ctx = outputCtx();
  FakeSource src;
  src.PushError(ErrExhausted);
  auto err = p->Next(ctx, src);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), ErrExhausted));
  auto none = p->Next(ctx, src);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Dropped and exempt events are not charged: the budget still takes a
  // 101-byte event afterwards... and only then is spent.
  auto dropped = MessageEvent(std::string(500, 'd'));
  dropped->Drop();
  // The text is set again after Drop so that the event surely has 500 bytes, which would overspend
  // the budget of 100 if they were charged.
  dropped->Message = std::string(500, 'd');
  src.Push(std::move(dropped));
  auto exempt = MessageEvent(std::string(500, 'e'));
  exempt->ThruputExempt = true;
  src.Push(std::move(exempt));
  src.Push(MessageEvent(std::string(101, 'x')));
  src.Push(MessageEvent("y"));
  // The dropped and the exempt event add 0, then the 101-byte event takes the total past 100, and
  // "y" has to wait. Charging either 500-byte event would already fail inside this loop.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Next(ctx, src)) << i;
  EXPECT_FALSE(p->Next(ctx, src));
}

TEST(ThruputTest, DevnullAndClosingPullsAreNeitherChargedNorHeld) {
  core::FakeClock clock;
  auto b = NewBuilder("cap", 1000, {WithClock(clock)});
  auto p = build(b);

  FakeSource many = events(10, 400);
  Context devnull = outputCtx("devnull");
  // Ten events of 400 bytes would be 4000 against a budget of 1000, so a single pass of this loop
  // shows that devnull pulls are not charged.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p->Next(devnull, many)) << i;

  FakeSource annotated;
  for (int i = 0; i < 10; ++i) {
    auto ev = MessageEvent(std::string(400, 'a'));
    // Here the context names an ordinary output and only the event points to devnull, so the pipe
    // can tell only after pulling it.
    ev->Annotations.Output = "devnull";
    annotated.Push(std::move(ev));
  }
  Context ctx = outputCtx();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p->Next(ctx, annotated)) << i;

  // Nothing was charged: three ordinary events still pass, the fourth waits.
  FakeSource src = events(8, 400);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Next(ctx, src)) << i;
  ASSERT_FALSE(p->Next(ctx, src));

  // With the budget spent, closing and stopping pulls are not held back.
  for (auto flag : {&Context::Closing, &Context::Stopping}) {
    // A new context in each round keeps the two flags apart, so each has to lift the hold by
    // itself.
    Context closing = outputCtx();
    closing.*flag = true;
    auto r = p->Next(closing, src);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Message.size(), 400u);
  }
  // A devnull pull while spent is not held either.
  auto r = p->Next(devnull, src);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(ThruputTest, ReadOnBehindAnExemptionEmptiesAndCountsTheRest) {
  core::FakeClock clock;
  auto conf = std::make_shared<PipelineConfiguration>();
  // The exempt pipe and the cap share `conf`: initializing the first sets ThruputExempt there,
  // which makes the cap read on instead of pausing.
  auto exempt = ExemptPipe(*core::regexpx::Compile("ERROR"));
  ASSERT_TRUE(exempt->Initialize(Context{}, conf));
  EXPECT_TRUE(conf->ThruputExempt);
  auto p = build(NewBuilder("cap", 1000, {WithClock(clock)}), conf);

  FakeSource src = events(3, 400);
  src.Push(MessageEvent("ERROR " + std::string(600, 'e')));  // exempt, uncharged
  src.Push(MessageEvent(std::string(300, 'x')));           // emptied, counted
  src.Push(MessageEvent(""));                              // already empty: not counted
  auto kept = MessageEvent(std::string(50, 'k'));
  kept->EventFields = std::make_shared<EventFields>(FieldMap{{"f", std::string("v")}});
  kept->Annotations.Source = "src";
  src.Push(std::move(kept));

  // The exempt pipe sits between the source and the cap, so an event already carries its exempt
  // mark when the cap decides about it.
  Link head(*exempt, src);
  Context ctx = outputCtx();
  int64_t events0 = counter("thruput_dropped_events"), bytes0 = counter("thruput_dropped_bytes");
  // Three events of 400 bytes spend 1200 of 1000; everything pulled after this meets a spent
  // budget.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->Next(ctx, head));

  auto ex = p->Next(ctx, head);
  ASSERT_TRUE(ex && *ex);
  EXPECT_TRUE((*ex)->ThruputExempt);
  EXPECT_EQ((*ex)->Message.size(), 606u);

  auto emptied = p->Next(ctx, head);
  ASSERT_TRUE(emptied && *emptied);
  EXPECT_TRUE((*emptied)->Message.empty());
  // An emptied event is not a dropped one: it travels on, and the checks below show that its
  // annotations and fields survive.
  EXPECT_FALSE((*emptied)->Dropped());

  auto empty = p->Next(ctx, head);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->Message.empty());

  auto rest = p->Next(ctx, head);
  ASSERT_TRUE(rest && *rest);
  EXPECT_TRUE((*rest)->Message.empty());
  EXPECT_EQ((*rest)->Annotations.Source, "src");
  ASSERT_TRUE((*rest)->EventFields);
  EXPECT_TRUE((*rest)->EventFields->V.contains("f"));

  // The 300-byte and the 50-byte message count, giving 2 events and 350 bytes. The exempt event
  // and the one that was already empty add nothing.
  EXPECT_EQ(counter("thruput_dropped_events") - events0, 2);
  EXPECT_EQ(counter("thruput_dropped_bytes") - bytes0, 350);
  EXPECT_EQ(src.pulls, 7);
}

TEST(ThruputTest, PipesOfOneBuilderShareOneBudgetAndBuildersDoNot) {
  core::FakeClock clock;
  auto b = NewBuilder("shared", 1000, {WithClock(clock)});
  auto p1 = build(b), p2 = build(b);
  auto other = build(NewBuilder("other", 1000, {WithClock(clock)}));
  FakeSource src = events(20, 400);
  Context ctx = outputCtx();
  // The pulls alternate between the pipes: 400, 800, then 1200 spent together. With a budget of
  // its own, p2 would have spent only 400 and its second pull would pass.
  ASSERT_TRUE(p1->Next(ctx, src));
  ASSERT_TRUE(p2->Next(ctx, src));
  ASSERT_TRUE(p1->Next(ctx, src));
  EXPECT_FALSE(p2->Next(ctx, src));
  EXPECT_FALSE(p1->Next(ctx, src));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(other->Next(ctx, src)) << i;
}

// The messages are empty, so charging message bytes would add 0 and the second pull would pass;
// only the field bytes can spend this budget.
TEST(ThruputTest, WholeEventChargesFieldsOfAnEmptyMessage) {
  core::FakeClock clock;
  auto p = build(NewBuilder("whole", 1000, {WholeEvent(), WithClock(clock)}));
  FakeSource src;
  for (int i = 0; i < 3; ++i) {
    auto ev = MessageEvent("");
    ev->EventFields = std::make_shared<EventFields>(FieldMap{{"payload", std::string(995, 'p')}});  // 7 + 995
    src.Push(std::move(ev));
  }
  Context ctx = outputCtx();
  ASSERT_TRUE(p->Next(ctx, src));
  ASSERT_FALSE(p->Next(ctx, src)) << "1002 bytes of fields spend a budget of 1000";
}

// Keeps one builder over its budget for `seconds` seconds, one event each.
void pressure(core::FakeClock& clock, Pipe& p, int seconds) {
  Context ctx = outputCtx();
  // The source makes events on demand and never runs dry; one event of 2000 bytes spends a whole
  // budget of 1000.
  FakeSource src([] { return MessageEvent(std::string(2000, 'x')); });
  for (int s = 0; s < seconds; ++s) {
    ASSERT_TRUE(p.Next(ctx, src));
    (void)p.Next(ctx, src);  // over budget: warn (and pause or empty)
    // Advancing last leaves the clock on an unspent second, so calls can follow one another and
    // the first pull of each second passes.
    clock.Advance(1s);
  }
}

TEST(ThruputTest, PauseWarningOncePerSixtyOneSeconds) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto p = build(NewBuilder("global", 1000, {WithClock(clock)}));
  // Warnings fall in seconds 0, 61 and 122. With 123 seconds the run just reaches the third; one
  // second less would give two.
  pressure(clock, *p, 123);  // seconds 0 to 122
  EXPECT_EQ(logs.Count("WARN", "pipeline is getting throttled - global - maximum thruput = 1000 bytes per second"), 3)
      << logs.Text();
}

TEST(ThruputTest, DropWarningHasItsOwnWindowAndSuffix) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto b = NewBuilder("global", 1000, {WithClock(clock)});
  auto paused = build(b);
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->ThruputExempt = true;
  auto readOn = build(b, conf);

  pressure(clock, *paused, 30);  // pause warning in second 0
  pressure(clock, *readOn, 40);  // seconds 30 to 69: drop warning in 30; the pause window is untouched
  pressure(clock, *paused, 2);   // seconds 70, 71: pause warning again in 70
  pressure(clock, *readOn, 30);  // seconds 72 to 101: drop warning in 91
  // The pause text is also the start of the drop text, so this count of 2 relies on Count matching
  // whole messages and not prefixes.
  EXPECT_EQ(logs.Count("WARN", "pipeline is getting throttled - global - maximum thruput = 1000 bytes per second"), 2)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN",
                       "pipeline is getting throttled - global - maximum thruput = 1000 bytes per second; dropping "
                       "the lines no thruput exemption matches"),
            2)
      << logs.Text();
}

TEST(ThruputTest, EightThreadsOnTwoPipesShareOneBudgetAndOneWarningPerWindow) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto b = NewBuilder("global", 1000, {WithClock(clock)});
  std::shared_ptr<Pipe> pipes[2] = {build(b), build(b)};
  constexpr int kThreads = 8, kSeconds = 130;
  std::atomic<int> passed{0};
  std::vector<int> perSecond;
  // The extra place is for the test's own thread, which starts and ends each second together with
  // the readers.
  std::barrier sync(kThreads + 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the other
    // captures outlive the threads.
    threads.emplace_back([&, t] {
      Context ctx = outputCtx();
      FakeSource src([] { return MessageEvent(std::string(100, 'x')); });
      for (int s = 0; s < kSeconds; ++s) {
        sync.arrive_and_wait();  // the second has begun
        while (true) {
          auto r = pipes[t % 2]->Next(ctx, src);
          if (!r) break;
          passed.fetch_add(1);
        }
        sync.arrive_and_wait();  // this thread is paused
      }
    });
  }
  // The first wait opens the second and the next one returns when every reader has been refused.
  // Until the following round the readers stand at the barrier, so reading the count and moving
  // the clock cannot race with a pull.
  for (int s = 0; s < kSeconds; ++s) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    perSecond.push_back(passed.exchange(0));
    clock.Advance(1s);
  }
  // Clearing the vector joins the threads, so the log is complete before it is counted.
  threads.clear();
  for (int s = 0; s < kSeconds; ++s) {
    // Eleven events spend the budget (the test is "greater than"); each
    // other reader may have one more in flight.
    EXPECT_GE(perSecond[s], 11) << s;
    // The eleventh event of 100 bytes still sees 1000 spent and takes it to 1100. The seven other
    // readers may have passed the test before that charge, so at most 18 get through.
    EXPECT_LE(perSecond[s], 11 + kThreads - 1) << s;
  }
  // The 130 seconds hold the windows starting at 0, 61 and 122. Eight readers run over budget in
  // each, yet only one may log.
  EXPECT_EQ(logs.Count("WARN", "pipeline is getting throttled - global - maximum thruput = 1000 bytes per second"), 3)
      << logs.Text();
}

TEST(ThruputTest, GaugeCountsLivePipesUntilClosed) {
  auto gauge = PipeGaugeFamily().WithLabels({"thruput"});
  int64_t before = gauge->Get().Value;
  auto p = build(NewBuilder("g", 10));
  EXPECT_EQ(gauge->Get().Value, before + 1);
  auto* closer = dynamic_cast<Closer*>(p.get());
  ASSERT_NE(closer, nullptr);
  EXPECT_TRUE(closer->Close());
  // Closing twice must succeed and give the gauge unit back only once; otherwise the value would
  // end below `before`.
  EXPECT_TRUE(closer->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::thruput
