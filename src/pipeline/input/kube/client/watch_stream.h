// WatchStream: one list-then-watch of the Kubernetes API client as a pull
// stream of objects for one consumer task.
//
//   auto s = client::NewStream(reader, "", "Pod", "v1", {{"fieldSelector", {"spec.nodeName=n1"}}}, "",
//                              convert, 10min, {client::WithListBoundaries()});
//   while (true) {
//     auto obj = s->Next();
//     if (obj) { use(std::any_cast<std::shared_ptr<PodInfo>>(*obj)); continue; }
//     if (core::Is(obj.error(), jsonx::ErrEOF)) break;          // closed
//     // ErrStreamContinue: a new watch; its list follows (objects seen again)
//     // ErrStreamRetry: a list or watch failed and the back-off passed
//     // api::ErrListStarted / api::ErrListComplete: around every (re)list
//   }
//
// The watch is opened by the first Next and reopened when it ends. One
// back-off (api::RelistBackoff, on the stream's clock) spans the watches:
// a list that fails, or a watch that breaks early, waits before the stream
// goes on (the API client's reconnect minimum, doubling to its maximum),
// and only a healthy watch resets it, never an object delivered by a list
// or a watch that then breaks; the watch task warns at most once a minute
// while this goes on. Without a conversion
// function Next hands over each raw watch event (std::string); with one,
// what it returns (a failed conversion skips the event). Nothing but Close
// ends the stream; Next then returns jsonx::ErrEOF for good. Next serves one
// task; Close may come from any task at any time and ends a Next blocked in
// the watch or in the back-off.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvand::core::kubernetes::api {
class ReadClient;
class RelistBackoff;
}

namespace quorvand::pipeline::input::kube::client {

// "continue": a watch ended or a new one was opened; call Next again.
extern const core::Error ErrStreamContinue;
// "retry": a read failed and the back-off delay passed; call Next again.
extern const core::Error ErrStreamRetry;

class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Ends the stream; always succeeds, a second call does nothing.
  virtual core::Result<void> Close() = 0;
  // The next object or one of the results above.
  virtual core::Result<std::any> Next() = 0;
};

// Turns one raw watch event ({"type", "object"}) into the consumer's object;
// ctx is the stream's and ends with Close.
using ConvertFunc = std::function<core::Result<std::any>(const core::Context& ctx, std::string_view event)>;

struct StreamOptions {
  bool listBoundaries = false;
  std::shared_ptr<core::kubernetes::api::RelistBackoff> backoff;
  int64_t listMaxBytes = 0;
  std::vector<std::string> listParts;
};
using StreamOption = std::function<void(StreamOptions&)>;

// The API client marks where every (re)list begins and ends
// (api::ErrListStarted, api::ErrListComplete).
StreamOption WithListBoundaries();

// The stream's watches back off with this one instead of one of the
// stream's own: a consumer that rebuilds its stream (a new client for new
// metadata) keeps its back-off and its warning's limiter across the
// rebuilds, so a rebuild never lets it list again at once.
StreamOption WithBackoff(std::shared_ptr<core::kubernetes::api::RelistBackoff> backoff);

// The consumer keeps none of the listed objects (it forwards them): its
// lists have no memory bound (api::ListRequest::MaxBytes), only their pace.
StreamOption WithListKeepingNothing();

// Each paged list is made in these parts (api::WatchRequest::ListParts):
// the watch opens as soon as the first part ends, and the others are
// listed beside it.
StreamOption WithListParts(std::vector<std::string> parts);

// Never fails and sends nothing; the stream's waits and its watches run on
// clock. The reader must stay usable until the stream is closed.
std::unique_ptr<WatchStream> NewStream(std::shared_ptr<core::kubernetes::api::ReadClient> kClient, std::string ns,
                                       std::string kind, std::string apiVersion,
                                       std::map<std::string, std::vector<std::string>> query, std::string accept,
                                       ConvertFunc convert, core::Duration relistInterval,
                                       std::vector<StreamOption> options = {},
                                       core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::input::kube::client
