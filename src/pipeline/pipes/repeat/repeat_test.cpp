/*
 * Drives the repeat pipe with scripted lines and checks three things: which events come out and in
 * what order, the fields on a run's event, and which line numbers get acknowledged by which event.
 * The fixture tests feed a script and pull events one at a time, so each pull shows one decision
 * of the pipe. Plain tests then cover the validation messages, the workload's overrides and the
 * syslog refusal. The last two run a real pipeline, with an output that acknowledges on arrival,
 * to check the acknowledgement order over random input and what is left unacknowledged after
 * Close.
 */
#include "pipeline/pipes/repeat/repeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <variant>

#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline::pipes::repeat {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckLog;
using testing::ContextOn;
using testing::Script;

// Base of the event times. It is independent of the fake clock, so a test can move event time
// through push and wall time through Advance, each without the other.
const Time kT0 = *core::text::ParseRFC3339("2024-03-05T14:30:00Z");

// For assertions on which lines were acknowledged: the order in which one Ack reports the several
// lines it carries is not part of what is checked.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Call make before next or nextError, as pipe_ is null until then. clock_ must stay declared ahead
// of ctx_, whose initializer uses it.
class RepeatTest : public ::testing::Test {
 protected:
  void make(Config c = {}) { pipe_ = std::make_unique<pipe>(c); }
  std::unique_ptr<Event> next() {
    return testing::NextEvent(*pipe_, ctx_, src_);
  }
  std::optional<core::Error> nextError() {
    return testing::NextError(*pipe_, ctx_, src_);
  }
  // Lines are numbered from 1 in push order, and these numbers are what acks_.Acked() lists.
  int push(std::string_view msg, Time t = kT0) {
    src_.Push(acks_.Line(++n_, msg, t));
    return n_;
  }

  core::FakeClock clock_;
  Context ctx_ = ContextOn(clock_);
  AckLog acks_;
  Script src_;
  std::unique_ptr<pipe> pipe_;
  int n_ = 0;
};

TEST_F(RepeatTest, AAABCarriesTheAcknowledgementsOnTheRunsEvent) {
  make();
  // The counter outlives a single test, so only its growth is compared: four lines in and three
  // events out raise it by one.
  const int64_t lines = core::metrics::GetCounter("pipe_repeat_lines", "")->Get().Value;
  push("connection refused", kT0);
  push("connection refused", kT0 + 1s);
  push("connection refused", kT0 + 2500ms);
  push("something else", kT0 + 3s);
  auto a1 = next();
  EXPECT_EQ(a1->Message, "connection refused");
  a1->Ack();
  EXPECT_EQ(acks_.Acked(), std::vector<int>{1});
  auto b = next();
  EXPECT_EQ(b->Message, "something else");
  EXPECT_FALSE(b->CanAck());
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));  // the run stays open
  src_.whenEmpty = ErrExhausted;
  auto run = next();
  EXPECT_EQ(run->Message, "connection refused");
  EXPECT_EQ(run->Time, kT0 + 1s);
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_count"), "2");
  // The span runs from the run's own event, not from the line passed on first: 2500 ms - 1000 ms =
  // 1500 ms, cut to 1 whole second.
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_span"), "1");
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_offsets"), "<absent>");
  run->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(core::metrics::GetCounter("pipe_repeat_lines", "")->Get().Value, lines + 1);
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

TEST_F(RepeatTest, ARunOfOneGoesOutWithoutFields) {
  make();
  push("x", kT0);
  push("x", kT0 + 1s);
  src_.whenEmpty = ErrExhausted;
  EXPECT_EQ(next()->Message, "x");
  auto run = next();
  EXPECT_EQ(run->Message, "x");
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_count"), "<absent>");
  run->Ack();
  EXPECT_EQ(acks_.Acked(), std::vector<int>{2});
}

TEST_F(RepeatTest, MaxCountTwoSendsPairs) {
  Config c;
  c.MaxCount = 2;
  make(c);
  for (int i = 0; i < 5; ++i) push("x", kT0 + i * 100ms);
  EXPECT_FALSE(next()->EventFields);
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_repeat_count"), "2");
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_repeat_count"), "2");
}

