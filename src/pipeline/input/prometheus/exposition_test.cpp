/*
 * Feeds in-memory bodies to the exposition reader, and a registry to the own-metrics input, then
 * checks the events, the final error and the captured log lines. The Exposition tests call Read
 * and pull with Next, often through drain; the fixture tests build an input and pull with cycle,
 * which also accepts calls that succeed without an event. The routing string picks what comes out:
 * "events" gives an event per sample, "metrics" gives events packed with values, and "both" gives
 * the two.
 */
#include "pipeline/input/prometheus/exposition.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "pipeline/errors.h"
#include "pipeline/input/prometheus/parse_metrics.h"
#include "pipeline/input/prometheus/quorvand_metrics.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::prometheus {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A fixed time, so that the default time given to samples can be compared exactly.
const pipeline::Time kNow(std::chrono::seconds(1700000000));

MetricsRouting routing(std::string t) {
  MetricsRouting r;
  r.IndexType = std::move(t);
  return r;
}

std::unique_ptr<core::httpx::Reader> bytes(std::string s) {
  return std::make_unique<core::httpx::BytesReader>(std::move(s));
}

// Pulls until the end; returns the events and the final error.
std::pair<std::vector<std::unique_ptr<Event>>, core::Error> drain(Exposition& e) {
  std::vector<std::unique_ptr<Event>> out;
  for (;;) {
    auto ev = e.Next();
    if (!ev) return {std::move(out), ev.error()};
    out.push_back(std::move(*ev));
  }
}

TEST(Exposition, NextBeforeReadIsTheEndOfTheStream) {
  Exposition e("script::x", nullptr, false, 10s, {}, {}, {}, routing(""));
  auto ev = e.Next();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(core::Is(ev.error(), ErrEndOfStream));
}

// The same body under two routings: as events each sample has its own, while as metrics a and b,
// which have no labels, share one event.
TEST(Exposition, EventsWhileReadingMetricsAtTheEnd) {
  const std::string text = "a 1\nb 2\nc 3";  // c has no line feed: lost
  {
    Exposition e("script::ev", nullptr, false, 10s, {}, {}, {}, routing("events"));
    e.Read(bytes(text), kNow);
    auto [events, err] = drain(e);
    EXPECT_TRUE(core::Is(err, ErrEndOfStream));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->Message.view(), "v=1");
    EXPECT_EQ(events[0]->Time, kNow);
  }
  {
    Exposition e("script::mx", nullptr, false, 10s, {}, {}, {}, routing("metrics"));
    e.Read(bytes(text), kNow);
    auto [events, err] = drain(e);
    EXPECT_TRUE(core::Is(err, ErrEndOfStream));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->Metrics, (std::vector<EventMetricValue>{{"a", 1}, {"b", 2}}));
  }
}

// Serves a body from memory through the buffered path, telling how much of
// it was read.
class servedReader final : public core::httpx::Reader {
 public:
  // Both arguments are held by reference, so they must live as long as the reader is read from.
  // The counter is also the read offset, so it has to start at 0.
  explicit servedReader(const std::string& body, size_t& served) : body_(body), served_(served) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Once the whole body is served n becomes 0, and returning 0 is what tells the parser that the
    // body has ended.
    n = std::min(n, body_.size() - served_);
    std::memcpy(buf, body_.data() + served_, n);
    served_ += n;
    return n;
  }

 private:
  const std::string& body_;
  size_t& served_;
};

