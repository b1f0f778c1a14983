// Inside the delivery engine: the byte budget, the partitions with their
// batcher and sender tasks, and the engine's shared state. Only the
// package's own sources and tests include this header.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/copy_short.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "core/task.h"
#include "core/wait_group.h"
#include "pipeline/output/httpout/ack_order.h"
#include "pipeline/output/httpout/deliver_tree.h"
#include "pipeline/output/httpout/elastic_pool.h"
#include "pipeline/output/httpout/engine.h"
#include "pipeline/publish_group.h"

namespace quorvand::pipeline::output::httpout {

// Budget bytes charged per record besides its payload: about what a queued
// record really holds beyond its payload (the Record itself with its
// strings and callback, its slot in the staging and batch vectors, the
// payload's allocation rounding).
inline constexpr int64_t kRecordCharge = 256;

// Bytes one partition holds in the budget (guarded by the budget's mutex).
struct budgetAccount {
  int64_t used = 0;
};

// Told by a budget take that is about to wait, so that bytes sitting in open
// batches get on their way out instead of waiting for a size or age cut:
// a take waits for returns, and only delivered batches return bytes.
class budgetRelief {
 public:
  // need: bytes that must come back before the take fits. ownShare: the
  // take's own account is at its fair share (its own bytes must go out);
  // otherwise the whole budget is short. Runs outside the budget's mutex.
  virtual void relieve(int64_t need, bool ownShare) = 0;

 protected:
  ~budgetRelief() = default;
};

// Bytes of queued record data all partitions hold together, with a fair
// share per partition. Thread-safe.
class byteBudget {
 public:
  // With `shared`, the budget is guarded by that mutex (it must outlive the
  // budget) instead of its own, so that a caller holding it for other work
  // takes a charge with tryTakeLocked without a lock of its own.
  byteBudget(int64_t total, int64_t rawBatchSize, std::function<void(int64_t)> onUsed,
             lightMutex* shared = nullptr);

  // Takes `charge` for the account, waiting for returns while it does not
  // fit. Relief (when given) is told what is short before each wait, and
  // once (until the next return) when a take leaves less than lowWater()
  // free, so that bytes are on their way back before anyone waits.
  // False when closing closes or ctx ends first.
  bool acquire(const core::Context& ctx, const core::Signal& closing, budgetAccount& acct, int64_t charge,
               budgetRelief* relief = nullptr);
  // acquire without the wait: false when the charge does not fit now, with
  // wake set to a signal that the next return closes (relief told as
  // before a wait).
  bool tryAcquire(budgetAccount& acct, int64_t charge, budgetRelief* relief, core::Signal& wake);
  // What is left of the budget, as last seen (read without the lock).
  int64_t availHint() const { return availSeen_.load(std::memory_order_relaxed); }
  // Whether a take came up short since bytes last came back (read without
  // the lock): a record published now would likely wait.
  bool shortHint() const { return shortSeen_.load(std::memory_order_relaxed); }
  // A record found no room elsewhere (a full staging queue): shortHint
  // tells it until bytes next come back.
  void noteShort() { shortSeen_.store(true, std::memory_order_relaxed); }
  // Returns `charge` of the account and wakes every waiting take.
  void release(budgetAccount& acct, int64_t charge);
  // A delivered batch's return: `returned` bytes of the account come back
  // (waking every waiting take) and `held` more leave the account but stay
  // taken, for the callbacks the acknowledgement order holds until an
  // earlier run of their source completes; releaseHeld gives those back once
  // the callbacks ran. A partition delivering behind a stuck one thus keeps
  // its publishers waiting as for any undelivered record.
  void settle(budgetAccount& acct, int64_t returned, int64_t held);
  void releaseHeld(int64_t n);
  // Bytes kept for held callbacks.
  int64_t held() const;

