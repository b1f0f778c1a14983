/*
 * Runs annotation maps through Parse and checks what comes out: the definitions, the assignments,
 * the rejected keys, the verification problems and the log lines. The tests follow the way of an
 * annotation, from prefix matching and key splitting over the walk to a leaf and the value readers
 * to verification, attribution and reporting. A few call the exposed internals directly. Counters
 * and the component logger are shared by the whole process, so counts are compared with a reading
 * taken beforehand and log lines are read through a LogCapture created before the call under test.
 */
#include "pipeline/input/annotations_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/ini/location.h"
#include "core/metrics/vec.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testsupport::LogCapture;

constexpr std::string_view kLogger = "quorvand/pipeline";

// ---- Prefixes, tiers and conflicts ----------------------------------------

TEST(AnnotationsParserTest, BothPrefixFormsCompeteAndTheLaterKeyWins) {
  LogCapture logs(std::string(kLogger), "debug");
  ParseOptions o;
  // Without a subdomain, the first two keys carry a tier-1 prefix. The "team." key does not begin
  // with "quorvand.example/" and the last one has no prefix, so both are skipped silently instead
  // of being rejected.
  o.Annotations = {{"quorvand.example/index", "dns"}, {"example.quorvand.index", "reverse"},
                   {"team.quorvand.example/index", "other-instance"}, {"unrelated/index", "x"}};
  Result r = Parse(o);
  // "quorvand.example/index" sorts after "example.quorvand.index".
  EXPECT_EQ(*r.Definitions.at("").Index, "dns");
  // The overridden annotation keeps its assignment too, because it was applied before the later
  // one replaced it.
  ASSERT_EQ(r.Assignments.size(), 2u);
  EXPECT_THAT(r.Rejected, IsEmpty());
  EXPECT_EQ(logs.Count("WARN", "annotations \"example.quorvand.index\" and \"quorvand.example/index\" both set "
                               "\"index\"; using \"quorvand.example/index\""),
            1);
}

// The reverse form cannot tell a subdomain from a field: after "example.quorvand." the rest is
// "team.index", one segment with field "team" and entry "index". A DNS-style key of another
// subdomain lacks the prefix and is ignored instead.
TEST(AnnotationsParserTest, ReverseKeyOfAnotherSubdomainIsAnUnknownField) {
  ParseOptions o;
  o.Annotations = {{"example.quorvand.team.index", "x"}};
  Result r = Parse(o);
  ASSERT_EQ(r.Rejected.size(), 1u);
  EXPECT_EQ(r.Rejected[0].Err.Message(), "unknown field \"team\"");
}

// The rest after the prefix is empty, but splitting it still yields one empty part, so the walk
// reports an empty field name. No field came before it, hence the empty quotes.
TEST(AnnotationsParserTest, KeyThatIsExactlyAPrefix) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/", "x"}};
  Result r = Parse(o);
  ASSERT_EQ(r.Rejected.size(), 1u);
  EXPECT_EQ(r.Rejected[0].Err.Message(), "empty field name after \"\"");
}

TEST(AnnotationsParserTest, SubdomainSelectsItsPrefixesAndTierOneOverridesTierZero) {
  LogCapture logs(std::string(kLogger), "debug");
  ParseOptions o;
  o.AnnotationsSubdomain = "team";
  // With subdomain "team" the plain "quorvand.example/" prefix no longer belongs to this instance,
  // so its type key is as foreign as the one of "other". The tier-0 prefixes still apply and
  // supply the source.
  o.Annotations = {{"quorvand.quorvand.example/index", "tier0"},
                   {"team.quorvand.example/index", "tier1"},
                   {"example.quorvand.team.host", "h1"},
                   {"example.quorvand.quorvand.source", "s0"},
                   {"quorvand.example/type", "ignored"},
                   {"other.quorvand.example/type", "ignored"}};
  Result r = Parse(o);
  const Definition& d = r.Definitions.at("");
  EXPECT_EQ(*d.Index, "tier1");
  EXPECT_EQ(*d.Host, "h1");
  EXPECT_EQ(*d.Source, "s0");
  EXPECT_FALSE(d.Type);
  EXPECT_THAT(r.Rejected, IsEmpty());
  // One tier overriding the other is part of the rules and is logged at DEBUG; the warning is kept
  // for two keys of the same tier.
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
  EXPECT_EQ(logs.Count("DEBUG", "annotation \"team.quorvand.example/index\" overrides "
                                "\"quorvand.quorvand.example/index\" for \"index\""),
            1);
}

