/*
 * Checks the reserved-name rules from four sides: how field names are normalised, which user
 * fields are refused, which source types are refused, and how the list of reserved types is laid
 * out. Most tests run a table of inputs against expected answers and print the failing input. The
 * environment name and fields prefix are process-wide settings that the predicates and the list
 * read at call time, so a test sets them before it asks, and the fixture clears them around each
 * test.
 */
#include "pipeline/reserved.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "pipeline/field_names.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

class ReservedTest : public ::testing::Test {
 protected:
  // Reset on both sides: a setting left by earlier code cannot change the expected answers here,
  // and one made by a test here does not reach whatever runs next in the same process.
  void SetUp() override { detail::ResetFieldNamesForTest(); }
  void TearDown() override { detail::ResetFieldNamesForTest(); }
};

TEST_F(ReservedTest, FieldKeyNormalForms) {
  // The replacements run in order, so a key can still hold a double underscore: in a___b the first
  // two become a dot, giving a._b, and the dot then becomes an underscore, giving a__b.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pod_name", "pod_name"},
      {" Pod.Name ", "pod_name"},
      {"a___b", "a__b"},
      {"Kubernetes.Pod_Name", "kubernetes_pod_name"},
      {"kubernetes__pod_name", "kubernetes_pod_name"},
      {"a_.b", "a__b"},
      {"\t\u00a0x\u3000", "x"},
      {"\u212aey", "key"},          // Kelvin sign
      {"\u017fome_Thing", "some_thing"},  // long s
      {"\u0130D", "id"},            // capital I with dot above
      {"\u13a0x", "\uab70x"},       // Cherokee folds to its small letter
      {"Stra\u00dfe", "stra\u00dfe"},
      {"\u1e9e", "\u00df"},         // capital sharp s
      {"a\xffZ", "a\ufffdz"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(FieldKey(in), want) << in;
  }
}

TEST_F(ReservedTest, FieldKeyOfANormalNameIsTheNameItself) {
  std::string scratch;
  std::string_view name = "kubernetes_pod_name";
  std::string_view key = FieldKeyInto(name, scratch);
  // Comparing the data pointers, not the text, is what proves that no copy was made.
  EXPECT_EQ(key.data(), name.data());
  EXPECT_TRUE(scratch.empty());
  std::string_view other = FieldKeyInto("Pod_Name", scratch);
  EXPECT_EQ(other, "pod_name");
  // The result points into scratch, so it is good only while scratch lives and is not written
  // again.
  EXPECT_EQ(other.data(), scratch.data());
}

TEST_F(ReservedTest, ReservedAndIdentityFields) {
  struct Case {
    std::string_view name;
    bool reserved;
    bool identity;
  };
  // The control characters U+0009 and U+0085 make a name reserved, while U+00A0 lies just past the
  // C1 range and does not. The prefix acme_ counts for nothing here because no fields prefix is
  // configured.
  const Case cases[] = {
      {"syslog_facility", true, false},
      {"Syslog.Severity", true, false},
      {"Systemd.Unit", true, false},
      {"systemd_units", false, false},
      {"SourceType", true, true},
      {"source_type", false, false},
      {"a\tb", true, true},
      {"a\u0085b", true, true},  // C1 control
      {"a\u00a0b", false, false},
      {"kubernetes_pod_name", true, true},
      {"docker_container_id", true, true},
      {"Openshift.Namespace", true, true},
      {"kubernetes__namespace_name", true, true},
      {"kubernetes_container_rootless_uid", true, true},
      {"kubernetes_pod_ip", false, false},
      {"pod_name", false, false},
      {"container_name", true, true},
      {"Container.ID", true, true},
      {"acme_pod_name", false, false},
      {"team", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReservedField(c.name), c.reserved) << c.name;
    EXPECT_EQ(IdentityField(c.name), c.identity) << c.name;
  }
}

TEST_F(ReservedTest, ConfiguredFieldsPrefixAddsIdentityFields) {
  // Given with a capital and a dot, the prefix still has to match names in normal form, so it is
  // compared as acme_.
  SetFieldsPrefix("Acme.");
  EXPECT_TRUE(IdentityField("acme_pod_name"));
  EXPECT_TRUE(IdentityField("ACME.namespace"));
  EXPECT_FALSE(IdentityField("acme_team"));
  EXPECT_TRUE(ReservedField("acme_container_id"));
}

