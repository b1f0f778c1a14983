/*
 * Tests metrics routing mostly from the outside: ini text goes through Check, which yields either
 * no error or one message that must match in full. A parameterized table covers the refusals and
 * their accepted counterparts, and a fixture with a custom fields prefix covers clashing dimension
 * names. The remaining tests pass a Configuration to Check and read back the inherited keys and
 * filled index types, or call the small helpers directly.
 */
#include "configuration/metrics_routing.h"

#include <gtest/gtest.h>

#include <string>

#include "configuration/checks_testutil.h"
#include "configuration/configuration.h"
#include "configuration/field_names.h"
#include "pipeline/field_names.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Check;
using testing::LogCapture;

// Ends with a newline so that the section header appended by withSplunk starts on a line of its
// own.
constexpr const char* kSplunk = "[output.splunk]\nurl = https://hec.example:8088\ntoken = t0\n";

// One row of the table. The error is compared whole, so changing the wording of a message in the
// routing code means changing the rows that quote it.
struct Case {
  const char* name;
  std::string ini;
  std::optional<std::string> error;  // nullopt: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then show the short row name instead of a dump of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MetricsRoutingChecks : public ::testing::TestWithParam<Case> {};

// The checks return at the first failure, so a row with several faults also pins down their order.
TEST_P(MetricsRoutingChecks, ReportsTheFirstProblem) {
  LogCapture quiet;
  auto err = Check(GetParam().ini);
  EXPECT_EQ(err, GetParam().error);
}

std::string withSplunk(const std::string& ini) { return std::string(kSplunk) + ini; }

// The fixed middle part of the destination message. Rows put the section, type and output before
// it and "<label>/metricsOutput to a Splunk output, or indexType = events" after it.
constexpr const char* kCannotCarry =
    ", which cannot carry them: only a Splunk output takes a metrics-index record (the Elasticsearch output drops it, "
    "and a splunk::user/ output resolves only on Kubernetes with [output.splunk] configured); set ";

// Several rows depend on order or precedence. NetStatsKeysOrder writes metricsOutput.cgroup first,
// yet metricsIndex.cgroup is reported because it comes earlier in the code's key list.
// DestinationFromOutputKey has a usable defaultOutput, but the section's own syslog decides.
// SystemStatsNothingOn accepts a bogus index type because neither kind is on. The lambda at the
// end turns the row name into the test name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MetricsRoutingChecks,
    ::testing::Values(
        Case{"DefaultIndexTypeUnknown", "[general]\ndefaultIndexType = metric\n",
             R"([general] defaultIndexType has unknown value "metric", use events, metrics or both)"},
        Case{"DefaultIndexTypeAnyCase", "[general]\ndefaultIndexType = Both\n", std::nullopt},
        Case{"IndexTypeUnknown", "[input.mount_stats]\nindexType = event\n",
             R"(input.mount_stats/indexType has unknown value "event", use events, metrics or both)"},
        Case{
            "MetricsIndexUnderEvents", "[input.mount_stats]\nmetricsIndex = m\n",
            R"(input.mount_stats/metricsIndex = "m" is set but indexType = events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
        Case{
            "MetricsIndexUnderDefaultEvents",
            "[general]\ndefaultIndexType = events\n[input.mount_stats]\nmetricsIndex = m\n",
            R"(input.mount_stats/metricsIndex = "m" is set but indexType = events (from [general] defaultIndexType) sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
        Case{"MetricsIndexOnMacOS", "[general]\nenvironment = macos\n[input.prometheus_auto]\nmetricsIndex = m\n",
             std::nullopt},
        Case{
            "DefaultOutputElasticsearch",
            "[general]\ndefaultOutput = elasticsearch\n[output.elasticsearch]\nhost = https://es\ndataStream = d\n"
            "queueSize = 1\ndataStreamFailedEvents = f\n[input.disk_stats]\nindexType = metrics\n",
            (std::string(
                 R"(input.disk_stats/indexType = metrics sends metrics-index records through [general] defaultOutput = "elasticsearch")") +
             kCannotCarry + "input.disk_stats/metricsOutput to a Splunk output, or indexType = events")},
        Case{"MetricsOutputNamedInAnyCase",
             withSplunk("[output.splunk::team]\n[input.disk_stats]\nindexType = both\nmetricsOutput = Splunk::team\n"),
             std::nullopt},
        Case{
            "MetricsOutputUpperCaseUserPrefix",
            withSplunk("[input.disk_stats]\nindexType = both\nmetricsOutput = SPLUNK::USER/ns/name\n"),
            R"(input.disk_stats/metricsOutput = "SPLUNK::USER/ns/name" is not a user output; the prefix is spelled splunk::user/ in lower case)"},
        Case{
            "UserOutputOnDocker",
            withSplunk("[general]\nenvironment = docker\n[input.disk_stats]\nindexType = metrics\n"
                       "metricsOutput = splunk::user/ns/name\n"),
            R"(input.disk_stats/metricsOutput = "splunk::user/ns/name" names a per-namespace user output, which resolves only on Kubernetes with [output.splunk] configured; here the output factory would fall back to the default output and the metrics stream would ride the events token)"},
        Case{"UserOutputOnKubernetes",
             withSplunk("[general]\nenvironment = kubernetes\n[input.disk_stats]\nindexType = metrics\n"
                        "metricsOutput = splunk::user/ns/name\n"),
             std::nullopt},
        Case{
            "UserOutputOnKubernetesWithoutSplunk",
            "[general]\nenvironment = kubernetes\n[input.disk_stats]\nindexType = metrics\n"
            "metricsOutput = splunk::user/ns/name\n",
            R"(input.disk_stats/metricsOutput = "splunk::user/ns/name" names a per-namespace user output, which resolves only on Kubernetes with [output.splunk] configured; here the output factory would fall back to the default output and the metrics stream would ride the events token)"},
        Case{
            "UserOutputTwoParts",
            withSplunk("[general]\nenvironment = kubernetes\n[input.disk_stats]\nindexType = metrics\n"
                       "metricsOutput = splunk::user/ns\n"),
            R"(input.disk_stats/metricsOutput = "splunk::user/ns" is not a user output; spell it splunk::user/<namespace>/<name>)"},
        Case{
            "MetricsOutputUnknown",
            withSplunk("[input.disk_stats]\nindexType = metrics\nmetricsOutput = splunk::nope\n"),
            R"(input.disk_stats/metricsOutput = "splunk::nope" names no configured output; use splunk, an [output.splunk::<name>] as splunk::<name>, or splunk::user/<namespace>/<name>)"},
        Case{"MetricsOutputDevnull", "[input.disk_stats]\nindexType = metrics\nmetricsOutput = devnull\n",
             std::nullopt},
        Case{
            "DestinationFromOutputKey",
            "[general]\ndefaultOutput = devnull\n[output.syslog]\nnetwork = udp\naddress = a:1\n"
            "[input.quorvand_metrics]\nindexType = both\noutput = syslog\n",
            (std::string(
                 R"(input.quorvand_metrics/indexType = both sends metrics-index records through input.quorvand_metrics/output = "syslog")") +
             kCannotCarry + "input.quorvand_metrics/metricsOutput to a Splunk output, or indexType = events")},
        Case{"MetricsOutputOverridesTheDestination",
             withSplunk("[general]\ndefaultOutput = devnull\n[input.quorvand_metrics]\nindexType = both\n"
                        "output = elasticsearch\nmetricsOutput = splunk\n"),
             std::nullopt},
        Case{"SystemStatsNothingOn", "[input.system_stats]\nmetricsIndex = m\nindexType = bogus\n", std::nullopt},
        Case{"SystemStatsCgroupKeysIgnoredWhileOnlyHostOn",
             "[input.system_stats]\ndisabled.host = false\nstatsInterval = 10s\nmetricsIndex.cgroup = m\n",
             std::nullopt},
        Case{
            "SystemStatsHostKeyUnderEvents",
            "[input.system_stats]\ndisabled.host = false\nstatsInterval = 10s\nmetricsIndex.host = m\n",
            R"(input.system_stats/metricsIndex.host = "m" is set but indexType = events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
        Case{
            "SystemStatsHostDestination",
            "[general]\ndefaultOutput = syslog\n[input.system_stats]\ndisabled.host = false\nstatsInterval = 10s\n"
            "indexType = metrics\n",
            (std::string(
                 R"(input.system_stats/indexType = metrics sends metrics-index records through [general] defaultOutput = "syslog")") +
             kCannotCarry + "input.system_stats/metricsOutput to a Splunk output, or indexType = events")},
        Case{"SystemStatsInheritedMetricsOutputCarries",
             "[general]\ndefaultOutput = syslog\n[input.system_stats]\ndisabled.host = false\nstatsInterval = 10s\n"
             "indexType = metrics\nmetricsOutput = devnull\n",
             std::nullopt},
        Case{
            "NetStatsKeysOrder",
            "[input.net_stats]\nstatsInterval = 10s\nmetricsOutput.cgroup = devnull\nmetricsIndex.cgroup = m\n",
            R"(input.net_stats/metricsIndex.cgroup = "m" is set but indexType = events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
        Case{
            "NetStatsCgroupDestination",
            "[general]\ndefaultOutput = devnull\n[output.syslog]\nnetwork = udp\naddress = a:1\n"
            "[input.net_stats]\nstatsInterval = 10s\nindexType = metrics\noutput.cgroup = syslog\n",
            (std::string(
                 R"(input.net_stats/indexType = metrics sends metrics-index records through input.net_stats/output.cgroup = "syslog")") +
             kCannotCarry + "input.net_stats/metricsOutput to a Splunk output, or indexType = events")},
        Case{"ProcStatsDisabledIsSkipped", "[input.proc_stats]\ndisabled = true\nmetricsIndex = m\n", std::nullopt},
        Case{
            "ProcStatsHostDestination",
            "[general]\ndefaultOutput = syslog\n[input.proc_stats]\nstatsInterval = 10s\nindexType = both\n",
            (std::string(
                 R"(input.proc_stats/indexType = both sends metrics-index records through [general] defaultOutput = "syslog")") +
             kCannotCarry + "input.proc_stats/metricsOutput to a Splunk output, or indexType = events")},
        Case{"DisabledPrometheusPasses", "[input.prometheus::x]\ndisabled = true\nmetricsOutput = nowhere\n",
             std::nullopt},
        Case{
            "EnabledPrometheus", "[input.prometheus::x]\nmetricsOutput = nowhere\n",
            R"(input.prometheus::x/metricsOutput = "nowhere" is set but indexType = events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"},
        Case{
            "ScriptPrometheusFormat",
            "[input.script::x]\ncommand = /bin/true\ninterval = 1m\nformat = prometheus\nmetricsIndex = m\n",
            R"(input.script::x/metricsIndex = "m" is set but indexType = events sends no metrics-index records; use indexType = both (events and metrics) or metrics)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names under a custom fields prefix are not respelled, yet two spellings
// of one become a single metrics-index dimension.
class SharedDimensionsTest : public ::testing::Test {
 protected:
  // Resets before applying the prefix, so the outcome does not depend on which tests ran earlier
  // in the process.
  void SetUp() override {
    reset();
    applyFieldsPrefix("acme_");
  }
  void TearDown() override { reset(); }
  // The reset functions take no object, so the state they clear lives outside the fixture. Leaving
  // one out of TearDown could let the "acme_" prefix reach later tests.
  static void reset() {
    pipeline::detail::ResetFieldNamesForTest();
    detail::ResetAppliedFieldsSeparatorForTest();
  }
  // Two distinct ini keys, acme_zone and acme.zone, that end up as the single dimension
  // "acme.zone".
  static constexpr const char* kFields = "[general]\nfields.acme_zone = a\nfields.acme.zone = b\n";
  static constexpr const char* kShared =
      R"([general] fields.acme.zone and fields.acme_zone would both be the metrics-index dimension "acme.zone"; rename one)";
};

// One sending section is enough to have the fields checked. The two cases reach the flag by
// different routes: a plain section, and system_stats with its cgroup kind switched on.
TEST_F(SharedDimensionsTest, RefusedWhenASectionSendsMetricsIndexRecords) {
  LogCapture quiet;
  EXPECT_EQ(Check(std::string(kFields) + "[input.disk_stats]\nindexType = metrics\n"), kShared);
  EXPECT_EQ(Check(std::string(kFields) + "[input.system_stats]\ndisabled.cgroup = false\nstatsInterval = 1s\n"
                                         "indexType = both\n"),
            kShared);
}

// The section sets no index type and therefore resolves to events, so the flag stays false. The
// refusal comes from the separate test for enabled auto-discovery.
TEST_F(SharedDimensionsTest, RefusedWithPrometheusAutoDiscoveryWhateverItsIndexType) {
  LogCapture quiet;
  EXPECT_EQ(Check(std::string(kFields) + "[input.prometheus_auto]\n"), kShared);
}

// The same clashing fields pass when no metrics-index records are produced, which shows that the
// clash alone is not an error.
TEST_F(SharedDimensionsTest, AcceptedWhenNothingSendsMetricsIndexRecords) {
  LogCapture quiet;
  EXPECT_EQ(Check(std::string(kFields) + "[input.disk_stats]\nindexType = events\n"), std::nullopt);
  // Sends nothing although indexType = metrics is written: auto-discovery is disabled, and
  // system_stats names no disabled key, which leaves both of its kinds off.
  EXPECT_EQ(Check(std::string(kFields) + "[input.prometheus_auto]\ndisabled = true\n[input.system_stats]\n"
                                         "indexType = metrics\n"),
            std::nullopt);
}

// The type resolves to events here, so metricsIndex would be refused if either kind were on. With
// both off the key checks are skipped, but inheritance still takes place.
TEST(MetricsRoutingTest, PerKindKeysInheritEvenWhenNothingIsOn) {
  Configuration c;
  ASSERT_EQ(Check("[input.system_stats]\ndisabled.host = true\ndisabled.cgroup = true\nmetricsIndex = m\n"
                  "metricsOutput = devnull\nmetricsIndex.cgroup = own\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputSystem->MetricsIndexHost, "m");
  // A per-kind value already set must survive; the three other fields were empty and take the base
  // value.
  EXPECT_EQ(c.InputSystem->MetricsIndexCgroup, "own");
  EXPECT_EQ(c.InputSystem->MetricsOutputHost, "devnull");
  EXPECT_EQ(c.InputSystem->MetricsOutputCgroup, "devnull");
}

// indexType = both is needed for the metrics keys to be accepted at all. Each key pair is tested
// differently: the index has no per-kind value, while the output overrides host and leaves cgroup
// to inherit "splunk".
TEST(MetricsRoutingTest, NetStatsPerKindKeysInherit) {
  Configuration c;
  ASSERT_EQ(Check(withSplunk("[input.net_stats]\nstatsInterval = 5s\nindexType = both\nmetricsIndex = m\n"
                             "metricsOutput = splunk\nmetricsOutput.host = devnull\n"),
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputNetworkStats->MetricsIndexHost, "m");
  EXPECT_EQ(c.InputNetworkStats->MetricsIndexCgroup, "m");
  EXPECT_EQ(c.InputNetworkStats->MetricsOutputHost, "devnull");
  EXPECT_EQ(c.InputNetworkStats->MetricsOutputCgroup, "splunk");
}

// Mixes enabled and disabled sections, because filling the default does not look at Disabled. The
// default is written "Both" and must arrive as "both".
TEST(MetricsRoutingTest, EmptyIndexTypesTakeTheDefaultIncludingDisabledSections) {
  Configuration c;
  ASSERT_EQ(Check("[general]\ndefaultIndexType = Both\n[input.disk_stats]\ndisabled = true\n"
                  "[input.mount_stats]\nindexType = events\n[input.prometheus::p]\n"
                  "[input.script::s]\ndisabled = true\nformat = Prometheus\n[input.script::l]\ndisabled = true\n"
                  "[input.system_stats]\n[input.quorvand_metrics]\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputDiskStats->IndexType, "both");
  // A type the section set itself is kept even though the default differs.
  EXPECT_EQ(c.InputMount->IndexType, "events");
  EXPECT_EQ(c.InputPrometheus.at("p")->IndexType, "both");
  // The format is written "Prometheus" here; isPrometheusFormat lower-cases before comparing, so
  // this script is filled.
  EXPECT_EQ(c.InputScripts.at("s")->IndexType, "both");
  // This script names no format, so it is not treated as a metrics source and its type stays
  // empty.
  EXPECT_EQ(c.InputScripts.at("l")->IndexType, "");
  EXPECT_EQ(c.InputSystem->IndexType, "both");
  EXPECT_EQ(c.InputQuorvandMetrics->IndexType, "both");
}

// Neither input sets defaultIndexType, so the built-in fallback is at work: events normally,
// metrics when the environment is macos.
TEST(MetricsRoutingTest, DefaultIndexTypeIsEventsOutsideMacOSAndMetricsOnIt) {
  Configuration c;
  ASSERT_EQ(Check("[input.disk_stats]\n", &c), std::nullopt);
  EXPECT_EQ(c.InputDiskStats->IndexType, "events");
  ASSERT_EQ(Check("[general]\nenvironment = macos\n[input.macos_log_counts]\n", &c), std::nullopt);
  EXPECT_EQ(c.InputMacOSLogCounts->IndexType, "metrics");
}

// Works on a bare GeneralConfig, without parsing or validation, so that both halves of the
// returned pair can be checked.
TEST(MetricsRoutingTest, IndexTypeOfTellsWhereTheValueCameFrom) {
  GeneralConfig g;
  // The section's value comes back with its spaces and capital letter, unlike the default, which
  // is normalized.
  EXPECT_EQ(g.indexTypeOf(" Metrics "), (std::pair<std::string, bool>{" Metrics ", false}));
  // A blank section value counts as empty. The flag is false because the result is the built-in
  // fallback, not a configured default.
  EXPECT_EQ(g.indexTypeOf(" "), (std::pair<std::string, bool>{"events", false}));
  g.DefaultIndexType = " BOTH";
  // " BOTH" is trimmed and lower-cased, and the flag is true because the key was set.
  EXPECT_EQ(g.indexTypeOf(""), (std::pair<std::string, bool>{"both", true}));
  g.DefaultIndexType = "";
  g.Environment = "macos";
  // The macos fallback is still not a configured default, so the type changes to metrics while the
  // flag stays false.
  EXPECT_EQ(g.indexTypeOf(""), (std::pair<std::string, bool>{"metrics", false}));
}

// The refusals cover a missing name, an empty namespace, an empty name, a fourth part and a
// capital letter in the prefix, in that order.
TEST(MetricsRoutingTest, UserOutputNames) {
  EXPECT_TRUE(isUserOutput("splunk::user/ns/name"));
  EXPECT_FALSE(isUserOutput("splunk::user/ns"));
  EXPECT_FALSE(isUserOutput("splunk::user//name"));
  EXPECT_FALSE(isUserOutput("splunk::user/ns/"));
  EXPECT_FALSE(isUserOutput("splunk::user/ns/name/x"));
  EXPECT_FALSE(isUserOutput("Splunk::user/ns/name"));
}

TEST(MetricsRoutingTest, SendsMetrics) {
  EXPECT_TRUE(sendsMetrics(" Metrics "));
  EXPECT_TRUE(sendsMetrics("BOTH"));
  EXPECT_FALSE(sendsMetrics("events"));
  // Empty means no metrics here, whatever the default may be; resolving the default is left to
  // indexTypeOf.
  EXPECT_FALSE(sendsMetrics(""));
}

}}  // namespace
}  // namespace quorvand::configuration