TEST(AnnotationsParserTest, FieldNamesAreCaseFreeAndShareOneDestination) {
  LogCapture logs(std::string(kLogger), "info");
  ParseOptions o;
  // Upper-case letters sort before lower-case ones, so "LOGS-Index" is applied first and the
  // lower-case key wins.
  o.Annotations = {{"quorvand.example/LOGS-Index", "upper"}, {"quorvand.example/logs-index", "lower"}};
  Result r = Parse(o);
  EXPECT_EQ(*r.Definitions.at("").Logs.Index, "lower");
  // The path comes from the declared names in lower case, not from the spelling in the key. That
  // is how both keys are recognized as one setting.
  EXPECT_EQ(r.Assignments[0].Path, "logs-index");
  EXPECT_EQ(logs.Count("WARN", "annotations \"quorvand.example/LOGS-Index\" and \"quorvand.example/logs-index\" both "
                               "set \"logs-index\"; using \"quorvand.example/logs-index\""),
            1);
}

// Lower-casing ASCII letters alone would leave these two characters unmatched and turn both keys
// into unknown fields.
TEST(AnnotationsParserTest, FieldNamesFoldLikeUnicode) {
  ParseOptions o;
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
  o.Annotations = {{"quorvand.example/logs-fold-\u212Aeep", "x"}, {"quorvand.example/\u017Fource", "s"}};
  Result r = Parse(o);
  EXPECT_THAT(r.Rejected, IsEmpty());
  EXPECT_TRUE(r.Definitions.at("").Logs.Fold.Keep);
  EXPECT_EQ(*r.Definitions.at("").Source, "s");
}

TEST(AnnotationsParserTest, ContainerGroupLeavesPodWideUntouched) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/web--logs-index", "web-logs"}};
  Result r = Parse(o);
  // Containers are filled from the pod-wide definition, never the other way round.
  EXPECT_FALSE(r.Definitions.at("").Logs.Index);
  EXPECT_EQ(*r.Definitions.at("web").Logs.Index, "web-logs");
  EXPECT_EQ(r.Assignments[0].Group, "web");
  // The written form keeps the group and its "--"; only the prefix is removed.
  EXPECT_EQ(r.Assignments[0].Written, "web--logs-index");
}

// Settings of the container beat pod-wide ones even when the pod-wide key is more specific, which
// depends on normalizing each definition before the containers are filled.
TEST(AnnotationsParserTest, ContainerValuesWinAlongTheWholeChain) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/logs-index", "pod-logs"},
                   {"quorvand.example/web--index", "web"},
                   {"quorvand.example/host", "pod-host"},
                   {"quorvand.example/logs-replace.r1-search", "secret"},
                   {"quorvand.example/web--logs-replace.r1-val", "***"}};
  Result r = Parse(o);
  const Definition& web = r.Definitions.at("web");
  // The container's own index "web" has already spread to its logs and streams when filling
  // starts, so the pod's logs-index "pod-logs" finds no gap. In the opposite order it would win
  // here.
  EXPECT_EQ(*web.Logs.Index, "web");
  EXPECT_EQ(*web.StdOut.Logs.Index, "web");
  // The container sets no host, so this one comes from the pod-wide definition.
  EXPECT_EQ(*web.Logs.Host, "pod-host");
  // A rule named in both definitions is taken whole from the container. The pod's search is not
  // merged into it, which leaves the container's r1 with a replacement alone.
  EXPECT_FALSE(web.Logs.Replace.at("r1").Search);
  // The container's rule without a search is reported once, for the
  // container, and attributed to the annotation that set the replacement.
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0].Group, "web");
  EXPECT_EQ(r.Problems[0].Key, "quorvand.example/web--logs-replace.r1-val");
  EXPECT_EQ(r.Problems[0].Err.Message(), "replace rule \"r1\": search is not set");
}

// ---- Rejections ----------------------------------------------------------

