#include "pipeline/output/httpout/engine.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "core/timer.h"
#include "pipeline/same_bytes.h"
#include "pipeline/stop.h"
#include "pipeline/output/httpout/parallel_gzip.h"
#include "pipeline/output/httpout/engine_impl.h"

namespace quorvand::pipeline::output::httpout {

using namespace std::chrono_literals;

void applyDefaults(EngineConfig& c) {
  if (!c.Name.empty() && c.Name.back() != ' ') c.Name += ' ';
  if (!c.Log) {
    c.Log = packageLogger();
    if (!c.Name.empty()) c.Log = c.Log->WithPrefix(c.Name);
  }
  if (c.Frequency <= core::Duration::zero()) c.Frequency = 5s;
  if (c.QueueSize <= 0) c.QueueSize = 1024;
  if (c.BackoffCap <= core::Duration::zero()) c.BackoffCap = 30s;
  if (c.OversizedBudget <= 0) c.OversizedBudget = 10;
  if (c.IdleSweep <= core::Duration::zero()) c.IdleSweep = 30 * c.Frequency;
  if (c.ConfirmWindow <= 0) c.ConfirmWindow = 1;
  if (c.CloseGrace <= core::Duration::zero()) c.CloseGrace = 5s;
}

std::string LogPrefix(std::string_view outputName, std::string_view prefix) {
  std::string out = "output=";
  core::text::AppendQuoted(out, outputName);
  out += ' ';
  constexpr std::string_view quoted = "output=\"";
  constexpr std::string_view bare = "output=";
  if (prefix.starts_with(quoted)) {
    const std::string_view rest = prefix.substr(quoted.size());
    if (auto at = rest.find("\" "); at != std::string_view::npos) {
      out += rest.substr(at + 2);
      return out;
    }
  }
  if (prefix.starts_with(bare)) {
    const std::string_view rest = prefix.substr(bare.size());
    if (auto at = rest.find(' '); at != std::string_view::npos) {
      out += rest.substr(at + 1);
      return out;
    }
  }
  out += prefix;
  return out;
}

// ---- byte budget ----

byteBudget::byteBudget(int64_t total, int64_t rawBatchSize, std::function<void(int64_t)> onUsed,
                       lightMutex* shared)
    : mu_(shared != nullptr ? *shared : ownMu_), total_(total), lowWater_(total / 4), avail_(total), availSeen_(total), onUsed_(std::move(onUsed)) {
  floor_ = std::min(std::max(total / 8, 2 * rawBatchSize), total / 2);
  setHolders(0);
}

int64_t byteBudget::avail() const {
  std::lock_guard lock(mu_);
  return avail_;
}

int byteBudget::holders() const {
  std::lock_guard lock(mu_);
  return holders_;
}

bool byteBudget::acquire(const core::Context& ctx, const core::Signal& closing, budgetAccount& acct,
                         int64_t charge, budgetRelief* relief) {
  if (charge <= 0) return true;
  for (;;) {
    // Made only when the take waits: a signal is an allocation.
    std::optional<core::Signal> released;
    int64_t need = 0;
    bool ownShare = false;
    {
      std::lock_guard lock(mu_);
      const take t = tryTakeLocked(acct, charge, relief != nullptr, need, ownShare);
      // A take here (off the engine's usual path) is told at once, as is
      // what the publishers took so far before this one waits.
      reportLocked();
      if (t == take::kTaken) return true;
      if (t == take::kShort) released = wait_;
    }
    if (!released) {
      relief->relieve(need, false);
      return true;
    }
    if (relief != nullptr) relief->relieve(need, ownShare);
    if (core::WaitAny({closing, *released}, ctx) != 1) return false;
  }
}

bool byteBudget::tryAcquire(budgetAccount& acct, int64_t charge, budgetRelief* relief, core::Signal& wake) {
  if (charge <= 0) return true;
  int64_t need = 0;
  bool ownShare = false;
  take t;
  {
    std::lock_guard lock(mu_);
    t = tryTakeLocked(acct, charge, relief != nullptr, need, ownShare);
    reportLocked();
    if (t == take::kShort) wake = wait_;
  }
  if (t == take::kTaken) return true;
  if (relief != nullptr) relief->relieve(need, t == take::kShort && ownShare);
  return t != take::kShort;
}

byteBudget::take byteBudget::tryTakeOther(budgetAccount& acct, int64_t charge, bool canRelieve, int64_t& need,
                                           bool& ownShare) {
  // A record larger than the whole budget passes into an empty one.
  bool fits = charge <= avail_ || avail_ == total_;
  if (!fits) need = charge > total_ ? total_ - avail_ : charge - avail_;
  if (fits && acct.used > 0) {
    fits = share_ >= acct.used + charge;
    if (!fits) {
      need = acct.used + charge - share_;
      ownShare = true;
    }
  }
  if (!fits) {
    shortSeen_.store(true, std::memory_order_relaxed);
    return take::kShort;
  }
  avail_ -= charge;
  availSeen_.store(avail_, std::memory_order_relaxed);
  if (acct.used == 0) setHolders(holders_ + 1);
  acct.used += charge;
  tell();
  // Below the low-water mark, open batches start on their way out before
  // any take has to wait; asked once until bytes come back.
  if (!canRelieve || lowAsked_ || avail_ >= lowWater()) return take::kTaken;
  lowAsked_ = true;
  need = lowWater() - avail_;
  return take::kTakenAskRelief;
}

void byteBudget::release(budgetAccount& acct, int64_t charge) {
  if (charge <= 0) return;
  core::Signal wake;
  {
    std::lock_guard lock(mu_);
    avail_ += charge;
    availSeen_.store(avail_, std::memory_order_relaxed);
    shortSeen_.store(false, std::memory_order_relaxed);
    lowAsked_ = false;
    acct.used -= charge;
    if (acct.used == 0) setHolders(holders_ - 1);
    tell();
    wake = wait_;
    wait_ = core::Signal();
  }
  wake.Close();
}

void byteBudget::settle(budgetAccount& acct, int64_t returned, int64_t held) {
  if (returned <= 0 && held <= 0) return;
  core::Signal wake;
  {
    std::lock_guard lock(mu_);
    avail_ += returned;
    availSeen_.store(avail_, std::memory_order_relaxed);
    shortSeen_.store(false, std::memory_order_relaxed);
    held_ += held;
    lowAsked_ = false;
    acct.used -= returned + held;
    if (acct.used == 0) setHolders(holders_ - 1);
    tell();
    wake = wait_;
    wait_ = core::Signal();
  }
  wake.Close();
}

void byteBudget::releaseHeld(int64_t n) {
  if (n <= 0) return;
  core::Signal wake;
  {
    std::lock_guard lock(mu_);
    avail_ += n;
    availSeen_.store(avail_, std::memory_order_relaxed);
    shortSeen_.store(false, std::memory_order_relaxed);
    held_ -= n;
    lowAsked_ = false;
    tell();
    wake = wait_;
    wait_ = core::Signal();
  }
  wake.Close();
}

int64_t byteBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// ---- compression ahead of the post ----

compressPool& compressPool::shared() {
  // A root and its halves compress at once, for the few roots partitions
  // hold sealed at a time.
  static compressPool pool(compressThreads());
  return pool;
}

compressPool::compressPool(size_t threads)
    : pool_({.name = "gzip-bodies", .maxThreads = threads, .capacity = 64}, [this](job& j) {
        if (auto b = j.batch.lock()) compress(b, j.maxCompressed);
      }) {}

void compressPool::compress(const std::shared_ptr<Batch>& b, int64_t maxCompressed) {
  if (maxCompressed <= 0 || b->WireCount() < 2) {
    b->Precompress();
    return;
  }
  // The size first: a body made of pieces is known to be over or under the
  // limit without being put together, and one that is split never is.
  const std::optional<bool> over = b->CompressedOver(maxCompressed);
  if (!over || !*over) {
    b->Precompress();
    return;
  }
  // The sender splits this batch before it posts it: its halves' bodies are
  // made now, the right one by another worker, the left one here.
  auto [left, right] = b->PrepareHalves();
  if (!left) return;
  submit(right, maxCompressed);
  compress(left, maxCompressed);
}

compressPool::~compressPool() = default;

void compressPool::submit(const std::shared_ptr<Batch>& b, int64_t maxCompressed) {
  // A root expected over the limit is split before it is sent; its size,
  // which decides that, comes only from compressing it. Such a root is
  // compressed as pieces its halves share, so that it is compressed once
  // rather than once more per level of halves, and on several cores at
  // once. The expectation comes from the roots made before, whole or in
  // pieces (the pieces' sizes tell the whole body's): a root compressed
  // whole only to learn its size kept the sender waiting for one core
  // while the budget it held stopped the publishers.
  std::shared_ptr<Batch> left;
  std::shared_ptr<Batch> right;
  if (b->IsRoot() && b->WireCount() >= 2) {
    const int64_t expect = predictBodySize(b->State().gzipLevel, b->PayloadBytes());
    const bool over = maxCompressed > 0 && expect > maxCompressed;
    const size_t target = planTarget(b->PayloadBytes(), expect, maxCompressed);
    if (b->PayloadBytes() >= static_cast<int64_t>(2 * target)) {
      // A root posted whole is made of pieces too: one core compressing it
      // whole held back the sender, and the batcher behind it, for as long
      // as that took (the sender and the ready queue hold two roots).
      b->PlanPieces(target, planBody(b->PayloadBytes(), expect, maxCompressed));
    } else if (over) {
      std::tie(left, right) = b->PrepareHalves();
    }
  }
  (void)pool_.push(job{b, maxCompressed});
  if (left) {
    (void)pool_.push(job{left, maxCompressed});
    (void)pool_.push(job{right, maxCompressed});
  }
}

// ---- engine ----

namespace {

std::atomic<uint64_t> engineSerials{0};

// The partitions the thread published into recently, each with its
// engine's serial, by the hash of their keys (one per slot): a publisher
// finds its partition again without the table's lock (two atomic
// operations on a line every publisher writes), a hash of the table and a
// reference count of its own. A hint may outlive the partition's place in
// the table: a retired partition refuses records, and the publisher then
// looks the key up again. Held strongly, so a retired partition's object
// (its queues and spare records already freed when its sender ended) stays
// until another key takes its slot or the thread ends.
struct partitionHint {
  uint64_t engine = 0;
  std::shared_ptr<partition> p;
};
constexpr int kHintBits = 8;
thread_local std::array<partitionHint, size_t{1} << kHintBits> tlHints;
// The hint the thread used last: consecutive records mostly share their
// key, which is then compared without being hashed.
thread_local partitionHint* tlLastHint = nullptr;

}  // namespace

namespace {
// The wait before a partition that found no thread is started again.
constexpr core::Duration kStartBackoffMin = std::chrono::milliseconds(250);
constexpr core::Duration kStartBackoffMax = std::chrono::seconds(10);
}  // namespace

Engine::impl::impl(const core::Context& c, EngineConfig cf, Transport t, Hooks h)
    : conf(std::move(cf)),
      transport(std::move(t)),
      hooks(h),
      onRefused(h.OnRefused),
      ctx(c),
      deliverCtx(core::WithCancel(c)),
      serial(++engineSerials) {
  applyDefaults(conf);
  startedAt = ctx.GetClock().Steady();
  if (conf.MemoryBudget > 0) {
    // One lock for the order, the budget and the staging queues: a publish
    // enters its record in the order, takes its charge from the budget and
    // stages it under it, one lock pair a record. None holds it long (the
    // order's release of a batch is the longest; a batcher's take swaps two
    // vectors), and none calls out while holding it but for OnBudgetUsed,
    // which only records the value.
    budget = std::make_unique<byteBudget>(conf.MemoryBudget, conf.RawBatchSize, h.OnBudgetUsed, &acks.mutex());
  }
}

std::pair<std::shared_ptr<partition>, std::optional<core::Signal>> Engine::impl::lookup(const std::string& key) {
  {
    std::shared_lock lock(mu);
    if (auto it = partitions.find(key); it != partitions.end()) return {it->second, std::nullopt};
  }
  std::unique_lock lock(mu);
  if (auto it = partitions.find(key); it != partitions.end()) return {it->second, std::nullopt};
  if (closing.load()) return {nullptr, std::nullopt};
  if (conf.MaxPartitions > 0 && static_cast<int64_t>(partitions.size()) >= conf.MaxPartitions) {
    std::call_once(partitionCapWarn, [&] {
      conf.Log->Warn().Printf(
          "partition cap reached ({} live): publishes for new keys backpressure until idle partitions retire — "
          "check the index/datastream template for unbounded cardinality (creating {})",
          partitions.size(), core::text::Quote(key));
    });
    return {nullptr, slotWait};
  }
  if (!startRetry.Closed()) return {nullptr, startRetry};
  auto p = std::make_shared<partition>(key, this);
  if (!p->start()) {
    // No thread to be had (a tasks limit reached, warned where it was
    // asked for): the publishers of this key wait, as for a free slot, and
    // try again after a back-off that grows while starts keep failing.
    startBackoff = std::clamp(startBackoff * 2, kStartBackoffMin, kStartBackoffMax);
    startRetry = core::Signal();
    ctx.GetClock().Schedule(core::SteadyAfter(ctx.GetClock().Steady(), startBackoff),
                            [retry = startRetry]() mutable { retry.Close(); });
    return {nullptr, startRetry};
  }
  startBackoff = core::Duration{0};
  partitions.emplace(key, p);
  if (hooks.onPartitionCount) hooks.onPartitionCount(static_cast<int>(partitions.size()));
  return {p, std::nullopt};
}

namespace {

// The thread's hint for a record's partition key; hinted tells whether it
// names the key's partition of this engine.
partitionHint& hintFor(const Engine::impl& e, const std::string& key, bool& hinted) {
  // Only this thread changes its hint, and nothing below publishes on it
  // before the last use of p: the hint keeps p alive.
  partitionHint* last = tlLastHint;
  const bool again = last != nullptr && last->engine == e.serial && last->p && pipeline::SameBytes(last->p->key, key);
  partitionHint& hint = again ? *last : tlHints[keyHash(key) >> (64 - kHintBits)];
  tlLastHint = &hint;
  hinted = again || (hint.engine == e.serial && hint.p && pipeline::SameBytes(hint.p->key, key));
  return hint;
}

// Drops a record entered in the acknowledgement order but not taken: out
// of the order again (the callbacks this released run), and dropped but
// for its acknowledgement callback, left in `r` unrun for the caller to
// refuse through, and its partition key, which the caller counts the
// refusal under.
bool dropEntered(Engine::impl& e, Record& r) {
  const callbackSet released = e.acks.withdraw(r.Meta);
  released.run();
  // Callbacks held behind the withdrawn record ran: their charge returns.
  if (e.budget) e.budget->releaseHeld(kRecordCharge * released.heldRecords());
  AckFn ack = std::move(r.Meta.Ack);
  std::string key = std::move(r.Meta.Partition);
  Record dropped = std::move(r);
  r.Meta.Ack = std::move(ack);
  r.Meta.Partition = std::move(key);
  return false;
}

// How publishRest left a record.
enum class rest { kTaken, kRefused, kWouldWait };

// Publish's rest for a record that the locked path left: of the hinted
// partition when hinted, entered in the order already when entered (and
// charged when charged). Waits as Publish does; with wake, waits for
// nothing: kWouldWait leaves the record as it was, entered in the order and
// uncharged, with wake set to what to wait for.
rest publishRest(Engine::impl& e, const core::Context& pctx, Record& r, partitionHint& hint, bool hinted,
                 bool entered, bool charged, core::Signal* wake) {
  const int64_t charge = static_cast<int64_t>(r.Payload.size()) + kRecordCharge;
  if (!entered) e.acks.admit(r.Meta);
  auto fail = [&] {
    dropEntered(e, r);
    return rest::kRefused;
  };
  for (;;) {
    partition* p = nullptr;
    if (hinted) {
      p = hint.p.get();
    } else {
      auto [found, slot] = e.lookup(r.Meta.Partition);
      if (!found) {
        if (!slot) return fail();
        if (wake != nullptr) {
          if (pctx.Done()) return fail();
          *wake = *slot;
          return rest::kWouldWait;
        }
        if (core::WaitAny({e.closingCh, *slot}, pctx) != 1) return fail();
        continue;
      }
      hint.engine = e.serial;
      hint.p = std::move(found);
      hinted = true;
      p = hint.p.get();
    }
    if (e.budget && !charged) {
      if (wake != nullptr) {
        if (e.closing.load() || pctx.Done()) {
          e.retireIfEmpty(hint.p);
          return fail();
        }
        // A full queue is waited for before the charge is taken: a charge
        // taken and given back would wake every task waiting for the budget.
        if (p->staging.watchIfFull(*wake)) {
          e.budget->noteShort();
          return rest::kWouldWait;
        }
        if (!e.budget->tryAcquire(p->charged, charge, p, *wake)) return rest::kWouldWait;
      } else if (!e.budget->acquire(pctx, e.closingCh, p->charged, charge, p)) {
        e.retireIfEmpty(hint.p);
        return fail();
      }
    }
    // A retry below takes its charge anew, for the key's next partition.
    charged = false;
    bool admitted = false;
    bool retry = false;
    if (wake != nullptr && !e.closingCh.Closed()) {
      const stagingQueue::pushResult pushed = p->staging.tryPushOrWatch(r, false, *wake);
      if (pushed == stagingQueue::pushResult::kFull) {
        if (e.budget) {
          e.budget->release(p->charged, charge);
          e.budget->report();
          e.budget->noteShort();
        }
        return rest::kWouldWait;
      }
      admitted = pushed == stagingQueue::pushResult::kPushed;
      retry = !admitted && !e.closingCh.Closed();
    } else {
      std::tie(admitted, retry) = p->admit(pctx, r, false, e.closingCh, true);
    }
    if (admitted) return rest::kTaken;
    if (e.budget) e.budget->release(p->charged, charge);
    if (retry) {
      // Retiring: the key gets a new partition from the table.
      hint.p.reset();
      hinted = false;
      continue;
    }
    e.retireIfEmpty(hint.p);
    return fail();
  }
}

// What admitRunLocked did.
struct runAdmitted {
  size_t end = 0;         // records before it are staged
  bool stopped = false;   // the record at end is entered in the order, not staged
  bool charged = false;   // ... and charged
  bool wake = false;      // the partition's taker must be woken
  bool relief = false;    // the budget asks the partition for relief
  int64_t reliefNeed = 0;
};

// With the engine's lock held: enters records [from, n) of partition p (the
// key's, as the task's hint names it) in the acknowledgement order, takes
// each one's budget charge and stages it, as far as each fits now (the
// partitions' staging queues share the order's lock, so a record costs no
// lock of its own). Stops at a record of another key, or at one whose
// charge does not fit, or that the queue does not take (full, refusing,
// the engine closing): the caller finishes that one as Publish would.
[[gnu::always_inline]] inline runAdmitted admitRunLocked(Engine::impl& e, partition& p, Record* recs, size_t from,
                                                         size_t n) {
  runAdmitted out;
  size_t j = from;
  for (; j < n; ++j) {
    Record& r = recs[j];
    if (j > from && !pipeline::SameBytes(r.Meta.Partition, p.key)) break;
    e.acks.admitLocked(r.Meta, p.tag);
    byteBudget::take t = byteBudget::take::kTaken;
    if (e.budget) {
      int64_t need = 0;
      bool ownShare = false;
      t = e.budget->tryTakeLocked(p.charged, static_cast<int64_t>(r.Payload.size()) + kRecordCharge, true, need,
                                  ownShare);
      if (t == byteBudget::take::kTakenAskRelief) {
        out.relief = true;
        out.reliefNeed = need;
      }
    }
    stagingQueue::pushResult pushed = stagingQueue::pushResult::kFull;
    // A closing engine fails the admission whether or not the partition
    // refuses (partition::admit). The flag is set just before closingCh
    // closes and is read inline, where the signal's test is a call.
    if (t != byteBudget::take::kShort && !e.closing.load(std::memory_order_acquire)) {
      bool w = false;
      pushed = p.staging.tryPushLocked(r, false, w);
      out.wake = out.wake || w;
    }
    if (pushed != stagingQueue::pushResult::kPushed) {
      out.stopped = true;
      out.charged = e.budget && t != byteBudget::take::kShort;
      break;
    }
  }
  out.end = j;
  return out;
}

// admitRunLocked under the engine's lock, then what it asked of the
// partition once the lock is given up.
[[gnu::always_inline]] inline runAdmitted admitRun(Engine::impl& e, partition& p, Record* recs, size_t from,
                                                   size_t n) {
  runAdmitted run;
  {
    std::lock_guard lock(e.acks.mutex());
    run = admitRunLocked(e, p, recs, from, n);
  }
  if (run.wake) p.staging.wakeTaker();
  if (run.relief) p.relieve(run.reliefNeed, false);
  return run;
}

// The task's held records, an entry per engine it holds records for (and
// free entries kept for their vectors' memory).
thread_local std::vector<heldRecords> tlHeld;

heldRecords* heldOf(const Engine::impl* e) {
  for (heldRecords& h : tlHeld)
    if (h.engine == e) return &h;
  return nullptr;
}

// Records an engine parked on a task that must not wait (see
// pipeline::ParkPublish). The engine outlives it: the task hands it on
// before its output closes.
class parkedRun final : public pipeline::ParkedPublish {
 public:
  parkedRun(Engine::impl* e, core::Context ctx, std::vector<Record>&& recs, size_t at, bool entered)
      : e_(e), ctx_(std::move(ctx)), recs_(std::move(recs)), at_(at), entered_(entered) {}

