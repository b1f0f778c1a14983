/*
 * Drives the patterns pipe with scripted lines on a fake clock and checks the reports it makes
 * about them: which patterns are reported, in what order, and with what counts, fields and
 * message. In the fixture, `make` builds the pipe and pulls once from an empty source, `line`
 * pushes a line and expects it straight back, and once the clock has moved or the source has
 * ended, `reports` or `next` collects the result. The tests after the fixture's own check the
 * validation of settings and a whole pipeline with acknowledgements.
 */
#include "pipeline/pipes/patterns/patterns.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/pipes/internal/hold/script_testutil.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline::pipes::patterns {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::AckLog;
using testing::ContextOn;
using testing::Script;

// The words of 30 distinct patterns (no digits, so nothing is masked).
std::string word(int k) {
  std::string w = "pattern";
  // Writes k in base 20 with the letters g to z, lowest digit first, so each k has its own word: 0
  // gives "patterng", 28 (8 + 1 * 20) gives "patternoh" and 29 gives "patternph". Words for k
  // below 20 are one byte shorter than those for 20 to 399.
  for (int n = k;; n /= 20) {
    w.push_back(static_cast<char>('g' + n % 20));
    if (n < 20) break;
  }
  return w;
}

// Validation refuses an empty type, so every pipe built here needs one; the rest of `c` is kept as
// given.
Config withType(Config c = {}) {
  c.Type = "app_patterns";
  return c;
}

class PatternsTest : public ::testing::Test {
 protected:
  // Calling it again replaces the pipe, so a test can go on with other settings while the source,
  // the clock and the line numbers carry over.
  void make(Config c = withType()) {
    pipe_ = std::make_unique<pipe>(std::move(c));
    // The interval starts at the first pull.
    EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  }
  std::unique_ptr<Event> next() {
    return testing::NextEvent(*pipe_, ctx_, src_);
  }
  std::optional<core::Error> nextError() {
    return testing::NextError(*pipe_, ctx_, src_);
  }
  // Pushes and pulls one line; it must come back unchanged.
  void line(std::unique_ptr<Event> ev) {
    // Copied first, because the push gives the event away.
    const std::string msg = ev->Message.str();
    src_.Push(std::move(ev));
    // A report coming out in place of the line would fail here, so tests feed their lines before
    // they move the clock to the end of the interval.
    EXPECT_EQ(next()->Message, msg);
  }
  void line(std::string_view msg, std::string_view stream = "") {
    auto ev = acks_.Line(++n_, msg);
    if (!stream.empty()) ev->SetAckStream(stream);
    line(std::move(ev));
  }
  // Every report ready now, in order.
  std::vector<std::unique_ptr<Event>> reports() {
    // Stops at the first error or null event and swallows it; a test that cares which error it was
    // calls `nextError`.
    std::vector<std::unique_ptr<Event>> out;
    for (;;) {
      auto r = pipe_->Next(ctx_, src_);
      if (!r || !*r) return out;
      out.push_back(std::move(*r));
    }
  }

  // Members are initialized in this order, and `ctx_` is built from `clock_`, so the clock must
  // stay above it.
  core::FakeClock clock_;
  Context ctx_ = ContextOn(clock_);
  AckLog acks_;
  Script src_;
  std::unique_ptr<pipe> pipe_;
  int n_ = 0;
};

