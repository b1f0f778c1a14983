/*
 * Checks the rules for inheriting, for reserved names and for output scope on plain values, with
 * no parser or Kubernetes object involved. The lookup tests hand ClosestAssignment a short
 * candidate list and tell the winner by its Key; the order of the list stands for the order in
 * which annotations were applied. The tests of refusals compare whole error messages, so a change
 * of wording has to be made here too.
 */
#include "pipeline/provenance.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

// Sets the two fields the lookup ranks by, plus a Key that tells the candidates apart. An empty
// group makes a pod-wide candidate; Value, Ptr and Sensitive keep their defaults.
Assignment candidate(std::string key, std::string group, std::string path) {
  Assignment a;
  a.Key = std::move(key);
  a.Group = std::move(group);
  a.Path = std::move(path);
  return a;
}

TEST(InheritsFromTest, Table) {
  struct Case {
    const char* path;
    const char* ancestor;
    bool want;
  };
  // volume.data-logs-index ends with "-logs-index" and still does not inherit from logs-index,
  // because an ancestor beginning with "logs-" serves only paths beginning with "stdout-logs-" or
  // "stderr-logs-". The last four rows fail for want of the dash: a path is not its own ancestor,
  // logsindex has no "-" before index, and an empty ancestor would need a path ending in "-".
  const Case cases[] = {
      {"logs-index", "index", true},
      {"stdout-logs-index", "logs-index", true},
      {"stderr-logs-index", "logs-index", true},
      {"stdout-logs-index", "index", true},
      {"volume.data-logs-index", "index", true},
      {"volume.data-logs-index", "logs-index", false},
      {"prometheus.p-source", "source", true},  // texts only
      {"stdout-logs-sampling-percent", "logs-sampling-percent", true},
      {"index", "index", false},
      {"logsindex", "index", false},
      {"x-index", "", false},
      {"", "index", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inheritsFrom(c.path, c.ancestor), c.want) << c.path << " from " << c.ancestor;
  }
}

TEST(ClosestAssignmentTest, ContainerAncestorBeatsPodWideAncestor) {
  std::vector<Assignment> c = {candidate("pod", "", "index"), candidate("web", "web", "logs-index")};
  auto [got, ok] = ClosestAssignment("web", "stdout-logs-index", c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Key, "web");
}

// Both candidates have rank 3, so path length decides: logs-index has 10 characters, index 5. The
// nearer one stands first, so the test would fail if a later candidate of equal rank won
// regardless of length.
TEST(ClosestAssignmentTest, NearestAncestorWins) {
  std::vector<Assignment> c = {candidate("logs", "web", "logs-index"), candidate("all", "web", "index")};
  auto [got, ok] = ClosestAssignment("web", "stdout-logs-index", c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Key, "logs");
}

// Both have rank 4 and the same path, so the tie goes to the one applied last.
TEST(ClosestAssignmentTest, LaterOfEqualCandidatesWins) {
  std::vector<Assignment> c = {candidate("first", "", "index"), candidate("second", "", "index")};
  auto [got, ok] = ClosestAssignment("", "index", c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Key, "second");
}

// The ranks are 4, 3 and 2 in list order. With the best first, neither later candidate may
// displace it, though the pod-wide one has the same path.
TEST(ClosestAssignmentTest, OwnPathBeatsEverything) {
  std::vector<Assignment> c = {candidate("exact", "web", "stdout-logs-index"), candidate("anc", "web", "logs-index"),
                               candidate("pod", "", "stdout-logs-index")};
  auto [got, ok] = ClosestAssignment("web", "stdout-logs-index", c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Key, "exact");
}

TEST(ClosestAssignmentTest, PodWideRanksOnlyServeContainers) {
  std::vector<Assignment> c = {candidate("pod", "", "index")};
  auto [forPod, okPod] = ClosestAssignment("", "stdout-logs-index", c);
  EXPECT_TRUE(okPod);  // rank 3 for the pod's own group
  EXPECT_EQ(forPod.Key, "pod");
  auto [forWeb, okWeb] = ClosestAssignment("web", "logs-index", c);
  EXPECT_TRUE(okWeb);  // rank 1
  EXPECT_EQ(forWeb.Key, "pod");
  // An annotation of another container has no rank for web, even on the very path asked for, and
  // the result is then an empty Assignment.
  std::vector<Assignment> other = {candidate("db", "db", "index")};
  auto [none, okNone] = ClosestAssignment("web", "index", other);
  EXPECT_FALSE(okNone);
  EXPECT_EQ(none.Key, "");
  auto [empty, okEmpty] = ClosestAssignment("", "index", {});
  EXPECT_FALSE(okEmpty);
}

