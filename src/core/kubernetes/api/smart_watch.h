// The list-then-watch engine: one task per Watch call lists a resource,
// then watches it from the list's resourceVersion, lists again after 410
// Gone or after the consumer fell behind, and reconnects with a back-off
// (100 ms doubling to 30 s; reset after a watch that lived 10 s).
//
//   auto w = lists->Watch(ctx, {.Kind = "Pod", .APIVersion = "v1",
//                               .Query = {{"fieldSelector", {"spec.nodeName=node-a"}}}});
//   while (true) {
//     auto ev = w->Next();                      // {"type":"ADDED","object":{...}} as JSON text
//     if (!ev) { if (core::Is(ev.error(), jsonx::ErrEOF)) break; return ev.error(); }
//   }
//   w->Close();
//
// List items reach the consumer as "ADDED" events (kind and apiVersion
// filled in when the server left them out); BOOKMARK and ERROR events never
// do. The hand-over queue holds at most SmartWatchBufferSize events and
// WatchQueueMaxBytes bytes: list items wait for room, watch events never
// wait (a full queue drops the event, warns at most once a minute and
// lists again). With ListBoundaries the consumer gets ErrListStarted and
// ErrListComplete around every listing. Next serves one consumer task;
// Close may come from any task and does not wait.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/kubernetes/api/watch.h"

namespace quorvand::core::kubernetes::api {

// "kubernetes/api: list started" and "kubernetes/api: list complete".
extern const Error ErrListStarted;
extern const Error ErrListComplete;

struct WatchRequest {
  std::string Namespace = {};
  std::string Kind = {};
  std::string APIVersion = {};
  std::map<std::string, std::vector<std::string>> Query = {};
  // Above zero: one list and one watch whose server-side timeout lies
  // between 90 % and 100 % of it, then the end (the caller watches again).
  Duration RelistInterval{};
  std::string Accept = {};
  bool ListBoundaries = false;
};

// "1536B", "32MiB", "1GiB": the largest unit that divides n.
std::string formatBytes(int64_t n);

}  // namespace quorvand::core::kubernetes::api
