/*
 * Drives the router, its builder and the set-up helpers against recording outputs, and checks
 * which output took each record, under which index, and what was counted and logged. The routing
 * tests share one inner and one side output per test, so records of several routers built in the
 * same test pile up in them. A side output behind a queue gets its records from another task, so
 * those tests flush or close the router before they look at it. The counters outlive a single test
 * and are compared as differences, while the remembered warnings are reset before each routing
 * test. The set-up tests register builders in a factory and judge the result mostly by the name of
 * the builder they get back.
 */
#include "pipeline/output/metricsroute/metricsroute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/metrics/vec.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::metricsroute {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::DefaultingBuilder;
using testing::FakeBuilder;
using testing::NewEvent;
using testing::RecordingOutput;
using testsupport::LogCapture;

// Reads the running total for one kind. The total is never reset here, so a test takes it before
// publishing and checks the difference; an absolute value would depend on which tests ran earlier.
int64_t recordsOf(std::string_view kind) {
  static const auto family = core::metrics::ForName("metrics_index").NewCounterVec("records", "", {"kind"});
  return family.WithLabels({kind})->Get().Value;
}

// Fields not named here keep their defaults. The queue size and the blocking flag are therefore
// unset unless a test changes them, which is what the capacity of 100 further down relies on.
MetricsRouting routingOf(std::string indexType, std::string metricsIndex = "", std::string metricsOutput = "") {
  MetricsRouting r;
  r.IndexType = std::move(indexType);
  r.MetricsIndex = std::move(metricsIndex);
  r.MetricsOutput = std::move(metricsOutput);
  return r;
}

// A record with three metric values and the given index template.
std::unique_ptr<Event> statsRecord(std::string index, std::atomic<int>* acks = nullptr) {
  auto ev = NewEvent("stats", acks);
  // The number and order of these names matter: a split yields one record each for cpu, mem and
  // disk, in that order, and the tests expect exactly that.
  ev->Metrics = {{"cpu", 1}, {"mem", 2}, {"disk", 3}};
  ev->Annotations.Index = std::move(index);
  ev->Annotations.Source = "host-stats";
  ev->BaseFields = std::make_shared<EventFields>(FieldMap{{"host", std::string("node-1")}});
  ev->EventFields = std::make_shared<EventFields>(FieldMap{{"namespace", std::string("prod")}});
  return ev;
}

// An inner output that answers a default metrics index per output name and
// routes by the Output annotation, as the multi-output router does.
class PerNameOutput final : public RecordingOutput, public OutputMetricsIndexDefaulter {
 public:
  using RecordingOutput::RecordingOutput;
  // Notes each question, also one for an empty name, so that a test can tell a cached answer from
  // a fresh one. The name "splunk::a" gets "idx-for-splunk::a"; an empty name gets no index, which
  // leads to the warning about a missing one.
  std::string DefaultMetricsIndexFor(std::string_view name) override {
    asked.emplace_back(name);
    return name.empty() ? "" : "idx-for-" + std::string(name);
  }
  std::vector<std::string> asked;
};

class RoutingTest : public ::testing::Test {
 protected:
  // Warned names are remembered beyond one router and one test. Without the reset, a name that an
  // earlier test had warned about would stay silent and the expected count of one would depend on
  // the test order.
  void SetUp() override { detail::ResetWarnedUnresolvedForTest(); }

  // Builds over the fixture's inner output and starts the router. Tests that need another inner
  // output, or a build or start that fails, make the builder themselves, because the expectations
  // in here would fail.
  std::shared_ptr<router> build(std::shared_ptr<PipelineOutputBuilder> side, MetricsRouting routing,
                                OwnOutputTest own = {}) {
    builder b(innerBuilder, std::move(side), std::move(routing), std::move(own));
    auto built = b.Build();
    EXPECT_TRUE(built);
    auto r = std::dynamic_pointer_cast<router>(*built);
    EXPECT_NE(r, nullptr);
    EXPECT_TRUE(r->Initialize(Context(core::Background(), r->Name())));
    return r;
  }