// The shapes of body a target may choose, small enough for a test: names
// without labels and nothing that ends a family; names by label sets, each
// set under every name; series of their own label set in families of 1000.
std::string unlabelledNames(size_t n) {
  // Without labels and without TYPE lines nothing marks where a family ends, so the emitter has to
  // send pieces on size alone.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "m" + std::to_string(i) + " 1\n";
  return out;
}
// The label set repeats from family to family: grid(500, 500) writes pod="p0" under g0 to g499,
// 250000 samples in all.
std::string grid(size_t names, size_t sets) {
  std::string out;
  for (size_t n = 0; n < names; ++n) {
    out += "# TYPE g" + std::to_string(n) + " gauge\n";
    for (size_t s = 0; s < sets; ++s) out += "g" + std::to_string(n) + "{pod=\"p" + std::to_string(s) + "\"} 1\n";
  }
  return out;
}
// Each id is used once, so no two samples share a label set. At i = 1000 a new TYPE line opens
// family s1, whose first sample is s1{id="1000"}.
std::string series(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i % 1000 == 0) out += "# TYPE s" + std::to_string(i / 1000) + " gauge\n";
    out += "s" + std::to_string(i / 1000) + "{id=\"" + std::to_string(i) + "\"} 1\n";
  }
  return out;
}

// The samples field counts sample lines; the TYPE lines in the body are not part of it.
struct shapeCase {
  const char* shape;
  std::string body;
  size_t samples;
};

// Every sample of each shape comes out exactly once, as a sample event or
// as a value of a metric event, while the body is still being read, and no
// metric event carries more than its bound.
TEST(ExpositionShapes, EverySampleComesOutOnceInPiecesWhileTheBodyIsRead) {
  const shapeCase cases[] = {
      {"unlabelled names", unlabelledNames(300000), 300000},
      {"names by label sets", grid(500, 500), 250000},
      {"series", series(400000), 400000},
  };
  for (const auto& c : cases) {
    for (const char* indexType : {"events", "metrics"}) {
      SCOPED_TRACE(std::string(c.shape) + ", " + indexType);
      Exposition e("script::shape", nullptr, false, 10s, {}, {}, {}, routing(indexType));
      // Reset for each run, as the reader continues from this offset.
      size_t served = 0;
      e.Read(std::make_unique<servedReader>(c.body, served), kNow);
      size_t samples = 0, events = 0, servedAtFirst = 0, mostValueBytes = 0;
      std::set<std::string> seen;
      for (;;) {
        auto ev = e.Next();
        if (!ev) {
          EXPECT_TRUE(core::Is(ev.error(), ErrEndOfStream)) << ev.error().Message();
          break;
        }
        // How far the body had been read when the first event came out; compared below with the
        // size of the body to show that output does not wait for the end.
        if (events++ == 0) servedAtFirst = served;
        const Event& got = **ev;
        // An event without metric values stands for a single sample. With the "events" routing the
        // checks on packed values below therefore have nothing to look at.
        if (got.Metrics.empty()) {
          ++samples;
          continue;
        }
        size_t valueBytes = 0;
        std::string dims;
        // The field names and values joined together identify the label set of the event. With the
        // metric name added they make a key that must not turn up again in a later piece.
        for (const auto& [k, v] : got.EventFields->V) {
          dims.append(k);
          detail::appendFieldValue(dims, v);
        }
        for (const auto& mv : got.Metrics) {
          // A value is charged its name's length plus a fixed amount; the label bytes of the event
          // are not part of this sum.
          valueBytes += mv.Name.size() + sampleEmitter::kValueBytes;
          EXPECT_TRUE(seen.insert(dims + mv.Name).second) << "twice: " << dims << mv.Name;
          ++samples;
        }
        mostValueBytes = std::max(mostValueBytes, valueBytes);
      }
      EXPECT_EQ(samples, c.samples);
      EXPECT_LT(servedAtFirst, c.body.size()) << "the first event waited for the whole body";
      EXPECT_LE(mostValueBytes, sampleEmitter::kRecordBytes);
    }
  }
}

