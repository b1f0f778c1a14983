/*
 * Tests the client metrics from both ends: real requests through an HTTP client against a fake API
 * server, and direct calls of the record methods. Results are read back from the Prometheus text,
 * so names, label order and values are checked as a scraper would see them. The fixture gives each
 * test its own metric prefix, because the exposition is not limited to one test's series.
 */
#include "core/kubernetes/api/metrics.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/kubernetes/api/api_testutil.h"
#include "core/metrics/exposition.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::kubeapi::FakeAPIServer;

std::string exposition() {
  std::ostringstream out;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(metrics::WritePrometheus(out).has_value());
  return out.str();
}

// The value of one series line of the exposition, or -1 when absent.
double seriesValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The added space ends the match at the full series name, so a longer name with the same
    // beginning is not taken. What follows the space is parsed as the value.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

class ClientMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    m_ = newListClientMetrics(prefix_);
    // The hook holds its own shared_ptr copy, so the metrics live as long as the hook does,
    // whatever happens to m_.
    client_ = testing::ClientFor(api_, {httpx::WithOnRequest([m = m_](const httpx::RequestInfo& i) { m->onHTTPRequest(i); })});
  }
  // Each test run uses a prefix of its own so that counts start at zero.
  static inline int run_ = 0;
  // The counter makes the prefix differ even when one test is repeated in the same process; the
  // first test built gets "kapi1_" and its name.
  std::string prefix_ = std::string("kapi") + std::to_string(++run_) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  FakeAPIServer api_;
  std::shared_ptr<listClientMetrics> m_;
  // Declared last and so destroyed first, before the fake server it talks to.
  std::unique_ptr<httpx::Client> client_;
};

TEST_F(ClientMetricsTest, FailedGetIsCountedAndClassified) {
  // Sends "V1" and "Pod" but looks up "v1" and "pod" below, which also proves that the hook
  // lower-cases its labels. The exposition prints label names alphabetically, not in the order
  // they were registered.
  auto resp = testing::Get(*client_, "/api/v1/namespaces/default/pods/nope",
                           {{"op", "get_item"}, {"apiVersion", "V1"}, {"kind", "Pod"}});
  ASSERT_FALSE(resp);
  EXPECT_EQ(classifyHTTPErr(resp.error()), "http_4xx");
  std::string text = exposition();
  EXPECT_EQ(seriesValue(text, prefix_ + "_http_client_requests{apiVersion=\"v1\",kind=\"pod\",op=\"get_item\"}"), 1)
      << text;
  EXPECT_EQ(seriesValue(text, prefix_ +
                                  "_http_client_errors{apiVersion=\"v1\",kind=\"pod\",op=\"get_item\",reason=\"http_4xx\"}"),
            1);
  EXPECT_EQ(
      seriesValue(text, prefix_ + "_http_client_request_seconds_count{apiVersion=\"v1\",kind=\"pod\",op=\"get_item\"}"),
      1);
}

TEST_F(ClientMetricsTest, ServerErrorIsHTTP5xx) {
  api_.Script({.path = "/api/v1/pods", .status = 503});
  auto resp = testing::Get(*client_, "/api/v1/pods", {{"op", "list_page"}, {"apiVersion", "v1"}, {"kind", "Pod"}});
  ASSERT_FALSE(resp);
  EXPECT_EQ(classifyHTTPErr(resp.error()), "http_5xx");
  EXPECT_EQ(seriesValue(exposition(), prefix_ + "_http_client_errors{apiVersion=\"v1\",kind=\"pod\",op=\"list_page\","
                                                "reason=\"http_5xx\"}"),
            1);
}

TEST_F(ClientMetricsTest, RequestWithoutOpCountsNothing) {
  auto resp = testing::Get(*client_, "/api/v1/pods", {{"apiVersion", "v1"}, {"kind", "Pod"}});
  ASSERT_TRUE(resp);
  (*resp)->Close();
  // Searches for the bare prefix, so even a help line of a family without series would fail the
  // test.
  EXPECT_EQ(exposition().find(prefix_ + "_"), std::string::npos);
}

TEST_F(ClientMetricsTest, EngineRecordsLowerCaseLabels) {
  m_->recordError("watch_event", "Apps/V1", "Deployment", errorReason::kGone);
  m_->recordDrop("V1", "Pod");
  m_->recordListSeconds("v1", "Pod", std::chrono::milliseconds(5));
  m_->recordRequestSeconds("list", "v1", "Pod").Done();
  std::string text = exposition();
  EXPECT_EQ(seriesValue(text, prefix_ + "_http_client_errors{apiVersion=\"apps/v1\",kind=\"deployment\",op=\"watch_event\","
                                        "reason=\"gone\"}"),
            1)
      << text;
  EXPECT_EQ(seriesValue(text, prefix_ + "_http_client_watch_dropped_events{apiVersion=\"v1\",kind=\"pod\"}"), 1);
  // Two observations meet in one series: the 5 ms from recordListSeconds, which sets op "list"
  // itself, and the measurement ended by Done.
  EXPECT_EQ(seriesValue(text, prefix_ + "_http_client_request_seconds_count{apiVersion=\"v1\",kind=\"pod\",op=\"list\"}"),
            2);
}

TEST(ClassifyHTTPErrTest, ErrorsWithoutAResponseAreTransport) {
  EXPECT_EQ(classifyHTTPErr(Error("dial tcp: connection refused")), "transport");
  // The ResponseError sits one Wrap deep, so this checks that the status is found through the
  // chain.
  EXPECT_EQ(classifyHTTPErr(Error::Wrap("wrapped", Error::WithDetail("x", httpx::ResponseError{503, ""}))), "http_5xx");
  // A 302 is a response, yet it is neither 4xx nor 5xx and takes the fallback reason.
  EXPECT_EQ(classifyHTTPErr(Error::WithDetail("x", httpx::ResponseError{302, ""})), "transport");
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