  ~parkedRun() override {
    // Never handed on: given back, so that the source reads them again.
    for (; at_ < recs_.size(); ++at_) {
      if (entered_) dropEntered(*e_, recs_[at_]);
      entered_ = false;
      e_->onRefused(recs_[at_]);
    }
  }

  bool TryHandOn(core::Signal& wake) override {
    at_ = e_->admitRange(ctx_, recs_.data(), at_, recs_.size(), entered_, &wake);
    return at_ == recs_.size();
  }

  void HandOn() override { at_ = e_->admitRange(ctx_, recs_.data(), at_, recs_.size(), entered_, nullptr); }

 private:
  Engine::impl* e_;
  core::Context ctx_;
  std::vector<Record> recs_;
  size_t at_;
  bool entered_;
};

}  // namespace

void Engine::impl::park(const core::Context& pctx, std::vector<Record>&& recs, size_t at, bool entered,
                        core::Signal wake) {
  pipeline::ParkPublish(std::make_shared<parkedRun>(this, pctx, std::move(recs), at, entered), std::move(wake));
}

size_t Engine::impl::admitRange(const core::Context& pctx, Record* recs, size_t i, size_t n, bool& entered,
                                core::Signal* wake) {
  while (i < n) {
    bool hinted = false;
    partitionHint& hint = hintFor(*this, recs[i].Meta.Partition, hinted);
    rest done = rest::kTaken;
    if (entered || !hinted) {
      done = publishRest(*this, pctx, recs[i], hint, hinted, entered, false, wake);
    } else {
      // A run of records of the hinted partition under one lock.
      const runAdmitted run = admitRun(*this, *hint.p, recs, i, n);
      i = run.end;
      if (!run.stopped) continue;
      done = publishRest(*this, pctx, recs[i], hint, true, true, run.charged, wake);
    }
    if (done == rest::kWouldWait) {
      entered = true;
      return i;
    }
    entered = false;
    if (done == rest::kRefused) onRefused(recs[i]);
    ++i;
  }
  return n;
}

bool Engine::impl::publishNow(const core::Context& pctx, Record& r) {
  if (onRefused && pipeline::PublishMayPark()) [[unlikely]] {
    // Kept rather than waited for, as a held run is (admitHeld).
    std::vector<Record> one;
    if (pipeline::HasParked()) {
      one.push_back(std::move(r));
      park(pctx, std::move(one), 0, false, core::ClosedSignal());
      return true;
    }
    bool hinted = false;
    partitionHint& hint = hintFor(*this, r.Meta.Partition, hinted);
    rest done = rest::kTaken;
    core::Signal wake;
    if (!hinted) {
      done = publishRest(*this, pctx, r, hint, false, false, false, &wake);
    } else {
      const runAdmitted run = admitRun(*this, *hint.p, &r, 0, 1);
      if (!run.stopped) return true;
      done = publishRest(*this, pctx, r, hint, true, true, run.charged, &wake);
    }
    if (done != rest::kWouldWait) return done == rest::kTaken;
    one.push_back(std::move(r));
    park(pctx, std::move(one), 0, true, std::move(wake));
    return true;
  }
  bool hinted = false;
  partitionHint& hint = hintFor(*this, r.Meta.Partition, hinted);
  if (!hinted) return publishRest(*this, pctx, r, hint, false, false, false, nullptr) == rest::kTaken;
  // With the partition known, the record enters the acknowledgement order,
  // takes its budget charge and is staged under one lock; when something
  // does not fit now, the rest is done as the slow path does it, waiting.
  const runAdmitted run = admitRun(*this, *hint.p, &r, 0, 1);
  if (!run.stopped) return true;
  return publishRest(*this, pctx, r, hint, true, true, run.charged, nullptr) == rest::kTaken;
}

bool Engine::impl::publish(const core::Context& pctx, Record&& r) {
  if (!onRefused || !pipeline::InPublishGroup()) return publishNow(pctx, r);
  heldRecords* h = heldOf(this);
  if (h == nullptr) {
    for (heldRecords& free : tlHeld) {
      if (free.engine == nullptr) {
        h = &free;
        break;
      }
    }
    if (h == nullptr) h = &tlHeld.emplace_back();
    h->engine = this;
    pipeline::HoldUntilGroupEnd(this);
  }
  // A group holds the records of one read loop, with one context; another
  // context would wait differently.
  if (h->ctx && !h->ctx->SameAs(pctx)) admitHeld(*h);
  if (!h->ctx) h->ctx.emplace(pctx);
  if (h->records.capacity() == 0) h->records.reserve(kMaxHeld);
  h->bytes += static_cast<int64_t>(r.Payload.size()) + kRecordCharge;
  h->records.push_back(std::move(r));
  // Held records are outside the budget: a run is admitted once it is long
  // or large, or as soon as it would not fit what is left of the budget (or
  // a partition's share of it, which a take that came up short tells), so
  // that a task waiting at the budget holds little besides the record it
  // waits with.
  if (h->records.size() >= kMaxHeld || h->bytes >= kMaxHeldBytes ||
      (budget && (budget->shortHint() || h->bytes > budget->availHint()))) {
    admitHeld(*h);
  }
  return true;
}

void Engine::impl::EndGroup() {
  heldRecords* h = heldOf(this);
  if (h == nullptr) return;
  admitHeld(*h);
  // Free for the next group (of any engine), its vector's memory kept.
  h->engine = nullptr;
}

void Engine::impl::admitHeld(heldRecords& held) {
  held.bytes = 0;
  if (held.records.empty()) {
    held.ctx.reset();
    return;
  }
  // Nothing the admissions below call (a wait, a refusal, callbacks a
  // withdrawal released) publishes on this task, so `held` stays where it
  // is; the records are taken out all the same, so that nothing sees them
  // twice. Records are held only with onRefused set.
  std::vector<Record> recs = std::exchange(held.records, {});
  const core::Context pctx = std::move(*held.ctx);
  held.ctx.reset();
  const size_t n = recs.size();
  if (pipeline::PublishMayPark()) {
    // A task that must not wait keeps what would wait, and what follows it.
    if (pipeline::HasParked()) {
      park(pctx, std::move(recs), 0, false, core::ClosedSignal());
      return;
    }
    bool entered = false;
    core::Signal wake;
    const size_t at = admitRange(pctx, recs.data(), 0, n, entered, &wake);
    if (at < n) {
      park(pctx, std::move(recs), at, entered, std::move(wake));
      return;
    }
  } else {
    bool entered = false;
    admitRange(pctx, recs.data(), 0, n, entered, nullptr);
  }
  recs.clear();
  if (held.records.capacity() == 0) held.records = std::move(recs);
}

void Engine::impl::retireIfEmpty(const std::shared_ptr<partition>& p) {
  if (!p || p->key.empty() || closing.load()) return;
  {
    std::unique_lock lock(mu);
    auto it = partitions.find(p->key);
    if (it == partitions.end() || it->second != p || !p->beginSweepIfQuiescent()) return;
    abortRetired.Add(1);
    partitions.erase(it);
    core::Signal freed = slotWait;
    slotWait = core::Signal();
    freed.Close();
    if (hooks.onPartitionCount) hooks.onPartitionCount(static_cast<int>(partitions.size()));
  }
  p->closeStaging();
  p->waitDone();
  p->setFailing(false);
  abortRetired.Done();
}

void Engine::impl::sweep() {
  const int64_t cutoff = nowNanos() - conf.IdleSweep.count();
  std::vector<std::shared_ptr<partition>> removed;
  {
    std::unique_lock lock(mu);
    for (auto it = partitions.begin(); it != partitions.end();) {
      partition& p = *it->second;
      if (p.key.empty() || p.lastActive.load() > cutoff || !p.quiescent() || !p.beginSweepIfQuiescent()) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second));
      it = partitions.erase(it);
    }
    if (!removed.empty()) {
      core::Signal freed = slotWait;
      slotWait = core::Signal();
      freed.Close();
      if (hooks.onPartitionCount) hooks.onPartitionCount(static_cast<int>(partitions.size()));
    }
  }
  for (auto& p : removed) {
    p->closeStaging();
    p->waitDone();
    p->setFailing(false);
    conf.Log->Debug().Printf("retired idle partition {}", core::text::Quote(p->key));
  }
}