TEST_F(PatternsTest, ThirtyPatternsGiveTheTopTwentyByBytesTiesByFirstSeen) {
  make();
  // The counter is looked up by name and may already hold counts from other tests, so only the
  // increase is compared.
  const int64_t counted = core::metrics::GetCounter("pipe_patterns_reported", "")->Get().Value;
  // Pattern k: k + 1 lines, so bytes rise with k; patterns 28 and 29 tie
  // (29 sends one line fewer), 28 first seen.
  for (int k = 0; k < 30; ++k) {
    // Messages are 17 bytes for k below 20 and 18 from there on. Patterns 28 and 29 both reach 29
    // * 18 = 522 bytes, pattern 27 has 28 * 18 = 504 and pattern 10 has 11 * 17 = 187.
    const int lines = k == 29 ? 29 : k + 1;
    for (int i = 0; i < lines; ++i) line(word(k) + " happened");
  }
  // The tie holds only while both words have the same length.
  ASSERT_EQ(word(28).size(), word(29).size());
  // No interval is configured here; 900 seconds is enough to end the default one.
  clock_.Advance(900s);
  auto r = reports();
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(testing::FieldText(*r[0], "quorvand_pattern_lines"), "29");
  EXPECT_NE(r[0]->Message.view().find(word(28)), std::string_view::npos);
  EXPECT_NE(r[1]->Message.view().find(word(29)), std::string_view::npos);
  EXPECT_NE(r[2]->Message.view().find(word(27)), std::string_view::npos);
  // The order is 28, 29, then 27 down to 10, which makes twenty; patterns 0 to 9 are left out.
  EXPECT_NE(r[19]->Message.view().find(word(10)), std::string_view::npos);
  for (const auto& ev : r) {
    EXPECT_EQ(testing::FieldText(*ev, "quorvand_pattern_seconds"), "900");
    EXPECT_FALSE(ev->CanAck());
    EXPECT_EQ(ev->Time, Time(clock_.Now().time_since_epoch()));
  }
  const std::string bytes = std::to_string(29 * (word(28) + " happened").size());
  EXPECT_EQ(testing::FieldText(*r[0], "quorvand_pattern_bytes"), bytes);
  EXPECT_EQ(core::metrics::GetCounter("pipe_patterns_reported", "")->Get().Value, counted + 20);
  // The tables start again.
  src_.whenEmpty = ErrExhausted;
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

TEST_F(PatternsTest, AnExhaustedSourceReportsThePartialIntervalFirst) {
  make();
  line("something happened");
  // 42.7 seconds are reported as 42: the figure is cut, not rounded, and is the time covered so
  // far rather than the configured interval.
  clock_.Advance(42700ms);
  src_.whenEmpty = ErrExhausted;
  auto r = next();
  EXPECT_EQ(testing::FieldText(*r, "quorvand_pattern_seconds"), "42");
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

TEST_F(PatternsTest, NoDataReportsOnlyWhenClosing) {
  make();
  line("something happened");
  clock_.Advance(60s);
  EXPECT_TRUE(core::Is(*nextError(), ErrNoData));
  // ErrOtherStream brings no report even while closing; with ErrNoData the same closing context
  // lets it out.
  src_.whenEmpty = ErrOtherStream;
  ctx_.Closing = true;
  EXPECT_TRUE(core::Is(*nextError(), ErrOtherStream));
  src_.whenEmpty = ErrNoData;
  EXPECT_EQ(testing::FieldText(*next(), "quorvand_pattern_lines"), "1");
}

TEST_F(PatternsTest, AFoldSummaryCountsAsTheLinesItFolded) {
  make();
  auto ev = acks_.Line(1, "job done");
  // Adds 40 lines at once. The fold fields and the errors list stay out of the report, while
  // `app`, set on the pattern's first line, is carried over.
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{"quorvand_fold_count", std::string("40")},
                                                           {"quorvand_fold_bytes", std::string("320")},
                                                           {"quorvand_errors", TextList{"x"}},
                                                           {"app", std::string("web")}});
  line(std::move(ev));
  auto repeat = acks_.Line(2, "job done");
  // The dotted spelling of the count is read as well as the one with underscores, and adds 3.
  repeat->EventFields =
      std::make_shared<EventFields>(FieldMap{{"quorvand.repeat.count", std::string("3")}, {"quorvand_repeat_span", std::string("1s")}});
  line(std::move(repeat));
  auto bad = acks_.Line(3, "job done");
  // A negative count is not used; the line counts as 1, which makes 40 + 3 + 1 = 44.
  bad->EventFields = std::make_shared<EventFields>(FieldMap{{"quorvand_fold_count", std::string("-2")}});
  line(std::move(bad));
  clock_.Advance(900s);
  auto r = next();
  EXPECT_EQ(testing::FieldText(*r, "quorvand_pattern_lines"), "44");
  EXPECT_EQ(testing::FieldText(*r, "quorvand_fold_count"), "<absent>");
  EXPECT_EQ(testing::FieldText(*r, "quorvand_fold_bytes"), "<absent>");
  EXPECT_EQ(testing::FieldText(*r, "quorvand_errors"), "<absent>");
  EXPECT_EQ(testing::FieldText(*r, "app"), "web");
}

