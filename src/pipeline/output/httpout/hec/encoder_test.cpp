/*
 * Checks the exact JSON text that Encoder writes for an event, the outcome it reports, and the
 * acknowledgement data that ackMeta and ackMetaInto put into a record. A test builds an event with
 * event() and fields(), adjusts it and an EncoderConfig, encodes, and compares the payload as
 * text, so member order and number format count too. Edge cases of a single event sit in one
 * parameter table. The tests after it encode runs of events on one thread with values changing in
 * between, so that anything carried over from the record before shows up. The last group covers
 * acknowledgement IDs and source names, including IDs handed out on several threads at once.
 */
#include "pipeline/output/httpout/hec/encoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "pipeline/field_names.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// 1700000000 seconds plus 123456789 nanoseconds. The default precision of three digits writes
// "1700000000.123", precision 0 writes "1700000000", and precision 9 writes all the digits,
// "1700000000.123456789".
constexpr int64_t kTimeNs = 1700000000123456789;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Sets only a message and the fixed time, so a payload holds nothing but "event" and "time" until
// a test adds annotations, fields or metrics.
std::unique_ptr<pipeline::Event> event(std::string_view message) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->Message = message;
  ev->Time = pipeline::Time(std::chrono::nanoseconds(kTimeNs));
  return ev;
}

// Returns a shared set, which lets a test attach one and the same set to several events.
std::shared_ptr<pipeline::EventFields> fields(pipeline::FieldMap v) {
  return std::make_shared<pipeline::EventFields>(std::move(v));
}

class EncoderTest : public ::testing::Test {
 protected:
  // The separator set by SetFieldsSeparator outlives the test that chose it, so it is reset on
  // both sides. A test that needs "." has to set it itself.
  void SetUp() override { pipeline::detail::ResetFieldNamesForTest(); }
  void TearDown() override { pipeline::detail::ResetFieldNamesForTest(); }
};

TEST_F(EncoderTest, EventExample) {
  pipeline::SetFieldsSeparator(".");
  EncoderConfig conf;
  // With "." as separator, a dotted field is written a second time under its underscore name:
  // kubernetes.pod_name is followed by kubernetes_pod_name with the same value.
  conf.UnderscoreTwins = true;
  auto ev = event("hello world");
  ev->Annotations.Source = "/var/log/app.log";
  ev->Annotations.Type = "app";
  ev->Annotations.Index = "main";
  ev->Annotations.Host = "node-1";
  ev->EventFields = fields({{"kubernetes.pod_name", std::string("web-0")}});
  Encoded e = Encoder(conf).Encode(*ev);
  ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
  // The members come in a fixed order, whatever order the annotations were set in: event, index,
  // sourcetype, source, time, host, fields.
  EXPECT_EQ(e.Record.Payload,
            R"({"event":"hello world","index":"main","sourcetype":"app","source":"/var/log/app.log",)"
            R"("time":"1700000000.123","host":"node-1","fields":{"kubernetes.pod_name":"web-0",)"
            R"("kubernetes_pod_name":"web-0"}})");
}

TEST_F(EncoderTest, MetricExample) {
  pipeline::SetFieldsSeparator(".");
  EncoderConfig conf;
  conf.UnderscoreTwins = true;
  // An empty message does not stop a metric record, whose "event" is the fixed word "metric".
  auto ev = event("");
  // Half a second is padded to the full three digits, "1700000000.500".
  ev->Time = pipeline::Time(std::chrono::nanoseconds(1700000000500000000));
  ev->MetricsIndex = true;
  ev->Metrics = {{"cpu.usage", 0.25}};
  ev->Annotations.Type = "stats";
  ev->Annotations.Index = "metrics";
  ev->Annotations.Host = "node-1";
  // Twins are switched on here as well, yet the metric record carries kubernetes.namespace alone,
  // without kubernetes_namespace. The metrics follow the base fields, each under "metric_name:"
  // plus its own name.
  ev->BaseFields = fields({{"kubernetes.namespace", std::string("default")}});
  Encoded e = Encoder(conf).Encode(*ev);
  ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
  EXPECT_EQ(e.Record.Payload,
            R"({"event":"metric","index":"metrics","sourcetype":"stats","time":"1700000000.500",)"
            R"("host":"node-1","fields":{"kubernetes.namespace":"default","metric_name:cpu.usage":0.25}})");
}

