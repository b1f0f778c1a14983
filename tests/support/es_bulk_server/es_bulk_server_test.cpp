/*
 * Exercises the loopback bulk server over real HTTP, comparing what a client receives with what
 * the server reports having stored, counted or recorded. Each test starts its own server on a free
 * port, so no documents, scripts or faults carry over between tests. Scripts, faults and
 * credentials are set before the request they should affect. Requests are synchronous and the
 * server's records are read straight after the answer, without waiting, so the server has to
 * record a request before it answers it.
 */
#include "tests/support/es_bulk_server/es_bulk_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

namespace quorvand::testsupport {
namespace {

// Opens a new client per call. The result converts to false when no HTTP answer arrived, so
// callers assert it before dereferencing; an error status such as 400 still counts as an answer.
httplib::Result post(EsBulkServer& es, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", es.Port());
  return c.Post(path, body, "application/x-ndjson");
}

TEST(EsBulkServerTest, AnswersPerItemAndStoresAcceptedDocuments) {
  EsBulkServer es;
  // The message text selects the outcome, which lets one request mix all the scripted results.
  // Returning nullopt leaves a document accepted with 201.
  es.SetItemScript([](const std::string&, const nlohmann::json& doc) -> std::optional<EsItemOutcome> {
    const std::string m = doc.value("message", "");
    if (m == "bad") return EsItemOutcome::MapperError("failed to parse field [x]");
    if (m == "busy") return EsItemOutcome::Rejected();
    if (m == "down") return EsItemOutcome::Unavailable();
    return std::nullopt;
  });
  // Six records: the first four reach 201, 400, 429 and 503 through the script. The fifth carries
  // an acceptable document under "index" and the sixth lacks "@timestamp", so both get 400
  // although the script has no objection to them.
  const std::string body =
      "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"ok\"}\n"
      "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"bad\"}\n"
      "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"busy\"}\n"
      "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"down\"}\n"
      "{\"index\":{}}\n{\"@timestamp\":\"t\",\"message\":\"ok\"}\n"
      "{\"create\":{}}\n{\"message\":\"no time\"}\n";
  auto res = post(es, "/logs-a/_bulk", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_TRUE(j["errors"].get<bool>());
  std::vector<int> statuses;
  // An item is an object with a single member keyed by its action, so begin() reaches the outcome
  // without knowing whether that key is "create" or "index".
  for (const auto& it : j["items"]) statuses.push_back(it.begin().value()["status"].get<int>());
  EXPECT_EQ(statuses, (std::vector<int>{201, 400, 429, 503, 400, 400}));
  EXPECT_EQ(j["items"][1]["create"]["error"]["type"], "mapper_parsing_exception");
  EXPECT_EQ(j["items"][0]["create"]["result"], "created");
  // Only the first record is stored, as the exact line sent without its newline.
  EXPECT_EQ(es.Documents("logs-a"), (std::vector<std::string>{"{\"@timestamp\":\"t\",\"message\":\"ok\"}"}));
  // Written as the serialiser writes the answer object: members in name
  // order, no blanks.
  EXPECT_EQ(j.dump(), res->body);
}

// Without a script documents are only checked, not parsed into values: the
// answers are those of the parsed reading.
TEST(EsBulkServerTest, ChecksDocumentsWithoutAScriptAsWithOne) {
  // Cases where a mere check could differ from a full parse: "@timestamp" after another member,
  // present only in a nested object, or inside an array; a trailing comma; blanks in the action
  // line; and an integer too large for 64 bits, which is still valid JSON. The last record has a
  // refused action.
  const std::string even =
      "{\"create\":{}}\n{\"message\":\"x\",\"@timestamp\":\"t\"}\n"
      "{\"create\":{}}\n{\"message\":\"no time\",\"nested\":{\"@timestamp\":1}}\n"
      "{\"create\":{}}\n[{\"@timestamp\":\"t\"}]\n"
      "{\"create\":{}}\n{\"@timestamp\":\"t\",}\n"
      "{\"create\" : { } }\n{\"@timestamp\":\"t\",\"big\":123456789012345678901234567890}\n"
      "{\"index\":{}}\n{\"@timestamp\":\"t\"}\n";
  std::vector<std::string> bodies;
  std::vector<std::vector<std::string>> stored;
  for (bool scripted : {false, true}) {
    // A new server per pass, so the stored documents compared below come from that pass alone.
    EsBulkServer es;
    if (scripted) {
      es.SetItemScript([](const std::string&, const nlohmann::json&) -> std::optional<EsItemOutcome> {
        return std::nullopt;
      });
    }
    auto res = post(es, "/logs-a/_bulk", even);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j.dump(), res->body);
    std::vector<int> statuses;
    std::vector<std::string> types;
    for (const auto& it : j["items"]) {
      statuses.push_back(it.begin().value()["status"].get<int>());
      // Accepted items have no "error" member; the empty defaults turn that into "" and keep types
      // aligned with statuses.
      types.push_back(it.begin().value().value("error", nlohmann::json::object()).value("type", ""));
    }
    EXPECT_EQ(statuses, (std::vector<int>{201, 400, 400, 400, 201, 400})) << scripted;
    EXPECT_EQ(types, (std::vector<std::string>{"", "illegal_argument_exception", "mapper_parsing_exception",
                                               "mapper_parsing_exception", "", "illegal_argument_exception"}))
        << scripted;
    bodies.push_back(res->body);
    stored.push_back(es.Documents("logs-a"));
  }
  // Comparing whole bodies also covers the error reasons, which the checks above leave out.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(stored[0], stored[1]);
  EXPECT_EQ(stored[0].size(), 2u);
}

TEST(EsBulkServerTest, CountOnlyAnswersEveryRecordAndKeepsNothing) {
  EsBulkServer es(EsBulkServerOptions{.count_only = true});
  const std::string body =
      "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"a\"}\n"
      "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"b\"}\n";
  auto res = post(es, "/logs-a/_bulk", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_FALSE(j["errors"].get<bool>());
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][1]["create"]["status"], 201);
  auto t = es.Totals();
  EXPECT_EQ(t.requests, 1);
  EXPECT_EQ(t.documents, 2);
  // The body is sent uncompressed, so the bytes received equal its size.
  EXPECT_EQ(t.wire_bytes, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(es.Documents("logs-a").empty());
  EXPECT_TRUE(es.Requests().empty());
}

// Compresses the input into one complete gzip member; members can be concatenated into a longer
// valid gzip stream.
std::string gzipMember(const std::string& in) {
  z_stream zs{};
  // Window bits 31 is 15, the largest window, plus 16, which makes zlib write a gzip header and
  // trailer instead of its own.
  deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The single Z_FINISH call below completes only if the whole output fits, hence the bound plus
  // some headroom.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Gzip bodies are counted as they inflate, across members and across the
// counting buffer's refills; a corrupt body is refused and counts nothing.
TEST(EsBulkServerTest, CountOnlyCountsGzipBodiesAndRefusesCorruptOnes) {
  EsBulkServer es(EsBulkServerOptions{.count_only = true});
  std::string records;
  // About 149 KB once inflated: 46 fixed bytes per record plus the digits of i, 3000 times.
  for (int i = 0; i < 3000; ++i) records += "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"" + std::to_string(i) + "\"}\n";
  const std::string one = "{\"create\":{}}\n{\"@timestamp\":\"t\",\"message\":\"last\"}\n";
  // The second member holds a single record, so a reader that stopped after the first would count
  // 3000 instead of 3001.
  const std::string body = gzipMember(records) + gzipMember(one);
  httplib::Client c("127.0.0.1", es.Port());
  auto res = c.Post("/logs-a/_bulk", httplib::Headers{{"Content-Encoding", "gzip"}}, body, "application/x-ndjson");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body)["items"].size(), 3001u);
  EXPECT_EQ(es.Totals().documents, 3001);

