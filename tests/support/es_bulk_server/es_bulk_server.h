// Test support: a loopback Elasticsearch bulk API server that the
// Elasticsearch output tests post to (Elasticsearch and OpenSearch are not
// packaged for the test machine).
//
// It listens on 127.0.0.1, plain or TLS, on a free port. POST
// /<target>/_bulk takes NDJSON (gzip bodies decoded) and answers in the real
// shape: {"took":..,"errors":..,"items":[{"create":{"_index","_id","result",
// "status","error":{"type","reason"}}}]}. Like a data stream it refuses, per
// item with 400, actions other than "create" and documents without
// "@timestamp", and refuses an invalid target name as a whole with 400
// invalid_index_name_exception. PUT on any path (index and component
// templates, lifecycle policies) answers a scripted status (200 by default)
// and records the body.
//
//   EsBulkServer es;
//   es.SetItemScript([](const std::string&, const nlohmann::json& doc) -> std::optional<EsItemOutcome> {
//     if (doc.value("message", "") == "bad") return EsItemOutcome::MapperError("failed to parse");
//     return std::nullopt;
//   });
//   // ... point the output at es.URL() ...
//   ASSERT_TRUE(es.WaitForDocuments("logs-x", 3));
//
// Whole answers are scripted per request (FailNext): any status and body, a
// delay, an empty body, "null", a body cut short, a malformed body, or an
// answer one item short; or the normal answer after a delay. A delay ends
// early at ReleaseDelayed, so that a long one stands for a server that took
// the request and does not answer until it heals. Basic authentication can
// be switched on. Every request is recorded with its headers and decoded
// body; accepted documents are stored per target, for exactly-once checks.
// Requests are served on the server's threads; every method is safe from
// any thread. The destructor stops the server and waits for its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvand::testsupport {

struct EsBulkServerOptions {
  bool tls = false;
  std::string cert_path = {};
  std::string key_path = {};
  // 127.0.0.1 port; 0 picks a free one.
  int port = 0;
  // For throughput runs: bulk requests are only counted (documents, body
  // bytes) and answered with one 201 item per record; nothing is parsed or
  // kept, and scripts are not consulted.
  bool count_only = false;
};

// What a server has taken in (every mode).
struct EsTotals {
  int64_t requests = 0;
  int64_t documents = 0;
  int64_t wire_bytes = 0;  // request bodies as received
};

// The outcome of one bulk item that the script chooses.
struct EsItemOutcome {
  int status = 201;
  std::string type;
  std::string reason;

  static EsItemOutcome MapperError(std::string reason);  // 400 mapper_parsing_exception
  static EsItemOutcome Rejected();                        // 429 es_rejected_execution_exception
  static EsItemOutcome Unavailable();                     // 503 unavailable_shards_exception
};

// A scripted whole answer.
struct EsFault {
  enum class Kind {
    kStatus,       // `status` with `body`
    kEmpty,        // 200 with an empty body
    kNull,         // 200 with "null"
    kCut,          // 200, the normal answer announced whole but cut short
    kMalformed,    // 200 with a body that is not JSON
    kOneItemShort,  // 200, the normal answer without its last item
    kNormal         // the normal answer (after the delay)
  };
  Kind kind = Kind::kStatus;
  int status = 503;
  std::string body;
  std::chrono::milliseconds delay{0};

  static EsFault Status(int status, std::string body = {});
};

struct EsRequest {
  int number = 0;  // 1-based
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent on the request line
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;    // decoded
  int status = 0;
};

class EsBulkServer {
 public:
  explicit EsBulkServer(EsBulkServerOptions options = {});
  ~EsBulkServer();
  EsBulkServer(const EsBulkServer&) = delete;
  EsBulkServer& operator=(const EsBulkServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" or "https://...".
  std::string URL() const;

  // ---- scripting ----
  // The next `count` requests get `fault` (PUT requests take status faults
  // only).
  void FailNext(EsFault fault, int count = 1);
  // Chooses an item's outcome from its target and document; nullopt: 201.
  void SetItemScript(std::function<std::optional<EsItemOutcome>(const std::string& target, const nlohmann::json& doc)> script);
  // The status PUT requests on `path` answer (default 200), with a body.
  void SetPutStatus(const std::string& path, int status, std::string body = {});
  // Requests without these credentials are answered 401; nullopt: none
  // needed.
  void SetBasicAuth(std::optional<std::pair<std::string, std::string>> credentials);
  // Ends every delay now, and every later one at once.
  void ReleaseDelayed();

  // ---- what arrived ----
  std::vector<EsRequest> Requests() const;
  int RequestCount() const;
  // Document lines stored for `target`, in arrival order.
  std::vector<std::string> Documents(const std::string& target) const;
  // Every target with stored documents.
  std::vector<std::string> Targets() const;
  bool WaitForDocuments(const std::string& target, size_t n,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  bool WaitForRequests(int n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  EsTotals Totals() const;
  void Clear();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// True for a name Elasticsearch accepts as an index or data stream name.
bool ValidEsTargetName(const std::string& name);

}  // namespace quorvand::testsupport