  std::shared_ptr<RecordingOutput> inner = std::make_shared<RecordingOutput>("splunk");
  std::shared_ptr<FakeBuilder> innerBuilder = std::make_shared<FakeBuilder>("splunk", inner);
  std::shared_ptr<RecordingOutput> side = std::make_shared<RecordingOutput>("splunk::metrics");
  // Brings a default metrics index along, so a record sent to this output under a routing without
  // an index arrives with "metrics_default".
  std::shared_ptr<DefaultingBuilder> sideBuilder =
      std::make_shared<DefaultingBuilder>("splunk::metrics", side, "metrics_default");
  LogCapture logs;
};

TEST_F(RoutingTest, BothWithAMetricNameTemplateSplitsTheCopyPerMetric) {
  auto r = build(nullptr, routingOf("both", "m_{{metric_name}}"));
  const int64_t copied = recordsOf(kCopied);
  std::atomic<int> acks{0};
  r->Publish(Context(), statsRecord("main", &acks));

  auto events = inner->Events();
  // One untouched event plus three copies, as the index template reads the metric name and the
  // record has three metrics.
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> indexes;
  int plain = 0;
  for (const Event* e : events) {
    if (!e->MetricsIndex) {
      plain++;
      // Splitting must not touch the original: it still holds all three values and its own index.
      EXPECT_EQ(e->Metrics.size(), 3u);
      EXPECT_EQ(e->Annotations.Index, "main");
      continue;
    }
    ASSERT_EQ(e->Metrics.size(), 1u);
    indexes.push_back(e->Annotations.Index);
    EXPECT_EQ(e->Annotations.Index, "m_" + e->Metrics[0].Name);
    EXPECT_TRUE(e->Message.empty());
  }
  EXPECT_EQ(plain, 1);
  // The copies follow the order of the record's metrics.
  EXPECT_EQ(indexes, (std::vector<std::string>{"m_cpu", "m_mem", "m_disk"}));
  // Counting is per record sent, not per source record: one publish with three metrics adds 3.
  EXPECT_EQ(recordsOf(kCopied) - copied, 3);
  EXPECT_EQ(acks.load(), 1);  // the record itself; the copies carry none
}

TEST_F(RoutingTest, MetricsOnlySplitRecordsCarryTheAcknowledgementOnlyOnTheFirst) {
  auto r = build(nullptr, routingOf("metrics"));
  const int64_t converted = recordsOf(kConverted);
  // Leaves the acknowledgement pending, so that the test can see which record holds it and trigger
  // it itself below.
  inner->AckOnPublish = false;
  std::atomic<int> acks{0};
  // Here the template is the record's own index. The routing names no index and the output has no
  // default, so the template is kept and renders to "cpu", "mem" and "disk".
  r->Publish(Context(), statsRecord("{{metric_name}}", &acks));
  auto events = inner->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0]->CanAck());
  EXPECT_FALSE(events[1]->CanAck());
  EXPECT_FALSE(events[2]->CanAck());
  for (const Event* e : events) {
    EXPECT_TRUE(e->MetricsIndex);
    ASSERT_EQ(e->Metrics.size(), 1u);
    EXPECT_EQ(e->Annotations.Index, e->Metrics[0].Name);
    EXPECT_EQ(e->Annotations.Source, "host-stats");
  }
  EXPECT_EQ(recordsOf(kConverted) - converted, 3);
  // The first record alone settles the source record, so the input sees one acknowledgement for
  // three records sent.
  events[0]->Ack();
  EXPECT_EQ(acks.load(), 1);
}

