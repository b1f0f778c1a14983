// Handover: a running pipeline's book of the events it handed to its
// output and that are not yet acknowledged.
//
// The pipeline keeps one only when its input waits for acknowledgements
// (AckWaiter), and records in it each event that carries an acknowledgement
// just before the output's Publish. The event remembers the book, its key
// (Event::AckKey, empty for events without one), its sequence number and
// the sequence number handed before it under the same key. The output's
// acknowledgement (Event::Ack) then calls ack, giving an event up unsent
// (Event::Refuse) calls withdraw, and the close asks settled: true once
// every event handed was acknowledged or given back.
//
// Acknowledging an event removes only that event, and so does giving it
// back: an output may acknowledge the events of one key out of order (a
// router with two outputs, a retried batch), and an earlier event it still
// holds, or gave back, must keep the close waiting or be counted as given
// back. Events a pipe merged into another never reach the book; events a
// pipe dropped still travel and are acknowledged on their own.
//
// Most outputs acknowledge within Publish (devnull, or an output that only
// queues): the pipeline then hands through handing/handed, which keep the
// one event being published beside the book, outside its map and lock. An
// acknowledgement or a give-back that arrives while the event is still
// there settles it with one atomic exchange (a plain store on the task
// that publishes it, within Publish); otherwise handed records it
// as hand would, and from then on it takes the locked path. The event
// counts as outstanding from handing on either way.
//
// All operations are serialised by the book's own lock (apart from the
// event being published, as above), never call out while holding it, and
// may be called from any task, except that hand, handing and handed come
// from one task at a time (the pipeline's read task), handing and handed in
// pairs. Hold the book in a std::shared_ptr (events keep a reference to
// it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pipeline/ack_chain.h"
#include "pipeline/ack_run.h"

namespace quorvand::pipeline {

class Event;

// The optional role of an input that takes the acknowledgements running on
// its own read task in batches. The read task opens a batch before it
// publishes a run of events and closes it after at most a few dozen, before
// it sleeps and before its loop ends: acknowledgements that run on the read
// task in between are recorded by the input at EndAckBatch, under one lock
// of its bookkeeping rather than one per line. Acknowledgements on any other
// task, or outside a batch, are recorded at once. Both calls come from the
// read task, in pairs.
class AckBatcher {
 public:
  virtual void BeginAckBatch() noexcept = 0;
  virtual void EndAckBatch() noexcept = 0;

 protected:
  ~AckBatcher() = default;
};

class Handover final : public HandoverBook, public AckRunSource, public std::enable_shared_from_this<Handover> {
 public:
  Handover() = default;

  // Records `event` as handed: gives it the next sequence number and
  // stores the book, its key, that number and the number handed before it
  // under the same key (0 when none) in the event.
  void hand(Event& event);
  // The same for an event about to be published, whose acknowledgement or
  // give-back may come before Publish returns; `self` is this book. Call
  // handed once Publish has returned, before the next handing.
  void handing(Event& event, const std::shared_ptr<Handover>& self);
  // Publish returned: the event handed last by handing is recorded as
  // outstanding unless it was acknowledged or given back meanwhile.
  void handed();
  // The event handed under `key` as `seq` was acknowledged (it alone:
  // earlier events of the key stay outstanding). Within a task's AckRun
  // (ack_run.h) it is noted and recorded with the run's other
  // acknowledgements of this book, under one lock.
  void ack(std::string_view key, uint64_t seq) override;
  // AckRunSource: records the acknowledgements noted in a run.
  void RecordAckRun(AckRunNotes& notes) noexcept override;
  // The event handed under `key` as `seq` was given back unsent.
  void withdraw(std::string_view key, uint64_t seq, uint64_t prev) override;
  // True when nothing handed is outstanding.
  bool settled() const;
  // How many outstanding events were given back so far: what the input
  // waits for then never comes, so a close stops waiting once the book is
  // settled.
  size_t givenBack() const;

  // Events outstanding right now (for tests and diagnostics).
  size_t outstanding() const;

 private:
  // The outstanding sequence numbers of one key, ascending (numbers are
  // handed out in increasing order): live entries are seqs[head..].
  struct keyState {
    std::vector<uint64_t> seqs;
    // The key once more, shared with the events handed under it.
    std::shared_ptr<const std::string> name;
    size_t head = 0;
    bool idle = false;  // settled, kept for reuse
    bool empty() const { return head == seqs.size(); }
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // The state of `key`, made when absent; the key handed or acknowledged
  // last is kept at hand, as events of one source come in runs.
  keyState* findLocked(std::string_view key, bool make);
  // Records the acknowledgement of `seq` under `key`.
  void ackLocked(std::string_view key, uint64_t seq);
  // Removes `seq` from the key's outstanding numbers; false when absent.
  static bool removeLocked(keyState& st, uint64_t seq);
  // Bookkeeping when a key's last outstanding event goes.
  void keyEmptied(keyState& st);
  // Drops keys that have nothing outstanding once there are many of them.
  void sweepLocked();
  // The event being published still waits for its acknowledgement (0 or 1).
  size_t publishingLocked() const noexcept;
  // Records `seq` under `key` as outstanding, with the number handed before
  // it under the key (0: none).
  uint64_t recordLocked(std::string_view key, uint64_t seq);
  // Settles the event being published when it is `seq` (acknowledged, or
  // given back when `bit` is kWithdrawnBit); false when it is not.
  bool settlePublishing(uint64_t seq, uint64_t bit) noexcept;

  // The event being published: its sequence number, with one of the bits
  // set once it was acknowledged or given back; 0 when none.
  static constexpr uint64_t kAckedBit = uint64_t{1} << 63;
  static constexpr uint64_t kWithdrawnBit = uint64_t{1} << 62;
  std::atomic<uint64_t> publishing_{0};
  // Of the read task (handing/handed) only: the key of the last event
  // handed that way, shared with its events, and the number handed last
  // under it.
  std::shared_ptr<const std::string> pubKey_;
  uint64_t pubPrev_ = 0;

  // The next sequence number (of the handing task).
  uint64_t nextSeq() noexcept;
  // Numbers are taken without the lock by handing; only the handing task
  // writes it.
  std::atomic<uint64_t> seq_{0};
  mutable std::mutex mu_;  // guards everything below
  // Keys stay in the map for a while after they settle, so that a busy key
  // does not cost an allocation per event; idle_ counts those.
  std::unordered_map<std::string, keyState, keyHash, std::equal_to<>> keys_;
  size_t idle_ = 0;
  // The key used last (a view of the map's own key) and its state; cleared
  // whenever keys leave the map.
  std::string_view lastKey_;
  keyState* lastState_ = nullptr;
  std::unordered_set<uint64_t> alone_;
  size_t outstanding_ = 0;
  size_t givenBack_ = 0;
};

}  // namespace quorvand::pipeline
