/*
 * Tests the output sections from INI text to finished Configuration. The table-driven suites feed
 * a text to the checks and compare the first problem reported, with nullptr for a text that must
 * be accepted. The remaining tests mostly load a text into a Configuration through Check and then
 * look at what inheritance and defaults left in the sections, or call the thread helpers directly.
 * The thread tests pin the processor count, which is process-wide, and put it back afterwards.
 */
#include "configuration/outputs.h"

#include <gtest/gtest.h>

#include <string>

#include "configuration/checks_testutil.h"
#include "configuration/configuration.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Check;
using testing::LogCapture;

// Just the keys a Splunk section cannot do without, so a problem reported for a longer text comes
// from what was added. The final newline lets further keys be appended.
constexpr const char* kSplunk = "[output.splunk]\nurl = https://hec.example:8088\ntoken = t0\n";
// Elasticsearch needs one key more than Splunk to be accepted: besides the endpoint and
// dataStream, queueSize has no default and must be given.
constexpr const char* kElastic =
    "[output.elasticsearch]\nhost = https://es.example:9200\ndataStream = logs\nqueueSize = 10\n";

using Case = testing::CheckCase;

// One suite serves all three tables below. The table's prefix is part of each test's name, so a
// case name such as ThreadsAlgorithm may appear in two tables but must be unique within one.
class OutputChecks : public ::testing::TestWithParam<Case> {};

TEST_P(OutputChecks, ReportsTheFirstProblem) {
  testing::ExpectFirstProblem(GetParam());
}

// The added keys land in [output.splunk], the section still open at the end of kSplunk. Text that
// starts with a header, such as [output.splunk::a], opens another section instead and leaves the
// unnamed one as it was.
std::string splunkWith(const char* keys) { return std::string(kSplunk) + keys; }
// Works like splunkWith: plain keys extend [output.elasticsearch], and a header in the added text
// starts a new section.
std::string elasticWith(const char* keys) { return std::string(kElastic) + keys; }