  enum class take { kTaken, kTakenAskRelief, kShort };
  // The budget's mutex, held: takes `charge` (above 0) for the account when
  // it fits now, as acquire would. kTakenAskRelief (only for a caller that
  // can relieve): taken, and the budget is below its low-water mark
  // (relieve `need` bytes once the lock is given up). kShort: nothing
  // taken; `need` bytes must come back first, of the account's own when
  // ownShare is set.
  [[gnu::always_inline]] take tryTakeLocked(budgetAccount& acct, int64_t charge, bool canRelieve, int64_t& need,
                                            bool& ownShare) {
    // Inline for the usual take: an account already holding bytes, within
    // its share, above the low-water mark or with relief already asked.
    if (acct.used > 0 && charge <= avail_ && share_ >= acct.used + charge &&
        (!canRelieve || lowAsked_ || avail_ - charge >= lowWater_)) {
      avail_ -= charge;
      availSeen_.store(avail_, std::memory_order_relaxed);
      acct.used += charge;
      // Told once its record is taken by a batcher (or before a wait), as
      // the rest of its group: a call per record cost a publish more than
      // the take itself.
      untold_ = true;
      return take::kTaken;
    }
    return tryTakeOther(acct, charge, canRelieve, need, ownShare);
  }
  // Tells onUsed the bytes held now when a take since it was last told has
  // not been told (the budget's mutex held). Every return and every take
  // but the usual one above tell it at once.
  void reportLocked() {
    if (untold_) tell();
  }
  void report() {
    std::lock_guard lock(mu_);
    reportLocked();
  }

  int64_t total() const { return total_; }
  int64_t floor() const { return floor_; }
  int64_t avail() const;
  int holders() const;
  // A quarter of the budget.
  int64_t lowWater() const { return lowWater_; }

 private:
  // tryTakeLocked for the takes its inline path leaves.
  take tryTakeOther(budgetAccount& acct, int64_t charge, bool canRelieve, int64_t& need, bool& ownShare);
  void tell() {
    untold_ = false;
    if (onUsed_) onUsed_(total_ - avail_);
  }
  // holders_ changes to n (under mu_).
  void setHolders(int n) {
    holders_ = n;
    share_ = std::max(total_ / (n + 1), floor_);
  }

  mutable lightMutex ownMu_;
  lightMutex& mu_;  // guards avail_, holders_, wait_ and every account's used
  const int64_t total_;
  // A quarter of total_, kept rather than divided on every take.
  const int64_t lowWater_;
  int64_t avail_;
  // avail_ as of its last change, for readers without the lock.
  std::atomic<int64_t> availSeen_;
  std::atomic<bool> shortSeen_{false};
  int64_t floor_;
  int holders_ = 0;
  // The fair share at the current number of holders, kept as holders_
  // changes: a take would otherwise divide on every record.
  int64_t share_ = 0;
  int64_t held_ = 0;       // taken for held callbacks, in no account
  bool lowAsked_ = false;  // relief asked below the low-water mark since the last return
  bool untold_ = false;    // a take changed the bytes held since onUsed_ was last told
  core::Signal wait_;
  std::function<void(int64_t)> onUsed_;
};

// Compresses sealed batches ahead of their post on a few shared threads.
// Bodies are made under each batch's once, so whichever comes first (a
// worker or the sender) makes it and the other waits for it or finds it.
// A body longer than maxCompressed (when above 0) will be split before it
// is sent: the worker then makes the batch's halves (Batch::PrepareHalves)
// and queues them too, so the sender finds their bodies made as well. A
// root expected over the limit (from the sizes of earlier bodies) has its
// halves queued beside it, or, expected far over it, is compressed as
// pieces that its halves share (Batch::PlanPieces).
class compressPool {
 public:
  static compressPool& shared();
  // Queues the batch; dropped when the queue is full (the sender then
  // compresses it itself). The pool holds no batch alive: one delivered
  // meanwhile is skipped.
  void submit(const std::shared_ptr<Batch>& b, int64_t maxCompressed);
  ~compressPool();

