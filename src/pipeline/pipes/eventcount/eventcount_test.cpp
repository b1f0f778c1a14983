/*
 * Queues events in a FakeSource, pulls them through a pipe from NewBuilder and then reads the
 * process-wide counters by their full series name. Event and output labels, and the names looked
 * up, go through T, which puts the current test's tag in place of "ec-", so exact counts can be
 * expected although the counters outlive a test. The overflow series carries no tag, so tests that
 * use it take a reading first and compare the difference. Validation and the pipe gauge are tested
 * apart from counting.
 */
#include "pipeline/pipes/eventcount/eventcount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metrics/metrics.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::pipes::eventcount {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::FakeSource;

// The series are process-wide: every run of a test (--gtest_repeat) counts
// under label values of its own, "ec-" becoming "ec<run>-".
std::string gTag = "ec0-";
std::string T(std::string s) {
  // Searching goes on after the inserted tag, so replaced text is not scanned again. With the tag
  // "ec1-", "index=ec-main1 output=ec-out1" becomes "index=ec1-main1 output=ec1-out1"; field names
  // such as "ecctx" have no "ec-" and stay as they are.
  for (size_t at = 0; (at = s.find("ec-", at)) != std::string::npos; at += gTag.size()) s.replace(at, 3, gTag);
  return s;
}

int64_t counter(const std::string& name) { return core::metrics::GetCounter(name, "")->Get().Value; }
// A series is looked up by its labels as "name=value" pairs parted by one blank, annotation labels
// first and then fields, in the order of the Config. Another order would name another counter.
int64_t events(const std::string& labels) { return counter("pipeline_events(" + T(labels) + ")"); }
int64_t bytes(const std::string& labels) { return counter("pipeline_bytes(" + T(labels) + ")"); }

class tagRuns : public ::testing::EmptyTestEventListener {
  // gtest calls this before the test body, so the tag stays the same from building the events to
  // reading their counters.
  void OnTestStart(const ::testing::TestInfo&) override {
    static int runs = 0;
    gTag = "ec" + std::to_string(++runs) + "-";
  }
};
// Initialised before main runs the tests, so the listener is in place for the first one; gtest's
// listener list takes ownership of the pointer.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new tagRuns);
  return true;
}();
int64_t capped() { return core::metrics::GetGauge("metrics_series_capped", "")->Get().Value; }

// An output that serves only for its name. The name is tagged on construction, so it has to be
// made inside a test body, once that test's tag is set.
class namedOutput : public Output {
 public:
  explicit namedOutput(std::string name) : name_(T(std::move(name))) {}
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return name_; }
  void Publish(const Context&, std::unique_ptr<Event>) override {}

 private:
  std::string name_;
};

// Routes each event to the output named by its source annotation.
class sourceRouter final : public OutputRouter {
 public:
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "router"; }
  void Publish(const Context&, std::unique_ptr<Event>) override {}
  // Only the prefix is tagged here, as event() has already passed the source through T. Source "x"
  // gives "ec1-to-x" under the tag "ec1-".
  std::string RouteName(const Event& ev) override { return T("ec-to-") + ev.Annotations.Source; }
};

std::unique_ptr<Event> event(std::string_view message, std::string index = "", std::string source = "") {
  auto ev = testutil::MessageEvent(message);
  ev->Annotations.Index = T(std::move(index));
  ev->Annotations.Source = T(std::move(source));
  return ev;
}

// Pulls every queued event through `p`; returns how many came out.
int drain(Pipe& p, FakeSource& src, const Context& ctx) {
  int n = 0;
  for (;;) {
    // An error and a null event both end the loop, so a test that needs to know that nothing was
    // cut short compares the returned count.
    auto next = p.Next(ctx, src);
    if (!next || !*next) return n;
    ++n;
  }
}

