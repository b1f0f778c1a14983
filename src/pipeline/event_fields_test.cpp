/*
 * Checks how a set of named event fields is written as JSON members and how such sets are cached,
 * cloned, merged, layered and searched. Uncached encodings go through a helper that runs the
 * string form and the writer form on the same input and demands equal bytes and counts, while
 * cached encodings are called directly. Layered sets are compared with one flat set holding the
 * same fields, and timestamps with a formatted double. The sorted map beneath the sets is tested
 * at the end on its own, without the fixture.
 */
#include "pipeline/event_fields.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "pipeline/field_names.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A buffered writer that fails once `limit` bytes have been taken.
struct LimitedWriter {
  std::string out;
  size_t limit = SIZE_MAX;
  int writes = 0;
  core::Result<size_t> Write(std::string_view s) {
    ++writes;
    // A piece is taken whole or not at all: with 8 bytes held and a limit of 9, a 3-byte piece
    // fails and the text stays at 8 bytes. The refused call is still counted.
    if (out.size() + s.size() > limit) return std::unexpected(core::Error("short write"));
    out.append(s);
    return s.size();
  }
};

// Returns the uncached encoding. The checks in here do not end the test, so the text is returned
// and compared by the caller even when the two forms disagree.
std::string encode(const EventFields& f, const FieldsEncoding& e = {}, bool leading = false) {
  std::string out;
  int64_t n = f.EncodeFieldsSeparated(out, e, leading);
  EXPECT_EQ(n, static_cast<int64_t>(out.size()));
  // The writer form writes the same bytes.
  LimitedWriter w;
  EncodeResult r = f.EncodeFieldsSeparated(w, e, leading);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(w.out, out);
  EXPECT_EQ(r.n, n);
  return out;
}

NameFlags flags(std::initializer_list<std::pair<const char*, bool>> entries) {
  NameFlags f;
  for (auto [k, v] : entries) f.emplace(k, v);
  return f;
}

class EventFieldsTest : public ::testing::Test {
 protected:
  // Field names are state shared by the process. Resetting them on both sides means a test neither
  // starts from names changed earlier nor leaves its own behind.
  void SetUp() override { detail::ResetFieldNamesForTest(); }
  void TearDown() override { detail::ResetFieldNamesForTest(); }
};

TEST_F(EventFieldsTest, OneTextFieldIsOneMember) {
  EventFields f(FieldMap{{"a", "x"}});
  EXPECT_EQ(encode(f), R"("a":"x")");
  EXPECT_EQ(encode(f).size(), 7u);
  EXPECT_EQ(encode(f, {}, true), R"(,"a":"x")");
}

TEST_F(EventFieldsTest, EmptySetWritesNothingEvenWithLeadingComma) {
  EventFields f;
  // The leading comma belongs to the first member written, so a caller can append a set behind
  // other members without first asking whether it is empty.
  EXPECT_EQ(encode(f, {}, true), "");
}

