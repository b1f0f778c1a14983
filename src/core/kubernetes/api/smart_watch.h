// The list-then-watch engine: one task per Watch call lists a resource,
// then watches it from the list's resourceVersion, lists again after 410
// Gone or after the consumer fell behind, and reconnects with a back-off
// (100 ms doubling to 30 s; reset after a watch that lived 10 s).
// With a RelistInterval every call is one list and one watch, and the
// caller watches again: a RelistBackoff shared by those calls spaces them
// when they keep failing (see below).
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
// ErrListComplete around every listing; a list in parts (ListParts) hands
// over its later parts between watch events. Next serves one consumer task;
// Close may come from any task and does not wait.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/kubernetes/api/watch.h"

namespace quorvand::core::kubernetes::api {

// "kubernetes/api: list started" and "kubernetes/api: list complete".
extern const Error ErrListStarted;
extern const Error ErrListComplete;

// The back-off of one consumer's successive list-then-watch calls: each call
// with a RelistInterval lists once and watches once, so a watch that breaks
// at once (an expired resourceVersion as an ERROR event inside the watch, a
// malformed or cut frame, an event over the size cap, an early hang-up) or a
// list that fails would otherwise be listed again at once, for ever. The
// watch task records how each call ended and, after a failure, waits the
// delay this gives before it ends (so the caller may watch again at once):
// the configured minimum, doubling to the configured maximum; the first
// failure after a healthy watch waits nothing when it was an expired
// resourceVersion, which is how a long-lived watch normally ends. A healthy
// watch starts the delays again: one that ended by a clean hang-up or an
// expired resourceVersion after it ran WatchHealthyDuration or 90 % of its
// time-out, with no malformed frame, no ERROR event of another code and no
// dropped event on the way. Failures are warned at most once a minute, from
// the second on, with their count and the last cause. Safe to share between
// tasks; one object per consumer and kind, kept for the consumer's life,
// across every stream it builds anew: a new call waits what is left of the
// last failure's delay before its list.
class RelistBackoff {
 public:
  // A failure at now with the cause's text: the delay to wait now, at
  // least floor (what the server asked for in a "Retry-After"). No list of
  // this consumer begins before now + that delay (see Remaining).
  Duration Failed(bool gone, Duration min, Duration max, const std::string& cause, SteadyTime now,
                  Duration floor = Duration::zero());
  // What is left at now of the last failure's delay: a call that begins
  // (after the consumer closed the one that was waiting, to rebuild it)
  // waits this long before it lists.
  Duration Remaining(SteadyTime now) const;
  // A healthy watch: the next failure starts from the beginning.
  void Healthy();
  // Failures since the last healthy watch.
  int64_t Failures() const;
  // Non-empty at most once per kWarnEvery: the failures counted since the
  // last warning (the warning's text is the caller's).
  struct Warning {
    int64_t failures = 0;
    std::string cause;
  };
  std::optional<Warning> WarningDue(SteadyTime now);

  static constexpr Duration kWarnEvery = std::chrono::minutes(1);

 private:
  mutable std::mutex mu_;  // guards everything below
  Duration delay_{};
  SteadyTime notBefore_{};
  int64_t failures_ = 0, sinceWarn_ = 0;
  std::string lastCause_;
  bool warned_ = false;
  SteadyTime lastWarn_{};
};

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
  // Shared by the caller's successive calls (see RelistBackoff); null: one
  // of this call's own.
  std::shared_ptr<RelistBackoff> Backoff = {};
  // The memory bound of each list (ListRequest::MaxBytes): 0, that of the
  // query; below 0, none, for a consumer that keeps none of the objects.
  int64_t ListMaxBytes = 0;
  // Two or more: each paged list is made in these parts, in order, each
  // with its field selector joined to the query's (they must cover the
  // collection between them: "status.phase!=Succeeded,status.phase!=Failed",
  // then "status.phase=Succeeded" and "status.phase=Failed"). The watch, of
  // the whole query, opens from the first part's resourceVersion as soon
  // as that part ends, and the later parts are listed beside it: what the
  // first part brings is never held back by the others. A later part skips
  // the objects (by uid) that the first part or the watch handed over
  // already (the watch holds their newer state), and waits while the
  // hand-over queue is half full, so that the watch's events never find it
  // full. With ListBoundaries, ErrListComplete follows the last part. A
  // later part that fails ends the watch, and the call fails as a list
  // does. A streamed list is never split.
  std::vector<std::string> ListParts = {};
};

// "1536B", "32MiB", "1GiB": the largest unit that divides n.
std::string formatBytes(int64_t n);

}  // namespace quorvand::core::kubernetes::api
