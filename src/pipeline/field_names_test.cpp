/*
 * Checks the spelling rules, the setters and the once-only warnings of the field naming functions.
 * The naming values and the set of names already warned about belong to the whole process, so the
 * fixture resets both around each test and no test depends on another having run. Tests that need
 * another separator or environment set it before calling the spelling functions, because the
 * results follow the values in force at the call.
 */
#include "pipeline/field_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "core/log/logger.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

class FieldNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetFieldNamesForTest(); }
  // Resetting here as well leaves the defaults in place for tests outside this fixture that run
  // later in the same process.
  void TearDown() override { detail::ResetFieldNamesForTest(); }
};

// One name with its expected results. Where a spelling changes, other equals whichever of dotted
// and underscore differs from name; where all four texts are equal, the name is not respelled at
// all.
struct SpellingCase {
  const char* name;
  const char* dotted;
  const char* underscore;
  const char* other;
};

TEST_F(FieldNamesTest, SpellingsOfBuiltinAndOtherNames) {
  // The metric_label rows show that only the prefix is translated: pod_name keeps its underscore
  // in both directions. The metric_name and node_name rows show that those heads alone do not make
  // a name built-in.
  const SpellingCase cases[] = {
      {"kubernetes_pod_name", "kubernetes.pod.name", "kubernetes_pod_name", "kubernetes.pod.name"},
      {"kubernetes.pod.name", "kubernetes.pod.name", "kubernetes_pod_name", "kubernetes_pod_name"},
      {"metric_label_pod_name", "metric.label.pod_name", "metric_label_pod_name", "metric.label.pod_name"},
      {"metric.label.pod_name", "metric.label.pod_name", "metric_label_pod_name", "metric_label_pod_name"},
      {"metric_name", "metric_name", "metric_name", "metric_name"},
      {"node_status_ready", "node.status.ready", "node_status_ready", "node.status.ready"},
      {"node_name", "node_name", "node_name", "node_name"},
      {"_time", "_time", "_time", "_time"},
      {"message", "message", "message", "message"},
      {"team_name", "team_name", "team_name", "team_name"},
      {"quorvand_errors", "quorvand.errors", "quorvand_errors", "quorvand.errors"},
      {"syslog.facility", "syslog.facility", "syslog_facility", "syslog_facility"},
      {"macos_host_name", "macos_host_name", "macos_host_name", "macos_host_name"},
  };
  for (const auto& c : cases) {
    // The expectations sit in one loop, so the trace tells which name failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DottedSpelling(c.name), c.dotted);
    EXPECT_EQ(UnderscoreSpelling(c.name), c.underscore);
    EXPECT_EQ(OtherSpelling(c.name), c.other);
  }
}