 private:
  struct job {
    std::weak_ptr<Batch> batch;
    int64_t maxCompressed = 0;
  };
  explicit compressPool(size_t threads);
  void compress(const std::shared_ptr<Batch>& b, int64_t maxCompressed);
  elasticPool<job> pool_;
};

// Moves src into dst, an empty string. An acknowledgement identity is
// mostly a few bytes held in the string itself, which a move copies with a
// call to memcpy for its length; here those bytes are copied by two
// overlapping loads of the text's first and last bytes, as SameBytes
// compares them. Longer texts hand their buffer over as a move does; src
// is left empty either way, as after a move.
[[gnu::always_inline]] inline void takeShort(std::string& dst, std::string& src) {
  const size_t n = src.size();
  if (n > 15) [[unlikely]] {
    dst = std::move(src);
    return;
  }
  // The count is n, not what the operation is handed (a capacity that may
  // be larger).
  dst.resize_and_overwrite(n, [&src, n](char* to, size_t) noexcept {
    core::CopyShort(to, src.data(), n);
    return n;
  });
  src.clear();
}

// A record or flush marker as a caller hands it to admission.
struct stagingItem {
  Record record;
  bool flush = false;
};

// What a staging queue holds of an admitted record: only what the batcher
// and the batches read. The partition key, the source and the joined
// sources are read while publishing only, so they stay in the caller's
// record: an item is about two thirds of a Record, and the publisher writes
// every item into lines that the batcher's core read last.
struct stagedRecord {
  std::string payload;
  std::string ackID;
  core::WallTime time{};
  int64_t rawBytes = 0;
  ackRun* run = nullptr;
  bool flush = false;
  // Last: an empty callback writes only its first word, so the lines its
  // buffer alone spans are left alone.
  AckFn ack;

  stagedRecord() = default;
  // Inline into the publisher's append, which is all it does there.
  [[gnu::always_inline]] stagedRecord(Record& r, bool f)
      : payload(std::move(r.Payload)),
        time(r.Meta.Time),
        rawBytes(r.Meta.RawBytes),
        run(ackOrder::runOf(r.Meta)),
        flush(f),
        ack(std::move(r.Meta.Ack)) {
    takeShort(ackID, r.Meta.AckID);
  }
  // Moves the item into a record of a batch; the fields a batch never reads
  // stay empty.
  void moveInto(Record& out) {
    out.Payload = std::move(payload);
    out.Meta.AckID = std::move(ackID);
    out.Meta.Ack = std::move(ack);
    out.Meta.Time = time;
    out.Meta.RawBytes = rawBytes;
    ackOrder::setRun(out.Meta, run);
  }
};

// The partition's staging queue: publishers append one item at a time, the
// batcher takes everything staged at once. A publisher wakes the batcher
// only when it sleeps and has asked for what is now staged (a number of
// items or of payload bytes, or any flush marker), or, while the batcher
// polls, for a flush marker or a queue about to fill up; the batcher wakes
// publishers only when one waits for room. A steady stream costs one
// uncontended lock per item, at most a wake-up per group of items (none
// while the batcher keeps up by polling) and no allocation once the two
// buffers have grown. Its lock is given (the
// engine's, which the acknowledgement order and the budget share), so that
// a publish enters its record in the order, takes its charge and stages it
// under one lock pair (tryPushLocked). Holds at most capacity items.
// Thread-safe.
class stagingQueue {
 public:
  // `counted` counts the items appended and not yet counted off (countOff);
  // it is written under the queue's lock only, so a publish changes it
  // without an atomic read-modify-write, and a refusal (refuseIf) sees
  // every item appended before it.
  // `mu` guards the queue (it must outlive the queue); no other lock may
  // be taken while it is held.
  stagingQueue(size_t capacity, std::atomic<int64_t>& counted, lightMutex& mu);

