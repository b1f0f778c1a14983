#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "core/allocator.h"
#include "core/thread_start.h"
#include "pipeline/ack_run.h"
#include "pipeline/output/httpout/engine_impl.h"

namespace quorvand::pipeline::output::httpout {

namespace {
// Times the batcher yields its core before sleeping on an empty queue.
constexpr int kTakeSpins = 8;
// Staged records that wake a batcher with an open batch (at most half the
// queue, so the publisher rarely fills it meanwhile): each wake-up is a
// futex call on the publisher's path.
constexpr int64_t kGroupTake = 512;
// A batcher whose last take found at least kPollFrom records looks for the
// next group on its own after about the time kPollItems more take to
// arrive at the rate the last group came, within the bounds below, rather
// than being woken for it (see stagingQueue::takeAll).
constexpr size_t kPollFrom = 64;
constexpr int64_t kPollItems = kGroupTake / 2;
constexpr core::Duration kPollMin = std::chrono::microseconds(50);
constexpr core::Duration kPollMax = std::chrono::milliseconds(2);
// A task of the engine gives its thread cache back when it finds nothing
// to do after this many batches (or groups), at most once in 10 s.
constexpr int64_t kBatchesBeforeRelease = 16;

// Takes the next item of `from`, waiting for one when none is there: the
// task's thread cache goes back first when due. None once `from` closed.
template <class T>
std::optional<T> nextCounted(core::Channel<T>& from, core::IdleCacheRelease& release) {
  std::optional<T> next = from.TryReceive();
  if (!next) {
    release.WhenIdle();
    next = from.Receive();
    if (!next) return std::nullopt;
  }
  release.Worked();
  return next;
}

// Names the calling task and gives it the batch policy. The batcher is
// woken every group of records, and the sender and the completer every
// batch; as ordinary tasks, each wake-up lands on the core of the
// publisher that woke it and preempts it, and a busy reader spent seconds
// a run runnable and not running. A batch task never preempts on waking:
// it runs on an idle core when there is one, else when the running task's
// slice ends, a few milliseconds at most, which no cut waits on.

void engineTask(const char* name) {
  pthread_setname_np(pthread_self(), name);
  const sched_param param{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}
}  // namespace

// ---- staging queue ----

stagingQueue::stagingQueue(size_t capacity, std::atomic<int64_t>& counted, lightMutex& mu)
    : capacity_(capacity == 0 ? 1 : capacity),
      pollWakeItems_(std::max<size_t>(capacity_ - capacity_ / 4, 1)),
      counted_(counted),
      mu_(mu) {}

void stagingQueue::growItems() {
  // Doubling as the vector would, but never past what the queue may hold.
  items_.reserve(std::min(capacity_, std::max<size_t>(items_.capacity() * 2, items_.size() + 1)));
}

stagingQueue::pushResult stagingQueue::tryPush(Record& record, bool flush) {
  bool wake = false;
  pushResult r;
  {
    std::lock_guard lock(mu_);
    r = tryPushLocked(record, flush, wake);
  }
  if (wake) notEmpty_.notify_one();
  return r;
}

stagingQueue::pushResult stagingQueue::tryPushOrWatch(Record& record, bool flush, core::Signal& room) {
  bool wake = false;
  pushResult r;
  {
    std::lock_guard lock(mu_);
    r = tryPushLocked(record, flush, wake);
    if (r == pushResult::kFull) {
      if (!room_) room_.emplace();
      room = *room_;
    }
  }
  if (wake) notEmpty_.notify_one();
  return r;
}

bool stagingQueue::watchIfFull(core::Signal& room) {
  std::lock_guard lock(mu_);
  if (refusing_ || items_.size() < capacity_) return false;
  if (!room_) room_.emplace();
  room = *room_;
  return true;
}

bool stagingQueue::push(const core::Context& ctx, Record& record, bool flush) {
  if (ctx.Done()) return false;
  if (const pushResult r = tryPush(record, flush); r != pushResult::kFull) return r == pushResult::kPushed;
  core::Registration onCancel;
  if (ctx.Cancellable()) {
    onCancel = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      notFull_.notify_all();
    });
  }
  bool wake = false;
  bool ok = false;
  {
    std::unique_lock lock(mu_);
    ++pushersWaiting_;
    notFull_.wait(lock, [&] { return refusing_ || ctx.Done() || items_.size() < capacity_; });
    --pushersWaiting_;
    ok = !refusing_ && !ctx.Done();
    if (ok) wake = appendLocked(record, flush);
  }
  if (wake) notEmpty_.notify_one();
  onCancel.Stop();
  return ok;
}