TEST(AnnotationsParserTest, RejectionsTable) {
  struct Case {
    std::string key;  // after "quorvand.example/"
    std::string value;
    std::string want;
  };
  // The rows run from path errors over value errors to reserved names. "web--" has a group and one
  // empty part; "logs-" fails one step later, after "logs". A map of records such as replace needs
  // a field, while a map of values such as userfields needs a name. Numbers are read in base ten
  // without trimming, so "0x10" and " 5" are syntax errors, while twenty nines are well formed but
  // beyond 64 bits. Reserved source types and field names are refused even though their text
  // parses.
  const Case cases[] = {
      {"logs", "x", R"("logs" needs a field after it)"},
      {"web--", "x", R"(empty field name after "")"},
      {"logs-", "x", R"(empty field name after "logs")"},
      {"logs-index.x", "x", R"("index" is not a map and takes no .<name> (got "x"))"},
      {"logs-index-x", "x", R"("index" is a value and takes nothing after it (got "x"))"},
      {"logs-index-x-y", "x", R"("index" is a value and takes nothing after it (got "x-y"))"},
      {"logs.x-index", "x", R"("logs" is not a map and takes no .<name> (got "x"))"},
      {"logs-whitelist-level", "x", R"("whitelist" takes a .<name>, not "-level")"},
      {"userfields", "x", R"("userfields" needs a .<name>)"},
      {"userfields.", "x", R"("userfields" needs a .<name>)"},
      {"nosuch", "x", R"(unknown field "nosuch")"},
      {"logs-nosuch", "x", R"(unknown field "nosuch" in "logs")"},
      {"logs-replace.r1", "x", R"("replace.r1" needs a field after it)"},
      {"logs-replace", "x", R"("replace" needs a field after it)"},
      {"logs-replace.r1-nosuch", "x", R"(unknown field "nosuch" in "logs-replace.r1")"},
      {"volume.v-logs", "x", R"("volume.v-logs" needs a field after it)"},
      {"logs-sampling", "x", R"("logs-sampling" needs a field after it)"},
      {"logs-sampling-percent", "x", R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"logs-sampling-percent", "99999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"logs-sampling-percent", "", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"logs-sampling-percent", "0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"logs-sampling-percent", " 5", R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"disabled", "yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"disabled", " true", R"(strconv.ParseBool: parsing " true": invalid syntax)"},
      {"disabled", "", R"(strconv.ParseBool: parsing "": invalid syntax)"},
      {"logs-repeat-maxspan", "", R"(time: invalid duration "")"},
      {"logs-repeat-maxspan", "5", R"(time: missing unit in duration "5")"},
      {"type", "kubernetes_host_logs",
       R"(source type "kubernetes_host_logs" can name one of Quorvand's own source types, which only the configuration can set)"},
      {"logs-override.r-type", "docker_stats",
       R"(source type "docker_stats" can name one of Quorvand's own source types, which only the configuration can set)"},
      {"logs-extraction", "(?P<kubernetes_pod_name>.*)",
       R"(extraction group "kubernetes_pod_name" names one of Quorvand's own fields, which only the configuration can set)"},
      {"userfields.kubernetes_pod_name", "x",
       R"(user field "kubernetes_pod_name" names one of Quorvand's own fields, which only the configuration can set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    ParseOptions o;
    // Each row is parsed by itself, so exactly one rejection and no assignment can be expected.
    o.Annotations = {{"quorvand.example/" + c.key, c.value}};
    Result r = Parse(o);
    ASSERT_EQ(r.Rejected.size(), 1u);
    EXPECT_EQ(r.Rejected[0].Key, "quorvand.example/" + c.key);
    EXPECT_EQ(r.Rejected[0].Err.Message(), c.want);
    EXPECT_THAT(r.Assignments, IsEmpty());
    // The group of a rejected annotation is not entered.
    EXPECT_THAT(r.Definitions, ElementsAre(Pair("", ::testing::_)));
  }
}

TEST(AnnotationsParserTest, RegexRejectionCarriesTheCompileError) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/logs-eventpattern", "(a"}, {"quorvand.example/logs-whitelist.x", "[z"}};
  Result r = Parse(o);
  // Rejections come in the order of the sorted keys, so "logs-eventpattern" precedes
  // "logs-whitelist.x".
  ASSERT_EQ(r.Rejected.size(), 2u);
  EXPECT_THAT(r.Rejected[0].Err.Message(), ::testing::StartsWith("error parsing regexp: missing closing )"));
  EXPECT_THAT(r.Rejected[1].Err.Message(), ::testing::StartsWith("error parsing regexp: missing closing ]"));
}

TEST(AnnotationsParserTest, BooleanWords) {
  // These twelve spellings are the accepted ones. Mixed case such as "tRUE", words such as "yes"
  // and surrounding blanks fail, as the second list shows.
  for (const auto& [word, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
           {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}}) {
    auto got = parseBool(word);
    ASSERT_TRUE(got.has_value()) << word;
    EXPECT_EQ(*got, want) << word;
  }
  for (std::string bad : {"yes", "no", "on", "tRUE", "", " 1", "1 "}) EXPECT_FALSE(parseBool(bad).has_value()) << bad;
}

TEST(AnnotationsParserTest, IntegerReader) {
  EXPECT_EQ(*parseInt("+7"), 7);
  EXPECT_EQ(*parseInt("-7"), -7);
  EXPECT_EQ(*parseInt("007"), 7);
  EXPECT_EQ(*parseInt("9223372036854775807"), INT64_MAX);
  // The smallest value has no positive counterpart in 64 bits, so a reader that parses the digits
  // as a signed number and negates afterwards would fail on it.
  EXPECT_EQ(*parseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_THAT(parseInt("9223372036854775808").error().Message(), ::testing::HasSubstr("value out of range"));
  EXPECT_THAT(parseInt("-9223372036854775809").error().Message(), ::testing::HasSubstr("value out of range"));
  // One sign is allowed and at least one digit must follow. Separators, fractions and exponents
  // are refused, and so is the last entry, a digit outside ASCII.
  for (std::string bad : {"", "+", "-", "+-1", "1_000", "1.0", "1e3", "١"})
    EXPECT_THAT(parseInt(bad).error().Message(), ::testing::HasSubstr("invalid syntax")) << bad;
}

TEST(AnnotationsParserTest, EmptyValues) {
  ParseOptions o;
  // An empty value is not the same as no annotation. Text, size, time zone and pattern accept it
  // and store a leaf; boolean, integer and duration reject it.
  o.Annotations = {{"quorvand.example/index", ""},
                   {"quorvand.example/logs-thruputpersecond", ""},
                   {"quorvand.example/logs-timestamplocation", ""},
                   {"quorvand.example/logs-eventpattern", ""},
                   {"quorvand.example/logs-joinpartial", ""},
                   {"quorvand.example/logs-fold-maxperminute", ""},
                   {"quorvand.example/logs-toooldevents", ""}};
  Result r = Parse(o);
  const Definition& d = r.Definitions.at("");
  ASSERT_TRUE(d.Index);
  EXPECT_EQ(*d.Index, "");
  ASSERT_TRUE(d.Logs.ThruputPerSecond);
  // Empty text for a size stores zero bytes rather than leaving the leaf unset.
  EXPECT_EQ(d.Logs.ThruputPerSecond->Bytes(), 0u);
  ASSERT_TRUE(d.Logs.TimestampLocation);
  EXPECT_EQ((*d.Logs.TimestampLocation)->Name(), "UTC");
  ASSERT_TRUE(d.Logs.EventPattern);
  // The empty pattern is a compiled expression, distinct from a null one, so the setting counts as
  // given.
  EXPECT_FALSE(d.Logs.EventPattern->IsNull());
  EXPECT_EQ(d.Logs.EventPattern->String(), "");
  std::vector<std::string> rejected;
  for (const auto& rej : r.Rejected) rejected.push_back(rej.Key);
  EXPECT_THAT(rejected, ElementsAre("quorvand.example/logs-fold-maxperminute", "quorvand.example/logs-joinpartial",
                                    "quorvand.example/logs-toooldevents"));
}

TEST(AnnotationsParserTest, RejectedValueKeepsTheEarlierValueAndWritesNoConflict) {
  // The capture includes DEBUG, where override lines are written; otherwise their absence below
  // would prove nothing.
  LogCapture logs(std::string(kLogger), "debug");
  ParseOptions o;
  // The reverse-DNS key sorts first and stores 10. "ten" would have won, but it fails to parse, so
  // nothing is replaced and no conflict is logged.
  o.Annotations = {{"example.quorvand.logs-sampling-percent", "10"}, {"quorvand.example/logs-sampling-percent", "ten"}};
  Result r = Parse(o);
  EXPECT_EQ(*r.Definitions.at("").Logs.Sampling.Percent, 10);
  EXPECT_EQ(r.Rejected.size(), 1u);
  EXPECT_EQ(logs.Count("both set"), 0);
  EXPECT_EQ(logs.Count("overrides"), 0);
}

TEST(AnnotationsParserTest, RejectedRuleAnnotationLeavesTheRuleUnchanged) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/logs-replace.r1-search", "a"}, {"quorvand.example/logs-replace.r1-val", ""},
                   {"quorvand.example/logs-replace.r1-x", "b"}, {"quorvand.example/logs-replace.r2-search", "(b"}};
  Result r = Parse(o);
  const auto& replace = r.Definitions.at("").Logs.Replace;
  // The bad pattern for r2 must not leave an empty r2 entry behind. An entry created on the way to
  // the leaf, before the value is parsed, would show up here as a second rule.
  ASSERT_EQ(replace.size(), 1u);
  EXPECT_EQ(replace.at("r1").Search->String(), "a");
  EXPECT_EQ(*replace.at("r1").Val, "");
  EXPECT_EQ(r.Rejected.size(), 2u);
}

TEST(AnnotationsParserTest, MapEntryNames) {
  ParseOptions o;
  // In a map of values the name takes the whole remainder, dashes included, so "log-level" stays
  // one name and "a.b-c" is split at its first dot only. In a map of records the name ends at the
  // next dash, because a field follows: "r1", then "search". A whitelist without a name is stored
  // under the empty name.
  o.Annotations = {{"quorvand.example/logs-whitelist.log-level", "^(warn|error)$"},
                   {"quorvand.example/logs-whitelist", "all"},
                   {"quorvand.example/logs-blacklist.a.b-c", "x"},
                   {"quorvand.example/userfields.my-team.x", "a"},
                   {"quorvand.example/logs-replace.r1-search", "secret"},
                   {"quorvand.example/logs-replace.r1-val", "***"}};
  Result r = Parse(o);
  EXPECT_THAT(r.Rejected, IsEmpty());
  const Definition& d = r.Definitions.at("");
  EXPECT_EQ(d.Logs.Whitelist.at("log-level")->String(), "^(warn|error)$");
  EXPECT_EQ(d.Logs.Whitelist.at("")->String(), "all");
  EXPECT_EQ(d.Logs.Blacklist.at("a.b-c")->String(), "x");
  EXPECT_EQ(d.UserFields.at("my-team.x"), "a");
  EXPECT_EQ(d.Logs.Replace.at("r1").Search->String(), "secret");
  EXPECT_EQ(*d.Logs.Replace.at("r1").Val, "***");
  std::vector<std::string> paths;
  for (const auto& a : r.Assignments) paths.push_back(a.Path);
  // Assignments follow the sorted keys. "logs-whitelist" comes before its own longer form, and the
  // empty entry name adds no dot to its path.
  EXPECT_THAT(paths, ElementsAre("logs-blacklist.a.b-c", "logs-replace.r1-search", "logs-replace.r1-val",
                                 "logs-whitelist", "logs-whitelist.log-level", "userfields.my-team.x"));
}

TEST(AnnotationsParserTest, UserOutputNamespaceScope) {
  ParseOptions o;
  o.Namespace = "team-a";
  // Sorted, the keys are logs-output, output and prometheus.p-metricsoutput. The first names the
  // own namespace and passes, the second names another one, and the third names no namespace at
  // all.
  o.Annotations = {{"quorvand.example/output", "splunk::user/team-b/out"},
                   {"quorvand.example/logs-output", "splunk::user/team-a/out"},
                   {"quorvand.example/prometheus.p-metricsoutput", "splunk::user/out"}};
  Result r = Parse(o);
  ASSERT_EQ(r.Rejected.size(), 2u);
  EXPECT_EQ(r.Rejected[0].Key, "quorvand.example/output");
  EXPECT_EQ(r.Rejected[0].Err.Message(),
            "output \"splunk::user/team-b/out\" names a SplunkOutput in namespace \"team-b\"; an annotation in "
            "namespace \"team-a\" may name only a SplunkOutput of its own namespace (or set [general.kubernetes] "
            "crossNamespaceUserOutputs = true)");
  EXPECT_EQ(r.Rejected[1].Err.Message(),
            "output \"splunk::user/out\" names no SplunkOutput: write splunk::user/team-a/<name>");
  // The rejected output leaves the top-level setting unset, while the accepted one under logs is
  // not affected.
  EXPECT_FALSE(r.Definitions.at("").Output);
  EXPECT_EQ(*r.Definitions.at("").Logs.Output, "splunk::user/team-a/out");

  // The switch lifts the namespace limit but not the required form, so "splunk::user/out" is still
  // rejected, now with a placeholder for the namespace in the hint.
  o.CrossNamespaceUserOutputs = true;
  Result cross = Parse(o);
  ASSERT_EQ(cross.Rejected.size(), 1u);
  EXPECT_EQ(cross.Rejected[0].Err.Message(),
            "output \"splunk::user/out\" names no SplunkOutput: write splunk::user/<namespace>/<name>");

  // Without a namespace there is nothing to compare with, and the form is not checked either: all
  // three outputs are accepted.
  ParseOptions docker;  // no namespace
  docker.Annotations = o.Annotations;
  EXPECT_THAT(Parse(docker).Rejected, IsEmpty());
}

TEST(AnnotationsParserTest, SecretsAreStoredButNeverShown) {
  LogCapture logs(std::string(kLogger), "trace");
  ParseOptions o;
  o.Subject = "ns/pod";
  // The keys lead through different log lines: two passwords for one setting cause a conflict
  // warning, and "password-x" is rejected because a value takes nothing after it. Neither line may
  // quote the annotation's value.
  o.Annotations = {{"quorvand.example/prometheus.p-password", "hunter2"},
                   {"example.quorvand.prometheus.p-password", "hunter3"},
                   {"quorvand.example/prometheus.p-authorizationkey", "tok-abc"},
                   {"quorvand.example/prometheus.p-password-x", "hunter4"}};
  Result r = Parse(o);
  r.Report(o.Subject);
  EXPECT_EQ(*r.Definitions.at("").Prometheus.at("p").Password, "hunter2");
  EXPECT_EQ(*r.Definitions.at("").Prometheus.at("p").AuthorizationKey, "tok-abc");
  // The value is redacted in the assignments as well, including the one of the password that lost.
  for (const Assignment& a : r.Assignments) {
    EXPECT_TRUE(a.Sensitive) << a.Key;
    EXPECT_EQ(a.Value, "REDACTED");
  }
  const std::string text = logs.Text();
  // The common stem "hunter" covers all three password texts, the applied, the overridden and the
  // rejected one.
  for (const char* secret : {"hunter", "tok-abc"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// ---- Problems and their attribution ----------------------------------------

TEST(AnnotationsParserTest, SamplingProblemIsAttributedToItsKey) {
  ParseOptions o;
  // 150 is a valid integer, so it is stored and not rejected. The range is checked later by
  // verification, which makes this a problem and not a rejection.
  o.Annotations = {{"quorvand.example/logs-sampling-percent", "150"}};
  o.AnnotationSources = {{"quorvand.example/logs-sampling-percent", "namespace/prod"}};
  Result r = Parse(o);
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0].Err.Message(), "sampling percent 150 is outside 0 to 100");
  EXPECT_EQ(r.Problems[0].Path, "logs-sampling-percent");
  EXPECT_EQ(r.Problems[0].Key, "quorvand.example/logs-sampling-percent");
  // The source is looked up by the responsible key in AnnotationSources.
  EXPECT_EQ(r.Problems[0].Source, "namespace/prod");
  EXPECT_EQ(r.Problems[0].Group, "");
}

TEST(AnnotationsParserTest, StreamThroughputProblemNamesTheStreamKey) {
  LogCapture logs(std::string(kLogger), "info");
  ParseOptions o;
  o.Subject = "ns/pod";
  o.Annotations = {{"quorvand.example/stdout-logs-thruputpersecond", "1kB"}};
  o.AnnotationSources = {{"quorvand.example/stdout-logs-thruputpersecond", "pod"}};
  Result r = Parse(o);
  // Parse itself logs conflicts alone, so the line expected below appears only after Report.
  r.Report(o.Subject);
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(logs.Count("WARN", "ns/pod: annotation \"quorvand.example/stdout-logs-thruputpersecond\" (from pod): "
                               "thruputpersecond is not read per stream; it applies to stdout and stderr together, "
                               "so drop \"stdout-\" or \"stderr-\" from the key"),
            1);
}

// The bad leaf is passed on to web and db by filling, so verification meets it in three
// definitions. Equal pairs of leaf and message are reported once, and the empty group sorts first,
// so the pod-wide definition is the one named.
TEST(AnnotationsParserTest, PodWideProblemInheritedByContainersIsReportedOnce) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/logs-fold-maxperminute", "-1"},
                   {"quorvand.example/web--index", "w"},
                   {"quorvand.example/db--index", "d"}};
  Result r = Parse(o);
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0].Group, "");
  EXPECT_EQ(r.Problems[0].Key, "quorvand.example/logs-fold-maxperminute");
}

