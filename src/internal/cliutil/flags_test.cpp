/*
 * Checks the flag sets by parsing short argument lists and comparing values, remaining arguments
 * and printed text. Nearly all sets use kContinueOnError, since the other mode would end the test
 * process. Where output matters, a Capture stands in for stderr and is declared before the set
 * that writes to it, so the file is still open while the set exists.
 */
#include "internal/cliutil/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "core/log/log_testutil.h"

namespace quorvand::internal::cliutil {
namespace { inline namespace QUORVAND_UNITY_ID {

// Captures what a flag set writes.
class Capture {
 public:
  // An unnamed temporary file, which the system removes once it is closed.
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string text() { return core::log::testing::ReadAll(f_); }

 private:
  std::FILE* f_;
};

TEST(FlagSetTest, ParsesBothHyphenFormsAndBothValueForms) {
  FlagSet fs("t", ErrorHandling::kContinueOnError);
  auto* a = fs.String("a", "", "");
  auto* b = fs.String("b", "", "");
  auto* v = fs.Bool("v", false, "");
  auto* n = fs.Int("n", 0, "");
  // Covers "=" and next-argument values, one and two hyphens, and a switch without a value. "rest"
  // ends the flags, so the second "-a" stays an argument and a keeps "1".
  ASSERT_TRUE(fs.Parse({"-a=1", "--b", "two", "--v", "-n", "0x10", "rest", "-a=ignored"}));
  EXPECT_EQ(*a, "1");
  EXPECT_EQ(*b, "two");
  EXPECT_TRUE(*v);
  EXPECT_EQ(*n, 16);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-a=ignored"}));
  EXPECT_TRUE(fs.Changed("a"));
}

TEST(FlagSetTest, DoubleDashEndsFlags) {
  FlagSet fs("t", ErrorHandling::kContinueOnError);
  fs.Bool("v", false, "");
  // The "--" itself is dropped, and "-v" after it is left as an argument.
  ASSERT_TRUE(fs.Parse({"--", "-v"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-v"}));
}

TEST(FlagSetTest, BoolTakesValueOnlyAfterEquals) {
  FlagSet fs("t", ErrorHandling::kContinueOnError);
  auto* v = fs.Bool("v", true, "");
  // The bare "false" is not taken as the switch's value; it is the first argument that is not a
  // flag and ends parsing.
  ASSERT_TRUE(fs.Parse({"-v=false", "false"}));
  EXPECT_FALSE(*v);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"false"}));
}

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagSetTest, BadFlagsReportAndPrintUsage) {
  // "-s" stands last, so there is no argument left to take as its value. "ten" and "maybe" reach
  // the setters and are refused there.
  const BadCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
  };
  for (const auto& c : cases) {
    Capture cap;
    FlagSet fs("t", ErrorHandling::kContinueOnError);
    fs.SetOutput(cap.file());
    fs.String("s", "", "");
    fs.Int("n", 0, "");
    fs.Bool("v", false, "");
    // Usage goes to the same file as the message, so the comparison below also checks their order.
    fs.SetUsage([&] { std::fputs("USAGE\n", cap.file()); });
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(cap.text(), c.message + "\nUSAGE\n");
  }
}

TEST(FlagSetTest, HelpFlagsReturnErrHelpUnlessDefined) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Capture cap;
    FlagSet fs("t", ErrorHandling::kContinueOnError);
    fs.SetOutput(cap.file());
    // No usage is installed, so the default listing is printed to the capture before ErrHelp comes
    // back.
    auto r = fs.Parse({h});
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrHelp));
  }
  // Once h is defined, "-h" is an ordinary switch and parsing succeeds.
  FlagSet fs("t", ErrorHandling::kContinueOnError);
  auto* h = fs.Bool("h", false, "");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSetTest, StdUsageListsFlagsInNameOrder) {
  Capture cap;
  FlagSet fs("monitor", ErrorHandling::kContinueOnError);
  fs.SetOutput(cap.file());
  // Defined out of order on purpose: the listing must come out sorted by name.
  fs.String("zeta", "", "Last one");
  fs.String("alpha", "x", "First one");
  fs.Bool("b", false, "A switch");
  fs.SetUsage(StdUsage(fs, "monitor", "Start the quorvand daemon"));
  ASSERT_FALSE(fs.Parse({"-h"}));
  // "  -b" is four characters, so its text follows on the same line; the longer entries put theirs
  // on the next. Empty and false defaults are not shown.
  EXPECT_EQ(cap.text(),
            "Usage: quorvand monitor [flags]\n"
            "  Start the quorvand daemon\n"
            "\n"
            "Flags:\n"
            "  -alpha string\n"
            "    \tFirst one (default \"x\")\n"
            "  -b\tA switch\n"
            "  -zeta string\n"
            "    \tLast one\n");
}

TEST(FlagSetTest, StdUsageWithoutFlagsHasNoFlagsSection) {
  Capture cap;
  FlagSet fs("log-reader", ErrorHandling::kContinueOnError);
  fs.SetOutput(cap.file());
  fs.SetUsage(StdUsage(fs, "log-reader", "Helper"));
  // With no flags defined, "--help" is still recognised and the "Flags:" heading is left out.
  ASSERT_FALSE(fs.Parse({"--help"}));
  EXPECT_EQ(cap.text(), "Usage: quorvand log-reader [flags]\n  Helper\n");
}

TEST(FlagSetTest, CommonFlagsTakeDefaultsFromEnvironmentAndCommandLineWins) {
  // Set before RegisterCommon, which reads the environment at that moment; a later change would
  // not reach the defaults.
  setenv("QUORVAND_LOG_LEVEL", "debug", 1);
  setenv("QUORVAND_CONF", "/etc/q", 1);
  unsetenv("QUORVAND_ENVIRONMENT");
  FlagSet fs("monitor", ErrorHandling::kContinueOnError);
  auto common = RegisterCommon(fs);
  // The log level is in both places and the command line wins, while the configuration path keeps
  // its environment default.
  ASSERT_TRUE(fs.Parse({"-log-level", "info"}));
  EXPECT_EQ(*common.LogLevel, "info");
  EXPECT_EQ(*common.ConfFile, "/etc/q");
  EXPECT_EQ(*common.Environment, "");
  // The environment belongs to the whole process, so the variables are removed lest later tests
  // pick them up.
  unsetenv("QUORVAND_LOG_LEVEL");
  unsetenv("QUORVAND_CONF");
}

}}  // namespace
}  // namespace quorvand::internal::cliutil