// The bucket name passes ^app_ and is then refused by _bucket$, while process_cpu_seconds_total
// already fails the whitelist. Default-constructed patterns count as not set, so with two of them
// any name passes.
TEST(Exposition, AdmittedByWhitelistThenBlacklist) {
  auto white = core::regexpx::Compile("^app_");
  auto black = core::regexpx::Compile("_bucket$");
  EXPECT_TRUE(admitted(*white, *black, "app_request_seconds_count"));
  EXPECT_FALSE(admitted(*white, *black, "app_request_seconds_bucket"));
  EXPECT_FALSE(admitted(*white, *black, "process_cpu_seconds_total"));
  EXPECT_TRUE(admitted({}, {}, "anything"));
  Exposition e("script::wb", nullptr, false, 10s, *white, *black, {}, routing(""));
  e.Read(bytes("app_request_seconds_count 1\napp_request_seconds_bucket{le=\"1\"} 1\nprocess_cpu_seconds_total 2\n"),
         kNow);
  auto [events, err] = drain(e);
  // Of the three samples one passes both filters, and count() agrees because refused samples are
  // skipped before it is raised.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(e.count(), 1);
}

TEST(Exposition, ReadErrorAbandonsTheStreamAndCountsAParseFailure) {
  class Failing final : public core::httpx::Reader {
   public:
    // Gives one complete line and fails on the next read, so a good sample comes before the
    // failure.
    core::Result<size_t> Read(char* buf, size_t n) override {
      if (done_) return core::Fail("pipe broke");
      done_ = true;
      const std::string s = "a 1\n";
      std::memcpy(buf, s.data(), std::min(n, s.size()));
      return s.size();
    }
    bool done_ = false;
  };
  // The counter is shared by name and reason outside this Exposition, so the test compares it with
  // its earlier value and not with 0.
  auto* errors = parserErrorsVec().WithLabels({"script::broken", "parse"});
  const int64_t before = errors->Get().Value;
  Exposition e("script::broken", nullptr, false, 10s, {}, {}, {}, routing("metrics"));
  e.Read(std::make_unique<Failing>(), kNow);
  auto ev = e.Next();
  // The sample read before the failure is not handed out: with metrics routing it was still
  // waiting to be packed, and the error drops it.
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "pipe broke");
  EXPECT_EQ(errors->Get().Value, before + 1);
  // The error is reported once. The parser was released with it, so the next call finds nothing to
  // read and reports the end.
  auto after = e.Next();
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::Is(after.error(), ErrEndOfStream));
}

TEST(Exposition, ReadAbandonsWhatThePreviousStreamLeft) {
  Exposition e("script::again", nullptr, false, 10s, {}, {}, {}, routing("metrics"));
  e.Read(bytes("a 1\n"), kNow);
  // Takes the one event of the first stream but not its end, so Read is called on a stream that
  // was never drained. After it just b may appear.
  auto first = e.Next();
  ASSERT_TRUE(first);
  e.Read(bytes("b 2\n"), kNow);
  auto [events, err] = drain(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Metrics, (std::vector<EventMetricValue>{{"b", 2}}));
}

// ---- the own-metrics input ---------------------------------------------

struct OwnMetrics : ::testing::Test {
  // gtest builds a new fixture for each test, so values stored by one test do not reach another.
  core::metrics::Registry registry;
  pipeline::Context ctx;

  // With bounds 0.1 and 1, the value 0.05 falls in the first bucket and 0.5 in the second. The
  // family count is therefore 2, the number the metrics test looks for.
  void SetUp() override {
    auto* h = registry.GetHistogramWithBuckets("req_seconds", "Request seconds.", {0.1, 1});
    h->Value(0.05);
    h->Value(0.5);
    registry.GetCounter("reqs_total", "Requests.")->Add(3);
    registry.GetGauge("temp", "Temperature.")->Store(21);
  }

  // Initializes the input as well, so the tests can call Next on what they get.
  std::shared_ptr<Input> make(std::string indexType, NamedPatterns white = {}, NamedPatterns black = {}) {
    auto in = NewQuorvandMetricsInput(1s, nullptr, white, black, {}, routing(std::move(indexType)), &registry);
    EXPECT_TRUE(in) << (in ? "" : in.error().Message());
    auto conf = (*in)->Initialize(ctx);
    EXPECT_TRUE(conf);
    return *in;
  }

