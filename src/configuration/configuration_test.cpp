/*
 * Tests how INI text becomes a Configuration and how the helpers around it behave. Tests of raw
 * unmarshalling call Decode, while tests of defaults and errors go through Check, which adds a
 * minimal [general] and runs the checks. The last test reads the repository's own configuration
 * file, so an edit there can fail it.
 */
#include "configuration/configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "configuration/checks_testutil.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Check;

// The empty fixture leaves just the [general] keys that Check puts in front. A new section member
// should get a line here, so that a default-created record does not slip in where other code tests
// for null.
TEST(ConfigurationTest, GeneralOnlyLeavesEverySectionAbsent) {
  Configuration c;
  // ASSERT rather than EXPECT, since the lines below mean nothing if the fixture was refused.
  ASSERT_EQ(Check("", &c), std::nullopt);
  ASSERT_NE(c.General, nullptr);
  EXPECT_EQ(c.GeneralDocker, nullptr);
  EXPECT_EQ(c.GeneralCRIO, nullptr);
  EXPECT_EQ(c.GeneralContainerd, nullptr);
  EXPECT_EQ(c.GeneralKubernetes, nullptr);
  EXPECT_EQ(c.InputContainerFiles, nullptr);
  EXPECT_EQ(c.InputApplicationLogs, nullptr);
  EXPECT_TRUE(c.InputFiles.empty());
  EXPECT_EQ(c.InputDocker, nullptr);
  EXPECT_TRUE(c.InputDockerApi.empty());
  EXPECT_EQ(c.InputKubernetesEvents, nullptr);
  EXPECT_TRUE(c.InputKubernetesWatch.empty());
  EXPECT_EQ(c.InputSystem, nullptr);
  EXPECT_EQ(c.InputMount, nullptr);
  EXPECT_EQ(c.InputDiskStats, nullptr);
  EXPECT_EQ(c.InputProc, nullptr);
  EXPECT_EQ(c.InputNetworkStats, nullptr);
  EXPECT_EQ(c.InputNetworkSocketTable, nullptr);
  EXPECT_EQ(c.InputSystemdUnits, nullptr);
  EXPECT_TRUE(c.InputScripts.empty());
  EXPECT_TRUE(c.InputPrometheus.empty());
  EXPECT_EQ(c.InputPrometheusAuto, nullptr);
  EXPECT_EQ(c.InputJournald, nullptr);
  EXPECT_EQ(c.InputQuorvandMetrics, nullptr);
  EXPECT_TRUE(c.Diagnostics.empty());
  EXPECT_TRUE(c.PipeReplacePatterns.empty());
  EXPECT_TRUE(c.PipeHashPatterns.empty());
  EXPECT_EQ(c.PipeJoin, nullptr);
  EXPECT_TRUE(c.PipeJoinPatterns.empty());
  EXPECT_TRUE(c.PipeThruputExempt.empty());
  EXPECT_EQ(c.PipeEventCount, nullptr);
  EXPECT_EQ(c.GeneralMacOS, nullptr);
  EXPECT_EQ(c.InputMacOSStats, nullptr);
  EXPECT_EQ(c.InputMacOSProcesses, nullptr);
  EXPECT_EQ(c.InputMacOSStatus, nullptr);
  EXPECT_EQ(c.InputMacOSEvents, nullptr);
  EXPECT_EQ(c.InputMacOSCrashReports, nullptr);
  EXPECT_EQ(c.InputMacOSConnections, nullptr);
  EXPECT_EQ(c.InputMacOSApps, nullptr);
  EXPECT_EQ(c.InputMacOSLogs, nullptr);
  EXPECT_TRUE(c.InputMacOSLogPacks.empty());
  EXPECT_EQ(c.InputMacOSLogCounts, nullptr);
  EXPECT_EQ(c.OutputSplunk, nullptr);
  EXPECT_TRUE(c.OutputSplunks.empty());
  EXPECT_EQ(c.OutputElasticSearch, nullptr);
  EXPECT_TRUE(c.OutputElasticSearchs.empty());
  EXPECT_EQ(c.OutputSyslog, nullptr);
}

