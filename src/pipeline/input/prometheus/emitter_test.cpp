#include "pipeline/input/prometheus/emitter.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/text/text.h"

#include <atomic>
#include <cmath>
#include <thread>
#include "pipeline/input/prometheus/exposition.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::prometheus {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

const pipeline::Time kT0(std::chrono::seconds(1700000000));

Metric sample(std::string name, double v, pipeline::Time ts, std::shared_ptr<const std::string> type = nullptr,
              std::vector<metricLabel> labels = {}) {
  Metric m;
  m.name = name;
  m.uniqueName = name;
  for (const auto& l : labels) {
    m.uniqueName += (m.uniqueName.size() == name.size() ? "{" : ",") + l.label + "=\"" + l.value + "\"";
  }
  if (!labels.empty()) m.uniqueName += "}";
  m.labels = std::move(labels);
  m.val = v;
  m.ts = ts;
  m.mType = std::move(type);
  return m;
}

std::shared_ptr<const std::string> word(std::string w) { return std::make_shared<const std::string>(std::move(w)); }

MetricsRouting routing(std::string indexType) {
  MetricsRouting r;
  r.IndexType = std::move(indexType);
  return r;
}

std::string fieldText(const Event& ev, std::string_view name) {
  const FieldValue* v = LookupField(ev.EventFields.get(), name);
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* r = std::get_if<TextRef>(v)) return **r;
  return "<other>";
}

struct Fixture {
  core::FakeClock clock{core::WallTime(std::chrono::seconds(1700000000))};
  std::shared_ptr<EventFields> fields = std::make_shared<EventFields>(FieldMap{{"host_tag", std::string("h1")}});
  EventAnnotations annotations{.Source = "src", .Type = "prometheus", .Index = "", .Host = "", .Output = ""};

  std::unique_ptr<sampleEmitter> make(std::string indexType, core::regexpx::Regexp skipZero = {},
                                      bool withHelp = false) {
    return std::make_unique<sampleEmitter>("test", annotations, fields, withHelp, 10s, std::move(skipZero),
                                           routing(std::move(indexType)), clock);
  }
};

TEST(Emitter, RoutingFlagsFollowTheIndexType) {
  Fixture f;
  struct Case {
    std::string t;
    bool events, metrics;
  };
  for (const auto& c : std::vector<Case>{{"metrics", false, true}, {" Both ", true, true}, {"", true, false},
                                         {"events", true, false}, {"other", true, false}}) {
    auto e = f.make(c.t);
    EXPECT_EQ(e->events(), c.events) << c.t;
    EXPECT_EQ(e->metrics(), c.metrics) << c.t;
  }
}

TEST(Emitter, SampleEventsCarryNameTypeHelpAndLabels) {
  Fixture f;
  auto e = f.make("events", {}, true);
  Metric m = sample("up", 1e6, kT0, nullptr, {{"job", "node"}, {"empty", ""}});
  auto ev = e->observe(m);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message.view(), "v=1e+06");
  EXPECT_EQ(fieldText(*ev, "metric_name"), "up");
  EXPECT_EQ(fieldText(*ev, "metric_type"), "<absent>");
  EXPECT_EQ(fieldText(*ev, "metric_label_job"), "node");
  EXPECT_EQ(fieldText(*ev, "metric_label_empty"), "");
  EXPECT_EQ(ev->BaseFields, f.fields);
  EXPECT_EQ(ev->Annotations.Source, "src");
  EXPECT_EQ(ev->Time, kT0);
  EXPECT_FALSE(ev->MetricsIndex);

  Metric g = sample("temp", 0.5, kT0, word("gauge"));
  g.mHelp = word("Temperature.");
  auto gev = e->observe(g);
  EXPECT_EQ(fieldText(*gev, "metric_type"), "gauge");
  EXPECT_EQ(fieldText(*gev, "metric_help"), "Temperature.");
  EXPECT_EQ(gev->Message.view(), "v=0.5");
}