// One row of the table: what to change on the default config and event, and what must come out.
// The partition is expected to be empty unless the row partitions by index.
struct Case {
  std::string name;
  // Runs before the Encoder is built from the config, so a row can change settings and event
  // alike.
  std::function<void(EncoderConfig&, pipeline::Event&)> setup;
  EncodeOutcome outcome;
  std::string payload;  // for Encoded
  std::string partition = "";
};

class EncodeCaseTest : public EncoderTest, public ::testing::WithParamInterface<Case> {};

// Encodes the event of one row and checks the outcome, payload and partition, then that the
// acknowledgement went into the record whatever the outcome was.
TEST_P(EncodeCaseTest, Outcome) {
  const Case& c = GetParam();
  EncoderConfig conf;
  auto ev = event("hello world");
  int acks = 0;
  ev->AckID = "file-1";
  // The closure counts its calls, which shows below that the record's Ack leads back to this very
  // event.
  ev->SetAckClosure([&acks] { ++acks; });
  c.setup(conf, *ev);
  Encoded e = Encoder(conf).Encode(*ev);
  EXPECT_EQ(e.Outcome, c.outcome);
  EXPECT_EQ(e.Record.Payload, c.payload);
  EXPECT_EQ(e.Record.Meta.Partition, c.partition);
  // Every outcome carries the acknowledgement.
  EXPECT_FALSE(e.Record.Meta.AckID.empty());
  // An event with a callback gets a fresh AckID for its record, and its own key moves to Source.
  // "file-1" is short enough to stand there unchanged.
  EXPECT_NE(e.Record.Meta.AckID, "file-1");
  EXPECT_EQ(e.Record.Meta.Source, "file-1");
  ASSERT_TRUE(static_cast<bool>(e.Record.Meta.Ack));
  // One call must give a count of exactly 1. A higher count would mean that encoding had already
  // run the callback itself.
  e.Record.Meta.Ack();
  EXPECT_EQ(acks, 1);
  if (c.outcome == EncodeOutcome::Encoded || c.outcome == EncodeOutcome::NothingToSend) {
    // A blank message or metrics without a finite value still report time and size although
    // nothing is sent. Dropped events are left out of this check.
    if (!ev->Dropped() && !(conf.RequireExplicitIndex && ev->Annotations.Index.empty())) {
      EXPECT_EQ(e.Record.Meta.Time.time_since_epoch().count(), kTimeNs);
      EXPECT_EQ(e.Record.Meta.RawBytes, static_cast<int64_t>(ev->Message.size()));
    }
  } else {
    // A record refused for its missing index keeps zero for both size and time.
    EXPECT_EQ(e.Record.Meta.RawBytes, 0);
    EXPECT_EQ(e.Record.Meta.Time.time_since_epoch().count(), 0);
  }
}

