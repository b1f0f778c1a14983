/*
 * Checks the routing decisions, the field-to-dimension rules and the two ways of making a
 * metrics-index record. The routing tests use tables or direct calls on small values;
 * MetricsIndexRecordTest builds one event and one base whose names clash, then runs the copy and
 * the conversion on them. The fixture resets the field-name settings and the warning set before
 * each test, because both outlive a test and the naming results and log counts depend on them.
 */
#include "pipeline/metrics_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/field_names.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

// The texts are stored as given, without trimming, so that blanks and odd case reach the methods
// under test.
MetricsRouting routing(std::string indexType, std::string metricsIndex = "", std::string metricsOutput = "",
                       OutputProxy proxy = OutputProxy{false, 0}) {
  MetricsRouting r;
  r.IndexType = std::move(indexType);
  r.MetricsIndex = std::move(metricsIndex);
  r.MetricsOutput = std::move(metricsOutput);
  r.Proxy = proxy;
  return r;
}

std::shared_ptr<EventFields> fields(FieldMap m) { return std::make_shared<EventFields>(std::move(m)); }

// A null set, a missing name and a value of another type each get a marker of their own, so a
// failed comparison shows which it was. An integer is written in decimal: int64_t 0 gives "0".
std::string text(const EventFields* set, std::string_view name) {
  if (set == nullptr) return "<no set>";
  const FieldValue* v = set->V.get(name);
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* n = std::get_if<int64_t>(v)) return std::to_string(*n);
  return "<other>";
}

class MetricsRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetFieldNamesForTest();
    detail::ResetMetricsWarningsForTest();
  }
  // Puts back the field names, since a test may set a prefix or an environment; the warnings are
  // cleared by the next SetUp.
  void TearDown() override { detail::ResetFieldNamesForTest(); }
};

