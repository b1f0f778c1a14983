/*
 * Feeds small INI texts through the configuration checks and looks at the outcome: the first
 * problem reported, the values left in the section records, or the notices logged. A parameterized
 * table covers the accepted and rejected limits and intervals, and the separate tests cover
 * defaults, writer fields and key decoding. Tests that count notices create their LogCapture
 * before running the check, so that it is in place when the notices are logged.
 */
#include "configuration/input_files.h"

#include <gtest/gtest.h>

#include <chrono>

#include "configuration/checks_testutil.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::Check;
using testing::LogCapture;

using Case = testing::CheckCase;

class LogFileInputChecks : public ::testing::TestWithParam<Case> {};

// The expected text is the whole message, so rewording an error in the configuration code means
// updating the table too.
TEST_P(LogFileInputChecks, ReportsTheFirstProblem) {
  testing::ExpectFirstProblem(GetParam());
}

// Each case holds a test name, the INI text and the expected message, with nullptr where the text
// should pass. Limits are tried on both sides of their edges, -1 against -2 and 100 against 101.
// The cases with disabled = true show that limits are checked regardless, while intervals are
// skipped. WalkingNegative makes both intervals negative to pin down which one is reported first.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFileInputChecks,
    ::testing::Values(
        Case{"MaxFilesPerContainerNegativeEvenWhenDisabled",
             "[input.files]\ndisabled = true\nmaxFilesPerContainer = -1\n",
             "[input.files] maxFilesPerContainer = -1: must be 0 (the default) or positive"},
        Case{"FreeSpaceMinusOne", "[input.files]\nretainedLogsMinFreeSpacePercent = -1\n", nullptr},
        Case{"FreeSpaceHundred", "[input.files]\nretainedLogsMinFreeSpacePercent = 100\n", nullptr},
        Case{"FreeSpaceBelowMinusOne", "[input.files]\nretainedLogsMinFreeSpacePercent = -2\n",
             "[input.files] retainedLogsMinFreeSpacePercent = -2: a percentage, 0 for the default (20 on Kubernetes, "
             "10 on Docker), or -1 to never let a retained log go for space"},
        Case{"FreeSpaceAboveHundredEvenWhenDisabled",
             "[input.files]\ndisabled = true\nretainedLogsMinFreeSpacePercent = 101\n",
             "[input.files] retainedLogsMinFreeSpacePercent = 101: a percentage, 0 for the default (20 on Kubernetes, "
             "10 on Docker), or -1 to never let a retained log go for space"},
        Case{"WalkingNegative", "[input.files]\nwalkingInterval = -1s\npollingInterval = -1s\n",
             "input.files should have a positive walking interval"},
        Case{"PollingNegative", "[input.files]\npollingInterval = -1ms\n",
             "input.files should have a positive polling interval"},
        Case{"DisabledIntervalsUnchecked", "[input.files]\ndisabled = true\npollingInterval = -1ms\n", nullptr},
        Case{"NamedWalkingNegative", "[input.files::syslog]\nwalkingInterval = -5s\n",
             "input.files::syslog should have a positive walking interval"},
        Case{"NamedPollingNegative", "[input.files::syslog]\npollingInterval = -5s\n",
             "input.files::syslog should have a positive polling interval"},
        Case{"NamedDisabledUnchecked", "[input.files::syslog]\ndisabled = true\npollingInterval = -5s\n", nullptr},
        // The pipe keys are checked before the intervals.
        Case{"PipeKeysBeforeIntervals", "[input.files]\nwalkingInterval = -1s\nrepeatMaxCount = 1\n",
             "[input.files] repeatMaxCount = 1: must be 0 (the default) or at least 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// The section sets nothing but a path, so the values below are all defaults. 268435456 is 256 *
// 1024 * 1024 bytes.
TEST(InputContainerFilesTest, EnabledSectionGetsIntervalAndCompressedDefaults) {
  Configuration c;
  ASSERT_EQ(Check("[input.files]\npath = /var/log/containers\n", &c), std::nullopt);
  const auto& f = *c.InputContainerFiles;
  EXPECT_EQ(f.PollingInterval, 250ms);
  EXPECT_EQ(f.WalkingInterval, 5s);
  EXPECT_EQ(f.ReadCompressed, std::optional<bool>(true));
  EXPECT_EQ(f.CompressedInflateBudget, 268435456u);
  EXPECT_EQ(f.Output, "devnull");
}

// The zeros show that the interval step was skipped, while the compressed defaults were applied
// all the same.
TEST(InputContainerFilesTest, DisabledSectionKeepsZeroIntervalsButGetsCompressedDefaults) {
  Configuration c;
  ASSERT_EQ(Check("[input.files]\ndisabled = true\n", &c), std::nullopt);
  const auto& f = *c.InputContainerFiles;
  EXPECT_EQ(f.PollingInterval, 0s);
  EXPECT_EQ(f.WalkingInterval, 0s);
  EXPECT_EQ(f.ReadCompressed, std::optional<bool>(true));
  EXPECT_EQ(f.CompressedInflateBudget, 268435456u);
}

// Each value differs from its default, so a default that overwrote a written key would show up
// here.
TEST(InputContainerFilesTest, ExplicitValuesStay) {
  Configuration c;
  ASSERT_EQ(Check("[input.files]\nreadCompressed = false\ncompressedInflateBudget = 1MB\npollingInterval = 1s\n"
                  "walkingInterval = 10s\nelasticsearch.datastream = logs-x\nsyslog.format = fmt\n",
                  &c),
            std::nullopt);
  const auto& f = *c.InputContainerFiles;
  // An explicit false must not be mistaken for an unset key and turned into true.
  EXPECT_EQ(f.ReadCompressed, std::optional<bool>(false));
  // Sizes use binary units: 1MB is 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(f.CompressedInflateBudget, 1048576u);
  EXPECT_EQ(f.PollingInterval, 1s);
  EXPECT_EQ(f.WalkingInterval, 10s);
  // The two aliases land in the same fields as the keys index and source would.
  EXPECT_EQ(f.Index, "logs-x");
  EXPECT_EQ(f.Source, "fmt");
}

// The same section is checked twice, first with no environment given and then with macos, where
// polling goes from 250 ms to 5 s and walking from 5 s to 30 s.
TEST(InputFilesTest, IntervalDefaultsDependOnTheEnvironment) {
  Configuration linux_, mac;
  ASSERT_EQ(Check("[input.files::syslog]\npath = /var/log\n", &linux_), std::nullopt);
  EXPECT_EQ(linux_.InputFiles.at("syslog")->PollingInterval, 250ms);
  EXPECT_EQ(linux_.InputFiles.at("syslog")->WalkingInterval, 5s);
  ASSERT_EQ(Check("[general]\nenvironment = macos\n[input.files::syslog]\npath = /var/log\n", &mac), std::nullopt);
  EXPECT_EQ(mac.InputFiles.at("syslog")->PollingInterval, 5s);
  EXPECT_EQ(mac.InputFiles.at("syslog")->WalkingInterval, 30s);
}

// Named sections that are disabled are skipped before their defaults are applied, so the interval
// keeps its initial zero.
TEST(InputFilesTest, DisabledSectionKeepsZeroIntervals) {
  Configuration c;
  ASSERT_EQ(Check("[input.files::old]\ndisabled = true\n", &c), std::nullopt);
  EXPECT_EQ(c.InputFiles.at("old")->PollingInterval, 0s);
}

// Of the three items only host survives: msg is a capture group but also the message field, and
// app is no group at all. The notice lists the dropped items in the order they were written.
TEST(InputFilesTest, WriterFieldsThatNameNoCaptureGroupAreDropped) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.files::web]\nextraction = ^(?P<host>\\S+) (?P<msg>.*)$\nextractionMessageField = msg\n"
                  "extractionWriterFields = host, msg, app\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputFiles.at("web")->ExtractionWriterFields, "host");
  EXPECT_EQ(logs.Count("input.files::web: ignoring extractionWriterFields msg, app, which name no field of its "
                       "extraction"),
            1);
  // This suffix belongs only to the case where no item is left.
  EXPECT_EQ(logs.Count("its lines name no writer"), 0);
}

