/*
 * Runs short INI texts through the configuration checks and compares the first problem reported
 * with the expected one. Most of the work is in tables of cases: each holds a test name, the INI
 * text and the expected message, or nullptr when the text must pass, and one parameterized test
 * body handles them all. The separate tests at the end call Check directly, because they look at
 * part of a message or at the Configuration that Check fills in.
 */
#include "configuration/pipes.h"

#include <gtest/gtest.h>

#include "configuration/checks_testutil.h"
#include "core/regexpx/regexpx.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Check;
using testing::LogCapture;

using Case = testing::CheckCase;

// Holds no state. It exists so that several tables can be instantiated against the same test body,
// each under its own prefix.
class PipeChecks : public ::testing::TestWithParam<Case> {};

// Only the first problem is reported, so the text of a case should hold a single mistake unless
// the case is about the order of the checks. A second mistake could hide the one being tested.
TEST_P(PipeChecks, ReportsTheFirstProblem) {
  testing::ExpectFirstProblem(GetParam());
}

// The values sit close to the limits: 10m passes and 10m1s fails, a count of 1 fails while 0 and 2
// pass, and 4KiB is exactly the 4096 bytes required. The cases are spread over named and unnamed
// file inputs, app_logs and journald, so the label at the start of the message is tested for each
// kind of section. The last argument names each test after its case, so names must be unique
// within a table and hold only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    RepeatKeys, PipeChecks,
    ::testing::Values(Case{"SpanTenMinutes", "[input.files::web]\nrepeatMaxSpan = 10m\n", nullptr},
                      Case{"SpanAboveTenMinutes", "[input.files::web]\nrepeatMaxSpan = 10m1s\n",
                           "[input.files::web] repeatMaxSpan = 10m1s: must be 0 (the default, 1m0s) or up to 10m0s"},
                      Case{"SpanNegative", "[input.files]\nrepeatMaxSpan = -1s\n",
                           "[input.files] repeatMaxSpan = -1s: must be 0 (the default, 1m0s) or up to 10m0s"},
                      Case{"KeysNegative", "[input.app_logs]\nrepeatMaxKeys = -1\n",
                           "[input.app_logs] repeatMaxKeys = -1: must be 0 (the default) or positive"},
                      Case{"CountOne", "[input.journald]\nrepeatMaxCount = 1\n",
                           "[input.journald] repeatMaxCount = 1: must be 0 (the default) or at least 2"},
                      Case{"CountNegative", "[input.journald]\nrepeatMaxCount = -3\n",
                           "[input.journald] repeatMaxCount = -3: must be 0 (the default) or at least 2"},
                      Case{"CountTwo", "[input.journald]\nrepeatMaxCount = 2\n", nullptr},
                      Case{"CountZero", "[input.journald]\nrepeatMaxCount = 0\n", nullptr},
                      Case{"BytesTooFew", "[input.journald]\nrepeatMaxBytes = 100\n",
                           "[input.journald] repeatMaxBytes = 100 bytes: must be 0 (the default) or at least 4096"},
                      Case{"Bytes4k", "[input.journald]\nrepeatMaxBytes = 4KiB\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// PatternsBytesTooFew depends on kB meaning 1000 bytes: 64kB is 64000, short of 65536. In the two
// cases on check order, the section visited first holds the mistake of the later check.
// Input.files comes before input.journald, so checking section by section would report
// foldMaxBytes first; the expected repeatMaxCount error shows that one check covers all sections
// before the next begins. NamedSectionsInNameOrder writes b before a and expects a, since the
// sections are visited by name and not in text order.
INSTANTIATE_TEST_SUITE_P(
    FoldAndPatternKeys, PipeChecks,
    ::testing::Values(
        Case{"FoldPerMinuteNegative", "[input.files::a]\nfoldMaxPerMinute = -1\n",
             "[input.files::a] foldMaxPerMinute = -1: must be 0 (the default, 60) or positive"},
        Case{"FoldBytesTooFew", "[input.files::a]\nfoldMaxBytes = 4095\n",
             "[input.files::a] foldMaxBytes = 4095 bytes: must be 0 (the default) or at least 4096"},
        Case{"FoldBytesOfDisabledSection", "[input.app_logs]\ndisabled = true\nfoldMaxBytes = 100\n", nullptr},
        Case{"PatternsInterval59s", "[input.files::a]\npatternsInterval = 59s\n",
             "[input.files::a] patternsInterval = 59s: must be 0 (the default, 15m0s) or 1m0s to 24h0m0s"},
        Case{"PatternsInterval60s", "[input.files::a]\npatternsInterval = 60s\n", nullptr},
        Case{"PatternsInterval24h", "[input.files::a]\npatternsInterval = 24h\n", nullptr},
        Case{"PatternsIntervalAbove24h", "[input.files::a]\npatternsInterval = 24h0m1s\n",
             "[input.files::a] patternsInterval = 24h0m1s: must be 0 (the default, 15m0s) or 1m0s to 24h0m0s"},
        Case{"PatternsTopAbove100", "[input.journald]\npatternsTop = 101\n",
             "[input.journald] patternsTop = 101: must be 0 (the default) or up to 100"},
        Case{"PatternsTopNegative", "[input.journald]\npatternsTop = -1\n",
             "[input.journald] patternsTop = -1: must be 0 (the default) or up to 100"},
        Case{"PatternsBytesTooFew", "[input.journald]\npatternsMaxBytes = 64kB\n",
             "[input.journald] patternsMaxBytes = 64000 bytes: must be 0 (the default) or at least 65536"},
        Case{"PatternsEnabledWithType", "[input.files::web]\npatternsEnabled = true\ntype = app\n", nullptr},
        Case{"PatternsEnabledWithPatternsType", "[input.files::web]\npatternsEnabled = true\npatternsType = r\n",
             nullptr},
        Case{"PatternsEnabledWithoutType", "[input.files::web]\npatternsEnabled = true\n",
             "[input.files::web] patternsType is empty and so is type: a report needs a type of its own"},
        // Every repeat check runs before every fold check, and those before
        // every pattern check, whatever the order of the sections.
        Case{"RepeatChecksBeforeFoldChecks", "[input.files]\nfoldMaxBytes = 1\n[input.journald]\nrepeatMaxCount = 1\n",
             "[input.journald] repeatMaxCount = 1: must be 0 (the default) or at least 2"},
        Case{"FoldChecksBeforePatternChecks",
             "[input.files]\npatternsTop = 500\n[input.journald]\nfoldMaxPerMinute = -1\n",
             "[input.journald] foldMaxPerMinute = -1: must be 0 (the default, 60) or positive"},
        Case{"NamedSectionsInNameOrder", "[input.files::b]\nrepeatMaxKeys = -2\n[input.files::a]\nrepeatMaxKeys = -1\n",
             "[input.files::a] repeatMaxKeys = -1: must be 0 (the default) or positive"}),
    [](const auto& info) { return std::string(info.param.name); });

// JoinWithoutPatternOnLinux sets no environment, so it passes only where environment() yields
// linux or macos. The disabled join uses docker, where an enabled one would need a pattern.
// ExemptionWithEmptySelector has to give a patternRegex, because a missing one is reported before
// the selectors are looked at. DisabledExemption lacks the pattern and has an empty selector too,
// and still passes because neither is examined.
INSTANTIATE_TEST_SUITE_P(
    PipeSections, PipeChecks,
    ::testing::Values(
        Case{"JoinWithoutPatternOnLinux", "[pipe.join]\nmaxSize = 1MB\n", nullptr},
        Case{"JoinWithoutPatternOnKubernetes", "[general]\nenvironment = kubernetes\n[pipe.join]\n",
             "pattern is required for join default rule"},
        Case{"DisabledJoinOnKubernetes", "[general]\nenvironment = docker\n[pipe.join]\ndisabled = true\n", nullptr},
        Case{"JoinRuleWithoutPattern", "[pipe.join::java]\nmatchRegex.source = .*\n",
             "pattern is required for join rule java"},
        Case{"DisabledJoinRule", "[pipe.join::java]\ndisabled = true\n", nullptr},
        Case{"ReplaceRuleWithoutPattern", "[pipe.replace::mask]\nreplace = x\n",
             "pattern is required for replace rule mask"},
        Case{"ReplaceRule", "[pipe.replace::mask]\npatternRegex = \\d+\nreplace = x\n", nullptr},
        Case{"HashRuleHasNoCheck", "[pipe.hash::h]\n", nullptr},
        Case{"ExemptionWithoutPattern", "[pipe.thruput_exempt::audit]\nmatchRegex.namespace = kube-.*\n",
             "patternRegex is required for thruput exemption audit"},
        Case{"ExemptionWithEmptySelector",
             "[pipe.thruput_exempt::audit]\npatternRegex = audit\nmatchRegex.namespace =\n",
             "matchRegex.namespace of thruput exemption audit is empty: an empty selector would select every "
             "workload; remove the key to select every workload on purpose"},
        Case{"Exemption", "[pipe.thruput_exempt::audit]\npatternRegex = audit\nmatchRegex.namespace = ^kube-\n",
             nullptr},
        Case{"DisabledExemption", "[pipe.thruput_exempt::audit]\ndisabled = true\nmatchRegex.namespace =\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// FieldCollidesWithLabel and FieldTwice expect the same wording because labels and fields go into
// one set. The two bad field names stop at different tests: 9lives fails the name expression,
// while __name matches it and is caught by the prefix test. In DisabledIsNotChecked the label x
// would be unknown if the section were checked, so passing shows that finalize's verdict is not
// applied to a disabled section.
INSTANTIATE_TEST_SUITE_P(
    EventCount, PipeChecks,
    ::testing::Values(
        Case{"LabelsTwice", "[pipe.eventcount]\nlabels = index,index\n",
             "[pipe.eventcount] labels: \"index\" listed twice"},
        Case{"UnknownLabel", "[pipe.eventcount]\nlabels = index, pod\n",
             "[pipe.eventcount] labels: unknown label \"pod\" (one of index, sourcetype, source, host, output)"},
        Case{"FieldCollidesWithLabel", "[pipe.eventcount]\nlabels = host\nfields = host\n",
             "[pipe.eventcount] fields: \"host\" is listed twice or collides with a label"},
        Case{"FieldTwice", "[pipe.eventcount]\nfields = team, team\n",
             "[pipe.eventcount] fields: \"team\" is listed twice or collides with a label"},
        Case{"FieldReservedPrefix", "[pipe.eventcount]\nfields = __name\n",
             "[pipe.eventcount] fields: \"__name\" cannot name a metric label (names starting with __ are reserved "
             "by Prometheus)"},
        Case{"FieldNotALabelName", "[pipe.eventcount]\nfields = 9lives\n",
             "[pipe.eventcount] fields: \"9lives\" cannot name a metric label (letters, digits and underscores, not "
             "starting with a digit)"},
        Case{"MaxSeriesNegative", "[pipe.eventcount]\nmaxSeries = -1\n",
             "[pipe.eventcount] maxSeries must not be negative"},
        Case{"DisabledIsNotChecked", "[pipe.eventcount]\ndisabled = true\nlabels = x\n", nullptr},
        Case{"FieldsWithoutLabels", "[pipe.eventcount]\nfields = team, app_name\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes only the prefix of the message, which tells the operator the field and the exemption, and
// leaves the compiler's own words open.
TEST(PipeThruputExemptTest, SelectorThatDoesNotCompileIsRefusedWithTheCompilerError) {
  LogCapture quiet;
  // The unclosed group is not empty, so it gets past the test for empty selectors and reaches the
  // compiler.
  auto err = Check("[pipe.thruput_exempt::audit]\npatternRegex = audit\nmatchRegex.namespace = (kube\n");
  // Must be an ASSERT: it ends the test before the lines below dereference an empty optional.
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->starts_with("matchRegex.namespace of thruput exemption audit: ")) << *err;
  // A message that stopped after the prefix would pass the check above, so the length shows that a
  // cause follows it.
  EXPECT_GT(err->size(), std::string("matchRegex.namespace of thruput exemption audit: ").size());
}

// The selector's compile error reads like that of every other expression
// the configuration holds, so the operator sees one wording for one mistake.
TEST(PipeThruputExemptTest, SelectorCompileErrorIsWordedLikeEveryConfiguredExpression) {
  LogCapture quiet;
  auto err = Check("[pipe.thruput_exempt::audit]\npatternRegex = audit\nmatchRegex.namespace = (kube\n");
  ASSERT_TRUE(err.has_value());
  // Compiles the same text directly to obtain the message to expect. It must stay identical to the
  // selector above, or the two errors would differ.
  auto compiled = core::regexpx::Compile("(kube");
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(*err, "matchRegex.namespace of thruput exemption audit: " + compiled.error().Message());
  // The comparison above would still hold if the wording changed on both sides, so the full text
  // is also written out here.
  EXPECT_EQ(*err, "matchRegex.namespace of thruput exemption audit: error parsing regexp: missing closing ): `(kube`");
}

// Reads the configuration back through the second argument of Check, to show that finalize stores
// the default in the section and does not merely accept an empty one.
TEST(PipeEventCountTest, WithoutLabelsAndFieldsCountsByIndexSourcetypeAndOutput) {
  Configuration c;
  ASSERT_EQ(Check("[pipe.eventcount]\n", &c), std::nullopt);
  EXPECT_EQ(c.PipeEventCount->Labels, "index, sourcetype, output");
  // The stored text has a space after each comma; the split names must not, or they would match no
  // known label.
  EXPECT_EQ(splitList(c.PipeEventCount->Labels), (std::vector<std::string>{"index", "sourcetype", "output"}));
}

// A single field is enough to hold back the default labels, since both lists must be blank for it
// to apply.
TEST(PipeEventCountTest, FieldsAloneKeepLabelsEmpty) {
  Configuration c;
  ASSERT_EQ(Check("[pipe.eventcount]\nfields = team\n", &c), std::nullopt);
  EXPECT_EQ(c.PipeEventCount->Labels, "");
}

// Enabling reports with only a type makes the check work out "app_patterns" for itself. That name
// must not end up in PatternsType, and an interval of zero must not be replaced by the 15 minutes
// the messages mention.
TEST(PipeKeysTest, ChecksLeaveTheRecordUnchanged) {
  Configuration c;
  ASSERT_EQ(Check("[input.files::web]\npatternsEnabled = true\ntype = app\n", &c), std::nullopt);
  EXPECT_EQ(c.InputFiles.at("web")->PatternsType, "");
  EXPECT_EQ(c.InputFiles.at("web")->PatternsInterval, Duration::zero());
}

}}  // namespace
}  // namespace quorvand::configuration
