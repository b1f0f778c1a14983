/*
 * Drives the fake API server over real connections and checks what a client would see: JSON
 * answers, watch frames, TLS refusals and logged requests. Most tests share a fixture that pairs a
 * fresh server with an httplib client already holding its CA file and token. They change state
 * through Apply, Delete, Compact or Script, then read the effect back over HTTP. Watch tests read
 * on a second thread through WatchReader, and wait for the watch to open where later steps depend
 * on it. The last test runs kubectl, when it is installed, against the same server.
 */
#include "tests/support/kubeapi/kubeapi.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "tests/support/gzip.h"
#include "tests/support/process.h"

namespace quorvand::testsupport::kubeapi {
namespace {

using json = nlohmann::json;

// Returns JSON text because Apply takes text. The defaults let a test name just the pod; node
// feeds the spec.nodeName field selectors and app the label selectors.
std::string pod(const std::string& name, const std::string& ns = "default", const std::string& node = "node-a",
                const std::string& app = "web") {
  return json({{"apiVersion", "v1"},
               {"kind", "Pod"},
               {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", app}}}}},
               {"spec", {{"nodeName", node}}}})
      .dump();
}

// GoogleTest builds a new fixture object for each test, so objects, faults, token and request log
// start fresh. client_ is declared after api_ and is therefore destroyed first, while the server
// still runs.
class FakeAPIServerTest : public ::testing::Test {
 protected:
  // The client is given the token as it is now. A test that rotates the token has to hand the
  // client the new one itself.
  void SetUp() override {
    api_.AddResource(Pods());
    api_.AddResource(Deployments());
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", api_.Port());
    client_->set_ca_cert_path(api_.CAFile().c_str());
    client_->enable_server_certificate_verification(true);
    client_->set_bearer_token_auth(api_.Token().c_str());
  }

  // Checks with EXPECT, so a wrong status is reported and the body is still parsed, which lets
  // callers look into error Status bodies. Without a response it returns a null json; a key lookup
  // on that gives null, so the caller's comparisons fail instead of reading a missing result.
  json getJSON(const std::string& path, int want = 200) {
    auto res = client_->Get(path.c_str());
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (!res) return {};
    EXPECT_EQ(res->status, want) << res->body;
    return json::parse(res->body);
  }

  FakeAPIServer api_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(FakeAPIServerTest, ServesDiscoveryWithSubresources) {
  json core = getJSON("/api/v1");
  EXPECT_EQ(core["groupVersion"], "v1");
  std::vector<std::string> names;
  for (auto& r : core["resources"]) names.push_back(r["name"]);
  // A subresource is listed as an entry of its own, named "plural/subresource", beside the main
  // type.
  EXPECT_NE(std::find(names.begin(), names.end(), "pods"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "pods/status"), names.end());
  json apps = getJSON("/apis/apps/v1");
  // Index 0 is enough because Deployments is the one apps type the fixture adds; the type itself
  // has to come before its subresources.
  EXPECT_EQ(apps["resources"][0]["name"], "deployments");
  EXPECT_EQ(apps["resources"][0]["shortNames"][0], "deploy");
  json groups = getJSON("/apis");
  EXPECT_EQ(groups["groups"][0]["preferredVersion"]["groupVersion"], "apps/v1");
  EXPECT_EQ(getJSON("/api")["versions"][0], "v1");
  // No type of this group was added, so its discovery path must not exist.
  getJSON("/apis/batch/v1", 404);
}

// Five pods at limit=2 make pages of 2, 2 and 1. The third page carries no continue token, which
// ends the loop with pages at 3 and the names in order.
TEST_F(FakeAPIServerTest, PagesListsWithContinueTokensAndStripsKind) {
  for (int i = 0; i < 5; ++i) api_.Apply(pod("p" + std::to_string(i)));
  std::vector<std::string> seen;
  std::string cont;
  int pages = 0;
  std::string rv;
  do {
    std::string path = "/api/v1/namespaces/default/pods?limit=2";
    // The token goes into the query unescaped, so this also relies on it holding no characters
    // that need escaping in a URL.
    if (!cont.empty()) path += "&continue=" + cont;
    json page = getJSON(path);
    pages++;
    EXPECT_EQ(page["kind"], "PodList");
    // The first page fixes the version and the later pages must repeat it. Nothing is applied
    // between the pages, so at the end it also equals the server's counter.
    if (rv.empty()) rv = page["metadata"]["resourceVersion"];
    EXPECT_EQ(page["metadata"]["resourceVersion"], rv);
    for (auto& item : page["items"]) {
      EXPECT_FALSE(item.contains("kind"));
      EXPECT_FALSE(item.contains("apiVersion"));
      seen.push_back(item["metadata"]["name"]);
    }
    // value() falls back to the empty string when the key is absent, so a last page without a
    // token stops the loop.
    cont = page["metadata"].value("continue", "");
  } while (!cont.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
  EXPECT_EQ(rv, std::to_string(api_.ResourceVersion()));
}

TEST_F(FakeAPIServerTest, ContinueTokenOlderThanCompactionIsGone) {
  for (int i = 0; i < 3; ++i) api_.Apply(pod("p" + std::to_string(i)));
  json page = getJSON("/api/v1/pods?limit=1");
  std::string cont = page["metadata"]["continue"];
  // This change moves the counter past the version the token was given at, so Compact() leaves the
  // token older than the compaction. Without it the two versions would be equal.
  api_.Apply(pod("p9"));
  api_.Compact();
  json status = getJSON("/api/v1/pods?limit=1&continue=" + cont, 410);
  EXPECT_EQ(status["kind"], "Status");
  EXPECT_EQ(status["reason"], "Expired");
  EXPECT_EQ(status["code"], 410);
  // A token that cannot be read is a bad request (400), kept apart from a well-formed one that has
  // expired (410).
  getJSON("/api/v1/pods?limit=1&continue=zz", 400);
}

// query is the raw query text, already percent-encoded (%3D is =, %21 is !, %20 a space). names
// holds the expected pods in list order.
struct SelectorCase {
  std::string query;
  std::vector<std::string> names;
};

class FakeAPIServerSelectorTest : public FakeAPIServerTest, public ::testing::WithParamInterface<SelectorCase> {};

// The three pods differ so that each selector has something to leave out: a is web on node-a, b is
// db on node-b, c is cache on node-a but in kube-system. The list is cluster-wide, since a list of
// the default namespace would hide c.
TEST_P(FakeAPIServerSelectorTest, FiltersByLabelAndFieldSelectors) {
  api_.Apply(pod("a", "default", "node-a", "web"));
  api_.Apply(pod("b", "default", "node-b", "db"));
  api_.Apply(pod("c", "kube-system", "node-a", "cache"));
  json list = getJSON("/api/v1/pods?" + GetParam().query);
  std::vector<std::string> names;
  for (auto& item : list["items"]) names.push_back(item["metadata"]["name"]);
  EXPECT_EQ(names, GetParam().names);
}

// Two cases traced: app!=web drops a and leaves b and c; nodeName=node-a with namespace!=default
// first keeps a and c, then drops a, leaving c. An empty list of names means the answer is still
// 200, with no items.
INSTANTIATE_TEST_SUITE_P(
    Selectors, FakeAPIServerSelectorTest,
    ::testing::Values(SelectorCase{"labelSelector=app%3Dweb", {"a"}}, SelectorCase{"labelSelector=app%3D%3Ddb", {"b"}},
                      SelectorCase{"labelSelector=app%21%3Dweb", {"b", "c"}},
                      SelectorCase{"labelSelector=app%20in%20(web,cache)", {"a", "c"}},
                      SelectorCase{"labelSelector=app%20notin%20(web,cache)", {"b"}},
                      SelectorCase{"labelSelector=app", {"a", "b", "c"}}, SelectorCase{"labelSelector=%21app", {}},
                      SelectorCase{"fieldSelector=spec.nodeName%3Dnode-a", {"a", "c"}},
                      SelectorCase{"fieldSelector=spec.nodeName%3Dnode-a,metadata.namespace%21%3Ddefault", {"c"}},
                      SelectorCase{"fieldSelector=metadata.name%3D%3Db", {"b"}},
                      SelectorCase{"fieldSelector=metadata.name%3Da,metadata.namespace%3Dkube-system", {}},
                      SelectorCase{"fieldSelector=spec.nodeName%3Dnode-a&fieldSelector=metadata.namespace%3Ddefault", {"a", "c"}}));

TEST_F(FakeAPIServerTest, MetadataOnlyAnswersFollowTheAcceptHeader) {
  api_.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"default","labels":{"app":"web"}},"spec":{"nodeName":"n1"}})");
  // Like getJSON but with a chosen Accept header; a failed request gives a null json here too.
  auto get = [&](const std::string& path, const std::string& accept, int want) {
    auto res = client_->Get(path.c_str(), httplib::Headers{{"Accept", accept}});
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, want) << res->body;
    return json::parse(res->body);
  };
  const std::string meta = "application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io";
  const std::string metaList = "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io";
  // The three forms are the metadata type alone, the type followed by plain JSON, and the type
  // behind one the server does not offer. The last shows that an unsupported entry is passed over,
  // not refused.
  for (const auto& accept : {meta, meta + ",application/json", "application/vnd.kubernetes.protobuf," + meta}) {
    SCOPED_TRACE(accept);
    json obj = get("/api/v1/namespaces/default/pods/web-0", accept, 200);
    EXPECT_EQ(obj["kind"], "PartialObjectMetadata");
    EXPECT_EQ(obj["apiVersion"], "meta.k8s.io/v1");
    EXPECT_EQ(obj["metadata"]["labels"]["app"], "web");
    EXPECT_FALSE(obj.contains("spec"));
  }
  EXPECT_TRUE(get("/api/v1/namespaces/default/pods/web-0", "application/json", 200).contains("spec"));
  // A LIST needs the List form of the type and a GET the single form. The two requests at the end
  // swap them and name no application/json to fall back on, so they get 406.
  json list = get("/api/v1/pods", metaList + ",application/json", 200);
  EXPECT_EQ(list["kind"], "PartialObjectMetadataList");
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "web-0");
  EXPECT_FALSE(list["items"][0].contains("spec"));
  get("/api/v1/pods", meta, 406);
  get("/api/v1/namespaces/default/pods/web-0", metaList, 406);
}

