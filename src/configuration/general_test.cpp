/*
 * Exercises the general settings from INI text through decoding and the checks, comparing either
 * the first error message or the values left in the record. A table covers what is accepted and
 * what is refused, and separate tests cover defaults, raised values, environment fallback and
 * captured notices. Most tests go through Check, which yields nullopt on success and fills the
 * given Configuration; two call Decode directly to look at a record before any defaults are
 * applied. Expected messages are spelled out in full, so rewording one in the implementation means
 * changing it here too.
 */
#include "configuration/general.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>

#include "configuration/checks_testutil.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::Check;
using testing::LogCapture;
using testing::ScopedEnv;

using Case = testing::CheckCase;

// Empty on purpose: it only ties the table below to the parameterised test.
class GeneralChecks : public ::testing::TestWithParam<Case> {};

TEST_P(GeneralChecks, ReportsTheFirstProblem) {
  // Clears the variable for each case; on a host that defines it, NodeNameMissing would otherwise
  // find a name and get no error.
  ScopedEnv node("KUBERNETES_NODENAME", std::nullopt);
  testing::ExpectFirstProblem(GetParam());
}

// Each case holds a name, INI text and the expected message, with nullptr for success. The names
// become test names through the lambda at the end, so they must be unique and made of letters,
// digits or underscores. The large numbers would expose a cut to 32 bits: 4294967301 would turn
// into 5, 2147483648 would turn negative, and 4294967296 or 68719476736 would turn into 0 and
// silently pick up the default. 2147479552 is exactly the buffer bound, and 2147483648 lies 4096
// above it.
INSTANTIATE_TEST_SUITE_P(
    Table, GeneralChecks,
    ::testing::Values(
        Case{"LevelAnyCase", "[general]\nlogLevel = Info\n", nullptr},
        Case{"LevelUnknown", "[general]\nlogLevel = verbose\n", "unsupported log level verbose"},
        Case{"LevelEmpty", "[general]\nlogLevel =\n", "unsupported log level "},
        Case{"ComponentLevelAnyCase", "[general]\nlogLevel.core.ini = WARN\n", nullptr},
        Case{"ComponentLevelUnknown", "[general]\nlogLevel.x = loud\n",
             "unsupported log level \"loud\" for component loglevel.x"},
        Case{"ComponentLevelKeyIsLowerCased", "[general]\nlogLevel.Pipeline.Watcher = noisy\n",
             "unsupported log level \"noisy\" for component loglevel.pipeline.watcher"},
        Case{"MaxFilesNegative", "[general]\nfileInputMaxFiles = -1\n",
             "[general] fileInputMaxFiles = -1: must be 0 (the default) or positive"},
        Case{"CleanupNegative", "[general]\ndb.cleanup = -1s\n",
             "[general] db.cleanup = -1s: must be 0 (no cleanup) or at least 1m0s"},
        Case{"CleanupZero", "[general]\ndb.cleanup = 0s\n", nullptr},
        Case{"EnvironmentMissing", "[general]\nenvironment =\n",
             "environment is not set, verify that you specified correct path to configuration"},
        Case{"NodeNameMissing", "[general.kubernetes]\nserviceURL = https://k8s\n",
             "kubernetes nodeName must be set using configuration file or environment variable KUBERNETES_NODENAME"},
        Case{"NodeNameConfigured", "[general.kubernetes]\nnodeName = n1\n", nullptr},
        // Log levels are checked first: a bad level hides every later problem.
        Case{"LevelBeforeEnvironment", "[general]\nlogLevel = loud\nenvironment =\n", "unsupported log level loud"},
        Case{"MaxFilesBeforeCleanup", "[general]\nfileInputMaxFiles = -2\ndb.cleanup = -1s\n",
             "[general] fileInputMaxFiles = -2: must be 0 (the default) or positive"},
        // 64-bit keys: above 2^31 and 2^32 they are used as given, or refused
        // naming the key and its bound.
        Case{"MaxFilesAbove2To32", "[general]\nfileInputMaxFiles = 4294967301\n", nullptr},
        Case{"MaxFilesAbove2To31", "[general]\nfileInputMaxFiles = 2147483648\n", nullptr},
        Case{"DepthAbove2To32", "[general]\nwalkerMaximumDepth = 4294967296\n", nullptr},
        Case{"LineMaxSizeAbove2To32", "[general]\nfileInputLineMaxSize = 4294967396\n", nullptr},
        Case{"ChecksumSizeAbove2To32", "[general]\nfileInputChecksumSize = 4294967297\n", nullptr},
        Case{"BufferSizeAbove2To31BelowOneRead", "[general]\nfileInputBufferSize = 2147479552\n", nullptr},
        Case{"BufferSizeAbove2To31", "[general]\nfileInputBufferSize = 2147483648\n",
             "[general] fileInputBufferSize = 2147483648: must be at most 2147479552 bytes, the most that one read "
             "of a file returns"},
        Case{"BufferSizeAbove2To32", "[general]\nfileInputBufferSize = 68719476736\n",
             "[general] fileInputBufferSize = 68719476736: must be at most 2147479552 bytes, the most that one read "
             "of a file returns"},
        Case{"LineMaxSizePast2To63", "[general]\nfileInputLineMaxSize = 9223372036854775808\n",
             "[general] fileInputLineMaxSize = 9223372036854775808: must be at most 9223372036854775807 bytes"},
        Case{"BadValueFailsDecoding", "[general]\naddon = maybe\n",
             "decode: section [general], key='addon'. Failed to parse. \"maybe\" is not a boolean: use true or false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneralConfigTest, AbsentLogLevelIsRefusedWithNothingAfterTheWords) {
  // Decodes and runs the checks in two steps because the other cases omit `logLevel` and still get
  // past the level check through the shared helper, which would hide its absence here.
  auto c = testing::Decode("[general]\nenvironment = linux\n");
  ASSERT_TRUE(c.has_value());
  auto r = testing::RunChecks(*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsupported log level ");
  // Refused before any default is written.
  EXPECT_EQ(c->General->FileInputBufferSize, 0u);
}

TEST(GeneralConfigTest, ShortCleanupIsRaisedToOneMinuteWithANotice) {
  // Must exist before Check runs, since the notice is logged during the checks.
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[general]\ndb.cleanup = 30s\n", &c), std::nullopt);
  // Stops the test here if the value is unset, as dereferencing an empty optional is undefined.
  ASSERT_TRUE(c.General->DBCleanup.has_value());
  EXPECT_EQ(*c.General->DBCleanup, 1min);
  // The configured 30s appears once and the floor three times, each in the 1m0s form that dur
  // produces.
  EXPECT_EQ(logs.Count("[general] db.cleanup = 30s is below the shortest expiry the position databases keep, 1m0s: "
                       "reading a file must not race the sweep of its own position. Using 1m0s; set it to 1m0s or "
                       "more, or 0 to keep positions for good"),
            1);
}

TEST(GeneralConfigTest, ShortCleanupIsRaisedSilentlyWithoutNotices) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[general]\ndb.cleanup = 30s\n", &c, /*printNotices=*/false), std::nullopt);
  EXPECT_EQ(*c.General->DBCleanup, 1min);
  // A fragment of the message is enough to match, so this rules out any notice naming the key,
  // whatever its wording.
  EXPECT_EQ(logs.Count("db.cleanup"), 0);
}

TEST(GeneralConfigTest, CleanupZeroAndAbsentAreKept) {
  Configuration c;
  ASSERT_EQ(Check("[general]\ndb.cleanup = 0\n", &c), std::nullopt);
  // Comparing whole optionals checks that the value is present as well as zero; a plain 0 needs no
  // unit.
  EXPECT_EQ(c.General->DBCleanup, std::optional<Duration>(0s));
  // Reuses the record that held 0, so the unset result also shows that Check replaces the earlier
  // contents.
  ASSERT_EQ(Check("", &c), std::nullopt);
  EXPECT_FALSE(c.General->DBCleanup.has_value());
  ASSERT_EQ(Check("[general]\ndb.cleanup = 2m\n", &c), std::nullopt);
  EXPECT_EQ(*c.General->DBCleanup, 2min);
}

TEST(GeneralConfigTest, NodeNameComesFromTheEnvironment) {
  ScopedEnv node("KUBERNETES_NODENAME", "worker-7");
  Configuration c;
  // The bare section header gives a Kubernetes record with an empty name, which is what makes
  // ensureNodeName consult the variable.
  ASSERT_EQ(Check("[general.kubernetes]\n", &c), std::nullopt);
  EXPECT_EQ(c.GeneralKubernetes->NodeName, "worker-7");
}

TEST(GeneralConfigTest, ConfiguredNodeNameWinsOverTheEnvironment) {
  // Set to a different name than the configured one, so that the assertion can tell which source
  // was used.
  ScopedEnv node("KUBERNETES_NODENAME", "worker-7");
  Configuration c;
  ASSERT_EQ(Check("[general.kubernetes]\nnodeName = n1\n", &c), std::nullopt);
  EXPECT_EQ(c.GeneralKubernetes->NodeName, "n1");
}

TEST(GeneralConfigTest, FileInputDefaultsFillZeroValues) {
  LogCapture logs;
  Configuration c;
  // Empty text leaves every file-input key at zero, so each value below comes from applyDefaults.
  ASSERT_EQ(Check("", &c), std::nullopt);
  const GeneralConfig& g = *c.General;
  EXPECT_EQ(g.FileInputBufferSize, 8192u);
  EXPECT_EQ(g.FileInputLineMaxSize, 1048576u);
  EXPECT_EQ(g.WalkerMaximumDepth, 16);
  EXPECT_EQ(g.FileInputChecksumSize, 128u);
  EXPECT_EQ(g.FileInputMaxIOWait, 5s);
  EXPECT_EQ(g.FileInputAckWriteInterval, 5s);
  EXPECT_EQ(g.FileInputMaxFiles, 1000);
  // The filled-in size equals the notice threshold, and the user configured nothing to be warned
  // about.
  EXPECT_EQ(logs.Count("fileInputBufferSize"), 0);
}

TEST(GeneralConfigTest, ConfiguredFileInputValuesStay) {
  Configuration c;
  // Every value differs from its default, so a default written over a configured value would show
  // up.
  ASSERT_EQ(Check("[general]\nfileInputLineMaxSize = 2MiB\nwalkerMaximumDepth = 3\nfileInputMaxIOWait = 1s\n"
                  "fileInputMaxFiles = 7\nfileInputChecksumSize = 1kb\nfileInputAckWriteInterval = 250ms\n",
                  &c),
            std::nullopt);
  const GeneralConfig& g = *c.General;
  // Size suffixes are binary: 2MiB is 2097152 bytes and 1kb below is 1024, not 1000.
  EXPECT_EQ(g.FileInputLineMaxSize, 2u * 1048576);
  EXPECT_EQ(g.WalkerMaximumDepth, 3);
  EXPECT_EQ(g.FileInputMaxIOWait, 1s);
  EXPECT_EQ(g.FileInputMaxFiles, 7);
  EXPECT_EQ(g.FileInputChecksumSize, 1024u);
  // Well under the 5s default and still kept, because this interval has no lower bound, unlike
  // `db.cleanup`.
  EXPECT_EQ(g.FileInputAckWriteInterval, 250ms);
}

TEST(GeneralConfigTest, SmallBufferSizeStaysWithOneNotice) {
  LogCapture logs;
  Configuration c;
  // Half the default size, so it draws the notice, yet it isn't raised the way a short
  // `db.cleanup` is.
  ASSERT_EQ(Check("[general]\nfileInputBufferSize = 4KiB\n", &c), std::nullopt);
  EXPECT_EQ(c.General->FileInputBufferSize, 4096u);
  // The notice prints the size as a byte count, 4096, rather than as the configured 4KiB.
  EXPECT_EQ(logs.Count("[general] fileInputBufferSize = 4096 bytes is below the default of 8kb: every read from a log "
                       "file fetches that much, and a longer line is assembled from the pieces at several times the "
                       "CPU per byte; remove the key, or set it to 8kb or more"),
            1);
}

TEST(GeneralConfigTest, SharedAnnotationsSubdomainGivesANoticeAndStays) {
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check("[general]\nannotationsSubdomain = quorvand\n", &c), std::nullopt);
  // The reserved value stays in place; the notice is advice and doesn't fail the checks.
  EXPECT_EQ(c.General->AnnotationsSubdomain, "quorvand");
  EXPECT_EQ(logs.Count("annotationSubdomain \"quorvand\" is reserved as the cross-deployment default; pick a unique "
                       "value per deployment"),
            1);
  ASSERT_EQ(Check("[general]\nannotationsSubdomain = team-a\n", &c), std::nullopt);
  // The same capture spans both checks, so a total still at 1 means the second value added no
  // notice.
  EXPECT_EQ(logs.Count("annotationSubdomain"), 1);
}

TEST(GeneralConfigTest, KeysAreDecodedWithTheirTypes) {
  // Only decodes, so the missing `logLevel` doesn't matter and no default can mask a wrongly
  // decoded value.
  auto c = testing::Decode(
      "[general]\nEnvironment = docker\nHTTPServerEndpoints.Metrics = true\ndataPathLock = false\n"
      "fields.team = ops\nec2metadata.zone = placement/availability-zone\nmultioutput.async = false\n"
      "multioutput.asyncBufferSize = 42\ntooOldEvents = 2h\nthruputPerSecond = 1MB\nclkTck = 100\n"
      "shutdownTimeout = 30s\n"
      "[general.docker]\nurl = unix:///var/run/docker.sock\nrootlessURL.u1000 = unix:///run/user/1000/docker.sock\n"
      "containersNameFilter = ^k8s_\n"
      "[general.cri-o]\nurl = unix:///run/crio/crio.sock\ntimeout = 10s\n"
      "[general.containerd]\nruntimePath = /run/containerd\nnamespace = k8s.io\n"
      "[diagnostics::disk]\nsettings.threshold = 90\n");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const GeneralConfig& g = *c->General;
  EXPECT_EQ(g.Environment, "docker");
  // Written as Metrics in the text: map keys arrive lower-cased, so lookups must use lower case.
  EXPECT_EQ(g.HTTPServerEndpoints.at("metrics"), true);
  // Tells an explicit false from an absent key, which a plain bool could not do.
  EXPECT_EQ(g.DataPathLock, std::optional<bool>(false));
  EXPECT_EQ(g.Fields.at("team"), "ops");
  EXPECT_EQ(g.EC2Metadata.at("zone"), "placement/availability-zone");
  EXPECT_EQ(g.MultioutputAsync, std::optional<bool>(false));
  EXPECT_EQ(g.MultioutputAsyncBufferSize, 42);
  EXPECT_EQ(g.TooOldEvents, std::optional<Duration>(2h));
  EXPECT_FALSE(g.TooNewEvents.has_value());
  // MB is binary too: 1MB is 1048576, not 1000000.
  EXPECT_EQ(g.ThruputPerSecond, 1048576u);
  EXPECT_EQ(g.ClkTck, 100);
  EXPECT_EQ(g.ShutdownTimeout, 30s);
  EXPECT_EQ(c->GeneralDocker->URL, "unix:///var/run/docker.sock");
  EXPECT_EQ(c->GeneralDocker->RootlessURL.at("u1000"), "unix:///run/user/1000/docker.sock");
  // Guards the pointer dereference on the next line.
  ASSERT_NE(c->GeneralDocker->ContainersNameFilter, nullptr);
  EXPECT_EQ(c->GeneralDocker->ContainersNameFilter->pattern(), "^k8s_");
  // A filter that isn't configured is a null pointer rather than a pattern matching everything, so
  // code using one has to test it first.
  EXPECT_EQ(c->GeneralDocker->ContainersCgroupFilter, nullptr);
  EXPECT_EQ(c->GeneralCRIO->Timeout, 10s);
  EXPECT_EQ(c->GeneralContainerd->Namespace, "k8s.io");
  // The part of the section name after the colons becomes the map key, and settings stay text, so
  // 90 is compared as a string.
  EXPECT_EQ(c->Diagnostics.at("disk")->Settings.at("threshold"), "90");
}

}}  // namespace
}  // namespace quorvand::configuration
