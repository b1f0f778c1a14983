#include "tests/support/hec_collector/hec_collector.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/support/gzip.h"
#include "tests/support/hec_collector/record_count.h"
#include "tests/support/httpserver/test_pki.h"
#include "tests/support/process.h"

namespace quorvand::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kSuccess = R"({"text":"Success","code":0})";

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class HECCollectorTest : public ::testing::Test {
 protected:
  HECCollector hec_{HECCollectorOptions{.token = "tok"}};

  httplib::Client client() {
    httplib::Client c("127.0.0.1", hec_.Port());
    c.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
    c.set_read_timeout(30s);
    return c;
  }
  httplib::Headers auth(const std::string& token = "tok") { return {{"Authorization", "Splunk " + token}}; }
  httplib::Result post(const std::string& body, httplib::Headers headers, const std::string& path = "/services/collector/event") {
    return client().Post(path.c_str(), headers, body, "application/json");
  }
};

TEST_F(HECCollectorTest, AcceptsConcatenatedRecordsAndRecordsThem) {
  auto h = auth();
  h.emplace("X-Splunk-Request-Channel", "chan-1");
  auto r = post(R"({"event":"a","index":"main","fields":{"k":"v"}}{"event":{"x":1},"time":"1.5"} {"event":"c"})", h);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kSuccess);
  auto events = hec_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Member("event"), "a");
  EXPECT_EQ(events[0].Member("index"), "main");
  EXPECT_EQ(events[0].Member("fields"), R"({"k":"v"})");
  EXPECT_EQ(events[0].channel, "chan-1");
  EXPECT_EQ(events[0].request, 1);
  EXPECT_EQ(events[1].Member("event"), R"({"x":1})");
  EXPECT_EQ(events[1].raw, R"({"event":{"x":1},"time":"1.5"})");
  EXPECT_EQ(hec_.EventCount(), 3);
  // The next request has the next number.
  ASSERT_TRUE(post(R"({"event":"d"})", auth(), "/services/collector"));
  EXPECT_EQ(hec_.Events()[3].request, 2);
  EXPECT_EQ(hec_.Requests()[1].path, "/services/collector");
}

// Visiting sees what Events() copies, in the same order, also while posts
// arrive on the server's threads; a cleared collector visits nothing.
TEST_F(HECCollectorTest, ForEachEventSeesWhatEventsCopies) {
  EXPECT_EQ(hec_.ForEachEvent([](const HECEvent&) { ADD_FAILURE() << "no events yet"; }), 0u);
  constexpr int kPosts = 40;
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int i = 0; i < kPosts; ++i) {
      auto r = post(R"({"event":"e)" + std::to_string(i) + R"(a"}{"event":"e)" + std::to_string(i) + R"(b","index":"ix"})",
                    auth());
      EXPECT_TRUE(r && r->status == 200);
    }
    posting = false;
  });
  // Each visit sees whole requests in order: the "a" of a post before its "b".
  while (posting) {
    std::vector<std::string> seen;
    const size_t n = hec_.ForEachEvent([&](const HECEvent& e) { seen.push_back(e.Member("event")); });
    ASSERT_EQ(n, seen.size());
    ASSERT_EQ(n % 2, 0u);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], "e" + std::to_string(i / 2) + (i % 2 ? "b" : "a"));
  }
  poster.join();
  const auto events = hec_.Events();
  ASSERT_EQ(events.size(), 2u * kPosts);
  size_t i = 0;
  const size_t n = hec_.ForEachEvent([&](const HECEvent& e) {
    ASSERT_LT(i, events.size());
    EXPECT_EQ(e.raw, events[i].raw);
    EXPECT_EQ(e.members, events[i].members);
    EXPECT_EQ(e.request, events[i].request);
    ++i;
  });
  EXPECT_EQ(n, events.size());
  EXPECT_EQ(i, events.size());
  hec_.Clear();
  EXPECT_EQ(hec_.ForEachEvent([](const HECEvent&) { ADD_FAILURE() << "cleared"; }), 0u);
}