  enum class pushResult { kPushed, kFull, kRefused };
  // tryPush with mutex() held by the caller. wake: the caller must call
  // wakeTaker once it gave the lock up.
  [[gnu::always_inline]] pushResult tryPushLocked(Record& record, bool flush, bool& wake);
  void wakeTaker() { notEmpty_.notify_one(); }
  lightMutex& mutex() const { return mu_; }
  // Appends the item (what a batch keeps of the record, moved in, and the
  // flush mark) when there is room now. Otherwise the record is untouched: kFull, or kRefused when
  // the queue refuses items (refuseIf, close).
  pushResult tryPush(Record& record, bool flush);
  // tryPush; when the queue is full, room is set to a signal that closes
  // once the taker freed the slots (or the queue closed).
  pushResult tryPushOrWatch(Record& record, bool flush, core::Signal& room);
  // True when the queue is full (and does not refuse), with room set as
  // tryPushOrWatch sets it.
  bool watchIfFull(core::Signal& room);
  // Appends the item, waiting for room. False (record untouched) when the
  // queue refuses items or starts to, or ctx ends first (an ended ctx fails
  // at once).
  bool push(const core::Context& ctx, Record& record, bool flush);
  // Makes the queue refuse every later push when it does not refuse yet and
  // quiescent() (called under the queue's lock, so no push slips between
  // the test and the refusal) is true. True when this call made it refuse.
  template <typename Pred>
  bool refuseIf(Pred quiescent) {
    std::lock_guard lock(mu_);
    if (refusing_ || !quiescent()) return false;
    refusing_ = true;
    return true;
  }
  // Swaps every staged item into out (whose own items are dropped), waiting
  // while none is staged and no poke is pending. A wait ends once wakeItems
  // items or wakeBytes payload bytes are staged, or a flush marker is (a
  // taker with nothing open asks for 1 item). True with out empty after a
  // poke. When ctx (if given) has ended, true with what is staged, or false
  // with out empty when nothing is. False with out empty when the queue is
  // closed and drained.
  // With poll above zero, a taker that would wait for items first looks
  // again after poll without asking to be woken, so that a steady stream
  // of publishers stages without waking anyone; only a flush marker or a
  // poke wakes it meanwhile. Finding nothing staged then, it waits to be
  // woken as above.
  bool takeAll(const core::Context* ctx, std::vector<stagedRecord>& out, size_t wakeItems = 1,
               int64_t wakeBytes = 0, core::Duration poll = core::Duration::zero());
  // Wakes the taker (or makes its next take return at once) without an
  // item; never waits for room.
  void poke();
  // Counts off n items the taker took and handled.
  void countOff(int64_t n);
  // Whether the queue refuses items.
  bool refusing();
  // Later pushes are refused and waiting ones give up; takes drain what is
  // left. Idempotent.
  void close();
  // Frees the buffers of a closed, drained queue.
  void releaseBuffers();

 private:
  // Appends the item under mu_; true when the sleeping taker must be woken.
  [[gnu::always_inline]] bool appendLocked(Record& record, bool flush);
  // Makes room for one more item (there is room under capacity_).
  [[gnu::noinline]] void growItems();

