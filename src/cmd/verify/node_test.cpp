/*
 * Runs nodeMatches over a table of selectors, on reports whose node labels are either set to
 * role=ingest and zone=z1 or left unset. Rows differ in whether an answer comes back at all and,
 * if so, whether it is a match.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(NodeMatchesTest, SelectorAgainstTheNodeLabels) {
  ::setenv("QUORVAND_NODE_TEST_ZONE", "z1", 1);
  struct Case {
    std::string selector;
    bool labelsKnown;
    bool wantOK;
    bool wantMatch;
    std::string wantErr;
  };
  // A label the node lacks makes the selector false, not an error: there is no `tier`, so the
  // third row does not match. The malformed last row leaves wantErr empty, so its message is not
  // compared.
  const std::vector<Case> cases = {
      {"", false, true, true, ""},  // empty matches even without labels
      {"role=ingest", true, true, true, ""},
      {"role=ingest,tier in (a,b)", true, true, false, ""},
      {"zone=${QUORVAND_NODE_TEST_ZONE}", true, true, true, ""},
      {"role=ingest", false, false, false,
       "the node's labels are not known (not on Kubernetes, or the API did not answer)"},
      {"role in (", true, false, false, ""},
  };
  for (const auto& c : cases) {
    verifyReport r(std::make_shared<configuration::Configuration>());
    if (c.labelsKnown) r.nodeLabels = core::kubernetes::labels::LabelSet{{"role", "ingest"}, {"zone", "z1"}};
    auto got = r.nodeMatches(c.selector);
    ASSERT_EQ(got.has_value(), c.wantOK) << c.selector;
    if (got) {
      EXPECT_EQ(*got, c.wantMatch) << c.selector;
    } else if (!c.wantErr.empty()) {
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
