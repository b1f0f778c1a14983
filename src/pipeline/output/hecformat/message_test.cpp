#include "pipeline/output/hecformat/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/field_names.h"

namespace quorvand::pipeline::output::hecformat {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

class HecFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { pipeline::detail::ResetFieldNamesForTest(); }
  void TearDown() override { pipeline::detail::ResetFieldNamesForTest(); }

  static std::shared_ptr<EventFields> set(FieldMap v) { return std::make_shared<EventFields>(std::move(v)); }
  // A record of the event "x" with these annotation members.
  static Message withMembers(std::string_view index, std::string_view sourceType, std::string_view source,
                             std::string_view host) {
    Message m;
    m.Event = "x";
    m.Index = index;
    m.SourceType = sourceType;
    m.Source = source;
    m.Host = host;
    return m;
  }
  static std::string encode(const Message& m, const ExclusionSet& ex, bool twins) {
    std::string out;
    int64_t n = EncodeMessageTwins(m, out, ex, twins);
    EXPECT_EQ(n, static_cast<int64_t>(out.size()));
    return out;
  }
};

TEST_F(HecFormatTest, EventExampleComesOutByteForByte) {
  pipeline::SetFieldsSeparator(".");
  auto ev = set({{"kubernetes.pod_name", std::string("web-0")}});
  Message m;
  m.Event = "hello world";
  m.Time = "1700000000.123";
  m.Index = "main";
  m.SourceType = "app";
  m.Source = "/var/log/app.log";
  m.Host = "node-1";
  m.Fields.Event = ev.get();
  EXPECT_EQ(encode(m, ExclusionSet(), true),
            R"({"event":"hello world","index":"main","sourcetype":"app","source":"/var/log/app.log",)"
            R"("time":"1700000000.123","host":"node-1","fields":{"kubernetes.pod_name":"web-0",)"
            R"("kubernetes_pod_name":"web-0"}})");
}

TEST_F(HecFormatTest, MetricExampleComesOutByteForByte) {
  pipeline::SetFieldsSeparator(".");
  auto base = set({{"kubernetes.namespace", std::string("default")}});
  std::vector<EventMetricValue> values{{"cpu.usage", 0.25}};
  Message m;
  m.Event = "metric";
  m.Time = "1700000000.500";
  m.Index = "metrics";
  m.SourceType = "stats";
  m.Host = "node-1";
  m.Fields.Base = base.get();
  m.Metrics = values;
  EXPECT_EQ(encode(m, ExclusionSet(), true),
            R"({"event":"metric","index":"metrics","sourcetype":"stats","time":"1700000000.500",)"
            R"("host":"node-1","fields":{"kubernetes.namespace":"default","metric_name:cpu.usage":0.25}})");
}

TEST_F(HecFormatTest, RecordWithoutFieldsHasNoFieldsMember) {
  Message m;
  m.Event = "x";
  EXPECT_EQ(encode(m, ExclusionSet(), true), R"({"event":"x"})");
}

TEST_F(HecFormatTest, EveryFieldExcludedLeavesAnEmptyObject) {
  auto base = set({{"a", std::string("1")}});
  auto ev = set({{"b", std::string("2")}});
  Message m;
  m.Event = "x";
  m.Fields = {base.get(), ev.get()};
  ExclusionSet ex(NameFlags{{"a", true}, {"b", true}});
  EXPECT_EQ(encode(m, ex, false), R"({"event":"x","fields":{}})");
}

TEST_F(HecFormatTest, CarriedTwinIsWrittenOnceWithTheEventValue) {
  // The base set has the dotted name, the event set the underscore one.
  pipeline::SetFieldsSeparator(".");
  auto base = set({{"kubernetes.pod.name", std::string("base")}});
  auto ev = set({{"kubernetes_pod_name", std::string("event")}});
  Message m;
  m.Event = "x";
  m.Fields = {base.get(), ev.get()};
  EXPECT_EQ(encode(m, ExclusionSet(), true),
            R"({"event":"x","fields":{"kubernetes.pod.name":"base","kubernetes_pod_name":"event"}})");
  // The cached encoding of the base set (with its twin) is not disturbed.
  Message alone = m;
  alone.Fields.Event = nullptr;
  EXPECT_EQ(encode(alone, ExclusionSet(), true),
            R"({"event":"x","fields":{"kubernetes.pod.name":"base","kubernetes_pod_name":"base"}})");
  EXPECT_EQ(encode(m, ExclusionSet(), true),
            R"({"event":"x","fields":{"kubernetes.pod.name":"base","kubernetes_pod_name":"event"}})");
}

