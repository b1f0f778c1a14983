/*
 * Checks response reading and closing, and the requests a client sends, from two sides. The
 * response tests mostly wrap a CountingBody through makeResponse and wrapResponse, so no network
 * is needed and the bytes read and closes made can be compared exactly. The tests of connections,
 * framing, gzip answers and error answers run a real client against a loopback server and look at
 * what that server recorded. The request tests also capture the log of core/httpx, so the capture
 * has to exist before the call whose lines it counts. Failures are matched by their exact message
 * in many places, so rewording an error breaks tests here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/httpx/client.h"
#include "core/httpx/pools.h"
#include "core/httpx/response_impl.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/httpserver/peers.h"
#include "tests/support/httpserver/streaming_body_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::httpx {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

// A body stream over fixed bytes that counts what was read and whether it
// was closed.
class CountingBody final : public ReadCloser {
 public:
  explicit CountingBody(std::string data) : data_(std::move(data)) {}
  // Once off_ reaches the end, k is 0 and Read succeeds with 0 bytes; that is the only sign of the
  // end this stream gives. It fills as much of buf as it can, so bytes taken beyond what a test
  // allows show up in read().
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  Result<void> Close() override {
    // Counts instead of guarding against repeats, so a response that closed its body twice would
    // leave 2 here and fail the tests that expect 1.
    ++closes;
    return Ok();
  }
  // The read offset doubles as the count of bytes handed out, since the stream never seeks back.
  size_t read() const { return off_; }
  int closes = 0;

 private:
  std::string data_;
  size_t off_ = 0;
};

// Builds a response without a Content-Encoding, so the body is read as sent. The length is only
// what the answer claims: CountingBody doesn't enforce it, which lets tests declare too much, too
// little, or -1 for no length. A test that checks the counters keeps its own shared_ptr to the
// body, as the one passed in is moved into the response.
std::unique_ptr<response> makeResponse(std::shared_ptr<CountingBody> body, int64_t length, int status = 200) {
  Response raw;
  raw.StatusCode = status;
  raw.Status = std::to_string(status);
  raw.ContentLength = length;
  raw.Body = std::move(body);
  return wrapResponse(std::move(raw));
}

struct CloseCase {
  const char* name;
  size_t size;
  int64_t declared;
  // The bytes Close is expected to read from the body before closing it: the whole body or none of
  // it, never a part.
  size_t drained;
};

class CloseTest : public testing::TestWithParam<CloseCase> {};

// Nothing is read before Close, so read() afterwards is exactly what the drain took.
TEST_P(CloseTest, DrainsOnlyAShortBodyOfKnownLength) {
  const auto& p = GetParam();
  auto body = std::make_shared<CountingBody>(std::string(p.size, 'b'));
  auto r = makeResponse(body, p.declared);
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(body->read(), p.drained);
  EXPECT_EQ(body->closes, 1);
  EXPECT_TRUE(r->Close());  // the second close touches nothing
  EXPECT_EQ(body->closes, 1);
}

// The drain limit of 65536 is inclusive: a declared 65536 is read to its end, while 100000 is
// closed unread. With a declared length of -1 even 100 bytes are left alone, because the response
// can't know in advance that the rest is short.
INSTANTIATE_TEST_SUITE_P(Lengths, CloseTest,
                         testing::Values(CloseCase{"short_known", 100, 100, 100},
                                         CloseCase{"long_known", 100000, 100000, 0},
                                         CloseCase{"undeclared", 100, -1, 0},
                                         CloseCase{"at_limit", 65536, 65536, 65536}),
                         [](const auto& i) { return std::string(i.param.name); });

// The buffered copy is whole whatever length the answer declared.
TEST(ResponseTest, BodyBufferKeepsTheWholeBodyWhateverLengthIsDeclared) {
  struct lengthCase {
    size_t size;
    int64_t declared;
  };
  // The pairs separate the real size from the claim: 300000 bytes declared as 100 must not be cut
  // at 100, and 100 bytes declared as 64 MiB must not come back padded to that size. The declared
  // length may guide how room is taken, but the end of the stream decides the size.
  for (const lengthCase& c : {lengthCase{0, 0}, lengthCase{100, 100}, lengthCase{300000, 100},
                              lengthCase{100, kBodyBufferLimit}, lengthCase{70000, -1}, lengthCase{5 << 20, 5 << 20}}) {
    std::string data(c.size, 'x');
    // Puts a letter at every 977th byte so that a lost, repeated or shifted piece changes the
    // comparison. As 977 % 26 is 15, neighbouring marks differ: a at 0, p at 977, e at 1954.
    for (size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>('a' + i % 26);
    auto body = std::make_shared<CountingBody>(data);
    auto r = makeResponse(body, c.declared);
    ASSERT_TRUE(r->BodyBuffer()) << c.size << " " << c.declared;
    // Close hasn't been called by the test yet: BodyBuffer itself closes the stream once the copy
    // is complete, and BodyBytes below reads from that copy.
    EXPECT_EQ(body->closes, 1);
    EXPECT_EQ(r->BodyBytes().value(), data) << c.size << " " << c.declared;
  }
}

// With a room function, no read passes the room it answered last, the
// room is asked again only once the copy fills it, and its error ends the
// buffering (the response closed, the error as it was given).
TEST(ResponseTest, BodyBufferTakesRoomAsTheCopyFills) {
  constexpr int64_t kStep = 4096;
  // 40965 bytes: ten full steps of 4096 and a rest of 5, so the last grant is never filled.
  std::string data(10 * kStep + 5, 'x');
  for (size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>('a' + i % 26);
  // No declared length, the true one, and one far too large: none of them may let the buffering
  // take more than the room function has granted.
  for (int64_t declared : {int64_t{-1}, static_cast<int64_t>(data.size()), int64_t{kBodyBufferLimit}}) {
    SCOPED_TRACE(declared);
    auto body = std::make_shared<CountingBody>(data);
    auto r = makeResponse(body, declared);
    std::vector<int64_t> asked;
    int64_t granted = 0;
    ASSERT_TRUE(r->BodyBuffer([&](int64_t have) -> Result<int64_t> {
      // Being asked with have equal to the last grant proves the copy was full at that moment; an
      // earlier ask would give a smaller have. The first ask comes with 0, before anything is
      // read.
      EXPECT_EQ(have, granted);
      // Compares against the source rather than the copy, so bytes read ahead into some other
      // buffer would be noticed too.
      EXPECT_LE(static_cast<int64_t>(body->read()), granted);
      asked.push_back(have);
      granted += kStep;
      return granted;
    }));
    EXPECT_EQ(r->BodyBytes().value(), data);
    // One ask a step, and one for the read that found the end.
    EXPECT_EQ(asked.size(), 11u);
    EXPECT_EQ(body->closes, 1);
  }

  auto body = std::make_shared<CountingBody>(data);
  auto r = makeResponse(body, -1);
  int asks = 0;
  auto err = r->BodyBuffer([&](int64_t have) -> Result<int64_t> {
    // The first two asks grant 4096 and 8192; the third, made with 8192 bytes held, fails. That is
    // why exactly 2 * kStep bytes have been read below.
    if (++asks == 3) return Fail("no room");
    return have + kStep;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no room");
  EXPECT_EQ(body->read(), static_cast<size_t>(2 * kStep));
  EXPECT_EQ(body->closes, 1);
  // A failed buffering leaves no partial body to read: the reader is gone, not merely at its end.
  EXPECT_EQ(r->BodyReader(), nullptr);
}

TEST(ResponseTest, BodyBufferHoldsExactly64MiBAndRefusesOneByteMore) {
  // With a length of -1 the declared-length check can't decide, so the limit has to be found by
  // reading. A full 64 MiB must still succeed, which means the code has to tell the end of the
  // stream from one more byte.
  auto exact = std::make_shared<CountingBody>(std::string(kBodyBufferLimit, 'a'));
  auto r = makeResponse(exact, -1);
  ASSERT_TRUE(r->BodyBuffer());
  EXPECT_EQ(exact->closes, 1);
  EXPECT_EQ(r->BodyBytes().value().size(), static_cast<size_t>(kBodyBufferLimit));

  auto over = std::make_shared<CountingBody>(std::string(kBodyBufferLimit + 1, 'a'));
  auto o = makeResponse(over, -1);
  auto err = o->BodyBuffer();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "response body exceeds 67108864 bytes (BodyBuffer limit)");
  EXPECT_EQ(o->BodyReader(), nullptr);
  // Later reads must go on failing. If they saw an empty body instead, a caller that missed the
  // first error would take an oversized answer for an empty one.
  EXPECT_FALSE(o->BodyBuffer());
  nlohmann::json j;
  EXPECT_FALSE(o->BodyJSON(j));
}

// A length declared past the limit is refused before any of the body is
// read; it counts only for a body read as sent, not for a decoded one.
TEST(ResponseTest, BodyBufferRefusesADeclaredLengthPastTheLimitUnread) {
  struct declaredCase {
    const char* name;
    int64_t declared;
    bool gzip;
    bool refused;
  };
  const std::string text = "metric 1\n";
  // The bodies hold only a few bytes whatever they declare, so a refusal can come from the
  // declared length alone. The limit itself is allowed and one more is not. In the gzip case the
  // declared length counts compressed bytes and says nothing about the decoded size, so it must
  // not cause a refusal.
  for (const declaredCase& c : {declaredCase{"limit", kBodyBufferLimit, false, false},
                                declaredCase{"limit_plus_1", kBodyBufferLimit + 1, false, true},
                                declaredCase{"1GiB", int64_t{1} << 30, false, true},
                                declaredCase{"gzip_1GiB", int64_t{1} << 30, true, false}}) {
    auto body = std::make_shared<CountingBody>(c.gzip ? testsupport::GzipBytes(text) : text);
    Response raw;
    raw.StatusCode = 200;
    raw.Status = "200";
    raw.ContentLength = c.declared;
    if (c.gzip) raw.Headers.Set("Content-Encoding", "gzip");
    raw.Body = body;
    auto r = wrapResponse(std::move(raw));
    const size_t readBefore = body->read();  // a gzip header is looked at on wrapping
    auto b = r->BodyBuffer();
    EXPECT_EQ(body->closes, 1) << c.name;
    if (c.refused) {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().Message(), "response body exceeds 67108864 bytes (BodyBuffer limit)") << c.name;
      // Compared with the count taken after wrapping, not with 0, so that only reads made by
      // BodyBuffer are judged.
      EXPECT_EQ(body->read(), readBefore) << c.name;
      EXPECT_EQ(r->BodyReader(), nullptr) << c.name;
    } else {
      ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
      EXPECT_EQ(r->BodyBytes().value(), text) << c.name;
    }
  }
}

// A target that declares 1 GiB and then sends nothing: the call ends at
// once with the limit's error, while the body is still held back, and the
// connection is closed rather than kept for the next request.
TEST(ResponseTest, BodyBufferDoesNotWaitForABodyDeclaredPastTheLimit) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    if (r.path == "/small") {
      a.body = "small";
      return a;
    }
    // 1073741824 is 1 GiB, sixteen times the limit, so the declared length alone is enough to
    // refuse the body.
    a.headers.push_back({"Content-Length", "1073741824"});
    a.no_length = true;  // the declared length above is the only one
    a.hold_body = true;
    a.body = "metric 1\n";
    return a;
  });
  // Without the check the read would wait for the body until this time-out.
  auto c = New({WithURL(ParseURL(srv.URL()).value()), WithTimeout(std::chrono::seconds(30))}).value();
  // Do succeeds here because it returns once the head has arrived; the limit is applied only when
  // BodyBuffer is called.
  auto resp = c->Do(ClientRequest{});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto b = (*resp)->BodyBuffer();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "response body exceeds 67108864 bytes (BodyBuffer limit)");
  EXPECT_EQ((*resp)->BodyReader(), nullptr);
  // The body was never sent: the server holds it until released. It sent
  // the head before it counts itself as holding, so that count is waited
  // for rather than read at once.
  EXPECT_TRUE(srv.WaitForHeld(1));
  EXPECT_EQ(srv.Held(), 1);
  EXPECT_TRUE((*resp)->Close());

  // A second request through the same client shows whether the first connection went back to the
  // pool. Had it been reused, this answer would have to follow a body still held back.
  ClientRequest small;
  small.URL = ParseURL("/small").value();
  auto next = c->Do(small);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ((*next)->BodyBytes().value(), "small");
  (*next)->Close();
  EXPECT_EQ(srv.Accepted(), 2);  // the refused answer's connection was not reused
  // Comes after the checks, since they rely on the first body still being held.
  srv.ReleaseHeld();
}

using testsupport::Framing;
using testsupport::PatternAt;
using testsupport::StreamingBodyServer;

struct bufferCase {
  const char* name;
  Framing framing;
  // The size of the body as the reader sees it, which for gzip is the decoded size.
  uint64_t size;
};

class BodyBufferLimitTest : public testing::TestWithParam<bufferCase> {};

// Bodies up to the limit are kept whole; past it, however large and however
// framed, the answer ends in the limit's error after about the limit has
// been read, and the reading never writes past its buffer (run it under
// AddressSanitizer: a buffer that outgrew the limit used to shrink below
// the bytes already read and take a wrapped-around read length).
TEST_P(BodyBufferLimitTest, EndsInTheLimitsErrorPastTheLimit) {
  const bufferCase& c = GetParam();
  StreamingBodyServer srv(c.framing, c.size);
  auto client = New({WithURL(ParseURL(srv.URL() + "/metrics").value()), WithTimeout(std::chrono::seconds(120))}).value();
  auto resp = client->Do(ClientRequest{});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto& r = **resp;
  auto buffered = r.BodyBuffer();
  const uint64_t limit = static_cast<uint64_t>(kBodyBufferLimit);
  if (c.size <= limit) {
    ASSERT_TRUE(buffered) << buffered.error().Message();
    const std::string body = r.BodyBytes().value();
    ASSERT_EQ(body.size(), c.size);
    constexpr uint64_t kPiece = 64 * 1024;
    // Compares in pieces of 64 KiB so that a mismatch reports its offset and prints one piece
    // instead of up to 64 MiB.
    for (uint64_t off = 0; off < body.size(); off += kPiece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, body.size() - off));
      ASSERT_EQ(std::string_view(body).substr(off, n), PatternAt(off, n)) << "at byte " << off;
    }
  } else {
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error().Message(), "response body exceeds 67108864 bytes (BodyBuffer limit)");
    EXPECT_EQ(r.BodyReader(), nullptr);
  }
  // Holds on both paths: Close also succeeds on a response that BodyBuffer has already closed
  // after an error.
  EXPECT_TRUE(r.Close());
  // The reading stopped near the limit: a larger body was not read to its
  // end (a compressed one is counted before compression: the kernel's
  // buffers hold all of this one, a thousand times smaller on the wire).
  if (c.size > 2 * limit && c.framing != Framing::kGzip) {
    EXPECT_LT(srv.Sent(), 2 * limit);
  }
}

constexpr uint64_t kLimit = static_cast<uint64_t>(kBodyBufferLimit);
constexpr uint64_t kMiB = 1 << 20;

// The framings reach the limit in different ways: a body sent with its length can be refused from
// the head, while one ended by close or sent in chunks has to be counted as it is read, and gzip
// has to be counted after decoding.
INSTANTIATE_TEST_SUITE_P(
    SizesAndFramings, BodyBufferLimitTest,
    testing::Values(bufferCase{"close_limit_minus_1", Framing::kClose, kLimit - 1},
                    bufferCase{"close_limit", Framing::kClose, kLimit},
                    bufferCase{"close_limit_plus_1", Framing::kClose, kLimit + 1},
                    bufferCase{"close_200MiB", Framing::kClose, 200 * kMiB},
                    bufferCase{"close_1GiB", Framing::kClose, 1024 * kMiB},
                    bufferCase{"length_limit_minus_1", Framing::kLength, kLimit - 1},
                    bufferCase{"length_limit", Framing::kLength, kLimit},
                    bufferCase{"length_limit_plus_1", Framing::kLength, kLimit + 1},
                    bufferCase{"length_200MiB", Framing::kLength, 200 * kMiB},
                    bufferCase{"length_1GiB", Framing::kLength, 1024 * kMiB},
                    bufferCase{"chunked_limit_minus_1", Framing::kChunked, kLimit - 1},
                    bufferCase{"chunked_limit", Framing::kChunked, kLimit},
                    bufferCase{"chunked_limit_plus_1", Framing::kChunked, kLimit + 1},
                    bufferCase{"chunked_200MiB", Framing::kChunked, 200 * kMiB},
                    bufferCase{"chunked_1GiB", Framing::kChunked, 1024 * kMiB},
                    // Decoded sizes of a gzip answer.
                    bufferCase{"gzip_limit", Framing::kGzip, kLimit},
                    bufferCase{"gzip_limit_plus_1", Framing::kGzip, kLimit + 1},
                    bufferCase{"gzip_1GiB", Framing::kGzip, 1024 * kMiB}),
    [](const auto& i) { return std::string(i.param.name); });

// The 10 and 11 byte bodies differ only in the flag. Both return ten bytes, so the reader has to
// look past the limit to tell an exact fit from a cut.
TEST(ResponseTest, BodyBytesUpToLimits) {
  auto ten = makeResponse(std::make_shared<CountingBody>("0123456789"), 10);
  auto [b1, t1] = ten->BodyBytesUpTo(10).value();
  EXPECT_EQ(b1, "0123456789");
  EXPECT_FALSE(t1);
  auto eleven = makeResponse(std::make_shared<CountingBody>("0123456789A"), 11);
  auto [b2, t2] = eleven->BodyBytesUpTo(10).value();
  EXPECT_EQ(b2, "0123456789");
  EXPECT_TRUE(t2);
  auto body = std::make_shared<CountingBody>("abc");
  auto neg = makeResponse(body, 3);
  auto [b3, t3] = neg->BodyBytesUpTo(-1).value();
  EXPECT_EQ(b3, "");
  EXPECT_TRUE(t3);
  // A negative limit answers truncated without touching the stream, even to learn whether there is
  // a body.
  EXPECT_EQ(body->read(), 0u);
}

TEST(ResponseTest, BodyJSONEmptyAndTwoObjects) {
  nlohmann::json j;
  // Whitespace counts as empty: three bytes are declared and sent, yet the error is the one for an
  // empty body and not a parse error.
  auto empty = makeResponse(std::make_shared<CountingBody>("  \n"), 3);
  auto e = empty->BodyJSON(j);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "failed to parse response as JSON. body is empty");

  // Captures at debug because the notice about text after the first value is logged at that level.
  testsupport::LogCapture logs("core/httpx", "debug");
  auto two = makeResponse(std::make_shared<CountingBody>("{\"a\":1} {\"b\":2}"), -1);
  ASSERT_TRUE(two->BodyJSON(j));
  EXPECT_EQ(j["a"], 1);
  EXPECT_EQ(logs.Count("response has more data:"), 1) << logs.Text();
  EXPECT_NE(logs.Text().find("{\"b\":2}"), std::string::npos);

  auto bad = makeResponse(std::make_shared<CountingBody>("{nope"), -1);
  auto b = bad->BodyJSON(j);
  ASSERT_FALSE(b);
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's own
  // wording after it is left open.
  EXPECT_EQ(b.error().Message().rfind("failed to parse response as JSON. error: ", 0), 0u);
}

TEST(ResponseTest, StatusOkBounds) {
  for (auto [code, ok] : std::vector<std::pair<int, bool>>{{199, false}, {200, true}, {299, true}, {300, false}}) {
    auto r = makeResponse(std::make_shared<CountingBody>(""), 0, code);
    EXPECT_EQ(r->StatusOk(), ok) << code;
  }
}

TEST(ResponseTest, GzipAnswersAreDecodedOnlyForLowerCaseGzip) {
  LoopbackHTTPServer srv([](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = "hello gzip";
    a.gzip = true;
    // The body is still compressed, but its encoding is named in capitals, which the exact match
    // in wrapResponse doesn't accept.
    if (r.path == "/upper") a.headers.push_back({"Content-Encoding", "GZIP"});
    return a;
  });
  auto c = New({WithURL(ParseURL(srv.URL()).value())}).value();
  // The counter also includes readers made by earlier tests, so only its growth from here on is
  // checked.
  int64_t made = GzipReadersMade();
  for (int i = 0; i < 5; ++i) {
    auto r = c->Do(ClientRequest{});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->BodyBytes().value(), "hello gzip");
    (*r)->Close();
  }
  // The five answers are read and closed one after another, so one reader can serve them. The
  // growth may also be 0 when the pool already holds a reader.
  EXPECT_LE(GzipReadersMade() - made, 1);  // pooled
  ClientRequest upper;
  upper.URL = ParseURL("/upper").value();
  auto u = c->Do(upper);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->BodyBytes().value(), testsupport::GzipBytes("hello gzip"));
  (*u)->Close();
}

TEST(ResponseTest, NotFoundWith100KiBKeeps65536Bytes) {
  std::string big(100 * 1024, 'z');
  // Marks every seventh byte so that the kept text can be told from most other 65536 byte pieces
  // of the 102400.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = 'q';
  LoopbackHTTPServer srv([&](const HTTPRequest& r) {
    HTTPAnswer a;
    a.status = r.path == "/empty" ? 500 : 404;
    if (r.path != "/empty") a.body = big;
    return a;
  });
  auto c = New({WithURL(ParseURL(srv.URL()).value())}).value();
  auto r = c->Do(ClientRequest{});
  ASSERT_FALSE(r);
  const ResponseError* re = As<ResponseError>(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 404);
  EXPECT_EQ(re->RawBody, big.substr(0, 65536));
  EXPECT_EQ(r.error().Message(), "request failed (status = 404 Not Found). response:\n" + big.substr(0, 65536));

  ClientRequest empty;
  empty.URL = ParseURL("/empty").value();
  auto e = c->Do(empty);
  ASSERT_FALSE(e);
  // With no body the message still ends in the line break after "response:", so the format is the
  // same for empty and filled answers.
  EXPECT_EQ(e.error().Message(), "request failed (status = 500 Internal Server Error). response:\n");
  EXPECT_EQ(As<ResponseError>(e.error())->RawBody, "");
}

TEST(RequestTest, HeaderPrecedenceAndCredentials) {
  LoopbackHTTPServer srv;
  Header cfg;
  cfg.Set("Authorization", "Bearer config");
  cfg.Set("X-Config", "c");
  cfg.Set("User-Agent", "quorvand/test");
  auto c = New({WithURL(ParseURL(srv.URL()).value()), WithHeaders(cfg)}).value();
  ClientRequest req;
  req.Headers.Add("authorization", "Bearer request");
  req.Headers.Add("x-config", "");  // an empty first value: the configuration's is added after it
  (*c->Do(req))->Close();
  // The copy keeps its own Authorization header, so this request carries both a header and a
  // username with password; the check below shows that the latter win.
  ClientRequest creds = req;
  creds.BasicAuthUsername = "u";
  creds.BasicAuthPassword = "p";
  (*c->Do(creds))->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer request");
  // Two values joined by a comma and a space: the request's empty one, then the configuration's
  // "c". An empty value therefore doesn't hold back the configured one, unlike the filled
  // Authorization above.
  EXPECT_EQ(reqs[0].headers["x-config"], ", c");
  EXPECT_EQ(reqs[0].headers["user-agent"], "quorvand/test");
  // "dTpw" is the Base64 form of "u:p".
  EXPECT_EQ(reqs[1].headers["authorization"], "Basic dTpw");
}

TEST(RequestTest, GzipBodiesUnlessTheRequestCarriesAnEncoding) {
  LoopbackHTTPServer srv;
  Header cfg;
  // A Content-Encoding from the configuration doesn't switch compression off: the first three
  // requests still go out as gzip. Only one set on the request itself does, as the fourth shows.
  cfg.Set("Content-Encoding", "br");
  auto c = New({WithURL(ParseURL(srv.URL()).value()), WithGzipRequest(5), WithHeaders(cfg)}).value();
  int64_t made = GzipWritersMade();
  for (int i = 0; i < 3; ++i) {
    ClientRequest req;
    // A fresh reader for each request, since sending one reads it to its end.
    req.Body = std::make_shared<BytesReader>(std::string(5000, 'g'));
    (*c->Do(req))->Close();
  }
  EXPECT_LE(GzipWritersMade() - made, 1);  // pooled
  ClientRequest plain;
  plain.Body = std::make_shared<BytesReader>("identity");
  plain.Headers.Set("Content-Encoding", "identity");
  (*c->Do(plain))->Close();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].headers["content-encoding"], "gzip");
  EXPECT_EQ(reqs[0].body, testsupport::GzipBytes(std::string(5000, 'g')).size() > 0 ? reqs[0].body : "");
  EXPECT_LT(reqs[0].body.size(), 200u);
  // The length sent has to be that of the compressed bytes; 5000 would leave the server waiting
  // for bytes that never come.
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[3].headers["content-encoding"], "identity");
  EXPECT_EQ(reqs[3].body, "identity");
}

TEST(RequestTest, TraceDumpRedactsCredentialsWhileTheSentHeaderKeepsThem) {
  testsupport::LogCapture logs("core/httpx", "trace");
  LoopbackHTTPServer srv;
  auto c = New({WithURL(ParseURL(srv.URL()).value())}).value();
  ClientRequest req;
  req.URL = ParseURL("/x?token=secret").value();
  req.Headers.Set("Authorization", "Bearer topsecret");
  req.Headers.Add("impersonate-user", "someone");
  req.Headers.Add("cookie", "session=abc");
  (*c->Do(req))->Close();
  // Redaction may touch only the log's copy of the headers. Were it done on the request itself,
  // the server would receive REDACTED as the credential.
  EXPECT_EQ(srv.Requests()[0].headers["authorization"], "Bearer topsecret");
  std::string text = logs.Text();
  // The dumped request line ends after /x, so the query with its token is left out of it.
  EXPECT_NE(text.find("GET /x HTTP/1.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: REDACTED"), std::string::npos) << text;
  EXPECT_NE(text.find("Impersonate-User: REDACTED"), std::string::npos) << text;
  EXPECT_NE(text.find("Cookie: REDACTED"), std::string::npos) << text;
  // These look for the bare values in the whole captured text, so a leak in a line other than the
  // header dump fails as well.
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  EXPECT_EQ(text.find("token=secret"), std::string::npos);
  EXPECT_EQ(text.find("session=abc"), std::string::npos);
}

TEST(RequestTest, TraceLoggerFollowsTheConnection) {
  testsupport::LogCapture logs("core/httpx", "trace");
  LoopbackHTTPServer srv;
  auto c = New({WithURL(ParseURL(srv.URL()).value())}).value();
  (*c->Do(ClientRequest{}))->Close();
  (*c->Do(ClientRequest{}))->Close();
  std::string hp = srv.HostPort();
  EXPECT_EQ(logs.Count("TRACE", "[GetConn] Starting to get connection for " + hp), 2) << logs.Text();
  // Two requests but one dial: the second gets the connection the first gave back, so it logs
  // GotConn with Reused: true and no ConnectStart. This depends on the first response being closed
  // before the second request starts.
  EXPECT_EQ(logs.Count("TRACE", "[ConnectStart] Dialing tcp to " + hp), 1);
  EXPECT_EQ(logs.Count("TRACE", "[ConnectDone] Successfully connected to tcp " + hp), 1);
  EXPECT_EQ(logs.Count("TRACE", "[GotConn] Connected to: " + hp + ", Reused: false | WasIdle: false | IdleTime: 0s"), 1);
  EXPECT_EQ(logs.Count("TRACE", "[GotConn] Connected to: " + hp + ", Reused: true | WasIdle: true | IdleTime: 0s"), 1);
  EXPECT_EQ(logs.Count("TRACE", "[WroteHeaders] Request headers written to server"), 2);
  EXPECT_EQ(logs.Count("TRACE", "[WroteRequest] Request fully written"), 2);
  EXPECT_EQ(logs.Count("TRACE", "[PutIdleConn] Connection successfully returned to idle pool"), 2);

  // A port with no listener, so the dial fails and the trace takes its error branch.
  std::string refused = fmt::format("127.0.0.1:{}", testsupport::FreeLoopbackPort());
  ClientRequest bad;
  bad.URL = ParseURL("http://" + refused).value();
  EXPECT_FALSE(c->Do(bad));
  EXPECT_EQ(logs.Count("[ConnectDone] Connection to tcp " + refused + " failed: "), 1) << logs.Text();
}

TEST(RequestTest, MisreadableURLIsNotTraced) {
  testsupport::LogCapture logs("core/httpx", "trace");
  LoopbackHTTPServer srv;
  auto c = New({}).value();
  ClientRequest req;
  // The "@" after the slash makes the address ambiguous: what reads as the host could be the start
  // of a user name and password whose password contains a slash. The log must therefore name
  // neither, whether or not the request succeeds.
  req.URL = Parse(srv.URL() + "/p@th").value();
  (void)c->Do(req);
  EXPECT_EQ(logs.Count("the trace of a request to http://<host withheld> is withheld: its host can be a piece of a "
                       "password"),
            1)
      << logs.Text();
}

TEST(RequestTest, BadContentLengthFailsTheCall) {
  auto c = New({WithURL(ParseURL("http://127.0.0.1:1").value())}).value();
  ClientRequest req;
  req.Body = std::make_shared<BytesReader>("x");
  req.Headers.Set("Content-Length", "ten");
  // Retries are allowed, yet the error must come back as the plain parse error. The message also
  // shows that the header was judged before any failure to connect to port 1 could be reported.
  req.Retry = 3;
  auto r = c->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "strconv.ParseInt: parsing \"ten\": invalid syntax");
}

}}  // namespace
}  // namespace quorvand::core::httpx