  const size_t capacity_;
  // Staged items that wake a polling taker: three quarters of the queue.
  const size_t pollWakeItems_;
  std::atomic<int64_t>& counted_;
  // Guards everything below, and every change of counted_. Taken on every publish and once per take:
  // the light lock costs a publish one atomic operation each way, where a
  // pthread mutex costs some eighty instructions a pair. Its condition
  // variables are the general kind, paid only when a side sleeps or wakes
  // the other (once per group of records).
  lightMutex& mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::vector<stagedRecord> items_;
  int64_t bytes_ = 0;  // payload bytes of items_
  // A flush marker is among items_: the taker need not look at each item.
  bool flushStaged_ = false;
  // What the sleeping taker asked for before it is woken (see takeAll).
  size_t wakeItems_ = 1;
  int64_t wakeBytes_ = 0;
  bool closed_ = false;
  // Pushes fail (set by refuseIf and close, never cleared).
  bool refusing_ = false;
  bool poked_ = false;
  bool takerWaiting_ = false;
  // The taker sleeps until its poll ends: only a flush marker, a poke, the
  // close or pollWakeItems_ staged items wake it before.
  bool takerPolling_ = false;
  int pushersWaiting_ = 0;
  // Closed (and dropped) when the slots come free: made for a publisher
  // that will not wait for room (tryPushOrWatch).
  std::optional<core::Signal> room_;
};

// Inline: the engine's publish stages its record through these under the
// lock it entered the record in the order with.
inline bool stagingQueue::appendLocked(Record& record, bool flush) {
  counted_.store(counted_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  bytes_ += static_cast<int64_t>(record.Payload.size());
  flushStaged_ = flushStaged_ || flush;
  // Grown out of line, so that the append below is the item's
  // construction and a store of the end rather than a call.
  if (items_.size() == items_.capacity()) [[unlikely]] growItems();
  items_.emplace_back(record, flush);
  // The next item's slot was written last by the taker's core (it moved
  // that item out of it): fetched for writing now, it arrives while the
  // publisher encodes its next record instead of stalling that append.
  if (items_.size() < items_.capacity()) {
    const char* next = reinterpret_cast<const char*>(items_.data() + items_.size());
    for (size_t at = 0; at < sizeof(stagedRecord); at += 64) __builtin_prefetch(next + at, 1);
  }
  // Only the item that completes what the sleeping batcher asked for wakes
  // it; the rest of a burst joins that item in the batcher's next take.
  if (!takerWaiting_) {
    // A polling taker comes on its own, unless a flush marker waits for it
    // or the queue is about to fill up before it comes.
    if (!takerPolling_ || (!flush && items_.size() < pollWakeItems_)) return false;
    takerPolling_ = false;
    return true;
  }
  if (!flush && items_.size() < wakeItems_ && (wakeBytes_ <= 0 || bytes_ < wakeBytes_)) return false;
  takerWaiting_ = false;
  return true;
}

inline stagingQueue::pushResult stagingQueue::tryPushLocked(Record& record, bool flush, bool& wake) {
  if (refusing_) return pushResult::kRefused;
  if (items_.size() >= capacity_) return pushResult::kFull;
  wake = appendLocked(record, flush);
  return pushResult::kPushed;
}

// One batch the sender delivers, linked to the partition's previous one so
// that completions (and so releases) happen in cut order.
struct tree {
  std::shared_ptr<Batch> root;
  std::shared_ptr<tree> prev;
  bool released = false;
  core::Signal done;
};

// The record vectors of delivered batches, for the batcher to cut the next
// batches into (warm memory rather than a fresh block whose pages fault in
// record by record), as long as the partition holds at most kMaxAlive
// vectors at once: the open batch's, the sealed ones' not yet handed back
// and those kept here. A vector handed back beyond that is freed (the
// batcher cuts ahead of a slow sender; freed blocks of this size go back
// to the system at once). Two are kept, not one: deliveries hand their
// vectors back at their own pace, now two between the batcher's takes,
// now none, and with a single place the second was freed just before a
// take found nothing and faulted a fresh block in. A batcher that had to
// start a fresh block takes a vector handed back soon after into its
// place (swapIn) while the block's pages are still mostly untouched. A
// batcher waiting for a delivery before it starts the next batch holds no
// open vector meanwhile (see openless), which leaves room for one more.
// Shared with the batches, which may outlive their partition. Thread-safe.
struct recordSpare {
  static constexpr int64_t kMaxAlive = 4;
  static constexpr size_t kMaxKept = 2;

  std::mutex mu;  // guards kept, closed and openless
  // Largest first.
  std::vector<std::vector<Record>> kept;
  bool closed = false;  // the partition cuts no more batches
  // The batcher holds no open vector until its next take.
  bool openless = false;
  // Sealed batches whose vector has not come back yet.
  std::atomic<int64_t> sealed{0};
  // kept is not empty: read by the batcher once per group without the lock.
  std::atomic<bool> any{false};

  // The batcher sealed a batch whose vector comes back through put.
  void sealing() { sealed.fetch_add(1, std::memory_order_relaxed); }
  // The batcher gave its open vector to the batch it sealed and takes the
  // next one only once it has waited for a delivery.
  void awaitingTake() {
    std::lock_guard lock(mu);
    openless = true;
  }
  void put(std::vector<Record>&& v) {
    std::vector<Record> dropped = std::move(v);
    const int64_t others = sealed.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::lock_guard lock(mu);
    if (closed || dropped.capacity() == 0) return;
    const int64_t alive = (openless ? 0 : 1) + others + static_cast<int64_t>(kept.size()) + 1;
    if (alive > kMaxAlive || kept.size() >= kMaxKept) {
      // No room: it replaces a smaller kept one, if any.
      if (kept.empty() || kept.back().capacity() >= dropped.capacity()) return;
      dropped.swap(kept.back());
    } else {
      kept.emplace_back(std::move(dropped));
    }
    std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.capacity() > y.capacity(); });
    any.store(true, std::memory_order_relaxed);
  }
  // Frees the kept vectors and every vector put later.
  void drop() {
    std::vector<std::vector<Record>> dropped;
    std::lock_guard lock(mu);
    closed = true;
    dropped.swap(kept);
    any.store(false, std::memory_order_relaxed);
  }
  // Moves the largest kept vector into out (an empty vector); out keeps
  // its own memory when no kept one is larger.
  void take(std::vector<Record>& out) {
    std::vector<Record> dropped;
    std::lock_guard lock(mu);
    openless = false;
    if (kept.empty() || kept.front().capacity() <= out.capacity()) return;
    dropped = std::move(out);
    out = takeFirstLocked();
  }
  // The batcher's open vector is a fresh block: moves its records into the
  // largest kept vector when that holds at least `capacity` records, and
  // frees the fresh block, whose untouched pages never faulted in. True
  // when it did.
  bool swapIn(std::vector<Record>& open, size_t capacity) {
    if (!any.load(std::memory_order_relaxed)) return false;
    std::vector<Record> dropped;
    {
      std::lock_guard lock(mu);
      if (kept.empty() || kept.front().capacity() < std::max(capacity, open.size())) return false;
      std::vector<Record> warm = takeFirstLocked();
      warm.insert(warm.end(), std::make_move_iterator(open.begin()), std::make_move_iterator(open.end()));
      dropped = std::move(open);
      open = std::move(warm);
    }
    return true;
  }

