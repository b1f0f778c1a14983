#include "pipeline/output/httpout/common/post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/httpx/client.h"
#include "tests/support/httpserver/loopback_http_server.h"

namespace quorvand::pipeline::output::httpout::common {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

PiecesView viewOf(const std::vector<std::string>& pieces) {
  return PiecesView(pieces.size(), [&pieces](size_t i) -> std::string_view { return pieces[i]; });
}

// Reads r to its end, `chunk` bytes at a time.
std::string readRest(PiecesView& r, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

struct piecesCase {
  std::string name;
  std::vector<std::string> pieces;
};

std::vector<piecesCase> piecesCases() {
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
  return {
      {"None", {}},
      {"OneEmpty", {""}},
      {"One", {"abcdef"}},
      {"EmptyOnesBetween", {"", "ab", "", "", "cde", ""}},
      {"Many", many},
  };
}

class PiecesViewTest : public ::testing::TestWithParam<piecesCase> {};

// Read in any chunk size, the pieces are their concatenation; a seek to any
// offset (as a client's rewind for a second attempt) reads on from there.
TEST_P(PiecesViewTest, ReadsThePiecesInOrderAndSeeks) {
  const auto& pieces = GetParam().pieces;
  const std::string all = joined(pieces);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    PiecesView r = viewOf(pieces);
    EXPECT_EQ(r.Size(), static_cast<int64_t>(all.size()));
    EXPECT_EQ(readRest(r, chunk), all) << chunk;
    EXPECT_EQ(r.Seek(0, core::httpx::Whence::kCurrent).value(), static_cast<int64_t>(all.size()));
    for (size_t at : {size_t{0}, all.size() / 3, all.size() / 2 + 1, all.size()}) {
      if (at > all.size()) continue;
      ASSERT_EQ(r.Seek(static_cast<int64_t>(at), core::httpx::Whence::kStart).value(), static_cast<int64_t>(at));
      EXPECT_EQ(readRest(r, chunk), all.substr(at)) << chunk << " from " << at;
    }
  }
  PiecesView r = viewOf(pieces);
  EXPECT_EQ(r.Seek(0, core::httpx::Whence::kEnd).value(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(readRest(r, 16), "");
  EXPECT_FALSE(r.Seek(-1, core::httpx::Whence::kStart).has_value());
  EXPECT_EQ(r.Seek(static_cast<int64_t>(all.size()) + 10, core::httpx::Whence::kStart).value(),
            static_cast<int64_t>(all.size()));
}

INSTANTIATE_TEST_SUITE_P(Pieces, PiecesViewTest, ::testing::ValuesIn(piecesCases()),
                         [](const auto& info) { return info.param.name; });

// A body in pieces goes out as one body with its Content-Length, and again
// whole when a redirect makes the client send it a second time.
TEST(PostTest, PiecesGoOutAsOneBody) {
  testsupport::LoopbackHTTPServer srv([](const testsupport::HTTPRequest& r) {
    testsupport::HTTPAnswer a;
    if (r.path == "/first") {
      a.status = 307;
      a.headers.emplace_back("Location", "/second");
      return a;
    }
    a.body = R"({"text":"Success","code":0})";
    return a;
  });
  auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(srv.URL()).value()),
                             core::httpx::WithURLAsBase(), core::httpx::WithTimeout(10s)});
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> pieces;
  for (int i = 0; i < 3000; ++i) pieces.push_back(R"({"event":"line )" + std::to_string(i) + R"("})");
  pieces.insert(pieces.begin() + 10, "");
  const std::string all = joined(pieces);
  PostRequest req;
  req.URL = core::httpx::ParseURL("/first").value();
  req.PieceCount = pieces.size();
  req.Piece = [&pieces](size_t i) -> std::string_view { return pieces[i]; };
  const httpout::Response r = Post(core::Background(), **c, req, core::log::ForName("post_test"));
  ASSERT_FALSE(r.TransportErr) << r.TransportErr->Message();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Body, R"({"text":"Success","code":0})");
  const auto got = srv.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.headers.at("content-length"), std::to_string(all.size())) << g.path;
    EXPECT_FALSE(g.chunked);
    EXPECT_EQ(g.body, all) << g.path;
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::common
