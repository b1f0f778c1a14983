/*
 * Loads small INI texts with one [input.script::<name>] section and compares the first reported
 * problem, or the finished section, with what is expected. Three tables of cases share one
 * parameterised body; a case holds a test name, the text and the expected message, with nullptr
 * for a text that must be accepted. The tests after them also hand Check a Configuration, so that
 * they can look at the lists and defaults filled in during the load. The last ones call cleanPath,
 * cleanAbsolute and numbered directly, without any INI text.
 */
#include "configuration/scripts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "configuration/checks_testutil.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::Check;
using testing::LogCapture;

using Case = testing::CheckCase;

// Holds no state; it exists so that the three tables below can be bound to the same test body.
// Their prefixes keep the test names apart, as in Paths/ScriptChecks.ReportsTheFirstProblem/Valid.
class ScriptChecks : public ::testing::TestWithParam<Case> {};

// Only one message is compared per case, so a text with two faults also fixes the order of the
// checks. WhitelistBeforeMetricsOutput depends on this: both of its keys need the prometheus
// format, and whitelist has to be the one reported.
TEST_P(ScriptChecks, ReportsTheFirstProblem) {
  testing::ExpectFirstProblem(GetParam());
}

// A valid section that each case changes by adding a key or two.
const std::string kU = "[input.script::u]\ncommand = /usr/bin/uptime\ninterval = 1m\n";

// The two disabled cases have faults that an enabled section would be refused for, a missing name
// and a relative command, and must still load. The unclean paths are refused rather than silently
// corrected, and the message offers the clean form. The lambda makes the case name part of the
// test name, so names must be unique within a table and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, ScriptChecks,
    ::testing::Values(
        Case{"Valid", kU, nullptr},
        Case{"NoName", "[input.script::]\ncommand = /usr/bin/uptime\ninterval = 1m\n",
             "[input.script::] needs a name, as in [input.script::uptime]"},
        Case{"NoNameButDisabled", "[input.script::]\ndisabled = true\n", nullptr},
        Case{"NoCommand", "[input.script::u]\ninterval = 1m\n",
             "[input.script::u] needs a command, the executable's absolute path"},
        Case{"CommandNotClean", "[input.script::u]\ncommand = /usr/bin/../bin/uptime\ninterval = 1m\n",
             "[input.script::u] command = /usr/bin/../bin/uptime: must be written without . or .. or repeated or "
             "trailing /, as /usr/bin/uptime"},
        Case{"CommandRelative", "[input.script::u]\ncommand = uptime\ninterval = 1m\n",
             "[input.script::u] command = uptime: must be an absolute path"},
        Case{"CommandRepeatedSlash", "[input.script::u]\ncommand = /usr//bin/uptime\ninterval = 1m\n",
             "[input.script::u] command = /usr//bin/uptime: must be written without . or .. or repeated or "
             "trailing /, as /usr/bin/uptime"},
        Case{"DisabledIsNotChecked", "[input.script::u]\ndisabled = true\ncommand = uptime\n", nullptr},
        Case{"RootRelative", kU + "root = srv/chroot\n",
             "[input.script::u] root = srv/chroot: must be an absolute path"},
        Case{"RootTrailingSlash", kU + "root = /srv/chroot/\n",
             "[input.script::u] root = /srv/chroot/: must be written without . or .. or repeated or trailing /, as "
             "/srv/chroot"},
        Case{"WorkingDirectoryDot", kU + "workingDirectory = /tmp/.\n",
             "[input.script::u] workingDirectory = /tmp/.: must be written without . or .. or repeated or trailing "
             "/, as /tmp"}),
    [](const auto& info) { return std::string(info.param.name); });