bool stagingQueue::takeAll(const core::Context* ctx, std::vector<stagedRecord>& out, size_t wakeItems,
                           int64_t wakeBytes, core::Duration poll) {
  out.clear();
  core::Registration onCancel;
  std::unique_lock lock(mu_);
  // A publisher in the middle of a burst is usually about to stage more:
  // giving up the core a few times before sleeping spares it the wake-up.
  // A taker that waits for a group sleeps at once instead.
  for (int spin = 0; wakeItems <= 1 && spin < kTakeSpins && items_.empty() && !poked_ && !closed_ &&
                     !(ctx && ctx->Done());
       ++spin) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  // Asked for before the first wait only: what is staged when the taker
  // looks counts towards it too.
  bool waited = false;
  bool polled = poll <= core::Duration::zero();
  for (;;) {
    const bool ended = ctx && ctx->Done();
    if (ended && items_.empty()) {
      takerWaiting_ = false;
      takerPolling_ = false;
      return false;
    }
    if (ended || poked_ || closed_ || (!items_.empty() && waited)) {
      takerWaiting_ = false;
      takerPolling_ = false;
      if (items_.empty() && !poked_) return false;  // closed and drained
      poked_ = false;
      bytes_ = 0;
      flushStaged_ = false;
      items_.swap(out);
      const bool wake = pushersWaiting_ > 0;
      std::optional<core::Signal> room = std::exchange(room_, std::nullopt);
      lock.unlock();
      // Every slot came free at once.
      if (wake) notFull_.notify_all();
      if (room) room->Close();
      return true;
    }
    if (!items_.empty()) {
      // Enough staged already, or a flush marker among it: no wait.
      if (flushStaged_ || items_.size() >= wakeItems || (wakeBytes > 0 && bytes_ >= wakeBytes)) {
        waited = true;
        continue;
      }
    }
    if (ctx && ctx->Cancellable() && !onCancel.Pending()) {
      lock.unlock();
      onCancel = ctx->OnCancel([this] {
        std::lock_guard l(mu_);
        notEmpty_.notify_all();
      });
      lock.lock();
      continue;
    }
    if (!polled && items_.size() < pollWakeItems_) {
      // Each wake-up is a futex call on the publisher's path (and, between
      // virtual cores, an interrupt it sends): a taker that keeps up with a
      // steady stream looks again on its own instead.
      polled = true;
      takerPolling_ = true;
      notEmpty_.wait_for(lock, poll);
      takerPolling_ = false;
      waited = true;
      continue;
    }
    if (!polled) {
      // The queue is about to fill up: no poll.
      waited = true;
      continue;
    }
    wakeItems_ = std::clamp<size_t>(wakeItems, 1, capacity_);
    wakeBytes_ = wakeBytes;
    takerWaiting_ = true;
    notEmpty_.wait(lock);
    // Woken by a publisher (what was asked for is staged), a poke, the
    // close, ctx's end, or spuriously: in every case what is staged goes.
    waited = true;
  }
}

void stagingQueue::poke() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    poked_ = true;
    wake = takerWaiting_ || takerPolling_;
    takerWaiting_ = false;
    takerPolling_ = false;
  }
  if (wake) notEmpty_.notify_one();
}

