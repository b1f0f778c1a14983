// What the cluster-wide Kubernetes inputs share: how they open their watch
// streams, the namespace look-up cache each input's read task keeps, and
// the JSON helpers of their event building.
//
// Internal to the package; the inputs themselves are in events_input.h,
// watch_objects_input.h and global_watcher.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/error.h"
#include "core/signal.h"
#include "pipeline/context.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/lookups.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace quorvand::core::kubernetes::api {
class ReadClient;
}
namespace simdjson::dom {
class element;
class object;
}

namespace quorvand::pipeline::input::kube::cluster {

// One watch an input asks for.
struct StreamRequest {
  std::string Namespace;
  std::string Kind;
  std::string APIVersion;
  core::Duration RelistInterval{0};
  bool ListBoundaries = false;
  // The input forwards what it is handed and keeps none of it: its lists
  // are bounded by their pace only (client::WithListKeepingNothing).
  bool KeepsNothing = false;
};

// Opens the raw-event stream of a request (no query, no conversion).
using StreamOpener = std::function<std::unique_ptr<client::WatchStream>(const StreamRequest&)>;

// The watch stream an input reads, which Close may end from another task,
// before or after the stream is opened.
class heldStream {
 public:
  // Takes s; ends it at once when close came first.
  void adopt(std::shared_ptr<client::WatchStream> s);
  // The stream for a read; null before adopt. The first read ties the
  // stream's end to ctx: the pipeline's close cancels the read context and
  // waits for the read, which ending the stream unblocks.
  std::shared_ptr<client::WatchStream> forRead(const Context& ctx);
  core::Result<void> close();

 private:
  std::mutex mu_;
  std::shared_ptr<client::WatchStream> stream_;  // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  // Touched by the read task only.
  core::Registration stopOnCancel_;
  bool cancelWatched_ = false;
};

// Streams of the API client, waiting on clock.
StreamOpener clientStreams(std::shared_ptr<core::kubernetes::api::ReadClient> kClient, core::Clock& clock);

// What tests may replace; production leaves both empty (the real clock and
// the API client's streams).
struct Hooks {
  core::Clock* Clock = nullptr;
  StreamOpener Streams;
  // Every event read the full way, as when the fast reader refuses it (for
  // comparing the two).
  bool FullReadsOnly = false;
  // Counts the events read the full way.
  size_t* FullReads = nullptr;
};

// A namespace as the inputs use it: its record and the fields its events
// get (already in Elasticsearch names when the output wants them).
struct namespaceData {
  std::shared_ptr<client::NamespaceInfo> info;
  std::shared_ptr<EventFields> fields;
};

// Look-ups of namespaces, each result (a failure included) reused until
// metadataTTL has passed, and, between share and forget (a listing), until
// forget whatever metadataTTL: a list reads each namespace once, however
// many of its objects are in it. Owned by one read task: not locked.
class namespaceCache {
 public:
  // nameOnlyOnFailure: a failed read gives the name-only record instead
  // of nothing.
  namespaceCache(std::shared_ptr<client::ListNamespace> lookup, core::Duration ttl, core::Clock& clock,
                 bool nameOnlyOnFailure);
  // Fields in Elasticsearch names from now on.
  void setECS(bool ecs) { ecs_ = ecs; }
  // Null when the namespace could not be read (and no name-only record is
  // wanted).
  std::shared_ptr<const namespaceData> get(const std::string& name);
  // From now on results are kept until forget.
  void share() { sharing_ = true; }
  // Results past their metadataTTL are read afresh from now on.
  void forget();

 private:
  struct entry {
    core::WallTime expiry;
    std::shared_ptr<const namespaceData> data;
    bool shared = false;  // kept until forget
  };
  bool sharing_ = false;
  std::shared_ptr<client::ListNamespace> lookup_;
  core::Duration ttl_;
  core::Clock& clock_;
  bool nameOnlyOnFailure_;
  bool ecs_ = false;
  std::unordered_map<std::string, entry> entries_;
};

// Compact JSON with every object's keys in byte order and the HTML-safe
// escaping of a standard encoder, appended to out. Fails only for a value
// JSON cannot hold (a NaN or infinite number).
core::Result<void> encodeSorted(const nlohmann::json& value, std::string& out);

// A scalar or structure as the allow and deny lists read it: a string
// itself, "true"/"false", numbers in plain decimal without exponent, null as
// "", objects and arrays as their JSON. Empty when it cannot be encoded.
std::optional<std::string> valueText(const nlohmann::json& value);

// A resource version as an unsigned decimal number, with the error text of
// a standard parser ("strconv.ParseUint: parsing \"x\": invalid syntax").
core::Result<uint64_t> parseResourceVersion(std::string_view text);

// The value of obj's last member named key, as a decoder into a map keeps
// the last of repeated names; false when there is none.
bool lastMember(const simdjson::dom::object& obj, std::string_view key, simdjson::dom::element& out);
// The same when that value is a string (an object): nullopt (false) when
// the member is missing or of another kind.
std::optional<std::string_view> lastString(const simdjson::dom::object& obj, std::string_view key);
bool lastObject(const simdjson::dom::object& obj, std::string_view key, simdjson::dom::object& out);

// Whether a and b are equal in any letter case (ASCII).
bool equalFold(std::string_view a, std::string_view b);

// The text of a string field (owned or shared text); null for other kinds.
const std::string* stringField(const EventFields* fields, std::string_view name);

}  // namespace quorvand::pipeline::input::kube::cluster
