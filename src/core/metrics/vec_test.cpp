/*
 * Drives the labelled families and the label bound against the process registry. Results are
 * checked by pointer identity with a plainly named metric, by a search of the registry's snapshot,
 * or by the text of captured reports. Registered series and caps outlive a test, so tests that
 * need an unused family take a new name per run, and process-wide totals are compared with a value
 * read beforehand. Fatal paths run in child processes through the death-test fixture. The last two
 * tests use one handle from eight threads at once.
 */
#include "core/metrics/vec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "core/metrics/metrics_testutil.h"

namespace quorvand::core::metrics {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Literal;
using testing::ReportCapture;

// Reads a snapshot and registers nothing itself, so it can also prove that a series is absent, as
// the cap test needs for its folded tuples.
bool registered(std::string_view name) {
  for (const auto* e : defaultRegistry().snapshot()) {
    if (e->name == name) return true;
  }
  return false;
}

// A family name no earlier run of the test has used: the process registry
// keeps every family for good, and --gtest_repeat runs a test again in the
// same process.
std::string fresh(std::string_view base) {
  // One counter serves every base, so the first call in a process appends "_1" and the next "_2",
  // whatever base is passed. It is atomic, so concurrent calls get different suffixes too.
  static std::atomic<int> runs{0};
  return std::string(base) + "_" + std::to_string(++runs);
}

// Both totals belong to the whole process and carry over from test to test, so callers compare
// differences, not absolute values.
int64_t cappedFamilies() { return GetGauge("metrics_series_capped", "")->Get().Value; }
int64_t escapedValues() { return GetCounter("metrics_label_values_escaped", "")->Get().Value; }

class VecDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for the child instead of only forking, so a
  // lock held by some other thread of the parent cannot stay locked in the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Pointer equality is the main check: a repeated tuple, the plain counter with the encoded name
// and the vector overload must all give the same object. Values are matched by position, so
// swapping "splunk" and "main" names a different series.
TEST(VecTest, SeriesNameCarriesTheLabelsInKeyOrder) {
  CounterVec v = NewCounterVec("vec_sent", "Sent.", {"output", "index"});
  Counter* c = v.WithLabels({"splunk", "main"});
  EXPECT_TRUE(registered("vec_sent(output=splunk index=main)"));
  EXPECT_EQ(v.WithLabels({"splunk", "main"}), c);
  EXPECT_EQ(c, GetCounter("vec_sent(output=splunk index=main)", ""));
  EXPECT_NE(v.WithLabels({"main", "splunk"}), c);
  std::vector<std::string> owned = {"splunk", "main"};
  EXPECT_EQ(v.WithLabels(owned), c);
}

// Without keys the series name is the bare family name, with no parentheses, so the plain gauge of
// that name is the same object.
TEST(VecTest, FamilyWithoutKeysIsOneSeries) {
  GaugeVec v = NewGaugeVec("vec_nokeys", "", {});
  Gauge* g = v.WithLabels({});
  EXPECT_EQ(g, GetGauge("vec_nokeys", ""));
}

TEST(VecTest, ValuesAreEscapedAndEscapesCounted) {
  CounterVec v = NewCounterVec("vec_escape", "", {"k"});
  // The total counts escaped values per call, not per new tuple: two lookups of "a b" add 2,
  // although only the first registers a series.
  const int64_t before = escapedValues();
  Counter* spaced = v.WithLabels({"a b"});
  EXPECT_TRUE(registered("vec_escape(k=a%20b)"));
  EXPECT_EQ(escapedValues(), before + 1);
  EXPECT_EQ(v.WithLabels({"a b"}), spaced);  // a known tuple is counted again
  EXPECT_EQ(escapedValues(), before + 2);
  // The empty value is written as "%-" but does not count as escaped, so the total stays at before
  // + 2.
  v.WithLabels({""});
  EXPECT_TRUE(registered("vec_escape(k=%-)"));
  EXPECT_EQ(escapedValues(), before + 2);
  // The parenthesis, the equals sign and the percent sign become %29, %3D and %25. Escaping the
  // percent sign itself keeps a literal "%-" from meeting the encoding of the empty value.
  v.WithLabels({"x)y=z%"});
  EXPECT_TRUE(registered("vec_escape(k=x%29y%3Dz%25)"));
  // A value that looks like an escape is escaped itself and stays apart.
  EXPECT_NE(v.WithLabels({"%-"}), v.WithLabels({""}));
}

// Needs a process of its own: the report comes once per process, and another test here that
// escapes a value could already have used it up. The child prints the matching report and then the
// count, so one literal checks both the wording and that the second escaped value, "c d", stayed
// silent.
TEST_F(VecDeathTest, EscapeIsReportedOncePerProcess) {
  EXPECT_EXIT(
      {
        int reports = 0;
        SetDebugLogger([&](std::string_view m, const std::source_location&) {
          // Other debug messages are ignored, so they cannot disturb the count.
          if (m.find("percent-escaping it") != std::string_view::npos) {
            ++reports;
            std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data());
          }
        });
        CounterVec v = NewCounterVec("vec_once", "", {"k"});
        v.WithLabels({"a b"});
        v.WithLabels({"c d"});
        std::fprintf(stderr, "reports=%d\n", reports);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      Literal("metrics: metric \"vec_once\": label \"k\" value \"a b\" contains characters that are illegal in the "
              "`name(k=v)` encoding; percent-escaping it. This is logged once per process; the "
              "metrics_label_values_escaped counter tracks every occurrence.\nreports=1"));
}

TEST_F(VecDeathTest, WrongNumberOfValuesIsFatal) {
  EXPECT_EXIT(NewCounterVec("vec_count", "", {"k"}).WithLabels({"a", "b"}), ::testing::ExitedWithCode(1),
              Literal("metrics.Vec(\"vec_count\"): WithLabels expected 1 values, got 2"));
}

TEST_F(VecDeathTest, NegativeCapIsFatal) {
  EXPECT_EXIT(NewCounterVec("vec_negative", "", {"k"}).MaxSeries(-1), ::testing::ExitedWithCode(1),
              Literal("metrics.Vec(\"vec_negative\"): MaxSeries must be >= 0 (0 means unbounded), got -1"));
}

// The statement never calls WithLabels, so the exit shows that boundaries are checked when the
// handle is built, not when a first series is registered.
TEST_F(VecDeathTest, BadBoundariesFailAtConstruction) {
  EXPECT_EXIT(NewHistogramVecWithBuckets("vec_badb", "", {2, 1}, {"k"}), ::testing::ExitedWithCode(1),
              Literal("metrics: \"vec_badb\" bucket boundaries must be in strictly ascending order (no duplicates), "
                      "got [2 1]"));
}

TEST(VecTest, CappedFamilyFoldsNewTuplesIntoOther) {
  ReportCapture reports;
  const int64_t capped = cappedFamilies();
  // Needs an unused family: on a repeated run under a fixed name, "a" and "b" would already be
  // admitted and the one warning already given, so the count of 1 below would fail.
  const std::string name = fresh("vec_cap");
  CounterVec v = NewCounterVec(name, "Capped.", {"k"});
  v.MaxSeries(2);
  Counter* a = v.WithLabels({"a"});
  Counter* b = v.WithLabels({"b"});
  // The cap of 2 is filled by "a" and "b", so "c" is the first tuple to fold. The overflow series
  // comes on top of the cap: the family now holds three series.
  Counter* c = v.WithLabels({"c"});
  Counter* d = v.WithLabels({"d"});
  // Tuples admitted before the cap was reached keep their own metric afterwards.
  EXPECT_EQ(v.WithLabels({"a"}), a);
  EXPECT_NE(a, b);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(c, d);
  EXPECT_EQ(c, GetCounter(name + "(k=other)", ""));
  EXPECT_FALSE(registered(name + "(k=c)"));
  EXPECT_FALSE(registered(name + "(k=d)"));
  ASSERT_EQ(reports.warnings().size(), 1u);
  EXPECT_EQ(reports.warnings()[0],
            "metrics: metric family \"" + name +
                "\" reached its bound of 2 distinct label tuples (labels [k]); every "
            "tuple seen from now on is reported as k=\"other\" for the rest of the process lifetime. Family totals "
            "stay correct; per-tuple detail past the bound is lost.");
  EXPECT_EQ(cappedFamilies(), capped + 1);
  // A further fold neither warns nor counts the family again; both happen once, at the moment of
  // capping.
  v.WithLabels({"e"});
  EXPECT_EQ(reports.warnings().size(), 1u);
  EXPECT_EQ(cappedFamilies(), capped + 1);
}

// The overflow name repeats "other" for each key, and the warning lists the keys and the
// replacement values in the same order.
TEST(VecTest, OverflowSeriesHasOtherForEveryKey) {
  ReportCapture reports;
  const std::string name = fresh("vec_cap2");
  TimerVec v = NewTimerVecWithBuckets(name, "", {1}, {"a", "b"});
  v.MaxSeries(1);
  v.WithLabels({"x", "y"});
  Timer* o = v.WithLabels({"z", "w"});
  EXPECT_EQ(o, GetTimerWithBuckets(name + "(a=other b=other)", "", {1}));
  ASSERT_EQ(reports.warnings().size(), 1u);
  EXPECT_NE(reports.warnings()[0].find("(labels [a b]); every tuple seen from now on is reported as a=\"other\" "
                                       "b=\"other\" for"),
            std::string::npos);
}

// A caller's own "other" uses one of the two places and "a" the second, so "b" folds into a series
// that already exists. Increments for the real value and for folded tuples then land in one
// metric.
TEST(VecTest, AllOtherTupleIsOrdinaryBeforeTheCap) {
  ReportCapture reports;
  CounterVec v = NewCounterVec("vec_other", "", {"k"});
  v.MaxSeries(2);
  Counter* other = v.WithLabels({"other"});
  v.WithLabels({"a"});
  EXPECT_EQ(v.WithLabels({"b"}), other);  // the overflow series is that same metric
}

TEST(VecTest, HandlesOfOneFamilyShareCapAndCache) {
  ReportCapture reports;
  GaugeVec first = NewGaugeVec("vec_shared", "", {"k"});
  first.MaxSeries(2);
  GaugeVec second = NewGaugeVec("vec_shared", "", {"k"});
  Gauge* a = first.WithLabels({"a"});
  second.WithLabels({"b"});
  EXPECT_EQ(second.WithLabels({"a"}), a);
  // Each handle admitted one tuple, yet the cap declared through the first is now full for both,
  // so "c" folds.
  EXPECT_EQ(first.WithLabels({"c"}), GetGauge("vec_shared(k=other)", ""));
  // Other keys make another family bound (same series names notwithstanding).
  GaugeVec third = NewGaugeVec("vec_shared", "", {"j"});
  // The family is full for key "k", but "q" is still admitted because key "j" has a separate
  // bound.
  EXPECT_EQ(third.WithLabels({"q"}), GetGauge("vec_shared(j=q)", ""));
}

TEST(VecTest, ConflictingCapsKeepTheStricter) {
  struct Case {
    const char* name;
    int64_t first, second;
    int64_t admitted;    // tuples the family then takes before folding
    const char* bounds;  // what the report says of the two bounds; null: no report
  };
  // Zero means unbounded, so the stricter bound is not simply the smaller number: 0 and 7 keep 7,
  // and 3 and 0 keep 3. The order of the two declarations does not matter, and equal bounds give
  // no report.
  const Case cases[] = {
      {"vec_caps_a", 10, 5, 5, "(10 and 5); keeping 5"},
      {"vec_caps_b", 0, 7, 7, "(unbounded and 7); keeping 7"},
      {"vec_caps_c", 3, 0, 3, "(3 and unbounded); keeping 3"},
      {"vec_caps_d", 7, 7, 7, nullptr},
  };
  for (const auto& c : cases) {
    ReportCapture reports;
    const std::string name = fresh(c.name);
    CounterVec v = NewCounterVec(name, "", {"k"});
    v.MaxSeries(c.first);
    // A temporary handle is enough for the second declaration, since the bound lives in the state
    // shared by all handles of the family.
    NewCounterVec(name, "", {"k"}).MaxSeries(c.second);
    if (c.bounds == nullptr) {
      EXPECT_TRUE(reports.errors().empty()) << c.name;
    } else {
      ASSERT_EQ(reports.errors().size(), 1u) << c.name;
      EXPECT_EQ(reports.errors()[0], "metrics: metric family \"" + name + "\" is declared with two different bounds " +
                                         c.bounds +
                                         ". Every handle for one family must declare the same MaxSeries, or the "
                                         "ceiling depends on which package initializes first.");
    }
    // Uses up exactly the number of places the kept bound allows, so the next tuple has to fold.
    for (int64_t i = 0; i < c.admitted; ++i) v.WithLabels({std::to_string(i)});
    Counter* next = v.WithLabels({"next"});
    EXPECT_EQ(next, GetCounter(name + "(k=other)", "")) << c.name;
  }
}

TEST(VecTest, LateCapKeepsWhatWasAdmitted) {
  ReportCapture reports;
  const std::string name = fresh("vec_late");
  CounterVec v = NewCounterVec(name, "", {"k"});
  Counter* a = v.WithLabels({"a"});
  v.WithLabels({"b"});
  v.WithLabels({"c"});
  // Three series exist when the cap of 2 arrives. None is removed: "a" keeps its pointer and "c"
  // stays registered, but the family counts as full, so "d" folds at once.
  v.MaxSeries(2);
  ASSERT_EQ(reports.errors().size(), 1u);
  EXPECT_EQ(reports.errors()[0],
            "metrics: metric family \"" + name +
                "\" was bounded to 2 series after it had already registered 3; the "
                "bound applies from now on, so the family can hold more than 2. Declare MaxSeries at construction, "
                "before the family is first observed.");
  EXPECT_EQ(v.WithLabels({"a"}), a);
  EXPECT_TRUE(registered(name + "(k=c)"));
  EXPECT_EQ(v.WithLabels({"d"}), GetCounter(name + "(k=other)", ""));
}

TEST(VecTest, TimerFamilyWithoutBoundariesUsesTheDefaults) {
  TimerVec v = NewTimerVec("vec_timer", "", {"k"});
  Timer* t = v.WithLabels({"x"});
  EXPECT_EQ(t->Get().Buckets, DefaultBuckets());
  // Spelling out the default boundaries gives the same timer as leaving them out.
  EXPECT_EQ(NewTimerVecWithBuckets("vec_timer", "", DefaultBuckets(), {"k"}).WithLabels({"x"}), t);
  HistogramVec h = NewHistogramVecWithBuckets("vec_hist", "", {}, {"k"});
  EXPECT_EQ(h.WithLabels({"x"})->Get().Buckets, DefaultBuckets());
}

TEST(VecTest, FactoryPrefixesTheFamily) {
  auto v = ForName("vec_prefix").NewCounterVec("sent", "", {"k"});
  EXPECT_EQ(v.name(), "vec_prefix_sent");
  v.WithLabels({"x"});
  EXPECT_TRUE(registered("vec_prefix_sent(k=x)"));
}

// The two handles differ in kind but produce the same series name, "vec_kinds(k=a)". The message
// names that series, not the family, because the clash arises when the gauge family registers it.
TEST_F(VecDeathTest, SameFamilyUnderTwoKindsFailsAtTheFirstSharedSeries) {
  EXPECT_EXIT(
      {
        NewCounterVec("vec_kinds", "", {"k"}).WithLabels({"a"});
        NewGaugeVec("vec_kinds", "", {"k"}).WithLabels({"a"});
      },
      ::testing::ExitedWithCode(1),
      Literal("metrics: \"vec_kinds(k=a)\" already registered as counter, cannot also register as gauge"));
}

TEST(LabelBoundTest, FoldsNewValuesPastItsMax) {
  ReportCapture reports;
  const int64_t capped = cappedFamilies();
  // Each call makes an unshared bound, so a fixed scope and key start empty even when the test is
  // repeated.
  LabelBound b = NewLabelBound("splunk user outputs", "output", 2);
  EXPECT_EQ(b.Value("a"), "a");
  // The result is already escaped, ready to be put into a series name, and the value takes the
  // second and last place.
  EXPECT_EQ(b.Value("b c"), "b%20c");
  EXPECT_EQ(b.Value("c"), "other");
  EXPECT_EQ(b.Value("d"), "other");
  EXPECT_EQ(b.Value("a"), "a");
  EXPECT_EQ(b.Value("b c"), "b%20c");
  ASSERT_EQ(reports.warnings().size(), 1u);
  EXPECT_EQ(reports.warnings()[0],
            "metrics: splunk user outputs: label \"output\" reached its bound of 2 distinct values; every value seen "
            "from now on is reported as output=\"other\" for the rest of the process lifetime. Totals across the "
            "label stay correct; per-value detail past the bound is lost.");
  // A full label bound is counted in the same gauge as a capped family.
  EXPECT_EQ(cappedFamilies(), capped + 1);
}

// With max 0, fifty distinct values pass without folding. Neither kind of bound skips the
// escaping, so callers can use the result the same way in every case.
TEST(LabelBoundTest, UnboundedAndNullBoundsEscapeOnly) {
  LabelBound unbounded = NewLabelBound("s", "k", 0);
  LabelBound null;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(unbounded.Value(std::to_string(i)), std::to_string(i));
  EXPECT_EQ(unbounded.Value(""), "%-");
  EXPECT_EQ(null.Value("a=b"), "a%3Db");
  EXPECT_EQ(null.Value(""), "%-");
}

TEST_F(VecDeathTest, NegativeLabelBoundIsFatal) {
  EXPECT_EXIT(NewLabelBound("scope", "key", -3), ::testing::ExitedWithCode(1),
              Literal("metrics.NewLabelBound(\"scope\", \"key\"): max must be >= 0 (0 means unbounded), got -3"));
}

TEST(NoteCappedFamilyTest, CountsOneMore) {
  const int64_t before = cappedFamilies();
  NoteCappedFamily();
  EXPECT_EQ(cappedFamilies(), before + 1);
}

TEST(VecConcurrencyTest, ThreadsAgreeOnTheMetricOfEachTuple) {
  CounterVec v = NewCounterVec(fresh("vec_threads"), "", {"k", "j"});
  constexpr int kThreads = 8, kTuples = 500, kRounds = 4;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (int i = 0; i < kTuples; ++i) {
            // The offset makes the threads meet the tuples in different orders: thread 0 starts at
            // 0, thread 1 at 37, thread 7 at 259. Each round still visits every tuple exactly once
            // per thread.
            int k = (i + t * 37) % kTuples;
            v.WithLabels({std::to_string(k), "x"})->Increment();
          }
        }
      });
    }
  }
  // The inner scope has joined the threads, so the values are final. Each tuple must show 8 * 4 =
  // 32; a second metric made by a race for the same tuple would have taken some of the increments.
  // The set shows that no two tuples share a metric.
  std::set<Counter*> distinct;
  for (int i = 0; i < kTuples; ++i) {
    Counter* c = v.WithLabels({std::to_string(i), "x"});
    distinct.insert(c);
    EXPECT_EQ(c->Get().Value, kThreads * kRounds) << i;
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kTuples));
}

TEST(VecConcurrencyTest, CapHoldsUnderConcurrentAdmissions) {
  ReportCapture reports;
  const std::string name = fresh("vec_threads_cap");
  CounterVec v = NewCounterVec(name, "", {"k"});
  v.MaxSeries(10);
  constexpr int kThreads = 8;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The threads use disjoint ranges, thread 1 taking 100 to 199, so 800 distinct tuples
        // compete for ten places.
        for (int i = 0; i < 100; ++i) v.WithLabels({std::to_string(t * 100 + i)})->Increment();
      });
    }
  }
  int series = 0;
  int64_t total = 0;
  for (const auto* e : defaultRegistry().snapshot()) {
    if (e->shortName != name) continue;
    ++series;
    // The sum includes the overflow series, so 800 means that folding lost no increment, whichever
    // tuples were admitted.
    total += std::get<CounterReport>(e->metric->Read()).Value;
  }
  EXPECT_EQ(series, 11);  // ten tuples and the overflow series
  EXPECT_EQ(total, kThreads * 100);
  EXPECT_EQ(reports.warnings().size(), 1u);
}

}}  // namespace
}  // namespace quorvand::core::metrics