TEST_F(MetricsRoutingTest, IndexTypesIgnoreCaseAndBlanks) {
  struct Case {
    std::string_view indexType;
    bool valid, metricsStream, eventsStream, metricsOnly, both;
  };
  // The last two rows show that the queries do not validate: "event" and "metric s" are neither
  // metrics nor both, so they still count as events. Blanks are removed around a word, not inside
  // it.
  const Case cases[] = {
      {"", true, false, true, false, false},        {"events", true, false, true, false, false},
      {" Both ", true, true, true, false, true},    {"BOTH", true, true, true, false, true},
      {"metrics", true, true, false, true, false},  {"\tMetrics\n", true, true, false, true, false},
      {"event", false, false, true, false, false},  {"metric s", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    MetricsRouting r = routing(std::string(c.indexType));
    EXPECT_EQ(ValidIndexType(c.indexType), c.valid) << c.indexType;
    EXPECT_EQ(r.MetricsStream(), c.metricsStream) << c.indexType;
    EXPECT_EQ(r.EventsStream(), c.eventsStream) << c.indexType;
    EXPECT_EQ(r.MetricsOnly(), c.metricsOnly) << c.indexType;
    EXPECT_EQ(r.Both(), c.both) << c.indexType;
  }
}

TEST_F(MetricsRoutingTest, ValidateGivesTheFirstProblem) {
  struct Case {
    MetricsRouting r;
    std::string_view want;  // empty: valid
  };
  // The second row has two problems, and the type is the one reported. The third has an empty
  // type, which the message names as events, and quotes " m " untrimmed. Blank values count as not
  // set, so the fifth row is valid.
  const Case cases[] = {
      {routing("event"), R"(indexType "event" is not one of events, metrics or both)"},
      {routing("event", "m"), R"(indexType "event" is not one of events, metrics or both)"},
      {routing("", " m "),
       R"(metricsIndex " m " is set but indexType events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
      {routing("events", "", "splunk::m"),
       R"(metricsOutput "splunk::m" is set but indexType events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
      {routing("events", "  ", " "), ""},
      {routing("Both", "m", "splunk::m"), ""},
      {routing("metrics", "", "devnull"), ""},
  };
  for (const auto& c : cases) {
    auto err = c.r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(err) << c.r.IndexType;
    } else {
      ASSERT_FALSE(err) << c.r.IndexType;
      EXPECT_EQ(err.error().Message(), c.want);
    }
  }
}

TEST_F(MetricsRoutingTest, DiscardsEveryRecordOnlyForMetricsIntoDevnull) {
  EXPECT_TRUE(routing("metrics", "", "DevNull").DiscardsEveryRecord());
  EXPECT_FALSE(routing("metrics", "", " devnull").DiscardsEveryRecord());
  EXPECT_FALSE(routing("both", "", "devnull").DiscardsEveryRecord());
  EXPECT_FALSE(routing("metrics").DiscardsEveryRecord());
}

TEST_F(MetricsRoutingTest, ResolveMetricsIndex) {
  MetricsRouting metrics = routing("metrics");
  MetricsRouting both = routing("both");
  // With neither a configured index nor a fallback, the record's own index serves for metrics
  // alone; for both the result is empty.
  EXPECT_EQ(metrics.ResolveMetricsIndex("", "own"), "own");
  EXPECT_EQ(both.ResolveMetricsIndex("", "own"), "");
  EXPECT_EQ(both.ResolveMetricsIndex("  fallback ", "own"), "fallback");
  EXPECT_EQ(metrics.ResolveMetricsIndex(" ", " own "), " own ");
  MetricsRouting set = routing("both", " m ");
  EXPECT_EQ(set.ResolveMetricsIndex("fallback", "own"), "m");
}

TEST_F(MetricsRoutingTest, ForOwnOutputKeepsOnlyDevnull) {
  MetricsRouting devnull = routing("metrics", "m", " DevNull ", OutputProxy{true, 7});
  MetricsRouting own = devnull.ForOwnOutput();
  EXPECT_EQ(own.MetricsOutput, " DevNull ");
  EXPECT_EQ(own.MetricsIndex, "");
  EXPECT_EQ(own.IndexType, "metrics");
  EXPECT_EQ(own.Proxy, devnull.Proxy);
  EXPECT_EQ(devnull.MetricsIndex, "m");  // the receiver is not changed
  MetricsRouting named = routing("both", "m", "splunk::x");
  EXPECT_EQ(named.ForOwnOutput().MetricsOutput, "");
}

TEST_F(MetricsRoutingTest, OverrideReplacesOnlyGivenValuesTrimmed) {
  MetricsRouting r = routing("events", "a", "splunk::a", OutputProxy{true, 0});
  // The nullopt leaves "a" in place, whereas the empty string in the last check is a given value
  // and clears the index.
  MetricsRouting o = r.Override(std::string(" Both "), std::nullopt, std::string(" splunk::b "));
  EXPECT_EQ(o.IndexType, "Both");
  EXPECT_EQ(o.MetricsIndex, "a");
  EXPECT_EQ(o.MetricsOutput, "splunk::b");
  EXPECT_TRUE(o.Proxy.Blocking);
  EXPECT_EQ(r.IndexType, "events");
  EXPECT_EQ(r.Override(std::nullopt, std::string(""), std::nullopt).MetricsIndex, "");
}

TEST_F(MetricsRoutingTest, NamedOwnOutput) {
  // The known name has blanks and a capital, so the refusals below depend on the list being
  // trimmed and case-folded as well as the output.
  const std::vector<std::string> names = {" splunk::Prod "};
  EXPECT_FALSE(NamedOwnOutput("splunk::prod", names));
  EXPECT_FALSE(NamedOwnOutput("SPLUNK::PROD", names));
  EXPECT_TRUE(NamedOwnOutput(" splunk::other ", names));
  EXPECT_FALSE(NamedOwnOutput("splunk", names));
  EXPECT_FALSE(NamedOwnOutput("devnull", names));
  // A list and an output with an index are refused for their form, although neither is in names.
  EXPECT_FALSE(NamedOwnOutput("splunk::a,splunk::b", names));
  EXPECT_FALSE(NamedOwnOutput("splunk::a[idx]", names));
  EXPECT_TRUE(NamedOwnOutput("splunk::user/ns/name", {}));
}

TEST_F(MetricsRoutingTest, DimensionNamesAndOmissions) {
  EXPECT_EQ(MetricsDimensionName("kubernetes_pod_name"), "kubernetes.pod.name");
  EXPECT_EQ(MetricsDimensionName("metric_label_pod_name"), "metric.label.pod_name");
  EXPECT_EQ(MetricsDimensionName("pod_name"), "pod_name");
  // acme_ is not the custom prefix yet, so the name stays as it is; after SetFieldsPrefix below it
  // becomes acme.team.name.
  EXPECT_EQ(MetricsDimensionName("acme_team_name"), "acme_team_name");
  EXPECT_TRUE(OmittedFromMetricsIndex("kubernetes_pod_ip"));
  EXPECT_TRUE(OmittedFromMetricsIndex("docker.container.imageid"));
  EXPECT_TRUE(OmittedFromMetricsIndex("linux_node_info_machineid"));
  EXPECT_FALSE(OmittedFromMetricsIndex("pod_ip"));
  EXPECT_FALSE(OmittedFromMetricsIndex("kubernetes_pod_name"));
  EXPECT_FALSE(OmittedFromMetricsIndex("_pod.ip"));
  EXPECT_FALSE(OmittedFromMetricsIndex("macos_host_ip"));
  EXPECT_FALSE(OmittedFromMetricsIndex("acme_node_info_bootid"));

  SetFieldsPrefix("acme_");
  EXPECT_EQ(MetricsDimensionName("acme_team_name"), "acme.team.name");
  EXPECT_TRUE(OmittedFromMetricsIndex("acme_node_info_bootid"));
  EXPECT_FALSE(OmittedFromMetricsIndex("acme_team_name"));

  // With this environment configured, macos counts as a prefix like the built-in ones, so the name
  // that was kept above is now omitted.
  SetConfiguredEnvironment("macos");
  EXPECT_TRUE(OmittedFromMetricsIndex("macos_host_ip"));
  EXPECT_EQ(MetricsDimensionName("macos_host_ip"), "macos.host.ip");
}

TEST_F(MetricsRoutingTest, FieldsOfOneDimensionSendTheFirstNameAndWarnOnce) {
  LogCapture log;
  auto record = fields({{"kubernetes_pod_name", std::string("under")},
                        {"kubernetes.pod.name", std::string("dotted")},
                        {"count", int64_t{0}},
                        {"blank", std::string()}});
  // Each of the three passes meets the collision again, yet the count after the loop is 1 because
  // the key is already in the warned set.
  for (int i = 0; i < 3; ++i) {
    auto shaped = metricsIndexFieldsShaped(record.get(), {}, {}, nullptr);
    ASSERT_TRUE(shaped);
    EXPECT_EQ(shaped->V.size(), 2u);
    EXPECT_EQ(text(shaped.get(), "kubernetes.pod.name"), "dotted");
    EXPECT_EQ(text(shaped.get(), "count"), "0");  // a numeric 0 is a dimension
    EXPECT_FALSE(shaped->V.contains("blank"));    // an empty text is not
  }
  // The names are listed in byte order, and '.' sorts before '_', so the dotted spelling comes
  // first and is the one carried.
  EXPECT_EQ(log.Count("fields kubernetes.pod.name and kubernetes_pod_name are one metrics-index dimension "
                      "\"kubernetes.pod.name\"; the record carries kubernetes.pod.name, rename the others"),
            1);
  // The input set is never changed.
  EXPECT_EQ(record->V.size(), 4u);
  EXPECT_EQ(metricsIndexFieldsShaped(nullptr, {}, {}, nullptr), nullptr);
}

TEST_F(MetricsRoutingTest, RenamesOmissionsAndShadows) {
  LogCapture log;
  auto record = fields({{"a", std::string("1")},
                        {"b", std::string("2")},
                        {"c", std::string("3")},
                        {"d", std::string("4")},
                        {"kubernetes_pod_ip", std::string("10.0.0.1")}});
  auto shadow = fields({{"host", std::string("base-host")}});
  // a and c meet on x, and b lands on the base's host and is dropped. With d omitted by name and
  // kubernetes_pod_ip by rule, five fields shape to one dimension.
  IndexRenameMap renames = {{"a", "x"}, {"b", "host"}, {"c", "x"}};
  IndexOmitSet omit = {"d"};
  auto shaped = metricsIndexFieldsShaped(record.get(), renames, omit, shadow.get());
  ASSERT_TRUE(shaped);
  EXPECT_EQ(text(shaped.get(), "x"), "1");  // a sorts before c
  EXPECT_FALSE(shaped->V.contains("host"));  // renamed onto a base dimension
  EXPECT_FALSE(shaped->V.contains("d"));
  EXPECT_FALSE(shaped->V.contains("kubernetes.pod.ip"));
  EXPECT_EQ(shaped->V.size(), 1u);
  // A rename onto a base name gives the same warning as a clashing input dimension, and it names
  // the target host, not the field b.
  EXPECT_EQ(log.Count("field host is also a metrics-index dimension the input sets for its record; the field is "
                      "sent and the input's value is not, rename one of them"),
            1);
  EXPECT_EQ(log.Count("fields a and c are one metrics-index dimension \"x\"; the record carries a"), 1);
}

TEST_F(MetricsRoutingTest, BaseAndOmissionsAreCopiedOnWrite) {
  auto base = fields({{"host", std::string("h")}, {"kubernetes.namespace", std::string("ns")}});
  // Comparing two shared_ptr values compares the pointers, so this proves that no copy was made,
  // not merely that the contents match.
  EXPECT_EQ(withoutKeys(base, {}), base);
  EXPECT_EQ(withoutKeys(base, {"other"}), base);
  auto without = withoutKeys(base, {"kubernetes_namespace"});  // removed under its dimension name
  EXPECT_NE(without, base);
  EXPECT_FALSE(without->V.contains("kubernetes.namespace"));
  EXPECT_EQ(base->V.size(), 2u);

  auto index = fields({{"host", std::string("x")}});
  EXPECT_EQ(MetricsIndexBase(base, nullptr), base);
  // The temporary set lives until the end of the full expression, so the raw pointer from get()
  // stays valid during the call.
  EXPECT_EQ(MetricsIndexBase(base, fields({{"other", std::string("x")}}).get()), base);
  auto less = MetricsIndexBase(base, index.get());
  EXPECT_NE(less, base);
  EXPECT_FALSE(less->V.contains("host"));
  EXPECT_TRUE(base->V.contains("host"));
}

class MetricsIndexRecordTest : public MetricsRoutingTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the parent's, so it has to be called explicitly or the resets
    // would not run.
    MetricsRoutingTest::SetUp();
    ev_.Time = Time(std::chrono::seconds(1714564800));
    ev_.Message = "cpu line";
    ev_.Emitter = "emitter";
    ev_.Annotations.Index = "idx";
    ev_.Metrics = {{"cpu", 1.5}};
    // Differs from Metrics in name and value, so the tests can tell which list ended up in the
    // record.
    ev_.IndexMetrics = {{"cpu_total", 3}};
    ev_.EventFields = fields({{"kubernetes_pod_name", std::string("web")},
                              {"host", std::string("event-host")},
                              {"secret", std::string("s")},
                              {"renamed", std::string("r")}});
    // One entry for each path through metricsIndexFields: host clashes with a field, unit is
    // added, zone clashes with the base and none is skipped as empty text.
    ev_.IndexFields = fields({{"host", std::string("input-host")},
                              {"unit", std::string("cores")},
                              {"zone", std::string("base-zone-shadow")},
                              {"none", std::string()}});
    ev_.IndexRenames = {{"renamed", "dim"}};
    // secret is a field of the event and drop_from_base a name in the base, so the omission is
    // tested on both sides.
    ev_.IndexOmit = {"secret", "drop_from_base"};
    // Counting the calls shows an acknowledgement that is lost as well as one that runs twice.
    ev_.SetAckClosure([this] { ++acks_; });
    base_ = fields({{"zone", std::string("z")}, {"drop_from_base", std::string("d")}, {"host", std::string("base-host")}});
  }

  Event ev_;
  int acks_ = 0;
  std::shared_ptr<EventFields> base_;
};