// Uses Decode, so the names come straight from the unmarshaller. "[INPUT.FILES::Syslog]" must land
// under the key "syslog", while "[input.files]" without a name fills InputContainerFiles and adds
// no entry to InputFiles, which is why the size is 1.
TEST(ConfigurationTest, SectionNamesAreCaseFreeAndFamiliesKeyedByLowerCaseName) {
  auto c = testing::Decode(
      "[General]\nEnvironment = linux\n[INPUT.FILES::Syslog]\npath = /var/log\n"
      "[input.files]\npath = /var/log/containers\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->General->Environment, "linux");
  ASSERT_EQ(c->InputFiles.size(), 1u);
  EXPECT_EQ(c->InputFiles.at("syslog")->Path, "/var/log");
  EXPECT_EQ(c->InputContainerFiles->Path, "/var/log/containers");
}

// Decoding accepts an empty name, and the refusal comes later from the script check. RunChecks
// handles input files before scripts, so the unnamed file entry has already passed when the error
// is raised.
TEST(ConfigurationTest, UnnamedFamilyEntryIsKeptButAScriptRefusesIt) {
  Configuration c;
  auto err = Check("[input.script::]\ncommand = /bin/true\ninterval = 1m\n[input.files::]\npath = /x\n", &c);
  EXPECT_EQ(err, "[input.script::] needs a name, as in [input.script::uptime]");
  // Readable despite the error because Check stores the record before it looks at the result of
  // the checks.
  EXPECT_EQ(c.InputScripts.count(""), 1u);
  EXPECT_EQ(c.InputFiles.count(""), 1u);
}

// Repeats [general] to replace the devnull that Check puts in front with splunk, so a section
// showing "splunk" proves that the default was copied. Several sections are disabled to show that
// they are filled as well.
TEST(ConfigurationTest, EveryPresentInputTakesTheDefaultOutput) {
  Configuration c;
  ASSERT_EQ(Check("[general]\ndefaultOutput = splunk\n[output.splunk]\nurl = https://hec:8088\ntoken = t\n"
                  "[input.files]\n[input.app_logs]\ndisabled = true\n[input.files::a]\noutput = devnull\n"
                  "[input.docker_events]\n[input.docker_api::x]\ninterval = 1m\n[input.kubernetes_events]\n"
                  "[input.kubernetes_watch::w]\n[input.system_stats]\n[input.mount_stats]\n[input.disk_stats]\n"
                  "[input.proc_stats]\ndisabled = true\n[input.net_stats]\ndisabled = true\n"
                  "[input.net_socket_table]\ndisabled = true\n[input.systemd_units]\ndisabled = true\n"
                  "[input.script::s]\ndisabled = true\n[input.prometheus::p]\n[input.prometheus_auto]\n"
                  "[input.journald]\n[input.quorvand_metrics]\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputContainerFiles->Output, "splunk");
  EXPECT_EQ(c.InputApplicationLogs->Output, "splunk");
  // This entry names its own output, which the default must not overwrite.
  EXPECT_EQ(c.InputFiles.at("a")->Output, "devnull");
  EXPECT_EQ(c.InputDocker->Output, "splunk");
  EXPECT_EQ(c.InputDockerApi.at("x")->Output, "splunk");
  EXPECT_EQ(c.InputKubernetesEvents->Output, "splunk");
  EXPECT_EQ(c.InputKubernetesWatch.at("w")->Output, "splunk");
  EXPECT_EQ(c.InputSystem->Output, "splunk");
  EXPECT_EQ(c.InputSystem->OutputHost, "");  // only `output` takes the default
  EXPECT_EQ(c.InputMount->Output, "splunk");
  EXPECT_EQ(c.InputDiskStats->Output, "splunk");
  EXPECT_EQ(c.InputProc->Output, "splunk");
  EXPECT_EQ(c.InputNetworkStats->Output, "splunk");
  EXPECT_EQ(c.InputNetworkSocketTable->Output, "splunk");
  EXPECT_EQ(c.InputSystemdUnits->Output, "splunk");
  EXPECT_EQ(c.InputScripts.at("s")->Output, "splunk");
  EXPECT_EQ(c.InputPrometheus.at("p")->Output, "splunk");
  EXPECT_EQ(c.InputPrometheusAuto->Output, "splunk");
  EXPECT_EQ(c.InputJournald->Output, "splunk");
  EXPECT_EQ(c.InputQuorvandMetrics->Output, "splunk");
}

// The repeated [general] switches the environment to macos, because finalizeMacOS refuses these
// sections elsewhere. InputMacOSProcesses is disabled and still takes the default.
TEST(ConfigurationTest, EveryMacOSInputTakesTheDefaultOutput) {
  Configuration c;
  ASSERT_EQ(Check("[general]\nenvironment = macos\ndefaultOutput = syslog\n[output.syslog]\nnetwork = udp\n"
                  "address = 127.0.0.1:514\n[input.macos_stats]\n[input.macos_processes]\ndisabled = true\n"
                  "[input.macos_status]\n[input.macos_events]\n[input.macos_crash_reports]\n"
                  "[input.macos_connections]\noutput = devnull\n[input.macos_apps]\n[input.macos_logs]\n"
                  "[input.macos_logs::p]\nsubsystem.1 = com.apple.xpc\n[input.macos_log_counts]\n"
                  "metricsOutput = devnull\n[input.macos_stats]\nmetricsOutput = devnull\n"
                  "[input.macos_status]\nmetricsOutput = devnull\n",
                  &c),
            std::nullopt);
  EXPECT_EQ(c.InputMacOSStats->Output, "syslog");
  EXPECT_EQ(c.InputMacOSProcesses->Output, "syslog");
  EXPECT_EQ(c.InputMacOSStatus->Output, "syslog");
  EXPECT_EQ(c.InputMacOSEvents->Output, "syslog");
  EXPECT_EQ(c.InputMacOSCrashReports->Output, "syslog");
  // Set in the fixture, so it differs from the default and must survive.
  EXPECT_EQ(c.InputMacOSConnections->Output, "devnull");
  EXPECT_EQ(c.InputMacOSApps->Output, "syslog");
  EXPECT_EQ(c.InputMacOSLogs->Output, "syslog");
  EXPECT_EQ(c.InputMacOSLogCounts->Output, "syslog");
}

// Shows what decoding alone gives, before finalizeOutputs lets named sections inherit from the
// unnamed one. Section names, family names and keys come out in lower case, while values keep
// their spelling.
TEST(ConfigurationTest, OutputSectionsAndFamiliesAreRead) {
  auto c = testing::Decode(
      "[Output.Splunk]\nURL = https://a\nurls.B = https://b\ntoken = t\n[output.splunk::Prod]\nthreads = 3\n"
      "[output.elasticsearch::x]\nheaders.X-Team = ops\n[output.syslog]\nnetwork = udp\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->OutputSplunk->URL, "https://a");
  // "urls.B" is a dotted key: the part after the dot becomes the map key, lower-cased to "b", and
  // stays separate from the plain URL.
  EXPECT_EQ(c->OutputSplunk->URLs, (std::map<std::string, std::string>{{"b", "https://b"}}));
  EXPECT_EQ(c->OutputSplunks.at("prod")->Threads, 3);
  // The unnamed section has a token, but this one wrote none, and an unset optional is what tells
  // a missing key from an empty value.
  EXPECT_EQ(c->OutputSplunks.at("prod")->Token, std::nullopt);
  EXPECT_EQ(c->OutputElasticSearchs.at("x")->Headers, (std::map<std::string, std::string>{{"x-team", "ops"}}));
  EXPECT_EQ(c->OutputSyslog->Network, "udp");
  // A named section alone does not create the unnamed one.
  EXPECT_EQ(c->OutputElasticSearch, nullptr);
}

// " a , b,," splits into " a ", " b" and two empty items; trimming gives "a" and "b", and the
// empty ones go.
TEST(SplitListTest, TrimsItemsAndDropsEmptyOnes) {
  EXPECT_EQ(splitList(" a , b,,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitList("host"), (std::vector<std::string>{"host"}));
  // Guards the written order: a sorted result would give "a" first.
  EXPECT_EQ(splitList("b,a"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(splitList("").empty());
  // The tab counts as a blank too, so an item made of it is dropped.
  EXPECT_TRUE(splitList(" , ,\t,").empty());
}

// The result has no "b": the fallback replaces an empty map as a whole and is never merged key by
// key.
TEST(CoalesceMapTest, KeepsAMapWithEntries) {
  std::map<std::string, std::string> m{{"a", "1"}}, fallback{{"b", "2"}};
  EXPECT_EQ(coalesceMap(m, &fallback), m);
}

TEST(CoalesceMapTest, EmptyMapTakesACopyOfTheFallback) {
  std::map<std::string, bool> empty, fallback{{"x", true}, {"y", false}};
  auto got = coalesceMap(empty, &fallback);
  EXPECT_EQ(got, fallback);
  // Writing to the result and finding the fallback still at two entries proves that the map was
  // copied.
  got["z"] = true;
  EXPECT_EQ(fallback.size(), 2u);
}

TEST(CoalesceMapTest, EmptyMapWithoutFallbackStaysEmpty) {
  std::map<std::string, std::string> empty;
  // The cast is needed because a bare nullptr has no map type from which the template could deduce
  // its value type.
  EXPECT_TRUE(coalesceMap(empty, static_cast<const std::map<std::string, std::string>*>(nullptr)).empty());
}

// Decodes the file without the usual [general] prefix, so the file must bring that section itself.
// The expectations below pin its environment, its default output and its single named file input.
TEST(DefaultConfigurationTest, RepositoryConfigurationPassesTheChecks) {
  // The path is built from the source directory macro, so the test does not depend on the working
  // directory.
  std::ifstream in(std::string(QUORVAND_SOURCE_DIR) + "/conf/quorvand.conf");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  auto c = testing::Decode(text.str());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto r = testing::RunChecks(*c);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(c->General->Environment, "linux");
  EXPECT_EQ(c->General->DefaultOutput, "devnull");
  // Must stop the test on failure, because the next line dereferences begin().
  ASSERT_EQ(c->InputFiles.size(), 1u);
  const auto& files = *c->InputFiles.begin()->second;
  EXPECT_FALSE(files.Path.empty());
  // Read after RunChecks, so this holds whether the file names the output itself or leaves it to
  // the default.
  EXPECT_EQ(files.Output, "devnull");
}

}}  // namespace
}  // namespace quorvand::configuration
