#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <limits>
#include <thread>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/metrics/metrics_testutil.h"
#include "core/metrics/package_path.h"
#include "core/metrics/report.h"

namespace quorvand::core::metrics {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Literal;
using testing::ReportCapture;

const namedMetricProvider* entryOf(Registry& r, std::string_view name) {
  for (const auto* e : r.snapshot()) {
    if (e->name == name) return e;
  }
  return nullptr;
}

class RegistryDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(RegistryTest, SameNameReturnsSameCounterAndKeepsFirstHelp) {
  Registry r;
  Counter* a = r.GetCounter("c", "first help");
  Counter* b = r.GetCounter("c", "second help");
  EXPECT_EQ(a, b);
  const auto* e = entryOf(r, "c");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->help, "first help");
  EXPECT_EQ(e->metricType, "counter");
}

TEST_F(RegistryDeathTest, GaugeOverCounterIsFatalWithConflictText) {
  EXPECT_EXIT(
      {
        Registry r;
        r.GetCounter("a", "");
        r.GetGauge("a", "");
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: \"a\" already registered as counter, cannot also register as gauge"));
}

TEST_F(RegistryDeathTest, CrossTypeCheckNamesTheKindThatHoldsTheName) {
  EXPECT_EXIT(
      {
        Registry r;
        r.GetHistogramWithBuckets("h", "", {1});
        r.GetTimer("h", "");
      },
      ::testing::ExitedWithCode(1), Literal("metrics: \"h\" already registered as rate, cannot also register as timer"));
  EXPECT_EXIT(
      {
        Registry r;
        r.GetTimer("t", "");
        r.GetCounter("t", "");
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: \"t\" already registered as timer, cannot also register as counter"));
}

TEST(RegistryTest, SameFamilyUnderTwoKindsIsReportedAndAccepted) {
  ReportCapture reports;
  Registry r;
  r.GetCounter("a", "");
  Gauge* g = r.GetGauge("a(x=1)", "");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(reports.errors().size(), 1u);
  EXPECT_EQ(reports.errors()[0],
            "metrics: metric \"a(x=1)\" is registered as gauge but \"a\" already registered the same Prometheus "
            "family \"a\" as counter; both render as `# TYPE a \u2026` and Prometheus will reject the whole "
            "/metrics/prometheus payload. Rename one of them so each family has a single type.");
  // The same type under one family is no conflict; timer and rate are.
  r.GetGauge("a(x=2)", "");
  EXPECT_EQ(reports.errors().size(), 2u);
  r.GetTimer("t", "");
  r.GetHistogramWithBuckets("t(k=v)", "", {1});
  EXPECT_EQ(reports.errors().size(), 3u);
  r.GetCounter("b(x=1)", "");
  r.GetCounter("b(x=2)", "");
  EXPECT_EQ(reports.errors().size(), 3u);
}

TEST_F(RegistryDeathTest, TimerWithOtherBucketsIsFatal) {
  EXPECT_EXIT(
      {
        Registry r;
        r.GetTimerWithBuckets("t", "", {1, 2});
        r.GetTimer("t", "");
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: timer \"t\" already registered with conflicting buckets: existing [1 2], new [0.005 0.01 "
              "0.025 0.05 0.1 0.25 0.5 1 2.5 5 10 30]"));
  EXPECT_EXIT(
      {
        Registry r;
        r.GetHistogramWithBuckets("h", "", {1, 2});
        r.GetHistogramWithBuckets("h", "", {1, 3});
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: histogram \"h\" already registered with conflicting buckets: existing [1 2], new [1 3]"));
}

TEST(RegistryTest, TimerWithSameBucketsIsTheExistingOne) {
  Registry r;
  Timer* a = r.GetTimerWithBuckets("t", "", {1, 2});
  EXPECT_EQ(r.GetTimerWithBuckets("t", "", {1, 2}), a);
  Timer* d = r.GetTimer("d", "");
  EXPECT_EQ(r.GetTimerWithBuckets("d", "", DefaultBuckets()), d);
}