// The same rule for a leaf of one stream, with 101 as the first integer beyond the limit of 100.
TEST(AnnotationsParserTest, ContainerProblemFromPodWideLeafIsAttributedToThePodKey) {
  ParseOptions o;
  // The container shares the pod-wide leaf: one problem, for the pod.
  o.Annotations = {{"quorvand.example/stdout-logs-sampling-percent", "101"}, {"quorvand.example/web--index", "w"}};
  Result r = Parse(o);
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0].Group, "");
  EXPECT_EQ(r.Problems[0].Key, "quorvand.example/stdout-logs-sampling-percent");
}

TEST(AnnotationsParserTest, ProblemsAreAttributedToTheirLeafOrTheFirstKeyBelowTheirPath) {
  ParseOptions o;
  // Each key leaves something for verification to find. The first three problems by kind sit on a
  // leaf that an annotation stored. The volume w and the Prometheus entry q have only a user
  // field, which has no value object, so their problems name the entry's path and are matched to
  // the first key below it.
  o.Annotations = {{"quorvand.example/prometheus.p-path", "/metrics"}, {"quorvand.example/logs-override.r-index", "i"},
                   {"quorvand.example/volume.v-logs-disabled", "false"},
                   {"quorvand.example/volume.w-logs-userfields.team", "a"},
                   {"quorvand.example/prometheus.q-userfields.team", "a"}};
  Result r = Parse(o);
  std::vector<std::string> got;
  for (const auto& p : r.Problems) got.push_back(p.Path + " <- " + p.Key);
  EXPECT_THAT(got, ElementsAre("logs-override.r-index <- quorvand.example/logs-override.r-index",
                               "volume.v-logs-disabled <- quorvand.example/volume.v-logs-disabled",
                               "volume.w-logs <- quorvand.example/volume.w-logs-userfields.team",
                               "prometheus.p-path <- quorvand.example/prometheus.p-path",
                               "prometheus.q <- quorvand.example/prometheus.q-userfields.team"));
  // No leaf is involved for volume w, so the key was found through the path and not by comparing
  // value objects.
  EXPECT_EQ(r.Problems[2].Ptr, nullptr);
}