TEST_F(HECCollectorTest, LargeBodiesOfAnyContentType) {
  // What an HTTP client sends by default: a form type and, above 1 MiB,
  // "Expect: 100-continue".
  std::string body;
  for (int i = 0; i < 20000; ++i) body += R"({"event":")" + std::string(100, 'x') + std::to_string(i) + R"("})";
  auto h = auth();
  h.emplace("Expect", "100-continue");
  auto r = client().Post("/services/collector", h, body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(hec_.EventCount(), 20000);
  auto requests = hec_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(HECCollectorTest, AllEventPaths) {
  for (const char* path : {"/services/collector", "/services/collector/event", "/services/collector/event/1.0"}) {
    auto r = post(R"({"event":"x"})", auth(), path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
  }
  EXPECT_EQ(hec_.EventCount(), 3);
  auto notThere = post(R"({"event":"x"})", auth(), "/services/other");
  ASSERT_TRUE(notThere);
  EXPECT_EQ(notThere->status, 404);
}

TEST_F(HECCollectorTest, GzipBodiesAreDecoded) {
  auto h = auth();
  h.emplace("Content-Encoding", "gzip");
  std::string body = R"({"event":"zipped"}{"event":"twice"})";
  auto r = post(gzip(body), h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(hec_.EventCount(), 2);
  EXPECT_EQ(hec_.Events()[0].Member("event"), "zipped");
  EXPECT_EQ(hec_.Requests()[0].headers.at("content-encoding"), "gzip");
  EXPECT_EQ(hec_.Requests()[0].body, body);
}

TEST_F(HECCollectorTest, CorruptOrCutGzipIsInvalidDataFormat) {
  auto h = auth();
  h.emplace("Content-Encoding", "gzip");
  std::string zipped = gzip(R"({"event":"zipped"})");
  std::string corrupt = zipped;
  corrupt[12] ^= 0x5a;
  corrupt[13] ^= 0x33;
  for (const std::string& body : {corrupt, zipped.substr(0, zipped.size() - 6), std::string("not gzip at all")}) {
    auto r = post(body, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"text":"Invalid data format","code":6})");
  }
  EXPECT_EQ(hec_.EventCount(), 0);
}

TEST_F(HECCollectorTest, TokenIsChecked) {
  auto none = post(R"({"event":"x"})", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(none->body, R"({"text":"Token is required","code":2})");
  auto wrong = post(R"({"event":"x"})", auth("other"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->body, R"({"text":"Invalid token","code":4})");
  EXPECT_EQ(hec_.EventCount(), 0);
}

struct BadCase {
  std::string name;
  std::string body;
  std::string answer;
  int64_t indexed;
};

class HECCollectorBadRecordTest : public HECCollectorTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(HECCollectorBadRecordTest, AnswersWithTheEventNumber) {
  const BadCase& c = GetParam();
  auto r = post(c.body, auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, c.answer);
  EXPECT_EQ(hec_.EventCount(), c.indexed);
}

INSTANTIATE_TEST_SUITE_P(
    Records, HECCollectorBadRecordTest,
    ::testing::Values(
        BadCase{"NoEvent", R"({"event":"a"}{"host":"h"}{"event":"c"})",
                R"({"text":"Event field is required","code":12,"invalid-event-number":1})", 1},
        BadCase{"BlankEvent", R"({"event":"  "})",
                R"({"text":"Event field cannot be blank","code":13,"invalid-event-number":0})", 0},
        BadCase{"NotJSON", R"({"event":"a"}{"event":)",
                R"({"text":"Invalid data format","code":6,"invalid-event-number":1})", 1},
        BadCase{"NotAnObject", R"({"event":"a"}[1,2])",
                R"({"text":"Invalid data format","code":6,"invalid-event-number":1})", 1},
        BadCase{"Empty", "", R"({"text":"No data","code":5})", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(HECCollectorTest, HealthAndRaw) {
  auto health = client().Get("/services/collector/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"text":"HEC is healthy","code":17})");
  auto raw = client().Post("/services/collector/raw?channel=c9", auth(), "line one\r\n\nline two\n", "text/plain");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  auto events = hec_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Member("event"), "line one");
  EXPECT_EQ(events[1].Member("event"), "line two");
  EXPECT_EQ(events[1].channel, "c9");
}

TEST_F(HECCollectorTest, ScriptedFaultsPerRequest) {
  hec_.FailNext(HECFault::Busy(7));
  hec_.FailNext(HECFault::BadEvent(7, 2));
  hec_.FailRequest(4, HECFault::Status(500));
  auto busy = post(R"({"event":"a"})", auth());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"text":"Server is busy","code":9})");
  EXPECT_EQ(busy->get_header_value("Retry-After"), "7");
  // Code 7 counts from 1: the first record was indexed.
  auto bad = post(R"({"event":"a"}{"event":"b","index":"x"}{"event":"c"})", auth());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"text":"Incorrect index","code":7,"invalid-event-number":2})");
  ASSERT_EQ(hec_.EventCount(), 1);
  EXPECT_EQ(hec_.Events()[0].Member("event"), "a");
  ASSERT_TRUE(post(R"({"event":"ok"})", auth()));
  auto empty = post(R"({"event":"a"})", auth());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 500);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(hec_.EventCount(), 2);
  hec_.FailNext(HECFault::BadEvent(6, 1));
  ASSERT_TRUE(post(R"({"event":"a6"}{"event":"b6"})", auth()));
  EXPECT_EQ(hec_.EventCount(), 3);
}

TEST_F(HECCollectorTest, RejectedIndexAnswersCode7) {
  hec_.RejectIndex("bad");
  auto r = post(R"({"event":"a","index":"ok"}{"event":"b","index":"bad"}{"event":"c","index":"bad"})", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"text":"Incorrect index","code":7,"invalid-event-number":2})");
  EXPECT_EQ(hec_.EventCount(), 1);
  hec_.AcceptIndex("bad");
  auto ok = post(R"({"event":"b","index":"bad"})", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HECCollectorTest, BodyAboveTheLimitIs413) {
  HECCollector small(HECCollectorOptions{.token = "tok", .max_body_bytes = 20});
  httplib::Client c("127.0.0.1", small.Port());
  c.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  auto fits = c.Post("/services/collector", auth(), R"({"event":"a"})", "application/json");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  auto large = c.Post("/services/collector", auth(), R"({"event":"a"}{"event":"b"})", "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(small.EventCount(), 1);
}

TEST_F(HECCollectorTest, DelayUntilReleased) {
  HECFault slow;
  slow.delay = 60s;
  hec_.FailNext(slow);
  std::optional<int> status;
  std::jthread t([&] {
    auto r = post(R"({"event":"late"})", auth());
    if (r) status = r->status;
  });
  ASSERT_TRUE(hec_.WaitForDelayed(1));
  EXPECT_EQ(hec_.EventCount(), 0);
  hec_.ReleaseDelayed();
  t.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(hec_.EventCount(), 1);
}

TEST_F(HECCollectorTest, CutBodyAndReset) {
  HECFault cut = HECFault::Status(200, kSuccess);
  cut.cut_body = true;
  hec_.FailNext(cut);
  auto r = post(R"({"event":"a"})", auth());
  // The answer ends before its announced length.
  EXPECT_TRUE(!r || r->body.size() < kSuccess.size() + 64);
  HECFault reset;
  reset.reset = true;
  hec_.FailNext(reset);
  auto rr = post(R"({"event":"a"})", auth());
  EXPECT_FALSE(rr);
  // The collector serves on afterwards.
  auto ok = post(R"({"event":"b"})", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HECCollectorTest, FaultsOverAWindowOfItsClock) {
  core::FakeClock clock;
  HECCollector hec(HECCollectorOptions{.token = "tok", .clock = &clock});
  hec.FailDuring(clock.Steady() + 10s, clock.Steady() + 20s, HECFault::Busy(1));
  httplib::Client c("127.0.0.1", hec.Port());
  c.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  auto at = [&] { return c.Post("/services/collector", auth(), R"({"event":"a"})", "application/json")->status; };
  EXPECT_EQ(at(), 200);
  clock.Advance(10s);
  EXPECT_EQ(at(), 503);
  EXPECT_EQ(at(), 503);
  clock.Advance(10s);
  EXPECT_EQ(at(), 200);
}

TEST_F(HECCollectorTest, RefusedThenResumedOnTheSamePort) {
  const int port = hec_.Port();
  hec_.Refuse();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  c.set_connection_timeout(5s);
  auto refused = c.Post("/services/collector", auth(), R"({"event":"a"})", "application/json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::Connection);
  hec_.Resume();
  EXPECT_EQ(hec_.Port(), port);
  auto ok = c.Post("/services/collector", auth(), R"({"event":"a"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HECCollectorTest, CountingModeCountsRecords) {
  HECCollector counting(HECCollectorOptions{.token = "tok", .count_only = true});
  httplib::Client c("127.0.0.1", counting.Port());
  c.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  std::string body;
  for (int i = 0; i < 1000; ++i) body += R"({"event":"line )" + std::to_string(i) + R"(","index":"main"})";
  auto r = c.Post("/services/collector", auth(), body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto cut = c.Post("/services/collector", auth(), body.substr(0, body.size() - 3), "application/json");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(cut->body, R"({"text":"Invalid data format","code":6,"invalid-event-number":999})");
  EXPECT_EQ(counting.EventCount(), 1999);
  EXPECT_TRUE(counting.Events().empty());
  EXPECT_EQ(counting.RequestCount(), 2);
}

// Counting mode counts a body while it arrives, a window of whole records at
// a time: records cut by a window's end (inside strings holding braces and
// escaped quotes, or longer than a window) are counted once, and the verdict
// on the last record is the one-piece count's.
struct countingCase {
  std::string name;
  std::string body;
  int status;
  std::string answer;  // empty: only the status and the code 6 prefix
  int64_t counted;     // -1: not checked
};

std::vector<countingCase> countingCases() {
  std::string records;
  for (int i = 0; i < 3000; ++i) records += R"({"event":"a}b\"}{c )" + std::to_string(i) + R"(\\","index":"main"})";
  const std::string huge = R"({"event":")" + std::string(200 * 1024, '}') + R"("})";
  std::string badUTF8 = records;
  badUTF8.insert(records.size() / 2 + 5, "\xff");
  return {
      {"ManyWindows", records, 200, kSuccess, 3000},
      {"RecordLongerThanWindows", records + huge + records, 200, kSuccess, 6001},
      {"TrailingBlanks", records + "  \n\t ", 200, kSuccess, 3000},
      {"LastRecordCut", records + R"({"event":"x}{)", 400, R"({"text":"Invalid data format","code":6,"invalid-event-number":3000})",
       3000},
      {"HugeRecordCut", records + huge.substr(0, huge.size() - 2), 400,
       R"({"text":"Invalid data format","code":6,"invalid-event-number":3000})", 3000},
      {"Blanks", std::string(100000, ' '), 400, R"({"text":"No data","code":5})", 0},
      {"InvalidUTF8", badUTF8, 400, "", -1},
  };
}

void PrintTo(const countingCase& c, std::ostream* os) { *os << c.name; }

class HECCollectorCountingTest : public ::testing::TestWithParam<countingCase> {};

TEST_P(HECCollectorCountingTest, CountsWhileTheBodyArrives) {
  const countingCase& c = GetParam();
  HECCollector counting(HECCollectorOptions{.token = "tok", .count_only = true});
  httplib::Client client("127.0.0.1", counting.Port());
  client.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  auto r = client.Post("/services/collector/event", {{"Authorization", "Splunk tok"}}, c.body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  if (c.answer.empty()) {
    EXPECT_TRUE(r->body.starts_with(R"({"text":"Invalid data format","code":6,)")) << r->body;
  } else {
    EXPECT_EQ(r->body, c.answer);
  }
  if (c.counted >= 0) {
    EXPECT_EQ(counting.EventCount(), c.counted);
  }
  EXPECT_EQ(counting.WireBytes(), static_cast<int64_t>(c.body.size()));
  // The connection serves the next request.
  auto next = client.Post("/services/collector/event", {{"Authorization", "Splunk tok"}}, R"({"event":"n"})",
                          "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Bodies, HECCollectorCountingTest, ::testing::ValuesIn(countingCases()),
                         [](const auto& info) { return info.param.name; });

// Bodies that are not counted as they arrive in counting mode (a scripted
// fault, a wrong token, gzip, an empty body) are read whole and answered as
// in recording mode.
TEST(HECCollectorCountingModeTest, OtherBodiesAreReadWhole) {
  HECCollector counting(HECCollectorOptions{.token = "tok", .count_only = true});
  httplib::Client client("127.0.0.1", counting.Port());
  client.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  const httplib::Headers auth{{"Authorization", "Splunk tok"}};
  counting.FailNext(HECFault::Busy(3));
  auto busy = client.Post("/services/collector/event", auth, R"({"event":"a"})", "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "3");
  counting.FailNext(HECFault::BadEvent(6, 2));
  auto bad = client.Post("/services/collector/event", auth, R"({"event":"a"}{"event":"b"}{"event":"c"})",
                         "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto wrong = client.Post("/services/collector/event", {{"Authorization", "Splunk other"}}, R"({"event":"a"})",
                           "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  httplib::Headers zipped = auth;
  zipped.emplace("Content-Encoding", "gzip");
  auto z = client.Post("/services/collector/event", zipped, gzip(R"({"event":"a"}{"event":"b"})"), "application/json");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->status, 200);
  auto empty = client.Post("/services/collector/event", auth, "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->body, R"({"text":"No data","code":5})");
  // The two records before the scripted bad event, and the gzip body's two.
  EXPECT_EQ(counting.EventCount(), 4);
  EXPECT_EQ(counting.RequestCount(), 5);
}

// Gzip bodies get the same verdict and count in counting mode (inflated
// whole, each member at once) as in recording mode (inflated as a stream):
// several members, a last member smaller than the rest (the trailer names
// only its size), a stream cut, corrupt or followed by other bytes, a
// record cut inside the stream, a stream of blanks.
struct gzipCase {
  std::string name;
  std::string body;  // as sent
  int status;
  std::string answer;
  int64_t counted;
};

// `member` (one gzip member) with a header that also names a file and holds
// extra bytes and a comment, the header's checksum after them (wrong when
// `headerSum` is false); `flags` are or-ed into its flags byte.
std::string withLongHeader(const std::string& member, bool headerSum = true, uint8_t flags = 0) {
  std::string head = member.substr(0, 10);
  head[3] = static_cast<char>(0x1e | flags);  // FHCRC FEXTRA FNAME FCOMMENT
  head += std::string("\x04\x00" "abcd", 6) + "name" + '\0' + "comment" + '\0';
  const uLong sum = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())) ^ (headerSum ? 0 : 1);
  head += static_cast<char>(sum & 0xff);
  head += static_cast<char>((sum >> 8) & 0xff);
  return head + member.substr(10);
}

std::vector<gzipCase> gzipCases() {
  // Above the size from which the count runs beside the inflate.
  std::string records;
  for (int i = 0; i < 30000; ++i) records += R"({"event":"line )" + std::to_string(i) + R"(","index":"main"})";
  const std::string whole = gzip(records);
  std::string corrupt = whole;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  // Faults after most records were inflated: in the last block, in the
  // trailer's checksum and in its size.
  std::string corruptLate = whole, badSum = whole, badSize = whole;
  corruptLate[corruptLate.size() - 30] ^= 0x5a;
  badSum[badSum.size() - 6] ^= 1;
  badSize[badSize.size() - 3] ^= 1;
  std::string reserved = whole;
  reserved[3] = static_cast<char>(0x20);
  const std::string small = gzip(R"({"event":"a"}{"event":"b"})");
  // A small stream whose trailer claims a large size.
  std::string claimsLarge = small;
  claimsLarge[claimsLarge.size() - 1] = 0x01;
  // A record refused early in a large body, and a raw control character
  // far after it that refuses the whole body.
  const std::string badEarly = R"({"event":"a"}{"event":"b","x":tru})" + records;
  const std::string invalid = R"({"text":"Invalid data format","code":6})";
  return {
      {"LongHeader", withLongHeader(whole), 200, kSuccess, 30000},
      {"ClaimsLarge", claimsLarge, 400, invalid, 0},
      {"RecordRefusedEarly", gzip(badEarly), 400, R"({"text":"Invalid data format","code":6,"invalid-event-number":1})", 1},
      {"RecordRefusedEarlyBodyNoText", gzip(badEarly + "{\"event\":\"a\tb\"}"), 400,
       R"({"text":"Invalid data format","code":6,"invalid-event-number":0})", 0},
      {"RecordRefusedLate", gzip(records + R"({"event":"  "})" + records), 400,
       R"({"text":"Event field cannot be blank","code":13,"invalid-event-number":30000})", 30000},
      {"LongHeaderSmall", withLongHeader(small), 200, kSuccess, 2},
      {"HeaderChecksumWrong", withLongHeader(whole, false), 400, invalid, 0},
      {"ReservedFlag", reserved, 400, invalid, 0},
      {"SecondMemberReservedFlag", whole + withLongHeader(small, true, 0x80), 400, invalid, 0},
      {"CorruptLate", corruptLate, 400, invalid, 0},
      {"TrailerChecksumWrong", badSum, 400, invalid, 0},
      {"TrailerSizeWrong", badSize, 400, invalid, 0},
      {"SmallTrailerSizeWrong", small.substr(0, small.size() - 4) + std::string("\x03\0\0\0", 4), 400, invalid, 0},
      {"OneMember", whole, 200, kSuccess, 30000},
      {"LastMemberSmall", whole + whole + gzip(R"({"event":"last"})"), 200, kSuccess, 60001},
      {"MembersLarge", whole + whole, 200, kSuccess, 60000},
      {"Cut", whole.substr(0, whole.size() - 6), 400, invalid, 0},
      {"Corrupt", corrupt, 400, invalid, 0},
      {"BytesAfterTheLastMember", whole + "{}", 400, invalid, 0},
      {"Empty", "", 400, invalid, 0},
      {"RecordCut", gzip(records + R"({"event":"x)"), 400,
       R"({"text":"Invalid data format","code":6,"invalid-event-number":30000})", 30000},
      {"Blanks", gzip(std::string(1000, ' ')), 400, R"({"text":"No data","code":5})", 0},
      {"BlanksLarge", gzip(std::string(1 << 20, ' ')), 400, R"({"text":"No data","code":5})", 0},
  };
}

void PrintTo(const gzipCase& c, std::ostream* os) { *os << c.name; }

class HECCollectorGzipTest : public ::testing::TestWithParam<std::tuple<gzipCase, bool>> {};

TEST_P(HECCollectorGzipTest, SameVerdictInBothModes) {
  const auto& [c, countOnly] = GetParam();
  HECCollector hec(HECCollectorOptions{.token = "tok", .count_only = countOnly});
  httplib::Client client("127.0.0.1", hec.Port());
  client.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  const httplib::Headers h{{"Authorization", "Splunk tok"}, {"Content-Encoding", "gzip"}};
  auto r = client.Post("/services/collector/event", h, c.body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.answer);
  EXPECT_EQ(hec.EventCount(), c.counted);
  EXPECT_EQ(hec.WireBytes(), static_cast<int64_t>(c.body.size()));
  // The buffer kept for the next body does not leak into its count.
  auto next = client.Post("/services/collector/event", h, gzip(R"({"event":"n"})"), "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(hec.EventCount(), c.counted + 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, HECCollectorGzipTest, ::testing::Combine(::testing::ValuesIn(gzipCases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Counting" : "Recording");
                         });

// Counting mode inflates a piece at a time (ISA-L where installed) what
// recording mode inflates with zlib: the same bytes and the same verdict for
// streams of several members with bytes flipped, set or cut anywhere
// (headers, blocks, trailers), bytes appended, and pieces of any size.
TEST(GunzipPiecesTest, SameBytesAndVerdictAsZlib) {
  std::string records;
  for (int i = 0; i < 3000; ++i) records += R"({"event":"line )" + std::to_string(i * 7919 % 1000) + R"("})";
  const std::vector<std::string> streams = {
      gzip(records), gzip(records) + withLongHeader(gzip(R"({"event":"x"})")), gzip(""), gzip(std::string(100, ' ')),
      withLongHeader(gzip(records.substr(0, 500)))};
  std::mt19937 rng(5);
  std::string pieces(1 << 20, '\0');
  for (int i = 0; i < 20000; ++i) {
    std::string s = streams[static_cast<size_t>(i) % streams.size()];
    const size_t at = std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    switch (i % 6) {
      case 0: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
      case 1: s.resize(at); break;
      case 2: s += std::string(1 + rng() % 5, static_cast<char>(rng())); break;
      case 3: s[std::min<size_t>(s.size() - 1, rng() % 12)] = static_cast<char>(rng()); break;  // the header
      case 4: s[s.size() - 1 - rng() % std::min<size_t>(8, s.size())] = static_cast<char>(rng()); break;  // the trailer
      default: break;
    }
    std::string zlib;
    const bool zlibWhole = Gunzip(s, zlib);
    size_t made = 0;
    const size_t room = 1 + rng() % 70000;
    const bool whole = GunzipPieces(
        s,
        [&](size_t want) {
          EXPECT_LE(made + want, pieces.size());
          return std::pair<char*, size_t>(pieces.data() + made, std::min(std::max(want, room), pieces.size() - made));
        },
        [&](size_t len) { made += len; });
    ASSERT_EQ(whole, zlibWhole) << "case " << i << ", byte " << at;
    if (whole) {
      ASSERT_EQ(std::string_view(pieces.data(), made), zlib) << "case " << i;
    }
  }
}

// Both modes give every body the same verdict: the same answer and the same
// count of indexed records, whether counting mode reads the body as it
// arrives (plain) or whole (gzip). Counting checks records without a DOM,
// so the table holds what only a full parse refuses: literals and numbers
// anywhere in a record, escapes, the grammar between the structural
// characters, and what the "event" member holds, however it is spelled.
struct verdictCase {
  std::string name;
  std::string body;
};

std::vector<verdictCase> verdictCases() {
  const std::string ok = R"({"event":"a","time":1700000000.123456789,"fields":{"k":["v",1,-2.5e3,true,false,null]}})";
  // A stray quote turns what follows inside out: the blanks between the
  // records after it fall inside strings, and the first raw newline there,
  // a window later, refuses the whole body.
  std::string insideOut = ok + R"({"event":"a"b"})";
  for (int i = 0; i < 500; ++i) insideOut += ok;
  for (int i = 0; i < 100; ++i) insideOut += ok + "\n";
  return {
      {"Valid", ok + ok + " \n" + ok},
      {"StrayQuoteThenNewlines", insideOut},
      {"BareWordAsEvent", ok + R"({"event":x})" + ok},
      {"BareWordNested", ok + R"({"event":"a","fields":{"k":[1,x]}})"},
      {"BrokenLiterals", ok + R"({"event":tru})"},
      {"LiteralRunsOn", ok + R"({"event":truex})"},
      {"NullIsBlank", ok + R"({"event":null})"},
      {"NullRunsOn", ok + R"({"event":nullx})"},
      {"LeadingZero", ok + R"({"event":"a","n":01})"},
      {"PointWithoutDigits", ok + R"({"event":"a","n":1.})"},
      {"LoneMinus", ok + R"({"event":"a","n":-})"},
      {"ExponentWithoutDigits", ok + R"({"event":"a","n":1e+})"},
      {"NumberRunsOn", ok + R"({"event":"a","n":12ab})"},
      {"HugeInteger", ok + R"({"event":"a","n":123456789012345678901234567890})"},
      {"ExponentOutOfRange", ok + R"({"event":"a","n":1e400})"},
      {"LongFraction", ok + R"({"event":"a","n":0.)" + std::string(150, '1') + "}"},
      {"InvalidEscape", ok + R"({"event":"a\qb"})"},
      {"ShortUnicodeEscape", ok + R"({"event":"a\u12"})"},
      {"LoneSurrogate", ok + R"({"event":"a\ud800"})"},
      {"SurrogatePair", ok + R"({"event":"a\ud83d\ude00"})"},
      {"EscapedEventKey", ok + R"({"\u0065vent":"a"})" + ok},
      {"EscapedBlankEventKey", ok + R"({"event":"a","ev\u0065nt":" "})"},
      {"EscapedOtherKey", ok + R"({"event":"a","\u0069ndex":"main"})"},
      {"BlankEvent", ok + R"({"event":"   "})"},
      {"EscapedBlanksEvent", ok + R"({"event":" \t\n\r\u0020\u0009\u000A\u000d "})"},
      {"EscapeAfterBlanks", ok + R"({"event":" \u0041"})"},
      {"LastEventMemberCounts", ok + R"({"event":" ","event":"a"})" + R"({"event":"a","event":""})"},
      {"EventOfOtherTypes", R"({"event":{}}{"event":[]}{"event":0}{"event":false})"},
      {"NoEvent", ok + R"({"host":"h"})"},
      {"EmptyRecord", ok + "{}"},
      {"NotAnObject", ok + "[1,2]"},
      {"TrailingComma", ok + R"({"event":"a",})"},
      {"MissingColon", ok + R"({"event" "a"})"},
      {"MissingComma", ok + R"({"event":"a" "b":1})"},
      {"ExtraClose", ok + R"({"event":"a"}})" + ok},
      {"WrongClose", ok + R"({"event":"a"])"},
      {"ArrayTrailingComma", ok + R"({"event":"a","k":[1,2,]})"},
      {"NestedMissingColon", ok + R"({"event":"a","k":{"x" 1}})"},
      {"NestedSecondMissingColon", ok + R"({"event":"a","k":{"x":1,"y" 2}})"},
      {"NestedKeyNotAString", ok + R"({"event":"a","k":{"x":1,2:3}})"},
      {"ColonInArray", ok + R"({"event":"a","k":[1:2]})"},
      {"DeepNesting", ok + R"({"event":"a","k":)" + std::string(1100, '[') + std::string(1100, ']') + "}"},
      {"NestingWithinLimit", ok + R"({"event":"a","k":)" + std::string(500, '[') + std::string(500, ']') + "}"},
      {"ControlCharacter", ok + "{\"event\":\"a\tb\"}"},
      {"InvalidUTF8", ok + "{\"event\":\"a\xff\"}"},
      {"UTF8", ok + "{\"event\":\"caf\xc3\xa9 \xe2\x82\xac\"}"},
      {"CutInString", ok + R"({"event":"ab)"},
      {"CutAfterKey", ok + R"({"event")"},
      {"GarbageAfter", ok + "x"},
  };
}

void PrintTo(const verdictCase& c, std::ostream* os) { *os << c.name; }

// Posts `body` to each collector and expects the same status, answer and
// count from both.
void expectSameVerdict(HECCollector& recording, HECCollector& counting, const std::string& body, bool gzipped,
                       const std::string& label) {
  httplib::Headers h{{"Authorization", "Splunk tok"}};
  if (gzipped) h.emplace("Content-Encoding", "gzip");
  const std::string wire = gzipped ? gzip(body) : body;
  const int64_t recorded0 = recording.EventCount(), counted0 = counting.EventCount();
  httplib::Client rc("127.0.0.1", recording.Port()), cc("127.0.0.1", counting.Port());
  rc.set_read_timeout(60s);
  cc.set_read_timeout(60s);
  rc.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  auto r = rc.Post("/services/collector/event", h, wire, "application/json");
  auto c = cc.Post("/services/collector/event", h, wire, "application/json");
  ASSERT_TRUE(r && c) << label;
  EXPECT_EQ(c->status, r->status) << label;
  EXPECT_EQ(c->body, r->body) << label;
  EXPECT_EQ(counting.EventCount() - counted0, recording.EventCount() - recorded0) << label;
}

class HECCollectorVerdictTest : public ::testing::TestWithParam<std::tuple<verdictCase, bool>> {};

TEST_P(HECCollectorVerdictTest, SameInBothModes) {
  const auto& [c, gzipped] = GetParam();
  HECCollector recording(HECCollectorOptions{.token = "tok"});
  HECCollector counting(HECCollectorOptions{.token = "tok", .count_only = true});
  expectSameVerdict(recording, counting, c.body, gzipped, c.name);
  // Far into a body that arrives in many windows.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += R"({"event":"line )" + std::to_string(i) + R"(","index":"main"})";
  expectSameVerdict(recording, counting, many + c.body + many, gzipped, c.name + " after 2000 records");
}

INSTANTIATE_TEST_SUITE_P(Bodies, HECCollectorVerdictTest,
                         ::testing::Combine(::testing::ValuesIn(verdictCases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "Gzip" : "Plain");
                         });

// Bodies with one byte changed at random (to a character that matters to
// JSON, or to any byte) get the same verdict in both modes.
TEST(HECCollectorVerdictFuzzTest, ChangedBytesGetTheSameVerdict) {
  HECCollector recording(HECCollectorOptions{.token = "tok"});
  HECCollector counting(HECCollectorOptions{.token = "tok", .count_only = true});
  std::string body;
  for (int i = 0; i < 40; ++i)
    body += R"({"event":"line \"q\" \\ )" + std::to_string(i) +
            R"( \u00e9","time":1700000000.5,"host":"h","fields":{"a":[1,-2.5e-3,true,false,null,{"b":"c"}]}} )";
  const std::string significant = "{}[]:,\"\\ tfnue.-+0123456789x\x01\xc3";
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string changed = body;
    const size_t at = std::uniform_int_distribution<size_t>(0, changed.size() - 1)(rng);
    changed[at] = i % 4 == 0 ? static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng))
                             : significant[std::uniform_int_distribution<size_t>(0, significant.size() - 1)(rng)];
    expectSameVerdict(recording, counting, changed, i % 2 == 1, "byte " + std::to_string(at) + " of case " + std::to_string(i));
    if (HasFatalFailure()) return;
  }
}