TEST_F(MetricsIndexRecordTest, CopyIsANewRecordBesideTheEvent) {
  LogCapture log;
  auto copy = MetricsIndexCopy(ev_, base_);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->MetricsIndex);
  EXPECT_EQ(copy->Time, ev_.Time);
  EXPECT_EQ(copy->Annotations, ev_.Annotations);
  EXPECT_EQ(copy->Emitter, "emitter");
  EXPECT_EQ(copy->Metrics, (std::vector<EventMetricValue>{{"cpu_total", 3}}));
  EXPECT_TRUE(copy->Message.empty());
  EXPECT_FALSE(copy->CanAck());
  const EventFields* f = copy->EventFields.get();
  EXPECT_EQ(text(f, "kubernetes.pod.name"), "web");
  EXPECT_EQ(text(f, "host"), "event-host");  // the field wins over the input's dimension
  EXPECT_EQ(text(f, "dim"), "r");
  EXPECT_EQ(text(f, "unit"), "cores");  // not a field of the record: added
  EXPECT_EQ(text(f, "zone"), "<absent>");  // the base carries it
  EXPECT_FALSE(f->V.contains("secret"));
  EXPECT_FALSE(f->V.contains("none"));
  // The base loses what the record carries and what the record omits.
  const EventFields* b = copy->BaseFields.get();
  EXPECT_EQ(text(b, "zone"), "z");
  EXPECT_FALSE(b->V.contains("drop_from_base"));
  EXPECT_FALSE(b->V.contains("host"));
  // Of the three base fields only zone is left: drop_from_base is omitted, and host is carried by
  // the record itself.
  EXPECT_EQ(b->V.size(), 1u);
  EXPECT_EQ(base_->V.size(), 3u);
  // The single line comes from the input's host meeting the field; MetricsIndexBase then removes
  // the base's host without a warning.
  EXPECT_EQ(log.Count("field host is also a metrics-index dimension"), 1);
  EXPECT_EQ(log.Count("field zone is also a metrics-index dimension"), 1);
  // The event keeps everything.
  EXPECT_FALSE(ev_.MetricsIndex);
  EXPECT_EQ(ev_.IndexMetrics.size(), 1u);
  ev_.Ack();
  EXPECT_EQ(acks_, 1);
}

