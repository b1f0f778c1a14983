// The envelope of one watch event: its type and the few members of its
// object the watch engine reads, decoded member by member from the event's
// JSON text without building the object.
//
//   auto env = api::decodeWatchEnvelope(R"({"type":"ADDED","object":{"metadata":{"resourceVersion":"7"}}})");
//   if (env.err) count(*env.err);    // what did decode is still filled in
//   use(env.type, env.resourceVersion);
//
// Pure function over any bytes (bounds-checked; fuzzed), safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::kubernetes::api {

struct watchEnvelope {
  std::string type;
  std::string kind;
  int64_t code = 0;
  std::string reason;
  std::string message;
  std::string name;
  std::string uid;
  std::string resourceVersion;
  // object.metadata.annotations["k8s.io/initial-events-end"], when present.
  std::optional<std::string> initialEventsEnd;
  std::optional<Error> err;  // the first member that failed to decode
  // The same, by the part of the event it belongs to: the envelope itself,
  // its type, object.metadata.uid and object.metadata.resourceVersion (what
  // every event must carry); object.metadata.annotations (bookmarks); the
  // Status members kind, code, reason and message (ERROR events). Objects of
  // other events may use those names for members of any type.
  std::optional<Error> coreErr, annotationsErr, statusErr;
};

watchEnvelope decodeWatchEnvelope(std::string_view event);

// The list item as an "ADDED" event: byte for byte when it carries both
// "kind" and "apiVersion", otherwise with the watch's kind and apiVersion
// filled in. Errors: "decode list item TypeMeta: %w", "unmarshal list item:
// %w", "list item is not a JSON object".
Result<std::string> wrapAsAddedEvent(std::string_view item, std::string_view kind, std::string_view apiVersion);

}  // namespace quorvand::core::kubernetes::api
