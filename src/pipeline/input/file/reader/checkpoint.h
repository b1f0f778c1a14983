// The acknowledgement bookkeeping of one line reader: one payload per event
// and the checkpoint that turns acknowledgements, arriving in any order, into
// one acknowledged position of the file.
//
// The checkpoint keeps the outstanding payloads in read order (a ring of at
// most kMaxPending). An acknowledgement marks its payload, raises the highest
// acknowledged position of its stream and of all payloads, and advances: the
// done prefix of the ring is removed and the end of its last line is the
// checkpoint's new position. A payload is done when
//   1. it was acknowledged itself;
//   2. (never, when its event was refused by the output and not
//      acknowledged after all;)
//   3. a pipe merged its event into a later one: when the payload that
//      carries it now is done;
//   4. a pipe dropped it (or merged it without telling into what):
//      a. it names a stream: when that stream was acknowledged at or
//         beyond it;
//      b. it is a piece of a line (no newline) without a stream: when the
//         first later payload that is not such a piece is done (none: not
//         done);
//      c. otherwise, when any payload was acknowledged at or beyond it.
// A line that was neither acknowledged nor merged or dropped is not done,
// whatever came after it: the output may still hold it, or gave it back,
// and the saved position must not pass it. Outputs that acknowledge in
// order see no difference.
//
// Registering a line and acknowledging one cost O(1) (plus the payloads an
// advance removes). Payload objects are recycled by their reader (no
// allocation per line once warm). The ring holds no reference: a payload
// goes back to its reader once it has left the ring and its last reference
// is gone, whichever comes last, so a line costs no reference count of its
// own in the ring.
//
// Thread safety: one task (the reader's read task) registers lines with
// read, without a lock unless the ring must grow or overflows: it fills the
// slot behind the tail and then publishes the new tail. Every other
// operation holds the checkpoint's mutex through checkpoint::held (those
// named ...Locked expect the caller to hold it) and sees the lines
// published so far; no other lock is taken while it is held. A payload
// whose last reference goes while its task holds the mutex (a merge link
// dropped) does not take it again. Payload fields are written by the read task before
// the event leaves it, and afterwards only under the checkpoint's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ack_chain.h"
#include "pipeline/event.h"
#include "pipeline/input/file/reader/line_record.h"

namespace quorvand::pipeline::input::file::reader {

class Reader;
class checkpoint;

// The bound of a checkpoint's outstanding payloads.
inline constexpr size_t kMaxPending = size_t{1} << 16;

// The acknowledgement data of one event (its AckValue object).
class ackPayload final : public pipeline::AckPayload, public pipeline::StreamAck, public pipeline::AckFate {
 public:
  // One is alive for every line read and not yet acknowledged, some tens of
  // thousands while an output holds full batches: the flags sit together,
  // the checkpoint is reached through the reader, the stream is a name the
  // checkpoint keeps, and the free list's link shares the generation's
  // word, so that a payload takes jemalloc's 80-byte class rather than the
  // 112-byte one.

  // End of the line in the file (start + length).
  int64_t pos = 0;
  union {
    // The reader's watermark generation when the line was read.
    uint64_t generation = 0;
    // The link of the reader's free lists while the payload is free (no
    // line, nobody reads the generation): written by a recycle and by the
    // read task taking it, which sets the generation again before the
    // payload leaves it.
    ackPayload* nextFree_;
  };
  // The line's stream (one of the checkpoint's names); null until named,
  // and only the first name sticks.
  const std::string* stream = nullptr;
  // The payload of this reader that carries the event since a merge.
  pipeline::AckPayloadRef by;
  // Out of the ring (before read, and once removed); set under the
  // checkpoint's mutex, read without it by Release.
  std::atomic<bool> popped{true};
  // The line has no final newline (a piece of a long line, or the last
  // bytes of the file).
  bool piece = false;
  // The event itself was acknowledged.
  bool acked = false;
  // A pipe dropped or merged the event (AckFate::Covered).
  bool covered = false;
  // The output gave the event back (AckFate::Refused).
  bool refused = false;
  // The last reference went while the payload was still in the ring: the
  // ring gives it back when it removes it. Under the checkpoint's mutex.
  bool released = false;
  // Acknowledged within its reader's batch and not recorded yet, and its
  // last reference went meanwhile (on the read task, which alone touches
  // both until the batch is recorded under the mutex).
  bool deferred = false;
  bool releasedDeferred = false;

  // The reader's checkpoint (reader.h).
  checkpoint* cp() const noexcept;

  pipeline::StreamAck* AsStreamAck() noexcept override { return this; }
  // Names the stream under the checkpoint's mutex, when it has none yet.
  void SetStream(std::string_view name) override;
  // Under the checkpoint's mutex.
  void Covered(const pipeline::AckPayload* by) noexcept override;
  void Refused() noexcept override;

 private:
  friend class Reader;
  friend class checkpoint;
  explicit ackPayload(Reader* owner) : owner_(owner) {}
  ~ackPayload() override = default;
  // The last reference is gone: back to the reader's free list, or, while
  // the ring still lists it, marked for the ring to give back.
  void Release() noexcept override;
  // Under the checkpoint's mutex: as Release once the reference is gone.
  void releaseLocked() noexcept;
  // Under the checkpoint's mutex: out of the ring and released, back to
  // the reader.
  void giveBack() noexcept;

  Reader* owner_;