  // Events until the first error.
  std::pair<std::vector<std::unique_ptr<Event>>, core::Error> cycle(Input& in) {
    std::vector<std::unique_ptr<Event>> out;
    // The limit turns an input that never reports an error into a test failure instead of an
    // endless loop.
    for (int i = 0; i < 1000; ++i) {
      auto ev = in.Next(ctx);
      if (!ev) return {std::move(out), ev.error()};
      // An input may succeed with a null event; such calls are passed over and still use up a turn
      // of the limit.
      if (*ev) out.push_back(std::move(*ev));
    }
    ADD_FAILURE() << "no end";
    return {std::move(out), core::Error("none")};
  }
};

// The input takes shared RE2 objects, so the pattern is compiled by the wrapper and its inner
// object handed on.
std::shared_ptr<const re2::RE2> re(const std::string& s) { return core::regexpx::Compile(s)->Shared(); }

TEST_F(OwnMetrics, AnnotationsDefaultAndPollingIsTheInterval) {
  auto in = make("");
  // make has already initialized the input and dropped the result; this second call is for the
  // configuration itself.
  auto conf = in->Initialize(ctx);
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 1s);
  EXPECT_EQ((*conf)->MaxPolling, 1s);
  EXPECT_EQ((*conf)->Annotations->Type, "prometheus");
  EXPECT_EQ((*conf)->Annotations->Source, "quorvand_metrics");
  EXPECT_EQ(in->Name(), "quorvand_metrics");
}

TEST_F(OwnMetrics, MetricsRoutingGivesABurstThenOneNoData) {
  auto in = make("metrics");
  auto [events, err] = cycle(*in);
  // ErrNoData closes one cycle and not the input, which is why cycle can be called again below.
  EXPECT_TRUE(core::Is(err, ErrNoData));
  ASSERT_FALSE(events.empty());
  size_t withCount = 0;
  for (const auto& ev : events) {
    EXPECT_TRUE(ev->MetricsIndex);
    for (const auto& v : ev->Metrics)
      if (v.Name == "req_seconds_count") {
        ++withCount;
        EXPECT_EQ(v.Value, 2);
      }
  }
  // The count may be written by its own sample line and also derived for the family, so it is
  // checked to appear once over all the events.
  EXPECT_EQ(withCount, 1u);
  // The next cycle reads the registry again.
  auto [again, err2] = cycle(*in);
  EXPECT_TRUE(core::Is(err2, ErrNoData));
  EXPECT_EQ(again.size(), events.size());
}

TEST_F(OwnMetrics, EventsRoutingGivesOneEventPerSampleThenNoData) {
  auto in = make("events");
  auto [events, err] = cycle(*in);
  EXPECT_TRUE(core::Is(err, ErrNoData));
  // Histogram: 2 buckets + Inf + sum + count; the counter and the gauge;
  // and whatever the registry registers about itself.
  ASSERT_GE(events.size(), 7u);
  bool sawHelp = false;
  for (const auto& ev : events) {
    const FieldValue* h = LookupField(ev->EventFields.get(), "metric_help");
    if (h != nullptr) sawHelp = true;
    EXPECT_FALSE(ev->MetricsIndex);
  }
  EXPECT_TRUE(sawHelp);
}

// The two patterns are alternatives: temp matches the first and reqs_total the second. The
// histogram's names match neither, so the set of names must be exactly these two.
TEST_F(OwnMetrics, WhitelistOfTwoPatternsAdmitsEither) {
  auto in = make("events", {{"a", re("^temp$")}, {"b", re("^reqs_total$")}});
  auto [events, err] = cycle(*in);
  std::set<std::string> names;
  for (const auto& ev : events) names.insert(std::get<std::string>(*LookupField(ev->EventFields.get(), "metric_name")));
  EXPECT_EQ(names, (std::set<std::string>{"temp", "reqs_total"}));
}