TEST_F(PatternsTest, TheMessageIsJSONWithHTMLEscapingOff) {
  make();
  // The bytes E2 80 A8 are U+2028, which comes out as an escape while < and & stay as they are.
  // The number is masked in the pattern but kept in the example.
  line("a < b && c \xE2\x80\xA8 \"q\" 42");
  clock_.Advance(900s);
  auto r = next();
  EXPECT_EQ(r->Message, "{\"pattern\":\"a < b && c \\u2028 \\\"q\\\" *\",\"example\":\"a < b && c \\u2028 \\\"q\\\" 42\"}");
}

TEST_F(PatternsTest, SourceAndTypeOfTheReport) {
  make();
  auto ev = acks_.Line(1, "line one");
  ev->Annotations.Source = "app";
  ev->Annotations.Type = "nginx";
  ev->Annotations.Index = "main";
  ev->Annotations.Host = "h1";
  line(std::move(ev));
  // This line has no annotations: its report has an empty source, not a bare "patterns:", and
  // still gets the configured type.
  line("line two");
  clock_.Advance(900s);
  auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  // Equal bytes: first seen first.
  EXPECT_EQ(r[0]->Annotations.Source, "patterns:app");
  EXPECT_EQ(r[0]->Annotations.Type, "app_patterns");
  EXPECT_EQ(r[0]->Annotations.Index, "main");
  EXPECT_EQ(r[0]->Annotations.Host, "h1");
  EXPECT_EQ(r[1]->Annotations.Source, "");
  EXPECT_EQ(r[1]->Annotations.Type, "app_patterns");
}

TEST_F(PatternsTest, WithTopOneTheEvictedBytesBecomeTheNewcomersFloor) {
  Config c = withType();
  c.Top = 1;
  make(c);
  // 64 patterns fill the table; pattern 0 has the fewest bytes.
  for (int k = 0; k < 64; ++k) {
    // Pattern 0 has one line of 10 bytes; the others have three lines each, 30 or 33 bytes
    // together.
    for (int i = 0; i < (k == 0 ? 1 : 3); ++i) line(word(k) + " x");
  }
  const int64_t evicted = static_cast<int64_t>((word(0) + " x").size());
  // The 65th pattern evicts it and starts from its bytes.
  for (int i = 0; i < 5; ++i) line(word(64) + " x");
  clock_.Advance(900s);
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0]->Message.view().find(word(64)), std::string_view::npos);
  EXPECT_EQ(testing::FieldText(*r[0], "quorvand_pattern_lines"), "5");
  // The floor of 10 bytes taken over from pattern 0 is left out of the reported figure: 5 * 11 =
  // 55, not 65.
  EXPECT_EQ(testing::FieldText(*r[0], "quorvand_pattern_bytes"), std::to_string(5 * (word(64) + " x").size()));
  // Checks the test's own numbers: with the floor, 55 + 10 = 65 is above the 30 bytes of pattern
  // 1.
  EXPECT_GT(5 * static_cast<int64_t>((word(64) + " x").size()) + evicted,
            3 * static_cast<int64_t>((word(1) + " x").size()));
}

