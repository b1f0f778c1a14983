/*
 * Runs Retrieve against a loopback server that plays the metadata service, so real HTTP requests
 * are made without EC2. A test fills in the FakeService fields first, then calls Retrieve, which
 * blocks while the server calls back into answer(). Afterwards it checks the returned map and,
 * where they matter, the recorded requests or the captured log lines. The fields have no lock, so
 * set them before the call.
 */
#include "core/aws/ec2_metadata/ec2_metadata.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::aws::ec2_metadata {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

// A fake metadata service: the token answer and a table of item answers.
struct FakeService {
  int token_status = 200;
  // The line end is there on purpose, to show that the token is trimmed before it goes into a
  // header.
  std::string token = "tok-123\n";
  std::map<std::string, HTTPAnswer> items;
  bool silent = false;
  // Declared last, so the fields above exist before the server can ask for an answer and outlive
  // it on destruction. The callback holds `this`, so a FakeService must stay where it was made.
  LoopbackHTTPServer srv{[this](const HTTPRequest& r) { return answer(r); }};

  HTTPAnswer answer(const HTTPRequest& r) {
    HTTPAnswer a;
    // Checked before the method and path, so the token request is held as well as the reads.
    if (silent) {
      a.hold = true;
      return a;
    }
    if (r.method == "PUT" && r.path == kTokenPath) {
      a.status = token_status;
      a.body = token_status == 200 ? token : "forbidden";
      return a;
    }
    auto it = items.find(r.path);
    if (it == items.end()) {
      a.status = 404;
      return a;
    }
    return it->second;
  }
};

HTTPAnswer value(std::string body, int status = 200) {
  HTTPAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TEST(RetrieveTest, TokenIsSentTrimmedWithEveryRead) {
  FakeService fake;
  fake.items["/latest/meta-data/instance-id"] = value("  i-0abc\n");
  fake.items["/latest/meta-data/placement/region"] = value("eu-west-1");
  auto [got, err] = Retrieve(fake.srv.URL(), {{"instance", "/latest/meta-data/instance-id"},
                                              {"region", "/latest/meta-data/placement/region"}});
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"instance", "i-0abc"}, {"region", "eu-west-1"}}));
  auto reqs = fake.srv.Requests();
  // One token request and two reads. The token must come first, as the reads depend on it.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].headers["x-aws-ec2-metadata-token-ttl-seconds"], "60");
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].headers["x-aws-ec2-metadata-token"], "tok-123");
  }
}

TEST(RetrieveTest, RefusedTokenWarnsOnceAndReadsWithout) {
  testsupport::LogCapture logs;
  FakeService fake;
  fake.token_status = 403;
  fake.items["/a"] = value("one");
  fake.items["/b"] = value("two");
  auto [got, err] = Retrieve(fake.srv.URL(), {{"a", "/a"}, {"b", "/b"}});
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}}));
  // Two items are read after the refusal, yet the warning appears once: the token is not asked for
  // again per item.
  EXPECT_EQ(logs.Count("WARN", "failed to retrieve a token for IMDSv2 authentication. unexpected status code 403 for "
                               "/latest/api/token"),
            1)
      << logs.Text();
  for (const auto& r : fake.srv.Requests())
    if (r.method == "GET") {
      // Counting the name tells a header that was left out from one sent with an empty value.
      EXPECT_EQ(r.headers.count("x-aws-ec2-metadata-token"), 0u);
    }
}

TEST(RetrieveTest, MissingItemIsLeftOutWithOneInfoLineAndEmptyValueKept) {
  testsupport::LogCapture logs;
  FakeService fake;
  fake.items["/present"] = value("here");
  // A 204 is a success with no body, so "e" is present as an empty string. A caller can thus tell
  // an empty value from a failed read, which leaves no key.
  fake.items["/empty"] = value("", 204);
  auto [got, err] = Retrieve(fake.srv.URL(), {{"p", "/present"}, {"m", "/missing"}, {"e", "/empty"}});
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"p", "here"}, {"e", ""}}));
  EXPECT_EQ(logs.Count("INFO", "failed to retrieve /missing. unexpected status code 404 for /missing"), 1)
      << logs.Text();
}

TEST(RetrieveTest, ASilentServiceGivesUpAfter200msPerRequest) {
  testsupport::LogCapture logs;
  FakeService fake;
  fake.silent = true;
  auto [got, err] = Retrieve(fake.srv.URL(), {{"a", "/a"}});
  EXPECT_FALSE(err);
  EXPECT_TRUE(got.empty());
  // Both requests give up by themselves while the server still holds its answers: first the token,
  // then /a, which is tried although the token failed. No clock is read, so the 200 ms are not
  // measured here.
  EXPECT_EQ(logs.Count("failed to retrieve a token for IMDSv2 authentication."), 1) << logs.Text();
  EXPECT_EQ(logs.Count("failed to retrieve /a."), 1);
  fake.srv.ReleaseHeld();
}

TEST(RetrieveTest, AnEmptyTableMakesOnlyTheTokenRequest) {
  FakeService fake;
  auto [got, err] = Retrieve(fake.srv.URL(), {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(fake.srv.RequestCount(), 1u);
  EXPECT_EQ(fake.srv.Requests()[0].path, "/latest/api/token");
}

TEST(RetrieveTest, TheEnvironmentProxyIsNotUsed) {
  FakeService fake;
  fake.items["/a"] = value("direct");
  // Port 1 is meant to have no listener, so a request sent through this proxy would fail. got["a"]
  // would then create an empty string and the comparison would fail. Both spellings are set,
  // though libcurl itself reads only the lower-case one for http.
  testsupport::ScopedEnv p1("http_proxy", "http://127.0.0.1:1"), p2("HTTP_PROXY", "http://127.0.0.1:1");
  auto [got, err] = Retrieve(fake.srv.URL(), {{"a", "/a"}});
  EXPECT_EQ(got["a"], "direct");
}

}}  // namespace
}  // namespace quorvand::core::aws::ec2_metadata