TEST_F(HecFormatTest, EventSetAfterEmptyBaseHasNoLeadingComma) {
  auto base = set({{"a", std::string("1")}});
  auto ev = set({{"b", std::string("2")}});
  Message m;
  m.Event = "x";
  m.Fields = {base.get(), ev.get()};
  m.EventID = "ID";
  ExclusionSet ex(NameFlags{{"a", true}});
  EXPECT_EQ(encode(m, ex, false), R"({"event":"x","fields":{"b":"2","event_id":"ID"}})");
  EXPECT_EQ(encode(m, ExclusionSet(), false), R"({"event":"x","fields":{"a":"1","b":"2","event_id":"ID"}})");
}

TEST_F(HecFormatTest, ExcludingTheDottedNameExcludesItsUnderscoreSpelling) {
  pipeline::SetFieldsSeparator(".");
  auto ev = set({{"kubernetes.pod_name", std::string("web-0")}, {"other", std::string("o")}});
  Message m;
  m.Event = "x";
  m.Fields.Event = ev.get();
  Exclusions on = NewExclusions(NameFlags{{"kubernetes.pod_name", true}});
  EXPECT_EQ(encode(m, on.For(false), true), R"({"event":"x","fields":{"other":"o"}})");
  Exclusions off = NewExclusions(NameFlags{{"kubernetes.pod_name", false}});
  EXPECT_EQ(encode(m, off.For(false), true),
            R"({"event":"x","fields":{"kubernetes.pod_name":"web-0","kubernetes_pod_name":"web-0","other":"o"}})");
}

TEST_F(HecFormatTest, MetricNameFieldOnlyInEventRecords) {
  auto ev = set({{"metric_name", std::string("m")}});
  std::vector<EventMetricValue> values{{"v", 1}, {"nan", std::numeric_limits<double>::quiet_NaN()}, {"w", -3}};
  Message m;
  m.Event = "x";
  m.Fields.Event = ev.get();
  EXPECT_EQ(encode(m, ExclusionSet(), false), R"({"event":"x","fields":{"metric_name":"m"}})");
  m.Metrics = values;
  EXPECT_EQ(encode(m, ExclusionSet(), false), R"({"event":"x","fields":{"metric_name:v":1,"metric_name:w":-3}})");
}

TEST_F(HecFormatTest, MetricValuesInShortestFixedForm) {
  std::vector<EventMetricValue> values{{"a", 1e6}, {"b", 1.5e-7}, {"c", 0.1}};
  Message m;
  m.Event = "metric";
  m.Metrics = values;
  EXPECT_EQ(encode(m, ExclusionSet(), false),
            R"({"event":"metric","fields":{"metric_name:a":1000000,"metric_name:b":0.00000015,"metric_name:c":0.1}})");
}

TEST_F(HecFormatTest, InvalidUTF8BecomesReplacementAndLineSeparatorStays) {
  Message m;
  m.Event = "a\xff" "b\u2028c\"\\\t\x01<&>";
  EXPECT_EQ(encode(m, ExclusionSet(), false), "{\"event\":\"a\uFFFDb\u2028c\\\"\\\\\\t\\u0001<&>\"}");
}

