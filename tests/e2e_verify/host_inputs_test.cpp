// The host input and script blocks of `quorvand verify` through the built
// executable: each block in its place of the report, over fixture paths.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds one fixture per block and compares the report as a whole. The only log file lies in
// logs/sub, so the recursive input "deep" finds it while "flat", with the same path and pattern,
// reports no matches and supplies the one expected failure.
TEST(VerifyHostInputsCommandTest, BlocksInReportOrder) {
  testsupport::DaemonConfig d;
  const fs::path dir = d.Dir();
  fs::create_directories(d.DataPath());
  fs::create_directories(dir / "logs/sub");
  std::ofstream(dir / "logs/sub/app.log") << "x\n";
  fs::create_directories(dir / "proc");
  std::ofstream(dir / "proc/stat") << "cpu 1 2 3\n";
  fs::create_directories(dir / "journal");
  // "flat" is configured before "deep", yet the report is expected to list "deep" first, so the
  // expected text must not simply follow the order of the sections here.
  d.Write("[input.files::flat]\npath = " + (dir / "logs").string() + "\nmatch = \\.log$\n"
          "[input.files::deep]\npath = " + (dir / "logs").string() + "\nmatch = \\.log$\nrecursive = true\n"
          "[input.proc_stats]\nstatsInterval = 30s\npathProc = " + (dir / "proc").string() + "\n"
          "[input.mount_stats]\nstatsInterval = 30s\nmounts = root\n"
          "[input.journald]\npath = " + (dir / "journal").string() + "\n"
          "[input.script::up]\ncommand = /usr/bin/true\ninterval = 1m\n");
  // These variables are removed so that settings in the caller's environment cannot change the
  // result.
  testsupport::RunResult r = testsupport::Run(
      {testsupport::Binary(), "verify", "--conf", (dir / "conf").string()},
      {.env = {}, .unset_env = {"QUORVAND_LOG_LEVEL", "QUORVAND_CONF", "QUORVAND_ENVIRONMENT", "QUORVAND_ENV_OVERRIDE"},
       .input = std::nullopt, .timeout = 120s});
  // A failed check is reported in the text and the error total; the command itself still exits
  // with 0.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Matched as one contiguous string, so a block that is missing, moved or separated by extra
  // output fails the test.
  const std::string expected =
      " \n  File Inputs:\n"
      "  + input(deep): OK\n    path " + (dir / "logs").string() + "\n"
      "  x input(flat): FAILED\n    no matches\n"
      " \n  Proc Input:\n  + path proc: OK\n"
      " \n  Mount Input:\n  + stats: OK\n    path /\n"
      " \n  Journald input:\n  + input(journald): OK\n"
      " \n  Scripted inputs:\n  + script(up): OK\n    command = /usr/bin/true\n";
  const size_t at = r.out.find(expected);
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("\n\nErrors: 1\n")) << r.out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e