// Each row starts from {"event":"hello world","time":"1700000000.123"}, so whatever differs is the
// effect of its setup. Without MetricsIndex the metric values become the event text, joined by
// commas, and a value that is not finite leaves its place empty: 1.5, NaN, 2 gives "1.5,,2". Two
// such values give ",", which is still sent.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, EncodeCaseTest,
    ::testing::Values(
        Case{"BlankMessage", [](EncoderConfig&, pipeline::Event& ev) { ev.Message = " \n\t \r\n"; },
             EncodeOutcome::NothingToSend, ""},
        Case{"Dropped", [](EncoderConfig&, pipeline::Event& ev) { ev.Drop(); }, EncodeOutcome::NothingToSend, ""},
        Case{"AllNaNMetricsIndex",
             [](EncoderConfig&, pipeline::Event& ev) {
               // In a metric record NaN and infinity are left out. With no value remaining there
               // is nothing to send, unlike the text form, which keeps the comma.
               ev.MetricsIndex = true;
               ev.Metrics = {{"a", kNaN}, {"b", kInf}};
             },
             EncodeOutcome::NothingToSend, ""},
        Case{"NaNMetricsAsText",
             [](EncoderConfig&, pipeline::Event& ev) { ev.Metrics = {{"a", kNaN}, {"b", -kInf}}; },
             EncodeOutcome::Encoded, R"({"event":",","time":"1700000000.123"})"},
        Case{"MetricsTextWithGap",
             [](EncoderConfig&, pipeline::Event& ev) { ev.Metrics = {{"a", 1.5}, {"b", kNaN}, {"c", 2}}; },
             EncodeOutcome::Encoded, R"({"event":"1.5,,2","time":"1700000000.123"})"},
        Case{"MetricsIndexKeepsFinite",
             [](EncoderConfig&, pipeline::Event& ev) {
               // Only the finite metric survives, and 1e6 is written out as 1000000 without an
               // exponent.
               ev.MetricsIndex = true;
               ev.Metrics = {{"a", kNaN}, {"b", 1e6}};
             },
             EncodeOutcome::Encoded,
             R"({"event":"metric","time":"1700000000.123","fields":{"metric_name:b":1000000}})"},
        Case{"EveryFieldExcluded",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // Both fields are excluded, one from each set, but the empty "fields":{} stays in
               // the payload.
               c.ExcludeFields = {{"a", true}, {"b", true}};
               ev.BaseFields = fields({{"a", std::string("1")}});
               ev.EventFields = fields({{"b", std::string("2")}});
             },
             EncodeOutcome::Encoded, R"({"event":"hello world","time":"1700000000.123","fields":{}})"},
        Case{"CarriedTwin",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // The twin of the base field would be kubernetes_pod_name, a name the event already
               // carries. The event's own value is written under it, and the name appears once.
               pipeline::SetFieldsSeparator(".");
               c.UnderscoreTwins = true;
               ev.BaseFields = fields({{"kubernetes.pod.name", std::string("base")}});
               ev.EventFields = fields({{"kubernetes_pod_name", std::string("event")}});
             },
             EncodeOutcome::Encoded,
             R"({"event":"hello world","time":"1700000000.123","fields":{"kubernetes.pod.name":"base",)"
             R"("kubernetes_pod_name":"event"}})"},
        Case{"ExcludeDottedTrue",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // Excluding the dotted name takes its underscore twin away too, which leaves an
               // empty object.
               pipeline::SetFieldsSeparator(".");
               c.UnderscoreTwins = true;
               c.ExcludeFields = {{"kubernetes.pod_name", true}};
               ev.EventFields = fields({{"kubernetes.pod_name", std::string("w")}});
             },
             EncodeOutcome::Encoded, R"({"event":"hello world","time":"1700000000.123","fields":{}})"},
        Case{"ExcludeUnderscoreExcludesDotted",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // An exclusion written with underscores also matches the dotted field, here with
               // twins off and no separator set by the row. The unrelated field stays.
               c.ExcludeFields = {{"kubernetes_pod_name", true}};
               ev.EventFields = fields({{"kubernetes.pod.name", std::string("w")}, {"kept", std::string("k")}});
             },
             EncodeOutcome::Encoded, R"({"event":"hello world","time":"1700000000.123","fields":{"kept":"k"}})"},
        Case{"ExcludeDottedFalse",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // An entry set to false excludes nothing: the field and its twin are both written,
               // as if the name were not listed.
               pipeline::SetFieldsSeparator(".");
               c.UnderscoreTwins = true;
               c.ExcludeFields = {{"kubernetes.pod_name", false}};
               ev.EventFields = fields({{"kubernetes.pod_name", std::string("w")}});
             },
             EncodeOutcome::Encoded,
             R"({"event":"hello world","time":"1700000000.123","fields":{"kubernetes.pod_name":"w",)"
             R"("kubernetes_pod_name":"w"}})"},
        Case{"MetricNameInEventRecord",
             [](EncoderConfig&, pipeline::Event& ev) { ev.EventFields = fields({{"metric_name", std::string("m")}}); },
             EncodeOutcome::Encoded,
             R"({"event":"hello world","time":"1700000000.123","fields":{"metric_name":"m"}})"},
        Case{"MetricNameNotInMetricRecord",
             [](EncoderConfig&, pipeline::Event& ev) {
               // A metric record leaves out a field called metric_name, while the event record of
               // the row before writes it like any other field.
               ev.MetricsIndex = true;
               ev.Metrics = {{"v", 2}};
               ev.EventFields = fields({{"metric_name", std::string("m")}});
             },
             EncodeOutcome::Encoded,
             R"({"event":"metric","time":"1700000000.123","fields":{"metric_name:v":2}})"},
        Case{"Truncated",
             [](EncoderConfig& c, pipeline::Event&) { c.MaximumMessageLength = 5; }, EncodeOutcome::Encoded,
             R"({"event":"hello","time":"1700000000.123","fields":{"quorvand_errors":["truncated"]}})"},
        Case{"TruncatedErrorsNotAList",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // Cutting normally adds "truncated" to a list in quorvand_errors. Here the event
               // already has a plain string under that name, so the string is kept and the cut is
               // not noted.
               c.MaximumMessageLength = 5;
               ev.EventFields = fields({{"quorvand_errors", std::string("earlier")}});
             },
             EncodeOutcome::Encoded,
             R"({"event":"hello","time":"1700000000.123","fields":{"quorvand_errors":"earlier"}})"},
        Case{"TruncatedInsideACharacter",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // The limit counts bytes, not characters. The message is three bytes long, "a" and
               // a two-byte character, so cutting at 2 leaves half a character, which is written
               // as U+FFFD.
               c.MaximumMessageLength = 2;
               ev.Message = "a\xc3\xa9";
             },
             EncodeOutcome::Encoded,
             "{\"event\":\"a\uFFFD\",\"time\":\"1700000000.123\",\"fields\":{\"quorvand_errors\":[\"truncated\"]}}"},
        Case{"NoLimitWhenZero", [](EncoderConfig& c, pipeline::Event&) { c.MaximumMessageLength = 0; },
             EncodeOutcome::Encoded, R"({"event":"hello world","time":"1700000000.123"})"},
        Case{"RequireIndexMissing", [](EncoderConfig& c, pipeline::Event&) { c.RequireExplicitIndex = true; },
             EncodeOutcome::IndexMissing, ""},
        Case{"RequireIndexOnExpandedPartition",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // The index text is not empty, but it expands to an empty value. The requirement is
               // judged on the expanded index, so the event is refused and the partition stays
               // empty.
               c.RequireExplicitIndex = true;
               c.PartitionByIndex = true;
               ev.Annotations.Index = "{{ns}}";
               ev.EventFields = fields({{"ns", std::string("")}});
             },
             EncodeOutcome::IndexMissing, ""},
        Case{"PartitionByExpandedIndex",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // "{{ns}}-logs" with ns = "prod" becomes "prod-logs", and the expanded name serves
               // both as the index in the payload and as the partition.
               c.RequireExplicitIndex = true;
               c.PartitionByIndex = true;
               ev.Annotations.Index = "{{ns}}-logs";
               ev.BaseFields = fields({{"ns", std::string("prod")}});
             },
             EncodeOutcome::Encoded,
             R"({"event":"hello world","index":"prod-logs","time":"1700000000.123","fields":{"ns":"prod"}})",
             "prod-logs"},
        Case{"TemplatesExpandedWithoutPartition",
             [](EncoderConfig&, pipeline::Event& ev) {
               // Templates are expanded without partitioning as well, and the partition then stays
               // empty. A template naming a field the event lacks turns into "-".
               ev.Annotations.Index = "{{ns}}";
               ev.Annotations.Source = "{{missing}}";
               ev.BaseFields = fields({{"ns", std::string("prod")}});
             },
             EncodeOutcome::Encoded,
             R"({"event":"hello world","index":"prod","source":"-","time":"1700000000.123","fields":{"ns":"prod"}})"},
        Case{"InvalidUTF8AndLineSeparator",
             [](EncoderConfig&, pipeline::Event& ev) { ev.Message = "a\xff\u2028"; }, EncodeOutcome::Encoded,
             "{\"event\":\"a\uFFFD\u2028\",\"time\":\"1700000000.123\"}"},
        Case{"EventID",
             [](EncoderConfig& c, pipeline::Event& ev) {
               // The ID is written as a field, so the record gets a "fields" object although the
               // event has no field set.
               c.IncludeEventID = true;
               ev.EventID = "ID-1";
             },
             EncodeOutcome::Encoded,
             R"({"event":"hello world","time":"1700000000.123","fields":{"event_id":"ID-1"}})"},
        Case{"Precision0", [](EncoderConfig& c, pipeline::Event&) { c.TimestampPrecision = 0; },
             EncodeOutcome::Encoded, R"({"event":"hello world","time":"1700000000"})"},
        Case{"Precision9", [](EncoderConfig& c, pipeline::Event&) { c.TimestampPrecision = 9; },
             EncodeOutcome::Encoded, R"({"event":"hello world","time":"1700000000.123456789"})"}),
    [](const auto& info) { return info.param.name; });

