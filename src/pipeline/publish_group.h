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
#pragma once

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

}  // namespace quorvand::pipeline