TEST_F(RegistryDeathTest, BadBoundariesAreFatal) {
  EXPECT_EXIT(
      {
        Registry r;
        r.GetHistogramWithBuckets("h", "", {1, NAN, 0});
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: \"h\" bucket boundary 1 is NaN; boundaries must be real numbers"));
  EXPECT_EXIT(
      {
        Registry r;
        r.GetTimerWithBuckets("t", "", {1, 1});
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: \"t\" bucket boundaries must be in strictly ascending order (no duplicates), got [1 1]"));
  EXPECT_EXIT(
      {
        Registry r;
        r.GetTimerWithBuckets("t", "", {2, 1});
      },
      ::testing::ExitedWithCode(1), Literal("got [2 1]"));
}

TEST(RegistryTest, EmptyBoundaryListIsAccepted) {
  Registry r;
  Histogram* h = r.GetHistogramWithBuckets("h", "", {});
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Get().Buckets.empty());
  EXPECT_TRUE(h->Get().Values.empty());
  h->Value(0.3);
  HistogramReport rep = h->Get();
  EXPECT_EQ(rep.Buckets, DefaultBuckets());
  ASSERT_EQ(rep.Values.size(), 12u);
  EXPECT_EQ(rep.Values[4], 0);  // 0.1
  EXPECT_EQ(rep.Values[5], 0);  // 0.25
  EXPECT_EQ(rep.Values[6], 1);  // 0.5
  EXPECT_EQ(rep.Values[11], 1);
  // Asked for again the way it was registered, it is still the same one.
  EXPECT_EQ(r.GetHistogramWithBuckets("h", "", {}), h);
}

class HistogramTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::setHistogramClock(&clock_); }
  void TearDown() override { internal::setHistogramClock(nullptr); }
  FakeClock clock_;
};