// Each call makes a builder of its own, so the bound and the admitted combinations start afresh.
// Tests about sharing them call NewBuilder directly. The checks are EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::shared_ptr<Pipe> build(Config conf, std::shared_ptr<Output> output = nullptr) {
  auto b = NewBuilder(std::move(conf));
  EXPECT_TRUE(b.has_value());
  auto p = output ? (*b)->BuildFor(output) : (*b)->Build();
  EXPECT_TRUE(p.has_value());
  return *p;
}

struct validateCase {
  Config conf;
  std::string want;  // "" for valid
};

TEST(EventCountConfigTest, ValidateReportsTheFirstProblem) {
  const std::vector<validateCase> cases = {
      {{{"index", "output"}, {"level"}, 0}, ""},
      {{{}, {}, 0}, ""},
      {{{"host", "host"}, {}, 0}, "label \"host\" listed twice"},
      {{{"pod"}, {}, 0}, "unknown label \"pod\" (one of index, sourcetype, source, host, output)"},
      {{{}, {"9lives"}, 0},
       "field \"9lives\" cannot name a metric label (letters, digits and underscores, not starting with a digit)"},
      {{{}, {"a-b"}, 0},
       "field \"a-b\" cannot name a metric label (letters, digits and underscores, not starting with a digit)"},
      {{{}, {"__name"}, 0},
       "field \"__name\" cannot name a metric label (names starting with __ are reserved by Prometheus)"},
      {{{"source"}, {"source"}, 0}, "field \"source\" is listed twice or collides with a label"},
      {{{}, {"level", "level"}, 0}, "field \"level\" is listed twice or collides with a label"},
      {{{}, {}, -1}, "maxSeries must not be negative"},
      // Labels are checked before fields, fields before the bound.
      {{{"pod"}, {"9"}, -1}, "unknown label \"pod\" (one of index, sourcetype, source, host, output)"},
      {{{}, {"9"}, -1},
       "field \"9\" cannot name a metric label (letters, digits and underscores, not starting with a digit)"},
  };
  for (const auto& c : cases) {
    auto r = c.conf.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      // NewBuilder has to agree with Validate in both directions: it accepts what passes and hands
      // back the same message for what fails.
      EXPECT_TRUE(NewBuilder(c.conf).has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
      auto b = NewBuilder(c.conf);
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().Message(), c.want);
    }
  }
}

TEST(EventCountTest, CountsEventsAndBytesUnderIndexAndOutputName) {
  // The output passed to BuildFor decides the label; the context below is named "ignored" to show
  // that its name is not used. "hello" and "hi" add 5 + 2 = 7 bytes under one index, and "x"
  // counts under the other.
  auto p = build({{"index", "output"}, {}, 0}, std::make_shared<namedOutput>("ec-out1"));
  FakeSource src;
  src.Push(event("hello", "ec-main1"));
  src.Push(event("hi", "ec-main1"));
  src.Push(event("x", "ec-other1"));
  Context ctx(core::Background(), "ignored");
  ASSERT_TRUE(p->Initialize(ctx, nullptr).has_value());
  EXPECT_EQ(drain(*p, src, ctx), 3);
  EXPECT_EQ(events("index=ec-main1 output=ec-out1"), 2);
  EXPECT_EQ(bytes("index=ec-main1 output=ec-out1"), 7);
  EXPECT_EQ(events("index=ec-other1 output=ec-out1"), 1);
}

TEST(EventCountTest, WithoutAnOutputTheContextNamesIt) {
  // No event has the field "ecctx", so its label reads "%-", the value shown for a missing field.
  auto p = build({{"output"}, {"ecctx"}, 0});
  FakeSource src;
  src.Push(event("a"));
  Context ctx(core::Background(), T("ec-from-context"));
  ASSERT_TRUE(p->Initialize(ctx, nullptr).has_value());
  drain(*p, src, ctx);
  EXPECT_EQ(events("output=ec-from-context ecctx=%-"), 1);
}