TEST(Emitter, HistogramMessagesCarryTheFamilyCount) {
  Fixture f;
  auto e = f.make("events");
  Metric b = sample("rpc_bucket", 3, kT0, word("histogram"), {{"le", "1"}});
  b.counter = 7;
  b.counterSet = true;
  EXPECT_EQ(e->observe(b)->Message.view(), "v=3 c=7");
  Metric s = sample("rpc_sum", 2.5, kT0, word("summary"));
  // Without its family count a sample says nothing of it (no "c=0").
  EXPECT_EQ(e->observe(s)->Message.view(), "v=2.5");
  Metric c = sample("rpc_count", 7, kT0, word("histogram"));
  EXPECT_EQ(e->observe(c)->Message.view(), "v=7");
}

TEST(Emitter, CounterDeltaAndReset) {
  Fixture f;
  auto e = f.make("events");
  auto counter = word("counter");
  EXPECT_EQ(e->observe(sample("c_total", 10, kT0, counter))->Message.view(), "v=10");
  e->endOfScrape();
  EXPECT_EQ(e->observe(sample("c_total", 4, kT0 + 10s, counter))->Message.view(), "v=4");
  e->endOfScrape();
  EXPECT_EQ(e->observe(sample("c_total", 6, kT0 + 25s, counter))->Message.view(), "v=6 d=2 s=15");
}

TEST(Emitter, BothRoutingPacksOneMetricEventPerTimeAndLabelSet) {
  Fixture f;
  auto e = f.make("both");
  EXPECT_TRUE(e->observe(sample("a", 1, kT0)));
  EXPECT_TRUE(e->observe(sample("b", 2, kT0)));
  EXPECT_FALSE(e->next());
  e->endOfScrape();
  auto ev = e->next();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(e->handingOut());
  EXPECT_TRUE(ev->MetricsIndex);
  EXPECT_EQ(ev->Metrics, (std::vector<EventMetricValue>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(ev->TemplateFields, f.fields);
  EXPECT_EQ(ev->Time, kT0);
  EXPECT_FALSE(e->next());
}

TEST(Emitter, MetricEventsGroupBySortedLabelsAndTimeAndDimensionsSkipEmptyValues) {
  Fixture f;
  auto e = f.make("metrics");
  EXPECT_FALSE(e->observe(sample("x", 1, kT0, nullptr, {{"b", "2"}, {"a", "1"}, {"e", ""}})));
  e->observe(sample("y", 2, kT0, nullptr, {{"a", "1"}, {"b", "2"}, {"e", ""}}));
  e->observe(sample("x", 5, kT0, nullptr, {{"a", "1"}, {"b", "2"}, {"e", ""}}));  // overwrites x
  e->observe(sample("x", 3, kT0 + 1s, nullptr, {{"a", "1"}, {"b", "2"}, {"e", ""}}));
  e->observe(sample("x", 4, kT0, nullptr, {{"a", "9"}}));
  e->endOfScrape();
  auto g1 = e->next();
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->Metrics, (std::vector<EventMetricValue>{{"x", 5}, {"y", 2}}));
  EXPECT_EQ(fieldText(*g1, "metric.label.a"), "1");
  EXPECT_EQ(fieldText(*g1, "metric.label.b"), "2");
  EXPECT_EQ(fieldText(*g1, "metric.label.e"), "<absent>");
  ASSERT_TRUE(g1->BaseFields);
  EXPECT_TRUE(g1->BaseFields->V.contains("host.tag") || g1->BaseFields->V.contains("host_tag"));
  auto g2 = e->next();
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->Time, kT0 + 1s);
  auto g3 = e->next();
  ASSERT_TRUE(g3);
  EXPECT_EQ(fieldText(*g3, "metric.label.a"), "9");
  EXPECT_FALSE(e->next());
}

// Scrapes of thousands of label sets, each sample seen twice: one group per
// label set in first-seen order, the later value kept, in a second scrape
// of another size as in the first (the groups' table grows and is reused).
TEST(Emitter, ManyLabelSetsGroupAcrossScrapesOfDifferentSizes) {
  Fixture f;
  auto e = f.make("metrics");
  for (int n : {3000, 700, 5000}) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < n; ++i) {
        e->observe(sample(pass == 0 ? "a" : "b", i + pass, kT0, nullptr, {{"k", std::to_string(i)}}));
      }
    }
    e->endOfScrape();
    for (int i = 0; i < n; ++i) {
      auto ev = e->next();
      ASSERT_TRUE(ev) << n << " " << i;
      ASSERT_EQ(fieldText(*ev, "metric.label.k"), std::to_string(i));
      ASSERT_EQ(ev->Metrics, (std::vector<EventMetricValue>{{"a", double(i)}, {"b", double(i + 1)}}));
    }
    EXPECT_FALSE(e->next());
    e->clearHandingOut();
  }
}

