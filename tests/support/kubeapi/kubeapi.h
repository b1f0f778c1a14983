// Test support: a loopback Kubernetes API server (no kube-apiserver runs on
// the test machine) speaking the API's HTTP/JSON protocol on 127.0.0.1 over
// TLS, for the tests of the Kubernetes API client and everything built on it.
//
//   kubeapi::FakeAPIServer api;                       // CA, certificate, token made at start
//   api.AddResource(kubeapi::Pods());                 // discovery + storage for v1 pods
//   api.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-0","namespace":"default"}})");
//   // point a client at api.URL() with CA file api.CAFile() and token api.Token()
//   ASSERT_TRUE(api.WaitForWatches(1));
//   api.Delete("v1", "pods", "default", "web-0");    // a DELETED event on open watches
//   auto log = api.Requests();                        // method, path, query, headers
//
// What it serves:
// - Discovery: /api, /api/v1, /apis, /apis/<group>/<version> for the
//   resource types added with AddResource (with their subresources).
// - Objects: GET of one object; LIST (cluster-wide or per namespace) with
//   limit and opaque continue tokens, bodies "<Kind>List" whose items carry
//   no kind or apiVersion, labelSelector (=, ==, !=, in, notin, key, !key)
//   and fieldSelector (metadata.name, metadata.namespace, spec.nodeName with
//   =, ==, !=; repeated parameters all apply); gzip for bodies over 128 KiB
//   when the client accepts gzip. Metadata-only answers for the Accept types
//   "application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io" (GET,
//   watch) and "...;as=PartialObjectMetadataList;..." (LIST), taken from a
//   comma list in order with application/json as the fall-back.
//   Every change takes the next resourceVersion of one counter and a uid.
// - Watches (watch=1|true): chunked, one newline-ended JSON event per
//   flush; ADDED, MODIFIED, DELETED from changes; BOOKMARK on request
//   (SendBookmark) to watches with allowWatchBookmarks; ERROR events on
//   request (SendWatchError); timeoutSeconds honoured; sendInitialEvents=true
//   with resourceVersionMatch=NotOlderThan sends every object as ADDED and
//   then the bookmark annotated "k8s.io/initial-events-end". After Compact(),
//   versions and continue tokens older than the compaction get 410 Gone (an
//   ERROR event in a watch, a Status answer elsewhere).
// - Authentication: "Authorization: Bearer <token>" checked against the
//   current token (SetToken rotates it), or a client certificate signed by
//   the server's CA when client certificates are asked for. Impersonation
//   headers are recorded with every request.
// - Scripted faults per method and path (Script): any status with a Status
//   body and extra headers, headers held back until released, a body cut
//   mid-frame, raw bytes injected into a watch or as a body, an oversized
//   document streamed without being held in memory, list pages whose
//   continue tokens never end.
//
// Every method is safe from any thread; the destructor ends open watches
// and stops the server. See README.md beside this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvand::testsupport::kubeapi {

// One resource type the server knows: discovery entry and storage.
struct ResourceType {
  std::string group;  // "" for the core group
  std::string version = "v1";
  std::string kind;      // "Pod"
  std::string plural;    // "pods"
  std::string singular;  // "pod"
  bool namespaced = true;
  std::vector<std::string> shortNames;
  std::vector<std::string> verbs = {"get", "list", "watch", "create", "update", "patch", "delete"};
  std::vector<std::string> subresources;  // "status" gives "pods/status"
  // false: a streamed initial list (sendInitialEvents) is refused with 422.
  bool watchList = true;

  std::string APIVersion() const { return group.empty() ? version : group + "/" + version; }
};

// v1 pods (short name "po", subresource status), v1 nodes (cluster-wide,
// "no"), v1 namespaces ("ns"), apps/v1 deployments ("deploy").
ResourceType Pods();
ResourceType Nodes();
ResourceType Namespaces();
ResourceType Deployments();

struct Options {
  // false: plain HTTP (URL() starts with "http://").
  bool tls = true;
  // true: the TLS handshake requires a client certificate signed by the CA
  // (ClientCertificate makes them); a request then needs no token.
  bool require_client_cert = false;
  // false: no Authorization header is checked.
  bool check_token = true;
};

// A scripted answer for requests of one method and path.
struct Fault {
  std::string method = "GET";
  std::string path = {};       // exact request path (as sent, still escaped)
  bool path_prefix = false;    // path is a prefix
  std::string query_contains = {};  // only requests whose raw query contains this
  int times = 1;               // how many requests it serves; -1: all