TEST(EventCountTest, ARoutingOutputCountsEachEventUnderItsChosenOutput) {
  auto p = build({{"output"}, {"ecroute"}, 0}, std::make_shared<sourceRouter>());
  FakeSource src;
  // The router is asked for each event, so one pipe counts into two series: "a" and "ccc" give 2
  // events and 1 + 3 = 4 bytes under x, "bb" gives 1 event under y.
  src.Push(event("a", "", "x"));
  src.Push(event("bb", "", "y"));
  src.Push(event("ccc", "", "x"));
  Context ctx(core::Background(), "router");
  ASSERT_TRUE(p->Initialize(ctx, nullptr).has_value());
  drain(*p, src, ctx);
  EXPECT_EQ(events("output=ec-to-x ecroute=%-"), 2);
  EXPECT_EQ(bytes("output=ec-to-x ecroute=%-"), 4);
  EXPECT_EQ(events("output=ec-to-y ecroute=%-"), 1);
}

TEST(EventCountTest, FieldLabelsFromEventThenBaseFields) {
  auto p = build({{"source"}, {"eclevel", "ectags"}, 0});
  FakeSource src;
  auto base = std::make_shared<EventFields>();
  base->V.insert_or_assign("eclevel", FieldValue(std::string("base")));
  {
    auto ev = event("one", "", "ec-fields");
    ev->EventFields = std::make_shared<EventFields>();
    // The event's own value hides the base one, so this event counts under "warn" although its
    // base set says "base". The list value becomes one label, joined by a comma.
    ev->EventFields->V.insert_or_assign("eclevel", FieldValue(std::string("warn")));
    ev->EventFields->V.insert_or_assign("ectags", FieldValue(TextList{"a", "b"}));
    ev->BaseFields = base;
    src.Push(std::move(ev));
  }
  {
    auto ev = event("two", "", "ec-fields");
    ev->BaseFields = base;  // eclevel from the base set, ectags missing
    src.Push(std::move(ev));
  }
  {
    auto ev = event("three", "", "ec-fields");
    ev->EventFields = std::make_shared<EventFields>();
    // Values that are not text are written out as label text: 42 and true.
    ev->EventFields->V.insert_or_assign("eclevel", FieldValue(int64_t{42}));
    ev->EventFields->V.insert_or_assign("ectags", FieldValue(true));
    src.Push(std::move(ev));
  }
  src.Push(event("four", "", "ec-fields"));  // neither field
  Context ctx(core::Background(), "devnull");
  ASSERT_TRUE(p->Initialize(ctx, nullptr).has_value());
  drain(*p, src, ctx);
  EXPECT_EQ(events("source=ec-fields eclevel=warn ectags=a,b"), 1);
  EXPECT_EQ(events("source=ec-fields eclevel=base ectags=%-"), 1);
  EXPECT_EQ(events("source=ec-fields eclevel=42 ectags=true"), 1);
  EXPECT_EQ(events("source=ec-fields eclevel=%- ectags=%-"), 1);
}

TEST(EventCountTest, BlankMessagesAreNotCountedAndMetricEventsAddNoBytes) {
  // Five events go in and two are counted: the metric event, which adds no bytes, and "real" with
  // 4. The blank, the empty and the dropped one leave no trace in the counters but still come out
  // of the pipe.
  auto p = build({{"source"}, {"ecblank"}, 0});
  FakeSource src;
  src.Push(event("   ", "", "ec-blank"));
  src.Push(event("", "", "ec-blank"));
  auto dropped = event("gone", "", "ec-blank");
  dropped->Drop();
  src.Push(std::move(dropped));
  auto metric = event("", "", "ec-blank");
  metric->Metrics.push_back(EventMetricValue{"cpu", 1.5});
  src.Push(std::move(metric));
  src.Push(event("real", "", "ec-blank"));
  Context ctx(core::Background(), "devnull");
  ASSERT_TRUE(p->Initialize(ctx, nullptr).has_value());
  EXPECT_EQ(drain(*p, src, ctx), 5);  // every event passes on
  EXPECT_EQ(events("source=ec-blank ecblank=%-"), 2);
  EXPECT_EQ(bytes("source=ec-blank ecblank=%-"), 4);
}

