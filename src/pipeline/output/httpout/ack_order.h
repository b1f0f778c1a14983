// The delivery engine's acknowledgement order: the callbacks of a source's
// records are handed out in the order the source produced them, although the
// engine spreads those records over partitions that deliver on their own
// schedules.
//
// Records of one source are grouped into runs (consecutive records that go
// to one partition). A run's callbacks fire once every earlier run of the
// same source has fired or left; callbacks of a run released early are held
// inside it until then.
//
//   order.admit(rec.Meta);                 // Publish, before staging
//   callbackSet cbs = order.withdraw(rec.Meta);  // Publish refused it
//   cbs.run();
//   releaseCallbacks(&order, *root);       // sender: the tree was delivered
//
// One mutex guards everything; callbacks never run under it: withdraw and
// release return them and the caller runs them afterwards, so a callback may
// re-enter the engine. Sets handed out run in the order they were decided
// (each waits its turn at run), so callbacks that one release made eligible
// never run after those of a later release on another thread. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/light_mutex.h"
#include "pipeline/output/httpout/record.h"
#include "pipeline/same_bytes.h"

namespace quorvand::pipeline::output::httpout {

struct ackQueue;

// A record's acknowledgement callback, as the record holds it.
using ackCallback = decltype(RecordMeta::Ack);

// Hash of string keys, with look-ups by string_view. Deliberately not
// noexcept: libstdc++ then keeps each node's hash beside it, so a look-up
// hashes its key once and compares only keys of equal hash, instead of
// hashing neighbouring nodes' keys again to find the end of a bucket.
struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A cheap hash of a key, folded a word at a time: for the small
// direct-mapped caches of recently used keys. Its top bits spread best.
uint64_t keyHash(std::string_view key);

// Callbacks in the order they must run, one per non-empty id (at the
// position of its first addition, holding the callback added last) and one
// per addition with an empty id.
//
// A set either refers to callbacks that live elsewhere (a batch being
// released: the set is valid while that batch lives) or owns copies (a held
// set, which outlives its batch). Sets merged into another are kept inside
// it, so what they own stays valid.
class ackOrder;

class callbackSet {
 public:
  callbackSet() = default;
  callbackSet(callbackSet&& o) noexcept;
  callbackSet& operator=(callbackSet&& o) noexcept;
  // A set that holds a turn and never ran passes it on.
  ~callbackSet();

  // Adds a callback that lives as long as the set's user needs it.
  void add(std::string_view id, const ackCallback* fn);
  // Adds a copy of the callback and of its id.
  void addOwned(std::string_view id, const ackCallback& fn);
  // Adds every entry of other, in its order, and keeps other alive.
  void merge(std::unique_ptr<callbackSet> other);

  void reserve(size_t n) {
    ids_.reserve(n);
    fns_.reserve(n);
    expected_ = n;
  }
  size_t size() const { return fns_.size(); }
  bool empty() const { return fns_.empty(); }
  const ackCallback& operator[](size_t i) const { return *fns_[i]; }
  std::string_view id(size_t i) const { return ids_[i]; }
  // Calls every callback, in order, on this thread; a set handed out by an
  // order first waits until every set decided before it has run. Once.
  void run() const;
  // Records whose callbacks this set holds past their batch's delivery
  // (counted as they were held, merged sets included): each keeps its
  // per-record budget charge until its callback has run, so a source stuck
  // behind one partition cannot pile up callbacks without limit.
  int64_t heldRecords() const { return heldRecords_; }
  void countHeld(int64_t n) { heldRecords_ += n; }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // The cheap word-folding hash (its top half): a batch's release hashes
  // the id of nearly every record, ids an output made unique and short.
  static uint32_t hashOf(std::string_view id) { return static_cast<uint32_t>(keyHash(id) >> 32); }
  // The entry holding id, or npos; only while the index exists.
  size_t find(std::string_view id, uint32_t h) const;
  // Indexes entry pos under hash h, growing the index as needed.
  void place(uint32_t h, size_t pos);
  // Grows the index when one more entry would fill it over half.
  void reserveSlot();

