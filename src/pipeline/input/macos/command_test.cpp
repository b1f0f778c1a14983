/*
 * Runs real system programs through runCommand and checks the output, the environment, the error
 * texts and the kill at the context's end. program() supplies the absolute path that runCommand
 * demands.
 */
#include "pipeline/input/macos/command.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// /usr/bin is tried before /bin. The result is empty when neither folder holds the tool, and
// runCommand refuses an empty path.
std::string program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

TEST(CommandTest, RunsAnAbsoluteProgramInACleanEnvironmentAndReturnsItsOutput) {
  const std::string env = program("env");
  ASSERT_FALSE(env.empty());
  // Set in this process so that an inherited environment would show up as an extra line and break
  // the exact match below.
  setenv("QUORVAND_SECRET_FOR_TEST", "x", 1);
  auto out = runCommand(core::Background(), {env});
  unsetenv("QUORVAND_SECRET_FOR_TEST");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");

  // Arguments are passed as they are: no shell sees them.
  auto echo = runCommand(core::Background(), {program("echo"), "$HOME", "a;b", "*"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "$HOME a;b *\n");
}

TEST(CommandTest, RefusesRelativeProgramsAndReportsFailuresWithTheirStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The empty list leaves two spaces in its message because the program name is empty. In the exit
  // 3 case the "out" on standard output is dropped.
  const Case cases[] = {
      {{}, "macos:  is not an absolute path"},
      {{"env"}, "macos: env is not an absolute path"},
      {{"./env"}, "macos: ./env is not an absolute path"},
      {{program("sh"), "-c", "echo out; echo '  it broke ' >&2; exit 3"}, "exit status 3\nit broke"},
      {{program("sh"), "-c", "exit 4"}, "exit status 4"},
  };
  for (const auto& c : cases) {
    auto out = runCommand(core::Background(), c.args);
    ASSERT_FALSE(out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.error().Message(), c.err);
  }
  auto missing = runCommand(core::Background(), {"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/tool"), std::string::npos);
}

TEST(CommandTest, TheContextsEndKillsTheProgram) {
  // sleep would run for 600 seconds, so an early return with "killed" comes from the 50ms
  // deadline.
  auto ctx = core::WithTimeout(core::Background(), 50ms);
  auto out = runCommand(ctx, {program("sleep"), "600"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("killed"), std::string::npos) << out.error().Message();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
