/*
 * Builds small definitions by hand and compares the problems found with the exact paths and
 * messages expected, mostly as "path: message" lines. The verify helper normalizes its own copy
 * first, so the streams, volumes and endpoints hold inherited leaves as they would in use. Tests
 * that compare leaf pointers normalize and verify the definition themselves. ElementsAre also
 * fixes the order of the problems, so reordering the checks in the verifier breaks these tests.
 */
#include "pipeline/definition_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Leaf<std::string> text(std::string s) { return MakeLeaf(std::move(s)); }
// A pattern that does not compile fails the expectation, but the function still goes on to use the
// result, so pass only valid patterns.
Leaf<Regexp> regex(std::string_view s) {
  auto re = core::regexpx::Compile(s);
  EXPECT_TRUE(re.has_value());
  return MakeLeaf(*re);
}
Leaf<Duration> seconds(int64_t s) { return MakeLeaf(Duration(std::chrono::seconds(s))); }

// "path: message" of each problem.
std::vector<std::string> lines(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const Problem& p : problems) out.push_back(p.Path + ": " + p.Err.Message());
  return out;
}

// The definition is taken by value, so Normalize works on a copy and the caller's members stay as
// the test wrote them.
std::vector<std::string> verify(Definition d, std::string_view group = "") {
  d.Normalize();
  return lines(d.Verify(group));
}

TEST(DefinitionVerifyTest, EmptyDefinitionHasNoProblems) { EXPECT_THAT(verify(Definition{}), IsEmpty()); }

TEST(DefinitionVerifyTest, SamplingPercentBounds) {
  // Both limits belong to the allowed range, so 0 and 100 must pass just as 50 does.
  for (int64_t ok : {0, 100, 50}) {
    Definition d;
    d.Logs.Sampling.Percent = MakeLeaf(ok);
    EXPECT_THAT(verify(d), IsEmpty()) << ok;
  }
  Definition d;
  // Each part has a leaf of its own here, so nothing is merged and three problems come out, in the
  // order logs, stdout, stderr.
  d.Logs.Sampling.Percent = MakeLeaf<int64_t>(150);
  d.StdOut.Logs.Sampling.Percent = MakeLeaf<int64_t>(-1);
  d.StdErr.Logs.Sampling.Percent = MakeLeaf<int64_t>(101);
  EXPECT_THAT(verify(d), ElementsAre("logs-sampling-percent: sampling percent 150 is outside 0 to 100",
                                     "stdout-logs-sampling-percent: sampling percent -1 is outside 0 to 100",
                                     "stderr-logs-sampling-percent: sampling percent 101 is outside 0 to 100"));
}

TEST(DefinitionVerifyTest, RepeatHoldCeilingAndFoldCap) {
  Definition ok;
  // These are the outermost accepted values: a hold of exactly the ceiling, a hold of zero and a
  // cap of zero.
  ok.Logs.Repeat.MaxSpan = seconds(600);
  ok.Logs.Fold.MaxPerMinute = MakeLeaf<int64_t>(0);
  ok.StdOut.Logs.Repeat.MaxSpan = seconds(0);
  EXPECT_THAT(verify(ok), IsEmpty());

  Definition d;
  d.Logs.Repeat.MaxSpan = seconds(601);
  // One nanosecond below zero is the smallest step out of range. The stream's own hold replaces
  // the inherited 601 seconds, so stdout reports only this value.
  d.StdOut.Logs.Repeat.MaxSpan = MakeLeaf(Duration(-1));
  d.Logs.Fold.MaxPerMinute = MakeLeaf<int64_t>(-3);
  // The streams inherit the fold cap from Logs: one leaf, reported once.
  EXPECT_THAT(verify(d), ElementsAre("logs-repeat-maxspan: repeat hold 10m1s is outside 0 to the 10m0s ceiling",
                                     "logs-fold-maxperminute: fold cap -3 lines a minute is negative",
                                     "stdout-logs-repeat-maxspan: repeat hold -1ns is outside 0 to the 10m0s ceiling"));
}

TEST(DefinitionVerifyTest, ReplaceRuleWithoutSearchIsReportedAtItsValue) {
  Definition d;
  d.Logs.Replace["r1"].Val = text("***");
  // A rule with a search but no value is accepted, so r1 is the only one reported.
  d.Logs.Replace["r0"].Search = regex("x");
  d.Normalize();
  auto problems = d.Verify("");
  ASSERT_EQ(problems.size(), 1u);  // inherited by the streams: the same leaf
  EXPECT_EQ(problems[0].Path, "logs-replace.r1-val");
  EXPECT_EQ(problems[0].Err.Message(), "replace rule \"r1\": search is not set");
  // The problem must hold the very value object of the rule, not an equal copy, since leaves are
  // matched by identity.
  EXPECT_EQ(problems[0].Ptr, LeafRef(d.Logs.Replace.at("r1").Val));

  Definition none;
  // Indexing the map creates an empty rule. Its problem has a null leaf, and if the streams carry
  // the rule too, the equal message still leaves one line.
  none.Logs.Replace["r"];  // no leaf at all
  EXPECT_THAT(verify(none), ElementsAre("logs-replace.r-val: replace rule \"r\": search is not set"));
}