// The whitelist lets the whole histogram through and the blacklist takes out its count. Seeing the
// sum shows that the family was still sent, so the missing count is due to the blacklist alone.
TEST_F(OwnMetrics, BlacklistOnCountAlsoStopsTheDerivedCount) {
  auto in = make("metrics", {{"a", re("^req_seconds")}}, {{"c", re("^req_seconds_count$")}});
  auto [events, err] = cycle(*in);
  ASSERT_FALSE(events.empty());
  bool sum = false;
  for (const auto& ev : events)
    for (const auto& v : ev->Metrics) {
      EXPECT_NE(v.Name, "req_seconds_count");
      if (v.Name == "req_seconds_sum") sum = true;
    }
  EXPECT_TRUE(sum);
}

TEST_F(OwnMetrics, CloseDuringABurstHandsOutTheRestThenExhausted) {
  auto in = make("metrics");
  auto first = in->Next(ctx);
  ASSERT_TRUE(first && *first);
  // Close comes from a separate interface, hence the cast. It is called after the first event was
  // taken and while others wait.
  ASSERT_TRUE(std::dynamic_pointer_cast<Closer>(in)->Close());
  auto [rest, err] = cycle(*in);
  EXPECT_FALSE(rest.empty());
  // The burst under way still ends with ErrNoData as usual; ErrExhausted is reported by the call
  // after it.
  EXPECT_TRUE(core::Is(err, ErrNoData));
  auto last = in->Next(ctx);
  ASSERT_FALSE(last);
  EXPECT_TRUE(core::Is(last.error(), ErrExhausted));
}

TEST_F(OwnMetrics, PatternsThatDoNotCompileFailConstruction) {
  // RE2 does not throw on a bad pattern: the object exists and remembers its error. The failure
  // therefore shows when the input is constructed, with a message naming the list at fault.
  NamedPatterns bad{{"x", std::make_shared<const re2::RE2>("(")}};
  auto in = NewQuorvandMetricsInput(1s, nullptr, bad, {}, {}, routing(""), &registry);
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().Message().starts_with("failed to compile whitelist. ")) << in.error().Message();
  auto in2 = NewQuorvandMetricsInput(1s, nullptr, {}, bad, {}, routing(""), &registry);
  ASSERT_FALSE(in2);
  EXPECT_TRUE(in2.error().Message().starts_with("failed to compile blacklist. ")) << in2.error().Message();
}


// Text may be held as a string or as a TextRef, so both are tried. The bracketed results let a
// test tell a missing field from one that is empty or of another type.
std::string labelText(const Event& ev, std::string_view name) {
  const FieldValue* v = LookupField(ev.EventFields.get(), name);
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* r = std::get_if<TextRef>(v)) return **r;
  return "<other>";
}

size_t labelFields(const Event& ev, std::string_view prefix) {
  size_t n = 0;
  for (const auto& [name, value] : ev.EventFields->V) n += name.starts_with(prefix);
  return n;
}