TEST_F(RoutingTest, MetricsOnlyWithASeparateOutputSendsTheConvertedRecordThereDirectly) {
  auto r = build(sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  EXPECT_EQ(r->Name(), "splunk::metrics");
  // With index type "metrics" the side output is used as it is, so its records can be read
  // straight after Publish, without a flush.
  EXPECT_EQ(r->Side(), side);  // no queue in between
  const int64_t converted = recordsOf(kConverted);
  r->Publish(Context(), statsRecord("main"));
  EXPECT_EQ(inner->Published(), 0);
  ASSERT_EQ(side->Published(), 1);
  const Event* e = side->Events()[0];
  EXPECT_TRUE(e->MetricsIndex);
  // No annotation reads the metric name, so the three values stay together in one record, and the
  // counter goes up by 1 rather than 3.
  EXPECT_EQ(e->Metrics.size(), 3u);
  // Both annotations are rewritten for the destination: the output becomes the side output's name,
  // and the default index found there replaces the record's "main".
  EXPECT_EQ(e->Annotations.Output, "splunk::metrics");
  EXPECT_EQ(e->Annotations.Index, "metrics_default");
  EXPECT_EQ(recordsOf(kConverted) - converted, 1);
}

TEST_F(RoutingTest, BothWithASeparateOutputQueuesItsRecords) {
  MetricsRouting routing = routingOf("both", "", "splunk::metrics");
  auto r = build(sideBuilder, routing);
  auto* queued = dynamic_cast<sideOutput*>(r->Side().get());
  ASSERT_NE(queued, nullptr);
  // The routing sets no buffer size, and 0 or less means 100.
  EXPECT_EQ(queued->Async()->Capacity(), 100u);
  EXPECT_EQ(queued->Async()->Name(), "splunk::metrics");
  EXPECT_EQ(r->Name(), "splunk");

  r->Publish(Context(), statsRecord("main"));
  // Only the event itself is here; its copy went to the queue. The inner output gets its record
  // within Publish, so no flush is needed for this check.
  EXPECT_EQ(inner->Published(), 1);
  // The final flush waits until the queue is empty. Reading the side output before it would race
  // with the queue's sending task.
  r->Flush(Context(), true);
  ASSERT_EQ(side->Published(), 1);
  EXPECT_EQ(side->Events()[0]->Annotations.Index, "metrics_default");
  // The flush also passes through the queue to the output behind it.
  EXPECT_EQ(side->Flushes(), 1);
  EXPECT_EQ(inner->Flushes(), 1);

  routing.Proxy.BufferSize = 7;
  auto sized = build(sideBuilder, routing);
  EXPECT_EQ(dynamic_cast<sideOutput&>(*sized->Side()).Async()->Capacity(), 7u);
  // A blocking routing does without the queue even for "both" and despite the buffer size of 7
  // that is still set.
  routing.Proxy.Blocking = true;
  auto blocking = build(sideBuilder, routing);
  EXPECT_EQ(blocking->Side(), side);
}

// Index type "metrics" converts only records that hold metric values. A plain log line keeps its
// index and goes to the inner output, although a side output exists.
TEST_F(RoutingTest, RecordsWithoutMetricValuesGoToTheInnerOutputUnchanged) {
  auto r = build(sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  auto ev = NewEvent("a log line");
  ev->Annotations.Index = "logs";
  r->Publish(Context(), std::move(ev));
  ASSERT_EQ(inner->Published(), 1);
  EXPECT_FALSE(inner->Events()[0]->MetricsIndex);
  EXPECT_EQ(inner->Events()[0]->Annotations.Index, "logs");
  EXPECT_EQ(side->Published(), 0);
}

TEST_F(RoutingTest, TheIndexOfAMetricsIndexRecord) {
  // The configured metrics index wins.
  auto configured = build(sideBuilder, routingOf("metrics", " cfg ", "splunk::metrics"));
  // Three candidates compete here: the configured index, the record's "own" and the side output's
  // "metrics_default". The configured one wins, and the blanks around it are cut off, so " cfg "
  // arrives as "cfg".
  configured->Publish(Context(), statsRecord("own"));
  EXPECT_EQ(side->Events().back()->Annotations.Index, "cfg");
  // Without a default metrics index, "metrics" keeps the record's own index
  // and "both" leaves it to the destination.
  auto own = build(nullptr, routingOf("metrics"));
  own->Publish(Context(), statsRecord("own"));
  EXPECT_EQ(inner->Events().back()->Annotations.Index, "own");
  auto none = build(nullptr, routingOf("both", "", ""));
  none->Publish(Context(), statsRecord("own"));
  auto events = inner->Events();
  // One converted record from the previous router, then the copy and the event from this one. The
  // copy is published before the event, so it is at position 1.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1]->MetricsIndex);
  EXPECT_EQ(events[1]->Annotations.Index, "");
}

TEST_F(RoutingTest, CopiesCarryDottedBaseFieldsAndTheirOwnDimensions) {
  auto r = build(nullptr, routingOf("both", "m"));
  auto ev = statsRecord("main");
  // The field with the empty value is there to be dropped: the base fields of a copy are rebuilt
  // from this set and leave it out.
  ev->BaseFields = std::make_shared<EventFields>(FieldMap{{"host", std::string("node-1")}, {"empty", std::string()}});
  r->Publish(Context(), std::move(ev));
  auto events = inner->Events();
  // The index "m" holds no template, so there is a single copy, and it comes first.
  ASSERT_EQ(events.size(), 2u);
  const Event* copy = events[0];
  ASSERT_TRUE(copy->MetricsIndex);
  ASSERT_NE(copy->BaseFields, nullptr);
  EXPECT_NE(copy->BaseFields->V.get("host"), nullptr);
  EXPECT_EQ(copy->BaseFields->V.get("empty"), nullptr);
  ASSERT_NE(copy->EventFields, nullptr);
  EXPECT_NE(copy->EventFields->V.get("namespace"), nullptr);
}

TEST_F(RoutingTest, BothWithoutAnyIndexWarnsOncePerDestination) {
  // A plain fake builder has no default metrics index to offer, unlike the fixture's side builder;
  // that is what makes the index unresolvable.
  auto plainSide = std::make_shared<FakeBuilder>("splunk::noindex", std::make_shared<RecordingOutput>("splunk::noindex"));
  const std::string warning =
      "metrics-index records sent through splunk::noindex carry no index: indexType = both names no metricsIndex and "
      "the output has no defaultMetricsIndex, so the HEC token's default index takes them; set [output.splunk] "
      "defaultMetricsIndex to the metrics index";
  (void)build(plainSide, routingOf("both", "", "splunk::noindex"));
  (void)build(plainSide, routingOf("both", "", "splunk::noindex"));
  // No record was published, so the warning comes from building the router. The second build stays
  // silent because the name has already been warned about.
  EXPECT_EQ(logs.Count("WARN", warning), 1);

  auto devnullSide = devnull::NewBuilder();
  (void)build(devnullSide, routingOf("both", "", "devnull"));
  // Devnull is exempt from the warning, although it has no default index either.
  EXPECT_EQ(logs.Count("metrics-index records sent through devnull"), 0);
  // With a configured index there is nothing to warn about.
  auto other = std::make_shared<FakeBuilder>("splunk::indexed", std::make_shared<RecordingOutput>("splunk::indexed"));
  (void)build(other, routingOf("both", "idx", "splunk::indexed"));
  EXPECT_EQ(logs.Count("metrics-index records sent through splunk::indexed"), 0);
}

TEST_F(RoutingTest, PerOutputDefaultsAreAskedOncePerNameAndWarnedWhenEmpty) {
  auto perName = std::make_shared<PerNameOutput>("splunk-multioutput");
  auto perNameBuilder = std::make_shared<FakeBuilder>("splunk", perName);
  // This inner output answers defaults by name, so the index can only be settled when a record
  // with its Output annotation arrives, not once for the whole router.
  builder b(perNameBuilder, nullptr, routingOf("both"));
  auto r = std::dynamic_pointer_cast<router>(*b.Build());
  auto ev = statsRecord("main");
  ev->Annotations.Output = "splunk::a";
  r->Publish(Context(), std::move(ev));
  auto again = statsRecord("main");
  again->Annotations.Output = "splunk::a";
  r->Publish(Context(), std::move(again));
  // Two records with the same name lead to one question, so the answer is cached. The list also
  // shows that building the router asked for nothing.
  EXPECT_EQ(perName->asked, std::vector<std::string>{"splunk::a"});
  EXPECT_EQ(perName->Events()[0]->Annotations.Index, "idx-for-splunk::a");

  r->Publish(Context(), statsRecord("main"));  // no name: asks for "", gets nothing
  EXPECT_EQ(logs.Count("WARN", "metrics-index records sent through splunk-multioutput carry no index: indexType = both "
                               "names no metricsIndex and the output has no defaultMetricsIndex, so the HEC token's "
                               "default index takes them; set [output.splunk] defaultMetricsIndex to the metrics "
                               "index"),
            1);
}

TEST_F(RoutingTest, RoutedRecordsAreCountedAndSplitByTheirOwnVariables) {
  auto r = build(sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  const int64_t routed = recordsOf(kRouted);
  auto ev = NewEvent("");
  // Marks the record as a metrics-index record before it reaches the router, which makes it
  // "routed" instead of "converted", whatever the index type.
  ev->MetricsIndex = true;
  ev->Metrics = {{"a.b", 1}, {"c", 2}};
  ev->Annotations.Source = "{{metric_name}}-{{cluster_name}}";
  // The dotted field cluster.name is what the template variable cluster_name reads. With the
  // metric a.b the source renders to "a.b-east"; the dot in the metric name itself is kept.
  ev->BaseFields = std::make_shared<EventFields>(FieldMap{{"cluster.name", std::string("east")}});
  r->Publish(Context(), std::move(ev));
  auto events = side->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Annotations.Source, "a.b-east");
  EXPECT_EQ(events[1]->Annotations.Source, "c-east");
  EXPECT_EQ(events[0]->Annotations.Index, "metrics_default");
  EXPECT_EQ(events[0]->Annotations.Output, "splunk::metrics");
  // Each split record keeps its metric name as a template field as well.
  ASSERT_NE(events[1]->TemplateFields, nullptr);
  EXPECT_NE(events[1]->TemplateFields->V.get("metric_name"), nullptr);
  EXPECT_EQ(recordsOf(kRouted) - routed, 2);

  auto single = NewEvent("");
  single->MetricsIndex = true;
  single->Metrics = {{"x", 1}};
  // This template does not read the metric name, so the record is not split, but it is still
  // rendered, here from the event fields. It adds one to the two counted above.
  single->Annotations.Source = "{{namespace}}";
  single->EventFields = std::make_shared<EventFields>(FieldMap{{"namespace", std::string("prod")}});
  r->Publish(Context(), std::move(single));
  EXPECT_EQ(side->Events().back()->Annotations.Source, "prod");
  EXPECT_EQ(recordsOf(kRouted) - routed, 3);
}

TEST_F(RoutingTest, OwnOutputRecordsTakeTheInnerOutputWithItsDefaultForThatName) {
  auto perName = std::make_shared<PerNameOutput>("splunk-multioutput");
  auto perNameBuilder = std::make_shared<FakeBuilder>("splunk", perName);
  // Matches one exact name, so the test can send one record that belongs to a workload's own
  // output and one that does not through the same router.
  OwnOutputTest own = [](std::string_view output) { return output == "splunk::user/ns/mine"; };
  builder b(perNameBuilder, sideBuilder, routingOf("both", "configured", "splunk::metrics"), own);
  auto r = std::dynamic_pointer_cast<router>(*b.Build());
  ASSERT_TRUE(r->Initialize(Context()));

  auto mine = statsRecord("main");
  mine->Annotations.Output = "splunk::user/ns/mine";
  EXPECT_EQ(r->RouteName(*mine), "splunk-multioutput");
  r->Publish(Context(), std::move(mine));
  auto events = perName->Events();
  // Both went to the inner output, even though the routing names a side output.
  ASSERT_EQ(events.size(), 2u);  // the copy and the record
  EXPECT_TRUE(events[0]->MetricsIndex);
  EXPECT_EQ(events[0]->Annotations.Output, "splunk::user/ns/mine");
  // The configured index belongs to the routing's metrics output and is not applied here. The
  // index comes from the default for the workload's output name instead.
  EXPECT_EQ(events[0]->Annotations.Index, "idx-for-splunk::user/ns/mine");

  auto other = statsRecord("main");
  other->Annotations.Output = "splunk::elsewhere";
  EXPECT_EQ(r->RouteName(*other), "splunk-multioutput");  // the carrier
  r->Publish(Context(), std::move(other));
  // The side output is queued here ("both", not blocking), so the flush must come before the
  // check.
  r->Flush(Context(), true);
  // Just the copy of the second record; nothing of the first one reached the side output.
  ASSERT_EQ(side->Published(), 1);
  EXPECT_EQ(side->Events()[0]->Annotations.Output, "splunk::metrics");
  EXPECT_EQ(side->Events()[0]->Annotations.Index, "configured");
  ASSERT_TRUE(r->Close());
}

TEST_F(RoutingTest, OwnOutputRecordsFollowADevnullMetricsOutput) {
  // A recording output under the name devnull, so that the records it is given can be counted.
  auto dn = std::make_shared<RecordingOutput>("devnull");
  auto dnBuilder = std::make_shared<FakeBuilder>("devnull", dn);
  OwnOutputTest own = [](std::string_view output) { return output == "splunk::user/ns/mine"; };
  builder b(innerBuilder, dnBuilder, routingOf("both", "", "devnull"), own);
  auto r = std::dynamic_pointer_cast<router>(*b.Build());
  ASSERT_TRUE(r->Initialize(Context()));
  auto mine = statsRecord("main");
  mine->Annotations.Output = "splunk::user/ns/mine";
  r->Publish(Context(), std::move(mine));
  r->Flush(Context(), true);
  // A devnull metrics output holds for own outputs too: the copy goes there, its Output annotation
  // replaced, while the event itself still goes to the inner output.
  EXPECT_EQ(dn->Published(), 1);
  EXPECT_EQ(inner->Published(), 1);
  EXPECT_EQ(dn->Events()[0]->Annotations.Output, "devnull");
  ASSERT_TRUE(r->Close());
}

TEST_F(RoutingTest, NameAndRouteNameFollowTheCarrier) {
  auto dn = std::make_shared<RecordingOutput>("devnull");
  builder viaDevnull(std::make_shared<FakeBuilder>("devnull", dn), sideBuilder, routingOf("both", "", "splunk::metrics"));
  // The inner output discards its records, so the side output gives the name although the index
  // type is "both".
  EXPECT_EQ(viaDevnull.Name(), "splunk::metrics");
  builder both(innerBuilder, sideBuilder, routingOf("both", "", "splunk::metrics"));
  EXPECT_EQ(both.Name(), "splunk");
  builder metrics(innerBuilder, sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  EXPECT_EQ(metrics.Name(), "splunk::metrics");
  builder alone(innerBuilder, nullptr, routingOf("metrics"));
  EXPECT_EQ(alone.Name(), "splunk");

  auto r = std::dynamic_pointer_cast<router>(*metrics.Build());
  // The record has metric values and the index type is "metrics", so the side output takes it.
  EXPECT_EQ(r->RouteName(*statsRecord("x")), "splunk::metrics");
}

TEST_F(RoutingTest, ASideOutputThatFailsToStartReleasesBothOutputs) {
  side->initError = core::Error("side down");
  builder b(innerBuilder, sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  auto r = *b.Build();
  auto init = r->Initialize(Context());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(), "side down");
  // The inner output had already started when the side output failed, so it has to be closed as
  // well.
  EXPECT_EQ(inner->Closes(), 1);
  EXPECT_EQ(side->Closes(), 1);
  // Closing after the failed start does not close them again.
  EXPECT_TRUE(dynamic_cast<Closer&>(*r).Close());
  // The router remembers which outputs it has released, so the later Close finds nothing to do and
  // reports success.
  EXPECT_EQ(inner->Closes(), 1);
  EXPECT_EQ(side->Closes(), 1);
}

TEST_F(RoutingTest, AnInnerOutputThatFailsToStartReleasesTheSideOutput) {
  inner->initError = core::Error("inner down");
  side->closeError = core::Error("side stuck");
  builder b(innerBuilder, sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  auto r = *b.Build();
  auto init = r->Initialize(Context());
  ASSERT_FALSE(init);
  // The caller gets the reason for the failed start. The side output's failure to close is only
  // logged and must not replace it.
  EXPECT_EQ(init.error().Message(), "inner down");
  EXPECT_EQ(side->Closes(), 1);
  // An inner output that did not start is not closed; only the side output is released.
  EXPECT_EQ(inner->Closes(), 0);
  // The one failure to close gives two warnings: this general one and the next, which says at
  // which point of the start it happened.
  EXPECT_EQ(logs.Count("WARN", "failed to close output splunk::metrics. side stuck"), 1);
  EXPECT_EQ(logs.Count("WARN",
                       "metrics routing - could not release splunk::metrics after the inner output failed to start - "
                       "side stuck"),
            1);
}

TEST_F(RoutingTest, ASideOutputThatFailsToBuildClosesTheInnerOutput) {
  sideBuilder->buildError = core::Error("no side");
  builder b(innerBuilder, sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  auto built = b.Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "no side");
  // The inner output is built first. When the side output then fails there is no router to own the
  // inner one, so Build has to close it before answering.
  EXPECT_EQ(inner->Closes(), 1);
}

TEST_F(RoutingTest, CloseAnswersBothFailuresTheSideOutputsFirst) {
  inner->closeError = core::Error("inner failed");
  side->closeError = core::Error("side failed");
  auto r = build(sideBuilder, routingOf("metrics", "", "splunk::metrics"));
  auto closed = r->Close();
  ASSERT_FALSE(closed);
  // The failure of the side output does not stop the inner one from being closed. Both messages
  // are joined by a line break.
  EXPECT_EQ(closed.error().Message(), "side failed\ninner failed");
  EXPECT_EQ(inner->Closes(), 1);
  EXPECT_EQ(side->Closes(), 1);
}

TEST_F(RoutingTest, AQueuedSideOutputClosesWithoutError) {
  side->closeError = core::Error("side failed");
  auto r = build(sideBuilder, routingOf("both", "", "splunk::metrics"));
  r->Publish(Context(), statsRecord("main"));
  // The queue's Close has no failure to answer, so the error of the output behind it shows up only
  // in the log, unlike with a side output used directly.
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(side->Published(), 1);  // drained before the close
  EXPECT_EQ(side->Closes(), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to close the output splunk::metrics. side failed"), 1);
}

// ---- set-up helpers ----------------------------------------------------------------

class SetupTest : public ::testing::Test {
 protected:
  // The builders are members with initializers, so they exist before this runs and can be
  // registered here.
  void SetUp() override {
    f = NewFactory();
    f->Register("", splunk);
    f->Register("splunk", splunk);
    f->Register("devnull", devnull::NewBuilder());
    f->Register("splunk::own", own);
    f->Register("splunk::metrics", metricsOut);
  }

  std::shared_ptr<FakeBuilder> splunk = std::make_shared<FakeBuilder>("splunk", std::make_shared<RecordingOutput>("s"));
  std::shared_ptr<FakeBuilder> own =
      std::make_shared<FakeBuilder>("splunk::own", std::make_shared<RecordingOutput>("splunk::own"));
  std::shared_ptr<DefaultingBuilder> metricsOut = std::make_shared<DefaultingBuilder>(
      "splunk::metrics", std::make_shared<RecordingOutput>("splunk::metrics"), "m");
  std::shared_ptr<Factory> f;
  LogCapture logs;
};

TEST_F(SetupTest, EventsOnlyRoutingsKeepTheInnerBuilder) {
  // Compares pointers: the very same builder must come back, not a wrapper that behaves alike.
  EXPECT_EQ(FromFactory(f, "splunk", routingOf("events")), splunk);
  EXPECT_EQ(FromFactory(f, "splunk", routingOf("")), splunk);
  EXPECT_EQ(NewBuilder(splunk, metricsOut, routingOf("events")), splunk);
}

TEST_F(SetupTest, FromFactoryWrapsWithTheMetricsOutputWhenNamed) {
  auto withSide = FromFactory(f, "splunk", routingOf("metrics", "", "splunk::metrics"));
  EXPECT_NE(dynamic_cast<builder*>(withSide.get()), nullptr);
  EXPECT_EQ(withSide->Name(), "splunk::metrics");
  auto built = withSide->Build();
  ASSERT_TRUE(built);
  auto* r = dynamic_cast<router*>(built->get());
  ASSERT_NE(r, nullptr);
  // Build takes the default index from the side builder, here "m".
  EXPECT_EQ(r->DefaultMetricsIndex(), "m");

  auto noSide = FromFactory(f, "splunk", routingOf("both"));
  auto noSideBuilt = noSide->Build();
  ASSERT_TRUE(noSideBuilt);
  // Without a named metrics output there is no side output, and the copies go to the inner one.
  EXPECT_EQ(dynamic_cast<router&>(**noSideBuilt).Side(), nullptr);
}

TEST_F(SetupTest, AWorkloadOutputOfItsOwnBecomesThePipelinesOutput) {
  auto pb = PipelineBuilder("p").SetOutputBuilder(splunk);
  // The callback may be null here because it is needed only for an output with an index or for
  // several outputs.
  auto applied = ApplyOutput(pb, f, std::string("splunk::own"), nullptr, routingOf("events"));
  EXPECT_EQ(applied.GetOutputName(), "splunk::own");
  // The given pipeline builder is left as it was, so callers must go on with the one they get
  // back.
  EXPECT_EQ(pb.GetOutputName(), "splunk");
}

TEST_F(SetupTest, AWorkloadOutputWithSeveralOutputsIsNotSupported) {
  auto pb = PipelineBuilder("p").SetOutputBuilder(splunk);
  int called = 0;
  auto events = ApplyOutput(pb, f, std::string("splunk::own,splunk"), [&] { called++; }, routingOf("events"));
  EXPECT_EQ(called, 1);
  // The unsupported value is ignored and the pipeline keeps its own output.
  EXPECT_EQ(events.GetOutputName(), "splunk");

  // An index in brackets is refused in the same way as a list. The metrics routing still applies,
  // now around the pipeline's own output.
  auto metrics = ApplyOutput(pb, f, std::string("splunk::own[idx]"), [&] { called++; },
                             routingOf("metrics", "", "splunk::metrics"));
  EXPECT_EQ(called, 2);
  EXPECT_EQ(metrics.GetOutputName(), "splunk::metrics");  // as the routing alone decides
}

TEST_F(SetupTest, WithoutAWorkloadOutputOnlyAMetricsRoutingWrapsTheOutput) {
  auto pb = PipelineBuilder("p").SetOutputBuilder(own);
  EXPECT_EQ(ApplyOutput(pb, f, std::nullopt, nullptr, routingOf("events")).GetOutputName(), "splunk::own");
  // Wrapped around the pipeline's current output: a metrics-only routing
  // with a metrics output is named after that output.
  auto wrapped = ApplyOutput(pb, f, std::nullopt, nullptr, routingOf("metrics", "", "splunk::metrics"));
  EXPECT_EQ(wrapped.GetOutputName(), "splunk::metrics");
  auto both = ApplyOutput(pb, f, std::nullopt, nullptr, routingOf("both", "", "splunk::metrics"));
  // With "both" the inner output still carries the events, so the name stays that of the inner
  // output.
  EXPECT_EQ(both.GetOutputName(), "splunk::own");
}

TEST_F(SetupTest, WorkloadRoutingFollowsAnOwnOutput) {
  auto pb = PipelineBuilder("p").SetOutputBuilder(splunk);
  const MetricsRouting routing = routingOf("both", "metrics-idx", "splunk::metrics");
  auto forOwn = WorkloadRouting(routing, std::string("splunk::own"), f, pb);
  // The configured index and metrics output are dropped for a workload's own output, so that its
  // metrics records stay with that output and use its default index. The index type stays.
  EXPECT_EQ(forOwn.MetricsIndex, "");
  EXPECT_EQ(forOwn.MetricsOutput, "");
  EXPECT_EQ(forOwn.IndexType, "both");
  // Naming the pipeline's own output again, or no output, changes nothing.
  auto same = PipelineBuilder("p").SetOutputBuilder(own);
  // Output names are compared without regard to case, so this counts as the pipeline's current
  // output and not as one of the workload's own.
  EXPECT_EQ(WorkloadRouting(routing, std::string("SPLUNK::OWN"), f, same), routing);
  EXPECT_EQ(WorkloadRouting(routing, std::nullopt, f, pb), routing);
  // A devnull metrics output is kept.
  auto toDevnull = WorkloadRouting(routingOf("both", "i", "devnull"), std::string("splunk::own"), f, pb);
  EXPECT_EQ(toDevnull.MetricsOutput, "devnull");

  auto applied = ApplyWorkloadOutput(pb, f, std::string("splunk::own"), nullptr, routing);
  EXPECT_EQ(applied.GetOutputName(), "splunk::own");
}

}}  // namespace
}  // namespace quorvand::pipeline::output::metricsroute
