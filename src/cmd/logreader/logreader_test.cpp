/*
 * Runs the real executable's log-reader command, once for its help and once for a start on Linux,
 * checking exit status and both output streams.
 */
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace quorvand::cmd::logreader {
namespace { inline namespace QUORVAND_UNITY_ID {

testsupport::RunOptions input(const char* in) {
  testsupport::RunOptions o;
  o.input = in;
  return o;
}

TEST(LogReaderTest, HelpPrintsUsageAndDescriptionOnly) {
  auto r = testsupport::Run({QUORVAND_BINARY, "log-reader", "-h"});
  EXPECT_EQ(r.status, 0);
  // Compared as a whole, so a flag added to the command would break this test.
  EXPECT_EQ(r.err,
            "Usage: quorvand log-reader [flags]\n  Helper unified-log reader process on macOS (spawned by the daemon — "
            "not for direct use)\n");
  EXPECT_EQ(r.out, "");
}

TEST(LogReaderTest, FailsAtOnceOnLinux) {
  // Input is waiting, yet the command fails without writing a result.
  auto r = testsupport::Run({QUORVAND_BINARY, "log-reader"}, input("{}\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quorvand log-reader: macos inputs run on macOS only\n"), std::string::npos) << r.err;
}

}}  // namespace
}  // namespace quorvand::cmd::logreader