core::Duration Engine::impl::ageCut() const {
  if (conf.StartAge <= core::Duration::zero() || conf.StartAge >= conf.Frequency) return conf.Frequency;
  return ctx.GetClock().Steady() - startedAt < conf.Frequency ? conf.StartAge : conf.Frequency;
}

void Engine::impl::maybeNudgeColdestOpen() {
  if (conf.MaxActivePartitions <= 0) return;
  std::shared_ptr<partition> coldest;
  {
    std::shared_lock lock(mu);
    int64_t open = 0;
    int64_t oldest = 0;
    for (const auto& [key, p] : partitions) {
      if (p->openCount.load() <= 0) continue;
      ++open;
      const int64_t t = p->lastActive.load();
      if (!coldest || t < oldest) {
        coldest = p;
        oldest = t;
      }
    }
    if (open <= conf.MaxActivePartitions) return;
  }
  stagingItem marker{{}, true};
  coldest->admit(core::Background(), marker, closingCh, false);
}

void Engine::impl::relieveBudget(partition& waiter, int64_t need, bool ownShare) {
  if (ownShare) {
    // Only the waiter's own returns make room in its share.
    waiter.requestCut();
    return;
  }
  // The whole budget is short: the largest open batches go first, until the
  // bytes asked out cover what the take needs. Cuts already asked count.
  std::vector<std::pair<int64_t, partition*>> open;
  std::shared_lock lock(mu);
  for (const auto& [key, p] : partitions) {
    const int64_t c = p->openCharge.load(std::memory_order_relaxed);
    if (c <= 0) continue;
    if (p->cutRequested.load(std::memory_order_relaxed)) {
      need -= c;
    } else {
      open.emplace_back(c, p.get());
    }
  }
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [c, p] : open) {
    if (need <= 0) break;
    if (p->requestCut()) need -= c;
  }
}