TEST(DefinitionVerifyTest, HashingRules) {
  // Rule a names a group its regex lacks, b and c have no match, d is empty and e is correct. Rule
  // c sets both field and function, which shows that field is blamed first.
  Definition d;
  d.Logs.Hashing["a"].Match = regex("(?P<user>\\w+)");
  d.Logs.Hashing["a"].Field = text("nope");
  d.Logs.Hashing["b"].Function = text("sha256");
  d.Logs.Hashing["c"].Field = text("user");
  d.Logs.Hashing["c"].Function = text("sha256");
  d.Logs.Hashing["d"];
  d.Logs.Hashing["e"].Match = regex("(?P<user>\\w+)");
  d.Logs.Hashing["e"].Field = text("user");
  auto got = verify(d);
  EXPECT_THAT(got, ElementsAre("logs-hashing.a-field: hashing rule \"a\": field \"nope\" is not a named capture group "
                               "in regex \"(?P<user>\\\\w+)\"",
                               "logs-hashing.b-function: hashing rule \"b\": match is not set",
                               "logs-hashing.c-field: hashing rule \"c\": match is not set",
                               "logs-hashing.d: hashing rule \"d\": match is not set"));
}

// The definition is not normalized here, as only the error's structure matters: the outer message
// names the rule, and the single cause keeps the rule's own text.
TEST(DefinitionVerifyTest, HashingProblemWrapsTheRuleError) {
  Definition d;
  d.Logs.Hashing["a"].Field = text("x");
  auto problems = d.Verify("");
  ASSERT_FALSE(problems.empty());
  ASSERT_EQ(problems[0].Err.Causes().size(), 1u);
  EXPECT_EQ(problems[0].Err.Causes()[0].Message(), "match is not set");
}

TEST(DefinitionVerifyTest, OverrideRules) {
  Definition d;
  d.Logs.Override["a"].Match = regex("x");
  d.Logs.Override["b"].Source = text("s");
  // With both source and type set, the problem goes to source, which comes earlier in the
  // candidate list.
  d.Logs.Override["b"].Type = text("t");
  d.Logs.Override["c"];
  // Rule d has a match and something to replace, so it must not show up in the result.
  d.Logs.Override["d"].Match = regex("x");
  d.Logs.Override["d"].Type = text("t");
  EXPECT_THAT(verify(d), ElementsAre("logs-override.a-match: override rule \"a\": none of index, source and type is set",
                                     "logs-override.b-source: override rule \"b\": match is not set",
                                     "logs-override.c: override rule \"c\": match is not set"));
}

TEST(DefinitionVerifyTest, ExtractionMessageField) {
  Definition d;
  d.Logs.Extraction = regex("(?P<msg>.*)");
  d.Logs.ExtractionMessageField = text("message");
  d.StdErr.Logs.Extraction = regex("(?P<message>.*)");  // keeps no message field of its own
  // An empty name is still a set leaf, so it replaces the inherited "message" and is reported
  // against the regex that stdout takes from Logs.
  d.StdOut.Logs.ExtractionMessageField = text("");
  EXPECT_THAT(verify(d),
              ElementsAre("logs-extractionmessagefield: extractionmessagefield \"message\" is not a named capture "
                          "group in regex \"(?P<msg>.*)\"",
                          "stdout-logs-extractionmessagefield: extractionmessagefield \"\" is not a named capture "
                          "group in regex \"(?P<msg>.*)\""));
}

TEST(DefinitionVerifyTest, SharedOnlySettingsPerStream) {
  Definition d;
  d.StdOut.Logs.ThruputPerSecond = MakeLeaf(ByteSize(100));
  // Set to false on purpose: the setting is reported because it is present, not because it is on.
  d.StdOut.Logs.InternalNoFields = MakeLeaf(false);
  d.StdErr.Logs.TooOldEvents = seconds(10);
  d.StdErr.Logs.TooNewEvents = seconds(10);
  // On Logs they are right and never reach the streams.
  d.Logs.ThruputPerSecond = MakeLeaf(ByteSize(100));
  const std::string tail = " is not read per stream; it applies to stdout and stderr together, so drop \"stdout-\" or "
                           "\"stderr-\" from the key";
  EXPECT_THAT(verify(d), ElementsAre("stdout-logs-internalnofields: internalnofields is not read per stream",
                                     "stdout-logs-thruputpersecond: thruputpersecond" + tail,
                                     "stderr-logs-toooldevents: toooldevents" + tail,
                                     "stderr-logs-toonewevents: toonewevents" + tail));
}