TEST_F(HecFormatTest, AnnotationMembersFollowEachRecordsOwnValues) {
  // Records one after another on one thread, each differing from the one
  // before in an annotation (or a value moving to another member, or a
  // source too long to be kept), its time (none, one that needs escaping)
  // or whether "fields" follows: every record carries its own values.
  const std::string longSource(600, 's');
  struct Annotations {
    std::string index, sourceType, source, host;
    std::string time = "1.5";
    bool fields = false;
  };
  const std::vector<Annotations> seq{
      {"main", "app", "/var/log/a.log", "n1"}, {"main", "app", "/var/log/a.log", "n1"},
      {"main", "app", "/var/log/b.log", "n1"}, {"other", "app", "/var/log/b.log", "n2"},
      {"other", "web", "/var/log/b.log", ""},  {"", "other", "/var/log/b.log", ""},
      {"other", "", "/var/log/b.log", "n2"},   {"other", "", "", "n2"},
      {"other", "", longSource, longSource},   {"other", "", longSource, "n2"},
      {"other", "", "/var/log/b.log", "n\"2"}, {"main", "app", "/var/log/a\"b.log", "n\"2"},
      {"main", "app", "/var/log/a.log", "n1", ""},
      {"main", "app", "/var/log/a.log", "n1", "1.5", true},
      {"main", "app", "/var/log/a.log", "n1", "1\"5"},
      {"main", "app", longSource, "n1", "", true},
      {"main", "app", "/var/log/a.log", "n1", "-2.25", true},
      {"main", "app", "/var/log/a.log", "n1", "-2.25"},
      {"main", "app", "/var/log/a.log", "n1", "3"},
      {"main", "app", "/var/log/a.log", "n1", "3"},
      {"other", "app", "/var/log/a.log", longSource, "3"},
      {"other", "app", "/var/log/a.log", "n1", "3"},
  };
  for (size_t i = 0; i < seq.size(); ++i) {
    const Annotations& a = seq[i];
    Message m = withMembers(a.index, a.sourceType, a.source, a.host);
    m.Time = a.time;
    m.TimeIsDecimal = i % 2 == 0 && a.time.find('"') == std::string::npos;
    const auto fields = set({{"f", std::string("v")}});
    if (a.fields) m.Fields.Event = fields.get();
    std::string want = R"({"event":"x")";
    if (!a.index.empty()) want += R"(,"index":")" + a.index + '"';
    if (!a.sourceType.empty()) want += R"(,"sourcetype":")" + a.sourceType + '"';
    if (!a.source.empty()) {
      std::string quoted;
      core::jsonx::AppendQuoted(quoted, a.source);
      want += R"(,"source":)" + quoted;
    }
    if (!a.time.empty()) {
      std::string quoted;
      core::jsonx::AppendQuoted(quoted, a.time);
      want += R"(,"time":)" + quoted;
    }
    if (!a.host.empty()) {
      std::string quoted;
      core::jsonx::AppendQuoted(quoted, a.host);
      want += R"(,"host":)" + quoted;
    }
    want += a.fields ? R"(,"fields":{"f":"v"}})" : "}";
    EXPECT_EQ(encode(m, ExclusionSet(), false), want) << "record " << i;
  }
}

// The token of the kept members stands for one set of values: other values
// get none, and once the thread kept other values an old token is never
// taken for the members it stood for (the record is compared and written
// from its own values).
TEST_F(HecFormatTest, KeptMembersTokenStandsForOneSetOfValues) {
  const auto annotations = [](std::string index, std::string type, std::string source, std::string host) {
    pipeline::EventAnnotations a;
    a.Index = std::move(index);
    a.Type = std::move(type);
    a.Source = std::move(source);
    a.Host = std::move(host);
    return a;
  };
  const auto message = [](const pipeline::EventAnnotations& a, uint64_t token) {
    Message m = withMembers(a.Index, a.Type, a.Source, a.Host);
    m.Time = "1.5";
    m.MembersToken = token;
    return m;
  };
  const auto a = annotations("main", "app", "/var/log/a.log", "n1");
  const auto b = annotations("prod", "app", "/var/log/a.log", "n1");
  const std::string wantA = R"({"event":"x","index":"main","sourcetype":"app","source":"/var/log/a.log",)"
                            R"("time":"1.5","host":"n1"})";
  const std::string wantB = R"({"event":"x","index":"prod","sourcetype":"app","source":"/var/log/a.log",)"
                            R"("time":"1.5","host":"n1"})";

  EXPECT_EQ(encode(message(a, 0), ExclusionSet(), false), wantA);
  const uint64_t tokenA = KeptMembers(a);
  ASSERT_NE(tokenA, 0u);
  EXPECT_EQ(KeptMembers(b), 0u);
  EXPECT_EQ(KeptMembers(annotations("main", "app", "/var/log/a.log", "n2")), 0u);
  EXPECT_EQ(encode(message(a, tokenA), ExclusionSet(), false), wantA);
  EXPECT_EQ(KeptMembers(a), tokenA);

  // The thread keeps b's members now; a's old token with b's values, and
  // then with a's values again, writes each record's own members.
  EXPECT_EQ(encode(message(b, 0), ExclusionSet(), false), wantB);
  EXPECT_EQ(KeptMembers(a), 0u);
  EXPECT_EQ(encode(message(a, tokenA), ExclusionSet(), false), wantA);
  const uint64_t again = KeptMembers(a);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, tokenA);
  EXPECT_EQ(encode(message(b, tokenA), ExclusionSet(), false), wantB);
}