TEST_F(RepeatTest, OffsetsAndAnEarlierLine) {
  Config c;
  c.Offsets = true;
  make(c);
  push("x", kT0);
  push("x", kT0 + 1s);  // opens the run
  push("x", kT0 + 1s + 250ms);
  push("x", kT0 + 1s + 1250ms);
  push("x", kT0 + 1s - 30ms);
  src_.whenEmpty = ErrExhausted;
  next();
  auto run = next();
  // Milliseconds relative to the run's event, in arrival order. The opening line gives 0, and a
  // line with an earlier time gives a negative offset; the span is then latest minus earliest,
  // 1250 - (-30).
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_offsets"), "0,250,1250,-30");
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_count"), "4");
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_span"), "1");  // 1280 ms
}

// The run covers 300, 600 and 900 ms, a span of 600 ms. The field is still written, as "0".
TEST_F(RepeatTest, ASpanWithinOneSecondIsZero) {
  make();
  for (int i = 0; i < 4; ++i) push("x", kT0 + i * 300ms);
  src_.whenEmpty = ErrExhausted;
  next();
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_repeat_span"), "0");
}

// y lies 5 minutes on, past the default 60 s window, so reading it closes the run. The run's event
// comes out first and y waits for the following call, which keeps the order of reading.
TEST_F(RepeatTest, AnEventTimeJumpClosesTheOldestRunFirst) {
  make();
  push("x", kT0);
  push("x", kT0 + 1s);
  push("y", kT0 + 5min);
  EXPECT_EQ(next()->Message, "x");
  auto run = next();
  EXPECT_EQ(run->Message, "x");
  EXPECT_EQ(run->Time, kT0 + 1s);
  EXPECT_EQ(next()->Message, "y");
}

TEST_F(RepeatTest, ARunClosesByWallAge) {
  make();
  push("x", kT0);
  push("x", kT0);
  next();
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  // The window is inclusive: at exactly 60 s of wall time the run stays open, and one nanosecond
  // more closes it. Both lines have the same event time, so only the clock can be the cause.
  clock_.Advance(60s);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  clock_.Advance(1ns);
  EXPECT_EQ(next()->Message, "x");
}

TEST_F(RepeatTest, ReleasesByTheSourceError) {
  make();
  for (const char* m : {"a", "a", "b", "b"}) push(m, kT0);
  EXPECT_EQ(next()->Message, "a");
  EXPECT_EQ(next()->Message, "b");  // without its acknowledgement
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  src_.whenEmpty = ErrOtherStream;
  // Closing alone does not release runs. With ErrOtherStream the error is passed through and both
  // runs stay held; they go out once the source reports ErrNoData while Closing is set.
  ctx_.Closing = true;
  EXPECT_TRUE(core::Is(*nextError(), ErrOtherStream));
  src_.whenEmpty = ErrNoData;
  // Closing: one run per call, oldest first.
  auto first = next();
  auto second = next();
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  EXPECT_EQ(first->Message, "a");
  EXPECT_EQ(second->Message, "b");
  first->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{2, 3}));  // b's first line rode with a's run
  second->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{2, 3, 4}));
}

TEST_F(RepeatTest, ANewerRunClosingHandsItsAcknowledgementsToTheOlder) {
  Config c;
  c.MaxCount = 2;
  make(c);
  for (const char* m : {"a", "a", "b", "b", "b"}) push(m, kT0);
  src_.whenEmpty = ErrExhausted;
  EXPECT_EQ(next()->Message, "a");
  auto b1 = next();
  EXPECT_FALSE(b1->CanAck());
  auto bRun = next();
  EXPECT_EQ(testing::FieldText(*bRun, "quorvand_repeat_count"), "2");
  EXPECT_FALSE(bRun->CanAck());
  auto aRun = next();
  EXPECT_EQ(aRun->Message, "a");
  aRun->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{2, 3, 4, 5}));
}