 public:
  // The link of the reader's free list.
  static ackPayload*& freeLink(ackPayload* p) noexcept { return p->nextFree_; }
};

class checkpoint {
 public:
  struct advance {
    // The checkpoint moved; pos is its new position, and rec the record of
    // the lines that end there (made by the read that handed them out).
    bool moved = false;
    int64_t pos = 0;
    sharedRecord rec;
  };
  struct readResult {
    // The oldest payload was dropped without waiting for it.
    bool overflow = false;
    advance adv;
  };

  checkpoint() = default;
  ~checkpoint();
  checkpoint(const checkpoint&) = delete;
  checkpoint& operator=(const checkpoint&) = delete;

  std::mutex mu;

  // Holds mu for its scope, and lets a payload released meanwhile on the
  // same task (Release) know that it must not take it again.
  class held {
   public:
    explicit held(checkpoint& cp);
    ~held();
    held(const held&) = delete;
    held& operator=(const held&) = delete;

   private:
    checkpoint& cp_;
    const checkpoint* outer_;
  };
  // Whether the calling task holds mu through held.
  bool heldHere() const noexcept;

  // Appends the payload (no reference taken: see above). With more than kMaxPending
  // outstanding, the oldest is removed without waiting and the checkpoint
  // advances. Read task only. In line: once per line, and nearly always
  // the ring has room.
  // `line` is the line's record entry, which the checkpoint's record takes
  // once the line is passed.
  readResult read(ackPayload* p, const lineSum& line) {
    p->released = false;
    p->popped.store(false, std::memory_order_relaxed);
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) < capacity_) {
      ring_[t & mask_] = p;
      sums_[t & mask_] = line;
      tail_.store(t + 1, std::memory_order_release);
      return {};
    }
    return readGrowing(p, line, t);
  }

  // Marks p acknowledged, raises its stream's and the overall highest
  // acknowledged positions, and advances. Caller holds mu.
  advance ackLocked(ackPayload* p) {
    markAckedLocked(p);
    return advanceLocked();
  }
  // The same without advancing, for a run of acknowledgements that
  // advances once at its end (advanceLocked): doneness only grows with more
  // acknowledgements, so one advance after the run reaches the position
  // that one after each would. Caller holds mu.
  void markAckedLocked(ackPayload* p) {
    p->acked = true;
    // A line without a stream, as most are, raises only the overall high.
    if (p->stream != nullptr) markStreamLocked(p);
    if (p->pos > ackedAny_) ackedAny_ = p->pos;
  }
  // Removes the done prefix of the ring. Caller holds mu.
  advance advanceLocked();

  // Forgets every payload and acknowledged position; the payloads of
  // `generation` are the ones that count from now on, and `passed` is the
  // record of the lines before them. Called by the read task, or once
  // nobody reads any more.
  void reset(uint64_t generation, const lineRecord& passed = {});

  // The generation whose payloads the checkpoint takes. Caller holds mu.
  uint64_t generationLocked() const noexcept { return generation_; }

  // Frees the ring when nothing is outstanding (a quiet file); the next
  // read makes it again. Read task only.
  void dropRoomWhenEmpty();

  // Outstanding payloads.
  size_t pending();
  // Whether an output gave back a line since the last reset.
  bool refusedAny() const noexcept { return refusedAny_.load(std::memory_order_acquire); }
  // The highest acknowledged position of any payload; -1 before the first.
  int64_t ackedAny();

 private:
  size_t countLocked() const noexcept {
    return static_cast<size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed));
  }
  ackPayload* at(size_t i) const noexcept {
    return ring_[(head_.load(std::memory_order_relaxed) + i) & mask_];
  }
  // read when the ring is full: grows it, or drops the oldest payload.
  readResult readGrowing(ackPayload* p, const lineSum& line, uint64_t t);
  void growLocked();
  // Raises the highest acknowledged position of p's stream.
  void markStreamLocked(const ackPayload* p);
  // Removes the oldest payload, its line going to `passed` (the record of
  // the lines passed, or lines on their way to it); gives it back to its
  // reader when its last reference is gone already.
  template <class Passed>
  void popFrontLocked(Passed& passed) noexcept;
  bool settledByOwnLocked(ackPayload* p) const;
  // A payload whose doneness waits for the first later payload that is not
  // such a one (rule 4b).
  static bool defers(const ackPayload* p) noexcept {
    return !p->acked && !p->refused && p->covered && !p->by && p->stream == nullptr && p->piece;
  }
  void clearLocked() noexcept;

  // Ring of outstanding payloads between head_ (oldest) and tail_, both
  // running counts; the size is a power of two, grown on demand up to
  // kMaxPending. tail_ is moved by the read task only; head_, ring_ and
  // mask_ change under mu (the read task changes ring_ and mask_ only
  // while it holds mu).
  std::unique_ptr<ackPayload*[]> ring_;
  // The record entries of the ring's lines, slot for slot.
  std::unique_ptr<lineSum[]> sums_;
  size_t mask_ = 0;
  size_t capacity_ = 0;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  uint64_t generation_ = 0;
  // The stream names the payloads were told, each once, at addresses that
  // stay: a payload holds a pointer, so they live as long as the
  // checkpoint (a file's lines name a few streams). Under mu.
  std::deque<std::string> streams_;
  // The name in streams_ (added when new). Caller holds mu.
  const std::string* streamLocked(std::string_view name);
  // Per stream (of streams_), the highest acknowledged position.
  std::vector<std::pair<const std::string*, int64_t>> acked_;
  int64_t ackedAny_ = -1;
  std::atomic<bool> refusedAny_{false};
  // The record of the lines removed from the ring so far, as advances
  // hand it on. Under mu.
  passedLines passed_;

  friend class ackPayload;
};

}  // namespace quorvand::pipeline::input::file::reader
