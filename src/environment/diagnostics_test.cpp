/*
 * Checks which diagnostics sections start and which end in a warning. Each test fills a
 * configuration, calls setupDiagnostics and compares the returned closers and the captured log
 * lines. The log capture is made before the call and at debug level, because some of the expected
 * lines are debug ones.
 */
#include "environment/diagnostics.h"

#include <gtest/gtest.h>

#include "configuration/general.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

std::shared_ptr<configuration::DiagnosticsConfig> section(std::map<std::string, std::string> settings) {
  auto s = std::make_shared<configuration::DiagnosticsConfig>();
  s->Settings = std::move(settings);
  return s;
}

TEST(SetupDiagnostics, WithoutSectionsNothingStarts) {
  testsupport::LogCapture logs("", "debug");
  configuration::Configuration conf;
  EXPECT_TRUE(setupDiagnostics(conf).empty());
  EXPECT_EQ(logs.Count("DEBUG", "no diagnostics"), 1);
}

TEST(SetupDiagnostics, SectionsThatCannotBeSetUpAreWarnedAboutAndTheOthersStart) {
  testsupport::LogCapture logs("", "debug");
  testsupport::TempDir dir;
  configuration::Configuration conf;
  // The value 1000 is above the default threshold of 800, so the first run raises no alarm, and
  // the interval of an hour keeps a second run out of the test.
  conf.Diagnostics["node-entropy"] = section({{"interval", "1h"}, {"path", dir.Write("e", "1000").string()}});
  conf.Diagnostics["other"] = section({{"interval", "1s"}});
  // Has a path but no interval, so the check is built and the refusal comes from the interval
  // step.
  conf.Diagnostics["node-reboot-required"] = section({{"path", "/nonexistent/*"}});
  conf.Diagnostics["cpu-vulnerabilities"] = section({{"interval", "0s"}, {"path", "/nonexistent/*"}});
  auto closers = setupDiagnostics(conf);
  // Four sections give one closer: the others fail on an unknown name, a missing interval and a
  // zero interval.
  ASSERT_EQ(closers.size(), 1u);
  EXPECT_EQ(closers[0].Name, "diagnostics::node-entropy");
  EXPECT_EQ(closers[0].Order, 100);
  EXPECT_EQ(logs.Count("WARN", "could not setup diagnostics check other - unknown diagnostics check other"), 1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "could not setup diagnostics check node-reboot-required - interval must be set"), 1);
  EXPECT_EQ(logs.Count("WARN", "could not setup diagnostics check cpu-vulnerabilities - interval must be greater "
                               "than zero, got 0s"),
            1);
  EXPECT_EQ(logs.Count("DEBUG", "configuring node-entropy"), 1);
  EXPECT_TRUE(closers[0].Closer->Close());
  // The first Close stops a running check; a second must succeed as well.
  EXPECT_TRUE(closers[0].Closer->Close());
}

}}  // namespace
}  // namespace quorvand::environment