TEST(Exposition, LabelsPastWhatOneRecordTakesAreCutWithOneWarn) {
  // One sample of 100,000 labels written in reverse name order, and one
  // whose value is 1 MiB: each event or record keeps what fits, the first
  // labels written, and one WARN tells it.
  std::string many = "wide{";
  // Names run from l199999 down to l100000. They all have 7 bytes, which keeps the arithmetic on
  // kept labels below exact, and their order makes "first written" differ from "first by name".
  for (int i = 99999; i >= 0; --i) {
    many += "l" + std::to_string(100000 + i) + "=\"v\"";
    many += i > 0 ? "," : "";
  }
  many += "} 1\n";
  const std::string big(1 << 20, 'x');
  // The long value stands between two short labels, so the test can see whether the label after it
  // survives the cut.
  const std::string tall = "tall{a=\"1\",big=\"" + big + "\",z=\"2\"} 2\n";
  struct Row {
    std::string route;
    bool metrics;
  };
  for (const Row& row : {Row{"events", false}, Row{"metrics", true}}) {
    SCOPED_TRACE(row.route);
    testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
    Exposition e("script::wide", nullptr, false, 10s, {}, {}, {}, routing(row.route));
    e.Read(bytes(many + tall + "after 3\n"), kNow);
    auto [events, err] = drain(e);
    EXPECT_TRUE(core::Is(err, ErrEndOfStream));
    const std::string prefix = row.metrics ? "metric.label." : "metric_label_";
    const Event* wide = nullptr;
    const Event* tallEv = nullptr;
    size_t after = 0;
    for (const auto& ev : events) {
      const size_t n = labelFields(*ev, prefix);
      // The tall sample has three labels and the last one none, so more than three can be found
      // just on the wide one.
      if (n > 3) wide = ev.get();
      if (labelText(*ev, prefix + "a") == "1") tallEv = ev.get();
      if (n == 0) ++after;
    }
    ASSERT_NE(wide, nullptr);
    // At most 256 KiB of labels, each counted with 24 bytes more.
    const size_t kept = labelFields(*wide, prefix);
    // A label counts 7 name bytes, 1 value byte and 24 more, 32 in all. So 262144 / 32 = 8192
    // labels are the most that can be kept out of the 100000 written.
    EXPECT_LE(kept * (7 + 1 + 24), size_t{256} << 10);
    EXPECT_GT(kept, 1000u);
    EXPECT_NE(labelText(*wide, prefix + "l199999"), "<absent>");  // written first
    EXPECT_EQ(labelText(*wide, prefix + "l100000"), "<absent>");  // written last
    ASSERT_NE(tallEv, nullptr);
    const std::string cut = labelText(*tallEv, prefix + "big");
    // The 1 MiB value is cut to 65536 bytes. That leaves room under the 262144-byte limit for the
    // whole sample, so z is kept in full.
    EXPECT_EQ(cut.size(), size_t{64} << 10);
    EXPECT_EQ(labelText(*tallEv, prefix + "z"), "2");
    EXPECT_EQ(after, 1u);
    // The wide sample lost whole labels and the tall one part of a value; both kinds of cut go
    // into the same count of 2.
    EXPECT_EQ(logs.Count("WARN",
                         "script::wide - 2 samples carried more label text than one record takes: label values were "
                         "cut to 65536 bytes and labels past 262144 bytes left out (each such series keeps a hash of "
                         "its whole labels, in the metric.series field of its metric records)"),
              1)
        << logs.Text().substr(0, 2000);
  }
}

