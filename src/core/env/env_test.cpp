/*
 * Checks reference expansion against real variables in the process environment, comparing whole
 * result strings. The fixture's Set records each name so that TearDown can unset it, which keeps
 * one test's variables from answering the next test's references. The order of Set calls matters
 * where two names can answer one reference. The helper tests at the end need no variables and use
 * plain strings.
 */
#include "core/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvand::core::env {
namespace { inline namespace QUORVAND_UNITY_ID {

// Sets variables for one test and removes them afterwards, in the order
// given (setenv appends new variables to the environment).
class EnvTest : public testing::Test {
 protected:
  void Set(const std::string& name, const std::string& value) {
    // The final 1 overwrites an existing value. A failed assertion leaves only this function,
    // before the name is recorded.
    ASSERT_EQ(setenv(name.c_str(), value.c_str(), 1), 0);
    names_.push_back(name);
  }
  void TearDown() override {
    for (auto& n : names_) unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(EnvTest, FormatReplacesExactAndLowerCaseReferences) {
  Set("QVT_NODE", "node-a");
  EXPECT_EQ(Format("${QVT_NODE}"), "node-a");
  EXPECT_EQ(Format("${qvt_node}"), "node-a");
  // Mixed case is neither the exact name nor its all-lower-case form.
  EXPECT_EQ(Format("${Qvt_Node}"), "${Qvt_Node}");
  EXPECT_EQ(Format("a-${QVT_NODE}-${qvt_node}-b"), "a-node-a-node-a-b");
  EXPECT_EQ(Format("no references"), "no references");
  // Three near misses: no braces, no dollar sign, and no closing brace. Each must come out
  // unchanged.
  EXPECT_EQ(Format("$QVT_NODE {QVT_NODE} ${QVT_NODE"), "$QVT_NODE {QVT_NODE} ${QVT_NODE");
  // The outer name "A${QVT_NODE" resolves to nothing, so its "$" is kept and the inner reference
  // is found on the next step.
  EXPECT_EQ(Format("${A${QVT_NODE}}"), "${Anode-a}");
  EXPECT_EQ(Format("${}"), "${}");
}

TEST_F(EnvTest, UnsetReferencesStayInAllThree) {
  Set("QVT_NODE", "node-a");
  // The unresolved reference does not stop the scan; the one after it is still replaced.
  EXPECT_EQ(Format("x/${QVT_MISSING}/${QVT_NODE}"), "x/${QVT_MISSING}/node-a");
  EXPECT_EQ(FormatWith("x/${QVT_MISSING}", {{"other", "1"}}), "x/${QVT_MISSING}");
  EXPECT_EQ(FormatURL("http://${QVT_MISSING}:80/${QVT_NODE}"), "http://${QVT_MISSING}:80/node-a");
}

TEST_F(EnvTest, InsertedTextIsNeverExpandedAgain) {
  Set("QVT_LABEL", "${QVT_SECRET}");  // e.g. a value that came from outside
  Set("QVT_SECRET", "s3cret");
  EXPECT_EQ(Format("${QVT_LABEL}"), "${QVT_SECRET}");
  EXPECT_EQ(Format("${qvt_label}"), "${QVT_SECRET}");
  EXPECT_EQ(FormatURL("http://h/${QVT_LABEL}"), "http://h/${QVT_SECRET}");
  EXPECT_EQ(FormatWith("${pod}", {{"pod", "${QVT_SECRET}"}}), "${QVT_SECRET}");
  // The same rule for the map: its value names a variable that the environment could answer in
  // lower case, yet it stays as inserted.
  EXPECT_EQ(FormatWith("${pod}", {{"pod", "${qvt_label}"}}), "${qvt_label}");
  // A reference the text itself makes is still expanded.
  EXPECT_EQ(Format("${QVT_SECRET}"), "s3cret");
}

TEST_F(EnvTest, FirstVariableInEnvironmentOrderAnswersFormat) {
  // Both names answer "${qvt_dup}", so the result depends on QVT_DUP having been set first.
  Set("QVT_DUP", "upper");
  Set("qvt_dup", "lower");
  EXPECT_EQ(Format("${qvt_dup}"), "upper");  // QVT_DUP comes first and answers its lower-case form
  EXPECT_EQ(Format("${QVT_DUP}"), "upper");
  // FormatURL prefers the exact name.
  EXPECT_EQ(FormatURL("${qvt_dup}"), "lower");
  EXPECT_EQ(lookupVariable("qvt_dup"), "lower");
}

TEST_F(EnvTest, FormatURLFallsBackToLowerCasedNames) {
  Set("QVT_HOSTNAME", "h1");
  EXPECT_EQ(FormatURL("http://${qvt_hostname}/"), "http://h1/");
  EXPECT_EQ(FormatURL("http://${QVT_HOSTNAME}/"), "http://h1/");
  // No variable has exactly this name, and a lower-cased name can never equal a reference that
  // contains capitals.
  EXPECT_EQ(FormatURL("http://${Qvt_Hostname}/"), "http://${Qvt_Hostname}/");
  EXPECT_EQ(lookupVariable("QVT_NOPE"), std::nullopt);
  // Set but empty is not the same as unset: the reference disappears instead of staying in the
  // text.
  Set("QVT_EMPTY", "");
  EXPECT_EQ(lookupVariable("QVT_EMPTY"), "");
  EXPECT_EQ(FormatURL("a${QVT_EMPTY}b"), "ab");
}

TEST_F(EnvTest, FormatWithPrefersTheMap) {
  Set("ENV", "from-environment");
  Set("QVT_NODE", "node-a");
  const std::map<std::string, std::string> vars = {{"env", "prod"}, {"POD", "p-1"}};
  // ENV in the environment would answer "${env}" as well, so "prod" proves that the map is asked
  // first.
  EXPECT_EQ(FormatWith("${env}", vars), "prod");
  // The key "env" does not answer "${ENV}": keys are lowered, never raised. The reference falls
  // through to the environment.
  EXPECT_EQ(FormatWith("${ENV}", vars), "from-environment");
  EXPECT_EQ(FormatWith("${POD}/${pod}", vars), "p-1/p-1");
  EXPECT_EQ(FormatWith("${env}-${QVT_NODE}", vars), "prod-node-a");
}

TEST_F(EnvTest, FormatURLBracketsIPv6OnTheHostOnly) {
  Set("QVT_HOST", "fd00::1");
  Set("QVT_V4", "10.0.0.7");
  Set("QVT_NAME", "node-a.example");
  Set("QVT_USER", "admin");
  // Ends in dotted IPv4 form but is still an IPv6 address, so it gets brackets.
  Set("QVT_MAPPED", "::ffff:10.1.2.3");
  // inet_pton does not accept the "%eth0" zone, so this value is inserted without brackets.
  Set("QVT_ZONED", "fe80::1%eth0");
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"x://${QVT_HOST}:9100/metrics", "x://[fd00::1]:9100/metrics"},
      {"x://host:9100/${QVT_HOST}", "x://host:9100/fd00::1"},
      {"${QVT_HOST}", "fd00::1"},
      {"x://user@${QVT_HOST}:9100/", "x://user@[fd00::1]:9100/"},
      {"x://${QVT_USER}@${QVT_HOST}", "x://admin@[fd00::1]"},
      {"x://user:${QVT_HOST}@h/", "x://user:fd00::1@h/"},
      {"x://h/?q=${QVT_HOST}", "x://h/?q=fd00::1"},
      {"x://h#${QVT_HOST}", "x://h#fd00::1"},
      {"x://${QVT_V4}:9100/", "x://10.0.0.7:9100/"},
      {"x://${QVT_NAME}:9100/", "x://node-a.example:9100/"},
      {"x://${QVT_MAPPED}:1/", "x://[::ffff:10.1.2.3]:1/"},
      {"x://${QVT_ZONED}:1/", "x://fe80::1%eth0:1/"},
      {"x://${QVT_HOST}${QVT_HOST}", "x://[fd00::1]fd00::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatURL(c.in), c.want) << c.in;
  // Format never brackets.
  EXPECT_EQ(Format("x://${QVT_HOST}:9100/"), "x://fd00::1:9100/");
}

TEST(EnvHelpersTest, AtHostAndIsBareIPv6) {
  EXPECT_TRUE(atHost("http://"));
  EXPECT_TRUE(atHost("http://u:p@"));
  EXPECT_FALSE(atHost("http://h"));
  EXPECT_FALSE(atHost("http://h/"));
  EXPECT_FALSE(atHost("plain"));
  EXPECT_FALSE(atHost("http://a/b@"));
  EXPECT_TRUE(isBareIPv6("::1"));
  EXPECT_TRUE(isBareIPv6("2001:db8::8a2e:370:7334"));
  EXPECT_FALSE(isBareIPv6("[::1]"));
  // Fails for lack of a colon, while "host:80" below has one and is turned down by inet_pton.
  EXPECT_FALSE(isBareIPv6("127.0.0.1"));
  EXPECT_FALSE(isBareIPv6("host:80"));
}

}}  // namespace
}  // namespace quorvand::core::env