// Events one after another on one thread, as a source's lines come: texts
// without a template after expanded ones and the other way round, a
// template whose value is itself template text, and each annotation
// changing alone. Every record carries its own expansion.
TEST_F(EncoderTest, AnnotationTemplatesExpandedPerEventInARun) {
  // Only a fragment of the payload is searched for. Neighbouring members in it also show that
  // nothing stands between them.
  struct Step {
    std::string index, source, type, ns, want;
  };
  // Expansion happens once: with ns = "{{x}}" the index "{{ns}}" becomes the literal text "{{x}}".
  // In the next step that same text is the template, and with no field x it gives "-". The last
  // fragment has "time" directly after "event", so it proves that no annotation is left over.
  const std::vector<Step> steps{
      {"prod", "", "", "prod", R"("index":"prod",)"},
      {"{{ns}}", "", "", "prod", R"("index":"prod",)"},
      {"prod", "", "", "other", R"("index":"prod",)"},
      {"{{ns}}", "", "", "other", R"("index":"other",)"},
      {"{{ns}}", "", "", "{{x}}", R"("index":"{{x}}",)"},
      {"{{x}}", "", "", "prod", R"("index":"-",)"},
      {"{{x}}", "", "", "prod", R"("index":"-",)"},
      {"prod", "{{ns}}", "", "s1", R"("index":"prod","source":"s1",)"},
      {"prod", "{{ns}}", "", "s2", R"("index":"prod","source":"s2",)"},
      {"prod", "s2", "{{ns}}", "t", R"("index":"prod","sourcetype":"t","source":"s2",)"},
      {"prod", "s2", "t", "u", R"("index":"prod","sourcetype":"t","source":"s2",)"},
      {"", "", "", "u", R"("event":"hello world","time")"},
  };
  // One encoder serves the whole run, so a value it kept from an earlier step would turn up in a
  // later payload.
  Encoder enc;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    auto ev = event("hello world");
    ev->Annotations.Index = st.index;
    ev->Annotations.Source = st.source;
    ev->Annotations.Type = st.type;
    ev->BaseFields = fields({{"ns", st.ns}});
    Encoded e = enc.Encode(*ev);
    ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
    EXPECT_NE(e.Record.Payload.find(st.want), std::string::npos) << "step " << i << ": " << e.Record.Payload;
  }
}