TEST_F(EventFieldsTest, ValuesAreStringsExceptListsOfTexts) {
  struct Case {
    FieldValue value;
    const char* json;
  };
  // Numbers, booleans and times come out as quoted text, lists as arrays. A null list reference
  // reads as an empty list, while a null text reference and a value never set share one marker
  // text. The integers at the ends of their ranges catch a detour through a narrower or wrongly
  // signed type, and the first time is rounded, not cut: .123456789 becomes .123457.
  const Case cases[] = {
      {FieldValue("x\"y"), R"("x\"y")"},
      {FieldValue(TextList{"p", "q"}), R"(["p","q"])"},
      {FieldValue(TextList{}), "[]"},
      {FieldValue(TextListRef()), "[]"},
      {FieldValue(std::make_shared<const TextList>(TextList{"r"})), R"(["r"])"},
      {FieldValue(std::make_shared<const std::string>("s")), R"("s")"},
      {FieldValue(TextRef()), R"("<nil>")"},
      {FieldValue(int64_t{5}), R"("5")"},
      {FieldValue(int64_t{-12}), R"("-12")"},
      {FieldValue(uint64_t{18446744073709551615u}), R"("18446744073709551615")"},
      {FieldValue(int64_t{INT64_MIN}), R"("-9223372036854775808")"},
      {FieldValue(uint64_t{0}), R"("0")"},
      {FieldValue(true), R"("true")"},
      {FieldValue(false), R"("false")"},
      {FieldValue(2.5), R"("2.5")"},
      {FieldValue(std::numeric_limits<double>::quiet_NaN()), R"("NaN")"},
      {FieldValue(1e21), R"("1e+21")"},
      {FieldValue(), R"("<nil>")"},
      {FieldValue(Time(1700000000123456789ns)), R"("1700000000.123457")"},
      {FieldValue(Time(0ns)), R"("0.000000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    int64_t n = writeFieldValue(out, c.value);
    EXPECT_EQ(n, static_cast<int64_t>(out.size()));
    EXPECT_EQ(out, c.json);
    LimitedWriter w;
    EncodeResult r = writeFieldValue(w, c.value);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(w.out, c.json);
  }
}

TEST_F(EventFieldsTest, TimestampsRoundLikePrintf) {
  std::vector<int64_t> cases = {0, 1, -1, 999, 500, 1500, -1500, 1700000000123456789, -1700000000123456789,
                                1700000000000000500, INT64_MAX, INT64_MIN, 7812500, 1700000000007812500};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Shifting by 0 to 63 bits spreads the samples over many magnitudes; unshifted, nearly all
    // would be huge. The fixed seed makes a failure repeatable.
    cases.push_back(static_cast<int64_t>(rng() >> (rng() % 64)) * ((i & 1) ? 1 : -1));
    // Multiples of 1/128 s with an odd numerator sit exactly halfway at the
    // sixth decimal: the rounding of ties is exercised.
    cases.push_back(static_cast<int64_t>(rng() % (1ull << 37) * 2 + 1) * 7812500);
  }
  for (int64_t ns : cases) {
    char buf[48];
    std::string got(buf, detail::formatSeconds(Time(std::chrono::nanoseconds(ns)), buf));
    // The reference passes through a double, and the formatter has to agree with that rather than
    // with exact integer rounding. For 1700000000000000500 ns the nearest double lies just under
    // the half microsecond, so the text ends in .000000, where rounding the integer half up would
    // give .000001.
    std::string want = fmt::format("{:.6f}", static_cast<double>(ns) / 1e9);
    if (got != want) {
      ADD_FAILURE() << ns << ": " << got << " != " << want;
      break;
    }
  }
}

TEST_F(EventFieldsTest, MembersAreWrittenInNameOrderWithCommas) {
  EventFields f(FieldMap{{"b", int64_t{2}}, {"a", "1"}, {"c", TextList{"x"}}});
  EXPECT_EQ(encode(f), R"("a":"1","b":"2","c":["x"])");
}

struct TwinCase {
  const char* what;
  FieldMap fields;
  FieldsEncoding enc;
  const char* json;
};