// A record's base-set bytes are kept per exclusion set by its number: copies
// hold the same names and share it, any other set (even with the same
// names) has its own, and a set moved from holds no names any more, so it
// takes a new one.
TEST_F(HecFormatTest, ExclusionSetSerialNamesOneSetOfNames) {
  const ExclusionSet a(pipeline::NameFlags{{"pod", true}});
  const ExclusionSet b(pipeline::NameFlags{{"pod", true}});
  EXPECT_NE(a.Serial(), b.Serial());
  const ExclusionSet copy = a;
  EXPECT_EQ(copy.Serial(), a.Serial());
  ExclusionSet from = a;
  const ExclusionSet moved = std::move(from);
  EXPECT_EQ(moved.Serial(), a.Serial());
  EXPECT_NE(from.Serial(), a.Serial());  // NOLINT(bugprone-use-after-move): what a moved-from set holds
  ExclusionSet assigned;
  assigned = copy;
  EXPECT_EQ(assigned.Serial(), a.Serial());
  ExclusionSet source = b;
  assigned = std::move(source);
  EXPECT_EQ(assigned.Serial(), b.Serial());
  EXPECT_NE(source.Serial(), b.Serial());  // NOLINT(bugprone-use-after-move)
}

TEST_F(HecFormatTest, WithSpellingsKeepsConfiguredEntries) {
  pipeline::SetFieldsSeparator(".");
  NameFlags configured{{"kubernetes_pod_name", true}, {"kubernetes.pod.name", false}, {"plain", true}};
  NameFlags out = withSpellings(configured, [](std::string_view n) { return OtherSpelling(n); });
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(out.at("kubernetes_pod_name"));
  EXPECT_FALSE(out.at("kubernetes.pod.name"));
  EXPECT_TRUE(out.at("plain"));
  EXPECT_TRUE(withSpellings(NameFlags{}, [](std::string_view n) { return std::string(n) + "x"; }).empty());
  NameFlags derived = withSpellings(NameFlags{{"kubernetes_namespace", true}},
                                    [](std::string_view n) { return OtherSpelling(n); });
  EXPECT_TRUE(derived.at("kubernetes.namespace"));
}

TEST_F(HecFormatTest, WriterFormWritesTheSameBytesOnce) {
  struct Sink {
    std::string bytes;
    int calls = 0;
    bool fail = false;
    std::expected<int64_t, core::Error> Write(std::string_view s) {
      ++calls;
      if (fail) return std::unexpected(core::Error("disk full"));
      bytes.append(s);
      return static_cast<int64_t>(s.size());
    }
  };
  Message m;
  m.Event = "x";
  m.Host = "h";
  Sink ok;
  EXPECT_FALSE(EncodeMessageTwins(m, ok, ExclusionSet(), false).has_value());
  EXPECT_EQ(ok.bytes, R"({"event":"x","host":"h"})");
  EXPECT_EQ(ok.calls, 1);
  Sink bad;
  bad.fail = true;
  auto err = EncodeMessageTwins(m, bad, ExclusionSet(), false);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "disk full");
}

struct TimeCase {
  int64_t ns;
  int precision;
  std::string want;
};

class AppendTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(AppendTimeTest, RoundsInDecimal) {
  const TimeCase& c = GetParam();
  std::string out;
  AppendTime(out, pipeline::Time(std::chrono::nanoseconds(c.ns)), c.precision);
  EXPECT_EQ(out, c.want);
}

