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

std::string_view pieceOf(const void* pieces, size_t i) {
  return (*static_cast<const std::vector<std::string>*>(pieces))[i];
}

PiecesView viewOf(const std::vector<std::string>& pieces, int64_t size) {
  return PiecesView(pieces.size(), pieceOf, &pieces, size);
}

PiecesView viewOf(const std::vector<std::string>& pieces) {
  return viewOf(pieces, static_cast<int64_t>(joined(pieces).size()));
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
  // A rewind from within a piece, as after an attempt cut short, gives the
  // whole body again.
  for (size_t first : {size_t{1}, size_t{3}, all.size() / 2, all.size() - std::min(all.size(), size_t{1})}) {
    PiecesView r = viewOf(pieces);
    std::vector<char> buf(first + 1);
    ASSERT_EQ(r.Read(buf.data(), first).value(), std::min(first, all.size())) << first;
    ASSERT_EQ(r.Seek(0, core::httpx::Whence::kStart).value(), 0) << first;
    EXPECT_EQ(readRest(r, 5), all) << "rewound after " << first;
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

// Pieces that do not add up to the length given fail the read rather than
// send a body other than the one its Content-Length announces, however the
// body is read and wherever it was rewound to.
TEST(PiecesViewSizeTest, PiecesNotMatchingTheLengthFailTheRead) {
  struct sizeCase {
    std::string name;
    std::vector<std::string> pieces;
    int64_t size;
    std::string_view readable;  // what is read before the failure
  };
  const std::vector<sizeCase> cases = {
      {"Short", {"ab", "cd"}, 6, "abcd"},
      {"ShortByEmptyPieces", {"", ""}, 1, ""},
      {"NoPiecesButALength", {}, 3, ""},
      {"Long", {"ab", "cd", "e"}, 4, "abcd"},
      {"LongAfterEmptyOnes", {"ab", "", "", "c"}, 2, "ab"},
      {"LongWithNoLength", {"x"}, 0, ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      PiecesView r = viewOf(c.pieces, c.size);
      EXPECT_EQ(r.Size(), c.size) << c.name;
      for (int pass = 0; pass < 2; ++pass) {
        std::string got;
        std::vector<char> buf(chunk);
        bool failed = false;
        for (int reads = 0; reads < 100 && !failed; ++reads) {
          auto n = r.Read(buf.data(), buf.size());
          if (!n) {
            failed = true;
            break;
          }
          ASSERT_NE(*n, 0u) << c.name << " " << chunk << ": the end was reached without a failure";
          got.append(buf.data(), *n);
        }
        EXPECT_TRUE(failed) << c.name << " " << chunk;
        EXPECT_EQ(got, c.readable) << c.name << " " << chunk << " pass " << pass;
        ASSERT_EQ(r.Seek(0, core::httpx::Whence::kStart).value(), 0);
      }
    }
  }
}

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
  req.Piece = pieceOf;
  req.PieceCtx = &pieces;
  req.PieceBytes = static_cast<int64_t>(all.size());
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

// Pieces that end before the length announced fail the post on this side,
// rather than leave the peer waiting for bytes that never come.
TEST(PostTest, PiecesShortOfTheirLengthFailThePost) {
  testsupport::LoopbackHTTPServer srv([](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.body = R"({"text":"Success","code":0})";
    return a;
  });
  auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(srv.URL()).value()),
                             core::httpx::WithURLAsBase(), core::httpx::WithTimeout(10s)});
  ASSERT_TRUE(c.has_value());
  const std::vector<std::string> pieces = {R"({"event":"a"})", "", R"({"event":"b"})"};
  PostRequest req;
  req.URL = core::httpx::ParseURL("/services/collector").value();
  req.PieceCount = pieces.size();
  req.Piece = pieceOf;
  req.PieceCtx = &pieces;
  req.PieceBytes = static_cast<int64_t>(joined(pieces).size()) + 100;
  const httpout::Response r = Post(core::Background(), **c, req, core::log::ForName("post_test"));
  ASSERT_TRUE(r.TransportErr.has_value());
  EXPECT_NE(r.TransportErr->Message().find("body pieces end at 26 of the 126 bytes announced"), std::string::npos)
      << r.TransportErr->Message();
  EXPECT_EQ(r.StatusCode, 0);
  for (const auto& g : srv.Requests()) EXPECT_NE(g.body, joined(pieces));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::common