// Key numbers must fit 32 bits: 4294967295 is accepted and 4294967296 is not. Duplicates are found
// by value, so 1 and 01 collide, and this happens before empty values are dropped, as the case
// with an empty arg.1 shows. The message names the keys in text order, 01 before 1, although the
// file has them the other way round. kU ends with a newline, so an added key starts its own line
// in the same section.
INSTANTIATE_TEST_SUITE_P(
    NumberedKeys, ScriptChecks,
    ::testing::Values(
        Case{"ArgNotANumber", kU + "arg.x = -a\n", "[input.script::u] arg.x: the key after arg. must be a number"},
        Case{"ArgSigned", kU + "arg.+1 = -a\n", "[input.script::u] arg.+1: the key after arg. must be a number"},
        Case{"ArgBeyond32Bits", kU + "arg.4294967296 = -a\n",
             "[input.script::u] arg.4294967296: the key after arg. must be a number"},
        Case{"ArgLargest32Bits", kU + "arg.4294967295 = -a\n", nullptr},
        Case{"ArgSameNumber", kU + "arg.1 = -a\narg.01 = -b\n",
             "[input.script::u] arg.01 and arg.1 are the same number"},
        Case{"ArgSameNumberEvenWhenEmpty", kU + "arg.1 =\narg.001 = -b\n",
             "[input.script::u] arg.001 and arg.1 are the same number"},
        Case{"EnvWithoutEquals", kU + "env.1 = LANG\n",
             "[input.script::u] env.1: expected NAME=value, the name letters, digits and _, not starting with a digit"},
        Case{"EnvNameStartsWithDigit", kU + "env.1 = 1X=y\n",
             "[input.script::u] env.1: expected NAME=value, the name letters, digits and _, not starting with a digit"},
        Case{"EnvEmptyName", kU + "env.1 = =y\n",
             "[input.script::u] env.1: expected NAME=value, the name letters, digits and _, not starting with a digit"},
        Case{"EnvReserved", kU + "env.1 = QUORVAND_SCRIPT_NAME=x\n",
             "[input.script::u] env.1 sets QUORVAND_SCRIPT_NAME: quorvand sets the QUORVAND_SCRIPT_* variables itself"},
        Case{"EnvNotANumber", kU + "env.a = A=b\n", "[input.script::u] env.a: the key after env. must be a number"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing interval counts as 0s and fails the same minimum as 500ms. The format is lowercased
// before it is checked, hence xml in the message for XML. Sections without a format are treated as
// event, so the keys for lines or prometheus are refused there; includeHelp = false passes because
// it equals the unset value. The size limit is inclusive: 64MiB is 64 * 1024 * 1024 = 67108864
// bytes, and 67108865 is refused.
INSTANTIATE_TEST_SUITE_P(
    TimesAndFormats, ScriptChecks,
    ::testing::Values(
        Case{"IntervalHalfSecond", "[input.script::u]\ncommand = /usr/bin/uptime\ninterval = 500ms\n",
             "[input.script::u] interval = 500ms: at least 1s"},
        Case{"IntervalOneSecond", "[input.script::u]\ncommand = /usr/bin/uptime\ninterval = 1s\n", nullptr},
        Case{"IntervalMissing", "[input.script::u]\ncommand = /usr/bin/uptime\n",
             "[input.script::u] interval = 0s: at least 1s"},
        Case{"StartDelayNegative", kU + "startDelay = -1s\n", "[input.script::u] startDelay = -1s: cannot be negative"},
        Case{"TimeoutNegative", kU + "timeout = -2s\n", "[input.script::u] timeout = -2s: must be positive"},
        Case{"FormatUnknown", kU + "format = XML\n",
             "[input.script::u] format = xml: event (all of the output is one event), lines (one event per line) or "
             "prometheus (a Prometheus text exposition)"},
        Case{"FormatPrometheusAnyCase", kU + "format = Prometheus\nindexType = both\nmetricsIndex = metrics\n",
             nullptr},
        Case{"EventPatternNeedsLines", kU + "eventPattern = ^\\S\n",
             "[input.script::u] eventPattern joins lines, and needs format = lines"},
        Case{"EventPatternWithLines", kU + "format = lines\neventPattern = ^\\S\n", nullptr},
        Case{"IncludeHelpNeedsPrometheus", kU + "format = lines\nincludeHelp = true\n",
             "[input.script::u] includeHelp reads Prometheus samples, and needs format = prometheus"},
        Case{"WhitelistNeedsPrometheus", kU + "whitelist.name = ^up$\n",
             "[input.script::u] whitelist reads Prometheus samples, and needs format = prometheus"},
        Case{"BlacklistNeedsPrometheus", kU + "blacklist.name = ^go_\n",
             "[input.script::u] blacklist reads Prometheus samples, and needs format = prometheus"},
        Case{"WhitelistBeforeMetricsOutput", kU + "metricsOutput = splunk\nwhitelist.name = x\n",
             "[input.script::u] whitelist reads Prometheus samples, and needs format = prometheus"},
        Case{"IndexTypeNeedsPrometheus", kU + "indexType = metrics\n",
             "[input.script::u] indexType reads Prometheus samples, and needs format = prometheus"},
        Case{"MetricsIndexNeedsPrometheus", kU + "metricsIndex = m\n",
             "[input.script::u] metricsIndex reads Prometheus samples, and needs format = prometheus"},
        Case{"MetricsOutputNeedsPrometheus", kU + "metricsOutput = splunk\n",
             "[input.script::u] metricsOutput reads Prometheus samples, and needs format = prometheus"},
        Case{"IncludeHelpFalse", kU + "includeHelp = false\n", nullptr},
        Case{"UserName", kU + "user = nobody\n", nullptr},
        Case{"UserAndGroupIds", kU + "user = 65534:65534\n", nullptr},
        Case{"UserEmptyBeforeColon", kU + "user = :staff\n",
             "[input.script::u] user = :staff: a user name or uid, optionally followed by :group or :gid"},
        Case{"UserBareColon", kU + "user = nobody:\n",
             "[input.script::u] user = nobody:: a user name or uid, optionally followed by :group or :gid"},
        Case{"MaxOutputSize64MiB", kU + "maxOutputSize = 64MiB\n", nullptr},
        Case{"MaxOutputSizeOneByteMore", kU + "maxOutputSize = 67108865\n",
             "[input.script::u] maxOutputSize = 67108865: at most 67108864 (64MB)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The family is a map with text keys, where "10" sorts before "2", so this order only comes out if
// the keys are compared as numbers. The empty arg.3 leaves no gap or empty string between -b and
// -z.
TEST(InputScriptTest, ArgumentsFollowTheirNumbersAndEmptyOnesAreLeftOut) {
  Configuration c;
  ASSERT_EQ(Check("[input.script::u]\ncommand = /bin/ls\ninterval = 1m\narg.2 = -b\narg.1 = -a\narg.3 =\n"
                  "arg.10 = -z\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputScripts.at("u")->ArgList, (std::vector<std::string>{"-a", "-b", "-z"}));
}

// Later means the higher number, not the later line: env.2 is written last but ranks before env.3,
// and it replaces the LANG of env.1.
TEST(InputScriptTest, LaterEnvEntryOfTheSameNameWinsWithANotice) {
  // Must exist before Check runs, because the notice is logged during the load.
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.script::u]\ncommand = /bin/env\ninterval = 1m\nenv.1 = LANG=C\nenv.3 = TZ=UTC\n"
                  "env.2 = LANG=de\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputScripts.at("u")->EnvList, (std::vector<std::string>{"LANG=de", "TZ=UTC"}));
  EXPECT_EQ(logs.Count("[input.script::u] sets LANG twice in env; the later value, env.2, is used"), 1);
}

// Only the first = separates name and value, so OPTS gets a=b. EMPTY= is kept because the entry
// text itself is not empty, unlike a key with nothing after its own equals sign, which is dropped.
TEST(InputScriptTest, EnvValueMayHoldFurtherEquals) {
  Configuration c;
  ASSERT_EQ(Check("[input.script::u]\ncommand = /bin/env\ninterval = 1m\nenv.1 = OPTS=a=b\nenv.2 = EMPTY=\n", &c),
            std::nullopt);
  EXPECT_EQ(c.InputScripts.at("u")->EnvList, (std::vector<std::string>{"OPTS=a=b", "EMPTY="}));
}

// Sets only the two keys an enabled section cannot do without, so the other values seen here are
// defaults. Type is taken from the section name and Source from the command.
TEST(InputScriptTest, DefaultsAreFilled) {
  Configuration c;
  ASSERT_EQ(Check("[input.script::uptime]\ncommand = /usr/bin/uptime\ninterval = 1m\n", &c), std::nullopt);
  const auto& s = *c.InputScripts.at("uptime");
  EXPECT_EQ(s.Timeout, 60s);
  EXPECT_EQ(s.Format, "event");
  EXPECT_EQ(s.WorkingDirectory, "/");
  // 1024 * 1024 bytes, that is 1 MiB.
  EXPECT_EQ(s.MaxOutputSize, 1048576u);
  EXPECT_EQ(s.Type, "uptime");
  EXPECT_EQ(s.Source, "/usr/bin/uptime");
  EXPECT_EQ(s.Output, "devnull");
  EXPECT_TRUE(s.ArgList.empty());
  EXPECT_TRUE(s.EnvList.empty());
}

// Each value set here differs from the default it would otherwise get, so a default that overwrote
// it would show. Two are normalised on the way: LINES becomes lines, and 1kb is read as 1024
// bytes.
TEST(InputScriptTest, ConfiguredValuesStay) {
  Configuration c;
  ASSERT_EQ(Check("[input.script::u]\ncommand = /usr/bin/uptime\ninterval = 1m\ntimeout = 5s\nformat = LINES\n"
                  "workingDirectory = /tmp\nmaxOutputSize = 1kb\ntype = t\nsource = s\noutput = splunk\n",
                  &c),
            std::nullopt);
  const auto& s = *c.InputScripts.at("u");
  EXPECT_EQ(s.Timeout, 5s);
  EXPECT_EQ(s.Format, "lines");
  EXPECT_EQ(s.WorkingDirectory, "/tmp");
  EXPECT_EQ(s.MaxOutputSize, 1024u);
  EXPECT_EQ(s.Type, "t");
  EXPECT_EQ(s.Source, "s");
  EXPECT_EQ(s.Output, "splunk");
}

// The section has no command or interval and still loads. Its arg.1 is not turned into an ArgList
// entry, and Timeout and Format keep their unset values instead of 60s and event.
TEST(InputScriptTest, DisabledSectionIsLeftAsWritten) {
  Configuration c;
  ASSERT_EQ(Check("[input.script::u]\ndisabled = true\narg.1 = x\n", &c), std::nullopt);
  const auto& s = *c.InputScripts.at("u");
  EXPECT_TRUE(s.ArgList.empty());
  EXPECT_EQ(s.Timeout, 0s);
  EXPECT_EQ(s.Format, "");
  EXPECT_EQ(s.Output, "devnull");  // every present input gets the default output
}

// The work is done on the text alone, so the paths need not exist. A .. at the root has nothing to
// remove and vanishes, which turns /a/b/../../.. into /. In a relative path it has to stay: in
// a/../../b the first .. cancels a, the second is kept, and the result is ../b. When nothing is
// left of a relative path the result is a single dot.
TEST(CleanPathTest, CleansLexically) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/usr/bin/../bin/uptime", "/usr/bin/uptime"},
               {"/usr//bin/", "/usr/bin"},
               {"/", "/"},
               {"//", "/"},
               {"/..", "/"},
               {"/a/./b/.", "/a/b"},
               {"/a/b/../../..", "/"},
               {"a/../../b", "../b"},
               {"", "."},
               {"./", "."}};
  // EXPECT lets the loop go on after a mismatch, and the streamed input tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// The root is accepted although it ends in a slash, since that is its clean form. An empty path is
// reported as not absolute, not as unclean.
TEST(CleanAbsoluteTest, AcceptsOnlyAbsoluteCleanPaths) {
  EXPECT_TRUE(cleanAbsolute("/usr/bin/uptime").has_value());
  EXPECT_TRUE(cleanAbsolute("/").has_value());
  EXPECT_EQ(cleanAbsolute("").error().Message(), "must be an absolute path");
  EXPECT_EQ(cleanAbsolute("bin/x").error().Message(), "must be an absolute path");
  EXPECT_EQ(cleanAbsolute("/bin/").error().Message(),
            "must be written without . or .. or repeated or trailing /, as /bin");
}

// The map hands over its keys as 1, 10, 2, 3; the result must be 1, 2, 10, with 3 gone because its
// value is empty.
TEST(NumberedTest, SortsByNumberThenKeyAndDropsEmptyValues) {
  auto r = numbered("[x]", {{"10", "c"}, {"2", "b"}, {"1", "a"}, {"3", ""}}, "arg");
  ASSERT_TRUE(r.has_value());
  // Asserted rather than expected, because the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].n, 1u);
  EXPECT_EQ((*r)[0].value, "a");
  EXPECT_EQ((*r)[1].key, "2");
  EXPECT_EQ((*r)[2].key, "10");
}

// An empty key is refused like any other text that is not a number, even though nothing follows
// the dot in the message. The label appears in front exactly as passed.
TEST(NumberedTest, EmptyKeyIsNotANumber) {
  auto r = numbered("[x]", {{"", "a"}}, "arg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "[x] arg.: the key after arg. must be a number");
}

}}  // namespace
}  // namespace quorvand::configuration