INSTANTIATE_TEST_SUITE_P(Precisions, AppendTimeTest,
                         ::testing::Values(TimeCase{1700000000123456789, 0, "1700000000"},
                                           TimeCase{1700000000123456789, 3, "1700000000.123"},
                                           TimeCase{1700000000123456789, 9, "1700000000.123456789"},
                                           TimeCase{1700000000123456789, 6, "1700000000.123457"},
                                           TimeCase{1700000000500000000, 3, "1700000000.500"},
                                           TimeCase{1700000000500000000, 0, "1700000001"},
                                           TimeCase{1700000000999999999, 3, "1700000001.000"},
                                           TimeCase{0, 3, "0.000"},
                                           TimeCase{-1500000000, 1, "-1.5"},
                                           TimeCase{1700000000123456789, 12, "1700000000.123456789"}));

// The rounding stated plainly, in 128-bit arithmetic over the whole count
// of units: what AppendTime must agree with for any time and precision.
std::string referenceTime(int64_t ns, int precision) {
  const __int128 unit = [&] {
    __int128 u = 1;
    for (int i = precision; i < 9; ++i) u *= 10;
    return u;
  }();
  const __int128 mag = ns < 0 ? -static_cast<__int128>(ns) : static_cast<__int128>(ns);
  __int128 q = mag / unit;
  if (unit > 1 && mag % unit >= (unit + 1) / 2) ++q;
  __int128 scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  std::string out = ns < 0 && q != 0 ? "-" : "";
  out += std::to_string(static_cast<uint64_t>(q / scale));
  if (precision > 0) {
    std::string frac = std::to_string(static_cast<uint64_t>(q % scale));
    out += "." + std::string(static_cast<size_t>(precision) - frac.size(), '0') + frac;
  }
  return out;
}

TEST(AppendTimeTest, AgreesWithDecimalRoundingEverywhere) {
  std::mt19937_64 rng(31);
  std::vector<int64_t> times = {0, 1, -1, 499999999, 500000000, -500000000, 999999999, -999999999,
                                INT64_MAX, INT64_MIN, INT64_MIN + 1, 1700000000999999999};
  for (int i = 0; i < 20000; ++i) times.push_back(static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? 1 : -1));
  for (int64_t ns : times) {
    for (int precision = 0; precision <= 9; ++precision) {
      std::string out;
      AppendTime(out, pipeline::Time(std::chrono::nanoseconds(ns)), precision);
      ASSERT_EQ(out, referenceTime(ns, precision)) << ns << " at precision " << precision;
    }
  }
}

// Times in runs, as a reader stamps its lines: steps smaller than the
// unit of the precision and the times on both sides of each rounding
// boundary, at every precision, with a time before the epoch or another
// precision in between now and then, all as the plain rounding says.
TEST(AppendTimeTest, RunsOfNearbyTimesAgreeWithDecimalRounding) {
  std::vector<std::pair<int64_t, int>> calls;
  for (int precision = 0; precision <= 9; ++precision) {
    int64_t unit = 1;
    for (int i = precision; i < 9; ++i) unit *= 10;
    const int64_t half = (unit + 1) / 2;
    for (int64_t start : {int64_t{0}, int64_t{1700000000999999999} - 7 * unit, INT64_MAX - 60 * unit}) {
      for (int64_t k = 0; k < 40; ++k) {
        const int64_t v = start / unit + k / 4;
        const int64_t near[] = {v * unit + half - 1, v * unit + half, v * unit - 1, v * unit};
        calls.emplace_back(std::max<int64_t>(0, near[k % 4]), precision);
        calls.emplace_back(start + k * (unit / 3 + 1), precision);
        if (k % 7 == 6) calls.emplace_back(-calls.back().first, precision);
        if (k % 11 == 10) calls.emplace_back(calls.back().first, (precision + 3) % 10);
      }
    }
  }
  for (auto [ns, precision] : calls) {
    std::string out = "x";
    AppendTime(out, pipeline::Time(std::chrono::nanoseconds(ns)), precision);
    ASSERT_EQ(out, "x" + referenceTime(ns, precision)) << ns << " at precision " << precision;
  }
}