TEST_F(MetricsIndexRecordTest, ConvertReshapesTheEventAndKeepsItsAcknowledgement) {
  ConvertToMetricsIndex(ev_, base_);
  EXPECT_TRUE(ev_.MetricsIndex);
  EXPECT_EQ(ev_.Metrics, (std::vector<EventMetricValue>{{"cpu_total", 3}}));
  EXPECT_TRUE(ev_.IndexMetrics.empty());
  EXPECT_EQ(ev_.IndexFields, nullptr);
  EXPECT_TRUE(ev_.IndexRenames.empty());
  EXPECT_TRUE(ev_.IndexOmit.empty());
  EXPECT_EQ(text(ev_.EventFields.get(), "dim"), "r");
  EXPECT_EQ(text(ev_.EventFields.get(), "kubernetes.pod.name"), "web");
  // host is now among the event's own fields, so the base gives it up.
  EXPECT_FALSE(ev_.BaseFields->V.contains("host"));
  // Unlike the copy, the converted event keeps its message.
  EXPECT_EQ(ev_.Message, "cpu line");
  ev_.Ack();
  EXPECT_EQ(acks_, 1);

  // An event with no fields, no index values and a null base: Metrics stays because IndexMetrics
  // is empty, and the nulls pass through the shaping as null instead of becoming empty sets.
  Event plain;
  plain.Metrics = {{"m", 1}};
  ConvertToMetricsIndex(plain, nullptr);
  EXPECT_EQ(plain.Metrics, (std::vector<EventMetricValue>{{"m", 1}}));
  EXPECT_EQ(plain.EventFields, nullptr);
  EXPECT_EQ(plain.BaseFields, nullptr);
}

}}  // namespace
}  // namespace quorvand::pipeline