// One event reused line after line, as a pool reuses its events, its
// annotations changed in place between lines: two sources interleaved, a
// pipe changing one value to another of the same length mid-run (which
// keeps the string's bytes where they were), the host alone, a value
// emptied. No record may carry a value of the line before.
TEST_F(EncoderTest, ReusedEventCarriesEachLinesOwnAnnotations) {
  struct Step {
    std::string index, source, type, host;
  };
  // Neighbouring steps differ in as little as one annotation, or in none, so a change that goes
  // unnoticed in any one of the four makes a payload wrong. "main" and "prod" have the same length
  // on purpose.
  const std::vector<Step> steps{
      {"main", "/var/log/a.log", "app", "node-1"},    {"main", "/var/log/a.log", "app", "node-1"},
      {"main", "/var/log/b.log", "web", "node-1"},    {"main", "/var/log/a.log", "app", "node-1"},
      {"prod", "/var/log/a.log", "app", "node-1"},    {"prod", "/var/log/a.log", "app", "node-1"},
      {"main", "/var/log/a.log", "app", "node-2"},    {"main", "/var/log/a.log", "web", "node-2"},
      {"main", "/var/log/c.log", "web", "node-2"},    {"", "/var/log/c.log", "web", "node-2"},
      {"main", "/var/log/c.log", "web", ""},          {"main", "/var/log/a.log", "app", "node-1"},
  };
  Encoder enc;
  // Created outside the loop: the event and its strings keep their addresses from step to step,
  // and only the contents tell one line from the next.
  auto ev = event("hello world");
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    // Assigned in place, as a pipe writes them.
    ev->Annotations.Index.assign(st.index);
    ev->Annotations.Source.assign(st.source);
    ev->Annotations.Type.assign(st.type);
    ev->Annotations.Host.assign(st.host);
    // The full payload is put together in the order the encoder writes it. An empty index or host
    // leaves its member out altogether; type and source are filled in at every step and need no
    // such test.
    std::string want = R"({"event":"hello world")";
    if (!st.index.empty()) want += R"(,"index":")" + st.index + '"';
    want += R"(,"sourcetype":")" + st.type + R"(","source":")" + st.source + R"(","time":"1700000000.123")";
    if (!st.host.empty()) want += R"(,"host":")" + st.host + '"';
    want += "}";
    Encoded e = enc.Encode(*ev);
    ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
    EXPECT_EQ(e.Record.Payload, want) << "step " << i;
  }
}

