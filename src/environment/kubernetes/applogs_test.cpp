/*
 * Checks the two pure rules of the application-log set-up, verbosity and hold after close, with no
 * configuration file, client or factory.
 */
#include "environment/kubernetes/applogs.h"

#include <gtest/gtest.h>

namespace quorvand::environment::kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(AppLogsSetupTest, Verbosity) {
  struct Case {
    bool verbose;
    std::string output;
    int want;
  };
  // The last case pins the exact match: a named syslog output, "syslog::a", is not treated as
  // "syslog" and gets 0.
  const Case cases[] = {{false, "syslog", 1}, {true, "syslog", 3}, {true, "splunk", 3}, {false, "splunk", 0},
                        {false, "syslog::a", 0}};
  for (const auto& c : cases) {
    configuration::InputApplicationLogsConfig section;
    section.VerboseFields = c.verbose;
    EXPECT_EQ(appLogsVerbosity(section, c.output), c.want) << c.output << " " << c.verbose;
  }
}

TEST(AppLogsSetupTest, HoldAfterCloseInWholeSeconds) {
  // The three values separate truncation (1.5 seconds gives 1), unset (-1) and a real zero (0).
  EXPECT_EQ(appLogsHoldAfterClose(1500ms), 1);
  EXPECT_EQ(appLogsHoldAfterClose(std::nullopt), -1);
  EXPECT_EQ(appLogsHoldAfterClose(0s), 0);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::kubernetes