TEST_F(FakeAPIServerTest, GetsOneObjectAnd404sAMissingOne) {
  api_.Apply(pod("web-0"));
  json obj = getJSON("/api/v1/namespaces/default/pods/web-0");
  // A single object carries its kind, unlike the items inside a list.
  EXPECT_EQ(obj["kind"], "Pod");
  EXPECT_FALSE(obj["metadata"]["uid"].get<std::string>().empty());
  json st = getJSON("/api/v1/namespaces/default/pods/nope", 404);
  EXPECT_EQ(st["reason"], "NotFound");
  EXPECT_EQ(st["message"], "pods \"nope\" not found");
}

// The first request proves the original token worked, so the 401 that follows comes from the
// rotation. The same client is accepted again once it sends the new token.
TEST_F(FakeAPIServerTest, RotatedTokenRefusesTheOldOne) {
  getJSON("/api/v1/pods");
  api_.SetToken("second");
  json st = getJSON("/api/v1/pods", 401);
  EXPECT_EQ(st["reason"], "Unauthorized");
  client_->set_bearer_token_auth("second");
  getJSON("/api/v1/pods");
}

TEST_F(FakeAPIServerTest, ClientWithoutItsCAIsRefused) {
  httplib::SSLClient other("127.0.0.1", api_.Port());
  other.set_ca_cert_path(api_.OtherCAFile().c_str());
  other.enable_server_certificate_verification(true);
  auto res = other.Get("/api");
  EXPECT_FALSE(res);
  // The client gives up during the TLS handshake, before it sends any HTTP, so nothing reaches the
  // request log.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(FakeAPIServerTest, ClientCertificatesWhenAskedFor) {
  // The other options keep their defaults, so token checking is still on. The 200 below, sent
  // without a token, therefore shows that the certificate alone authenticates the request.
  FakeAPIServer mtls(Options{.require_client_cert = true});
  mtls.AddResource(Pods());
  ClientCert cc = mtls.ClientCertificate("quorvand");
  httplib::SSLClient with("127.0.0.1", mtls.Port(), cc.cert_path, cc.key_path);
  with.set_ca_cert_path(mtls.CAFile().c_str());
  with.enable_server_certificate_verification(true);
  auto ok = with.Get("/api/v1/pods");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Trusts the right CA but offers no certificate. The refusal happens in TLS, so it shows as a
  // failed result and not as an HTTP status.
  httplib::SSLClient without("127.0.0.1", mtls.Port());
  without.set_ca_cert_path(mtls.CAFile().c_str());
  EXPECT_FALSE(without.Get("/api/v1/pods"));
}