TEST(EventCountTest, PastTheBoundNewCombinationsCountAsOtherWithOneWarning) {
  testsupport::LogCapture logs;
  const int64_t cappedBefore = capped();
  // These readings come before any event is pulled, because every overflow on these two labels, in
  // whichever run, lands in this same series.
  const int64_t otherEvents = events("index=other output=other"), otherBytes = bytes("index=other output=other");
  auto b = NewBuilder({{"index", "output"}, {}, 2});
  ASSERT_TRUE(b.has_value());
  // Two pipelines share the builder and its bound.
  auto p1 = *(*b)->BuildFor(std::make_shared<namedOutput>("ec-cap"));
  auto p2 = *(*b)->BuildFor(std::make_shared<namedOutput>("ec-cap"));
  Context ctx(core::Background(), "ec-cap");
  FakeSource s1, s2;
  s1.Push(event("a", "ec-cap-1"));
  s1.Push(event("b", "ec-cap-2"));
  s2.Push(event("c", "ec-cap-3"));
  s2.Push(event("d", "ec-cap-4"));
  s2.Push(event("e", "ec-cap-1"));  // admitted before the bound: stays apart
  // The first pipe has to be drained first: its two combinations fill the bound of 2. The second
  // pipe then finds ec-cap-3 and ec-cap-4 refused, which adds 2 events and 2 bytes to "other",
  // while ec-cap-1 is already admitted and reaches 2.
  drain(*p1, s1, ctx);
  drain(*p2, s2, ctx);
  EXPECT_EQ(events("index=ec-cap-1 output=ec-cap"), 2);
  EXPECT_EQ(events("index=ec-cap-2 output=ec-cap"), 1);
  EXPECT_EQ(events("index=other output=other"), otherEvents + 2);
  EXPECT_EQ(bytes("index=other output=other"), otherBytes + 2);
  // The gauge rises by one for each of the two refused combinations, while the warning below is
  // logged once for both.
  EXPECT_EQ(capped(), cappedBefore + 2);
  EXPECT_EQ(logs.Count("WARN",
                       "pipe.eventcount reached its bound of 2 label combinations (labels [index output]); every "
                       "combination seen from now on is counted as \"other\" on every label for the rest of the "
                       "process lifetime. Totals stay correct; per-combination detail past the bound is lost."),
            1);
}

TEST(EventCountTest, ZeroMaxSeriesMeansAThousand) {
  auto b = NewBuilder({{"index"}, {"eczero"}, 0});
  ASSERT_TRUE(b.has_value());
  auto p = *(*b)->Build();
  Context ctx(core::Background(), "devnull");
  const int64_t other = events("index=other eczero=other");
  FakeSource src;
  // Indexes 0 to 999 fill the default bound exactly, so number 999 still has its own series and
  // number 1000 is the first to overflow. Its missing field then reads "other" too, not "%-".
  for (int i = 0; i < 1000; ++i) src.Push(event("x", "ec-zero-" + std::to_string(i)));
  src.Push(event("x", "ec-zero-1000"));
  drain(*p, src, ctx);
  EXPECT_EQ(events("index=ec-zero-999 eczero=%-"), 1);
  EXPECT_EQ(events("index=other eczero=other"), other + 1);
}

TEST(EventCountTest, PipeGaugeFollowsThePipes) {
  auto gauge = [] { return PipeGaugeFamily().WithLabels({"eventcount"})->Get().Value; };
  const int64_t before = gauge();
  auto p = build({{"index"}, {}, 0});
  EXPECT_EQ(gauge(), before + 1);
  // Close gives the unit back while `p` is still alive, so the drop does not come from the
  // destructor. The cast to a reference throws if the pipe is no Closer.
  ASSERT_TRUE(dynamic_cast<Closer&>(*p).Close().has_value());
  EXPECT_EQ(gauge(), before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::eventcount