// A time given as a value comes out as its text would: runs of nearby
// times on both sides of each rounding boundary at every precision, with
// and without the closing brace, now and then a time before the epoch,
// another precision, a record whose time is text (the same text or
// another), one whose long source is written member by member, or other
// members.
TEST_F(HecFormatTest, ATimeGivenAsAValueIsWrittenAsItsText) {
  const std::string longSource(600, 's');
  const auto fields = set({{"f", std::string("v")}});
  int n = 0;
  for (int precision = 0; precision <= 9; ++precision) {
    int64_t unit = 1;
    for (int i = precision; i < 9; ++i) unit *= 10;
    const int64_t half = (unit + 1) / 2;
    for (int64_t start : {int64_t{0}, int64_t{1700000000999999999} - 7 * unit, INT64_MAX - 60 * unit}) {
      for (int64_t k = 0; k < 40; ++k, ++n) {
        const int64_t v = start / unit + k / 4;
        const int64_t near[] = {v * unit + half - 1, v * unit + half, v * unit - 1, v * unit};
        int64_t ns = std::max<int64_t>(0, near[k % 4]);
        if (k % 7 == 6) ns = -ns;
        Message m;
        m.Event = "x";
        m.Index = "main";
        m.Source = n % 13 == 12 ? std::string_view(longSource) : std::string_view("/var/log/a.log");
        m.Host = n % 17 == 16 ? "n2" : "n1";
        const int digits = n % 11 == 10 ? (precision + 3) % 10 : precision;
        const std::string text = referenceTime(ns, digits);
        if (n % 5 == 4) {
          m.Time = n % 10 == 9 ? text : "12.5";
          m.TimeIsDecimal = true;
        } else {
          m.TimeValue = pipeline::Time(std::chrono::nanoseconds(ns));
          m.TimeDigits = digits;
        }
        if (n % 3 == 2) m.Fields.Event = fields.get();
        const std::string want = std::string(R"({"event":"x","index":"main","source":")") + std::string(m.Source) +
                                 R"(","time":")" + (n % 5 == 4 ? std::string(m.Time) : text) + R"(","host":")" +
                                 std::string(m.Host) + '"' + (n % 3 == 2 ? R"(,"fields":{"f":"v"}})" : "}");
        ASSERT_EQ(encode(m, ExclusionSet(), false), want) << "record " << n << ": " << ns << " at " << digits;
      }
    }
  }
}