  std::vector<std::string_view> ids_;
  std::vector<const ackCallback*> fns_;
  // Open-addressed index from id to entry, made from the second distinct
  // id on: one slot per id (its hash above, its entry + 1 below; 0 is
  // free), so a batch whose records all carry ids of their own costs no
  // allocation per record. Entries' ids are distinct, so no slot is ever
  // removed.
  std::vector<uint64_t> slots_;
  size_t indexed_ = 0;
  std::deque<std::string> idStore_;
  std::deque<ackCallback> fnStore_;
  std::vector<std::unique_ptr<callbackSet>> kept_;
  // Entries expected (reserve), so that the id map is made at its size.
  size_t expected_ = 0;
  int64_t heldRecords_ = 0;
  // Waits for a turn held and never run, and passes it on.
  void endTurn();
  // The order whose turn `ticket_` this set holds, until it has run.
  friend class ackOrder;
  mutable const ackOrder* turnOf_ = nullptr;
  uint64_t ticket_ = 0;
};

// A list of T with room for N elements inline; removal at the front only.
template <typename T, size_t N>
class inlineList {
 public:
  inlineList() = default;
  inlineList(const inlineList&) = delete;
  inlineList& operator=(const inlineList&) = delete;
  ~inlineList() {
    if (data_ != inline_) delete[] data_;
  }

