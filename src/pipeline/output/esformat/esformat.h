// The bulk-API body of the Elasticsearch output: one event as a bulk record
// (an action line and its document line), an event Elasticsearch rejected
// as a record of the failed-events data stream, the escaping of a data
// stream name as one request-path segment, and the bulk answer as the older
// writer decodes it.
//
//   httpout::BufferedWriter& w = ...;           // lent by httpout::EncodePayload
//   if (auto r = esformat::EncodeEvent(ev, w); !r) return r;
//   // {"create":{}}\n{"@timestamp":"...","message":"...",...}\n
//
//   req.URL->SetPath(esformat::BulkPath(stream));  // "/logs-a%2Fb/_bulk"
//
// Everything here is safe from any thread; an event and a writer belong to
// the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::esformat {

// The action line of every record: no index and no id, so the target is
// the data stream of the request path and Elasticsearch assigns the id.
inline constexpr std::string_view kCreateAction = "{\"create\":{}}\n";

// Appends the bulk record of `ev` (two lines, each ended by a line feed).
// The event id is computed (and kept in the event) when the event has a
// file position. Errors of the writer end the record where it stood.
core::Result<void> EncodeEvent(pipeline::Event& ev, httpout::BufferedWriter& w);
// The same record appended to `out` (the engine-based output's path: no
// intermediate buffer). Writing into a string cannot fail.
void EncodeEvent(pipeline::Event& ev, std::string& out);

// Appends the failed-event record of the rejected document `doc` re-routed
// at `now`: "@timestamp" and "message", the document serialised again as
// compact JSON (members sorted by name, "<", ">", "&", U+2028, U+2029
// escaped) and quoted. Numbers are written as 64-bit floats write them. A
// document holding a value JSON cannot carry fails before "message" is
// written; the caller then discards what was written.
core::Result<void> EncodeFailedEvent(const nlohmann::json& doc, core::WallTime now, httpout::BufferedWriter& w);

// The document line of a bulk record (the JSON value after the action
// line), parsed; an error when either value does not read.
core::Result<nlohmann::json> ParseRecordDocument(std::string_view record);

// `name` as one path segment: every byte outside the unreserved set
// (letters, digits, "-", ".", "_", "~") as "%" and two upper-case hex
// digits, and the names "." and ".." as "%2E" and "%2E%2E", so that a data
// stream made from event fields can never climb out of its segment or add a
// query. Logs and metric labels keep the name as it is.
std::string EscapePathSegment(std::string_view name);
// "/" + EscapePathSegment(stream) + "/_bulk".
std::string BulkPath(std::string_view stream);

// The bulk answer in full, as the older writer decodes it.
struct BulkResponseItemError {
  std::string Type;       // "type"
  std::string Reason;     // "reason"
  std::string IndexUUID;  // "index_uuid"
  std::string Shard;      // "shard"
  std::string Index;      // "index"
};
struct BulkResponseItemCreateOp {
  std::string Index;        // "_index"
  std::string ID;           // "_id"
  int64_t Version = 0;      // "_version"
  std::string Result;       // "result"
  int64_t SeqNo = 0;        // "_seq_no"
  int64_t PrimaryTerm = 0;  // "_primary_term"
  int64_t Status = 0;       // "status"
  BulkResponseItemError Error;  // "error"
};
struct BulkResponseItem {
  BulkResponseItemCreateOp Create;  // "create"
};
struct BulkResponse {
  int64_t Took = 0;                   // "took"
  bool Errors = false;                // "errors"
  std::vector<BulkResponseItem> Items;  // "items"
};

}  // namespace quorvand::pipeline::output::esformat