TEST(AnnotationsParserTest, SkipVerifyNeverProducesProblems) {
  ParseOptions o;
  o.SkipVerify = true;
  // A percentage of 150 is reported when verification runs, as shown above; here it has to pass in
  // silence.
  o.Annotations = {{"quorvand.example/logs-sampling-percent", "150"}, {"quorvand.example/stdout-logs-toooldevents", "1h"}};
  EXPECT_THAT(Parse(o).Problems, IsEmpty());
}

// ---- Report, counters, ParseAnnotated -------------------------------------------

int64_t counter(const std::string& name) {
  return core::metrics::GetCounter(name, "")->Get().Value;
}
// The handle is static, so the vector is set up on the first call and reused for every later
// reading.
int64_t parsedCount(std::string_view label) {
  static const auto vec = core::metrics::NewCounterVec("annotations_parser", "", {"type"});
  return vec.WithLabels({label})->Get().Value;
}

TEST(AnnotationsParserTest, ReportLogsAndCounts) {
  LogCapture logs(std::string(kLogger), "info");
  // Other tests in the same process raise these counters too, so only the difference after the
  // call means anything.
  const int64_t invalid = counter("annotations_parser_invalid");
  const int64_t problems = counter("annotations_parser_problems");
  const int64_t stdoutIndex = parsedCount("stdout_logs_index");
  const int64_t volumeGlob = parsedCount("volume_logs_glob");
  const int64_t userfields = parsedCount("userfields");

  ParseOptions o;
  o.Subject = "ns/pod";
  // One key is rejected for lack of a field and the other four are applied. Two of those lead to
  // problems: the percentage of 150, and the volume that has a glob but no name.
  o.Annotations = {{"quorvand.example/logs", "x"},
                   {"quorvand.example/stdout-logs-index", "i"},
                   {"quorvand.example/volume.data-logs-glob", "*.log"},
                   {"quorvand.example/userfields.team", "a"},
                   {"quorvand.example/logs-sampling-percent", "150"}};
  o.AnnotationSources = {{"quorvand.example/logs", "namespace/ns"}};
  auto defs = ParseAnnotated(o);
  EXPECT_EQ(*defs.at("").StdOut.Logs.Index, "i");

  // The source in brackets appears for this key because AnnotationSources knows it. The two
  // problem lines below have no known source and leave the brackets out.
  EXPECT_EQ(logs.Count("WARN", "ns/pod: invalid annotation \"quorvand.example/logs\" (from namespace/ns): \"logs\" "
                               "needs a field after it"),
            1);
  EXPECT_EQ(logs.Count("WARN", "ns/pod: annotation \"quorvand.example/logs-sampling-percent\": sampling percent 150 "
                               "is outside 0 to 100"),
            1);
  EXPECT_EQ(logs.Count("WARN", "ns/pod: annotation \"quorvand.example/volume.data-logs-glob\": volume \"data\": name "
                               "is not set"),
            1);
  EXPECT_EQ(counter("annotations_parser_invalid"), invalid + 1);
  EXPECT_EQ(counter("annotations_parser_problems"), problems + 2);
  // Labels are made of field names. The entry names "data" and "team" are left out, so names
  // chosen by users do not create new label values.
  EXPECT_EQ(parsedCount("stdout_logs_index"), stdoutIndex + 1);
  EXPECT_EQ(parsedCount("volume_logs_glob"), volumeGlob + 1);
  EXPECT_EQ(parsedCount("userfields"), userfields + 1);
}