TEST_F(FieldNamesTest, BuiltinFieldFollowsTheHeadOfTheName) {
  // Covers each built-in head, then the near misses: a head with no separator, a leading
  // separator, an unknown head and an empty name.
  const std::pair<const char*, bool> cases[] = {
      {"kubernetes_pod_name", true}, {"openshift.namespace", true}, {"docker_container_id", true},
      {"linux_host", true},          {"quorvand_errors", true},     {"syslog_facility", true},
      {"node_status_ready", true},   {"node.status.ready", true},   {"node_name", false},
      {"metric_label_x", true},      {"metric.label.x", true},      {"metric_name", false},
      {"_time", false},              {"message", false},            {"kubernetes", false},
      {"macos_host_name", false},    {"acme_pod_name", false},      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(BuiltinField(name), want) << name;
}

TEST_F(FieldNamesTest, MacosEnvironmentMakesItsFamilyBuiltin) {
  SetConfiguredEnvironment("macos");
  EXPECT_EQ(EnvironmentFamily(), "macos");
  EXPECT_EQ(ConfiguredEnvironment(), "macos");
  EXPECT_TRUE(BuiltinField("macos_host_name"));
  EXPECT_EQ(DottedSpelling("macos_host_name"), "macos.host.name");

  // A second environment replaces the first, so the macos family must be gone and its names must
  // count as ordinary again.
  SetConfiguredEnvironment("kubernetes");
  EXPECT_EQ(EnvironmentFamily(), "");
  EXPECT_EQ(ConfiguredEnvironment(), "kubernetes");
  EXPECT_FALSE(BuiltinField("macos_host_name"));
}

TEST_F(FieldNamesTest, SeparatorDefaultsToUnderscoreAndTakesOnlyTwoValues) {
  EXPECT_EQ(FieldsSeparator(), "_");
  // A refused separator must leave the earlier one in force, which the next line checks.
  EXPECT_FALSE(SetFieldsSeparator("-"));
  EXPECT_EQ(FieldsSeparator(), "_");
  EXPECT_TRUE(SetFieldsSeparator("."));
  EXPECT_EQ(FieldsSeparator(), ".");
  EXPECT_EQ(CanonicalFieldName("kubernetes_pod_name"), "kubernetes.pod.name");
  EXPECT_EQ(CanonicalFieldName("team_name"), "team_name");
  EXPECT_TRUE(SetFieldsSeparator("_"));
  EXPECT_EQ(CanonicalFieldName("kubernetes.pod.name"), "kubernetes_pod_name");
}

TEST_F(FieldNamesTest, FieldsPrefixIsCustomOnlyWhenItsHeadIsNotBuiltin) {
  EXPECT_EQ(ConfiguredFieldsPrefix(), "");
  SetFieldsPrefix("kubernetes_custom");
  EXPECT_EQ(ConfiguredFieldsPrefix(), "kubernetes_custom");
  EXPECT_EQ(CustomFieldsPrefix(), "");

  // A fresh state, so both prefixes below come from the next call alone.
  detail::ResetFieldNamesForTest();
  SetFieldsPrefix("acme_");
  EXPECT_EQ(ConfiguredFieldsPrefix(), "acme_");
  EXPECT_EQ(CustomFieldsPrefix(), "acme_");

  detail::ResetFieldNamesForTest();
  // Nothing stands before the first underscore, so the head is empty: the prefix is recorded but
  // is not custom.
  SetFieldsPrefix("_odd");
  EXPECT_EQ(ConfiguredFieldsPrefix(), "_odd");
  EXPECT_EQ(CustomFieldsPrefix(), "");

  detail::ResetFieldNamesForTest();
  // The environment comes first because SetFieldsPrefix judges the head by the family set at that
  // moment; only then is "macos" a built-in head on every platform.
  SetConfiguredEnvironment("macos");
  SetFieldsPrefix("macos.");
  EXPECT_EQ(CustomFieldsPrefix(), "");
}

TEST_F(FieldNamesTest, RespellUserFieldsMovesBuiltinNamesAndWarnsOnce) {
  // Under the dotted separator the underscore names are the ones that move.
  SetFieldsSeparator(".");
  LogCapture log;

  // A name that is not built-in stays put and must log nothing, which the total of two warnings at
  // the end confirms.
  std::map<std::string, std::string> plain{{"team_name", "a"}};
  RespellUserFields(plain);
  EXPECT_EQ(plain, (std::map<std::string, std::string>{{"team_name", "a"}}));

  std::map<std::string, std::string> moved{{"linux_team", "a"}};
  RespellUserFields(moved);
  EXPECT_EQ(moved, (std::map<std::string, std::string>{{"linux.team", "a"}}));
  // A second workload with the same field gives no second warning.
  std::unordered_map<std::string, std::string> again{{"linux_team", "c"}};
  // The field still moves although its warning is held back, since linux_team was already seen;
  // this also runs the template on an unordered map.
  RespellUserFields(again);
  EXPECT_EQ(again.at("linux.team"), "c");
  EXPECT_EQ(log.Count("userfields.linux_team is sent as linux.team under fieldsSeparator = \".\"; "
                      "write userfields.linux.team"),
            1);

  // linux_team has been warned about as moved, but a collision is remembered under its own key and
  // so logs once more. The canonical name's value "b" is kept and "a" is dropped.
  std::map<std::string, std::string> both{{"linux_team", "a"}, {"linux.team", "b"}};
  RespellUserFields(both);
  EXPECT_EQ(both, (std::map<std::string, std::string>{{"linux.team", "b"}}));
  EXPECT_EQ(log.Count("userfields.linux_team and userfields.linux.team are one field under "
                      "fieldsSeparator = \".\"; linux.team is kept"),
            1);
  std::map<std::string, std::string> bothAgain{{"linux_team", "a"}, {"linux.team", "b"}};
  RespellUserFields(bothAgain);
  EXPECT_EQ(log.Count("are one field"), 1);
  // Two in all: one for the move and one for the collision, with both repeats silent.
  EXPECT_EQ(log.Count("WARN "), 2);
}

TEST_F(FieldNamesTest, RespellUserFieldsUnderUnderscoreSeparator) {
  // The default separator is in force after the reset, so here the dotted name is the one that
  // moves.
  std::map<std::string, std::string> m{{"docker.container.name", "x"}, {"app", "y"}};
  RespellUserFields(m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"app", "y"}, {"docker_container_name", "x"}}));
}

TEST_F(FieldNamesTest, IntoFormsLeaveOutputAloneWhenNothingChanges) {
  std::string out = "keep";
  EXPECT_FALSE(DottedSpellingInto("message", out));
  // A built-in name already in the target spelling has no dot to replace, so it too returns false
  // and leaves out alone.
  EXPECT_FALSE(UnderscoreSpellingInto("kubernetes_pod_name", out));
  EXPECT_EQ(out, "keep");
  // On success the old content is replaced, not appended to.
  EXPECT_TRUE(UnderscoreSpellingInto("kubernetes.pod.name", out));
  EXPECT_EQ(out, "kubernetes_pod_name");
}

}}  // namespace
}  // namespace quorvand::pipeline