// The count's verdict against the DOM's on the same bytes, without the
// server between them: bodies of a few records and bodies over several
// count windows, with bytes changed, inserted or removed at random. The runs
// default to a number a test run affords; QUORVAND_COUNT_FUZZ_RUNS asks for
// more when the counting code changes.
TEST(HECCollectorVerdictFuzzTest, CountMatchesTheDOMOnChangedBodies) {
  int runs = 4000;
  if (const char* env = std::getenv("QUORVAND_COUNT_FUZZ_RUNS")) runs = std::atoi(env);
  auto bodyOf = [](int records) {
    std::string body;
    for (int i = 0; i < records; ++i) {
      body += R"({"time":"1700000000.)" + std::to_string(i % 1000) +
              R"(","host":"node-1","index":"main","event":"{\"log\":\"line \\\"q\\\" )" + std::to_string(i) +
              R"( \u00e9 caf)" + "\xc3\xa9" + R"(\\n\",\"n\":12}","fields":{"a":[1,-2.5e-3,true,false,null,{"b":"c"}],"k":"v"}})";
      if (i % 7 == 0) body += "\n";
    }
    return body;
  };
  const std::string small = bodyOf(20), large = bodyOf(600);  // the large one spans several windows
  ASSERT_GT(large.size(), 3 * kCountWindow);
  const std::string significant = "{}[]:,\"\\ tfnue.-+0123456789x\x01\xc3\xed\xf4";
  std::mt19937 rng(11);
  for (int i = 0; i < runs; ++i) {
    std::string body = i % 8 == 7 ? large : small;
    size_t first = 0;
    for (int k = 0, changes = 1 + i % 3; k < changes; ++k) {
      // Changes after the first land close to it, where one record can
      // hold several of them.
      if (k == 0) first = std::uniform_int_distribution<size_t>(0, body.size() - 1)(rng);
      const size_t at =
          std::min(body.size() - 1, first + (k == 0 ? 0 : std::uniform_int_distribution<size_t>(0, 40)(rng)));
      const char c = i % 5 == 0 ? static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng))
                                : significant[std::uniform_int_distribution<size_t>(0, significant.size() - 1)(rng)];
      switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0: body.insert(at, 1, c); break;
        case 1: body.erase(at, 1); break;
        default: body[at] = c;
      }
      if (body.empty()) body = "{";
    }
    const simdjson::padded_string padded(body);
    const std::string_view bytes(padded.data(), padded.size());
    RecordsVerdict dom, counted;
    ParseRecords(bytes, {}, dom, nullptr);
    CountBody(bytes, counted);
    ASSERT_EQ(counted.error, dom.error) << "run " << i << ": " << body.substr(0, 2000);
    ASSERT_EQ(counted.n, dom.n) << "run " << i << ": " << body.substr(0, 2000);
    // Counted as an inflating body is: windows over the bytes there so far,
    // which grow by steps of any size, then the rest.
    RecordsVerdict grown;
    size_t at = 0, window = kCountWindow;
    const size_t step = std::uniform_int_distribution<size_t>(1, 3 * kCountWindow)(rng);
    for (size_t have = step; have < bytes.size() && grown.error.empty(); have += step)
      at += CountWindows(bytes.substr(at, have - at), window, grown);
    if (grown.error.empty()) CountRecords(bytes.substr(at), true, grown);
    RefuseWholeIfText(bytes.substr(at), grown);
    ASSERT_EQ(grown.error, dom.error) << "run " << i << ", step " << step << ": " << body.substr(0, 2000);
    ASSERT_EQ(grown.n, dom.n) << "run " << i << ", step " << step << ": " << body.substr(0, 2000);
  }
}