// One label set across hundreds of metric names, as families that share
// their labels give: every name once in first-seen order, a name seen again
// overwrites its value, and a derived family count does not overwrite the
// real one however large the group has grown.
TEST(Emitter, LargeGroupsKeepEachNameOnceInFirstSeenOrder) {
  Fixture f;
  auto e = f.make("metrics");
  const auto hist = word("histogram");
  const std::vector<metricLabel> labels = {{"job", "j"}};
  std::vector<EventMetricValue> want;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "m" + std::to_string(i);
    e->observe(sample(name, i, kT0, nullptr, labels));
    want.push_back({name, double(i)});
    if (i % 7 == 0) {
      // Seen again at once and some names later: the later value wins.
      e->observe(sample(name, i + 0.5, kT0, nullptr, labels));
      want.back().Value = i + 0.5;
      const std::string earlier = "m" + std::to_string(i / 2);
      e->observe(sample(earlier, -i, kT0, nullptr, labels));
      for (auto& w : want) {
        if (w.Name == earlier) w.Value = -i;
      }
    }
  }
  // The real count, then the sum whose derived count must not replace it
  // (both found through the group's table, past its linear search).
  Metric sum = sample("h_sum", 10, kT0, hist, labels);
  sum.counter = 4;
  sum.counterSet = true;
  e->observe(sample("h_count", 5, kT0, hist, labels));
  e->observe(sum);
  want.push_back({"h_count", 5});
  want.push_back({"h_sum", 10});
  e->endOfScrape();
  auto ev = e->next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Metrics, want);
  EXPECT_FALSE(e->next());
}

TEST(Emitter, HeldZeroCounterWithEvents) {
  Fixture f;
  auto skip = core::regexpx::Compile("_total$");
  ASSERT_TRUE(skip);
  auto e = f.make("events", *skip);
  auto counter = word("counter");
  EXPECT_FALSE(e->observe(sample("c_total", 0, kT0, counter)));
  e->endOfScrape();
  EXPECT_FALSE(e->observe(sample("c_total", 0, kT0 + 10s, counter)));
  e->endOfScrape();
  auto ev = e->observe(sample("c_total", 5, kT0 + 20s, counter));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Message.view(), "v=5 d=5 s=10");
  // A zero after a non-zero value is a reset, not held.
  e->endOfScrape();
  EXPECT_TRUE(e->observe(sample("c_total", 0, kT0 + 30s, counter)));
  // A gauge is never held.
  EXPECT_TRUE(e->observe(sample("g_total", 0, kT0, word("gauge"))));
}

// A zero held back costs its history entry only (its time): the zero let
// go is the series' next sample, with its labels, at the zero's time.
TEST(Emitter, HeldZeroIsPackedAtItsOwnTimeBeforeTheFirstValue) {
  Fixture f;
  auto skip = core::regexpx::Compile("_total$");
  auto e = f.make("metrics", *skip);
  auto counter = word("counter");
  const std::vector<metricLabel> labels = {{"job", "a"}, {"code", "200"}};
  e->observe(sample("c_total", 0, kT0, counter, labels));
  e->endOfScrape();
  EXPECT_FALSE(e->next());
  e->observe(sample("c_total", 0, kT0 + 10s, counter, labels));
  e->endOfScrape();
  EXPECT_FALSE(e->next());
  e->observe(sample("c_total", 5, kT0 + 20s, counter, labels));
  e->endOfScrape();
  auto held = e->next();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Time, kT0 + 10s);
  EXPECT_EQ(held->Metrics, (std::vector<EventMetricValue>{{"c_total", 0}}));
  EXPECT_EQ(fieldText(*held, "metric.label.job"), "a");
  EXPECT_EQ(fieldText(*held, "metric.label.code"), "200");
  auto five = e->next();
  ASSERT_TRUE(five);
  EXPECT_EQ(five->Time, kT0 + 20s);
  EXPECT_EQ(five->Metrics, (std::vector<EventMetricValue>{{"c_total", 5}}));
  EXPECT_EQ(fieldText(*five, "metric.label.job"), "a");
  EXPECT_FALSE(e->next());
}