// Reads a watch on its own thread, splitting frames at newlines.
class WatchReader {
 public:
  // Starts the request at once and returns without waiting for it. The thread keeps a reference to
  // the server, which must outlive the reader; path is captured by value because the caller's
  // string may be a temporary.
  WatchReader(const FakeAPIServer& api, const std::string& path) {
    thread_ = std::thread([this, &api, path] {
      httplib::SSLClient c("127.0.0.1", api.Port());
      c.set_ca_cert_path(api.CAFile().c_str());
      c.set_bearer_token_auth(api.Token().c_str());
      c.set_read_timeout(30, 0);
      // raw_ joins the pieces so that frames can be split at newlines wherever the pieces break,
      // while chunks_ keeps them as they arrived, for the test on flushing. Returning true keeps
      // the transfer going; false would cancel it.
      auto res = c.Get(path.c_str(), [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        raw_.append(data, n);
        chunks_.emplace_back(data, n);
        cv_.notify_all();
        return true;
      });
      std::lock_guard lock(mu_);
      status_ = res ? res->status : -1;
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Joins without asking the watch to end, so it blocks until the server hangs up or the 30-second
  // read timeout passes. Tests therefore end their watch first, with CloseWatches, an ERROR event
  // or timeoutSeconds.
  ~WatchReader() { thread_.join(); }
  // Returns all frames since the start, not just new ones, so a test that has seen 4 asks for 5 to
  // get the next. It also returns when the watch ends or after 30 seconds, possibly with fewer
  // than n, so callers check the size.
  std::vector<json> WaitFrames(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return frames().size() >= n || ended_; });
    return frames();
  }
  // False means the watch was still open after 30 seconds.
  bool WaitEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  // Parses raw_ from its beginning on each call; the caller must hold mu_. Text after the last
  // newline is an unfinished frame and is left out until the rest arrives: two ended lines and
  // half a third give two frames.
  std::vector<json> frames() const {
    std::vector<json> out;
    size_t pos = 0, nl;
    while ((nl = raw_.find('\n', pos)) != std::string::npos) {
      out.push_back(json::parse(raw_.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  std::vector<std::string> chunks_;
  int status_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

TEST_F(FakeAPIServerTest, WatchSendsOneNewlineEndedEventPerChunk) {
  api_.Apply(pod("a"));
  // Starting at the version after pod a keeps a from being replayed, so the first frame is b's
  // ADDED.
  std::string rv = std::to_string(api_.ResourceVersion());
  WatchReader w(api_, "/api/v1/pods?watch=1&allowWatchBookmarks=true&resourceVersion=" + rv);
  // Bookmarks and injected errors go to watches that are open at that moment, so the watch must be
  // registered before they are sent.
  ASSERT_TRUE(api_.WaitForWatches(1));
  api_.Apply(pod("b"));
  // The same name and namespace with another node replaces b, which the watch reports as MODIFIED.
  api_.Apply(pod("b", "default", "node-z"));
  api_.Delete("v1", "pods", "default", "a");
  api_.SendBookmark();
  auto frames = w.WaitFrames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["type"], "ADDED");
  EXPECT_EQ(frames[0]["object"]["kind"], "Pod");
  EXPECT_EQ(frames[0]["object"]["apiVersion"], "v1");
  EXPECT_EQ(frames[1]["type"], "MODIFIED");
  EXPECT_EQ(frames[2]["type"], "DELETED");
  EXPECT_EQ(frames[3]["type"], "BOOKMARK");
  EXPECT_EQ(frames[3]["object"]["metadata"]["resourceVersion"], std::to_string(api_.ResourceVersion()));
  // One newline per chunk, and that one at its end, shows that events are neither split nor merged
  // when flushed.
  for (const auto& chunk : w.Chunks()) {
    EXPECT_EQ(chunk.back(), '\n');
    EXPECT_EQ(std::count(chunk.begin(), chunk.end(), '\n'), 1);
  }
  api_.SendWatchError(500, "boom");
  frames = w.WaitFrames(5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[4]["type"], "ERROR");
  EXPECT_EQ(frames[4]["object"]["code"], 500);
  // The ERROR event ends the watch by itself; no CloseWatches is needed.
  EXPECT_TRUE(w.WaitEnd());
}

// As the real server: a change that takes an object out of a watch's
// field selection is DELETED to that watch, one that brings it in ADDED.
TEST_F(FakeAPIServerTest, AWatchSeesObjectsLeaveAndEnterItsSelection) {
  // Builds a pod in whichever phase is passed, not just a running one.
  auto running = [](const std::string& name, const std::string& phase) {
    return json({{"apiVersion", "v1"},
                 {"kind", "Pod"},
                 {"metadata", {{"name", name}, {"namespace", "default"}}},
                 {"status", {{"phase", phase}}}})
        .dump();
  };
  api_.Apply(running("a", "Running"));
  std::string rv = std::to_string(api_.ResourceVersion());
  WatchReader w(api_, "/api/v1/pods?watch=1&resourceVersion=" + rv +
                          "&fieldSelector=status.phase%21%3DSucceeded%2Cstatus.phase%21%3DFailed");
  ASSERT_TRUE(api_.WaitForWatches(1));
  // Four changes give three frames: a leaves the selection (DELETED), a comes back (ADDED), b
  // arrives as Failed and was never selected (no frame), c arrives as Pending (ADDED).
  api_.Apply(running("a", "Succeeded"));
  api_.Apply(running("a", "Running"));
  api_.Apply(running("b", "Failed"));
  api_.Apply(running("c", "Pending"));
  auto frames = w.WaitFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "DELETED");
  EXPECT_EQ(frames[0]["object"]["status"]["phase"], "Running");  // as it was
  EXPECT_EQ(frames[1]["type"], "ADDED");
  EXPECT_EQ(frames[2]["type"], "ADDED");
  EXPECT_EQ(frames[2]["object"]["metadata"]["name"], "c");
  api_.CloseWatches();
  EXPECT_TRUE(w.WaitEnd());
}

TEST_F(FakeAPIServerTest, WatchFromACompactedVersionGets410Event) {
  api_.Apply(pod("a"));
  std::string old = std::to_string(api_.ResourceVersion());
  // Moves the counter beyond the saved version, so that the compaction covers it.
  api_.Apply(pod("b"));
  api_.Compact();
  WatchReader w(api_, "/api/v1/pods?watch=true&resourceVersion=" + old);
  // The watch ends right after its ERROR event, so by the time the frames are read they are
  // complete.
  EXPECT_TRUE(w.WaitEnd());
  auto frames = w.WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "ERROR");
  EXPECT_EQ(frames[0]["object"]["code"], 410);
  EXPECT_EQ(frames[0]["object"]["reason"], "Expired");
}

TEST_F(FakeAPIServerTest, StreamedInitialListEndsWithTheAnnotatedBookmark) {
  api_.Apply(pod("a"));
  api_.Apply(pod("b"));
  WatchReader w(api_,
                "/api/v1/pods?watch=1&sendInitialEvents=true&resourceVersionMatch=NotOlderThan&allowWatchBookmarks=true");
  // Two stored pods and the closing bookmark make three frames. The watch then stays open for
  // later changes, so the test has to close it.
  auto frames = w.WaitFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "ADDED");
  EXPECT_EQ(frames[1]["type"], "ADDED");
  EXPECT_EQ(frames[2]["type"], "BOOKMARK");
  EXPECT_EQ(frames[2]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
  EXPECT_EQ(frames[2]["object"]["metadata"]["resourceVersion"], std::to_string(api_.ResourceVersion()));
  api_.CloseWatches();
  EXPECT_TRUE(w.WaitEnd());
}

TEST_F(FakeAPIServerTest, WatchHonoursTimeoutSeconds) {
  WatchReader w(api_, "/api/v1/pods?watch=1&timeoutSeconds=1");
  EXPECT_TRUE(w.WaitEnd());
  // No objects exist, so an empty body shows that the timeout ends the watch without a last event.
  EXPECT_EQ(w.Raw(), "");
}

TEST_F(FakeAPIServerTest, ScriptedFaults) {
  // A fault serves one request by default, so each step below uses up its own and the next request
  // is answered normally.
  api_.Script({.path = "/api/v1/pods", .status = 429, .headers = {{"Retry-After", "3"}}});
  auto res = client_->Get("/api/v1/pods");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->get_header_value("Retry-After"), "3");
  EXPECT_EQ(json::parse(res->body)["reason"], "TooManyRequests");
  EXPECT_EQ(client_->Get("/api/v1/pods")->status, 200);  // served once

  api_.Script({.path = "/api/v1/pods", .raw_body = "{not json"});
  EXPECT_EQ(client_->Get("/api/v1/pods")->body, "{not json");

  api_.Apply(pod("a"));
  api_.Script({.path = "/api/v1/pods", .cut_mid_frame = true});
  // The connection closes before the body is complete, so httplib reports a failed request and not
  // a short body.
  EXPECT_FALSE(client_->Get("/api/v1/pods"));

  // The path is matched exactly, so this fault touches discovery and not the pods below it. 1 <<
  // 20 is 1,048,576 bytes.
  api_.Script({.path = "/api/v1", .oversized_bytes = 1 << 20});
  auto big = client_->Get("/api/v1");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t{1} << 20);
  EXPECT_TRUE(json::parse(big->body).is_object());

  api_.Script({.path = "/api/v1/pods", .hold_headers = true});
  // The held request blocks its caller, so it runs on a thread of its own. Waiting until it is
  // held keeps ReleaseHeld() from running before there is anything to release.
  std::thread t([&] { EXPECT_EQ(client_->Get("/api/v1/pods")->status, 200); });
  ASSERT_TRUE(api_.WaitForHeld(1));
  api_.ReleaseHeld();
  t.join();
}

TEST_F(FakeAPIServerTest, StreamedListRefusedFor422Resources) {
  ResourceType t = Nodes();
  t.watchList = false;
  api_.AddResource(t);
  // The refusal is an ordinary Status answer and not a watch event, so getJSON can read it.
  json st = getJSON("/api/v1/nodes?watch=1&sendInitialEvents=true&resourceVersionMatch=NotOlderThan", 422);
  EXPECT_EQ(st["reason"], "Invalid");
}

TEST_F(FakeAPIServerTest, GzipsOnlyBodiesOver128KiB) {
  api_.Apply(pod("small"));
  httplib::Headers gz = {{"Accept-Encoding", "gzip"}};
  // Keeps httplib from unpacking the body, so the test sees the bytes as sent and can unpack them
  // itself.
  client_->set_decompress(false);
  auto small = client_->Get("/api/v1/pods", gz);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->get_header_value("Content-Encoding"), "");
  // The padding alone is 400 * 400 = 160,000 bytes, above the limit of 128 * 1024 = 131,072.
  for (int i = 0; i < 400; ++i) {
    json p = json::parse(pod("p" + std::to_string(i)));
    p["metadata"]["annotations"] = {{"pad", std::string(400, 'x')}};
    api_.Apply(p.dump());
  }
  auto big = client_->Get("/api/v1/pods", gz);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get_header_value("Content-Encoding"), "gzip");
  std::string plain;
  ASSERT_TRUE(Gunzip(big->body, plain));
  // The 400 padded pods and "small" from before.
  EXPECT_EQ(json::parse(plain)["items"].size(), 401u);
}