// With msg as the message field and app unknown, nothing is kept, so the key becomes empty and the
// notice gains its suffix. The items are written without a space but logged as "msg, app", because
// the list is joined again for the message.
TEST(InputFilesTest, WriterFieldsAllDroppedLeaveTheKeyEmpty) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.files::web]\nextraction = ^(?P<host>\\S+) (?P<msg>.*)$\nextractionMessageField = msg\n"
                  "extractionWriterFields = msg,app\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputFiles.at("web")->ExtractionWriterFields, "");
  EXPECT_EQ(logs.Count("input.files::web: ignoring extractionWriterFields msg, app, which name no field of its "
                       "extraction; its lines name no writer"),
            1);
}

// The odd spacing and trailing comma are deliberate. They must yield just host and app, with no
// empty third item, since an empty item would match no group and cause a rewrite to "host, app".
TEST(InputFilesTest, WriterFieldsThatAllNameGroupsAreLeftAsWritten) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.files::web]\nextraction = (?P<host>\\S+) (?P<app>\\S+)\n"
                  "extractionWriterFields = host ,app,\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputFiles.at("web")->ExtractionWriterFields, "host ,app,");
  EXPECT_EQ(logs.Count("extractionWriterFields"), 0);
}

// Turning notices off silences the log only; the value is still changed. With no extraction there
// are no groups, so even a plausible name such as host is dropped.
TEST(InputFilesTest, WriterFieldsWithoutExtractionAreAllDroppedSilentlyWithoutNotices) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.files::web]\nextractionWriterFields = host\n", &c, /*printNotices=*/false), std::nullopt);
  EXPECT_EQ(c.InputFiles.at("web")->ExtractionWriterFields, "");
  EXPECT_EQ(logs.Count("extractionWriterFields"), 0);
}