// A series that goes while its zero is held back takes the zero with it,
// as with events: the history keeps no more of it than its time.
TEST(Emitter, AHeldZeroOfASeriesThatGoesIsNotSent) {
  Fixture f;
  auto e = f.make("metrics", *core::regexpx::Compile("_total$"));
  auto counter = word("counter");
  e->observe(sample("gone_total", 0, kT0, counter));
  e->endOfScrape();
  for (int scrape = 1; scrape <= 3; ++scrape) {
    f.clock.Advance(10s);
    e->observe(sample("other", 1, kT0 + scrape * 10s));
    e->endOfScrape();
    while (auto ev = e->next()) EXPECT_EQ(ev->Metrics, (std::vector<EventMetricValue>{{"other", 1}}));
  }
  EXPECT_EQ(e->historySize(), 0u);
}

// Five targets of 500,000 counters each keep at most the process's most
// in their histories together.
TEST(Emitter, TargetsOfHalfAMillionCountersKeepAtMostTheProcessBound) {
  Fixture f;
  auto counter = word("counter");
  std::vector<std::unique_ptr<sampleEmitter>> targets;
  for (int t = 0; t < 5; ++t) {
    targets.push_back(f.make("events"));
    for (int k = 0; k < 500000; ++k) {
      (void)targets.back()->observe(sample("c" + std::to_string(k) + "_total", 1, kT0, counter));
    }
    targets.back()->endOfScrape();
  }
  size_t held = 0;
  for (const auto& e : targets) held += e->historySize();
  EXPECT_LE(held, historyBudget::kMostSeries);
  EXPECT_GE(held, historyBudget::kMostSeries / 2);
}

TEST(Emitter, FamilyCountIsDerivedFromTheSumUnlessBlacklisted) {
  // The whitelist refuses the "_count" samples, so only the derived count
  // can carry it.
  for (bool black : {false, true}) {
    Fixture f;
    auto e = f.make("metrics");
    e->whitelist = *core::regexpx::Compile("_sum$");
    if (black) e->blacklist = *core::regexpx::Compile("_count$");
    Metric s = sample("rpc_seconds_sum", 3.5, kT0, word("histogram"));
    s.counter = 7;
    s.counterSet = true;
    e->observe(s);
    e->endOfScrape();
    auto ev = e->next();
    ASSERT_TRUE(ev);
    if (black) {
      EXPECT_EQ(ev->Metrics, (std::vector<EventMetricValue>{{"rpc_seconds_sum", 3.5}}));
    } else {
      EXPECT_EQ(ev->Metrics, (std::vector<EventMetricValue>{{"rpc_seconds_sum", 3.5}, {"rpc_seconds_count", 7}}));
    }
  }
  // A real _count of the group wins over the derived one, whichever comes first.
  Fixture f;
  auto e = f.make("metrics");
  Metric s = sample("h_sum", 1, kT0, word("summary"));
  s.counter = 3;
  s.counterSet = true;
  e->observe(s);
  e->observe(sample("h_count", 4, kT0, word("summary")));
  e->endOfScrape();
  EXPECT_EQ(e->next()->Metrics, (std::vector<EventMetricValue>{{"h_sum", 1}, {"h_count", 4}}));
}

TEST(Emitter, HistoryIsLostTwoIntervalsAfterItsLastWrite) {
  Fixture f;
  auto e = f.make("events");
  auto counter = word("counter");
  e->observe(sample("a_total", 10, kT0, counter));
  e->endOfScrape();
  EXPECT_EQ(e->historySize(), 1u);
  f.clock.Advance(15s);
  e->observe(sample("b", 1, kT0 + 15s));
  e->endOfScrape();
  EXPECT_EQ(e->historySize(), 1u);  // 15 s is not two intervals (20 s)
  f.clock.Advance(10s);
  e->observe(sample("b", 1, kT0 + 25s));
  e->endOfScrape();
  EXPECT_EQ(e->historySize(), 0u);
  EXPECT_EQ(e->observe(sample("a_total", 15, kT0 + 30s, counter))->Message.view(), "v=15");
}