TEST_F(ReservedTest, ReservedTypes) {
  // For templates the reference may expand to anything, so only the tail counts:
  // tats_v2_cgroup_patterns is reserved because kubernetes_s in front of it completes a listed
  // type, while no reserved type ends in -web or _access.
  const std::pair<std::string_view, bool> cases[] = {
      {"kubernetes_stats", true},
      {"Kubernetes_Stats", true},
      {" kubernetes_stats ", true},
      {"k8s_backup_patterns", true},
      {"macos_launchd", true},
      {"macos_launchd_patterns", true},
      {"linux_launchd", false},
      {"myapp", false},
      {"my_host_logs", true},
      {"HOST_LOGS", true},
      {"file", true},
      {"container.file_patterns", true},
      {"file_patterns", true},
      {"files", false},
      {"quorvand_verify", true},
      {"wincontainers_uptime", true},
      {"app\x7f", true},
      {"app\u0090", true},
      // Templates: what follows the last reference decides.
      {"{{namespace}}_logs", true},
      {"{{namespace}}", true},
      {"{{namespace}}  ", true},
      {"{{namespace}}-web", false},
      {"app_{{namespace}}_access", false},
      {"{{namespace}}_stats", true},
      {"{{namespace}}tats_v2_cgroup_patterns", true},
      {"{{namespace}}_host_LOGS", true},
      {"{{a}}_logs{{b}}x", false},
      {"{{namespace}}_{x", true},
      {"{{namespace}}}", true},
      {"{{ns", false},
      {"{{Namespace}}_access", false},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(ReservedType(type), want) << type;
  }
}

TEST_F(ReservedTest, ListHoldsEveryTypeOfEveryFamilyAndTheirPatterns) {
  auto list = ReservedTypes();
  // 14 bare types, 7 families of 23 suffixes (161) and 11 macOS extras make 186, doubled by the
  // _patterns forms to 372. An assertion that stops the test, since the indexing below would run
  // past a shorter list.
  ASSERT_EQ(list->size(), 372u);
  const auto& names = *list;
  EXPECT_EQ(names[0], "file");
  EXPECT_EQ(names[13], "quorvand_verify");
  EXPECT_EQ(names[14], "kubernetes_host_logs");
  EXPECT_EQ(names[14 + 22], "kubernetes_backup");
  auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (std::string_view family : kReservedTypeFamilies)
    for (std::string_view suffix : kReservedTypeSuffixes) {
      std::string type = std::string(family) + "_" + std::string(suffix);
      EXPECT_TRUE(has(type)) << type;
      EXPECT_TRUE(has(type + "_patterns")) << type;
    }
  for (std::string_view suffix : kReservedMacOSSuffixes) {
    EXPECT_TRUE(has("macos_" + std::string(suffix))) << suffix;
    EXPECT_FALSE(has("linux_" + std::string(suffix))) << suffix;
  }
  // The second half starts at index 186 and repeats the first in the same order, with _patterns
  // added.
  EXPECT_EQ(names[186], "file_patterns");
  EXPECT_EQ(names.back(), "k8s_backup_patterns");
}

TEST_F(ReservedTest, EnvironmentNameAndFieldsPrefixAddFamilies) {
  SetConfiguredEnvironment("acme-edge");
  EXPECT_TRUE(ReservedType("acme-edge_events"));
  EXPECT_TRUE(ReservedType("ACME-EDGE_events_patterns"));
  // One new family brings 23 types and their 23 _patterns forms, hence 46 more.
  EXPECT_EQ(ReservedTypes()->size(), 372u + 2 * 23);
  SetFieldsPrefix("corp_");
  EXPECT_TRUE(ReservedType("corp_stats"));
  // This does not end in _host_logs, so the host-log rule misses it and only the list can match
  // it.
  EXPECT_TRUE(ReservedType("corp_host_logs_patterns"));
  EXPECT_EQ(ReservedTypes()->size(), 372u + 4 * 23);
  // A prefix or environment that names a fixed family adds nothing.
  detail::ResetFieldNamesForTest();
  SetConfiguredEnvironment("kubernetes");
  SetFieldsPrefix("kubernetes_");
  EXPECT_EQ(ReservedTypes()->size(), 372u);
  // Also shows that a list built for the earlier corp_ prefix is not served once the settings have
  // changed.
  EXPECT_FALSE(ReservedType("corp_stats"));
}

TEST_F(ReservedTest, HostLogTypes) {
  EXPECT_TRUE(hostLogsType("host_logs"));
  EXPECT_TRUE(hostLogsType(" Web_Host_Logs "));
  EXPECT_FALSE(hostLogsType("hostlogs"));
  EXPECT_FALSE(hostLogsType("my_host_logs2"));
}

TEST_F(ReservedTest, TrimSpaceTakesUnicodeBlanks) {
  EXPECT_EQ(detail::TrimSpace(" \t\u2003a b\u00a0\n"), "a b");
  EXPECT_EQ(detail::TrimSpace("\u00a0"), "");
  // A byte that is not valid UTF-8 is not a blank and stays as it is, while the space after it
  // goes.
  EXPECT_EQ(detail::TrimSpace("\xff "), "\xff");
}

}}  // namespace
}  // namespace quorvand::pipeline
