/*
 * Tests the fold pipe alone, its settings, and its place in a running pipeline. The fixture
 * scripts a source, a fake clock and an acknowledgement log; tests push stamped lines, pull them
 * back through the pipe and look at which were dropped and what the summaries carry. Event time
 * comes from the stamps and wall time from the fake clock, so the minute change and the quiet rule
 * can be driven apart. Setting src_.whenEmpty chooses the error the pipe meets when the script
 * runs out, and ErrExhausted is the usual way to force the summaries out.
 */
#include "pipeline/pipes/fold/fold.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline::pipes::fold {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckLog;
using testing::ContextOn;
using testing::Script;

// Falls exactly on a minute, so offsets from 0 s to just under 60 s share one counting minute.
const Time kT0 = *core::text::ParseRFC3339("2024-03-05T14:30:00Z");

// Counters are shared by the whole process, so tests compare with a value read beforehand instead
// of expecting an absolute one.
int64_t counter(const char* name) { return core::metrics::GetCounter(name, "")->Get().Value; }

// The other settings stay at zero or null and take their defaults in the pipe's constructor.
Config perMinute(int64_t n) {
  Config c;
  c.MaxPerMinute = n;
  return c;
}

class FoldTest : public ::testing::Test {
 protected:
  // Not done in SetUp because each test picks its own settings; it has to run before next() or
  // feed().
  void make(Config c = {}) { pipe_ = std::make_unique<pipe>(std::move(c)); }
  // Next, expecting an event.
  std::unique_ptr<Event> next() {
    return testing::NextEvent(*pipe_, ctx_, src_);
  }
  std::optional<core::Error> nextError() {
    return testing::NextError(*pipe_, ctx_, src_);
  }
  void push(std::string_view msg, Time t) { src_.Push(acks_.Line(++n_, msg, t)); }
  // Pushes `n` lines "<prefix> <i> <suffix>" stamped from `t` on, 100 ms
  // apart, pulls them and returns how many came back dropped.
  int feed(int n, std::string_view prefix, std::string_view suffix, Time t = kT0) {
    // All lines are queued before the first is pulled, and 70 of them span 6.9 s, so a batch
    // starting early in a minute stays inside it.
    for (int i = 0; i < n; ++i) push(fmt::format("{} {} {}", prefix, i, suffix), t + i * 100ms);
    int dropped = 0;
    // Pulls exactly n events, so a summary coming out in between would be taken for a line.
    // Batches must therefore not close a minute that has folded something.
    for (int i = 0; i < n; ++i) {
      auto ev = next();
      if (ev->Dropped()) {
        ++dropped;
        EXPECT_TRUE(ev->Message.empty());
      }
    }
    return dropped;
  }

  core::FakeClock clock_;
  Context ctx_ = ContextOn(clock_);
  AckLog acks_;
  Script src_;
  std::unique_ptr<pipe> pipe_;
  int n_ = 0;
};

// Runs the default cap of 60 from first line to summary. The stamps are 500 ms apart and end at
// 49.5 s, so all hundred lines fall in one minute.
TEST_F(FoldTest, AHundredLinesOfOnePatternPassSixtyAndSummariseForty) {
  make();
  const int64_t lines = counter("pipe_fold_lines"), summaries = counter("pipe_fold_summaries");
  int64_t foldedBytes = 0;
  std::vector<std::string> msgs;
  for (int i = 0; i < 100; ++i) {
    msgs.push_back(fmt::format("request id={} done in {}ms", 1000 + i, i));
    push(msgs.back(), kT0 + i * 500ms);
    // Indexes start at zero, so index 60 is the 61st line and the first to be folded.
    if (i >= 60) foldedBytes += static_cast<int64_t>(msgs.back().size());
  }
  for (int i = 0; i < 100; ++i) {
    auto ev = next();
    if (i < 60) {
      EXPECT_FALSE(ev->Dropped()) << i;
      EXPECT_EQ(ev->Message, msgs[i]);
    } else {
      EXPECT_TRUE(ev->Dropped()) << i;
      EXPECT_TRUE(ev->Message.empty());
    }
  }
  EXPECT_EQ(counter("pipe_fold_lines"), lines + 40);
  // Its minute differs from the open one, so the pipe parks it and returns the summary first.
  push("the next minute", kT0 + 60s);
  auto summary = next();
  EXPECT_EQ(summary->Message, msgs[60]);
  EXPECT_EQ(summary->Time, kT0 + 30s);
  EXPECT_EQ(testing::FieldText(*summary, "quorvand_fold_count"), "40");
  EXPECT_EQ(testing::FieldText(*summary, "quorvand_fold_bytes"), std::to_string(foldedBytes));
  // The folded line itself still carries the acknowledgement; a second one on the summary would
  // count it twice.
  EXPECT_FALSE(summary->CanAck());
  EXPECT_TRUE(summary->AckID.empty());
  EXPECT_EQ(counter("pipe_fold_summaries"), summaries + 1);
  auto after = next();
  EXPECT_EQ(after->Message, "the next minute");
}

