/*
 * Checks how Splunk output settings become prepared parameters, and then a builder with several
 * threads or a single output. Nearly all tests start from one set of acceptable settings, change a
 * few fields, and read the prepared values, the exact refusal text, or the object found inside the
 * wrapper by a dynamic cast. Refusals come back as an error in the result, so each test asserts
 * which side it holds before reading it. Events are sent in the channel test alone, to a loopback
 * collector; the others that create something just close it again.
 */
#include "pipeline/output/splunk/builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/context.h"
#include "pipeline/context.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/metrics_defaulting.h"
#include "pipeline/output/threads.h"
#include "pipeline/output/weighted/weighted.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The settings the preparation accepts as they are: one url with its full event path, a token and
// the v2 engine. Fields not set here stay unset, and the defaults and limits checked below depend
// on that.
Settings base() {
  Settings s;
  s.URL = "http://127.0.0.1:8088/services/collector/event/1.0";
  s.Token = "tok";
  s.HTTPEngine = "v2";
  return s;
}

// One refusal. The setup starts from accepted settings and changes what its check looks at; the
// message is compared whole, so new wording in the builder has to be repeated here.
struct FailCase {
  std::string name;
  std::function<void(Settings&)> setup;
  std::string message;
};

class FailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailTest, IsRefusedWithItsMessage) {
  Settings s = base();
  GetParam().setup(s);
  auto p = prepareForSplunkOutput(s, "ua");
  // An error can be read only from a result without a value, so this must end the test and not
  // merely record a failure.
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), GetParam().message);
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits. In the token case the six letters of "secret" come first, then CR and LF, then nine
// characters: 17 bytes, with CR as byte 7 counted from one.
INSTANTIATE_TEST_SUITE_P(
    Settings, FailTest,
    ::testing::Values(
        FailCase{"NoURL",
                 [](Settings& s) {
                   s.URL = "";
                   // An entry that has a key but an empty value does not count as a url, so the
                   // answer is still that none is specified.
                   s.URLs = {{"a", ""}};
                 },
                 "splunk url is not specified"},
        FailCase{"OneAckURLForTwoURLs",
                 [](Settings& s) {
                   // Together with url this makes two urls against one ack url. That ack url fits
                   // the first url, so the count alone is wrong.
                   s.URLs = {{"a", "http://127.0.0.2:8088/services/collector/event/1.0"}};
                   s.AckURL = "http://127.0.0.1:8088/services/collector/ack";
                 },
                 "not enough splunk ack urls for the configured splunk urls: 1 ack urls for 2 urls. specify one ack "
                 "url for each url, in the same order"},
        FailCase{"QueryDiffers",
                 [](Settings& s) {
                   // The path equals that of the first url and only the query is extra. The
                   // message gives the path but not the query.
                   s.URLs = {{"a", "http://127.0.0.2:8088/services/collector/event/1.0?x=1"}};
                 },
                 "splunk url post path differs in its query or fragment (path "
                 "http://127.0.0.1:8088/services/collector/event/1.0): every url must have the same ones"},
        FailCase{"PathDiffers",
                 [](Settings& s) { s.URLs = {{"a", "http://127.0.0.2:8088/services/collector"}}; },
                 "splunk url post path differs. http://127.0.0.1:8088/services/collector/event/1.0 != "
                 "/services/collector"},
        FailCase{"PairCarriesOtherCredentials",
                 [](Settings& s) {
                   // Scheme, host and port of the pair agree, which leaves the credentials as the
                   // one difference. The expected message prints the url without them.
                   s.URL = "http://me:pw@127.0.0.1:8088/services/collector/event/1.0";
                   s.AckURL = "http://127.0.0.1:8088/services/collector/ack";
                 },
                 "splunk url and ackUrl do not carry the same user name and password "
                 "(http://127.0.0.1:8088/services/collector/event/1.0)"},
        FailCase{"AckOnAnotherPort",
                 [](Settings& s) { s.AckURL = "http://127.0.0.1:8089/services/collector/ack"; },
                 "host and scheme does not match between splunk url and ack url: "
                 "http://127.0.0.1:8088/services/collector/event/1.0 != http://127.0.0.1:8089/services/collector/ack"},
        FailCase{"AckWithAnotherScheme",
                 [](Settings& s) { s.AckURL = "https://127.0.0.1:8088/services/collector/ack"; },
                 "host and scheme does not match between splunk url and ack url: "
                 "http://127.0.0.1:8088/services/collector/event/1.0 != https://127.0.0.1:8088/services/collector/ack"},
        FailCase{"TokenWithAControlCharacter", [](Settings& s) { s.Token = "secret\r\nX-Evil: 1"; },
                 "token holds a control character (byte 7 of 17): it would break the request headers; check how the "
                 "token was pasted"}),
    [](const auto& info) { return info.param.name; });