void Engine::impl::releaseBatch(budgetAccount& acct, const Batch& root, int64_t heldRecords, int64_t freedHeld) {
  if (!budget) return;
  const int64_t records = static_cast<int64_t>(root.State().sealed.size());
  if (heldRecords <= 0 && freedHeld <= 0) {
    budget->release(acct, root.PayloadBytes() + kRecordCharge * records);
    return;
  }
  // The payload goes at delivery; a held callback's record charge stays.
  budget->settle(acct, root.PayloadBytes() + kRecordCharge * (records - heldRecords + freedHeld),
                 kRecordCharge * heldRecords - kRecordCharge * freedHeld);
}

void Engine::impl::flush(const core::Context& fctx, bool wait) {
  // What this task held back comes first, as it was published first.
  if (heldRecords* h = heldOf(this)) admitHeld(*h);
  if (budget) budget->report();
  std::vector<std::shared_ptr<partition>> list;
  {
    std::shared_lock lock(mu);
    for (const auto& [key, p] : partitions) list.push_back(p);
  }
  // A task that must not wait (NoWaitScope: a pool worker, a pipeline's
  // close) sends its markers only where there is room at once; a partition
  // whose queue is full cuts its open batch at its batch timer anyway.
  if (!wait || pipeline::PublishMayPark()) {
    for (auto& p : list) {
      stagingItem marker{{}, true};
      p->admit(core::Background(), marker, closingCh, false);
    }
    return;
  }
  core::Context bounded = fctx.Deadline() ? core::WithCancel(fctx) : core::WithTimeout(fctx, flushSubmitWait);
  for (auto& p : list) {
    stagingItem marker{{}, true};
    p->admit(bounded, marker, closingCh, !bounded.Done());
  }
  bounded.Cancel();
}