 private:
  std::vector<Record> takeFirstLocked() {
    std::vector<Record> v = std::move(kept.front());
    kept.erase(kept.begin());
    any.store(!kept.empty(), std::memory_order_relaxed);
    return v;
  }
};

// The capacity an open batch's full record vector of `capacity` records
// grows to, with wireCount of them (wireBytes of payload) on the wire: by
// doubling while small, by an eighth past a few thousand records (a batch a
// few records longer than the longest before it would otherwise take a
// block twice its size, which the spare then keeps), and from a few hundred
// records on at once to what the size or count cut will hold at the mean
// record so far, an eighth more, up to eight times the capacity: the first
// batch of a run would otherwise move its records some ten times, through
// fresh blocks that fault in page by page.
size_t grownBatchCapacity(size_t capacity, int64_t wireCount, int64_t wireBytes, int64_t rawBatchSize,
                          int64_t maxEvents);

class partition final : public budgetRelief {
 public:
  partition(std::string key, Engine::impl* engine);
  ~partition();
  partition(const partition&) = delete;
  partition& operator=(const partition&) = delete;

  // Starts the sender and batcher tasks, then the completer, which is
  // optional: without a thread for it the sender completes each delivery
  // itself. False when the system gave no thread for the sender or the
  // batcher: the partition has then ended (done closed) without taking
  // any record.
  bool start();

  // Queues the item (the record moved out only when admitted; a flush
  // marker is an empty record with flush set). Returns admitted and retry
  // (true only when the partition refused because it is retiring).
  std::pair<bool, bool> admit(const core::Context& ctx, Record& record, bool flush, const core::Signal& closing,
                              bool canWait);
  std::pair<bool, bool> admit(const core::Context& ctx, stagingItem& item, const core::Signal& closing,
                              bool canWait) {
    return admit(ctx, item.record, item.flush, closing, canWait);
  }
  // True when the partition was quiescent and now refuses records; never
  // waits for an admission that waits for room.
  bool beginSweepIfQuiescent();
  // Refuses records and closes the staging queue.
  void beginClose();
  void closeStaging();
  void setFailing(bool v);
  void touch();
  // Waits until both tasks ended and joins them.
  void waitDone();
  // Asks the batcher to seal its open batch as soon as it sees the request
  // (a budget take is short). True when this call made the request.
  bool requestCut();
  // From a budget take of this partition's account about to wait.
  void relieve(int64_t need, bool ownShare) override;

  bool quiescent() const {
    return staged.load() == 0 && openCount.load() == 0 && readyCount.load() == 0 && inFlight.load() == 0;
  }

