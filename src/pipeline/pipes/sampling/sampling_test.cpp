/*
 * Checks the key hash directly and the sampling pipe from outside: a pipe is made by NewPipe or a
 * builder, pulls from a FakeSource, and the test looks at what Next hands back. The keyed tests
 * lean on one number, the hash of "abc" being 55 modulo 100, so a percent of 56 keeps that key and
 * 55 drops it. Their outcomes are therefore exact, while the test of random draws accepts a range.
 */
#include "pipeline/pipes/sampling/sampling.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::sampling {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::FakeSource;
using testutil::MessageEvent;

// The compile result is dereferenced without a check, so the pattern must be one that RE2 accepts.
core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

// gtest's ASSERT macros work only in functions returning void, so a failure is recorded with
// EXPECT and the caller gets null.
std::shared_ptr<Pipe> mustPipe(int64_t percent, core::regexpx::Regexp key) {
  auto p = NewPipe(percent, std::move(key));
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? *p : nullptr;
}

// Runs one message through a pipe; true when it kept its message.
bool kept(Pipe& p, std::string_view message) {
  FakeSource src;
  src.Push(MessageEvent(message));
  auto r = p.Next(Context{}, src);
  EXPECT_TRUE(r && *r);
  return !(*r)->Dropped();
}

TEST(SamplingTest, Fnv1OfAbc) {
  EXPECT_EQ(fnv1("abc"), 15626587013303479755ull);
  EXPECT_EQ(fnv1("abc") % 100, 55u);
  // With no bytes the loop never runs, and the hash is its starting value.
  EXPECT_EQ(fnv1(""), 14695981039346656037ull);
}

TEST(SamplingTest, PercentOutsideOneToNinetyNineIsRefused) {
  for (int64_t percent : {-1, 0, 100, 250}) {
    auto p = NewPipe(percent, core::regexpx::Regexp());
    ASSERT_FALSE(p) << percent;
    EXPECT_EQ(p.error().Message(), "sampling percent should be between 0 and 100");
    // The builder takes any percent without complaint; the range check sits in NewPipe, so a bad
    // value surfaces only at Build.
    auto built = NewBuilder(percent, re("x"))->Build();
    EXPECT_FALSE(built) << percent;
  }
  EXPECT_TRUE(NewPipe(1, core::regexpx::Regexp()));
  EXPECT_TRUE(NewPipe(99, core::regexpx::Regexp()));
}

TEST(SamplingTest, KeyedDecisionIsTheHashOfTheKey) {
  struct Case {
    int64_t percent;
    std::string message;
    bool kept;
  };
  const Case cases[] = {
      {56, "GET / user=abc took=5ms", true},    // 55 < 56
      {55, "GET / user=abc took=5ms", false},   // 55 is not below 55
      {10, "GET / user=abc other", false},      // same key, same fate at any line
      {1, "no user here at all", true},         // no match: always kept
  };
  for (const Case& c : cases) {
    // The percent is fixed when a pipe is made, so each case needs its own.
    auto p = mustPipe(c.percent, re(R"(user=(?P<key>\S+))"));
    EXPECT_EQ(kept(*p, c.message), c.kept) << c.percent << " " << c.message;
  }
}

TEST(SamplingTest, SampledAwayEventIsEmptiedMarkedAndKeepsItsAcknowledgement) {
  // At 55 percent the key "abc" is dropped, since 55 > 55 is false. The outcome does not depend on
  // a random draw, so the checks below can count on a dropped event.
  auto p = mustPipe(55, re(R"(user=(?P<key>\S+))"));
  int acked = 0;
  auto ev = MessageEvent("user=abc");
  ev->SetAckClosure([&] { ++acked; });
  ev->Metrics = {{"m", 1}};
  ev->IndexMetrics = {{"m", 2}};
  ev->MetricsIndex = true;
  ev->Annotations.Source = "s";
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{"f", std::string("v")}});
  FakeSource src;
  src.Push(std::move(ev));
  auto r = p->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  Event& out = **r;
  EXPECT_TRUE(out.Dropped());
  EXPECT_TRUE(out.Message.empty());
  EXPECT_TRUE(out.Metrics.empty());
  EXPECT_TRUE(out.IndexMetrics.empty());
  EXPECT_FALSE(out.MetricsIndex);
  // Drop clears the message and the metrics but leaves the annotations and fields in place.
  EXPECT_EQ(out.Annotations.Source, "s");
  EXPECT_TRUE(out.EventFields->V.contains("f"));
  ASSERT_TRUE(out.CanAck());
  out.Ack();
  EXPECT_EQ(acked, 1);
}