TEST_F(PatternsTest, StreamsAreCountedApartAndFiltered) {
  make();
  line("out line", "stdout");
  line("err line", "stderr");
  line("err line", "stderr");
  clock_.Advance(900s);
  auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  // Streams in ascending order.
  EXPECT_EQ(testing::FieldText(*r[0], "stream"), "stderr");
  EXPECT_EQ(testing::FieldText(*r[0], "quorvand_pattern_lines"), "2");
  EXPECT_EQ(testing::FieldText(*r[1], "stream"), "stdout");

  Config only = withType();
  // With a stream filter the stderr line still passes through unchanged, but it gets no report.
  only.Streams = {{"stdout", true}};
  make(only);
  line("out line", "stdout");
  line("err line", "stderr");
  clock_.Advance(900s);
  r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(testing::FieldText(*r[0], "stream"), "stdout");
}

TEST_F(PatternsTest, ALongMultiByteExampleIsCutAtACharacterBoundary) {
  make();
  std::string msg;
  for (int i = 0; i < 2000; ++i) msg += "\xE2\x82\xAC";  // 3 bytes each
  line(msg);
  clock_.Advance(900s);
  auto r = next();
  // 1024 is not a multiple of 3: 341 whole characters fill 1023 bytes, and one byte more would
  // split the next character.
  const std::string want = "\"example\":\"" + msg.substr(0, 1023) + "\"}";
  EXPECT_TRUE(r->Message.view().ends_with(want)) << r->Message.view().substr(0, 80);
}

TEST_F(PatternsTest, ExampleFieldsStayWithin1024Bytes) {
  make();
  auto ev = acks_.Line(1, "fields");
  // A field costs its name plus its value. Fields a and c make 702 and d brings that to 719, while
  // b on top of a would make 1202. A field that does not fit is skipped, and those after it are
  // still tried.
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{"a", std::string(600, 'a')},
                                                           {"b", std::string(600, 'b')},
                                                           {"c", std::string(100, 'c')},
                                                           {"d", int64_t{7}}});
  line(std::move(ev));
  clock_.Advance(900s);
  auto r = next();
  // a (601) fits, b (601) would not, c (101) and d (17) still do.
  EXPECT_EQ(testing::FieldText(*r, "a").size(), 600u);
  EXPECT_EQ(testing::FieldText(*r, "b"), "<absent>");
  EXPECT_EQ(testing::FieldText(*r, "c").size(), 100u);
  EXPECT_TRUE(r->EventFields->V.contains("d"));
}

TEST_F(PatternsTest, DroppedAndEmptyLinesAreNotCounted) {
  make();
  auto dropped = acks_.Line(1, "x");
  dropped->Drop();
  src_.Push(std::move(dropped));
  EXPECT_TRUE(next()->Dropped());
  line("");
  clock_.Advance(900s);
  // The end of the source would force out a partial report if either line had been counted.
  src_.whenEmpty = ErrExhausted;
  EXPECT_TRUE(core::Is(*nextError(), ErrExhausted));
}

// An empty `error` means that the settings are good and a builder is expected.
struct ValidateCase {
  std::string name;
  Config conf;
  std::string error;
};

Config conf(core::Duration interval, int64_t top, int64_t maxBytes, std::string type) {
  Config c;
  c.Interval = interval;
  c.Top = top;
  c.MaxBytes = maxBytes;
  c.Type = std::move(type);
  return c;
}

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, Checks) {
  const auto& c = GetParam();
  Settings s;
  // Copies the Config part alone. `Enabled` has to be set as well, since disabled settings give no
  // builder even when the values are good.
  static_cast<Config&>(s) = c.conf;
  s.Enabled = true;
  auto [builder, reason] = s.Builder(nullptr, "splunk");
  EXPECT_EQ(reason, c.error);
  EXPECT_EQ(builder != nullptr, c.error.empty());
}