  // What it does; the first set one wins, in this order:
  int status = 0;                  // this status with a Status body (reason from the status)
  std::string message = {};        // the Status body's message
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer
  bool hold_headers = false;       // answer only after ReleaseHeld() (then normally)
  bool cut_mid_frame = false;      // send half of the normal first frame / body, then close
  std::string raw_body = {};       // injected: watches get it as the first bytes, else it is the body
  bool raw_only = false;           // a watch gets raw_body alone, then ends
  int64_t oversized_bytes = 0;     // a valid JSON document of about this size, streamed
  // 0 or more: a LIST (not a watch) is answered with a page of this many
  // made-up objects whose continue token is new every time, so a client
  // that follows it never ends (with times = -1).
  int endless_list = -1;
  // 0 or more: every endless_list page says this many objects remain
  // (remainingItemCount), as a server that claims a huge list would.
  int64_t endless_remaining = -1;
  // true: every endless_list page holds the same objects (under its new token).
  bool endless_same_objects = false;
  // 0 or more: a LIST (not a watch) is answered, page by page at the
  // request's limit, from this many made-up objects of the path's kind
  // ("synthetic-<i>" in namespace "default", the current resourceVersion),
  // with remainingItemCount when the request has no selector (as the real
  // server gives it), and ends; nothing
  // is stored, so lists of hundreds of thousands cost no memory (times = -1
  // serves every page).
  int64_t synthetic_list = -1;
  // true: the synthetic_list pages never say how many remain, as the real
  // server answers a list it does not count (one with a selector).
  bool synthetic_uncounted = false;
};

struct LoggedRequest {
  std::string method;
  std::string path;   // as sent (escaped)
  std::string query;  // raw query text
  std::multimap<std::string, std::string> headers;  // names lower-cased; repeated ones kept apart

  // The first value of the query parameter, or nullopt.
  std::optional<std::string> Param(const std::string& name) const;
  // Every value of the query parameter, in the order sent.
  std::vector<std::string> Params(const std::string& name) const;
  std::optional<std::string> Header(const std::string& lower_name) const;
};

// A client certificate and key, PEM files signed by the server's CA.
struct ClientCert {
  std::string cert_path;
  std::string key_path;
};

class FakeAPIServer {
 public:
  explicit FakeAPIServer(Options options = {});
  ~FakeAPIServer();
  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  // "https://127.0.0.1:<port>" (or http with tls off).
  std::string URL() const;
  int Port() const;
  // PEM file of the CA that signed the server certificate (127.0.0.1, ::1,
  // localhost).
  std::string CAFile() const;
  // A PEM file of another CA, which a client must not accept the server with.
  std::string OtherCAFile() const;
  ClientCert ClientCertificate(const std::string& common_name);

  std::string Token() const;
  void SetToken(std::string token);

  void AddResource(ResourceType type);

  // Creates or replaces an object (JSON text with apiVersion, kind,
  // metadata.name and, when namespaced, metadata.namespace). Sets uid
  // (kept on replace) and resourceVersion; returns the stored object.
  // Aborts the test program on an unknown type or bad JSON.
  std::string Apply(const std::string& object_json);
  // Removes an object; false when there was none.
  bool Delete(const std::string& api_version, const std::string& plural, const std::string& ns,
              const std::string& name);
  // The current resourceVersion of the counter (last change).
  int64_t ResourceVersion() const;
  // Forgets every version up to now: older watches and continue tokens get 410.
  void Compact();

  // Sends a BOOKMARK at the current version to open watches that asked for bookmarks.
  void SendBookmark();
  // Sends an ERROR event with this code (a Status object) to every open watch.
  void SendWatchError(int code, const std::string& message = "injected error");
  // Ends every open watch (a clean hang-up).
  void CloseWatches();
  int OpenWatches() const;
  bool WaitForWatches(int n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  void Script(Fault fault);
  void ClearFaults();
  // Lets requests held by hold_headers answer.
  void ReleaseHeld();
  int Held() const;
  bool WaitForHeld(int n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  bool WaitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// A service-account directory (token, ca.crt, namespace) in a temp folder
// for a server, and the environment values of an in-cluster process.
class InClusterFixture {
 public:
  explicit InClusterFixture(const FakeAPIServer& server, std::string ns = "default");
  ~InClusterFixture();
  std::string Dir() const;
  std::string TokenPath() const;
  std::string CAPath() const;
  std::string NamespacePath() const;
  std::string Host() const { return "127.0.0.1"; }
  std::string Port() const;
  // Rewrites the token file.
  void WriteToken(const std::string& token) const;
  // Sets KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT in this
  // process (restored by the destructor).
  void SetEnv();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace quorvand::testsupport::kubeapi