void Engine::impl::close() {
  if (heldRecords* h = heldOf(this)) admitHeld(*h);
  std::call_once(closeOnce, [this] {
    closing.store(true);
    closingCh.Close();
    std::vector<std::shared_ptr<partition>> list;
    {
      std::unique_lock lock(mu);
      for (const auto& [key, p] : partitions) list.push_back(p);
    }
    for (auto& p : list) p->beginClose();
    // Deliveries waiting to retry end at the closing signal; one whose
    // request is on the wire ends with its answer, or, past the grace, with
    // the cancellation of its request: a peer that never answers would
    // otherwise hold the close for the whole request time-out, and the
    // closers after this one (the acknowledgement database's among them)
    // would find the shutdown budget spent.
    core::SteadyTime giveUp = ctx.GetClock().Steady() + conf.CloseGrace;
    // At the process's stop the grace ends with the stop's deadline: the
    // watchers before this close may have used all of it, and a request
    // that went unanswered that long is not answered in the grace either.
    if (auto stop = pipeline::StopDeadline()) {
      const core::Duration left = std::max<core::Duration>(*stop - ctx.GetClock().Now(), core::Duration::zero());
      giveUp = std::min(giveUp, ctx.GetClock().Steady() + left);
    }
    bool cut = false;
    for (auto& p : list) {
      if (!cut) {
        const core::Duration left = std::max(giveUp - ctx.GetClock().Steady(), core::Duration::zero());
        if (core::WaitAny({p->done}, ctx, left) != 0) {
          deliverCtx.Cancel(core::Error("the output is closing"));
          cut = true;
        }
      }
      p->waitDone();
    }
    // Nothing runs under it any more; ended, it leaves its parent.
    deliverCtx.Cancel();
    sweeperTask.Join();
    {
      std::unique_lock lock(mu);
      abortRetired.Wait();
    }
    reportAbandoned();
  });
}