// Two series alike in their first 256 KiB of labels (five labels of 60,000
// bytes, then the label they differ in) are two series in every routing:
// their records carry a hash of all their labels, so neither value takes
// the other's place, scrape after scrape; the events of each keep their
// own value.
TEST(Exposition, SeriesAlikeInTheLabelsTheyKeptStayApartInRecords) {
  // Each value of 60000 bytes is below the 65536-byte cut, so none is shortened. Five of them make
  // 300000 bytes, past the 262144 a record takes, and z, where the series differ, is written after
  // them.
  std::string block;
  for (int k = 0; k < 5; ++k) block += "l" + std::to_string(k) + "=\"" + std::string(60000, 'x') + "\",";
  const std::string body = "# TYPE wide_total counter\nwide_total{" + block + "z=\"a\"} 1\nwide_total{" + block +
                           "z=\"b\"} 2\nwide_total{" + block + "z=\"b\"} 3\nplain 4\n";
  for (const std::string route : {"metrics", "both", "events"}) {
    SCOPED_TRACE(route);
    testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "warn");
    Exposition e("script::wide", nullptr, false, 10s, {}, {}, {}, routing(route));
    // The second round goes through the same Exposition 10 seconds later, so it also meets the
    // history the emitter kept from the first.
    for (int scrape = 0; scrape < 2; ++scrape) {
      e.Read(bytes(body), kNow + scrape * 10s);
      auto [events, err] = drain(e);
      EXPECT_TRUE(core::Is(err, ErrEndOfStream));
      // Multisets, so that a value sent twice would show up as an extra entry.
      std::multiset<double> recordValues, eventValues;
      std::set<std::string> hashes;
      for (const auto& ev : events) {
        if (ev->MetricsIndex) {
          const std::string hash = labelText(*ev, "metric.series");
          for (const auto& v : ev->Metrics) {
            recordValues.insert(v.Value);
            if (v.Name == "wide_total") {
              EXPECT_EQ(hash.size(), 16u);
              hashes.insert(hash);
            } else {
              // The plain sample lost no labels, so its record has no hash field.
              EXPECT_EQ(hash, "<absent>");
            }
          }
        } else {
          const std::string_view msg = ev->Message.view();
          // The message starts with "v=", so the number begins at offset 2 and runs to the first
          // space. Without a space find returns npos, and npos - 2 is still long enough for substr
          // to take the rest.
          eventValues.insert(std::stod(std::string(msg.substr(2, msg.find(' ') - 2))));
        }
      }
      // The third line is the second series written again: its value
      // wins in the record, as any sample's written twice does.
      if (route != "events") {
        // The first series gives 1, the second gives 3 in place of 2, and plain gives 4.
        EXPECT_EQ(recordValues, (std::multiset<double>{1, 3, 4}));
        EXPECT_EQ(hashes.size(), 2u);
      }
      if (route != "metrics") {
        // Sample events are not merged, so the value 2 that the record lost is still here.
        EXPECT_EQ(eventValues, (std::multiset<double>{1, 2, 3, 4}));
      }
    }
  }
}

// A HELP text as long as a body is cut as a label value is, on a character
// or escape boundary, so its family's events stay within what a collector
// takes; one WARN a reading tells it.
TEST(Exposition, AHelpTextIsCutAsALabelValueIs) {
  std::string help(10 << 20, 'h');
  // Puts the backslash at offset 65535 and the n at 65536. A plain cut at 65536 bytes would keep a
  // lone backslash, so the expected text is one byte shorter, 65535.
  help.replace((64 << 10) - 1, 2, "\\n");  // an escape across the cut
  const std::string body = "# HELP big_total " + help + "\n# TYPE big_total counter\nbig_total 1\n" +
                           "# HELP small Short.\nsmall 2\n";
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "warn");
  Exposition e("script::help", nullptr, true, 10s, {}, {}, {}, routing("events"));
  e.Read(bytes(body), kNow);
  auto [events, err] = drain(e);
  EXPECT_TRUE(core::Is(err, ErrEndOfStream));
  ASSERT_EQ(events.size(), 2u);
  const std::string cut = labelText(*events[0], "metric_help");
  EXPECT_EQ(cut, help.substr(0, (64 << 10) - 1));
  // The next family keeps its own short text, and the WARN counts 1 HELP text, not 2.
  EXPECT_EQ(labelText(*events[1], "metric_help"), "Short.");
  EXPECT_EQ(logs.Count("WARN", "script::help - 1 HELP texts were longer than one event takes: cut to 65536 bytes"), 1)
      << logs.Text().substr(0, 2000);
}