struct OwnFieldCase {
  std::string name;
  std::string field;
  // Puts the field in BaseFields instead of EventFields; the pipe has to look in both.
  bool base;
};

class OwnFields : public RepeatTest, public ::testing::WithParamInterface<OwnFieldCase> {};

// Identical lines that already have a count field must not be counted again. Each of the three
// comes out with its own acknowledgement, whereas a run would have held back the second.
TEST_P(OwnFields, PassUncounted) {
  make();
  for (int i = 0; i < 3; ++i) {
    auto ev = acks_.Line(++n_, "same", kT0);
    auto set = std::make_shared<EventFields>(FieldMap{{GetParam().field, std::string("5")}});
    (GetParam().base ? ev->BaseFields : ev->EventFields) = set;
    src_.Push(std::move(ev));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next()->CanAck());
}

INSTANTIATE_TEST_SUITE_P(Fields, OwnFields,
                         ::testing::Values(OwnFieldCase{"RepeatCount", "quorvand_repeat_count", false},
                                           OwnFieldCase{"DottedRepeatCount", "quorvand.repeat.count", false},
                                           OwnFieldCase{"FoldCount", "quorvand_fold_count", false},
                                           OwnFieldCase{"DottedFoldCountInBase", "quorvand.fold.count", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RepeatTest, AnEmptyLineWhileARunIsOpenIsConsumed) {
  make();
  push("x", kT0);
  push("x", kT0);
  push("", kT0);
  auto dropped = acks_.Line(++n_, "z", kT0);
  dropped->Drop();
  src_.Push(std::move(dropped));
  src_.whenEmpty = ErrExhausted;
  next();
  auto run = next();
  EXPECT_EQ(run->Message, "x");
  run->Ack();
  EXPECT_EQ(sorted(acks_.Acked()), (std::vector<int>{2, 3, 4}));
}

// Remembering b needs a's place. Forgetting a closes its run, and that event has to leave before
// b, which was read later.
TEST_F(RepeatTest, MaxKeysOnePassesTheEvictedRunsEventFirst) {
  Config c;
  c.MaxKeys = 1;
  make(c);
  push("a", kT0);
  push("a", kT0);
  push("b", kT0);
  EXPECT_EQ(next()->Message, "a");
  auto run = next();
  EXPECT_EQ(run->Message, "a");
  EXPECT_EQ(next()->Message, "b");
}

TEST_F(RepeatTest, OneSourcesAcknowledgementsShareOneSlot) {
  make();
  for (int i = 0; i < 5; ++i) {
    auto ev = acks_.Line(++n_, "x", kT0);
    ev->AckID = "file-a";
    src_.Push(std::move(ev));
  }
  src_.whenEmpty = ErrExhausted;
  next()->Ack();
  auto run = next();
  EXPECT_EQ(testing::FieldText(*run, "quorvand_repeat_count"), "4");
  run->Ack();
  // The later position of the source stands for the earlier ones.
  EXPECT_EQ(acks_.Acked(), (std::vector<int>{1, 5}));
}

TEST_F(RepeatTest, CloseAcknowledgesNothingHeld) {
  make();
  push("x", kT0);
  push("x", kT0);
  push("x", kT0);
  next();
  ASSERT_TRUE(pipe_->Close());
  EXPECT_TRUE(acks_.Acked().empty());
}

// ---- settings ------------------------------------------------------------------------

struct ValidateCase {
  std::string name;
  Config conf;
  // Empty when the settings are to be accepted.
  std::string error;
};

Config conf(core::Duration span, int64_t keys, int64_t count, int64_t bytes) {
  Config c;
  c.MaxSpan = span;
  c.MaxKeys = keys;
  c.MaxCount = count;
  c.MaxBytes = bytes;
  return c;
}

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, Rules) {
  auto r = GetParam().conf.Validate();
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().Message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), GetParam().error);
  }
}