// Records one after another on one thread whose base sets and encodings
// change: one set through two outputs that exclude different names, as an
// event record and as a metric record, with twins and without, and sets
// made and freed one per record (a freed set's memory is soon another's).
// Every record carries its own set as its own output writes it.
TEST_F(EncoderTest, BaseFieldsOfEachRecordAsItsOutputWritesThem) {
  pipeline::SetFieldsSeparator(".");
  // Three encoders with different settings share one field set, so the same set has three correct
  // forms as event records.
  EncoderConfig excluding;
  excluding.ExcludeFields = {{"pod", true}};
  EncoderConfig twins;
  twins.UnderscoreTwins = true;
  const Encoder plain, dropsPod(excluding), withTwins(twins);
  // Listed out of order on purpose: the expected texts have the names sorted, with
  // kubernetes.pod_name first.
  const auto shared = fields({{"ns", std::string("a")}, {"pod", std::string("p1")}, {"kubernetes.pod_name", std::string("k")}});
  // "fields" is the last member, so each expected text runs to the closing braces and can be
  // compared with the end of the payload.
  const std::string all = R"("fields":{"kubernetes.pod_name":"k","ns":"a","pod":"p1"}})";
  const std::string noPod = R"("fields":{"kubernetes.pod_name":"k","ns":"a"}})";
  const std::string twinned =
      R"("fields":{"kubernetes.pod_name":"k","kubernetes_pod_name":"k","ns":"a","pod":"p1"}})";
  struct Step {
    const Encoder* enc;
    bool metric;
    std::string want;
  };
  // The steps go back and forth between encoders and record kinds. Text written for one of them
  // and reused for another would show at once, such as a "pod" from the plain encoder in a record
  // of the one that excludes it.
  const std::vector<Step> steps{
      {&plain, false, all},
      {&plain, false, all},
      {&dropsPod, false, noPod},
      {&plain, false, all},
      {&withTwins, false, twinned},
      {&plain, true, R"("fields":{"kubernetes.pod_name":"k","ns":"a","pod":"p1","metric_name:m":1}})"},
      {&plain, false, all},
      {&dropsPod, true, R"("fields":{"kubernetes.pod_name":"k","ns":"a","metric_name:m":1}})"},
      {&dropsPod, false, noPod},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto ev = event("hello world");
    // The event is new in each step, but the set is the same object throughout.
    ev->BaseFields = shared;
    if (steps[i].metric) {
      ev->MetricsIndex = true;
      ev->Metrics = {{"m", 1}};
    }
    Encoded e = steps[i].enc->Encode(*ev);
    ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
    EXPECT_TRUE(e.Record.Payload.ends_with(steps[i].want)) << "step " << i << ": " << e.Record.Payload;
  }
  for (int i = 0; i < 64; ++i) {
    auto ev = event("hello world");
    ev->BaseFields = fields({{"n", std::to_string(i)}});
    Encoded e = plain.Encode(*ev);
    // The event goes away before the payload is read, so the payload must hold its own bytes. The
    // test's only hold on the set goes with it, before the next round makes another with a
    // different number.
    ev.reset();
    ASSERT_EQ(e.Outcome, EncodeOutcome::Encoded);
    EXPECT_TRUE(e.Record.Payload.ends_with(R"("fields":{"n":")" + std::to_string(i) + R"("}})")) << e.Record.Payload;
  }
}