TEST_F(FoldTest, TheSummaryCopiesTheExampleAndJoinsItsStream) {
  make(perMinute(1));
  auto base = std::make_shared<EventFields>(FieldMap{{"host_field", std::string("h")}});
  for (int i = 0; i < 2; ++i) {
    auto ev = acks_.Line(++n_, fmt::format("line {}", i), kT0);
    ev->BaseFields = base;
    ev->EventFields = std::make_shared<EventFields>(FieldMap{{"k", std::string("v")}});
    ev->Annotations.Source = "src";
    ev->Annotations.Index = "idx";
    ev->Emitter = "em";
    ev->Writer = "wr";
    ev->SetAckStream("stderr");
    src_.Push(std::move(ev));
  }
  src_.whenEmpty = ErrExhausted;
  EXPECT_FALSE(next()->Dropped());
  EXPECT_TRUE(next()->Dropped());
  auto s = next();
  EXPECT_EQ(s->Message, "line 1");
  // Compares the pointers, which shows that both lines and the summary use one base field set.
  EXPECT_EQ(s->BaseFields, base);  // shared, not copied
  EXPECT_EQ(testing::FieldText(*s, "k"), "v");
  EXPECT_EQ(s->Annotations.Source, "src");
  EXPECT_EQ(s->Annotations.Index, "idx");
  EXPECT_EQ(s->Emitter, "em");
  EXPECT_EQ(s->Writer, "wr");
  EXPECT_EQ(testing::FieldText(*s, "quorvand_fold_count"), "1");
  EXPECT_EQ(s->AckStream(), "stderr");
  EXPECT_FALSE(s->CanAck());
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

// With the default cap of 60, a batch of 70 leaves 10 lines to fold, so dropped is 10 when the
// word is not protected and 0 when it is.
struct KeepCase {
  std::string name;
  std::string keep;  // empty: the default
  std::string word;
  int dropped;  // of 70 lines "task <i> <word>"
};

class Keep : public FoldTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(Keep, ProtectsLinesOverTheCap) {
  const auto& c = GetParam();
  Config conf;
  // Left null for an empty string, which makes the constructor fall back to the default
  // expression.
  if (!c.keep.empty()) conf.Keep = *core::regexpx::Compile(c.keep);
  make(conf);
  EXPECT_EQ(feed(70, "task", c.word), c.dropped);
}

// A configured expression replaces the default instead of adding to it: under "(?i)special" the
// ERROR lines fold like others.
INSTANTIATE_TEST_SUITE_P(Lines, Keep,
                         ::testing::Values(KeepCase{"Plain", "", "done", 10}, KeepCase{"ERROR", "", "ERROR", 0},
                                           KeepCase{"Exception", "", "Exception", 0},
                                           KeepCase{"FATAL", "", "FATAL", 0}, KeepCase{"panic", "", "panic", 0},
                                           KeepCase{"AnyCase", "", "eRrOr", 0},
                                           KeepCase{"ConfiguredOnlyProtectsItsOwn", "(?i)special", "ERROR", 10},
                                           KeepCase{"ConfiguredMatch", "(?i)special", "SPECIAL", 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FoldTest, ALineOfAnEarlierMinuteAlsoClosesTheMinute) {
  make(perMinute(1));
  EXPECT_EQ(feed(3, "job", "ran", kT0 + 60s), 2);
  push("late line", kT0 + 10s);
  auto s = next();
  EXPECT_EQ(testing::FieldText(*s, "quorvand_fold_count"), "2");
  EXPECT_EQ(next()->Message, "late line");
}

// Ten lines stay under the cap, so the change of minute takes the short path: the state is reset
// and the new line comes back from the same call, without being parked.
TEST_F(FoldTest, AMinuteWithNothingFoldedClosesWithoutASummary) {
  make();
  EXPECT_EQ(feed(10, "job", "ran"), 0);
  push("next minute", kT0 + 61s);
  EXPECT_EQ(next()->Message, "next minute");
  src_.whenEmpty = ErrExhausted;
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

// One way of making a line that the pipe must pass without counting; mark is applied after the
// line is built and before it is pushed.
struct UncountedCase {
  std::string name;
  std::function<void(Event&)> mark;
};

class Uncounted : public FoldTest, public ::testing::WithParamInterface<UncountedCase> {};

TEST_P(Uncounted, LinesPassUncounted) {
  // A cap of one makes a miscount visible at once, because the second line would already fold.
  make(perMinute(1));
  for (int i = 0; i < 5; ++i) {
    auto ev = acks_.Line(++n_, fmt::format("same {}", i), kT0);
    GetParam().mark(*ev);
    src_.Push(std::move(ev));
  }
  const int64_t folded = counter("pipe_fold_lines");
  // Had they been counted, lines two to five would fold and a summary
  // would come before the exhaustion.
  for (int i = 0; i < 5; ++i) next();
  src_.whenEmpty = ErrExhausted;
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
  EXPECT_EQ(counter("pipe_fold_lines"), folded);
}

// Puts the named field in the base set or the event's own set, as the pipe looks through both.
auto withField(std::string name, bool base) {
  return [name, base](Event& ev) {
    auto set = std::make_shared<EventFields>(FieldMap{{name, std::string("3")}});
    (base ? ev.BaseFields : ev.EventFields) = set;
  };
}

// The dotted names are used while the separator is the underscore, so these cases show that both
// spellings are recognised whatever the current setting.
INSTANTIATE_TEST_SUITE_P(
    Lines, Uncounted,
    ::testing::Values(UncountedCase{"Dropped", [](Event& ev) { ev.Drop(); }},
                      UncountedCase{"Empty", [](Event& ev) { ev.Message.clear(); }},
                      UncountedCase{"Exempt", [](Event& ev) { ev.ThruputExempt = true; }},
                      UncountedCase{"CountField", withField("quorvand_fold_count", false)},
                      UncountedCase{"DottedCountField", withField("quorvand.fold.count", false)},
                      UncountedCase{"BytesField", withField("quorvand_fold_bytes", false)},
                      UncountedCase{"DottedBytesFieldInBase", withField("quorvand.fold.bytes", true)}),
    [](const auto& info) { return info.param.name; });

// Uses the smallest budget allowed, 4096 bytes, and fills it step by step: an oversized key, one
// group that folds, then groups until no more fit.
TEST_F(FoldTest, TheBudgetBoundsKeysAndGroups) {
  Config conf;
  conf.MaxBytes = 4096;
  make(conf);
  // A key over a quarter of the budget is never counted.
  for (int i = 0; i < 70; ++i) {
    // The writer is part of the key, so 1100 bytes of it exceed the limit of 4096 / 4 = 1024
    // although the message is short.
    auto ev = acks_.Line(++n_, "long writer line", kT0);
    ev->Writer = std::string(1100, 'w');
    src_.Push(std::move(ev));
  }
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(next()->Dropped());
  // Group A folds first: key 13 + 96 and its summary 7 + 256.
  EXPECT_EQ(feed(61, "grp", "aaa"), 1);
  // 34 more groups of 109 bytes fit (372 + 34 * 109 = 4078); the next does
  // not, and its lines pass unfolded.
  const std::string letters = "ghijklmnopqrstuvwxyz";
  int groups = 0;
  for (char a : letters) {
    for (char b : letters) {
      // Leaves the inner loop only, but groups stays at 34, so the remaining outer rounds stop at
      // once. The first letter gives 20 groups and the second 14.
      if (groups == 34) break;
      push(fmt::format("grp {}{}{}", a, b, 'q'), kT0);
      EXPECT_FALSE(next()->Dropped());
      ++groups;
    }
  }
  // Their group can't be charged, so the lines return before any count is kept and the cap is
  // never reached.
  EXPECT_EQ(feed(70, "late", "zzz"), 0);
  // The group that folded keeps folding.
  EXPECT_EQ(feed(1, "grp", "aaa"), 1);
}

// Two groups fold in one minute: 5 - 2 = 3 lines of the first and 4 - 2 = 2 of the second. The
// summaries follow the order in which the groups first folded.
TEST_F(FoldTest, SummariesComeOutBeforeTheExhaustionError) {
  make(perMinute(2));
  EXPECT_EQ(feed(5, "a", "x"), 3);
  EXPECT_EQ(feed(4, "b", "y"), 2);
  src_.whenEmpty = ErrExhausted;
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_fold_count"), "3");
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_fold_count"), "2");
  // The error comes last because the pipe asks the source again once its queue is empty and no
  // minute is open.
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

// An unrelated error is passed on before any time is compared, so even an hour of silence does not
// close the minute.
TEST_F(FoldTest, OtherErrorsLeaveTheMinuteOpen) {
  make(perMinute(1));
  EXPECT_EQ(feed(2, "a", "x"), 1);
  const core::Error boom = core::Error::Sentinel("boom");
  src_.whenEmpty = boom;
  clock_.Advance(1h);
  EXPECT_TRUE(core::Is(*nextError(), boom));
  ctx_.Closing = true;
  src_.whenEmpty = ErrNoData;
  // The same group is still held after the failure, so its count comes out once the source reports
  // no data.
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_fold_count"), "1");
}

// The last line is stamped 5.9 s into the minute, so the quiet rule would need more than 54.1 + 5
// = 59.1 s; three seconds are far from it.
TEST_F(FoldTest, AShortPauseDoesNotCloseTheMinute) {
  make();
  EXPECT_EQ(feed(50, "req", "ok", kT0 + 1s), 0);
  clock_.Advance(3s);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  // The count goes on across the pause: 50 lines have passed already, 10 more reach the cap of 60,
  // and the other 40 fold.
  EXPECT_EQ(feed(50, "req", "ok", kT0 + 10s), 40);
  src_.whenEmpty = ErrExhausted;
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_fold_count"), "40");
}

// Checks the limit to the nanosecond. The last line leaves 40 s of its minute, plus 5 s of slack,
// and the comparison is strict: exactly 45 s still reports no data, 1 ns more closes.
TEST_F(FoldTest, AQuietSourceClosesTheMinuteAfterTheRestOfItPlusFiveSeconds) {
  make(perMinute(1));
  push("line 1", kT0 + 5s);
  push("line 2", kT0 + 20s);  // the last line, stamped 20 s into the minute
  EXPECT_FALSE(next()->Dropped());
  // Separates the reading times of the two lines, so the 45 s have to be measured from the second
  // one.
  clock_.Advance(2s);
  EXPECT_TRUE(next()->Dropped());  // read now
  clock_.Advance(45s);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  clock_.Advance(1ns);
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_fold_count"), "1");
}

// Closing alone does not release the minute on ErrOtherStream, but enough silence does. The last
// line is stamped 100 ms into the minute, so the limit is 59.9 + 5 = 64.9 s, and 70 s is past it.
TEST_F(FoldTest, OtherStreamIsNoDataForTheQuietRuleOnly) {
  make(perMinute(1));
  EXPECT_EQ(feed(2, "a", "x"), 1);
  src_.whenEmpty = ErrOtherStream;
  ctx_.Closing = true;
  EXPECT_TRUE(core::Is(*nextError(), ErrOtherStream));
  clock_.Advance(70s);
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_fold_count"), "1");
}

TEST_F(FoldTest, DottedSeparatorNamesTheFieldsDotted) {
  // Must come before make(), because the pipe takes its field names in the constructor.
  ASSERT_TRUE(SetFieldsSeparator("."));
  make(perMinute(1));
  EXPECT_EQ(feed(2, "a", "x"), 1);
  src_.whenEmpty = ErrExhausted;
  auto s = next();
  // The separator belongs to the process, so it is put back before the checks to keep other tests
  // unaffected.
  SetFieldsSeparator("_");
  EXPECT_EQ(testing::FieldText(*s, "quorvand.fold.count"), "1");
  // The folded line is "a 1 x", five bytes long.
  EXPECT_EQ(testing::FieldText(*s, "quorvand.fold.bytes"), "5");
}

// ---- settings ----------------------------------------------------------------

struct BuilderCase {
  std::string name;
  Settings settings;
  std::string outputType;
  std::vector<std::string> formats;
  bool builds;
  std::string reason;
};

// Zero for either number means the pipe's default, so a plain enabled() is a valid configuration.
Settings enabled(int64_t maxBytes = 0, int64_t perMinute = 0) {
  Settings s;
  s.Enabled = true;
  s.MaxBytes = maxBytes;
  s.MaxPerMinute = perMinute;
  return s;
}

class Builders : public ::testing::TestWithParam<BuilderCase> {};

// A missing builder has two meanings, told apart by the reason: empty when folding is off, filled
// when the output or the settings rule it out.
TEST_P(Builders, BuildOrGiveTheReason) {
  const auto& c = GetParam();
  auto [builder, reason] = c.settings.Builder(nullptr, c.outputType, c.formats);
  EXPECT_EQ(builder != nullptr, c.builds);
  EXPECT_EQ(reason, c.reason);
  if (builder) {
    auto p = builder->Build();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "fold");
    // The cast to a reference throws if the built pipe is not a Closer, so this checks the
    // interface as well as the call.
    ASSERT_TRUE(dynamic_cast<Closer&>(**p).Close());
  }
}

// An output type counts as syslog by its prefix, as "syslog::x" shows, and the first format
// without the count gives the reason. When both numbers are bad, the messages are joined by a
// newline, maximum per minute first.
INSTANTIATE_TEST_SUITE_P(
    Settings, Builders,
    ::testing::Values(
        BuilderCase{"Disabled", Settings{}, "splunk", {}, false, ""},
        BuilderCase{"Enabled", enabled(), "splunk", {}, true, ""},
        BuilderCase{"NonSyslogNeverRefused", enabled(), "elasticsearch", {"{{message}}"}, true, ""},
        BuilderCase{"SyslogWithoutTheCount",
                    enabled(),
                    "syslog",
                    {"{{message}}"},
                    false,
                    "the syslog format \"{{message}}\" does not name {{quorvand_fold_count}}: a summary would go out "
                    "as its example line"},
        BuilderCase{"SyslogNamesTheCount", enabled(), "syslog", {"{{message}} x{{quorvand_fold_count}}"}, true, ""},
        BuilderCase{"SyslogDottedWithFunctions", enabled(), "syslog",
                    {"{{message}} {{quorvand.fold.count::replace(a,b)::default(0)}}"}, true, ""},
        BuilderCase{"SyslogFirstBadFormatGivesTheReason",
                    enabled(),
                    "syslog::x",
                    {"{{quorvand_fold_count}}", "plain"},
                    false,
                    "the syslog format \"plain\" does not name {{quorvand_fold_count}}: a summary would go out as its "
                    "example line"},
        BuilderCase{"MaxBytesUnder4096", enabled(1000), "splunk", {}, false, "fold max bytes 1000 is under 4096"},
        BuilderCase{"NegativeMaxPerMinute", enabled(0, -1), "splunk", {}, false, "fold max per minute -1 is negative"},
        BuilderCase{"BothChecks", enabled(-5, -1), "splunk", {}, false,
                    "fold max per minute -1 is negative\nfold max bytes -5 is under 4096"}),
    [](const auto& info) { return info.param.name; });

// Zero and -4 from the workload leave the 30 in place while 7 replaces it. MaxBytes has no
// workload setting and stays at 8192.
TEST(FoldSettings, TheWorkloadMergesOverTheSettings) {
  Settings s = enabled(8192, 30);
  DefinitionFold def;
  def.MaxPerMinute = std::make_shared<const int64_t>(0);
  EXPECT_EQ(s.For(&def).MaxPerMinute, 30);
  def.MaxPerMinute = std::make_shared<const int64_t>(-4);
  EXPECT_EQ(s.For(&def).MaxPerMinute, 30);
  def.MaxPerMinute = std::make_shared<const int64_t>(7);
  def.Enabled = std::make_shared<const bool>(false);
  def.Keep = std::make_shared<const core::regexpx::Regexp>(*core::regexpx::Compile("x"));
  Settings merged = s.For(&def);
  EXPECT_EQ(merged.MaxPerMinute, 7);
  EXPECT_FALSE(merged.Enabled);
  EXPECT_EQ(merged.Keep.String(), "x");
  EXPECT_EQ(merged.MaxBytes, 8192);
  // Switched off by the workload although the outer settings enable it, which is no refusal, so
  // the reason stays empty.
  auto [builder, reason] = s.Builder(&def, "splunk", {});
  EXPECT_EQ(builder, nullptr);
  EXPECT_EQ(reason, "");
}

// The name has to stand inside a template and match in full: bare text, the bytes field and a
// longer name do not count.
TEST(FoldSettings, FormatCounts) {
  EXPECT_TRUE(FormatCounts("{{quorvand_fold_count}}"));
  EXPECT_TRUE(FormatCounts("a {{quorvand.fold.count::default(0)}} b"));
  EXPECT_FALSE(FormatCounts("{{quorvand_fold_bytes}}"));
  EXPECT_FALSE(FormatCounts("quorvand_fold_count"));
  EXPECT_FALSE(FormatCounts("{{quorvand_fold_countx}}"));
}

// ---- in the real pipeline runtime ---------------------------------------------------

TEST(FoldRuntime, EveryFoldedLineIsAcknowledgedOnceAndSummariesCarryNone) {
  core::FakeClock clock;
  auto in = std::make_shared<fakes::AckingInput>();
  auto out = std::make_shared<fakes::FakeOutput>();
  for (int i = 0; i < 100; ++i) {
    auto ev = in->MakeEvent(fmt::format("request {} served", i), "file-" + std::to_string(i));
    ev->Time = kT0 + i * 100ms;
    in->Push(std::move(ev));
  }
  in->whenEmpty = ErrExhausted;
  auto builder = NewBuilder(Config{});
  auto p = PipelineBuilder("fold").SetInput(in).AddPipeBuilder(builder).SetOutput(out).WithClock(clock).Build();
  ASSERT_TRUE(p);
  // 60 lines pass, 40 arrive emptied, and the end of the input releases one summary: 101 in all.
  ASSERT_TRUE(out->WaitPublished(101));
  // Runs on another thread so that this one can drive the fake clock until the drain is done.
  auto drain = std::async(std::launch::async, [&] { return (*p)->DrainAndClose(); });
  ASSERT_TRUE(fakes::Drive(clock, [&] { return drain.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(drain.get());
  // 100 and not 101, since the summary is published without an acknowledgement of its own.
  EXPECT_EQ(in->Acked(), 100);
  EXPECT_TRUE(in->IsFullyAcked());
  auto msgs = out->Messages();
  ASSERT_EQ(msgs.size(), 101u);
  // Numbering starts at zero, so request 60 is the first line over the cap and therefore the
  // example.
  EXPECT_EQ(msgs.back(), "request 60 served");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), ""), 40);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::fold