TEST(AnnotationsParserTest, ReportWithoutKeyNamesThePath) {
  LogCapture logs(std::string(kLogger), "info");
  Result r;
  // Creates the empty group that a parsed Result would hold; this Result is assembled by hand to
  // get a problem without a responsible key.
  r.Definitions[""];
  const pipeline::Problem found{"logs-override.r", nullptr, core::Error("override rule \"r\": match is not set")};
  // The base problem comes first, followed by empty Group, Key and Source.
  Problem attributed{found, "", "", ""};
  r.Problems.push_back(attributed);
  r.Report("");
  // With no key the quoted path takes the place of the annotation, and the empty subject adds no
  // prefix to the line.
  EXPECT_EQ(logs.Count("WARN", "\"logs-override.r\": override rule \"r\": match is not set"), 1);
}

TEST(AnnotationsParserTest, MetricLabels) {
  struct Case {
    std::string key;
    std::string path;
    std::string label;
  };
  // "LOGS-Replace-Search" shows two things at once: names are lowered in both path and label, and
  // a rule without an entry name is accepted as long as a field follows.
  const Case cases[] = {
      {"stdout-logs-index", "stdout-logs-index", "stdout_logs_index"},
      {"volume.data-logs-glob", "volume.data-logs-glob", "volume_logs_glob"},
      {"userfields.team", "userfields.team", "userfields"},
      {"logs-whitelist", "logs-whitelist", "logs_whitelist"},
      {"LOGS-Replace-Search", "logs-replace-search", "logs_replace_search"},
      {"prometheus.p-port", "prometheus.p-port", "prometheus_port"},
      {"logs-sampling-percent", "logs-sampling-percent", "logs_sampling_percent"},
  };
  for (const Case& c : cases) {
    Definition d;
    // The value "1" serves all rows because it is valid as text, as a pattern and as an integer.
    // These keys have no group, so the first half of the split can be dropped.
    auto t = assignAnnotation(d, splitAnnotationKey(c.key).second, "1", "", false);
    ASSERT_TRUE(t.has_value()) << c.key << ": " << t.error().Message();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->metricLabel(), c.label);
  }
}

