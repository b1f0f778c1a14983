#include "core/httpx/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::httpx {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

URL mustParse(const std::string& s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(URL{});
}

std::unique_ptr<Client> mustNew(std::vector<Option> opts) {
  auto c = New(opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

TEST(ClientTest, GetAndPostReachTheServer) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.method + " " + r.target + " " + r.body;
    a.headers.push_back({"X-Seen", "yes"});
    return a;
  });
  auto c = mustNew({WithURL(mustParse(srv.URL()))});
  ClientRequest get;
  get.URL = mustParse("/a/b?x=1");
  auto r = c->Do(get);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Raw().StatusCode, 200);
  EXPECT_EQ((*r)->Raw().Status, "200 OK");
  EXPECT_EQ((*r)->Raw().Headers.Get("x-seen"), "yes");
  EXPECT_EQ((*r)->BodyBytes().value(), "GET /a/b?x=1 ");
  ASSERT_TRUE((*r)->Close());

  ClientRequest post;
  post.URL = mustParse("/p");
  post.Body = std::make_shared<BytesReader>("payload");
  auto p = c->Do(post);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->BodyBytes().value(), "POST /p payload");
  (*p)->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // No header of curl's own making reaches the server.
  EXPECT_EQ(reqs[0].headers.count("accept"), 0u);
  EXPECT_EQ(reqs[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].headers.count("expect"), 0u);
  // Without a declared length the body goes in chunks.
  EXPECT_TRUE(reqs[1].chunked);
}

}  // namespace
}  // namespace quorvand::core::httpx