TEST(PrepareTest, TheTokenIsRefusedWithoutBeingShown) {
  Settings s = base();
  s.Token = "secret\r\nX-Evil: 1";
  auto p = prepareForSplunkOutput(s, "ua");
  ASSERT_FALSE(p.has_value());
  // Looks for the readable start of the token, so an error that quoted no more than its first six
  // letters would fail too.
  EXPECT_EQ(p.error().Message().find("secret"), std::string::npos) << p.error().Message();
}

TEST(PrepareTest, URLsAndAckURLsArePairedInKeyOrder) {
  Settings s = base();
  // The entries are listed with b before a, yet the endpoints below come out as url, urls.a,
  // urls.b: the single url is first and the keys decide the rest.
  s.URLs = {{"b", "http://127.0.0.3:8088/services/collector/event/1.0"},
            {"a", "http://127.0.0.2:8088/services/collector/event/1.0"}};
  s.AckURL = "http://127.0.0.1:8088/services/collector/ack";
  s.AckURLs = {{"b", "http://127.0.0.3:8088/services/collector/ack"},
               {"a", "http://127.0.0.2:8088/services/collector/ack"}};
  auto p = prepareForSplunkOutput(s, "ua");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // An endpoint keeps scheme, host and port. The path is the same for all of them and is held
  // once, in postPath, and likewise in ackPath.
  EXPECT_EQ(p->endpoints,
            (std::vector<std::string>{"http://127.0.0.1:8088", "http://127.0.0.2:8088", "http://127.0.0.3:8088"}));
  EXPECT_EQ(p->postPath, "/services/collector/event/1.0");
  EXPECT_EQ(p->ackPath, "/services/collector/ack");
}

TEST(PrepareTest, PairingIsByPositionAndExtraAckURLsAreNotRead) {
  Settings s = base();
  // Two urls and no single ackUrl, so the ack list begins with ackUrls.a and the keys of the two
  // maps do not have to match.
  s.URLs = {{"a", "http://127.0.0.2:8088/services/collector/event/1.0"}};
  // ackUrls.a pairs with url, ackUrls.b with urls.a; ackUrls.c is never
  // parsed.
  s.AckURLs = {{"a", "http://127.0.0.1:8088/services/collector/ack"},
               {"b", "http://127.0.0.2:8088/services/collector/ack"},
               {"c", "http://[::1"}};
  auto p = prepareForSplunkOutput(s, "ua");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The number of endpoints follows the urls; a third ack url adds none.
  EXPECT_EQ(p->endpoints.size(), 2u);
}

TEST(PrepareTest, AUserNameIsNotedAndWarnedAboutByTheBuilder) {
  // Has to exist before the builder, because the warning is written while the builder is being
  // created.
  testsupport::LogCapture logs("quorvand/pipeline/output/splunk", "debug");
  Settings s = base();
  s.URL = "http://me:pw@127.0.0.1:8088/services/collector/event/1.0";
  auto b = CreateSplunkOutputBuilder(s, "", "splunk", "ua");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(logs.Count("[output.splunk] url: a user name or password in the url is not sent"), 1) << logs.Text();
  (void)dynamic_cast<pipeline::Closer&>(**b).Close();
}

// The first fields are settings, the want values and watch are the result. The cap is optional
// because leaving it out and setting it to 0 give different limits.
struct ConnCase {
  std::string name;
  int64_t threads;
  std::optional<int64_t> cap;
  std::optional<std::string> proxy;
  int wantCap, wantIdle, wantIdlePerHost;
  bool watch;
};

class ConnTest : public ::testing::TestWithParam<ConnCase> {};

TEST_P(ConnTest, Limits) {
  const ConnCase& c = GetParam();
  Settings s = base();
  s.Threads = c.threads;
  s.MaxConnsPerHost = c.cap;
  s.ProxyURL = c.proxy;
  auto p = prepareForSplunkOutput(s, "ua");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->maxConnsPerHost, c.wantCap);
  EXPECT_EQ(p->maxIdleConns, c.wantIdle);
  EXPECT_EQ(p->maxIdleConnsPerHost, c.wantIdlePerHost);
  EXPECT_EQ(p->capWatch != nullptr, c.watch);
  // Two of the three cases have no watch, so its limit is read only where there is one.
  if (p->capWatch) {
    EXPECT_EQ(p->capWatch->limit(), c.wantCap);
  }
  EXPECT_EQ(p->idleConnTimeout, 50s);
}

// With four threads and no cap set, all three limits are 32. An explicit cap of 0 stays 0, the
// idle limits drop to 4, the number of threads, and no watch is made. A SOCKS5 proxy keeps the
// limits at 32 but also goes without a watch.
INSTANTIATE_TEST_SUITE_P(Settings, ConnTest,
                         ::testing::Values(ConnCase{"FourThreads", 4, std::nullopt, std::nullopt, 32, 32, 32, true},
                                           ConnCase{"CapZero", 4, 0, std::nullopt, 0, 4, 4, false},
                                           ConnCase{"Socks5Proxy", 4, std::nullopt, "socks5://127.0.0.1:1080", 32,
                                                    32, 32, false}),
                         [](const auto& info) { return info.param.name; });