TEST(ClosestAssignmentTest, PodWideExactBeatsPodWideAncestor) {
  std::vector<Assignment> c = {candidate("exact", "", "logs-index"), candidate("anc", "", "index")};
  auto [got, ok] = ClosestAssignment("web", "logs-index", c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Key, "exact");
}

TEST(ReservedValueTest, SourceTypes) {
  auto r = reservedValue("Type", std::string("kubernetes_host_logs"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "source type \"kubernetes_host_logs\" can name one of Quorvand's own source types, which only the "
            "configuration can set");
  EXPECT_TRUE(reservedValue("Index", std::string("kubernetes_host_logs")).has_value());
  EXPECT_TRUE(reservedValue("Type", std::string("myapp")).has_value());
}

TEST(ReservedValueTest, ExtractionGroupsExaminesNamedGroupsOnly) {
  // The groups are, in order, an unnamed one, message, kubernetes_pod_name and sourcetype. The
  // last two are both reserved and the expected message names the first of them, so the test also
  // fixes the order of the search.
  auto re = core::regexpx::Compile("(\\d+) (?P<message>.*) (?P<kubernetes_pod_name>\\w+) (?P<sourcetype>x)");
  ASSERT_TRUE(re.has_value());
  auto r = reservedValue("Extraction", *re);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "extraction group \"kubernetes_pod_name\" names one of Quorvand's own fields, which only the "
            "configuration can set");
  // Here kubernetes_pod_name is text to match inside an unnamed group, not the name of a group.
  auto fine = core::regexpx::Compile("(kubernetes_pod_name) (?P<message>.*)");
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(reservedValue("Extraction", *fine).has_value());
  // Other expression fields are not examined.
  EXPECT_TRUE(reservedValue("EventPattern", *re).has_value());
  EXPECT_TRUE(reservedValue("Percent", int64_t{5}).has_value());
}

TEST(ReservedEntryTest, UserFieldsOnly) {
  auto r = reservedEntry("UserFields", "kubernetes_pod_name");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "user field \"kubernetes_pod_name\" names one of Quorvand's own fields, which only the configuration "
            "can set");
  EXPECT_TRUE(reservedEntry("Whitelist", "kubernetes_pod_name").has_value());
  EXPECT_TRUE(reservedEntry("UserFields", "team").has_value());
}

TEST(OutputScopeTest, Table) {
  const std::string nsMsg =
      "; an annotation in namespace \"team-a\" may name only a SplunkOutput of its own namespace (or set "
      "[general.kubernetes] crossNamespaceUserOutputs = true)";
  struct Case {
    std::string ns;
    bool cross;
    std::string field;
    std::string value;
    std::string want;  // empty: passes
  };
  // In "splunk::prod,splunk::user//x" the first output is passed over and the second is refused
  // for its empty namespace, so the message quotes that part alone. "splunk::user/team-b/m[idx]"
  // is reported without its "[idx]". Allowing cross-namespace outputs lifts the namespace rule but
  // not the form: splunk::user/out is still refused, with <namespace> in the hint in place of
  // team-a.
  const Case cases[] = {
      {"team-a", false, "Output", "splunk::user/team-a/out", ""},
      {"team-a", false, "Output", "splunk::user/team-b/out",
       "output \"splunk::user/team-b/out\" names a SplunkOutput in namespace \"team-b\"" + nsMsg},
      {"team-a", false, "Output", "splunk::user/out",
       "output \"splunk::user/out\" names no SplunkOutput: write splunk::user/team-a/<name>"},
      {"team-a", true, "Output", "splunk::user/team-a/out", ""},
      {"team-a", true, "Output", "splunk::user/team-b/out", ""},
      {"team-a", true, "Output", "splunk::user/out",
       "output \"splunk::user/out\" names no SplunkOutput: write splunk::user/<namespace>/<name>"},
      {"team-a", false, "Output", "splunk::prod,splunk::user//x",
       "output \"splunk::user//x\" names no SplunkOutput: write splunk::user/team-a/<name>"},
      {"team-a", false, "MetricsOutput", "splunk::user/team-b/m[idx]",
       "output \"splunk::user/team-b/m\" names a SplunkOutput in namespace \"team-b\"" + nsMsg},
      {"team-a", false, "Index", "splunk::user/team-b/out", ""},
      {"team-a", false, "Output", "Splunk::user/team-b/out", ""},  // only the exact prefix is examined
      {"", false, "Output", "splunk::user/out", ""},              // Docker: no namespaces
      {"", false, "Output", "splunk::user/team-b/out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    outputScope scope{c.ns, c.cross};
    auto r = scope.check(c.field, c.value);
    if (c.want.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not read from a
      // result that succeeded.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  outputScope scope{"team-a", false};
  EXPECT_TRUE(scope.check("Output", true).has_value());  // not a text: nothing to check
}

}}  // namespace
}  // namespace quorvand::pipeline