// Without a callback there is nothing to tell apart, so the short key itself serves as the AckID
// and Ack stays empty.
TEST_F(EncoderTest, AckMetaWithoutAcknowledgement) {
  pipeline::Event ev;
  ev.AckID = "src";
  httpout::RecordMeta m = ackMeta("p", ev);
  EXPECT_EQ(m.Partition, "p");
  EXPECT_EQ(m.AckID, "src");
  EXPECT_FALSE(static_cast<bool>(m.Ack));
  EXPECT_TRUE(m.JoinedSources.empty());
}

TEST_F(EncoderTest, AckMetaGivesEachAcknowledgedRecordItsOwnIDInItsSource) {
  // Lines of one file share their key; the engine keeps one callback per
  // AckID in a batch, so each needs an ID of its own for its own callback
  // to run.
  pipeline::Event a, b;
  for (auto* ev : {&a, &b}) {
    ev->AckID = "file/1/2/3";
    // An empty closure is enough: having a callback at all is what gives the record an ID of its
    // own.
    ev->SetAckClosure([] {});
  }
  httpout::RecordMeta ma = ackMeta("p", a), mb = ackMeta("p", b);
  EXPECT_NE(ma.AckID, mb.AckID);
  EXPECT_NE(ma.AckID, "file/1/2/3");
  EXPECT_LE(ma.AckID.size(), 15u) << "an own AckID fits a string's own buffer";
  EXPECT_EQ(ma.Source, "file/1/2/3");
  EXPECT_EQ(mb.Source, "file/1/2/3");
  // The event's acknowledgement snapshot travels inside the record.
  EXPECT_NE(ma.Ack.target<pipeline::AckCallback>(), nullptr);
}

