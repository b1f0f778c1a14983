/*
 * Covers the watch values at three levels: readWatch on single strings, Watches and
 * finalizeWatches on a hand-filled section, and one key read from INI text. The notices are
 * matched in full, because they tell the user which key to change and what to write instead.
 */
#include "configuration/kubernetes_watch.h"

#include <gtest/gtest.h>

#include "configuration/checks_testutil.h"
#include "configuration/general.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::LogCapture;

struct ReadCase {
  const char* value;
  // nullopt means that readWatch rejects the value.
  std::optional<KubernetesWatch> want;
};

class ReadWatchTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadWatchTest, SplitsAtTheLastSlashAndTranslatesShippedSpellings) {
  EXPECT_EQ(readWatch(GetParam().value), GetParam().want) << GetParam().value;
}

// Mixed case survives in "Apps/V1/Deployment" but not in the OpenShift spelling, whose result
// comes from the table. "apis/v1/deployment" has no table entry, so it is split like any other
// value; only finalizeWatches comments on it.
INSTANTIATE_TEST_SUITE_P(Table, ReadWatchTest,
                         ::testing::Values(ReadCase{"apps/v1/deployment", KubernetesWatch{"apps/v1", "deployment"}},
                                           ReadCase{"v1/pod", KubernetesWatch{"v1", "pod"}},
                                           ReadCase{"pod", std::nullopt}, ReadCase{"/pod", std::nullopt},
                                           ReadCase{"apps/v1/", std::nullopt}, ReadCase{"", std::nullopt},
                                           ReadCase{"Apps/V1/Deployment", KubernetesWatch{"Apps/V1", "Deployment"}},
                                           ReadCase{"Apis/V1/Apps.Openshift.IO/DeploymentConfig",
                                                    KubernetesWatch{"apps.openshift.io/v1", "deploymentconfig"}},
                                           ReadCase{"apis/v1/quorvand.example/configuration",
                                                    KubernetesWatch{"quorvand.example/v1", "configuration"}},
                                           ReadCase{"apis/v1/deployment", KubernetesWatch{"apis/v1", "deployment"}}));

TEST(KubernetesWatchTest, StringJoinsVersionAndKind) {
  EXPECT_EQ((KubernetesWatch{"apps/v1", "deployment"}).String(), "apps/v1/deployment");
}

TEST(KubernetesWatchTest, WatchesAreDistinctValidAndInKeyOrder) {
  GeneralKubernetesConfig k;
  // Keys a, b and f survive, in that order: c repeats the watch of a, d has no slash and e is
  // empty. The entry of f is translated before it is returned.
  k.Watch = {{"b", "v1/namespace"},
             {"a", "apps/v1/deployment"},
             {"c", "apps/v1/deployment"},
             {"d", "pod"},
             {"e", ""},
             {"f", "apis/v1/apps.openshift.io/deploymentconfig"}};
  EXPECT_EQ(k.Watches(),
            (std::vector<KubernetesWatch>{
                {"apps/v1", "deployment"}, {"v1", "namespace"}, {"apps.openshift.io/v1", "deploymentconfig"}}));
}

TEST(KubernetesWatchTest, NoticesNameIgnoredTranslatedAndUselessValues) {
  LogCapture logs;
  GeneralKubernetesConfig k;
  // The entries take finalizeWatches through its branches: "bad" is ignored, "dc" is translated,
  // "deploy" and "other" start with a path prefix in place of a group, and the last two cause no
  // notice.
  k.Watch = {{"bad", "pod"},
             {"dc", "Apis/V1/Apps.Openshift.IO/DeploymentConfig"},
             {"deploy", "apis/v1/deployment"},
             {"other", "api/v1/thing"},
             {"empty", ""},
             {"fine", "apps/v1/deployment"}};
  k.finalizeWatches(true);
  EXPECT_EQ(logs.Count("[general.kubernetes] watch.bad = pod is ignored: a watch is <group>/<version>/<kind>, such as "
                       "apps/v1/deployment, or v1/<kind> for the core group, such as v1/namespace"),
            1);
  EXPECT_EQ(logs.Count("[general.kubernetes] watch.dc = Apis/V1/Apps.Openshift.IO/DeploymentConfig is read as "
                       "apps.openshift.io/v1/deploymentconfig; write watch.dc = apps.openshift.io/v1/deploymentconfig"),
            1);
  // This value gets a concrete replacement, while watch.other below gets the general advice,
  // because only "apis/v1/deployment" is singled out in the code.
  EXPECT_EQ(logs.Count("[general.kubernetes] watch.deploy = apis/v1/deployment requests /apis/apis/v1/, which serves "
                       "nothing unless an API group is named apis; write watch.deploy = apps/v1/deployment"),
            1);
  EXPECT_EQ(logs.Count("[general.kubernetes] watch.other = api/v1/thing requests /apis/api/v1/, which serves nothing "
                       "unless an API group is named api; write it as <group>/<version>/<kind>, or v1/<kind> for the "
                       "core group"),
            1);
  // An empty value is skipped by Watches too, but without a notice, unlike "pod".
  EXPECT_EQ(logs.Count("watch.empty"), 0);
  EXPECT_EQ(logs.Count("watch.fine"), 0);
  // The values stay as written.
  EXPECT_EQ(k.Watch.at("dc"), "Apis/V1/Apps.Openshift.IO/DeploymentConfig");
}

TEST(KubernetesWatchTest, NoNoticesWithoutTheFlag) {
  LogCapture logs;
  GeneralKubernetesConfig k;
  k.Watch = {{"bad", "pod"}, {"deploy", "apis/v1/deployment"}};
  k.finalizeWatches(false);
  EXPECT_EQ(logs.Text(), "");
  // The flag silences notices and changes nothing else: "pod" is still dropped and
  // "apis/v1/deployment" still counts as one watch.
  EXPECT_EQ(k.Watches().size(), 1u);
}

TEST(KubernetesWatchTest, WatchKeysAreReadFromTheSection) {
  testing::ScopedEnv node("KUBERNETES_NODENAME", "n1");
  Configuration c;
  ASSERT_EQ(testing::Check("[general.kubernetes]\nwatch.Deployments = apps/v1/deployment\n", &c), std::nullopt);
  // The key is written "Deployments" in the text but is looked up in lower case.
  EXPECT_EQ(c.GeneralKubernetes->Watch.at("deployments"), "apps/v1/deployment");
  EXPECT_EQ(c.GeneralKubernetes->Watches(), (std::vector<KubernetesWatch>{{"apps/v1", "deployment"}}));
}

}}  // namespace
}  // namespace quorvand::configuration