// Covers the checks made before any section is looked into. Cases named UnderDevnull carry no
// [general] text; since a lone named Splunk section is accepted there, the default in force is
// neither empty nor splunk. SplunkNamedOnly is the counterpart: the same kind of named section
// fails once splunk is the default, because the unnamed section is missing.
INSTANTIATE_TEST_SUITE_P(
    DefaultOutput, OutputChecks,
    ::testing::Values(
        Case{"Empty", "[general]\ndefaultOutput =\n", "default output is not set"},
        Case{"CapitalLetter", std::string("[general]\ndefaultOutput = Splunk\n") + kSplunk, "unknown output Splunk"},
        Case{"Unknown", "[general]\ndefaultOutput = kafka\n", "unknown output kafka"},
        Case{"SplunkWithoutSection", "[general]\ndefaultOutput = splunk\n",
             "default output [output.splunk] must be configured"},
        Case{"SplunkNamedOnly", "[general]\ndefaultOutput = splunk\n[output.splunk::a]\nurl = https://a\ntoken = t\n",
             "default output [output.splunk] must be configured"},
        Case{"ElasticsearchWithoutSection", "[general]\ndefaultOutput = elasticsearch\n",
             "default output [output.elasticsearch] must be configured"},
        Case{"SyslogNeedsNoSection", "[general]\ndefaultOutput = syslog\n", nullptr},
        Case{"Splunk", std::string("[general]\ndefaultOutput = splunk\n") + kSplunk, nullptr},
        Case{"SplunkAndSyslogUnderDevnull", splunkWith("[output.syslog]\nnetwork = udp\naddress = 127.0.0.1:514\n"),
             "only one output type can be configured"},
        Case{"NamedSplunkAndNamedElasticsearch",
             "[output.splunk::a]\nurl = https://a\ntoken = t\n[output.elasticsearch::b]\nhost = https://b\n"
             "dataStream = d\nqueueSize = 1\n",
             "only one output type can be configured"},
        Case{"OnlyNamedSplunkUnderDevnull", "[output.splunk::a]\nurl = https://a\ntoken = t\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Most cases add one bad key to a valid section, so the message points to a single check. "P256,"
// ends in a comma, which leaves an empty last entry, hence the message with nothing after
// "preference". TimestampPrecisionBounds tests both ends in one text, 0 in the unnamed section and
// 9 in the named one. NamedAck shows that wrapping puts the named section in front while the inner
// text still says [output.splunk]. DuplicateFieldsDotSeparator places [general] last, so the check
// must not depend on section order.
INSTANTIATE_TEST_SUITE_P(
    Splunk, OutputChecks,
    ::testing::Values(
        Case{"NoEndpoint", "[output.splunk]\ntoken = t\n", "url (or urls) are required"},
        Case{"OnlyEmptyURLs", "[output.splunk]\nurls.a =\ntoken = t\n", "url (or urls) are required"},
        Case{"URLsOnly", "[output.splunk]\nurls.a = https://a\ntoken = t\n", nullptr},
        Case{"NoToken", "[output.splunk]\nurl = https://a\n", "token is required"},
        // The token is checked before the TLS settings.
        Case{"TokenBeforeTLS", "[output.splunk]\nurl = https://a\nminTLSVersion = 1.0\n", "token is required"},
        Case{"MinTLSVersion", splunkWith("minTLSVersion = TLSv1.1\n"),
             "invalid TLS version TLSv1.1, supported are TLSv1.2 and TLSv1.3"},
        Case{"MaxTLSVersion", splunkWith("minTLSVersion = TLSv1.2\nmaxTLSVersion = tls1.3\n"),
             "invalid TLS version tls1.3, supported are TLSv1.2 and TLSv1.3"},
        Case{"CipherSuite", splunkWith("tlsCipherSuites = TLS_AES_128_GCM_SHA256,TLS_FOO\n"),
             "invalid cipher suite TLS_FOO"},
        Case{"DroppedCipherSuite", splunkWith("tlsCipherSuites = TLS_RSA_WITH_RC4_128_SHA\n"),
             "invalid cipher suite TLS_RSA_WITH_RC4_128_SHA"},
        Case{"CurvePreference", splunkWith("tlsCurvePreferences = P256,\n"), "invalid curve preference "},
        Case{"TLSSettings",
             splunkWith("minTLSVersion = tlsv1.2\nmaxTLSVersion = TLSv1.3\ntlsCipherSuites = "
                        "tls_aes_128_gcm_sha256\ntlsCurvePreferences = x25519\n"),
             nullptr},
        Case{"IncorrectIndexBehavior", splunkWith("incorrectIndexBehavior = Redirect\n"),
             "invalid incorrectIndexBehavior value Redirect, supported are RedirectToDefault, Drop and Retry"},
        Case{"IncorrectIndexBehaviorAnyCase", splunkWith("incorrectIndexBehavior = redirectTODEFAULT\n"), nullptr},
        Case{"URLSelection", splunkWith("urlSelection = first\n"),
             R"(invalid URL selection "first" (supported: random, round-robin, random-with-round-robin))"},
        Case{"URLSelectionAnyCase", splunkWith("urlSelection = Round-Robin\n"), nullptr},
        Case{"ThreadsAlgorithm", splunkWith("threadsAlgorithm = fair\n"),
             "invalid threadsAlgorithm value fair, supported are Weighted and RoundRobin"},
        Case{"AckWithOnlyAckURLs", splunkWith("ackEnabled = true\nackUrls.a = https://a/ack\n"),
             "[output.splunk]/ackURL is required when ackEnabled is set"},
        Case{"AckWithAckURL", splunkWith("ackEnabled = true\nackURL = https://a/ack\n"), nullptr},
        Case{"CompressionLevel", splunkWith("compressionLevel = best\n"), "unexpected compression level: best"},
        Case{"QueueSizeZero", splunkWith("queueSize = 0\n"), "queueSize must be greater than 0"},
        Case{"HTTPEngine", splunkWith("httpEngine = v3\n"), "invalid httpEngine value v3, supported are v1 and v2"},
        Case{"BatchSizeZero", splunkWith("batchSize = 0\n"), "batchSize must be greater than 0"},
        Case{"FrequencyZero", splunkWith("frequency = 0s\n"), "frequency must be greater than 0"},
        Case{"FrequencyNegative", splunkWith("frequency = -1s\n"), "frequency must be greater than 0"},
        Case{"RawBatchSizeZero", splunkWith("rawBatchSize = 0\n"), "rawBatchSize must be greater than 0"},
        Case{"TimestampPrecisionTen", splunkWith("timestampPrecision = 10\n"),
             "timestampPrecision must be between 0 and 9"},
        Case{"TimestampPrecisionNegative", splunkWith("timestampPrecision = -1\n"),
             "timestampPrecision must be between 0 and 9"},
        Case{"TimestampPrecisionBounds",
             splunkWith("timestampPrecision = 0\n[output.splunk::b]\ntimestampPrecision = 9\n"), nullptr},
        Case{"MaxConnsPerHost", splunkWith("maxConnsPerHost = -1\n"),
             "maxConnsPerHost must be 0 (no limit) or greater"},
        Case{"MaxConnsPerHostZero", splunkWith("maxConnsPerHost = 0\n"), nullptr},
        Case{"DuplicateFieldsUnderscoreSeparator", splunkWith("duplicateFieldsWithUnderscore = true\n"),
             "duplicateFieldsWithUnderscore = true needs [general] fieldsSeparator = .; it sends the underscore name "
             "beside the dotted one for the transition, and under the underscore separator there is nothing to add"},
        Case{"DuplicateFieldsDotSeparator",
             splunkWith("duplicateFieldsWithUnderscore = true\n[general]\nfieldsSeparator = .\n"), nullptr},
        Case{"DuplicateFieldsFalse", splunkWith("duplicateFieldsWithUnderscore = false\n"), nullptr},
        Case{"NamedWithoutToken", "[output.splunk::a]\nurl = https://a\n",
             "[output.splunk::a] is misconfigured: token is required"},
        Case{"NamedInheritsToken", splunkWith("[output.splunk::a]\nurl = https://a\n"), nullptr},
        Case{"NamedAck", splunkWith("[output.splunk::a]\nackEnabled = true\n"),
             "[output.splunk::a] is misconfigured: [output.splunk]/ackURL is required when ackEnabled is set"},
        Case{"NamedDuplicateFields", splunkWith("[output.splunk::a]\nduplicateFieldsWithUnderscore = true\n"),
             "[output.splunk::a] is misconfigured: duplicateFieldsWithUnderscore = true needs [general] "
             "fieldsSeparator = .; it sends the underscore name beside the dotted one for the transition, and under "
             "the underscore separator there is nothing to add"},
        // The unnamed section is checked before the named ones.
        Case{"UnnamedFirst", "[output.splunk]\nurl = https://a\n[output.splunk::a]\nurl = https://b\ntoken = t\n",
             "token is required"}),
    [](const auto& info) { return std::string(info.param.name); });

// HostSelection expects a message about URL selection because host and url selection go through
// the same parser. NamedInherits gives only a dataStream and passes, since host and queueSize come
// from the unnamed section; NamedWrapped has no unnamed section to draw on, so its missing
// queueSize is reported under its own name.
INSTANTIATE_TEST_SUITE_P(
    SyslogAndElasticsearch, OutputChecks,
    ::testing::Values(
        Case{"SyslogNetwork", "[output.syslog]\naddress = 127.0.0.1:514\n", "[output.syslog]/network is required"},
        Case{"SyslogAddress", "[output.syslog]\nnetwork = udp\n", "[output.syslog]/address is required"},
        Case{"Syslog", "[output.syslog]\nnetwork = tcp\naddress = 127.0.0.1:514\n", nullptr},
        Case{"Elasticsearch", kElastic, nullptr},
        Case{"NoHost", "[output.elasticsearch]\ndataStream = d\nqueueSize = 1\n", "host (or hosts) are required"},
        Case{"HostsOnly", "[output.elasticsearch]\nhosts.a = https://a\ndataStream = d\nqueueSize = 1\n", nullptr},
        Case{"ThreadsAlgorithm", elasticWith("threadsAlgorithm = x\n"),
             "invalid threadsAlgorithm value x, supported are Weighted and RoundRobin"},
        Case{"HostSelection", elasticWith("hostSelection = sticky\n"),
             R"(invalid URL selection "sticky" (supported: random, round-robin, random-with-round-robin))"},
        Case{"CompressionLevel", elasticWith("compressionLevel = 0\n"), "unexpected compression level: 0"},
        Case{"NoDataStream", "[output.elasticsearch]\nhost = https://a\nqueueSize = 1\n",
             "default dataStream name is required for [output.elasticsearch]"},
        Case{"NoQueueSize", "[output.elasticsearch]\nhost = https://a\ndataStream = d\n",
             "queueSize must be greater than 0"},
        Case{"HTTPEngine", elasticWith("httpEngine = h2\n"), "invalid httpEngine value h2, supported are v1 and v2"},
        Case{"BatchSize", elasticWith("batchSize = 0\n"), "batchSize must be greater than 0"},
        Case{"Frequency", elasticWith("frequency = 0s\n"), "frequency must be greater than 0"},
        Case{"RawBatchSize", elasticWith("rawBatchSize = 0\n"), "rawBatchSize must be greater than 0"},
        Case{"NamedInherits", elasticWith("[output.elasticsearch::b]\ndataStream = other\n"), nullptr},
        Case{"NamedWrapped", "[output.elasticsearch::b]\nhost = https://b\ndataStream = d\n",
             "[output.elasticsearch::b] is misconfigured: queueSize must be greater than 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent has both a url and a urls entry, so either one leaking into the named section would
// show up.
TEST(OutputInheritanceTest, NamedSectionWithItsOwnURLsKeepsThemAndTakesNoParentURL) {
  Configuration c;
  ASSERT_EQ(Check(splunkWith("urls.p = https://parent-2\n[output.splunk::a]\nurls.x = https://a-1\n"
                             "urls.y = https://a-2\n"),
                  &c),
            std::nullopt);
  const auto& a = *c.OutputSplunks.at("a");
  EXPECT_EQ(a.URL, std::nullopt);
  EXPECT_EQ(a.URLs, (std::map<std::string, std::string>{{"x", "https://a-1"}, {"y", "https://a-2"}}));
  // Owning an endpoint does not stop other keys from being inherited one by one.
  EXPECT_EQ(a.Token, "t0");
}

// The child sets only a token, so url and urls are both absent and the parent's two are taken
// together.
TEST(OutputInheritanceTest, NamedSectionWithoutEndpointTakesTheParentPair) {
  Configuration c;
  ASSERT_EQ(Check(splunkWith("urls.p = https://parent-2\n[output.splunk::a]\ntoken = own\n"), &c), std::nullopt);
  auto& a = *c.OutputSplunks.at("a");
  EXPECT_EQ(a.URL, "https://hec.example:8088");
  EXPECT_EQ(a.URLs, (std::map<std::string, std::string>{{"p", "https://parent-2"}}));
  EXPECT_EQ(a.Token, "own");
  // A copy: the named section does not share the parent's family.
  a.URLs["q"] = "x";
  // Still 1 after the insertion into the child, whose map now holds p and q.
  EXPECT_EQ(c.OutputSplunk->URLs.size(), 1u);
}

// The mirror case: a url alone counts as an endpoint too, so the parent's entry p must not appear
// beside it.
TEST(OutputInheritanceTest, NamedSectionWithOnlyAURLKeepsIt) {
  Configuration c;
  ASSERT_EQ(Check(splunkWith("urls.p = https://parent-2\n[output.splunk::a]\nurl = https://a\n"), &c), std::nullopt);
  const auto& a = *c.OutputSplunks.at("a");
  EXPECT_EQ(a.URL, "https://a");
  EXPECT_TRUE(a.URLs.empty());
}

// The two named sections are opposites: "own" sets excludeFields and lacks ackUrls, "none" sets
// ackUrls and lacks excludeFields. Each family is thus seen both kept and inherited in one run.
TEST(OutputInheritanceTest, FamiliesAreTakenWholeOrNotAtAll) {
  Configuration c;
  ASSERT_EQ(Check(splunkWith("excludeFields.a = true\nexcludeFields.b = true\nackUrls.p = https://p/ack\n"
                             "[output.splunk::own]\nexcludeFields.c = true\n"
                             "[output.splunk::none]\nackUrls.n = https://n/ack\n"),
                  &c),
            std::nullopt);
  const auto& own = *c.OutputSplunks.at("own");
  // Only c remains; a merge entry by entry would give a, b and c.
  EXPECT_EQ(own.ExcludeFields, (std::map<std::string, bool>{{"c", true}}));
  EXPECT_EQ(own.AckURLs, (std::map<std::string, std::string>{{"p", "https://p/ack"}}));
  const auto& none = *c.OutputSplunks.at("none");
  EXPECT_EQ(none.ExcludeFields, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_EQ(none.AckURLs, (std::map<std::string, std::string>{{"n", "https://n/ack"}}));
}

// The child overrides two keys with values that differ from the parent's, and leaves the others
// absent.
TEST(OutputInheritanceTest, AbsentSingleKeysTakeTheParentsValuesAndSetOnesStay) {
  Configuration c;
  ASSERT_EQ(Check(splunkWith("insecure = true\nfrequency = 2s\nbatchSize = 1MiB\nqueueSize = 7\n"
                             "defaultMetricsIndex = m\ncompressionLevel = 3\n"
                             "[output.splunk::a]\ninsecure = false\nqueueSize = 9\n"),
                  &c),
            std::nullopt);
  const auto& a = *c.OutputSplunks.at("a");
  // An explicit false must survive a parent's true. This would break if inheritance tested the
  // value instead of its presence.
  EXPECT_EQ(a.Insecure, false);
  EXPECT_EQ(a.QueueSize, 9);
  EXPECT_EQ(a.Frequency, std::chrono::seconds(2));
  // 1MiB is 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(a.BatchSize, std::optional<Size>(1048576));
  EXPECT_EQ(a.DefaultMetricsIndex, "m");
  EXPECT_EQ(a.CompressionLevel, "3");
  // Absent in both sections, so it stays null: configuration fills defaults only for httpEngine
  // and threads.
  EXPECT_EQ(a.Timeout, std::nullopt);
}

// The Elasticsearch counterpart, with one family set by the child (headers) and one left to the
// parent (put).
TEST(OutputInheritanceTest, ElasticsearchFamiliesAndEndpoint) {
  Configuration c;
  ASSERT_EQ(Check(elasticWith("headers.x-a = 1\nput._index_template/t = /etc/t.json\n"
                              "[output.elasticsearch::b]\nheaders.x-b = 2\n"),
                  &c),
            std::nullopt);
  const auto& b = *c.OutputElasticSearchs.at("b");
  EXPECT_EQ(b.Host, "https://es.example:9200");
  // The parent's x-a is gone because the child has a header of its own.
  EXPECT_EQ(b.Headers, (std::map<std::string, std::string>{{"x-b", "2"}}));
  EXPECT_EQ(b.Put, c.OutputElasticSearch->Put);
  EXPECT_EQ(b.DataStream, "logs");
  // Inherited before the check for queueSize, which would otherwise refuse section b.
  EXPECT_EQ(b.QueueSize, 10);
}

// The same Configuration is loaded three times, which relies on Check replacing what it held: a
// Splunk section left over beside the Elasticsearch one would break the one-type rule.
TEST(OutputDefaultsTest, HTTPEngineIsV2WhenAbsentAndKeptAsWrittenOtherwise) {
  Configuration c;
  ASSERT_EQ(Check(splunkWith("httpEngine = V1\n[output.splunk::a]\nurl = https://a\n"), &c), std::nullopt);
  // The capital V is kept, as validation compares a lowered copy only.
  EXPECT_EQ(c.OutputSplunk->HTTPEngine, "V1");
  EXPECT_EQ(c.OutputSplunks.at("a")->HTTPEngine, "V1");  // inherited
  ASSERT_EQ(Check(elasticWith(""), &c), std::nullopt);
  EXPECT_EQ(c.OutputElasticSearch->HTTPEngine, "v2");
  ASSERT_EQ(Check(kSplunk, &c), std::nullopt);
  // Would still read "V1" if anything from the first load had survived.
  EXPECT_EQ(c.OutputSplunk->HTTPEngine, "v2");
  // threads is absent in the text, and absent becomes 1.
  EXPECT_EQ(c.OutputSplunk->Threads, 1);
}

// Fixes the processor count at 4, so the cap is 64 on any machine the tests run on.
class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::SetProcessorCountForTest(4); }
  // 0 returns to the counted processors. Without it the override would carry over into later tests
  // of the same process.
  void TearDown() override { detail::SetProcessorCountForTest(0); }
};

TEST_F(ThreadsTest, CapIsSixteenPerProcessor) { EXPECT_EQ(maxOutputThreads(), 64); }

// The last line is the upper edge: 64 equals the cap and is kept, since only a larger value is
// cut.
TEST_F(ThreadsTest, AbsentZeroAndNegativeBecomeOne) {
  EXPECT_EQ(applyThreadsDefaults(std::nullopt), 1);
  EXPECT_EQ(applyThreadsDefaults(0), 1);
  EXPECT_EQ(applyThreadsDefaults(-3), 1);
  EXPECT_EQ(applyThreadsDefaults(64), 64);
}

// The unnamed section goes from 100 to 64 with a warning; section a then inherits 64, which is not
// above the cap and adds no second one.
TEST_F(ThreadsTest, MoreThanTheCapIsLimitedWithOneWarning) {
  // Declared ahead of Check, because the warning is logged while the configuration is being
  // loaded.
  LogCapture logs;
  Configuration c;
  ASSERT_EQ(Check(splunkWith("threads = 100\n[output.splunk::a]\nurl = https://a\n"), &c), std::nullopt);
  EXPECT_EQ(c.OutputSplunk->Threads, 64);
  EXPECT_EQ(c.OutputSplunks.at("a")->Threads, 64);
  EXPECT_EQ(logs.Count("limiting number of threads to 64"), 1);
  // Counts warnings of any text, so an unrelated one during loading would fail the test as well.
  EXPECT_EQ(logs.Count("WARN"), 1);
}

TEST_F(ThreadsTest, ElasticsearchThreadsAreLimitedToo) {
  LogCapture logs;
  Configuration c;
  // 65 is the smallest value that is cut under this cap. Setting dataStreamFailedEvents keeps the
  // notice about a missing stream out of the log.
  ASSERT_EQ(Check(elasticWith("threads = 65\ndataStreamFailedEvents = failed\n"), &c), std::nullopt);
  EXPECT_EQ(c.OutputElasticSearch->Threads, 64);
  EXPECT_EQ(logs.Count("limiting number of threads to 64"), 1);
}

// Absent is accepted but an explicit empty string is not. The hyphenated "round-robin", valid for
// urlSelection, is refused here.
TEST(ThreadsAlgorithmTest, AcceptsTheTwoWordsInAnyCase) {
  EXPECT_TRUE(validateThreadsAlgorithm(std::nullopt));
  EXPECT_TRUE(validateThreadsAlgorithm("WEIGHTED"));
  EXPECT_TRUE(validateThreadsAlgorithm("roundRobin"));
  EXPECT_FALSE(validateThreadsAlgorithm(""));
  EXPECT_FALSE(validateThreadsAlgorithm("round-robin"));
}

// Three loads of a valid configuration: notice expected, notices switched off, and stream
// configured. All three must be accepted, as the notice never turns into an error.
TEST(ElasticsearchNoticeTest, MissingFailedEventsStreamIsANotice) {
  // Must match the logged text word for word; there it is split over two literals, so a change has
  // to be made in both places.
  constexpr const char* notice =
      "dataStreamNameForFailedEvents is not set for [output.elasticsearch]: events that fail to index will be dropped";
  {
    // Each block has its own capture, so a notice from one load is not counted in the next.
    LogCapture logs;
    ASSERT_EQ(Check(kElastic), std::nullopt);
    EXPECT_EQ(logs.Count(notice), 1);
  }
  {
    LogCapture logs;
    // No Configuration is wanted here, so null is passed to reach the third argument.
    ASSERT_EQ(Check(kElastic, nullptr, /*printNotices=*/false), std::nullopt);
    EXPECT_EQ(logs.Count(notice), 0);
  }
  {
    LogCapture logs;
    ASSERT_EQ(Check(elasticWith("dataStreamFailedEvents = failed\n")), std::nullopt);
    EXPECT_EQ(logs.Count(notice), 0);
  }
}

}}  // namespace
}  // namespace quorvand::configuration