  size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  T& front() { return data_[head_]; }
  T& back() { return data_[tail_ - 1]; }
  T& operator[](size_t i) { return data_[head_ + i]; }
  T* begin() { return data_ + head_; }
  T* end() { return data_ + tail_; }
  void push_back(T v) {
    if (tail_ == cap_) grow();
    data_[tail_++] = v;
  }
  void pop_front() {
    data_[head_++] = T{};
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Keeps the first n elements.
  void truncate(size_t n) {
    for (size_t i = head_ + n; i < tail_; ++i) data_[i] = T{};
    tail_ = head_ + n;
  }

 private:
  void grow() {
    const size_t n = size();
    if (head_ > 0 && n <= cap_ / 2) {
      for (size_t i = 0; i < n; ++i) data_[i] = data_[head_ + i];
    } else {
      T* bigger = new T[cap_ * 2]();
      for (size_t i = 0; i < n; ++i) bigger[i] = data_[head_ + i];
      if (data_ != inline_) delete[] data_;
      data_ = bigger;
      cap_ *= 2;
    }
    for (size_t i = n; i < tail_; ++i) data_[i] = T{};
    head_ = 0;
    tail_ = n;
  }

  T inline_[N] = {};
  T* data_ = inline_;
  size_t cap_ = N;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// A stretch of consecutive records of one source that go to one partition.
struct ackRun {
  std::string partition;
  // Nonzero: the engine partition (partition::tag) whose key `partition`
  // holds, so that a record of that partition joins the run by a compare of
  // two numbers rather than of the keys' bytes. Tags are never reused.
  uint64_t partitionTag = 0;
  bool joined = false;
  int64_t open = 0;
  // Queues of the run whose head is another run.
  int ahead = 0;
  // Callbacks released while ahead was above zero.
  std::unique_ptr<callbackSet> held;
  // The run's queues, its own source's first.
  inlineList<ackQueue*, 1> queues;
  // Queues that still list the run; a separately allocated run is freed when
  // it reaches zero.
  int listed = 0;
  // The run is the storage of a queue's first run.
  bool embedded = false;
};

struct ackQueue {
  std::string source;
  uint64_t hash = 0;  // keyHash of source
  inlineList<ackRun*, 2> runs;
  int compactAt = 16;
  ackRun first;

  // Merges consecutive settled, unjoined runs behind the head (freeing the
  // merged ones) and resets compactAt.
  void compact();
};

class ackOrder {
 public:
  ackOrder() = default;
  ~ackOrder();
  ackOrder(const ackOrder&) = delete;
  ackOrder& operator=(const ackOrder&) = delete;

  // Enters the record and sets its run. A record without AckID is not
  // ordered.
  void admit(RecordMeta& m);
  // admit with mutex() held by the caller, who may do more under it (the
  // engine takes the record's budget charge and stages the record under
  // the same lock). Inline for the usual record, which carries on the run
  // its source's last record began, in the queue found last.
  // partitionTag: nonzero when the caller knows the partition whose key
  // m.Partition is (partition::tag).
  [[gnu::always_inline]] void admitLocked(RecordMeta& m, uint64_t partitionTag = 0) {
    if (m.AckID.empty()) return;
    if (lastQueue != nullptr && m.JoinedSources.empty() && !lastQueue->runs.empty() &&
        pipeline::SameBytes(lastQueue->source, m.Source.empty() ? std::string_view(m.AckID) : std::string_view(m.Source))) {
      ackRun* last = lastQueue->runs.back();
      if (!last->joined) {
        if (partitionTag != 0 && last->partitionTag == partitionTag) {
          ++last->open;
          m.run = last;
          return;
        }
        if (pipeline::SameBytes(last->partition, m.Partition)) {
          last->partitionTag = partitionTag;
          ++last->open;
          m.run = last;
          return;
        }
      }
    }
    admitOther(m, partitionTag);
  }
  // The order's one mutex.
  lightMutex& mutex() const { return mu; }
  // Takes a refused record out; returns the callbacks of later records that
  // this made eligible (never the record's own). A second call returns
  // nothing.
  callbackSet withdraw(RecordMeta& m);
  // One record of the run was merged into another of the same run.
  void fold(ackRun* run);
  // Settles every sealed record of a delivered root batch; returns the
  // callbacks that may run now, in order. The result refers to the batch's
  // records: use it while the batch lives. `held` (when given) is set to the
  // number of the batch's records whose callbacks were held instead (an
  // earlier run of their source is still open); the result's heldRecords()
  // counts the records held before whose callbacks it hands out now.
  callbackSet release(const Batch& root, int64_t* held = nullptr);

  static ackRun* runOf(const RecordMeta& m) { return m.run; }
  // Gives a record the run of the admitted record it carries on (the
  // engine's staging keeps the run apart from the record's metadata).
  static void setRun(RecordMeta& m, ackRun* run) { m.run = run; }

  // Introspection for tests: sources with pending runs, runs of one source
  // (0 when absent), its compaction threshold (0 when absent), and sets
  // waiting for their turn to run.
  size_t sourceCount() const;
  size_t runCount(std::string_view source) const;
  int compactAtOf(std::string_view source) const;
  int waitingForTurn() const { return waiting_.load(); }

 private:
  friend class callbackSet;
  // Gives a set with callbacks the next turn, with mu held. A callback that
  // releases or withdraws while its own set runs gets no turn: it holds the
  // current one, and waiting for a later one would wait for itself.
  void takeTurn(callbackSet& set);
  // Waits until set's turn has come (every earlier set ran).
  void awaitTurn(const callbackSet& set) const;
  // Ends the current turn and wakes the next.
  void passTurn() const;

  // Runs and queues that left the order during one operation, freed at its
  // end (a run may still be iterated when it leaves its last queue).
  struct garbage {
    garbage() = default;
    garbage(const garbage&) = delete;
    garbage& operator=(const garbage&) = delete;
    ~garbage() {
      for (ackRun* r : runs) delete r;
    }
    std::vector<ackRun*> runs;
    std::vector<std::unique_ptr<ackQueue>> queues;
  };

  ackQueue* queue(std::string_view key);
  // admitLocked for a record with an AckID that the inline path left.
  void admitOther(RecordMeta& m, uint64_t partitionTag);
  // The two recent-queue entries of a source key's hash (keyHash).
  ackQueue** recentSet(uint64_t hash);
  void advance(ackRun* run, callbackSet& out, garbage& g);
  void leave(ackRun* run, garbage& g);

  mutable lightMutex mu;  // guards sources, every queue, run and held set
  std::unordered_map<std::string, std::unique_ptr<ackQueue>, stringHash, std::equal_to<>> sources;
  // The queue queue() found last: a source's records mostly come in runs,
  // and comparing a key is cheaper than hashing it. Cleared when the queue
  // leaves the order.
  ackQueue* lastQueue = nullptr;
  // Queues found recently, two to a set by recentSet: sources that take
  // turns (many files read together) are found by a cheap hash and one
  // comparison instead of a hash of the whole key and a bucket walk; two
  // ways keep sources whose hashes share a set from evicting each other at
  // every turn. A queue leaving the order leaves its set.
  std::array<ackQueue*, 256> recent{};
  // Turns: handed out under mu in the order sets are decided; served_ is
  // the turn whose set may run now.
  uint64_t nextTurn_ = 0;
  mutable std::atomic<uint64_t> served_{0};
  mutable std::atomic<int> waiting_{0};
};

// Runs the callbacks of a delivered root batch: from the order's release, or
// without an order, the batch's own Callbacks; in list order, on this
// thread.
void releaseCallbacks(ackOrder* order, const Batch& root);

}  // namespace quorvand::pipeline::output::httpout
