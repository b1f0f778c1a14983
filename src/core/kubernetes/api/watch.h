// Watch streams: api::WatchResponse, what a watch hands its reader, and
// watchStream, the events of one open watch read from its response body.
//
//   auto w = listClient->openWatch(ctx, "default", "Pod", "v1", {{"timeoutSeconds", {"300"}}}, "");
//   if (!w) return w.error();                 // 410, 403, errWatchOpenTimeout, ...
//   while (true) {
//     auto ev = (*w)->Next();                 // one event object as JSON text, a copy
//     if (!ev) break;                         // jsonx::ErrEOF at a clean end
//   }
//   (*w)->Close();
//
// Next tells a malformed frame (the error wraps ErrMalformedWatchFrame) from
// a stream that broke or ended inside an event (not malformed). One event is
// bounded by MaxResponseBytes (64 MiB when 0): a larger one ends the stream
// with an error naming the limit. A stream is read by one task; Close may be
// called from it while no Next runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

#include "core/error.h"
#include "core/jsonx/value_stream.h"

namespace quorvand::core::kubernetes::api {

// "the watch did not open within the request timeout".
extern const Error errWatchOpenTimeout;
// "malformed watch frame".
extern const Error ErrMalformedWatchFrame;

class WatchResponse {
 public:
  virtual ~WatchResponse() = default;
  // Ends the stream and releases the request; returns the response's close error.
  virtual Result<void> Close() = 0;
  // The next event as JSON text (the caller's copy), or an error.
  virtual Result<std::string> Next() = 0;
};

// The server-side lifetime of a watch: "timeoutSeconds" when it is a number above 0.
std::optional<Duration> watchLifetime(const std::map<std::string, std::vector<std::string>>& query);

}  // namespace quorvand::core::kubernetes::api