TEST(Emitter, TheCounterHistoryKeepsItsMostAndTellsEveryScrapeUnderALimiter) {
  // A history of at most 100 series, given 150 counters in each of eight
  // scrapes: the first 100 keep their entries and get their delta, the
  // other 50 go without it; a WARN a scrape, five in full within a minute
  // and the rest summed up, and the table stays sized for its most.
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  Fixture f;
  auto budget = std::make_unique<historyBudget>(historyBudget::kMostSeries, f.clock);
  auto e = std::make_unique<sampleEmitter>("test", f.annotations, f.fields, false, 10s, core::regexpx::Regexp(),
                                           routing("events"), f.clock, 100, budget.get());
  auto counter = word("counter");
  for (int scrape = 0; scrape < 8; ++scrape) {
    for (int i = 0; i < 150; ++i) {
      auto ev = e->observe(sample("c" + std::to_string(i) + "_total", 1 + scrape, kT0 + scrape * 5s, counter));
      ASSERT_TRUE(ev);
      const bool delta = ev->Message.view() == "v=" + std::to_string(1 + scrape) + " d=1 s=5";
      EXPECT_EQ(delta, scrape > 0 && i < 100) << scrape << " " << i << " " << ev->Message.view();
    }
    e->endOfScrape();
    f.clock.Advance(5s);
    EXPECT_EQ(e->historySize(), 100u);
    EXPECT_LE(e->historySlots(), 256u);
  }
  const std::string told =
      "test - 50 series of this scrape were sent without counter history (no delta in their events, their zeros "
      "not held back): the target's history holds 100 series, its most for one target; series the scrape did not "
      "bring leave it";
  EXPECT_EQ(logs.Count("WARN", told), 5) << logs.Text();
  f.clock.Advance(1min);
  budget->reports().Flush();
  EXPECT_EQ(logs.Count("3 more warnings of series sent without counter history, about 1 targets (test) (within "
                       "1m0s; at most 5 such warnings are written one by one in that time)"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 6);
  e.reset();
  EXPECT_EQ(budget->held(), 0u);
}

// A target whose series churn (60 new names a scrape, none seen again)
// within a history of 1,000 series, and 100 stable series that come after
// them from the third scrape on: the dead series make room for the new
// ones instead of keeping the history full until they expire, so the
// stable series get their delta.
TEST(Emitter, AChurningTargetsDeadSeriesMakeRoomForItsNewStableSeries) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "warn");
  Fixture f;
  historyBudget budget(historyBudget::kMostSeries, f.clock);
  auto e = std::make_unique<sampleEmitter>("churn", f.annotations, f.fields, false, 10s, core::regexpx::Regexp(),
                                           routing("events"), f.clock, 1000, &budget);
  auto counter = word("counter");
  std::vector<int> stableDeltas;
  for (int scrape = 0; scrape < 20; ++scrape) {
    const pipeline::Time ts = kT0 + scrape * 10s;
    for (int i = 0; i < 600; ++i) {
      ASSERT_TRUE(e->observe(sample("churn" + std::to_string(scrape) + "_" + std::to_string(i) + "_total", 1, ts,
                                    counter)));
    }
    int deltas = 0;
    for (int i = 0; scrape >= 2 && i < 100; ++i) {
      auto ev = e->observe(sample("stable" + std::to_string(i) + "_total", scrape, ts, counter));
      ASSERT_TRUE(ev);
      deltas += ev->Message.view() == "v=" + std::to_string(scrape) + " d=1 s=10";
    }
    stableDeltas.push_back(deltas);
    e->endOfScrape();
    EXPECT_LE(e->historySize(), 1000u);
    f.clock.Advance(10s);
  }
  // Every stable series has its entry within a few scrapes, and keeps it.
  EXPECT_GE(stableDeltas[4], 50) << testing::PrintToString(stableDeltas);
  for (int scrape = 10; scrape < 20; ++scrape) EXPECT_EQ(stableDeltas[scrape], 100) << scrape;
}