// EncodeRecord writes what EncodeMessageTwins writes (on a thread of its
// own, whose writer keeps nothing yet) for runs of records on one thread
// that change one thing at a time: the annotations (to a long source,
// which is written member by member, and back), the time (within one unit
// of the precision and across it, another precision, before the epoch, as
// text), the base set (another set with the same fields, one without an
// owner at hand, an empty one, none), the exclusion set or the twins, and
// now and then an event set, an event ID or metric values, with event
// texts that need escaping. Each record is appended after what the string
// holds.
TEST_F(HecFormatTest, EncodeRecordWritesWhatEncodeMessageTwinsWrites) {
  pipeline::SetFieldsSeparator(".");
  const std::string longSource(600, 's');
  const std::vector<std::shared_ptr<EventFields>> bases{
      set({{"kubernetes.pod.name", std::string("web-0")}, {"a", std::string("1")}}),
      set({{"kubernetes.pod.name", std::string("web-0")}, {"a", std::string("1")}}),
      set({{"a", std::string("2\"")}}),
      set({}),
  };
  const auto eventSet = set({{"b", std::string("3")}});
  const ExclusionSet none, withoutA(NameFlags{{"a", true}}), withoutAToo(NameFlags{{"a", true}});
  const ExclusionSet* exclusions[] = {&none, &withoutA, &withoutAToo};
  const std::vector<EventMetricValue> metrics{{"cpu", 0.5}};
  const std::string texts[] = {"x", "", "say \"hi\"\t", std::string(64, 'q') + "\xC3", "caf\xC3\xA9 \xE2\x80\xA8 end"};
  const std::string sources[] = {"/var/log/a.log", "/var/log/b.log", longSource};

  struct Record {
    std::string text, index = "main", source, host = "n1", time;
    int64_t ns = 1700000000123456789;
    int digits = 3;
    int base = 0;         // into bases, -1: none
    bool owner = true;    // BaseOwner at hand
    int exclusion = 0;    // into exclusions
    bool twins = false;
    bool event = false, id = false, metric = false;
    uint64_t token = 0;   // 1: KeptMembers of the record's values
  };
  std::mt19937_64 rng(20261215);
  Record r;
  r.text = texts[0];
  r.source = sources[0];
  std::string out = "prefix";
  for (int n = 0; n < 1500; ++n) {
    // Mostly the record before with the next time in its millisecond;
    // otherwise one thing changed.
    r.ns += static_cast<int64_t>(rng() % 400000);
    r.event = r.id = r.metric = false;
    r.token = rng() % 2;
    switch (rng() % 24) {
      case 0: r.text = texts[rng() % std::size(texts)]; break;
      case 1: r.source = sources[rng() % std::size(sources)]; break;
      case 2: r.index = r.index == "main" ? "other" : "main"; break;
      case 3: r.host = r.host.empty() ? "n1" : rng() % 2 ? "" : "n\"2"; break;
      case 4: r.ns += static_cast<int64_t>(rng() % 3000000000); break;
      case 5: r.ns = -r.ns; break;
      case 6: r.digits = static_cast<int>(rng() % 11) - 1; break;  // -1: the time as text
      case 7: r.time = rng() % 2 ? "12.5" : "1\"5"; break;
      case 8: r.base = static_cast<int>(rng() % (bases.size() + 1)) - 1; break;
      case 9: r.owner = !r.owner; break;
      case 10: r.exclusion = static_cast<int>(rng() % std::size(exclusions)); break;
      case 11: r.twins = !r.twins; break;
      case 12: r.event = true; break;
      case 13: r.id = true; break;
      case 14: r.metric = true; break;
      default: break;
    }
    if (r.ns < 0 && rng() % 4 == 0) r.ns = -r.ns;
    Message m;
    m.Event = r.text;
    m.Index = r.index;
    m.SourceType = "app";
    m.Source = r.source;
    m.Host = r.host;
    m.Time = r.time;
    m.TimeValue = pipeline::Time(std::chrono::nanoseconds(r.ns));
    m.TimeDigits = r.digits;
    if (r.base >= 0) {
      m.Fields.Base = bases[static_cast<size_t>(r.base)].get();
      if (r.owner) m.BaseOwner = &bases[static_cast<size_t>(r.base)];
    }
    if (r.event) m.Fields.Event = eventSet.get();
    if (r.id) m.EventID = "ID";
    if (r.metric) m.Metrics = metrics;
    const ExclusionSet& ex = *exclusions[r.exclusion];
    std::string want;
    std::thread([&] { EncodeMessageTwins(m, want, ex, r.twins); }).join();
    if (r.token != 0) m.MembersToken = KeptMembers(m.Index, m.SourceType, m.Source, m.Host);
    const size_t before = out.size();
    std::string scratch = n % 3 == 0 ? std::string() : std::string(r.text.size() * 6 + 1024, '-');
    EncodeRecord(m, out, scratch, ex, r.twins);
    ASSERT_EQ(out.substr(before), want) << "record " << n;
    ASSERT_EQ(out.substr(0, 6), "prefix");
    if (out.size() > 4096) out.resize(6);
  }
}

// The text goes after what the string holds, which stays as it was, also
// when the string must grow for it.
TEST(AppendTimeTest, AppendsAfterWhatTheStringHolds) {
  for (size_t before : {1, 15, 16, 31, 40, 1000}) {
    std::string out(before, 'x');
    AppendTime(out, pipeline::Time(std::chrono::nanoseconds(INT64_MIN)), 9);
    EXPECT_EQ(out, std::string(before, 'x') + "-9223372036.854775808");
    AppendTime(out, pipeline::Time(std::chrono::nanoseconds(1700000000123456789)), 3);
    EXPECT_EQ(out, std::string(before, 'x') + "-9223372036.8547758081700000000.123");
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::output::hecformat
