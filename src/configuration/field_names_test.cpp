/*
 * Exercises the settling of the separator and prefix by direct calls, and the respelling and
 * refusal of names through whole configuration texts. Check takes such a text and gives nullopt
 * for a pass or the failure message, which the tests compare word for word. The settled values are
 * shared by the whole process, so the fixture clears them around each test, and the order of apply
 * calls inside a test decides what it sees. LogCapture stands before the calls whose messages are
 * counted.
 */
#include "configuration/field_names.h"

#include <gtest/gtest.h>

#include "configuration/checks_testutil.h"
#include "configuration/configuration.h"
#include "pipeline/field_names.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Check;
using testing::LogCapture;

// Every test starts from a process that has settled no field naming yet.
class FieldNamesTest : public ::testing::Test {
 protected:
  // Clearing on both sides keeps a test from inheriting a value settled elsewhere in the process
  // and from leaving its own behind.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The state sits in two places: the pipeline core holds the values, and this package remembers
  // that a separator was applied.
  static void reset() {
    pipeline::detail::ResetFieldNamesForTest();
    detail::ResetAppliedFieldsSeparatorForTest();
  }
};

TEST_F(FieldNamesTest, FirstLoadSettlesTheSeparatorAndALaterChangeOnlyWarns) {
  LogCapture logs;
  // An unsettled process already answers "_", so the expectation below proves little by itself;
  // the refusal of "." further down shows that "_" was really settled.
  applyFieldsSeparator("_");
  EXPECT_EQ(pipeline::FieldsSeparator(), "_");
  EXPECT_EQ(logs.Count("fieldsSeparator changed"), 0);

  applyFieldsSeparator(".");
  EXPECT_EQ(pipeline::FieldsSeparator(), "_");
  EXPECT_EQ(logs.Count(R"([general] fieldsSeparator changed from "_" to "."; the change takes effect after a restart)"),
            1);

  // Each differing reload warns again; the same value does not.
  applyFieldsSeparator(".");
  applyFieldsSeparator("_");
  // The two calls with "." make 2; the closing call with "_" matches the settled value and adds
  // nothing.
  EXPECT_EQ(logs.Count("fieldsSeparator changed"), 2);
  EXPECT_EQ(pipeline::FieldsSeparator(), "_");
}

// The mirror case: the first value wins even when the later request is for "_", the value an
// unsettled process reports.
TEST_F(FieldNamesTest, DottedFirstLoadSticks) {
  LogCapture logs;
  applyFieldsSeparator(".");
  applyFieldsSeparator("_");
  EXPECT_EQ(pipeline::FieldsSeparator(), ".");
  EXPECT_EQ(logs.Count(R"([general] fieldsSeparator changed from "." to "_"; the change takes effect after a restart)"),
            1);
}

TEST_F(FieldNamesTest, InvalidSeparatorIsNotApplied) {
  LogCapture logs;
  applyFieldsSeparator("-");
  applyFieldsSeparator("");
  // This "_" is what an unsettled process reports, not something the two calls above brought
  // about.
  EXPECT_EQ(pipeline::FieldsSeparator(), "_");
  // Nothing was applied, so a valid separator still settles.
  applyFieldsSeparator(".");
  // Had "-" or "" been recorded as the first value, the call above would have warned and left "_"
  // in place.
  EXPECT_EQ(pipeline::FieldsSeparator(), ".");
  EXPECT_EQ(logs.Count("WARN"), 0);
}

TEST_F(FieldNamesTest, FirstLoadSettlesThePrefixAndALaterChangeOnlyWarns) {
  LogCapture logs;
  applyFieldsPrefix("acme_");
  EXPECT_EQ(pipeline::ConfiguredFieldsPrefix(), "acme_");
  EXPECT_EQ(pipeline::CustomFieldsPrefix(), "acme_");
  // Repeating the settled prefix stays silent, as a reload of an unchanged configuration should.
  applyFieldsPrefix("acme_");
  EXPECT_EQ(logs.Count("WARN"), 0);
  applyFieldsPrefix("kubernetes_");
  EXPECT_EQ(pipeline::ConfiguredFieldsPrefix(), "acme_");
  EXPECT_EQ(
      logs.Count(
          R"([general] fieldsPrefix changed from "acme_" to "kubernetes_"; the change takes effect after a restart)"),
      1);
}