// Targets share the process's budget fairly: a target that churns its
// series and holds the whole budget, and a stable target that comes later.
// The later one, below its share, finds no room and presses the budget;
// at its next scrape the first gives back what it holds past its share,
// and the stable target then keeps its series and their delta. The
// budget is never past its most, and each side is told.
TEST(Emitter, ATargetBelowItsShareGetsItsRoomFromOneHoldingTheBudget) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "warn");
  Fixture f;
  historyBudget budget(120, f.clock);
  // A minute apart, so that the limiter tells every WARN in full.
  auto churning = std::make_unique<sampleEmitter>("churning", f.annotations, f.fields, false, 60s,
                                                  core::regexpx::Regexp(), routing("events"), f.clock,
                                                  seriesHistory::kMaxSeries, &budget);
  auto stable = std::make_unique<sampleEmitter>("stable", f.annotations, f.fields, false, 60s,
                                                core::regexpx::Regexp(), routing("events"), f.clock,
                                                seriesHistory::kMaxSeries, &budget);
  auto counter = word("counter");
  std::vector<int> stableDeltas;
  for (int round = 0; round < 10; ++round) {
    const pipeline::Time ts = kT0 + round * 60s;
    for (int i = 0; i < 100; ++i) churning->observe(sample("kept" + std::to_string(i) + "_total", round, ts, counter));
    for (int i = 0; i < 30; ++i) {
      churning->observe(sample("new" + std::to_string(round) + "_" + std::to_string(i) + "_total", 1, ts, counter));
    }
    churning->endOfScrape();
    EXPECT_LE(budget.held(), 120u) << round;
    int deltas = 0;
    for (int i = 0; round >= 3 && i < 50; ++i) {
      auto ev = stable->observe(sample("s" + std::to_string(i) + "_total", round, ts, counter));
      deltas += ev->Message.view() == "v=" + std::to_string(round) + " d=1 s=60";
    }
    stableDeltas.push_back(deltas);
    if (round >= 3) stable->endOfScrape();
    EXPECT_LE(budget.held(), 120u) << round;
    f.clock.Advance(60s);
  }
  // Refused at its first scrape (round 3) but for what the other left
  // free, in at its second, with its delta from its third on.
  EXPECT_LT(stableDeltas[4], 10) << testing::PrintToString(stableDeltas);
  for (int round = 5; round < 10; ++round) EXPECT_EQ(stableDeltas[round], 50) << round;
  EXPECT_EQ(stable->historySize(), 50u);
  EXPECT_GE(churning->historySize(), 60u);
  EXPECT_EQ(logs.Count("stable - "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("churning - the counter history gave back "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("series all targets hold at most: it keeps 60 (its share), and their next samples go without "
                       "a delta"),
            1)
      << logs.Text();
  churning.reset();
  stable.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// Fifty targets of 500,000 counters each, as the history of each scrape
// writes them: the histories together never hold more than the process's
// most, and from every target's second scrape on each holds at least its
// share (the most over fifty).
TEST(History, FiftyTargetsOfHalfAMillionSeriesStayWithinTheProcessBound) {
  constexpr size_t kTargets = 50;
  constexpr uint64_t kSeries = 500000;
  core::FakeClock clock{core::WallTime(std::chrono::seconds(1700000000))};
  historyBudget budget(historyBudget::kMostSeries, clock);
  std::vector<std::unique_ptr<seriesHistory>> histories;
  for (size_t t = 0; t < kTargets; ++t) histories.push_back(std::make_unique<seriesHistory>(kSeries, &budget));
  const core::Duration interval = 60s;
  for (int round = 0; round < 3; ++round) {
    for (size_t t = 0; t < kTargets; ++t) {
      seriesHistory& h = *histories[t];
      const core::WallTime start = clock.Now();
      for (uint64_t k = 0; k < kSeries; ++k) {
        const uint64_t id[2] = {t, k};
        const uint64_t key = seriesHistory::keyOf(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
        seriesHistory::entry* e = h.find(key);
        if (e == nullptr) e = h.add(key, start);
        if (e != nullptr) seriesHistory::place(*e, clock.Now(), start);
      }
      h.settle(start, interval, clock.Now());
      ASSERT_LE(budget.held(), historyBudget::kMostSeries) << round << " " << t;
      clock.Advance(1s);
    }
    clock.Advance(interval - kTargets * 1s);
  }
  size_t held = 0;
  for (const auto& h : histories) {
    EXPECT_GE(h->size(), historyBudget::kMostSeries / kTargets);
    held += h->size();
  }
  EXPECT_EQ(held, budget.held());
  EXPECT_LE(held, historyBudget::kMostSeries);
  histories.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// Targets read on tasks of their own share one budget: whatever the
// interleaving, the histories together never hold more than its most, and
// the budget counts exactly what they hold.
TEST(History, TargetsOnTasksOfTheirOwnShareOneBudget) {
  constexpr int kTargets = 8;
  constexpr uint64_t kSeries = 5000;
  core::FakeClock clock{core::WallTime(std::chrono::seconds(1700000000))};
  historyBudget budget(10000, clock);
  std::vector<std::unique_ptr<seriesHistory>> histories;
  for (int t = 0; t < kTargets; ++t) histories.push_back(std::make_unique<seriesHistory>(kSeries, &budget));
  std::atomic<bool> over{false};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTargets; ++t) {
      tasks.emplace_back([&, t] {
        seriesHistory& h = *histories[t];
        for (int round = 0; round < 5; ++round) {
          const core::WallTime start = core::WallTime(std::chrono::seconds(1700000000 + 60 * round));
          for (uint64_t k = 0; k < kSeries; ++k) {
            const uint64_t id[3] = {static_cast<uint64_t>(t), k, static_cast<uint64_t>(round % 2)};
            const uint64_t key = seriesHistory::keyOf(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
            seriesHistory::entry* e = h.find(key);
            if (e == nullptr) e = h.add(key, start);
            if (e != nullptr) seriesHistory::place(*e, start + std::chrono::seconds(1), start);
            if (budget.held() > budget.most()) over = true;
          }
          h.settle(start, std::chrono::seconds(60), start + std::chrono::seconds(2));
        }
      });
    }
  }
  EXPECT_FALSE(over);
  size_t held = 0;
  for (const auto& h : histories) held += h->size();
  EXPECT_EQ(held, budget.held());
  EXPECT_LE(held, budget.most());
  histories.clear();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(Emitter, HeldZerosPastTheHistorysMostGoAsTheyAre) {
  Fixture f;
  auto e = std::make_unique<sampleEmitter>("test", f.annotations, f.fields, false, 10s,
                                           *core::regexpx::Compile("_total$"), routing("metrics"), f.clock, 1);
  auto counter = word("counter");
  e->observe(sample("a_total", 0, kT0, counter));  // held
  e->observe(sample("b_total", 0, kT0, counter));  // no room: packed as it is
  e->endOfScrape();
  auto ev = e->next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Metrics, (std::vector<EventMetricValue>{{"b_total", 0}}));
  EXPECT_FALSE(e->next());
  f.clock.Advance(5s);
  e->observe(sample("a_total", 3, kT0 + 5s, counter));  // lets the held zero go
  e->endOfScrape();
  auto zero = e->next();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Time, kT0);
  EXPECT_EQ(zero->Metrics, (std::vector<EventMetricValue>{{"a_total", 0}}));
  auto three = e->next();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Metrics, (std::vector<EventMetricValue>{{"a_total", 3}}));
}

TEST(Emitter, AbortDropsThePackedScrapeAndKeepsHistory) {
  Fixture f;
  auto e = f.make("both");
  auto counter = word("counter");
  e->observe(sample("a_total", 1, kT0, counter));
  e->abortScrape();
  e->endOfScrape();
  EXPECT_FALSE(e->next());
  EXPECT_EQ(e->observe(sample("a_total", 3, kT0 + 5s, counter))->Message.view(), "v=3 d=2 s=5");
}

// Sample messages print every value as FormatFloatG does, whole numbers
// around the integer shortcut's bounds included; the label fields come out
// whatever their written order, the last of a repeated name winning.
TEST(Emitter, SampleMessagesAndFieldsWhateverTheValueAndLabelOrder) {
  Fixture f;
  auto e = f.make("events");
  const std::vector<double> values{0, -0.0, 1, -1, 42, 999999, -999999, 1e6, -1e6, 1234567, 0.5, 2.5e-7, 1e21,
                                   9007199254740993.0, NAN, INFINITY, -INFINITY};
  for (double v : values) {
    auto ev = e->observe(sample("g", v, kT0, word("gauge"), {{"z", "1"}, {"a", "2"}, {"m", "3"}, {"a", "4"}}));
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::string(ev->Message.view()), "v=" + core::text::FormatFloatG(v));
    EXPECT_EQ(fieldText(*ev, "metric_label_a"), "4");
    EXPECT_EQ(fieldText(*ev, "metric_label_m"), "3");
    EXPECT_EQ(fieldText(*ev, "metric_label_z"), "1");
    EXPECT_EQ(fieldText(*ev, "metric_name"), "g");
    EXPECT_EQ(fieldText(*ev, "metric_type"), "gauge");
    EXPECT_EQ(ev->EventFields->V.size(), 5u);
  }
}