// A zero interval, top or byte limit is accepted, and the Bounds case sits on the allowed edges.
// Several shows that errors are collected, one per line, in the order interval, top, type.
INSTANTIATE_TEST_SUITE_P(
    Settings, Validate,
    ::testing::Values(ValidateCase{"Defaults", conf(0s, 0, 0, "t"), ""},
                      ValidateCase{"Bounds", conf(1min, 100, 65536, "t"), ""},
                      ValidateCase{"Top150", conf(0s, 150, 0, "t"), "patterns top 150 is outside 1 to 100"},
                      ValidateCase{"NegativeTop", conf(0s, -1, 0, "t"), "patterns top -1 is outside 1 to 100"},
                      ValidateCase{"Interval30s", conf(30s, 0, 0, "t"), "patterns interval 30s is outside 1m0s to 24h0m0s"},
                      ValidateCase{"Interval25h", conf(25h, 0, 0, "t"),
                                   "patterns interval 25h0m0s is outside 1m0s to 24h0m0s"},
                      ValidateCase{"MaxBytes", conf(0s, 0, 1000, "t"), "patterns max bytes 1000 is under 65536"},
                      ValidateCase{"NoType", conf(0s, 0, 0, ""), "patterns type is empty"},
                      ValidateCase{"Several", conf(30s, 150, 0, ""),
                                   "patterns interval 30s is outside 1m0s to 24h0m0s\npatterns top 150 is outside 1 to "
                                   "100\npatterns type is empty"}),
    [](const auto& info) { return info.param.name; });

TEST(PatternsSettings, EnabledSyslogAndWorkload) {
  Settings s;
  s.Type = "t";
  // Off by default: neither the settings nor a definition has enabled it yet.
  EXPECT_EQ(s.Builder(nullptr, "splunk").first, nullptr);
  DefinitionPatterns def;
  def.Enabled = std::make_shared<const bool>(true);
  auto [builder, reason] = s.Builder(&def, "splunk");
  ASSERT_NE(builder, nullptr);
  auto p = builder->Build();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "patterns");
  ASSERT_TRUE(dynamic_cast<Closer&>(**p).Close());
  EXPECT_EQ(s.Builder(&def, "syslog").second, "a syslog output does not carry a pattern report");
  s.Enabled = true;
  // The definition wins both ways: above it turned the pipe on, here it turns it off over enabled
  // settings.
  def.Enabled = std::make_shared<const bool>(false);
  EXPECT_EQ(s.Builder(&def, "splunk").first, nullptr);
}

TEST(PatternsRuntime, LinesKeepTheirAcknowledgementsAndReportsCarryNone) {
  core::FakeClock clock;
  auto in = std::make_shared<fakes::AckingInput>();
  auto out = std::make_shared<fakes::FakeOutput>();
  for (int i = 0; i < 50; ++i) in->PushAcked(fmt::format("served {}", i), "file-" + std::to_string(i));
  in->whenEmpty = ErrExhausted;
  auto p = PipelineBuilder("patterns")
               .SetInput(in)
               .AddPipeBuilder(NewBuilder(withType()))
               .SetOutput(out)
               .WithClock(clock)
               .Build();
  ASSERT_TRUE(p);
  // Fifty lines and one report. The report comes out because the source is exhausted; the clock
  // has not been moved yet.
  ASSERT_TRUE(out->WaitPublished(51));
  // Runs on another thread because the drain may wait on the fake clock, which this thread moves
  // until the drain is done.
  auto drain = std::async(std::launch::async, [&] { return (*p)->DrainAndClose(); });
  ASSERT_TRUE(fakes::Drive(clock, [&] { return drain.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(drain.get());
  // 50 and not 51, as the report adds no acknowledgement of its own.
  EXPECT_EQ(in->Acked(), 50);
  EXPECT_EQ(out->Messages().back(), "{\"pattern\":\"served *\",\"example\":\"served 0\"}");
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::patterns