// A twin repeats a built-in dotted name with underscores for dots, carries the same value and
// stands right after it. It gives way when the set holds the underscore name itself, when Exclude
// or NoTwinFor flags that name true, or when Metrics is on. The dotted member is still written in
// these cases.
TEST_F(EventFieldsTest, UnderscoreTwinsOfBuiltinDottedNames) {
  FieldsEncoding twins;
  twins.UnderscoreTwins = true;
  FieldsEncoding twinsExcluded = twins;
  twinsExcluded.Exclude = flags({{"kubernetes_pod_name", true}});
  FieldsEncoding twinsNoTwin = twins;
  twinsNoTwin.NoTwinFor = flags({{"kubernetes_pod_name", true}});
  FieldsEncoding twinsNoTwinFalse = twins;
  twinsNoTwinFalse.NoTwinFor = flags({{"kubernetes_pod_name", false}});
  // Twins stay switched on here, so the row using this encoding shows that Metrics overrides them.
  FieldsEncoding metrics = twins;
  metrics.Metrics = true;
  FieldsEncoding exclude;
  exclude.Exclude = flags({{"a", true}, {"b", false}});

  const TwinCase cases[] = {
      {"twin written", {{"kubernetes.pod.name", "p"}}, twins,
       R"("kubernetes.pod.name":"p","kubernetes_pod_name":"p")"},
      {"no twins unless asked", {{"kubernetes.pod.name", "p"}}, {}, R"("kubernetes.pod.name":"p")"},
      {"set carries underscore name", {{"kubernetes.pod.name", "p"}, {"kubernetes_pod_name", "q"}}, twins,
       R"("kubernetes.pod.name":"p","kubernetes_pod_name":"q")"},
      {"underscore name excluded", {{"kubernetes.pod.name", "p"}}, twinsExcluded, R"("kubernetes.pod.name":"p")"},
      {"underscore name in NoTwinFor", {{"kubernetes.pod.name", "p"}}, twinsNoTwin, R"("kubernetes.pod.name":"p")"},
      {"NoTwinFor entry false", {{"kubernetes.pod.name", "p"}}, twinsNoTwinFalse,
       R"("kubernetes.pod.name":"p","kubernetes_pod_name":"p")"},
      {"not builtin", {{"app.name", "p"}}, twins, R"("app.name":"p")"},
      {"metrics: no metric_name, no twins", {{"metric_name", "m"}, {"kubernetes.pod.name", "p"}}, metrics,
       R"("kubernetes.pod.name":"p")"},
      {"exclude counts true entries only", {{"a", "1"}, {"b", "2"}}, exclude, R"("b":"2")"},
      {"metric_name kept outside metrics", {{"metric_name", "m"}}, twins, R"("metric_name":"m")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventFields f(c.fields);
    EXPECT_EQ(encode(f, c.enc), c.json);
    EXPECT_EQ(encode(f, c.enc, true), std::string(",") + c.json);
  }
}

TEST_F(EventFieldsTest, WriterErrorStopsTheWalkWithTheCountSoFar) {
  EventFields f(FieldMap{{"a", "x"}, {"b", "y"}});
  LimitedWriter w;
  w.limit = 9;  // "a":"x" and the comma fit, "b" does not
  EncodeResult r = f.EncodeFieldsSeparated(w, {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), "short write");
  // The count covers accepted bytes: 7 for the first member and 1 for the comma. The refused piece
  // adds nothing to it, but is one of the five write calls below.
  EXPECT_EQ(r.n, 8);
  EXPECT_EQ(w.out, R"("a":"x",)");
  int writes = w.writes;
  // Nothing more was attempted after the failure.
  EXPECT_EQ(writes, 5);
}

// The cache goes by what an encoding contains, not by which object is passed. The text for e1 is
// stored first and the field is then changed behind the cache's back, so x in a later result means
// a stored answer and changed means a fresh encoding.
TEST_F(EventFieldsTest, CacheIsKeptPerDistinctEncoding) {
  EventFields f(FieldMap{{"a", "x"}});
  FieldsEncoding e1;
  e1.Exclude = flags({{"p", true}, {"q", false}});
  std::string out;
  EXPECT_EQ(f.EncodeFieldsWithCache(out, e1), 7);
  EXPECT_EQ(out, R"("a":"x")");

  // Changing the set after its first encoding is not allowed; here it shows
  // which calls are answered from the cache.
  f.V.insert_or_assign("a", "changed");

  FieldsEncoding e2;  // same maps, filled in the other order
  e2.Exclude = flags({{"q", false}, {"p", true}});
  out.clear();
  f.EncodeFieldsWithCache(out, e2);
  EXPECT_EQ(out, R"("a":"x")");

  FieldsEncoding e3 = e1;
  e3.UnderscoreTwins = true;
  out.clear();
  f.EncodeFieldsWithCache(out, e3);
  EXPECT_EQ(out, R"("a":"changed")");

  // A map entry that is false differs from an absent one.
  FieldsEncoding e4;
  // Both encodings leave out the same members, yet they compare as different; the worst that
  // follows is one more cache entry.
  e4.Exclude = flags({{"p", true}});
  EXPECT_FALSE(e4.Same(e1));
  EXPECT_TRUE(e2.Same(e1));
  EXPECT_TRUE(FieldsEncoding{}.Same(FieldsEncoding{}));

  LimitedWriter w;
  EncodeResult r = f.EncodeFieldsWithCache(w, e1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(w.out, R"("a":"x")");
  LimitedWriter failing;
  // Stored bytes can fail to be written too: 7 do not fit into 3, and the caller must hear of it.
  failing.limit = 3;
  r = f.EncodeFieldsWithCache(failing, e1);
  EXPECT_FALSE(r.ok());
}

TEST_F(EventFieldsTest, ConcurrentCachedEncodingsAgree) {
  FieldMap m;
  for (int i = 0; i < 20; ++i) m.insert_or_assign("kubernetes.field" + std::to_string(i), "value" + std::to_string(i));
  const EventFields f(m);
  std::vector<FieldsEncoding> encodings(4);
  encodings[1].UnderscoreTwins = true;
  encodings[2].Exclude = flags({{"kubernetes.field3", true}});
  encodings[3].Metrics = true;
  std::vector<std::string> want;
  // The expected texts come from separate sets, so the cache of f is still empty when the threads
  // start and they can race to fill it.
  for (const auto& e : encodings) want.push_back(encode(EventFields(m), e));

  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        size_t k = static_cast<size_t>(t + i) % encodings.size();
        std::string out;
        f.EncodeFieldsWithCache(out, encodings[k]);
        if (out != want[k]) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(EventFieldsTest, CloneCopiesFieldsButNotCaches) {
  EventFields f(FieldMap{{"a", "x"}});
  std::string out;
  // Fills the cache of f under the default encoding. Had the clone inherited that entry, its own
  // encoding below would lack the member b.
  f.EncodeFieldsWithCache(out, {});
  auto c = f.Clone();
  c->V.insert_or_assign("b", "y");
  out.clear();
  c->EncodeFieldsWithCache(out, {});
  EXPECT_EQ(out, R"("a":"x","b":"y")");
  EXPECT_EQ(f.V.size(), 1u);
  auto c2 = f.CloneWith(5);
  EXPECT_EQ(c2->V, f.V);
}

TEST_F(EventFieldsTest, MergesAndTheirWinners) {
  EventFields f(FieldMap{{"a", "1"}, {"c", "3"}});
  EventFields other(FieldMap{{"b", "2"}, {"c", "other"}});
  f.Merge(&other);
  f.Merge(static_cast<const EventFields*>(nullptr));
  EXPECT_EQ(encode(f), R"("a":"1","b":"2","c":"other")");

  std::map<std::string, std::string> m{{"a", "map"}, {"d", "4"}};
  EventFields g(FieldMap{{"a", "1"}});
  g.MergeMapMissing(m);
  EXPECT_EQ(encode(g), R"("a":"1","d":"4")");
  g.MergeMap(m);
  EXPECT_EQ(encode(g), R"("a":"map","d":"4")");
}

TEST_F(EventFieldsTest, LookupFindsEitherSpellingOfBuiltinNames) {
  EventFields f(FieldMap{{"kubernetes_namespace", "ns"}, {"app_name", "a"}});
  const FieldValue* v = f.Lookup("kubernetes.namespace");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::get<std::string>(*v), "ns");
  EXPECT_NE(f.Lookup("kubernetes_namespace"), nullptr);
  EXPECT_EQ(f.Lookup("app.name"), nullptr);  // not built-in: one spelling only
  EXPECT_EQ(f.Lookup("missing"), nullptr);
  EXPECT_EQ(LookupField(nullptr, "kubernetes_namespace"), nullptr);
}

TEST_F(EventFieldsTest, TwinsCarriedByNamesTheOtherSetsUnderscoreNames) {
  EventFields base(FieldMap{{"kubernetes.pod.name", "p"}, {"host", "h"}});
  EventFields ev(FieldMap{{"kubernetes_pod_name", "q"}, {"docker_id", "d"}, {"host", "x"}});
  // A name is listed when the second set holds the underscore form of a built-in dotted name in
  // the first. docker_id is left out because base has no dotted counterpart, host because it has
  // no dots to replace. With the arguments swapped, the first set has no dotted name and the
  // result is empty.
  NameFlags twins = TwinsCarriedBy(&base, &ev);
  EXPECT_EQ(twins, flags({{"kubernetes_pod_name", true}}));
  EXPECT_TRUE(TwinsCarriedBy(nullptr, &ev).empty());
  EXPECT_TRUE(TwinsCarriedBy(&base, nullptr).empty());
  EXPECT_TRUE(TwinsCarriedBy(&ev, &base).empty());

  // The HEC encoding writes the base set without the twin the event set
  // carries itself.
  FieldsEncoding e;
  e.UnderscoreTwins = true;
  e.NoTwinFor = twins;
  EXPECT_EQ(encode(base, e), R"("host":"h","kubernetes.pod.name":"p")");
}

TEST_F(EventFieldsTest, ApproximateSizeCountsNamesAndValues) {
  // The number and the unset value count 8 each. The list adds 2 for its two texts on top of their
  // 3 bytes.
  EventFields f(FieldMap{{"host", "ab"}, {"tags", TextList{"a", "bc"}}, {"n", int64_t{1}}, {"z", FieldValue()}});
  // (4+2) + (4+2+3) + (1+8) + (1+8)
  EXPECT_EQ(f.approximateSize(), 33);
  EXPECT_EQ(ApproximateFieldsSize(nullptr), 0);
}

// A set over another writes, finds and measures exactly what a set holding
// both sets' fields would, twins included when the dotted name and the
// underscore name sit in different layers.
TEST_F(EventFieldsTest, SetOverAnotherActsLikeOneSetOfBothFields) {
  // pod lies at the bottom, stat over it and full on top. The dotted namespace sits in stat and
  // its underscore form in pod, so a layer that looked only at itself would write the underscore
  // name twice.
  auto pod = std::make_shared<EventFields>(
      FieldMap{{"kubernetes.pod.name", "web-0"}, {"kubernetes_namespace", "shop"}, {"tags", TextList{"a", "b"}}});
  auto stat = EventFields::Over(pod, 2);
  stat->V.insert_or_assign("kubernetes.container.name", "app");
  stat->V.insert_or_assign("kubernetes.namespace", "shop");
  auto full = EventFields::Over(stat, 1);
  full->V.insert_or_assign("kubernetes.pod.name", "override");
  EventFields flat;
  // Walking V of the top set also yields the fields beneath it, an overridden name once: 3 + 2 + 1
  // entries less the repeated kubernetes.pod.name make 5.
  for (const auto& [name, value] : full->V) flat.V.insert_or_assign(name, value);
  ASSERT_EQ(flat.V.size(), 5u);

  FieldsEncoding twins;
  twins.UnderscoreTwins = true;
  FieldsEncoding excluded = twins;
  excluded.Exclude = flags({{"kubernetes_container_name", true}});
  for (const auto* e : {&twins, &excluded}) {
    EXPECT_EQ(encode(*full, *e), encode(flat, *e));
    std::string cached;
    full->EncodeFieldsWithCache(cached, *e);
    EXPECT_EQ(cached, encode(flat, *e));
  }
  // kubernetes_namespace appears once, in its own sorted place, because pod holds it. The other
  // two underscore names are twins beside their dotted names.
  EXPECT_EQ(encode(*full, twins),
            R"("kubernetes.container.name":"app","kubernetes_container_name":"app",)"
            R"("kubernetes.namespace":"shop",)"
            R"("kubernetes.pod.name":"override","kubernetes_pod_name":"override",)"
            R"("kubernetes_namespace":"shop","tags":["a","b"])");
  EXPECT_EQ(full->approximateSize(), flat.approximateSize());
  // No layer holds this underscore name, so it is found through the dotted one. stat sees only
  // itself and pod and therefore still gives web-0.
  EXPECT_EQ(std::get<std::string>(*full->Lookup("kubernetes_pod_name")), "override");
  EXPECT_EQ(std::get<std::string>(*stat->Lookup("kubernetes_pod_name")), "web-0");
  EXPECT_EQ(std::get<std::string>(*full->Lookup("kubernetes_container_name")), "app");
  EXPECT_EQ(full->Lookup("kubernetes_node_name"), nullptr);
  EXPECT_EQ(TwinsCarriedBy(full.get(), pod.get()), TwinsCarriedBy(&flat, pod.get()));
  // Each set keeps its own encodings: the one beneath writes only its own.
  std::string under;
  pod->EncodeFieldsWithCache(under, twins);
  EXPECT_EQ(under, R"("kubernetes.pod.name":"web-0","kubernetes_pod_name":"web-0","kubernetes_namespace":"shop","tags":["a","b"])");
  // A clone reads the same; merging the set into another takes all it reads.
  EXPECT_EQ(encode(*full->Clone(), twins), encode(flat, twins));
  EXPECT_EQ(encode(*full->CloneWith(3), twins), encode(flat, twins));
  EventFields merged;
  merged.Merge(full.get());
  EXPECT_EQ(encode(merged, twins), encode(flat, twins));
  EXPECT_EQ(EventFields::Over(nullptr, 1)->V.size(), 0u);
}

TEST(FieldMapTest, KeepsNamesSortedAndMergesLinearly) {
  FieldMap m;
  EXPECT_TRUE(m.insert_or_assign("b", "2"));
  EXPECT_TRUE(m.insert_or_assign("a", "1"));
  EXPECT_FALSE(m.insert_or_assign("b", "two"));
  EXPECT_FALSE(m.try_emplace("a", "ignored"));
  EXPECT_TRUE(m.try_emplace("c", "3"));
  m["d"] = int64_t{4};
  std::vector<std::string> names;
  for (const auto& [k, v] : m) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(std::get<std::string>(*m.get("b")), "two");
  EXPECT_EQ(m.erase("c"), 1u);
  EXPECT_EQ(m.erase("c"), 0u);

  // One incoming name sorts before those of m, one matches and one sorts after, so the merge has
  // to interleave them and let the incoming value win for b.
  FieldMap other{{"0", "zero"}, {"b", "B"}, {"e", "E"}};
  m.merge_from(other);
  names.clear();
  for (const auto& [k, v] : m) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"0", "a", "b", "d", "e"}));
  EXPECT_EQ(std::get<std::string>(*m.get("b")), "B");
  // Removes 0 and a; b is not below itself, so three of the five names remain.
  EXPECT_EQ(m.erase_if([](std::string_view k, const FieldValue&) { return k < "b"; }), 2u);
  EXPECT_EQ(m.size(), 3u);
}

}}  // namespace
}  // namespace quorvand::pipeline