void Engine::impl::noteAbandoned(const Batch& root) {
  abandonedBatches.fetch_add(1, std::memory_order_relaxed);
  abandonedEvents.fetch_add(static_cast<int64_t>(root.State().sealed.size()), std::memory_order_relaxed);
}

void Engine::impl::reportAbandoned() {
  const int64_t batches = abandonedBatches.load();
  const int64_t events = abandonedEvents.load();
  if (batches == 0) return;
  // Whether their lines come again depends on their sources, which this
  // output does not know: a file still there is read again from its
  // acknowledged position after a restart; a source that is gone by then
  // (a deleted pod's log) tells and counts that loss itself, with its tag.
  conf.Log->Info().Printf(
      "closed with {} batches ({} events) undelivered: they stay unacknowledged; sources that still hold them read "
      "them again after a restart, and sources that are gone tell what they lose with their loss tag",
      batches, events);
  const std::string labels = "(output=" + core::metrics::LabelValue(conf.OutputName) + " )";
  core::metrics::GetCounter("http_output_abandoned_batches" + labels,
                            "Batches an engine-based HTTP output left undelivered when it closed; they stay "
                            "unacknowledged: sources that still hold their events read them again after a restart, "
                            "and sources that are gone count what they lose.")
      ->Add(batches);
  core::metrics::GetCounter("http_output_abandoned_events" + labels,
                            "Events an engine-based HTTP output left undelivered when it closed; they stay "
                            "unacknowledged: sources that still hold them read them again after a restart, and "
                            "sources that are gone count what they lose.")
      ->Add(events);
}