TEST(Exposition, SamplesSentWithoutTheirCountSayNoCountAndOneWarnTellsHowMany) {
  // 20,000 series whose "_count" lines all come after every bucket: past
  // the 16,384 samples that wait, buckets go without their count.
  std::string text = "# TYPE h histogram\n";
  constexpr int kSeries = 20000;
  // The buckets of all the series come first, so each has to wait for a count line that follows
  // much later.
  for (int i = 0; i < kSeries; ++i) text += "h_bucket{s=\"" + std::to_string(i) + "\",le=\"1\"} 1\n";
  for (int i = 0; i < kSeries; ++i) text += "h_count{s=\"" + std::to_string(i) + "\"} 5\n";
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  Exposition e("script::late", nullptr, false, 10s, {}, {}, {}, routing("events"));
  e.Read(bytes(text), kNow);
  auto [events, err] = drain(e);
  EXPECT_TRUE(core::Is(err, ErrEndOfStream));
  int with = 0, without = 0;
  for (const auto& ev : events) {
    const std::string_view msg = ev->Message.view();
    if (labelText(*ev, "metric_name") != "h_bucket") continue;
    // An unknown count must be left out of the message; c=0 would read as a family without
    // observations.
    EXPECT_EQ(msg.find("c=0"), std::string_view::npos) << msg;
    if (msg == "v=1 c=5") ++with;
    if (msg == "v=1") ++without;
  }
  // Whether or not it got its count, each bucket has to be sent once.
  EXPECT_EQ(with + without, kSeries);
  // Of the 20000 buckets at most 20000 - 16384 = 3616 may go out with their count. The exact split
  // is left open, and the WARN is checked against the number found here.
  EXPECT_GE(without, 16384);
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text().substr(0, 2000);
  EXPECT_EQ(logs.Count("WARN", "script::late - " + std::to_string(without) +
                                   " histogram and summary samples were sent without their family count (their "
                                   "\"_count\" line came after more than 16384 samples waiting for it, or never "
                                   "came): their events carry no c= field"),
            1)
      << logs.Text().substr(0, 2000);
}

TEST(Exposition, AFamilyCountGoesOnceWhenAPieceEndsBetweenItAndItsSum) {
  // Enough series to pack more than one 8 MiB piece, each "_count" before
  // its "_sum"; with and without a first line, so that a piece ends after
  // a "_count" in one of the two.
  constexpr int kSeries = 150000;
  std::string series = "# TYPE h histogram\n";
  for (int i = 0; i < kSeries; ++i) {
    const std::string labels = "{s=\"" + std::to_string(i) + "\"}";
    // The count's value is the series index: series 7 writes h_count{s="7"} 7 and then
    // h_sum{s="7"} 1. A count attached to the wrong series would therefore show.
    series += "h_count" + labels + " " + std::to_string(i) + "\nh_sum" + labels + " 1\n";
  }
  for (const std::string first : {"", "g 1\n"}) {
    SCOPED_TRACE(first);
    Exposition e("script::pieces", nullptr, false, 10s, {}, {}, {}, routing("metrics"));
    e.Read(bytes(first + series), kNow);
    auto [events, err] = drain(e);
    EXPECT_TRUE(core::Is(err, ErrEndOfStream));
    std::vector<int> counts(kSeries), sums(kSeries);
    for (const auto& ev : events) {
      const std::string s = labelText(*ev, "metric.label.s");
      // The extra first line g has no s label, so its event belongs to no series.
      if (s == "<absent>") continue;
      const int i = std::stoi(s);
      for (const auto& v : ev->Metrics) {
        if (v.Name == "h_count") {
          ++counts[i];
          EXPECT_EQ(v.Value, i);
        }
        sums[i] += v.Name == "h_sum";
      }
    }
    for (int i = 0; i < kSeries; ++i) {
      // A 0 here would be a value lost where a piece ends, and a 2 a count derived again in the
      // next piece for a series whose own line had gone out. ASSERT stops at the first bad series,
      // so one fault does not print a failure for each of 150000.
      ASSERT_EQ(counts[i], 1) << "series " << i;
      ASSERT_EQ(sums[i], 1) << "series " << i;
    }
    EXPECT_GT(events.size(), 2u);
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