// The pattern has two groups but neither has a name, so referring to one by its number, 1, does
// not count as naming it.
TEST(InputFilesTest, WriterFieldsNeedNamedGroups) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[input.files::web]\nextraction = ^(\\S+) (.*)$\nextractionWriterFields = 1\n", &c), std::nullopt);
  EXPECT_EQ(c.InputFiles.at("web")->ExtractionWriterFields, "");
  EXPECT_EQ(logs.Count("ignoring extractionWriterFields 1, which name no field of its extraction; its lines name no "
                       "writer"),
            1);
}

// Looks at the decoded record through Decode, without the Check call the other tests use. The
// mixed-case section App is found under app, and the key Path fills the same field as path would.
TEST(InputFilesTest, KeysAreDecodedWithTheirTypes) {
  auto c = testing::Decode(
      "[general]\n[input.files::App]\nPath = /var/log\nglob = *.log\nrecursive = true\n"
      "timestampLocation = UTC\nwhitelist = ERROR\nwhitelist.level = warn\nblacklist.level =\n"
      "thruputExempt.ns = kube-.*\nextractionMessageField = \n");
  // Stops the test on a decoding error, since the lines below dereference the result.
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const auto& f = *c->InputFiles.at("app");
  EXPECT_EQ(f.Path, "/var/log");
  EXPECT_EQ(f.Glob, "*.log");
  EXPECT_TRUE(f.Recursive);
  EXPECT_NE(f.TimestampLocation, nullptr);
  EXPECT_NE(f.Whitelist, nullptr);
  // The plain whitelist key fills the single pattern, and whitelist.level goes into the map, so
  // the map holds one entry rather than two.
  EXPECT_EQ(f.Whitelists.size(), 1u);
  EXPECT_TRUE(f.Blacklists.empty());  // an empty pattern adds no entry
  EXPECT_EQ(f.ThruputExempts.size(), 1u);
  // An empty value leaves the optional unset, so no writer field can be taken for the message
  // field.
  EXPECT_FALSE(f.ExtractionMessageField.has_value());
}

// One key fills two fields: the starting point and the age limit both become 1h.
TEST(InputJournaldTest, StartFromRelSetsTheStartAndTooOldEvents) {
  Configuration c;
  ASSERT_EQ(Check("[input.journald]\nstartFromRel = 1h\n", &c), std::nullopt);
  EXPECT_EQ(c.InputJournald->StartFromRel, 1h);
  EXPECT_EQ(c.InputJournald->TooOldEvents, std::optional<Duration>(1h));
}

// The 5m written first gives way to the 1h from startFromRel.
TEST(InputJournaldTest, StartFromRelWinsOverTooOldEvents) {
  Configuration c;
  ASSERT_EQ(Check("[input.journald]\ntooOldEvents = 5m\nstartFromRel = 1h\n", &c), std::nullopt);
  EXPECT_EQ(c.InputJournald->TooOldEvents, std::optional<Duration>(1h));
}

// The output default does not depend on the section being enabled.
TEST(InputJournaldTest, DisabledSectionStillGetsTheDefaultOutput) {
  Configuration c;
  ASSERT_EQ(Check("[input.journald]\ndisabled = true\n", &c), std::nullopt);
  EXPECT_EQ(c.InputJournald->Output, "devnull");
}

TEST(InputApplicationLogsTest, KeysAreDecoded) {
  Configuration c;
  ASSERT_EQ(Check("[input.app_logs]\nroot = /rootfs/var/lib/kubelet/\nmaxHoldAfterClose = 0s\n"
                  "ignoreCSIMountFolderForDiscovery = true\neventPatternMaxSize = 1MB\n",
                  &c),
            std::nullopt);
  const auto& a = *c.InputApplicationLogs;
  EXPECT_EQ(a.Root, "/rootfs/var/lib/kubelet/");
  // A written 0s is kept as a set value, distinct from a key that was left out.
  EXPECT_EQ(a.MaxHoldAfterClose, std::optional<Duration>(0s));
  EXPECT_EQ(a.IgnoreCSIMountFolderForDiscovery, std::optional<bool>(true));
  EXPECT_EQ(a.EventPatternMaxSize, 1048576u);
  EXPECT_EQ(a.Output, "devnull");
}

}}  // namespace
}  // namespace quorvand::configuration
