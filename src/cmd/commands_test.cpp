#include "cmd/commands.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace quorvand::cmd {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::Binary;

std::string expectedHelp() {
  std::string h = "Usage: quorvand <command> [flags]\n\nCommands:\n";
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.name.size());
  for (const auto& c : Commands()) h += "  " + c.name + std::string(width - c.name.size(), ' ') + "   " + c.desc + "\n";
  h += "\nRun 'quorvand <command> -h' to see flags for that command.\n";
  return h;
}

struct DispatchCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // "HELP" stands for the help text
};

TEST(CommandEntryTest, DispatchesLikeTheTableSays) {
  const std::string help = expectedHelp();
  const DispatchCase cases[] = {
      {{}, 1, "", help},
      {{"-h"}, 1, "", "unknown command: -h\n\n" + help},
      {{"Monitor"}, 1, "", "unknown command: Monitor\n\n" + help},
      {{"version"}, 0, "26.10.1\n", ""},
      {{"version", "extra"}, 0, "26.10.1\n", ""},
      {{"help"}, 0, "", help},
      {{"help", "x"}, 0, "", help},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(CommandEntryTest, HelpPadsNamesToTheLongest) {
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.name.size());
  auto r = testsupport::Run({Binary(), "help"});
  EXPECT_NE(r.err.find("  version" + std::string(width - 7, ' ') + "   Print the release version\n"),
            std::string::npos)
      << r.err;
}

TEST(CommandEntryTest, FindIsExactAndCaseSensitive) {
  EXPECT_NE(Find("version"), nullptr);
  EXPECT_EQ(Find("Version"), nullptr);
  EXPECT_EQ(Find("versio"), nullptr);
}

}}  // namespace
}  // namespace quorvand::cmd