TEST_F(HistogramTest, CountsSumAndWindow) {
  Histogram h({1, 2});
  for (double v : {0.5, 1.0, 1.5, 3.0}) h.Value(v);
  HistogramReport r = h.Get();
  EXPECT_EQ(r.Values, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(r.Count, 4);
  EXPECT_DOUBLE_EQ(r.Sum, 6);
  EXPECT_DOUBLE_EQ(r.Min, 0.5);
  EXPECT_DOUBLE_EQ(r.Max, 3);
  EXPECT_DOUBLE_EQ(r.Avg, 1.5);
  EXPECT_EQ(r.Buckets, (std::vector<double>{1, 2}));

  clock_.Advance(std::chrono::minutes(10));  // exactly at the limit: still inside
  r = h.Get();
  EXPECT_DOUBLE_EQ(r.Max, 3);

  clock_.Advance(std::chrono::nanoseconds(1));
  r = h.Get();
  EXPECT_EQ(r.Min, 0);
  EXPECT_EQ(r.Max, 0);
  EXPECT_EQ(r.Avg, 0);
  EXPECT_EQ(r.Count, 4);
  EXPECT_DOUBLE_EQ(r.Sum, 6);
  EXPECT_EQ(r.Values, (std::vector<int64_t>{2, 3}));
}

TEST_F(HistogramTest, WindowStopsAtFirstObservationTooOld) {
  Histogram h({1});
  h.Value(100);
  clock_.Advance(std::chrono::minutes(6));
  h.Value(2);
  h.Value(4);
  clock_.Advance(std::chrono::minutes(6));
  HistogramReport r = h.Get();
  EXPECT_DOUBLE_EQ(r.Min, 2);
  EXPECT_DOUBLE_EQ(r.Max, 4);
  EXPECT_DOUBLE_EQ(r.Avg, 3);
}

TEST_F(HistogramTest, OnlyTheNewestHundredObservationsFormTheWindow) {
  Histogram h({1});
  for (int i = 1; i <= 150; ++i) h.Value(i);
  HistogramReport r = h.Get();
  EXPECT_DOUBLE_EQ(r.Min, 51);
  EXPECT_DOUBLE_EQ(r.Max, 150);
  EXPECT_DOUBLE_EQ(r.Avg, 100.5);
  EXPECT_EQ(r.Count, 150);
  EXPECT_EQ(r.Values, (std::vector<int64_t>{1}));
}

TEST_F(HistogramTest, ValuesAboveLastBoundaryAndNaNOnlyCount) {
  Histogram h({1, 2});
  h.Value(5);
  h.Value(2);  // equal to a boundary counts in it
  EXPECT_EQ(h.Get().Values, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(h.Get().Count, 2);
  h.Value(NAN);
  EXPECT_EQ(h.Get().Values, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(h.Get().Count, 3);
}

TEST_F(HistogramTest, SumAboutToOverflowStartsCountsOverButKeepsWindow) {
  Histogram h({1});
  const double big = std::numeric_limits<double>::max();
  h.Value(0.5);
  h.Value(big);
  h.Value(big);  // would overflow: counts restart with this observation
  HistogramReport r = h.Get();
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(r.Sum, big);
  EXPECT_EQ(r.Values, (std::vector<int64_t>{0}));
  EXPECT_DOUBLE_EQ(r.Min, 0.5);  // the window was kept
}

TEST_F(HistogramTest, NeverObservedReportsZeros) {
  Histogram h({0.5, 1});
  HistogramReport r = h.Get();
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(r.Sum, 0);
  EXPECT_EQ(r.Max, 0);
  EXPECT_EQ(r.Values, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(r.Buckets, (std::vector<double>{0.5, 1}));
}

TEST(TimerTest, RecordsDurationsInSeconds) {
  Timer t({1, 2});
  t.Observe(std::chrono::milliseconds(1500));
  t.Observe(std::chrono::seconds(3) + std::chrono::nanoseconds(1));
  HistogramReport r = t.Get();
  EXPECT_EQ(r.Count, 2);
  EXPECT_DOUBLE_EQ(r.Sum, 4.500000001);
  EXPECT_EQ(r.Values, (std::vector<int64_t>{0, 1}));
  Deferred d = t.Start();
  d.Done();
  EXPECT_EQ(t.Get().Count, 3);
  EXPECT_GE(t.Get().Min, 0);
}

TEST(CounterTest, AddIgnoresNegativeAndZero) {
  ReportCapture reports;
  Counter c;
  c.Add(3);
  c.Add(0);
  c.Add(-5);
  EXPECT_EQ(c.Get().Value, 3);
  ASSERT_EQ(reports.debug().size(), 1u);
  EXPECT_EQ(reports.debug()[0], "metrics: ignored negative counter delta -5");
  c.Increment();
  EXPECT_EQ(c.Get().Value, 4);
}

TEST(GaugeTest, StoreIncrementDecrement) {
  Gauge g;
  g.Store(10);
  g.Increment();
  g.Decrement();
  g.Decrement();
  EXPECT_EQ(g.Get().Value, 9);
}

TEST(GaugeTrackerTest, ClosesOnlyOnce) {
  Gauge g;
  auto t = NewGaugeTracker(&g);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(g.Get().Value, 1);
  t->Close();
  t->Close();
  EXPECT_EQ(g.Get().Value, 0);
  EXPECT_EQ(NewGaugeTracker(nullptr), nullptr);
}

TEST(SeriesNameTest, SplitsFamilyAndLabels) {
  Registry r;
  r.GetCounter("a-b(x=1)", "");
  r.GetCounter("a(x=1 y=2)", "");
  r.GetCounter("d(x=1 x=2)", "");
  r.GetCounter("k(a=b=c)", "");
  r.GetCounter("plain", "");
  r.GetCounter("two(x=1)(y=2)", "");

  const auto* e = entryOf(r, "a-b(x=1)");
  EXPECT_EQ(e->shortName, "a-b(x=1)");
  EXPECT_TRUE(e->labels.empty());

  e = entryOf(r, "a(x=1 y=2)");
  EXPECT_EQ(e->shortName, "a");
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(e->labels, (Labels{{"x", "1"}, {"y", "2"}}));

  EXPECT_EQ(entryOf(r, "d(x=1 x=2)")->labels, (Labels{{"x", "2"}}));
  EXPECT_EQ(entryOf(r, "k(a=b=c)")->labels, (Labels{{"a=b", "c"}}));
  EXPECT_EQ(entryOf(r, "plain")->shortName, "plain");
  EXPECT_TRUE(entryOf(r, "plain")->labels.empty());
  EXPECT_EQ(entryOf(r, "two(x=1)(y=2)")->shortName, "two(x=1)(y=2)");
}

// The series-name syntax was first written as two regular expressions;
// the hand reader must split every name exactly as they did.
TEST(SeriesNameTest, HandReaderSplitsAsTheRegularExpressionsDid) {
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 nameRe(R"(^([a-z0-9A-Z_]+)(\(([^\)]+)\))?$)", latin1);
  const RE2 labelRe(R"(([^\s]+)=([^\s]+))", latin1);
  ASSERT_TRUE(nameRe.ok() && labelRe.ok());

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::string> names{"plain", "a(x=1)", "a()", "a(=)", "a(==)", "a(x==)", "a(==x)", "a(x= =y)",
                                 "a( x=1\ty=2\n z=3 )", "a(x=1)(y=2)", "a(x=1", "(x=1)", "a(x=1)b", "a(\v=1)",
                                 "a(k\x01=\xff)", "a(x=(y)", "", "_(=a=b=)", "a(x\f=1\r=2)"};
  std::mt19937 rng(7);
  const std::string alphabet = "ab_Z9()=  \t\n\v\f\r-.\xe9\x00";
  for (int k = 0; k < 20000; ++k) {
    std::string n;
    const int len = static_cast<int>(rng() % 14);
    if (rng() % 2 == 0) n = "m(";
    for (int i = 0; i < len; ++i) n.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 2 == 0) n.push_back(')');
    names.push_back(n);
  }
  for (const std::string& name : names) {
    std::string wantFamily, wantLabels;
    const bool want = RE2::FullMatch(name, nameRe, &wantFamily, static_cast<void*>(nullptr), &wantLabels);
    Pairs wantPairs;
    re2::StringPiece input(wantLabels);
    std::string key, value;
    while (RE2::FindAndConsume(&input, labelRe, &key, &value)) wantPairs.emplace_back(key, value);

    std::string_view family, labels;
    const bool got = internal::splitSeriesName(name, family, labels);
    ASSERT_EQ(got, want) << ::testing::PrintToString(name);
    if (!got) continue;
    EXPECT_EQ(family, wantFamily) << ::testing::PrintToString(name);
    EXPECT_EQ(labels, wantLabels) << ::testing::PrintToString(name);
    Pairs gotPairs;
    internal::forEachSeriesLabel(labels, [&](std::string_view k, std::string_view v) { gotPairs.emplace_back(k, v); });
    EXPECT_EQ(gotPairs, wantPairs) << ::testing::PrintToString(name);
  }
}

TEST(EscapeTest, LabelValues) {
  struct Case {
    std::string in, escaped, label;
  };
  const Case cases[] = {
      {"a b=c", "a%20b%3Dc", "a%20b%3Dc"},
      {"50%", "50%25", "50%25"},
      {"", "", "%-"},
      {"plain", "plain", "plain"},
      {std::string("t\tn\nr\r)\0x", 9), "t%09n%0Ar%0D%29%00x", "t%09n%0Ar%0D%29%00x"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.escaped) << c.in;
    EXPECT_EQ(LabelValue(c.in), c.label) << c.in;
  }
}

TEST(AscendingBucketsTest, CollapsesEqualNeighboursWithoutSorting) {
  EXPECT_EQ(AscendingBuckets({1, 1, 2, 2, 2, 3}), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(AscendingBuckets({1, 2, 3}), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(AscendingBuckets({3, 1, 1}), (std::vector<double>{3, 1}));
  EXPECT_TRUE(AscendingBuckets({}).empty());
}

TEST(SnapshotTest, TotalIsTheSumOfTheKinds) {
  Registry r;
  r.registerSelfMetrics();
  r.GetCounter("c1", "");
  r.GetTimer("t1", "");
  r.GetHistogramWithBuckets("h1", "", {1});
  r.GetHistogramWithBuckets("h2", "", {1});
  r.snapshot();
  auto value = [&](std::string_view name) {
    return std::get<GaugeReport>(entryOf(r, name)->metric->Read()).Value;
  };
  EXPECT_EQ(value("metrics_registered(type=counter)"), 2);
  EXPECT_EQ(value("metrics_registered(type=gauge)"), 6);
  EXPECT_EQ(value("metrics_registered(type=rate)"), 2);
  EXPECT_EQ(value("metrics_registered(type=timer)"), 1);
  EXPECT_EQ(value("metrics_registered_total"), 11);
}

TEST(SnapshotTest, ProcessRegistryStartsWithItsOwnMetrics) {
  auto entries = defaultRegistry().snapshot();
  ASSERT_GE(entries.size(), 7u);
  const char* names[] = {"metrics_registered(type=counter)", "metrics_registered(type=gauge)",
                         "metrics_registered(type=rate)",    "metrics_registered(type=timer)",
                         "metrics_registered_total",         "metrics_series_capped",
                         "metrics_label_values_escaped"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(entries[static_cast<size_t>(i)]->name, names[i]);
  EXPECT_EQ(entries[6]->metricType, "counter");
  EXPECT_EQ(entries[5]->metricType, "gauge");
}

TEST(FactoryTest, PrefixesNames) {
  Factory f = ForName("quorvand_pipeline_input");
  Counter* c = f.GetCounter("errors", "");
  EXPECT_EQ(c, GetCounter("quorvand_pipeline_input_errors", ""));
  EXPECT_EQ(Factory("").GetCounter("factory_test_errors", ""), GetCounter("factory_test_errors", ""));
  EXPECT_EQ(Factory("metrics").metricName("registered(type=gauge)"), "metrics_registered(type=gauge)");
}

TEST(FactoryTest, ForPackageUsesTheCallersPackage) {
  EXPECT_EQ(ForPackage().prefix(), "core_metrics");
}

TEST(PackagePathTest, FromSourceLocations) {
  struct Case {
    std::string file, source, want;
  };
  const Case cases[] = {
      {"src/pipeline/input/x.cpp", "/w/q", "quorvand/pipeline/input"},
      {"src/core/database/sqlite/./x.cpp", "/w/q", "core/database/sqlite"},
      {"/w/q/src/pipeline/watcher/x.cpp", "/w/q", "quorvand/pipeline/watcher"},
      {"/w/q/src/core/metrics/./x.h", "/w/q", "core/metrics"},
      {"src/core/x.cpp", "/w/q", "core"},
      {"src/main.cpp", "/w/q", "quorvand"},
      {"/elsewhere/src/cmd/diag/x.cpp", "/w/q", "quorvand/cmd/diag"},
      {"/elsewhere/x.cpp", "/w/q", ""},
      {"/w/q/tests/fakes/hec/x.cpp", "/w/q", "quorvand/tests/fakes/hec"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackagePath(c.file, c.source), c.want) << c.file;
}

TEST(PackagePathTest, SourcePathIsRelativeToTheCheckout) {
  EXPECT_EQ(SourcePath("src/./a/../core/x.cpp", "/w/q"), "src/core/x.cpp");
  EXPECT_EQ(SourcePath("/w/q/src/core/x.cpp", "/w/q"), "src/core/x.cpp");
  EXPECT_EQ(SourcePath("/w/qq/src/core/x.cpp", "/w/q"), "/w/qq/src/core/x.cpp");
  EXPECT_EQ(SourcePath("/abs/./p/../x.cpp", "/w"), "/abs/x.cpp");
  // This very file, as the build recorded it: the same path wherever the
  // checkout lives.
  EXPECT_EQ(std::string_view(std::source_location::current().file_name()), "src/core/metrics/registry_test.cpp");
  EXPECT_EQ(SourcePath(std::source_location::current().file_name()), "src/core/metrics/registry_test.cpp");
}

TEST(RegistryConcurrencyTest, OneNameRegisteredOnceAcrossThreads) {
  Registry r;
  constexpr int kThreads = 8;
  std::vector<Counter*> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        got[static_cast<size_t>(i)] = r.GetCounter("shared", "");
        for (int k = 0; k < 10000; ++k) got[static_cast<size_t>(i)]->Increment();
      });
    }
  }
  for (Counter* c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(got[0]->Get().Value, kThreads * 10000);
  EXPECT_EQ(r.snapshot().size(), 1u);
}

TEST_F(RegistryDeathTest, WithoutHooksErrorsGoToStandardError) {
  EXPECT_EXIT(
      {
        // The logger, when a test's support code links it in, installs its
        // hook at start: take it away, as in a program without a logger.
        SetErrorLogger(nullptr);
        Registry r;
        r.GetCounter("f", "");
        r.GetGauge("f(x=1)", "");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "ERROR metrics: metric \"f\\(x=1\\)\" is registered as gauge");
}

}}  // namespace
}  // namespace quorvand::core::metrics