// An underscore alone does not make a name built-in: linux_team follows the separator, team_name
// keeps its spelling. The notice for user fields also tells the operator what to write instead.
TEST_F(FieldNamesTest, SettledSeparatorDrivesTheRespellingOfWorkloadUserFields) {
  LogCapture logs;
  applyFieldsSeparator(".");
  std::map<std::string, std::string> userFields{{"linux_team", "a"}, {"team_name", "b"}};
  pipeline::RespellUserFields(userFields);
  EXPECT_EQ(userFields, (std::map<std::string, std::string>{{"linux.team", "a"}, {"team_name", "b"}}));
  EXPECT_EQ(
      logs.Count(
          R"(userfields.linux_team is sent as linux.team under fieldsSeparator = "."; write userfields.linux.team)"),
      1);
}

TEST_F(FieldNamesTest, DottedSeparatorRespellsBuiltinFieldNamesWithANotice) {
  LogCapture logs;
  Configuration c;
  // The separator comes from the text here; the test makes no apply call of its own.
  ASSERT_EQ(Check("[general]\nfieldsSeparator = .\nfields.linux_team = ops\nfields.team_name = x\n", &c), std::nullopt);
  EXPECT_EQ(c.General->Fields, (std::map<std::string, std::string>{{"linux.team", "ops"}, {"team_name", "x"}}));
  EXPECT_EQ(logs.Count(R"([general] fields.linux_team is sent as linux.team under fieldsSeparator = ".")"), 1);
  EXPECT_EQ(logs.Count("team_name is sent"), 0);
}

TEST_F(FieldNamesTest, RespellingNoticeNeedsPrintNotices) {
  LogCapture logs;
  Configuration c;
  // Turning notices off silences the message, while the key in the record is still moved.
  ASSERT_EQ(Check("[general]\nfieldsSeparator = .\nfields.linux_team = ops\n", &c, /*printNotices=*/false),
            std::nullopt);
  EXPECT_EQ(c.General->Fields.count("linux.team"), 1u);
  EXPECT_EQ(logs.Count("is sent as"), 0);
}

TEST_F(FieldNamesTest, UnderscoreSeparatorRespellsDottedBuiltinNames) {
  Configuration c;
  // No separator is given, so "_" applies and respelling runs the other way: kubernetes.cluster
  // becomes kubernetes_cluster, while my.team is not built-in and keeps its dot.
  ASSERT_EQ(Check("[general]\nfields.kubernetes.cluster = c1\nfields.my.team = t\n", &c), std::nullopt);
  EXPECT_EQ(c.General->Fields, (std::map<std::string, std::string>{{"kubernetes_cluster", "c1"}, {"my.team", "t"}}));
}

TEST_F(FieldNamesTest, ExcludeFieldsOfEverySplunkOutputAreRespelled) {
  Configuration c;
  ASSERT_EQ(Check("[general]\nfieldsSeparator = .\n[output.splunk]\nurl = https://a\ntoken = t\n"
                  "excludeFields.docker_container_id = true\n"
                  "[output.splunk::b]\nexcludeFields.kubernetes_pod_uid = true\n",
                  &c),
            std::nullopt);
  // Every underscore of a built-in name turns, so docker_container_id gets two dots. The default
  // section and the named one each have a map of their own to respell.
  EXPECT_EQ(c.OutputSplunk->ExcludeFields, (std::map<std::string, bool>{{"docker.container.id", true}}));
  EXPECT_EQ(c.OutputSplunks.at("b")->ExcludeFields, (std::map<std::string, bool>{{"kubernetes.pod.uid", true}}));
}