// The key groups are searched from the last to the first, and the first one found that took part
// is the key. For "a=abc" the optional second group has no position, so the first decides: 55 < 56
// keeps the line. For "a=bob,b=abc" the second group is "abc", and the line is kept although "bob"
// alone would be dropped.
TEST(SamplingTest, TwoKeyGroupsTheLastParticipatingOneWins) {
  // "abc" hashes to 55; "xyz" to something else: find the one that decides.
  auto p = mustPipe(56, re(R"(a=(?P<key>\w+)(?:,b=(?P<key>\w+))?)"));
  uint64_t other = fnv1("bob") % 100;
  ASSERT_GE(other, 56u) << "pick a second key that the percent drops";
  EXPECT_TRUE(kept(*p, "a=abc")) << "only the first group took part";
  EXPECT_FALSE(kept(*p, "a=abc,b=bob")) << "both took part: the second decides";
  EXPECT_TRUE(kept(*p, "a=bob,b=abc"));
}

TEST(SamplingTest, EmptyParticipatingKeyGroupIsTheKey) {
  // An empty key hashes to the offset basis (37 modulo 100).
  ASSERT_EQ(fnv1("") % 100, 37u);
  // 37 > 37 is false, so the line is dropped when the empty text is hashed. Taking an empty group
  // for an absent one would hash the whole match "id=;" instead.
  auto p = mustPipe(37, re(R"(id=(?P<key>\d*);)"));
  EXPECT_FALSE(kept(*p, "id=;")) << "the empty group took part and is the key";
}

TEST(SamplingTest, ExpressionWithoutKeyGroupWarnsAndSamplesByTheWholeMatch) {
  // The capture has to exist before the pipe is made, because the warning is logged in NewPipe.
  // The last count shows that pulling events does not log it again.
  testsupport::LogCapture logs;
  auto p = mustPipe(56, re(R"(abc|bob)"));
  EXPECT_EQ(logs.Count("WARN", "sampling regexp does not have a key submatch - abc|bob"), 1) << logs.Text();
  EXPECT_TRUE(kept(*p, "x abc y"));
  EXPECT_FALSE(kept(*p, "x bob y"));
  EXPECT_EQ(logs.Count("sampling regexp does not have a key submatch"), 1);
}

// At 1 percent without a key, an event that is not exempt survives a draw only once in a hundred,
// so fifty exempt events coming through show that no draw was applied to them.
TEST(SamplingTest, ExemptDroppedAndErrorsPassUntouched) {
  auto p = mustPipe(1, core::regexpx::Regexp());
  FakeSource src;
  auto exempt = MessageEvent("exempt");
  exempt->ThruputExempt = true;
  src.Push(std::move(exempt));
  auto dropped = MessageEvent("");
  dropped->Drop();
  dropped->Message = "still here";
  src.Push(std::move(dropped));
  src.PushError(ErrNoData);
  // FakeSource hands out queued errors before queued events, so the error comes first although it
  // was pushed last.
  auto err = p->Next(Context{}, src);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), ErrNoData));
  for (int i = 0; i < 50; ++i) {
    auto again = MessageEvent("exempt");
    again->ThruputExempt = true;
    FakeSource one;
    one.Push(std::move(again));
    auto r = p->Next(Context{}, one);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Message, "exempt");
    EXPECT_FALSE((*r)->Dropped());
  }
  (void)p->Next(Context{}, src);
  // The pull before this one took the exempt event off the queue, which leaves the dropped one.
  // Its text was put back after Drop, so a second Drop by the pipe would show as an empty message.
  auto d = p->Next(Context{}, src);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Message, "still here");
}

// The tolerance of 700 is about eight standard deviations, so a correct generator practically
// never fails here, while a percent off by two (800 events) most likely would.
TEST(SamplingTest, RandomDrawsKeepAboutThePercent) {
  auto p = mustPipe(25, core::regexpx::Regexp());
  FakeSource src([] { return MessageEvent("line"); });
  int keptCount = 0;
  constexpr int kN = 40000;
  for (int i = 0; i < kN; ++i) {
    auto r = p->Next(Context{}, src);
    ASSERT_TRUE(r && *r);
    if (!(*r)->Dropped()) ++keptCount;
  }
  // 25 % of 40000 with a standard deviation of about 87.
  EXPECT_NEAR(keptCount, kN / 4, 700);
}

TEST(SamplingTest, GaugeFromBuildToClose) {
  auto gauge = PipeGaugeFamily().WithLabels({"sampling"});
  // The gauge is shared by the whole process, so only the change against this reading is checked.
  int64_t before = gauge->Get().Value;
  auto p = NewBuilder(50, core::regexpx::Regexp())->Build();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "sampling");
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE(dynamic_cast<Closer*>(p->get())->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::sampling
