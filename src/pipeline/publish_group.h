// Publish groups: a read loop publishes a run of events on its task as one
// group, and an output may hold the records it makes back until the group
// ends, to hand them on together (one lock for the run instead of one per
// event, with several tasks publishing into one output).
//
//   BeginPublishGroup();
//   for (...) output->Publish(ctx, std::move(ev));  // may be held back
//   EndPublishGroup();                              // every held record handed on
//
// An output holds records back only while InPublishGroup() is true, and
// calls HoldUntilGroupEnd(this) before its first held record; EndGroup then
// hands them on, on the same task, in the order they were published. A
// group ends before its task sleeps, waits for anything but the outputs, or
// returns: held records never wait for a later event. Groups nest; the
// outermost end ends them. Per task (thread); nothing is shared.
//
// Parking: a task that runs in turns on a shared worker (a pooled read
// loop) must not wait in an output, or a stalled output would hold a worker
// per task. Such a task publishes inside a NoWaitScope; an output that would
// wait for room (its byte budget, a full queue) keeps the records instead,
// parks them on the task (ParkPublish) with a signal that closes once trying
// again may succeed, and reports them taken. The task publishes nothing more
// until what it parked is handed on (TakeParked, then TryHandOn when the
// signal closed), so the output still gets every record in the order it was
// published, and a parked task costs no thread.
//
//   NoWaitScope noWait;
//   output->Publish(ctx, std::move(ev));
//   if (HasParked()) { auto parked = TakeParked(); ... resume when parked[0].wake closes ... }
#pragma once

#include <memory>
#include <vector>

#include "core/signal.h"

namespace quorvand::pipeline {

class GroupedPublisher {
 public:
  // Hands on what the publisher held back on the calling task. Called once
  // per group for each publisher that asked, outside any group.
  virtual void EndGroup() = 0;

 protected:
  ~GroupedPublisher() = default;
};

void BeginPublishGroup() noexcept;
// Ends the group; at the outermost end every publisher that held records
// in it is told (EndGroup), in the order each first held one.
void EndPublishGroup();
// Whether a group is open on the calling task.
bool InPublishGroup() noexcept;
// The publisher holds records back until the group ends. The publisher
// must stay alive until then.
void HoldUntilGroupEnd(GroupedPublisher* publisher);

// Records an output kept instead of waiting for room (see the file
// comment). Owned by whoever took it from the task; it keeps what it needs
// of its output alive, and must be handed on before the output closes.
class ParkedPublish {
 public:
  virtual ~ParkedPublish() = default;
  // Hands on the parked records in order, without waiting. True when every
  // one was handed on (taken, or refused through its acknowledgement);
  // false when one still would wait, with wake set to a signal that closes
  // once it may not (those handed on before it are gone from this).
  virtual bool TryHandOn(core::Signal& wake) = 0;
  // Hands them on, waiting as a publish would: each is taken, or refused
  // when the context it was published with ends or the output closes.
  virtual void HandOn() = 0;
};

// What an output parked on the task, and the signal to retry on.
struct Parked {
  std::shared_ptr<ParkedPublish> records;
  core::Signal wake;
};

// While one is alive on a task, outputs park records instead of waiting
// for room (PublishMayPark). Nests.
class NoWaitScope {
 public:
  NoWaitScope() noexcept;
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;
};
// Whether a NoWaitScope is open on the calling task.
bool PublishMayPark() noexcept;
// Parks records on the calling task, behind whatever it parked before.
void ParkPublish(std::shared_ptr<ParkedPublish> records, core::Signal wake);
// Whether the calling task has records parked that were not taken yet: an
// output then parks every later record too, so none overtakes them.
bool HasParked() noexcept;
// Takes what the calling task parked, oldest first.
std::vector<Parked> TakeParked();

}  // namespace quorvand::pipeline