  // Half the length falls inside the much larger first member, so the stream ends before its
  // trailer. Records inflated up to that point must not reach the total, which stays at 3001.
  const std::string cut = body.substr(0, body.size() / 2);
  res = c.Post("/logs-a/_bulk", httplib::Headers{{"Content-Encoding", "gzip"}}, cut, "application/x-ndjson");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(es.Totals().documents, 3001);
}

TEST(EsBulkServerTest, RefusesInvalidTargetsAndRecordsRawTarget) {
  EsBulkServer es;
  // Decoded, the name would be "a/../_bulk?x"; the escapes keep its slashes and question mark from
  // splitting the path or starting a query.
  auto res = post(es, "/a%2F..%2F_bulk%3Fx/_bulk", "{\"create\":{}}\n{\"@timestamp\":\"t\"}\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("invalid_index_name_exception"), std::string::npos);
  ASSERT_EQ(es.Requests().size(), 1u);
  // The refused request is recorded too, with its escapes intact.
  EXPECT_EQ(es.Requests()[0].target, "/a%2F..%2F_bulk%3Fx/_bulk");
}

TEST(EsBulkServerTest, ScriptedWholeAnswers) {
  EsBulkServer es;
  const std::string two = "{\"create\":{}}\n{\"@timestamp\":\"t\"}\n{\"create\":{}}\n{\"@timestamp\":\"t\"}\n";
  // Faults queue up and are used in order, one per request here: 503 first, then "null", then the
  // short answer.
  es.FailNext(EsFault::Status(503, "busy"));
  EsFault f;
  f.kind = EsFault::Kind::kNull;
  es.FailNext(f);
  // FailNext takes the fault by value, so changing f leaves the one already queued as it was.
  f.kind = EsFault::Kind::kOneItemShort;
  es.FailNext(f);
  auto r1 = post(es, "/x/_bulk", two);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 503);
  auto r2 = post(es, "/x/_bulk", two);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "null");
  auto r3 = post(es, "/x/_bulk", two);
  ASSERT_TRUE(r3);
  // Two documents were sent, so an answer one item short holds one.
  EXPECT_EQ(nlohmann::json::parse(r3->body)["items"].size(), 1u);
}

TEST(EsBulkServerTest, PutAndBasicAuth) {
  EsBulkServer es;
  es.SetPutStatus("/_index_template/t", 404, "{}");
  httplib::Client c("127.0.0.1", es.Port());
  auto r = c.Put("/_index_template/t", "{\"a\":1}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // A path with no scripted status answers the default 200.
  r = c.Put("/_ilm/policy/p", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Takes effect on the running server: the same client, still without credentials, now gets 401
  // for the PUT that just succeeded.
  es.SetBasicAuth(std::make_pair(std::string("u"), std::string("p")));
  r = c.Put("/_ilm/policy/p", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  c.set_basic_auth("u", "p");
  r = c.Put("/_ilm/policy/p", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto reqs = es.Requests();
  // Four PUTs were sent, and the one answered 401 is recorded along with the rest.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].method, "PUT");
}

}  // namespace
}  // namespace quorvand::testsupport