size_t Engine::impl::partitionCount() const {
  std::shared_lock lock(mu);
  return partitions.size();
}

std::shared_ptr<partition> Engine::impl::find(std::string_view key) const {
  std::shared_lock lock(mu);
  auto it = partitions.find(key);
  return it == partitions.end() ? nullptr : it->second;
}

Engine::Engine(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

Engine::~Engine() { impl_->close(); }

bool Engine::Publish(const core::Context& ctx, Record&& r) { return impl_->publish(ctx, std::move(r)); }

void Engine::Flush(const core::Context& ctx, bool wait) { impl_->flush(ctx, wait); }

core::Result<void> Engine::Close() {
  impl_->close();
  return core::Ok();
}

const EngineConfig& Engine::Config() const { return impl_->conf; }

std::unique_ptr<Engine> NewEngine(const core::Context& ctx, EngineConfig conf, Transport transport, Hooks hooks) {
  auto i = std::make_unique<Engine::impl>(ctx, std::move(conf), std::move(transport), std::move(hooks));
  Engine::impl* e = i.get();
  // The sweeper's own context ends with the closing signal.
  e->sweeperTask.Start(ctx, [e](const core::Context& tctx) {
    core::Context sctx = core::WithCancel(tctx);
    core::Registration onClose = e->closingCh.OnClose([sctx]() mutable { sctx.Cancel(); });
    core::Ticker tick(e->conf.IdleSweep, sctx.GetClock());
    while (tick.C().Receive(sctx)) e->sweep();
  });
  return std::unique_ptr<Engine>(new Engine(std::move(i)));
}

}  // namespace quorvand::pipeline::output::httpout