// Zeros stand for the defaults and pass, and the limits themselves are allowed. "All" fixes that
// violations are gathered, not cut off at the first, in the order span, keys, count, bytes.
INSTANTIATE_TEST_SUITE_P(
    Settings, Validate,
    ::testing::Values(ValidateCase{"Defaults", conf(0s, 0, 0, 0), ""},
                      ValidateCase{"Bounds", conf(10min, 1, 2, 4096), ""},
                      ValidateCase{"Span15m", conf(15min, 0, 0, 0), "repeat hold 15m0s is outside 0 to 10m0s"},
                      ValidateCase{"NegativeSpan", conf(-1s, 0, 0, 0), "repeat hold -1s is outside 0 to 10m0s"},
                      ValidateCase{"NegativeKeys", conf(0s, -1, 0, 0), "repeat max keys -1 is negative"},
                      ValidateCase{"CountOne", conf(0s, 0, 1, 0), "repeat max count 1 is under 2"},
                      ValidateCase{"Bytes1024", conf(0s, 0, 0, 1024), "repeat max bytes 1024 is under 4096"},
                      ValidateCase{"All", conf(15min, -1, 1, 1024),
                                   "repeat hold 15m0s is outside 0 to 10m0s\nrepeat max keys -1 is negative\nrepeat "
                                   "max count 1 is under 2\nrepeat max bytes 1024 is under 4096"}),
    [](const auto& info) { return info.param.name; });

TEST(RepeatSettings, TheWorkloadSpanAppliesWithinTenMinutes) {
  Settings s;
  s.Enabled = true;
  s.MaxSpan = 90s;
  DefinitionRepeat def;
  def.MaxSpan = std::make_shared<const core::Duration>(20min);
  // 20 minutes is out of range, so the workload's span is ignored rather than clamped and the 90 s
  // remain.
  EXPECT_EQ(s.For(&def).MaxSpan, 90s);
  def.MaxSpan = std::make_shared<const core::Duration>(5min);
  EXPECT_EQ(s.For(&def).MaxSpan, 5min);
  def.Offsets = std::make_shared<const bool>(true);
  EXPECT_TRUE(s.For(&def).Offsets);
  def.Enabled = std::make_shared<const bool>(false);
  EXPECT_EQ(s.Builder(&def, {}, "splunk").first, nullptr);
  auto [builder, reason] = s.Builder(nullptr, {}, "splunk");
  ASSERT_NE(builder, nullptr);
  auto p = builder->Build();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "repeat");
}

TEST(RepeatSettings, SyslogRefusalAndFormats) {
  Settings s;
  s.Enabled = true;
  EXPECT_EQ(s.Builder(nullptr, {"{{message}}"}, "syslog").second,
            "the syslog format \"{{message}}\" does not name {{quorvand_repeat_count}}: a run's event would go out as "
            "one line");
  EXPECT_NE(s.Builder(nullptr, {"{{message}} ({{quorvand.repeat.count::default(1)}})"}, "syslog").first, nullptr);
  EXPECT_NE(s.Builder(nullptr, {"{{message}}"}, "splunk").first, nullptr);
  // The separator is global state, so it is set back to "_" right after the one call that needs
  // it. The reason must name the field as it is spelled under the current separator.
  ASSERT_TRUE(SetFieldsSeparator("."));
  const std::string dotted = s.Builder(nullptr, {"{{message}}"}, "syslog::x").second;
  SetFieldsSeparator("_");
  EXPECT_NE(dotted.find("{{quorvand.repeat.count}}"), std::string::npos) << dotted;

  std::map<std::string, DefinitionOverridePattern> overrides;
  overrides["b"].Source = std::make_shared<const std::string>("src-b");
  overrides["a"].Source = std::make_shared<const std::string>("src-a");
  overrides["c"].Source = std::make_shared<const std::string>("");
  overrides["d"];
  // Ordered by pattern name, not by insertion; the empty Source of "c" and the unset one of "d"
  // are left out.
  EXPECT_EQ(Formats("{{message}}", overrides), (std::vector<std::string>{"{{message}}", "src-a", "src-b"}));
}

// ---- a property over random line sequences, through a real pipeline --------------