  const std::string key;
  // This partition's number among all the process made (never reused):
  // the acknowledgement order knows a run of its records by it.
  const uint64_t tag;
  Engine::impl* const engine;
  // Admission and refusal meet under the queue's lock: a partition
  // refuses records once its queue does (refuseIf when it retires, close
  // when the engine closes), and a push tests that under the lock it
  // appends under, so no record enters a queue that refuses. The lock is
  // the engine's (the acknowledgement order's and the budget's), so a
  // publish costs one lock pair for all three. Items count in `staged` from the moment they
  // are appended (under that lock) until the batcher handled them; an
  // admission waiting for room finds a full queue, so the partition is not
  // quiescent meanwhile, and one that the queue refuses while it waits is
  // sent on to the key's next partition like any refused one.
  stagingQueue staging;
  core::Channel<std::shared_ptr<Batch>> ready{1};
  core::Signal done;
  // Written under the staging queue's lock for every record (with the
  // budget account): on a line of their own, away from the counters the
  // batcher and the sender write.
  alignas(64) std::atomic<int64_t> staged{0};
  budgetAccount charged;
  alignas(64) std::atomic<int64_t> openCount{0};
  std::atomic<int64_t> readyCount{0};
  std::atomic<int64_t> inFlight{0};
  std::atomic<int64_t> lastActive{0};
  // Budget bytes of the batcher's open batch (as of its last take); read to
  // pick the batches a short budget cuts first.
  std::atomic<int64_t> openCharge{0};
  // A cut asked by a short budget and not yet done by the batcher.
  std::atomic<bool> cutRequested{false};
  std::atomic<bool> failing{false};

 private:
  void batcher();
  void sender();
  void releaseStagingBuffer();
  void completer();
  void complete(const std::shared_ptr<tree>& t, bool delivered);
  void abandonUnsent(const std::shared_ptr<Batch>& b);
  // Makes ahead the halves of an uncompressed batch over limit, and theirs,
  // as the sender would split them.
  static void prepareParts(const std::shared_ptr<Batch>& b, int64_t limit);
  // inFlight came down: wakes a batcher waiting for a completion.
  void completed();
  // Batches in flight at once: the confirmation window when the output
  // confirms deliveries, else one (delivered, then completed apart).
  int64_t window() const;

  const std::shared_ptr<recordSpare> spare_ = std::make_shared<recordSpare>();
  // Trees the sender delivered one at a time (no confirmation window),
  // with whether they were delivered, in cut order: the completer runs
  // their callbacks and frees them while the sender posts the next batch.
  // Parts of a tree accepted whole come the same way (tree null), their
  // payloads freed there too rather than between two posts; a part finding
  // both places taken is freed by the sender. The batcher's hold of three
  // batches bounds how far a delivery runs ahead of its callbacks.
  struct completion {
    std::shared_ptr<tree> t;
    bool delivered = false;
    std::shared_ptr<Batch> part;
  };
  core::Channel<completion> completions_{2};
  // Batches completed or abandoned unsent, and the batcher's wait for the
  // count to grow (see batcher); the mutex guards no data.
  std::atomic<uint64_t> completedBatches_{0};
  std::mutex completedMu_;
  std::condition_variable completedCv_;
  std::jthread batcherTask_;
  std::jthread senderTask_;
  std::jthread completerTask_;  // window 1 only; joined by the sender as it ends
  // Closed once start() has tried every task: the sender reads
  // completerTask_ only after it.
  core::Signal tasksStarted_;
  std::mutex joinMu_;  // guards joining the tasks once
  std::atomic<bool> abandon_{false};
};

// Most records a task holds back at once: about one publish group of the
// read loop; a longer run is admitted in pieces of this size.
inline constexpr size_t kMaxHeld = 64;
// Most budget charge (payload and kRecordCharge) a task holds back at once:
// records a task holds are outside the budget until they are admitted, and
// a task that waits for the budget holds the rest of its run meanwhile.
// Lines may be a megabyte long; the groups' gain is one lock for a run of
// short records, which a run of this many bytes of long ones does not need.
// A task waiting at the budget thus holds at most this and the record it
// waits with.
inline constexpr int64_t kMaxHeldBytes = 64 * 1024;

// Records a task held back within its publish group, for one engine.
struct heldRecords {
  Engine::impl* engine = nullptr;  // null: the entry is free
  std::optional<core::Context> ctx;  // of the first record held
  std::vector<Record> records;
  int64_t bytes = 0;  // budget charge of records
};

class Engine::impl final : public pipeline::GroupedPublisher {
 public:
  impl(const core::Context& ctx, EngineConfig conf, Transport transport, Hooks hooks);