TEST_F(FieldNamesTest, BothSpellingsOfOneFieldAreRefused) {
  LogCapture quiet;
  // Keys are visited in byte order and "." sorts before "_", so kubernetes.pod is passed unchanged
  // first; kubernetes_pod then finds its new spelling taken. That is why the underscore form is
  // named first, whatever the order in the text.
  EXPECT_EQ(
      Check("[general]\nfieldsSeparator = .\nfields.kubernetes.pod = a\nfields.kubernetes_pod = b\n"),
      R"([general] fields.kubernetes_pod and [general] fields.kubernetes.pod are one field under fieldsSeparator = "."; keep one, and to override a value another file sets, spell the name as that file does)");
  EXPECT_EQ(
      Check("[general]\nfieldsSeparator = .\n[output.splunk::x]\nurl = https://a\ntoken = t\n"
            "excludeFields.linux_host = true\nexcludeFields.linux.host = false\n"),
      R"([output.splunk::x] excludeFields.linux_host and [output.splunk::x] excludeFields.linux.host are one field under fieldsSeparator = "."; keep one, and to override a value another file sets, spell the name as that file does)");
}

TEST_F(FieldNamesTest, SeparatorOtherThanUnderscoreOrDotIsRefusedAfterTheLogLevel) {
  LogCapture quiet;
  EXPECT_EQ(Check("[general]\nfieldsSeparator = -\n"), R"([general] fieldsSeparator = "-"; it is "_" or ".")");
  // Both values are wrong, and the log level is reported because Finalize validates it before it
  // respells names.
  EXPECT_EQ(Check("[general]\nfieldsSeparator = -\nlogLevel = loud\n"), "unsupported log level loud");
}

TEST_F(FieldNamesTest, FieldNamesMustMatchThePattern) {
  LogCapture quiet;
  // A dot, an underscore and a closing digit may all occur in one name.
  EXPECT_EQ(Check("[general]\nfields.team = a\nfields.a.b_c9 = b\n"), std::nullopt);
  // Keys are lower-cased when read, so an upper-case name reaches the check
  // only through the record.
  Configuration c;
  ASSERT_EQ(Check("", &c), std::nullopt);
  c.General->Fields["Team"] = "a";
  EXPECT_EQ(c.General->validateFieldNames().error().Message(), R"(invalid field name "Team")");
  EXPECT_EQ(Check("[general]\nfields.9lives = a\n"), R"(invalid field name "9lives")");
  EXPECT_EQ(Check("[general]\nfields.team-name = a\n"), R"(invalid field name "team-name")");
}

TEST_F(FieldNamesTest, SharedMetricsDimensionsAreRefused) {
  // Both zone names become linux.zone as a dimension, and byte order puts the dotted key first in
  // the message.
  std::map<std::string, std::string> fields{{"linux.zone", "a"}, {"linux_zone", "b"}, {"team", "c"}};
  auto r = refuseSharedDimensions(fields);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      R"([general] fields.linux.zone and fields.linux_zone would both be the metrics-index dimension "linux.zone"; rename one)");
  // Without a custom prefix neither name is converted, so the two stay distinct dimensions.
  EXPECT_TRUE(refuseSharedDimensions({{"team_name", "a"}, {"team.name", "b"}}));
}

TEST_F(FieldNamesTest, DimensionNames) {
  EXPECT_EQ(metricsDimensionName("kubernetes_pod_name"), "kubernetes.pod.name");
  EXPECT_EQ(metricsDimensionName("team_name"), "team_name");
  // The prefix is set midway: the names above are judged without one, those below with it.
  applyFieldsPrefix("acme_");
  EXPECT_EQ(metricsDimensionName("acme_node_zone"), "acme.node.zone");
  // The prefix includes its underscore, so acmezone_x does not begin with it and stays as it is.
  EXPECT_EQ(metricsDimensionName("acmezone_x"), "acmezone_x");
}

}}  // namespace
}  // namespace quorvand::configuration