TEST_F(FakeAPIServerTest, LogsRequestsWithImpersonationHeaders) {
  httplib::Headers h = {{"Impersonate-User", "alice"}, {"Impersonate-Group", "g1"}, {"Impersonate-Group", "g2"}};
  client_->Get("/api/v1/pods?limit=7", h);
  auto log = api_.Requests();
  // The fixture's setup sends no request of its own, so the log holds just this one.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v1/pods");
  EXPECT_EQ(log[0].Param("limit"), "7");
  EXPECT_EQ(log[0].Header("impersonate-user"), "alice");
  // Both groups must survive as separate entries; joining them or keeping the last would lose what
  // the client asked for.
  EXPECT_EQ(log[0].headers.count("impersonate-group"), 2u);
}

TEST(InClusterFixtureTest, WritesServiceAccountFilesAndEnvironment) {
  FakeAPIServer api;
  InClusterFixture f(api, "kube-system");
  // Changes the environment of the whole test process until f is destroyed, so the values are read
  // while f is alive.
  f.SetEnv();
  EXPECT_EQ(std::string(std::getenv("KUBERNETES_SERVICE_HOST")), "127.0.0.1");
  EXPECT_EQ(std::string(std::getenv("KUBERNETES_SERVICE_PORT")), std::to_string(api.Port()));
  std::ifstream t(f.TokenPath());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The comparison is exact, so the token file must not end in a newline.
  std::string token((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  EXPECT_EQ(token, api.Token());
}

}  // namespace
}  // namespace quorvand::testsupport::kubeapi