// The 200 percent and the stream's throughput limit must both stay silent, while the volume and
// the endpoint are still checked.
TEST(DefinitionVerifyTest, DisabledLogsSkipLogsButNotVolumesOrEndpoints) {
  Definition d;
  d.Logs.Disabled = MakeLeaf(true);
  d.Logs.Sampling.Percent = MakeLeaf<int64_t>(200);
  d.StdOut.Logs.ThruputPerSecond = MakeLeaf(ByteSize(1));
  d.Volume["v"].Logs.Glob = text("*.log");
  d.Prometheus["p"].Path = text("/metrics");
  EXPECT_THAT(verify(d), ElementsAre("volume.v-logs-glob: volume \"v\": name is not set",
                                     "prometheus.p-path: prometheus endpoint \"p\": port is not set"));
}

// The same volume and endpoint would each be reported for an empty group. With a group name only
// the log settings are checked.
TEST(DefinitionVerifyTest, ContainerGroupSkipsVolumesAndEndpoints) {
  Definition d;
  d.Volume["v"].Logs.Glob = text("*.log");
  d.Prometheus["p"].Path = text("/metrics");
  d.Logs.Sampling.Percent = MakeLeaf<int64_t>(-5);
  EXPECT_THAT(verify(d, "web"), ElementsAre("logs-sampling-percent: sampling percent -5 is outside 0 to 100"));
}

TEST(DefinitionVerifyTest, VolumeWithoutNameSkipsInheritedLeaves) {
  Definition d;
  // The volumes inherit this index. Were it not skipped, it could be blamed for the missing name
  // instead of a leaf set on the volume itself.
  d.Index = text("main");
  d.Volume["v"].Logs.Recursive = MakeLeaf(true);
  // Nothing is set on w itself, so its problem falls back to the bare prefix and a null leaf.
  d.Volume["w"];
  // The only leaf set on x sits inside a map of rules, so the search has to go down into the map
  // and add the key r to the path.
  d.Volume["x"].Logs.Replace["r"].Search = regex("a");
  d.Normalize();
  auto problems = d.Verify("");
  EXPECT_THAT(lines(problems), ElementsAre("volume.v-logs-recursive: volume \"v\": name is not set",
                                           "volume.w-logs: volume \"w\": name is not set",
                                           "volume.x-logs-replace.r-search: volume \"x\": name is not set"));
  EXPECT_EQ(problems[0].Ptr, LeafRef(d.Volume.at("v").Logs.Recursive));
  EXPECT_EQ(problems[1].Ptr, nullptr);
}

TEST(DefinitionVerifyTest, ShadowedVolumesNameTheFirstEarlierOne) {
  Definition d;
  // Inserted out of order to show that names decide, not insertion. Sorted as a, b, c, both b and
  // c are reported against a, the first match.
  for (const char* n : {"c", "a", "b"}) {
    d.Volume[n].Logs.Name = text("data");
    d.Volume[n].Logs.Glob = text("*.log");
  }
  const std::string tail = " selects the same files of volume \"data\" into the same output, and a file is read into "
                           "an output once, by the configuration first by name";
  EXPECT_THAT(verify(d), ElementsAre("volume.b-logs-glob: volume \"b\": reads nothing, since volume \"a\"" + tail,
                                     "volume.c-logs-glob: volume \"c\": reads nothing, since volume \"a\"" + tail));
}

TEST(DefinitionVerifyTest, ShadowingUsesNaturalOrderAndSkipsDisabledEarlierOnes) {
  Definition d;
  // Natural order gives v1, v2, v10. As v1 is disabled, v2 is the first to read the files and v10
  // is the one shadowed; plain string order would put v10 ahead of v2.
  for (const char* n : {"v10", "v2", "v1"}) {
    d.Volume[n].Logs.Name = text("data");
    d.Volume[n].Logs.Match = regex("\\.log$");
  }
  d.Volume["v1"].Logs.Disabled = MakeLeaf(true);
  const std::string tail = " selects the same files of volume \"data\" into the same output, and a file is read into "
                           "an output once, by the configuration first by name";
  EXPECT_THAT(verify(d), ElementsAre("volume.v10-logs-match: volume \"v10\": reads nothing, since volume \"v2\"" + tail));
}