TEST(PrepareTest, Defaults) {
  Settings s = base();
  // Spaces and tabs around the name are trimmed before it is stored.
  s.DefaultMetricsIndex = "  metrics \t";
  auto p = prepareForSplunkOutput(s, "ua");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->defaultMetricsIndex, "metrics");
  // 786432 is 768 * 1024, and 4194304 below is 4 * 1024 * 1024.
  EXPECT_EQ(p->batchSize, 786432);
  EXPECT_EQ(p->rawBatchSize, 4194304);
  EXPECT_EQ(p->queueSize, 1024);
  EXPECT_EQ(p->ackTimeout, 30s);
  EXPECT_EQ(p->gzipLevel, -1);
  EXPECT_EQ(p->timestampPrecision, 3);
  EXPECT_TRUE(p->engineV2);
  // The engine name is compared without regard to case, and no name at all does not select v2.
  s.HTTPEngine = "V2";
  EXPECT_TRUE(prepareForSplunkOutput(s, "ua")->engineV2);
  s.HTTPEngine.reset();
  EXPECT_FALSE(prepareForSplunkOutput(s, "ua")->engineV2);
}

struct AlgoCase {
  std::string name;
  int64_t threads;
  bool weighted;
};
class AlgoTest : public ::testing::TestWithParam<AlgoCase> {};

TEST_P(AlgoTest, ChoosesTheThreadsBuilder) {
  Settings s = base();
  s.Threads = GetParam().threads;
  // Written with a capital W: the name of the algorithm is matched without regard to case as well.
  s.ThreadsAlgorithm = "Weighted";
  s.DefaultMetricsIndex = " m ";
  auto b = CreateSplunkOutputBuilder(s, "", "splunk", "ua");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Metrics defaulting is the outer layer and the threads builder lies inside it, so the algorithm
  // can be seen only after unwrapping.
  auto md = std::dynamic_pointer_cast<output::metricsDefaultingBuilder>(*b);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->DefaultMetricsIndex(), "m");
  EXPECT_EQ(std::dynamic_pointer_cast<weighted::builder>(md->Wrapped()) != nullptr, GetParam().weighted);
  (void)md->Close();
}

// Both cases ask for the weighted algorithm; a single thread does not get it.
INSTANTIATE_TEST_SUITE_P(Settings, AlgoTest,
                         ::testing::Values(AlgoCase{"FourWeighted", 4, true}, AlgoCase{"OneRoundRobin", 1, false}),
                         [](const auto& info) { return info.param.name; });

// Every thread of one output sends one channel; the next output another.
TEST(BuilderTest, OneRequestChannelPerOutput) {
  testsupport::HECCollector hec({.token = "tok", .ack = true});
  auto make = [&](const std::string& prefix) {
    Settings s = base();
    s.URL = hec.URL() + "/services/collector/event/1.0";
    s.Threads = 2;
    s.Frequency = 10ms;
    s.AckEnabled = true;
    return CreateSplunkOutputBuilder(s, prefix, prefix.empty() ? "splunk" : "splunk::b", "ua");
  };
  auto a = make("");
  auto b = make("output=b ");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  std::vector<std::shared_ptr<pipeline::Output>> outs;
  for (auto* builder : {&*a, &*a, &*b}) {
    auto o = (**builder).Build();
    ASSERT_TRUE(o.has_value());
    outs.push_back(*o);
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = "line " + std::to_string(i);
    ev->Time = std::chrono::system_clock::now();
    outs[i]->Publish(pipeline::Context(), std::move(ev));
    outs[i]->Flush(pipeline::Context(), false);
  }
  ASSERT_TRUE(hec.WaitForEvents(3));
  std::map<std::string, std::string> channelOf;
  for (const auto& e : hec.Events()) channelOf[e.Member("event")] = e.channel;
  // Must be checked before the comparison: operator[] adds an empty channel for an event that is
  // not in the map, and two empty ones would count as equal.
  EXPECT_FALSE(channelOf["line 0"].empty());
  EXPECT_EQ(channelOf["line 0"], channelOf["line 1"]);
  EXPECT_NE(channelOf["line 0"], channelOf["line 2"]);
  (void)dynamic_cast<pipeline::Closer&>(**a).Close();
  (void)dynamic_cast<pipeline::Closer&>(**b).Close();
}

TEST(UserOutputTest, ClientIDAndDefaultMetricsIndex) {
  // The trailing space belongs to the id, which is a prefix that further text follows.
  EXPECT_EQ(userOutputClientID("splunk::user/ns/x"), "output=splunk::user/ns/x ");
  Settings s = base();
  s.DefaultMetricsIndex = " um ";
  auto o = CreateSplunkOutput(s, "splunk::user/ns/x", "ua");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // There is no builder here, so the default index sits in a wrapper around the output itself,
  // trimmed in the same way.
  auto md = std::dynamic_pointer_cast<output::metricsDefaultingOutput>(*o);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->DefaultMetricsIndex(), "um");
  (void)md->Close();
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