  bool publish(const core::Context& ctx, Record&& r);
  // Publish without holding back: r is left as Publish leaves it.
  bool publishNow(const core::Context& ctx, Record& r);
  // Admits the records the calling task held back for this engine, as the
  // task's publish group ends.
  void EndGroup() override;
  // Admits `held` (the calling task's entry for this engine) in order, as
  // Publish would each record, handing those not taken to onRefused.
  void admitHeld(heldRecords& held);
  // Admits recs[i, n) in order as Publish would each, handing those not
  // taken to onRefused; recs[i] is in the acknowledgement order already
  // when `entered`. With wake, waits for nothing: answers the index of the
  // first record that would wait, wake set and `entered` telling whether
  // that record is in the order; else (and without wake) n.
  size_t admitRange(const core::Context& pctx, Record* recs, size_t i, size_t n, bool& entered, core::Signal* wake);
  // Parks recs[at, end) on the calling task (pipeline::ParkPublish), to be
  // admitted before anything it publishes later.
  void park(const core::Context& pctx, std::vector<Record>&& recs, size_t at, bool entered, core::Signal wake);
  void flush(const core::Context& ctx, bool wait);
  void close();

  // The partition of the key, made when needed; or none with the free-slot
  // signal to wait on (the cap), or none without signal (closing).
  std::pair<std::shared_ptr<partition>, std::optional<core::Signal>> lookup(const std::string& key);
  void retireIfEmpty(const std::shared_ptr<partition>& p);
  void maybeNudgeColdestOpen();
  // A budget take of waiter's account is short by need bytes: ask open
  // batches to be cut (the waiter's own when ownShare, else the largest
  // ones until their bytes cover need).
  void relieveBudget(partition& waiter, int64_t need, bool ownShare);
  // Returns a root batch's budget bytes; of its records, heldRecords keep
  // their per-record charge for their held callbacks, and freedHeld held
  // before (their callbacks ran with this batch's) return theirs.
  void releaseBatch(budgetAccount& acct, const Batch& root, int64_t heldRecords = 0, int64_t freedHeld = 0);
  // A root batch left undelivered (its records unacknowledged).
  void noteAbandoned(const Batch& root);
  // The close's one line and counters of what was left undelivered.
  void reportAbandoned();
  void sweep();
  size_t partitionCount() const;
  std::shared_ptr<partition> find(std::string_view key) const;
  int64_t failingCount() const { return failingPartitions.load(); }
  int64_t nowNanos() const { return ctx.GetClock().Now().time_since_epoch().count(); }
  // How long a batch opened now stays open at most (StartAge in the
  // engine's first Frequency, Frequency afterwards).
  core::Duration ageCut() const;

  EngineConfig conf;
  Transport transport;
  deliveryHooks hooks;
  std::function<void(Record&)> onRefused;
  core::Context ctx;
  // Deliveries run under it: a child of ctx that close cancels once its
  // grace has passed.
  core::Context deliverCtx;
  mutable std::shared_mutex mu;  // guards partitions and slotWait
  std::unordered_map<std::string, std::shared_ptr<partition>, stringHash, std::equal_to<>> partitions;
  // Tells this engine apart from every other in the process (its address
  // may be reused by a later one): each publishing thread keeps the
  // partitions it used recently under this number (see publish).
  const uint64_t serial;
  core::Signal closingCh;
  // When the engine was made, on its context's clock.
  core::SteadyTime startedAt{};
  std::atomic<bool> closing{false};
  std::once_flag closeOnce;
  std::atomic<int64_t> failingPartitions{0};
  std::mutex failingPublish;  // keeps each change of the count with its report
  std::unique_ptr<byteBudget> budget;
  ackOrder acks;
  std::once_flag partitionCapWarn;
  core::Signal slotWait;
  // After a partition found no thread to start with: closed when a new
  // start may be tried, and the wait before the next such one (both
  // guarded by mu).
  core::Signal startRetry = core::ClosedSignal();
  core::Duration startBackoff{0};
  core::Task sweeperTask;
  core::WaitGroup abortRetired;
  std::atomic<int64_t> abandonedBatches{0};
  std::atomic<int64_t> abandonedEvents{0};
};

}  // namespace quorvand::pipeline::output::httpout