TEST(AnnotationsParserTest, SplitAnnotationKey) {
  EXPECT_THAT(splitAnnotationKey("web--stdout-logs-index"),
              Pair("web", ElementsAre("stdout", "logs", "index")));
  // The first "--" ends the group. A later one is split like any dash and leaves an empty part
  // between "b" and "c", which the walk would then refuse as a field name.
  EXPECT_THAT(splitAnnotationKey("a--b--c"), Pair("a", ElementsAre("b", "", "c")));
  EXPECT_THAT(splitAnnotationKey(""), Pair("", ElementsAre("")));
  EXPECT_THAT(splitAnnotationKey("index"), Pair("", ElementsAre("index")));
}

TEST(AnnotationsParserTest, MatchAnnotationsOrdersByTierThenKey) {
  auto tiers = prefixTiers("");
  auto got = matchAnnotations({{"quorvand.example/b", "1"},
                               {"example.quorvand.quorvand.z", "2"},
                               {"example.quorvand.a", "3"},
                               {"quorvand.quorvand.example/y", "4"},
                               {"x/y", "5"}},
                              tiers);
  std::vector<std::string> keys;
  for (const auto& m : got) keys.push_back(std::to_string(m.tier) + " " + m.rest);
  // Within a tier the whole key decides, not the rest: "example.quorvand.quorvand.z" precedes
  // "quorvand.quorvand.example/y", so z comes before y. The z key also begins with the tier-1
  // prefix "example.quorvand.", yet it is matched once, in tier 0. "x/y" has no prefix and is
  // dropped.
  EXPECT_THAT(keys, ElementsAre("0 z", "0 y", "1 a", "1 b"));
}

TEST(AnnotationsParserTest, ParsesConcurrently) {
  ParseOptions o;
  o.Annotations = {{"quorvand.example/logs-index", "i"}, {"quorvand.example/web--stdout-logs-fold-keep", "x"}};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // The threads share the options, which they only read, and the atomic count. Both outlive the
    // threads because all are joined before the test ends.
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        Result r = Parse(o);
        // Two definitions are expected, the empty group and web.
        if (r.Rejected.empty() && r.Definitions.size() == 2) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 50 rounds each make 200 parses, all of which must have succeeded.
  EXPECT_EQ(ok.load(), 200);
}

}}  // namespace
}  // namespace quorvand::pipeline::input