namespace quorvand::testsupport::kubeapi {
namespace {

// A real client against the fake: kubectl reads discovery, lists and watches.
TEST(FakeAPIServerKubectlTest, KubectlListsAndWatchesPods) {
  RunResult which = testsupport::Run({"/bin/sh", "-c", "command -v kubectl"});
  if (which.status != 0) GTEST_SKIP() << "kubectl is not installed";
  // Drops the newline that the shell prints after the path.
  std::string kubectl = which.out.substr(0, which.out.find('\n'));
  FakeAPIServer api;
  api.AddResource(Pods());
  api.AddResource(Namespaces());
  api.Apply(pod("web-0"));
  api.Apply(pod("web-1"));
  TempDir home;
  std::vector<std::string> base = {kubectl, "--server", api.URL(), "--certificate-authority", api.CAFile(),
                                   "--token", api.Token(), "--namespace", "default"};
  RunOptions opts;
  // Keeps kubectl away from the user's own configuration: its home is a temporary folder, and
  // KUBECONFIG names a file there that the test does not create.
  opts.env = {{"HOME", home.path().string()}, {"KUBECONFIG", (home.path() / "none").string()}};
  auto args = base;
  args.insert(args.end(), {"get", "pods", "-o", "json"});
  RunResult got = testsupport::Run(args, opts);
  ASSERT_EQ(got.status, 0) << got.err;
  json list = json::parse(got.out);
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "web-0");

  args = base;
  args.insert(args.end(), {"get", "pods", "-o", "json", "--watch", "--request-timeout", "3s"});
  // Run blocks until kubectl exits, so the change comes from another thread. Waiting for the watch
  // makes web-2 arrive as an event and not in the first list, and the pause gives kubectl time to
  // print it before the hang-up.
  std::thread change([&] {
    if (api.WaitForWatches(1)) api.Apply(pod("web-2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    api.CloseWatches();
  });
  RunResult watched = testsupport::Run(args, opts);
  change.join();
  // web-0 comes from the objects kubectl prints first, web-2 from the watch.
  EXPECT_NE(watched.out.find("\"web-0\""), std::string::npos) << watched.err;
  EXPECT_NE(watched.out.find("\"web-2\""), std::string::npos) << watched.err;
}

}  // namespace
}  // namespace quorvand::testsupport::kubeapi