TEST_F(EncoderTest, AckMetaKeepsAShortKeyOfEveryLengthAsItIs) {
  // Keys that fit a string's own buffer name their source themselves, byte
  // for byte at every length (each byte distinct, so that a misplaced one
  // shows), written over whatever name the record held before.
  const std::string bytes = "0123456789abcdef";
  // Runs from the empty key up to 15 bytes, the longest that still counts as short here.
  for (size_t n = 0; n <= 15; ++n) {
    const std::string key = bytes.substr(0, n);
    pipeline::Event acked, bare;
    acked.AckID = key;
    acked.SetAckClosure([] {});
    bare.AckID = key;
    httpout::RecordMeta ma, mb;
    // Both records start with old contents, which ackMetaInto has to replace completely. The
    // fifteen z's would show through behind any shorter key, and the empty key must leave an empty
    // name.
    ma.Source = "a name held before";
    mb.AckID = "zzzzzzzzzzzzzzz";
    ackMetaInto(ma, "", acked);
    // The same key ends up in Source for a record with a callback and in AckID for one without.
    ackMetaInto(mb, "", bare);
    EXPECT_EQ(ma.Source, n == 0 ? "" : key) << n;
    EXPECT_EQ(mb.AckID, key) << n;
  }
}

TEST_F(EncoderTest, AckMetaNamesALongSourceTheSameWayEverywhere) {
  // A file's key is longer than a string holds without allocating: the
  // engine sees a short name of it, the same in a record's own source, in
  // the joined sources of an event that absorbed one of its lines, and as
  // the AckID of its records without callback, so the one order holds.
  const std::string fileA = "file/803/1A2B3C4D/9E8F7A6B#12";
  const std::string fileB = "file/803/1A2B3C4E/9E8F7A6B#13";
  pipeline::Event a1, a2, b, bare;
  for (auto* ev : {&a1, &a2}) {
    ev->AckID = fileA;
    ev->SetAckClosure([] {});
  }
  b.AckID = fileB;
  b.SetAckClosure([] {});
  // No callback is set here, so the short source name has to appear as the AckID instead.
  bare.AckID = fileA;
  const httpout::RecordMeta m1 = ackMeta("", a1), m2 = ackMeta("", a2), mbare = ackMeta("", bare);
  EXPECT_EQ(m1.Source, m2.Source);
  EXPECT_LE(m1.Source.size(), 15u);
  EXPECT_EQ(mbare.AckID, m1.Source);
  const std::string nameB = ackMeta("", b).Source;
  EXPECT_EQ(nameB.size(), m1.Source.size());
  EXPECT_NE(nameB, m1.Source);

  // A line of file A takes over b's acknowledgement (b folded into it): the
  // record stands in b's source and keeps A's order too, under the names
  // each source's own records have.
  pipeline::Event line;
  line.AckID = fileA;
  line.SetAckClosure([] {});
  // After this call the line stands for b: Source is b's name, and the line's own file moves to
  // JoinedSources as its single entry.
  line.AckFrom(b);
  const httpout::RecordMeta joined = ackMeta("", line);
  EXPECT_EQ(joined.Source, nameB);
  ASSERT_EQ(joined.JoinedSources.size(), 1u);
  EXPECT_EQ(joined.JoinedSources[0], m1.Source);
}

TEST_F(EncoderTest, AckIDsStayDistinctAcrossOutputThreads) {
  // Several output threads encode lines of one file at once: no two records
  // may share an AckID, or the engine would run only one of their callbacks.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;  // more than one block of numbers each
  // Sized before the threads start and not resized afterwards. Each thread appends only to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The inner scope matters: jthread joins in its destructor, so the IDs are complete before
    // they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        pipeline::Event ev;
        ev.AckID = "file/1/2/3";
        ev.SetAckClosure([] {});
        // The same event is used over and over, so a new ID has to come from each call to ackMeta,
        // not from the event.
        for (int i = 0; i < kPerThread; ++i) ids[t].push_back(ackMeta("", ev).AckID);
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // A set keeps equal IDs once, so a single duplicate among the 4 x 3000 would leave fewer than
  // 12000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
