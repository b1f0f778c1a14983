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
// The read task hands through handing/handed, which keep the events
// handed last beside the book, outside its map and lock: a window of
// kWindow slots, one per sequence number modulo kWindow. An
// acknowledgement or a give-back of an event still in the window settles
// its slot: with a plain store on the task that publishes, within Publish
// (an output that acknowledges at once, as devnull does), and under the
// book's lock from any other task; the read task records what the window
// still holds in the map, under one lock for the whole window, when it
// wraps, and from then on those events take the locked path. Slots are
// thus written by the read task and by holders of the lock only. An event counts as outstanding
// from handing on either way.
//
// All operations are serialised by the book's own lock (apart from the
// events in the window, as above), never call out while holding it, and
// may be called from any task, except that hand, handing and handed come
// from one task at a time (the pipeline's read task), handing and handed in
// pairs. Hold the book in a std::shared_ptr (events keep a reference to
// it, through the HandoverKey of their key).
#pragma once

#include <array>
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
#include "pipeline/event.h"
#include "pipeline/same_bytes.h"

namespace quorvand::pipeline {

class Handover;

namespace detail {
// The book whose event the calling task is publishing (between handing and
// handed), if any.
inline thread_local const Handover* publishingBook = nullptr;
}  // namespace detail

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

// The optional role of an output that settles every event within its
// Publish: before Publish returns, on the calling task, the event is
// acknowledged (Event::Ack) or given back (Event::Refuse). A pipeline keeps
// the events it hands to such an output out of its hand-over book: once
// Publish has returned nothing of them can be outstanding, and the input's
// own bookkeeping has heard of each already. Inheriting it is all there is
// to it; an output that may keep an event past Publish, or settle it from
// another task, must not.
class AcksWithinPublish {
 public:
  virtual ~AcksWithinPublish() = default;
};

class Handover final : public HandoverBook, public AckRunSource, public std::enable_shared_from_this<Handover> {
 public:
  Handover() = default;

  // Records `event` as handed: gives it the next sequence number and
  // stores the book, its key, that number and the number handed before it
  // under the same key (0 when none) in the event.
  void hand(Event& event);
  // The same for an event about to be published, which goes into the
  // window (see above); `self` is this book. The event gets the book and
  // its key through `spares`, which the caller keeps for its next handings
  // (and the output's snapshots of the event within Publish take theirs
  // from); they must not be the book's own, as the key holds the book. Call
  // handed once Publish has returned, before the next handing.
  //
  // It runs once per line: the usual event, of the key handed last into a
  // free slot, takes the short path here, which saves none of the registers
  // the rest (a new key, no key, a full window: handingSlow) needs.
  void handing(Event& event, const std::shared_ptr<Handover>& self, HandoverKeySpares& spares) {
    const std::string_view key = event.AckKey();
    const HandoverKey* k = spares.Key();
    const uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
    const size_t at = seq % kWindow;
    if (key.empty() || !pubKey_ || k == nullptr || k->Name() != pubKey_.get() || k->Book() != this ||
        windowKeys_.empty() || windowKeys_.back().second != pubKey_ ||
        window_[at].load(std::memory_order_relaxed) != 0 || !SameBytes(*pubKey_, key)) {
      handingSlow(event, self, spares);
      return;
    }
    seq_.store(seq, std::memory_order_relaxed);
    event.SetHandover(spares, seq, pubPrev_);
    pubPrev_ = seq;
    // Released before the event reaches the output, so that an
    // acknowledgement from any task finds it.
    window_[at].store(seq, std::memory_order_release);
    detail::publishingBook = this;
    detail::handingSpares = &spares;
  }
  // Publish returned.
  void handed() noexcept {
    detail::publishingBook = nullptr;
    detail::handingSpares = nullptr;
  }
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
  // The same for a key whose state is at hand and has events outstanding;
  // true when that left it with none (its state may then have been swept
  // out).
  bool ackInLocked(keyState& st, uint64_t seq);
  // The same for the n numbers from `first` on.
  void ackRunInLocked(keyState& st, uint64_t first, uint64_t n);
  // After the key's first outstanding numbers went: empties or compacts
  // its state; true when it has none left, as ackInLocked.
  bool afterHeadMovedLocked(keyState& st);
  // Removes `seq` from the key's outstanding numbers; false when absent.
  static bool removeLocked(keyState& st, uint64_t seq);
  // Bookkeeping when a key's last outstanding event goes.
  void keyEmptied(keyState& st);
  // Drops keys that have nothing outstanding once there are many of them.
  void sweepLocked();
  // Records `seq` under `key` as outstanding, with the number handed before
  // it under the key (0: none).
  uint64_t recordLocked(std::string_view key, uint64_t seq);
  // The same for a key whose state is at hand.
  uint64_t recordInLocked(keyState& st, uint64_t seq);
  // The same for the n numbers from `first` on.
  void recordRunInLocked(keyState& st, uint64_t first, uint64_t n);
  // Settles the window's event `seq` (acknowledged, or given back when
  // `bit` is kWithdrawnBit) on the task that publishes it, within Publish;
  // false when it is not in the window or the task is another.
  bool settleWindow(uint64_t seq, uint64_t bit) noexcept;
  // The same from any task, under mu_.
  bool settleWindowLocked(uint64_t seq, uint64_t bit) noexcept;
  // handing for any other event: the first of a key, one without a key,
  // one that finds the window full.
  void handingSlow(Event& event, const std::shared_ptr<Handover>& self, HandoverKeySpares& spares);
  // Read task, under mu_: moves what the window holds into the map, in
  // the order it was handed, and empties it.
  void recordWindowLocked();
  // Under mu_: the window's events still waiting, and those given back.
  size_t windowWaitingLocked() const noexcept;
  size_t windowGivenBackLocked() const noexcept;

  // The window: slot seq % kWindow holds seq from handing until the window
  // is recorded, with one of the bits set once the event was acknowledged
  // or given back; 0 when free.
  static constexpr size_t kWindow = 32;
  static constexpr uint64_t kAckedBit = uint64_t{1} << 63;
  static constexpr uint64_t kWithdrawnBit = uint64_t{1} << 62;
  std::array<std::atomic<uint64_t>, kWindow> window_{};
  // Of the read task only: the keys of the window's events, each with the
  // first number handed under it since the window was last recorded (keys
  // change seldom, so a book keeps no key per slot), that first number, the
  // key of the last event handed (shared with its events) and the number
  // handed last under it.
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> windowKeys_;
  uint64_t windowStart_ = 1;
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