// Runs of backslashes of every length up to past a 64-byte block, ending at
// every offset of one, before each kind of character they can escape, in
// an "event" value and in a key that might spell "event": the count, which
// finds escapes a block at a time, judges them as the DOM does.
TEST(HECCollectorVerdictTest, BackslashRunsAtEveryOffset) {
  const std::string ok = R"({"event":"a","k":1})";
  for (const std::string after : {"\"", "n", "q", "u0041", "u0065", "ud800", "u12", "/", "\\"}) {
    for (size_t run = 1; run <= 67; ++run) {
      for (size_t shift = 0; shift < 64; ++shift) {
        const std::string text = std::string(shift, 'x') + std::string(run, '\\') + after;
        for (const std::string& record : {R"({"event":")" + text + R"(","k":1})", R"({"k":1,")" + text + R"(":"a"})"}) {
          const simdjson::padded_string padded(ok + record + ok);
          const std::string_view bytes(padded.data(), padded.size());
          RecordsVerdict dom, counted;
          ParseRecords(bytes, {}, dom, nullptr);
          CountBody(bytes, counted);
          ASSERT_EQ(counted.error, dom.error) << record;
          ASSERT_EQ(counted.n, dom.n) << record;
        }
      }
    }
  }
}

// A rejected index is judged from the records' members: counting mode
// answers code 7 as recording mode does.
TEST(HECCollectorVerdictTest, RejectedIndexInBothModes) {
  HECCollector recording(HECCollectorOptions{.token = "tok"});
  HECCollector counting(HECCollectorOptions{.token = "tok", .count_only = true});
  recording.RejectIndex("secret");
  counting.RejectIndex("secret");
  const std::string body = R"({"event":"a","index":"main"}{"event":"b","index":"secret"}{"event":"c"})";
  expectSameVerdict(recording, counting, body, false, "plain");
  expectSameVerdict(recording, counting, body, true, "gzip");
  EXPECT_EQ(counting.EventCount(), 2);
}

