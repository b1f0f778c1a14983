// AckRun: a scope in which one task's acknowledgements of the same source
// are recorded together, with one lock of the source per run instead of one
// per event.
//
// A task that runs many acknowledgement callbacks in a row (an output's
// sender releasing a delivered batch, a writer acknowledging a posted
// batch) opens a run around that loop:
//
//   {
//     pipeline::AckRun run;
//     for (auto& done : delivered) done();   // AckCallback, or Event::Ack
//   }                                        // recorded here
//
// While the run is open, the sources that take part (a file reader's
// checkpoint and position, a pipeline's hand-over book) note each
// acknowledgement that reaches them on this task instead of taking their
// lock for it, and record everything noted when the run closes: each
// source once, under one lock, in the order the sources were first reached.
// A run records early, everything noted so far and in the same order, when
// it holds more sources than it keeps apart (kSources), or more than
// kNotes acknowledgements; it then goes on gathering.
//
// What is recorded is what would have been recorded one by one: a source's
// acknowledged position only ever grows with more acknowledgements, so one
// advance after a run reaches what one after each would have, and a saved
// position still never passes a line that was not acknowledged. The sources
// are recorded in the order the callbacks reached them, so an input hears
// of its lines before the hand-over book settles them, as without a run.
// Nothing is lost when the scope ends early (an exception, a return): its
// destructor records what was noted.
//
// Rules for the task that opens one:
//   - Open it around callbacks only. Until the run closes, what it noted is
//     not recorded: never wait inside a run for anything that waits for
//     acknowledgements (a pipeline's close or drain, a reader's position).
//   - Runs nest: an inner run does nothing, the outermost one records.
//   - A run belongs to the task that opened it (a thread-local state);
//     it can be neither copied nor moved, and acknowledgements on other
//     tasks are not part of it.
//   - Refusals (Event::Refuse) are never gathered; they act at once.
//   - Costs: opening and closing an empty run is a few instructions; a
//     noted acknowledgement costs a reference count and a store.
//
// For sources (AckRunSource): a source asks JoinAckRun for its notes in the
// calling task's open run (null when none is open, or while the run is
// recording) and appends to them; the run later calls RecordAckRun on the
// same task with those notes, then empties them (dropping the references
// they hold). A source must stay alive while it has notes: the payload
// references in them, or `hold`, keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/ack_chain.h"

namespace quorvand::pipeline {

// One acknowledgement noted by a source: its payload (held until the run
// recorded it), a number and the index of a text key in the notes' keys,
// each as the source chooses. A source that numbers its acknowledgements
// may let one note stand for `count` numbers in a row from `number` (an
// output acknowledges a batch's events of one key in the order they were
// handed), noting a run of them for the cost of one.
struct AckRunNote {
  AckPayloadRef object;
  uint64_t number = 0;
  uint32_t key = 0;
  uint32_t count = 1;
};

// What one source noted within the open run of a task.
struct AckRunNotes {
  std::vector<AckRunNote> items;
  // Text keys the items refer to by index (kept small by the source).
  std::vector<std::string> keys;
  // Keeps the source alive until the run recorded it, when set.
  std::shared_ptr<void> hold;

  // The index of `key` in keys, added when absent.
  uint32_t KeyIndex(std::string_view key);
};

// A source that takes part in runs. RecordAckRun records, under its own
// lock, everything noted (items in the order they were noted); it runs on
// the task of the run and must not throw.
class AckRunSource {
 public:
  virtual void RecordAckRun(AckRunNotes& notes) noexcept = 0;

 protected:
  ~AckRunSource() = default;
};

// The scope of a run on the calling task (see above).
class AckRun {
 public:
  // Sources kept apart in one run before it records early.
  static constexpr size_t kSources = 8;
  // Acknowledgements noted in one run before it records early.
  static constexpr size_t kNotes = 1024;

  AckRun() noexcept;
  ~AckRun();
  AckRun(const AckRun&) = delete;
  AckRun& operator=(const AckRun&) = delete;

  // Whether the calling task has a run open.
  static bool Open() noexcept;
};

// The notes of `source` in the calling task's open run (joined when it was
// not yet part of it, after the run recorded early if it was full); null
// when the task has no run open or its run is recording.
AckRunNotes* JoinAckRun(AckRunSource* source) noexcept;

// Records what the calling task's open run noted so far, in order, and
// goes on with empty notes (for a source whose notes would grow too many
// keys). Does nothing when no run is open.
void RecordAckRunNow() noexcept;

}  // namespace quorvand::pipeline