// Long names and label values (past what a string holds in itself) that
// repeat, change and come back, at the same and at other label positions:
// every event keeps its own sample's texts, also after later samples.
TEST(Emitter, SampleEventsKeepTheirOwnLongNamesAndValues) {
  Fixture f;
  auto e = f.make("events");
  const std::string longA = "/api/v1/items/0000000001", longB = "/api/v1/items/0000000002";
  const std::vector<std::pair<std::string, std::vector<metricLabel>>> samples = {
      {"app_request_seconds_bucket", {{"handler", longA}, {"le", "0.5"}}},
      {"app_request_seconds_bucket", {{"handler", longA}, {"le", "1"}}},
      {"app_request_seconds_bucket", {{"handler", longB}, {"le", "1"}}},
      {"app_request_seconds_sum", {{"handler", longB}}},
      {"app_request_seconds_sum", {{"handler", longA}}},
      {"short", {{"le", longB}, {"handler", "x"}}},
      {"app_request_seconds_bucket", {{"handler", longA}, {"le", longA}}},
  };
  std::vector<std::unique_ptr<Event>> events;
  for (const auto& [name, labels] : samples) events.push_back(e->observe(sample(name, 1, kT0, nullptr, labels)));
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(events[i]) << i;
    EXPECT_EQ(fieldText(*events[i], "metric_name"), samples[i].first) << i;
    for (const auto& lb : samples[i].second) EXPECT_EQ(fieldText(*events[i], "metric_label_" + lb.label), lb.value) << i;
  }
}