void stagingQueue::countOff(int64_t n) {
  std::lock_guard lock(mu_);
  counted_.store(counted_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
}

bool stagingQueue::refusing() {
  std::lock_guard lock(mu_);
  return refusing_;
}

void stagingQueue::close() {
  std::optional<core::Signal> room;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    refusing_ = true;
    room = std::exchange(room_, std::nullopt);
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  if (room) room->Close();
}

void stagingQueue::releaseBuffers() {
  std::lock_guard lock(mu_);
  std::vector<stagedRecord>().swap(items_);
  bytes_ = 0;
  flushStaged_ = false;
}

size_t grownBatchCapacity(size_t capacity, int64_t wireCount, int64_t wireBytes, int64_t rawBatchSize,
                          int64_t maxEvents) {
  constexpr size_t kGrowByEighthFrom = 4096;
  constexpr size_t kEstimateFrom = 256;
  const size_t next = capacity < kGrowByEighthFrom ? std::max<size_t>(capacity * 2, 1) : capacity + capacity / 8;
  if (capacity < kEstimateFrom || wireCount <= 0) return next;
  double cut = 0;  // records at the first cut, scaled from these
  if (rawBatchSize > 0 && wireBytes > 0) {
    cut = static_cast<double>(capacity) * static_cast<double>(rawBatchSize) / static_cast<double>(wireBytes);
  }
  if (maxEvents > 0) {
    const double byCount = static_cast<double>(capacity) * static_cast<double>(maxEvents) / static_cast<double>(wireCount);
    cut = cut > 0 ? std::min(cut, byCount) : byCount;
  }
  if (cut <= 0) return next;
  const double want = std::min(cut + cut / 8, static_cast<double>(capacity) * 8);
  return std::max(next, static_cast<size_t>(want));
}

// ---- partition ----

namespace {
std::atomic<uint64_t> partitionTags{0};
}  // namespace

partition::partition(std::string k, Engine::impl* e)
    : key(std::move(k)),
      tag(partitionTags.fetch_add(1, std::memory_order_relaxed) + 1),
      engine(e),
      staging(static_cast<size_t>(e->conf.QueueSize), staged, e->acks.mutex()) {
  touch();
}

partition::~partition() { waitDone(); }

bool partition::start() {
  // The tasks without which nothing is delivered come first: under a tasks
  // limit the threads there are go to them, and the completer, which only
  // takes work off the sender, goes without one.
  auto sender = core::StartThread("http-sender", [this] {
    engineTask("http-sender");
    this->sender();
  });
  if (!sender) {
    done.Close();
    return false;
  }
  senderTask_ = std::move(*sender);
  auto batcher = core::StartThread("http-batcher", [this] {
    engineTask("http-batcher");
    this->batcher();
  });
  if (!batcher) {
    // Nothing was staged: the sender ends at once.
    ready.Close();
    tasksStarted_.Close();
    waitDone();
    return false;
  }
  batcherTask_ = std::move(*batcher);
  if (window() <= 1) {
    // Without a completer the sender completes each delivery itself.
    if (auto t = core::StartThread("http-completer", [this] {
          engineTask("http-completer");
          completer();
        }))
      completerTask_ = std::move(*t);
  }
  tasksStarted_.Close();
  return true;
}

int64_t partition::window() const { return engine->hooks.confirm ? engine->conf.ConfirmWindow : 1; }

void partition::touch() { lastActive.store(engine->nowNanos()); }

std::pair<bool, bool> partition::admit(const core::Context& ctx, Record& record, bool flush,
                                       const core::Signal& closing, bool canWait) {
  // A closing engine fails the admission whether or not the partition
  // refuses; a refusing partition of an open engine sends the caller on.
  if (closing.Closed()) return {false, false};
  // The queue counts the item in `staged` as it appends it. The batcher
  // marks the partition active when it takes what was staged (the staged
  // count keeps it from being swept meanwhile), so a publish does not read
  // the clock.
  const stagingQueue::pushResult r = staging.tryPush(record, flush);
  if (r == stagingQueue::pushResult::kPushed) return {true, false};
  if (r == stagingQueue::pushResult::kFull && canWait && !ctx.Done()) {
    // The queue is full: wait for room, for the engine's close or for ctx,
    // with the bytes the publishers took so far told first.
    if (engine->budget) engine->budget->report();
    core::Context wctx = core::WithCancel(ctx);
    core::Registration onClose = closing.OnClose([wctx]() mutable { wctx.Cancel(); });
    if (staging.push(wctx, record, flush)) return {true, false};
    // Refused while it waited: retiring sends the caller on, as below.
    return {false, staging.refusing() && !closing.Closed() && !ctx.Done()};
  }
  if (r == stagingQueue::pushResult::kRefused) return {false, !closing.Closed()};
  return {false, false};
}

bool partition::beginSweepIfQuiescent() {
  // The queue's lock is held only for short steps (never while a push
  // waits for room), so this does not wait for admissions.
  return staging.refuseIf([this] { return quiescent(); });
}

void partition::beginClose() { staging.close(); }

void partition::closeStaging() { staging.close(); }

void partition::releaseStagingBuffer() {
  // The queue is closed and drained: nothing is left in it to lose. Its
  // object stays (admissions fail on it) but its buffers go.
  staging.releaseBuffers();
  // Nor is the record memory kept for the next batch: no batch is cut any
  // more, and a publisher's hint may keep the partition itself a while.
  spare_->drop();
}

void partition::setFailing(bool v) {
  if (failing.exchange(v) == v) return;
  std::lock_guard lock(engine->failingPublish);
  const int64_t n = engine->failingPartitions.fetch_add(v ? 1 : -1) + (v ? 1 : -1);
  if (engine->hooks.onFailing) engine->hooks.onFailing(n);
}

bool partition::requestCut() {
  if (cutRequested.exchange(true)) return false;
  staging.poke();
  return true;
}

void partition::relieve(int64_t need, bool ownShare) { engine->relieveBudget(*this, need, ownShare); }

void partition::waitDone() {
  done.Wait();
  std::lock_guard lock(joinMu_);
  if (batcherTask_.joinable()) batcherTask_.join();
  if (senderTask_.joinable()) senderTask_.join();
}

void partition::batcher() {
  const EngineConfig& conf = engine->conf;
  // Deliveries one at a time are completed on the completer while the
  // sender posts the next batch (see sender). Batches cut and not yet
  // completed are still held at three, as when the sender completed each
  // batch itself (one posted, one ready, one sealed): once its sealed
  // batch is handed over, the batcher starts the next one only when at
  // most two others are left, rather than fill a fourth while a
  // completion runs.
  const bool completesApart = window() <= 1;
  std::vector<Record> open;
  // Acknowledgement identity -> position of its last record in the open
  // batch, for folding cohort records. Only a cohort record asks, so the
  // records are indexed when one does (those up to `indexed`): a stream
  // without cohorts never hashes an identity here. The entry of the last
  // identity is cached, since consecutive records mostly share it.
  std::unordered_map<std::string, size_t, stringHash, std::equal_to<>> index;
  size_t indexed = 0;
  size_t* lastPos = nullptr;
  std::string_view lastID;
  auto catchUp = [&] {
    for (; indexed < open.size(); ++indexed) {
      const std::string& id = open[indexed].Meta.AckID;
      if (id.empty()) continue;
      if (lastPos != nullptr && lastID == id) {
        *lastPos = indexed;
        continue;
      }
      auto it = index.find(std::string_view(id));
      if (it == index.end()) it = index.emplace(id, indexed).first;
      it->second = indexed;
      lastPos = &it->second;
      lastID = it->first;
    }
  };
  int64_t wireCount = 0;
  int64_t wireBytes = 0;
  uint64_t seq = 0;
  // Compresses the open batch's records as they come, so that its body is
  // nearly made by the seal (see openPieces).
  openPieces early(static_cast<int>(conf.GzipLevel), conf.RawBatchSize, conf.MaxCompressed);
  size_t lastSize = 0;
  // The open vector is a fresh block, which a vector handed back soon
  // after replaces (see recordSpare::swapIn).
  bool freshOpen = false;
  // The age timer: a context that ends ageCut() after the open batch's
  // first record. Dropping it disarms the timer and discards its tick.
  std::optional<core::Context> timer;
  auto disarm = [&] {
    if (timer) timer->Cancel();
    timer.reset();
  };
  // Items taken from the staging queue and handled but not yet counted off
  // `staged`: counted off together, and always before a cut (which may wait
  // for the sender), so a stalled batcher shows only what is still queued.
  int64_t uncounted = 0;
  auto countOff = [&] {
    if (uncounted == 0) return;
    staging.countOff(uncounted);
    uncounted = 0;
  };
  auto seal = [&] {
    // Any cut answers a short budget's request; one made later stays.
    cutRequested.store(false, std::memory_order_relaxed);
    countOff();
    // A batcher that waits for a delivery below takes the next vector only
    // after the wait, so that the one of the batch delivered meanwhile is
    // the one it gets (told before the sealing counts, so that a vector
    // coming back in between is kept as well).
    if (completesApart) spare_->awaitingTake();
    spare_->sealing();
    auto b = NewBatch(key, seq, std::move(open), static_cast<int>(conf.GzipLevel),
                      [spare = spare_](std::vector<Record>&& v) { spare->put(std::move(v)); }, early.take());
    open = {};
    // A delivered batch's vector when one was kept (see recordSpare), else
    // a fresh block: reserving touches no page.
    auto takeOpen = [&] {
      spare_->take(open);
      // A kept vector up to an eighth smaller than the longest batch is
      // still taken: the rare batch that outgrows it grows it by an
      // eighth, where a fresh block faults in page by page for every
      // record. A smaller one would grow for most batches.
      freshOpen = lastSize > 0 && open.capacity() < lastSize - lastSize / 8;
      // A fresh block has room for an eighth more than the longest batch
      // so far, so that a batch a few records longer fits the vectors
      // that come back; the pages no record reaches are never touched.
      if (freshOpen) open.reserve(lastSize + lastSize / 8);
    };
    if (!completesApart) takeOpen();
    index.clear();
    indexed = 0;
    lastPos = nullptr;
    lastID = {};
    disarm();
    ++seq;
    readyCount.fetch_add(1);
    openCount.store(0);
    wireCount = 0;
    wireBytes = 0;
    if (conf.GzipLevel != 0 && b->WireCount() > 0) compressPool::shared().submit(b, conf.MaxCompressed);
    // Uncompressed, a batch over the body limit is split before its first
    // post, down to parts within it: the parts are made here, with the
    // records still in this thread's cache, rather than on the sender
    // between two posts.
    if (conf.GzipLevel == 0 && conf.MaxCompressed > 0) prepareParts(b, conf.MaxCompressed);
    openCharge.store(0, std::memory_order_relaxed);
    ready.Send(std::move(b));
    if (completesApart) {
      std::unique_lock lock(completedMu_);
      // Counted apart from readyCount and inFlight, which the sender moves
      // a batch between one after the other.
      completedCv_.wait(lock, [&] { return seq - completedBatches_.load() <= 2; });
      lock.unlock();
      takeOpen();
    }
  };
  auto ageCut = [&] {
    // The age timer fired (or the engine's context ended).
    if (!open.empty()) seal();
    disarm();
  };
  std::vector<stagedRecord> group;
  // When the last two takes returned, and how many items the last brought
  // (staged between the two).
  std::chrono::steady_clock::time_point lastTake = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point takeBefore = lastTake;
  size_t lastGroup = 0;
  core::IdleCacheRelease release(kBatchesBeforeRelease);
  for (;;) {
    // With a batch open, records need not be taken one by one: the batcher
    // sleeps until a group is staged, or enough for the next size or count
    // cut, or a flush marker, a poke or the age timer.
    size_t wakeItems = 1;
    int64_t wakeBytes = 0;
    core::Duration poll = core::Duration::zero();
    if (!open.empty()) {
      const int64_t take = std::clamp<int64_t>(conf.QueueSize / 2, 1, kGroupTake);
      wakeItems = static_cast<size_t>(take);
      if (conf.MaxEvents > 0) wakeItems = static_cast<size_t>(std::clamp<int64_t>(conf.MaxEvents - wireCount, 1, take));
      if (conf.RawBatchSize > 0) wakeBytes = std::max<int64_t>(conf.RawBatchSize - wireBytes, 1);
      if (lastGroup >= kPollFrom && wakeItems > 1) {
        // Records flow steadily: the next group is looked for once it
        // should have come at the last group's rate, counting the time
        // spent on that group since.
        const int64_t items = std::min<int64_t>(kPollItems, static_cast<int64_t>(wakeItems));
        const auto due = (lastTake - takeBefore) * items / static_cast<int64_t>(lastGroup);
        const auto spent = std::chrono::steady_clock::now() - lastTake;
        poll = std::clamp<core::Duration>(std::chrono::duration_cast<core::Duration>(due - spent), kPollMin, kPollMax);
      }
    }
    if (staged.load(std::memory_order_relaxed) == 0) release.WhenIdle();
    const bool took = staging.takeAll(timer ? &*timer : nullptr, group, wakeItems, wakeBytes, poll);
    if (!group.empty()) release.Worked();
    // The budget's takes for what was staged are told as the group comes.
    if (engine->budget && !group.empty()) engine->budget->report();
    lastGroup = group.size();
    takeBefore = lastTake;
    lastTake = std::chrono::steady_clock::now();
    if (!took) {
      if (timer && timer->Done()) {
        ageCut();
        continue;
      }
      break;  // closed and drained
    }
    touch();
    // What was staged by the time the batcher took it belongs to the open
    // batch, though the age timer fired meanwhile; the cut follows the group.
    for (stagedRecord& r : group) {
      ++uncounted;
      if (r.flush) {
        if (!open.empty()) seal();
        continue;
      }
      if (r.payload.empty() && !r.ackID.empty()) {
        catchUp();
        auto it = index.find(std::string_view(r.ackID));
        if (it != index.end()) {
          Record& into = open[it->second];
          if (into.Payload.empty() && ackOrder::runOf(into.Meta) == r.run) {
            if (r.ack) into.Meta.Ack = std::move(r.ack);
            const bool zero = into.Meta.Time.time_since_epoch().count() == 0;
            const bool later = r.time.time_since_epoch().count() != 0 && r.time < into.Meta.Time;
            if (zero || later) into.Meta.Time = r.time;
            engine->acks.fold(r.run);
            if (engine->budget) engine->budget->release(charged, kRecordCharge);
            continue;
          }
        }
      }
      const bool payload = !r.payload.empty();
      const int64_t bytes = static_cast<int64_t>(r.payload.size());
      if (open.size() == open.capacity()) {
        open.reserve(grownBatchCapacity(open.capacity(), wireCount, wireBytes, conf.RawBatchSize, conf.MaxEvents));
      }
      r.moveInto(open.emplace_back());
      early.appended(open);
      if (open.size() == 1) {
        // The count is published once per group below; the first record
        // shows at once, so that the nudge counts this batch as open.
        openCount.store(1, std::memory_order_relaxed);
        timer = core::WithTimeout(engine->ctx, engine->ageCut());
        engine->maybeNudgeColdestOpen();
      }
      if (payload) {
        ++wireCount;
        wireBytes += bytes;
      }
      lastSize = std::max(lastSize, open.size());
      if ((conf.RawBatchSize > 0 && wireBytes >= conf.RawBatchSize) ||
          (conf.MaxEvents > 0 && wireCount >= conf.MaxEvents)) {
        seal();
      }
    }
    group.clear();
    if (freshOpen) {
      // Past half of the block, moving the records costs more than the
      // rest of its pages.
      if (open.size() * 2 >= open.capacity()) {
        freshOpen = false;
      } else if (spare_->swapIn(open, lastSize)) {
        freshOpen = false;
      }
    }
    // Once per group rather than per record: the publishers write `staged`
    // for every record, and a counter beside it written as often would
    // bounce the line between the two threads.
    if (static_cast<int64_t>(open.size()) != openCount.load(std::memory_order_relaxed)) {
      openCount.store(static_cast<int64_t>(open.size()), std::memory_order_relaxed);
    }
    if (timer && timer->Done()) ageCut();
    // A short budget asked for this batch: its bytes return only once it
    // is delivered, so it goes now rather than at its size or age cut. A
    // request that finds nothing open stays until something is, since a
    // publisher may be about to stage what it already took from the budget.
    if (cutRequested.load(std::memory_order_relaxed) && !open.empty()) {
      seal();
    } else {
      openCharge.store(wireBytes + kRecordCharge * static_cast<int64_t>(open.size()), std::memory_order_relaxed);
    }
    countOff();
  }
  if (!open.empty()) seal();
  disarm();
  ready.Close();
}

void partition::prepareParts(const std::shared_ptr<Batch>& b, int64_t limit) {
  std::vector<std::shared_ptr<Batch>> over{b};
  while (!over.empty()) {
    std::shared_ptr<Batch> x = std::move(over.back());
    over.pop_back();
    if (x->WireCount() < 2 || x->PayloadBytes() <= limit) continue;
    auto [left, right] = x->PrepareHalves();
    if (!left) continue;
    over.push_back(std::move(right));
    over.push_back(std::move(left));
  }
}

void partition::completed() {
  completedBatches_.fetch_add(1);
  // Taken and given up, so that a batcher between its test and its wait
  // does not miss the change.
  { std::lock_guard lock(completedMu_); }
  completedCv_.notify_one();
}

void partition::abandonUnsent(const std::shared_ptr<Batch>& b) {
  engine->noteAbandoned(*b);
  DeliveryOutcome out;
  out.Status = StatusAbandoned;
  if (engine->hooks.onOutcome) engine->hooks.onOutcome(*b, out);
  engine->releaseBatch(charged, *b);
}

void partition::completer() {
  // The completer frees the batches' records, which the readers made: its
  // cache fills with blocks of their slabs.
  core::IdleCacheRelease release(kBatchesBeforeRelease);
  while (std::optional<completion> next = nextCounted(completions_, release)) {
    if (next->part) {
      next->part->ReleasePayloads();
      continue;
    }
    complete(next->t, next->delivered);
  }
}

void partition::complete(const std::shared_ptr<tree>& t, bool delivered) {
  bool released = delivered;
  if (t->prev) {
    t->prev->done.Wait();
    released = released && t->prev->released;
    t->prev.reset();
  }
  int64_t held = 0;
  int64_t freedHeld = 0;
  if (released) {
    // The acknowledgements the callbacks make reach each source once,
    // when all of them ran (see releaseCallbacks).
    pipeline::AckRun run;
    const callbackSet cbs = engine->acks.release(*t->root, &held);
    cbs.run();
    freedHeld = cbs.heldRecords();
  } else {
    engine->noteAbandoned(*t->root);
    abandon_.store(true);
    setFailing(true);
  }
  t->released = released;
  engine->releaseBatch(charged, *t->root, held, freedHeld);
  t->root.reset();
  t->done.Close();
  touch();
  inFlight.fetch_sub(1);
  completed();
}

void partition::sender() {
  const EngineConfig& conf = engine->conf;
  oversizedStreak streak{0, static_cast<int>(conf.OversizedBudget)};
  pcgSource rng = pcgSource::Seeded();
  deliverySpec spec;
  spec.transport = engine->transport;
  spec.hooks = engine->hooks;
  spec.hooks.onVerdict = [this, out = engine->hooks.onVerdict](const TransitionResult& v) {
    if ((v.Action == ActionAccept || v.Action == ActionResend) && v.Accepted > 0) {
      setFailing(false);
    } else if (v.Action == ActionRetry) {
      setFailing(true);
    }
    if (out) out(v);
  };
  spec.hooks.onStuck = [this] { setFailing(true); };
  if (engine->hooks.confirm) {
    spec.hooks.confirm = [this, confirm = engine->hooks.confirm](const Response& r, const Batch& b) -> ConfirmWait {
      ConfirmWait wait = confirm(r, b);
      if (!wait) return wait;
      return [this, wait](const core::Context& ctx, const core::Signal& closing) {
        const Confirmation c = wait(ctx, closing);
        if (c == ConfirmRepost) setFailing(true);
        return c;
      };
    };
  }
  spec.backoff = backoffPolicy{conf.Frequency, conf.BackoffCap, &rng};
  spec.streak = &streak;
  spec.maxCompressed = conf.MaxCompressed;
  spec.log = &*conf.Log;
  spec.failureWarnThreshold = conf.FailureWarnThreshold;
  spec.closing = engine->closingCh;
  spec.acks = &engine->acks;

  const int64_t window = this->window();
  // The completer is started after this task: whether it runs is known
  // once start() has tried it, a moment after this task began.
  tasksStarted_.Wait();
  const bool completerRuns = completerTask_.joinable();
  if (window <= 1 && completerRuns) {
    spec.releaseAside = [this](const std::shared_ptr<Batch>& part) {
      return completions_.TrySend(completion{nullptr, false, part});
    };
  }
  core::Semaphore slots(window);
  std::mutex postMu;  // one delivery of the partition posts at a time
  std::shared_ptr<tree> last;
  // Delivery tasks of a window above one; they end in cut order.
  std::deque<std::pair<std::jthread, core::Signal>> tasks;
  auto reap = [&tasks] {
    while (!tasks.empty() && tasks.front().second.Closed()) tasks.pop_front();
  };

  core::IdleCacheRelease release(kBatchesBeforeRelease);
  while (std::optional<std::shared_ptr<Batch>> next = nextCounted(ready, release)) {
    std::shared_ptr<Batch> b = std::move(*next);
    inFlight.fetch_add(1);
    readyCount.fetch_sub(1);
    (void)slots.Acquire(core::Background());
    if (abandon_.load()) {
      abandonUnsent(b);
      slots.Release();
      inFlight.fetch_sub(1);
      completed();
      continue;
    }
    auto t = std::make_shared<tree>();
    t->root = b;
    t->prev = std::move(last);
    last = t;
    if (window <= 1) {
      const bool delivered = deliverTree(engine->deliverCtx, b, spec).Status == StatusDelivered;
      b.reset();
      // Later batches are abandoned from here on, as complete() would have
      // it, without waiting for the completer to get to this one.
      if (!delivered) abandon_.store(true);
      // The callbacks of thousands of records, the budget's return and the
      // batch's freeing take about as long as the posts of the next batch:
      // done meanwhile, on the completer, rather than before it.
      if (completerRuns) {
        (void)completions_.Send(completion{std::move(t), delivered, nullptr});
      } else {
        complete(t, delivered);
      }
      slots.Release();
      continue;
    }
    reap();
    core::Signal started;
    core::Signal ended;
    deliverySpec own = spec;
    own.park = [&postMu, started]() mutable {
      postMu.unlock();
      started.Close();
    };
    own.resume = [&postMu] { postMu.lock(); };
    auto deliver = [this, t, own = std::move(own), &postMu, &slots, started, ended]() mutable {
      std::shared_ptr<Batch> root = t->root;
      DeliveryOutcome out;
      postMu.lock();
      if (abandon_.load()) {
        out.Status = StatusAbandoned;
        if (engine->hooks.onOutcome) engine->hooks.onOutcome(*root, out);
      } else {
        out = deliverTree(engine->deliverCtx, root, own);
      }
      if (out.Status == StatusAbandoned) abandon_.store(true);
      postMu.unlock();
      started.Close();
      root.reset();
      complete(t, out.Status == StatusDelivered);
      slots.Release();
      ended.Close();
    };
    if (auto task = core::StartThread("http-deliveries", deliver)) {
      tasks.emplace_back(std::move(*task), ended);
    } else {
      // No thread for another delivery in the window: this one is made
      // here, with the window's deliveries already running beside it.
      deliver();
    }
    started.Wait();
  }
  tasks.clear();
  last.reset();
  completions_.Close();
  if (completerTask_.joinable()) completerTask_.join();
  releaseStagingBuffer();
  done.Close();
}

}  // namespace quorvand::pipeline::output::httpout