// An output that acknowledges each event as it arrives and checks that the
// lines acknowledged so far are always a prefix of the lines read.
class PrefixOutput : public Output {
 public:
  explicit PrefixOutput(AckLog& acks) : acks_(acks) {}
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "prefix"; }
  // Acknowledges first, then compares the sorted log with 1, 2, 3 and so on. A gap such as 1, 2, 4
  // fails at the third place, and so does a duplicate such as 1, 2, 2.
  void Publish(const Context&, std::unique_ptr<Event> ev) override {
    ev->Ack();
    auto acked = sorted(acks_.Acked());
    for (size_t k = 0; k < acked.size(); ++k) {
      if (acked[k] != static_cast<int>(k) + 1) ++violations;
    }
    ++published;
  }
  std::atomic<int> published{0};
  std::atomic<int> violations{0};

 private:
  AckLog& acks_;
};

TEST(RepeatProperty, EveryLineIsAcknowledgedOnceAndNeverAheadOfAHeldOne) {
  // The fixed seed makes each execution use the same sequences, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    core::FakeClock clock;
    AckLog acks;
    auto in = std::make_shared<fakes::FakeInput>();
    in->whenEmpty = ErrExhausted;
    const int lines = 200;
    Time t = kT0;
    const std::vector<std::string> words = {"alpha", "beta", "gamma", std::string(600, 'l'), "delta"};
    for (int i = 1; i <= lines; ++i) {
      // Of the 20 values, 0 jumps 5 minutes ahead, past the default window, 1 gives an empty
      // message and 2 a dropped line; the rest are ordinary lines.
      const int kind = static_cast<int>(rng() % 20);
      if (kind == 0) t += 5min;  // a time jump
      t += std::chrono::milliseconds(rng() % 400);
      std::string msg = kind == 1 ? "" : words[rng() % words.size()];
      auto ev = acks.Line(i, msg, t);
      if (kind == 2) ev->Drop();
      in->Push(std::move(ev));
    }
    Config c;
    // The smallest budget Validate accepts, together with 1 to 4 keys for five different words,
    // forces keys out while runs are open.
    c.MaxBytes = 4096;
    c.MaxKeys = 1 + static_cast<int64_t>(rng() % 4);
    c.Offsets = round % 2 == 0;
    auto out = std::make_shared<PrefixOutput>(acks);
    auto p = PipelineBuilder("repeat").SetInput(in).AddPipeBuilder(NewBuilder(c)).SetOutput(out).WithClock(clock).Build();
    ASSERT_TRUE(p);
    auto drain = std::async(std::launch::async, [&] { return (*p)->DrainAndClose(); });
    ASSERT_TRUE(fakes::Drive(clock, [&] { return drain.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(drain.get());
    auto acked = acks.Acked();
    // Both checks are needed: the size alone would miss one line lost and another acknowledged
    // twice, which the set reveals.
    EXPECT_EQ(static_cast<int>(acked.size()), lines) << "round " << round;
    EXPECT_EQ(static_cast<int>(std::set<int>(acked.begin(), acked.end()).size()), lines) << "round " << round;
    EXPECT_EQ(out->violations.load(), 0) << "round " << round;
  }
}

TEST(RepeatProperty, ClosingAPipeThatHoldsRunsAcknowledgesNoneOfTheirLines) {
  core::FakeClock clock;
  AckLog acks;
  auto in = std::make_shared<fakes::FakeInput>();
  for (int i = 1; i <= 4; ++i) in->Push(acks.Line(i, "same line", kT0));
  auto out = std::make_shared<PrefixOutput>(acks);
  auto p = PipelineBuilder("repeat").SetInput(in).AddPipeBuilder(NewBuilder(Config{})).SetOutput(out).WithClock(clock).Build();
  ASSERT_TRUE(p);
  ASSERT_TRUE(fakes::Eventually([&] { return out->published.load() == 1 && in->Calls() >= 5; }));
  ASSERT_TRUE((*p)->Close());
  EXPECT_EQ(acks.Acked(), std::vector<int>{1});
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::repeat