TEST(Emitter, SampleEventFieldsFollowEachSamplesOwnLabelNames) {
  Fixture f;
  auto e = f.make("events", {}, true);
  struct step {
    std::vector<metricLabel> labels;
    bool typed;
    bool helped;
    std::vector<std::string> fields;
  };
  const std::vector<step> steps{
      {{{"b", "1"}, {"a", "2"}}, true, false, {"metric_label_a", "metric_label_b", "metric_name", "metric_type"}},
      {{{"b", "3"}, {"a", "4"}}, true, false, {"metric_label_a", "metric_label_b", "metric_name", "metric_type"}},
      {{{"b", "5"}, {"c", "6"}}, true, false, {"metric_label_b", "metric_label_c", "metric_name", "metric_type"}},
      {{{"b", "7"}, {"c", "8"}}, false, false, {"metric_label_b", "metric_label_c", "metric_name"}},
      {{{"b", "9"}, {"c", "0"}}, true, true,
       {"metric_help", "metric_label_b", "metric_label_c", "metric_name", "metric_type"}},
      {{{"b", "1"}}, true, true, {"metric_help", "metric_label_b", "metric_name", "metric_type"}},
      {{{"bb", "2"}}, true, true, {"metric_help", "metric_label_bb", "metric_name", "metric_type"}},
      {{}, true, true, {"metric_help", "metric_name", "metric_type"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    Metric m = sample("g", 1, kT0, s.typed ? word("gauge") : nullptr, s.labels);
    if (s.helped) m.mHelp = word("Help.");
    auto ev = e->observe(m);
    ASSERT_TRUE(ev);
    std::vector<std::string> names;
    for (const auto& [name, value] : ev->EventFields->V) names.push_back(name);
    EXPECT_EQ(names, s.fields) << i;
    for (const auto& lb : s.labels) EXPECT_EQ(fieldText(*ev, "metric_label_" + lb.label), lb.value) << i;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