// The answers to requests written on one connection at once, read until
// `n` whole answers arrived (each ends with its JSON object's closing brace).
std::vector<std::string> pipelined(int port, const std::string& requests, size_t n) {
  std::vector<std::string> answers;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return answers;
  }
  for (size_t off = 0; off < requests.size();) {
    const ssize_t w = write(fd, requests.data() + off, requests.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    size_t complete = 0;
    for (size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++complete;
    if (complete >= n && got.back() == '}') break;
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  for (size_t at = 0, next; at < got.size(); at = next) {
    next = got.find("HTTP/1.1 ", at + 1);
    if (next == std::string::npos) next = got.size();
    answers.push_back(got.substr(at, next - at));
  }
  return answers;
}

std::string postRequest(const std::string& body, bool gzipped) {
  return std::string("POST /services/collector/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Splunk tok\r\n") +
         (gzipped ? "Content-Encoding: gzip\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class HECCollectorConnectionTest : public ::testing::TestWithParam<bool> {};

// A connection's reads take whatever the socket holds, so the end of one
// body and the next request arrive together: both are answered, in order,
// in recording and in counting mode. The first body is larger than what one
// read takes; the second is two gzip members, whose trailer names the size
// of the last one only.
TEST_P(HECCollectorConnectionTest, RequestsWrittenAtOnceAreEachAnswered) {
  HECCollector hec(HECCollectorOptions{.token = "tok", .count_only = GetParam()});
  std::string large;
  for (int i = 0; i < 4000; ++i) large += R"({"event":")" + std::string(100, 'x') + std::to_string(i) + R"("})";
  const std::string members = gzip(R"({"event":"first member"})") + gzip(R"({"event":"second"}{"event":"third"})");
  const auto answers =
      pipelined(hec.Port(), postRequest(large, false) + postRequest(members, true) + postRequest("{\"event\":", false), 3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200")) << answers[0];
  EXPECT_TRUE(answers[0].ends_with(kSuccess)) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 200")) << answers[1];
  EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 400")) << answers[2];
  EXPECT_TRUE(answers[2].ends_with(R"({"text":"Invalid data format","code":6,"invalid-event-number":0})")) << answers[2];
  EXPECT_EQ(hec.EventCount(), 4003);
  EXPECT_EQ(hec.RequestCount(), 3);
  if (!GetParam()) {
    const auto events = hec.Events();
    ASSERT_EQ(events.size(), 4003u);
    EXPECT_EQ(events[3999].Member("event"), std::string(100, 'x') + "3999");
    EXPECT_EQ(events[4000].Member("event"), "first member");
    EXPECT_EQ(events[4002].Member("event"), "third");
    EXPECT_EQ(events[4002].request, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HECCollectorConnectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Counting" : "Recording"; });

TEST(HECCollectorTLSTest, ServesOverTLS) {
  auto pki = MakeTestPKI();
  HECCollector hec(HECCollectorOptions{.token = "tok", .tls = true, .cert_path = pki->server_cert,
                                       .key_path = pki->server_key});
  EXPECT_TRUE(hec.URL().starts_with("https://127.0.0.1:"));
  httplib::SSLClient c("127.0.0.1", hec.Port());
  c.set_ca_cert_path(pki->ca_cert.c_str());
  c.enable_server_certificate_verification(true);
  auto r = c.Post("/services/collector", {{"Authorization", "Splunk tok"}}, R"({"event":"secure"})",
                  "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(hec.EventCount(), 1);
  EXPECT_EQ(hec.Events()[0].Member("event"), "secure");
}

TEST(HECCollectorCommandTest, RunsAsItsOwnProcess) {
  std::filesystem::path bin = std::filesystem::path(QUORVAND_BINARY).parent_path() / "tests" / "hec_collector";
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  Process p({bin.string(), "--token", "tok", "--count"});
  ASSERT_TRUE(p.WaitForOutput("listening on http://127.0.0.1:", 30s)) << p.Err();
  std::string out = p.Out();
  int port = std::stoi(out.substr(out.rfind(':') + 1));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60s);  // a loaded machine takes its time over large bodies
  auto r = c.Post("/services/collector", {{"Authorization", "Splunk tok"}}, R"({"event":"a"}{"event":"b"})",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0);
  EXPECT_NE(p.Out().find("requests=1 events=2 wire_bytes=26"), std::string::npos) << p.Out();
}

}  // namespace
}  // namespace quorvand::testsupport