TEST(DefinitionVerifyTest, VolumeAndEndpointOutputs) {
  Definition d;
  // This output names an index, which a volume or an endpoint cannot use. The volume is checked
  // first, so the shared leaf is reported at its path and p adds nothing.
  d.Output = text("splunk::a[idx]");
  d.Volume["v"].Logs.Name = text("data");
  d.Prometheus["p"].Port = MakeLeaf<int64_t>(1);
  d.Prometheus["q"].Port = MakeLeaf<int64_t>(1);
  // An output of its own replaces the inherited one, so q is a separate problem with a different
  // leaf and message.
  d.Prometheus["q"].Output = text("splunk::a,splunk::b");
  d.Normalize();
  auto problems = d.Verify("");
  // The workload-wide output, inherited by the volume and by p, is one leaf.
  EXPECT_THAT(lines(problems),
              ElementsAre("volume.v-logs-output: output \"splunk::a[idx]\" names an index or several outputs; volume "
                          "logs and scrapes take one output without an index and use the default instead",
                          "prometheus.q-output: output \"splunk::a,splunk::b\" names an index or several outputs; "
                          "volume logs and scrapes take one output without an index and use the default instead"));
  EXPECT_EQ(problems[0].Ptr, LeafRef(d.Output));
}

TEST(DefinitionVerifyTest, PrometheusEndpoints) {
  Definition d;
  d.Prometheus["a"].Port = MakeLeaf<int64_t>(9090);
  d.Prometheus["a"].Scheme = text("HTTPS");
  d.Prometheus["b"].Port = MakeLeaf<int64_t>(9090);
  // The misspelt type is reported alone. The metrics index of b is not tried, because the routing
  // checks stop at a bad index type.
  d.Prometheus["b"].IndexType = text("event");
  d.Prometheus["b"].MetricsIndex = text("m");
  d.Prometheus["c"].Port = MakeLeaf<int64_t>(9090);
  // A valid type that conflicts with both the metrics index and the metrics output gives two
  // problems, one for each leaf.
  d.Prometheus["c"].IndexType = text("events");
  d.Prometheus["c"].MetricsIndex = text("m");
  d.Prometheus["c"].MetricsOutput = text("splunk::m");
  d.Prometheus["d"].Port = MakeLeaf<int64_t>(9090);
  // Surrounding spaces and capitals are accepted in the index type, unlike in the scheme, where
  // "HTTPS" is reported.
  d.Prometheus["d"].IndexType = text(" Both ");
  d.Prometheus["d"].MetricsIndex = text("m");
  d.Prometheus["d"].Scheme = text("http");
  d.Prometheus["e"].Port = MakeLeaf<int64_t>(9090);
  d.Prometheus["e"].MetricsIndex = text("not verified without an index type");
  d.Prometheus["f"].Disabled = MakeLeaf(true);  // no port, but disabled
  auto got = verify(d);
  // Stops the test on a wrong count, since the lines below index into the result.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "prometheus.a-scheme: prometheus endpoint \"a\": scheme \"HTTPS\" is not http or https");
  EXPECT_EQ(got[1], "prometheus.b-indextype: prometheus endpoint \"b\": indexType \"event\" is not one of events, "
                    "metrics or both");
  EXPECT_THAT(got[2], ::testing::StartsWith("prometheus.c-metricsindex: prometheus endpoint \"c\": metricsIndex \"m\" "
                                            "is set but indexType events"));
  EXPECT_THAT(got[3], ::testing::StartsWith("prometheus.c-metricsoutput: prometheus endpoint \"c\": metricsOutput "
                                            "\"splunk::m\" is set but indexType events"));
}

TEST(DefinitionVerifyTest, EndpointWithoutPortIsReportedAtTheFirstSetLeaf) {
  Definition d;
  d.Index = text("inherited");
  d.Prometheus["p"].Path = text("/metrics");
  // The endpoint's only own leaf is a map entry, so the path ends in the key after a dot:
  // "whitelist.up".
  d.Prometheus["q"].Whitelist["up"] = regex("1");
  d.Prometheus["r"];
  d.Normalize();
  EXPECT_THAT(lines(d.Verify("")), ElementsAre("prometheus.p-path: prometheus endpoint \"p\": port is not set",
                                               "prometheus.q-whitelist.up: prometheus endpoint \"q\": port is not set",
                                               "prometheus.r: prometheus endpoint \"r\": port is not set"));
}

// Merging depends on the shared value object. A second leaf that merely also held 300 would be
// reported again under stdout.
TEST(DefinitionVerifyTest, SameLeafAndMessageReportedOnce) {
  Definition pod;
  pod.Logs.Sampling.Percent = MakeLeaf<int64_t>(300);
  pod.StdOut.Logs.Sampling.Percent = pod.Logs.Sampling.Percent;  // shared on purpose
  EXPECT_THAT(verify(pod), ElementsAre("logs-sampling-percent: sampling percent 300 is outside 0 to 100"));
}

}}  // namespace
}  // namespace quorvand::pipeline
