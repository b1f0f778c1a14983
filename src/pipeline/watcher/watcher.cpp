#include "pipeline/watcher/watcher.h"

#include <pthread.h>
#include <unistd.h>

#include "core/allocator.h"
#include "core/health/health.h"
#include "core/thread_name.h"
#include "core/thread_start.h"
#include "pipeline/watcher/engine.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/loss/loss.h"
#include "pipeline/stop.h"
#include "pipeline/watcher/source_loop.h"

namespace quorvand::pipeline::watcher {

core::Signal closedSignal() {
  static const core::Signal kClosed = [] {
    core::Signal s;
    s.Close();
    return s;
  }();
  return kClosed;
}

namespace {

// A set of tasks for the whole process. It lives as long as the process
// (its idle threads end after a while; exit ends the others), and a child
// made by fork, which has none of its parent's threads, gets one of its own.
class processTasks {
 public:
  processTasks(size_t cap, const char* name) : cap_(cap), name_(name) {}
  void spawn(std::function<void()> fn) {
    taskSet* set;
    {
      std::lock_guard lock(mu_);
      if (set_ == nullptr || pid_ != ::getpid()) {
        set_ = new taskSet(cap_, true, taskSet::kKeep, name_);  // never deleted, see above
        pid_ = ::getpid();
      }
      set = set_;
    }
    set->spawn(std::move(fn));
  }

 private:
  const size_t cap_;
  const char* const name_;
  std::mutex mu_;  // guards set_ and pid_
  taskSet* set_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace

// The real clock with timers of its own: a child made by fork has no timer
// thread of its parent's, so its timers get one for that process. The
// thread lives as long as its process, as the real clock's own does.
class processClock final : public core::Clock {
 public:
  core::WallTime Now() const override { return core::RealClock().Now(); }
  core::SteadyTime Steady() const override { return core::RealClock().Steady(); }
  bool SleepUntil(core::SteadyTime deadline, const core::Context& ctx) override {
    return core::RealClock().SleepUntil(deadline, ctx);
  }
  uint64_t Schedule(core::SteadyTime when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (pid_ != ::getpid()) {
      pid_ = ::getpid();
      timers_.clear();
      index_.clear();
      threadless_ = true;
    }
    // Without a thread the timers wait for the next Schedule, which tries
    // again.
    if (threadless_ && core::StartDetached("the watcher's timers", [this, pid = pid_] { run(pid); }))
      threadless_ = false;
    const uint64_t id = ++next_;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    index_[id] = when;
    cv_.notify_one();
    return id;
  }
  bool Unschedule(uint64_t id) override {
    std::function<void()> removed;
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto t = timers_.find({it->second, id});
    removed = std::move(t->second);
    timers_.erase(t);
    index_.erase(it);
    return true;
  }

 private:
  void run(pid_t pid) {
    core::NameThread("watcher-timer");
    std::unique_lock lock(mu_);
    while (pid_ == pid) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // A copy: the timer may be unscheduled while this waits.
      const core::SteadyTime when = first->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      index_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::pair<core::SteadyTime, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, core::SteadyTime> index_;
  uint64_t next_ = 0;
  pid_t pid_ = 0;
  // This process's timer thread is still to be started.
  bool threadless_ = false;
};

core::Clock& timerClock(core::Clock& clock) {
  if (&clock != &core::RealClock()) return clock;
  static auto* c = new processClock();  // never deleted: see above
  return *c;
}

void runClosing(std::function<void()> fn) {
  // Shared by every handler and read-on wrapper of the process: closers
  // without a close of their own that waits without a thread.
  static processTasks closers(kClosingThreads, "watcher-close");
  closers.spawn(std::move(fn));
}

void runProbe(std::function<void()> fn) {
  static processTasks probes(kProbeThreads, "watcher-probe");
  probes.spawn(std::move(fn));
}

void handoff::publish(core::Signal pending) {
  {
    std::lock_guard lock(mu_);
    if (published_) return;
    published_ = true;
    pending_ = std::move(pending);
  }
  closed_.Close();
}

core::Signal handoff::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void taskSet::spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  ++busy_;
  queue_.push_back(std::move(fn));
  dispatchLocked();
}

void taskSet::spawnFirst(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  ++busy_;
  first_.push_back(std::move(fn));
  dispatchLocked();
}

void taskSet::spawnAll(std::vector<std::function<void()>> first, std::vector<std::function<void()>> rest) {
  std::unique_lock lock(mu_);
  const size_t n = first.size() + rest.size();
  busy_ += n;
  for (auto& fn : first) first_.push_back(std::move(fn));
  for (auto& fn : rest) queue_.push_back(std::move(fn));
  for (size_t i = 0; i < n; ++i) dispatchLocked();
}

size_t taskSet::queuedLocked() const { return queue_.size() + first_.size(); }

bool taskSet::trySpawn(std::function<void()>& fn) {
  // At the front: whichever thread is called or started for it, this task
  // runs now and not behind queued ones, which may be what its caller's
  // siblings wait for.
  std::unique_lock lock(mu_);
  if (queuedLocked() < idle_) {
    // An idle thread not yet called for a queued task: it takes this one.
    ++busy_;
    first_.push_front(std::move(fn));
    ++calls_;
    // Under the lock: the task may end the set's owner, which then
    // destroys the set, before a notification after it would be sent.
    work_.notify_one();
    return true;
  }
  if (live_ >= cap_) return false;
  ++busy_;
  first_.push_front(std::move(fn));
  if (startLocked()) return true;
  fn = std::move(first_.front());
  first_.pop_front();
  --busy_;
  return false;
}

void taskSet::dispatchLocked() {
  // Queued tasks that an idle thread was already called for.
  if (queuedLocked() <= calls_) return;
  if (idle_ > calls_) {
    ++calls_;
    // Under the lock, as in trySpawn.
    work_.notify_one();
    return;
  }
  // Beyond the cap the task waits for the next thread whose task ends.
  if (live_ >= cap_) return;
  if (live_ < keep_ || eager_) {
    if (!startLocked() && live_ == 0) retryLocked();
    return;
  }
  // Most tasks are short: one of the threads at work is likely to take it
  // before a new one would be up.
  retryLocked();
}

void taskSet::retryLocked() {
  if (!stallMade_) {
    stall_ = core::AfterFunc(kStall, [this] { stalled(); }, timerClock(core::RealClock()));
    stallMade_ = true;
  } else if (!stall_.Pending()) {
    stall_.Reset(kStall);
  }
}

void taskSet::stalled() {
  std::unique_lock lock(mu_);
  if (stopping_ || queuedLocked() <= calls_ || idle_ > calls_ || live_ >= cap_) return;
  const bool started = startLocked();
  if ((queuedLocked() > calls_ + 1 || !started) && !stall_.Pending()) stall_.Reset(kStall);
}

bool taskSet::startLocked() {
  // Threads that ended are joined here, so that none piles up.
  for (worker* done : ended_) {
    done->thread.join();
    workers_.erase(done->self);
  }
  ended_.clear();
  ++live_;
  peak_ = std::max(peak_, live_);
  worker& w = workers_.emplace_back();
  w.self = std::prev(workers_.end());
  auto t = core::StartThread(name_, [this, p = &w] { loop(p); });
  if (!t) {
    workers_.pop_back();
    --live_;
    return false;
  }
  w.thread = std::move(*t);
  return true;
}

namespace {
// A thread gives its thread cache back when it finds nothing queued after
// this many tasks (at most once in 10 s).
constexpr int kTasksBeforeRelease = 16;
}  // namespace

void taskSet::loop(worker* w) {
  core::NameThread(name_);
  std::unique_lock lock(mu_);
  core::IdleCacheRelease release(kTasksBeforeRelease);
  for (;;) {
    if (queuedLocked() > 0) {
      release.Worked();
      auto& from = first_.empty() ? queue_ : first_;
      std::function<void()> task = std::move(from.front());
      from.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (--busy_ == 0) quiet_.notify_all();
      continue;
    }
    if (stopping_) break;
    // Nothing queued after a burst of tasks: what they freed goes back.
    if (release.WhenIdle(lock)) continue;
    ++idle_;
    const bool called = work_.wait_for(lock, kLinger, [&] { return calls_ > 0 || stopping_; });
    --idle_;
    if (calls_ > 0) {
      --calls_;
      continue;
    }
    if (stopping_) break;
    // Lingered without a task: keep_ idle threads stay, the others go.
    if (!called && idle_ >= keep_) break;
  }
  --live_;
  if (!stopping_) ended_.push_back(w);
}

void taskSet::joinAll() {
  std::list<worker> all;
  core::Timer stall;
  {
    std::unique_lock lock(mu_);
    quiet_.wait(lock, [&] { return busy_ == 0; });
    stopping_ = true;
    all.swap(workers_);
    stall = std::move(stall_);
    stallMade_ = false;
  }
  // Outside the lock: a firing under way takes it.
  stall = core::Timer();
  work_.notify_all();
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard lock(mu_);
  ended_.clear();
  idle_ = 0;
  calls_ = 0;
  stopping_ = false;
}

size_t taskSet::size() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t taskSet::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

size_t taskSet::queued() const {
  std::lock_guard lock(mu_);
  return queuedLocked();
}

// The sink handed to the source: a thin value over the engine.
class watcherSink final : public Sink {
 public:
  explicit watcherSink(engine* e) : e_(e) {}
  void BeginEnumeration() override { e_->beginEnumeration(); }
  void Delete(const std::string& key) override { e_->del(key); }
  void DeleteFinal(std::shared_ptr<const Object> object) override { e_->deleteFinal(std::move(object)); }
  void EndEnumeration() override { e_->endEnumeration(); }
  void Upsert(std::shared_ptr<const Object> object) override { e_->upsert(std::move(object)); }
  void BeginBatch() override { e_->beginBatch(); }
  void EndBatch() override { e_->endBatch(); }

 private:
  engine* e_;
};

namespace {

std::vector<std::string> factoryNames(const Config& conf) {
  std::vector<std::string> names;
  for (const auto& f : conf.Factories) names.push_back(f->Name());
  return names;
}

}  // namespace

engine::engine(Config conf, core::Context parent)
    : conf_(std::move(conf)),
      parent_(std::move(parent)),
      log_(core::log::ForName("quorvand/pipeline/watcher").WithPrefix(conf_.Name + " - ")),
      m_(newMetrics(conf_.Name, factoryNames(conf_))),
      unread_(log_, parent_.GetClock(), "units were never read: their objects were deleted before they were built"),
      failedBuilds_(log_, parent_.GetClock(), "units failed to build"),
      tailsGivenUp_(log_, parent_.GetClock(),
                    "drains of deleted objects' units left a tail that nobody reads again: the stop gave them up"),
      health_(core::health::RegisterWatchdog(conf_.Name, conf_.WatchdogGrace)),
      ctx_(core::WithCancel(parent_)),
      buildSem_(conf_.MaxParallelBuilds),
      activity_(health_, parent_.GetClock()),
      sink_(std::make_unique<watcherSink>(this)) {
  // The sums tell losses too: each carries the tag its lines carry.
  unread_.TagSummary(loss::tag(kUnitUnread, "", ""));
  tailsGivenUp_.TagSummary(loss::tag(kTailUnread, "", ""));
}

engine::~engine() {
  close();
  // A handler that still reads on past the stop no longer reaches the
  // engine when it ends.
  std::map<uint64_t, core::Registration> readingOn;
  {
    std::lock_guard lock(readingOnMu_);
    readingOn.swap(readingOn_);
  }
  for (auto& [id, reg] : readingOn) reg.Stop();
  opener_.joinAll();
  tasks_.joinAll();
  // Entries go outside the lock: a retry timer being destroyed waits for a
  // firing that takes the lock.
  std::map<std::string, entryPtr> left;
  {
    std::lock_guard lock(mu_);
    left.swap(entries_);
  }
}

void engine::start() {
  tasks_.spawn([this] {
    core::NameThread(conf_.Name);
    runSourceLoop(ctx_, *conf_.Source, *sink_, conf_.Name, conf_, m_.sourceRestarts);
    // The thread goes back to the set.
    core::NameThread("watcher-task");
    sourceDone_.Close();
    std::lock_guard lock(mu_);
    sourceSettled_.Close();
  });
}

void engine::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    // Every wait and drain of a stop ends by this deadline: behind an
    // output that never answers nothing else would end them, and the
    // process would never exit.
    core::Duration bound =
        conf_.ShutdownDrainTimeout > core::Duration::zero() ? conf_.ShutdownDrainTimeout : pipeline::kStopBound;
    // The process's stop, when one is under way, bounds the whole of it:
    // what closes after the watchers shares the same deadline.
    const core::WallTime now = clock().Now();
    if (auto stop = pipeline::StopDeadline(); stop && *stop - now < bound)
      bound = std::max<core::Duration>(*stop - now, core::Duration::zero());
    shutdownBy_ = now + bound;
    core::Signal s;
    shutdownSignal_ = s;
    shutdownTimer_ = core::AfterFunc(bound, [s]() mutable { s.Close(); }, clock());
  }
  // Drains of deleted units begun before the stop keep a deadline of their
  // own (the drain timeout, minutes); the stop waits for them, so they end
  // by its deadline instead, telling what they leave.
  std::vector<std::shared_ptr<Handler>> draining;
  {
    std::lock_guard lock(drainingMu_);
    for (const auto& [id, h] : draining_)
      if (auto p = h.lock()) draining.push_back(std::move(p));
  }
  for (const auto& h : draining) pipeline::AdvanceDrainDeadlineOf(*h, shutdownBy_);
  closed_.Close();
  ctx_.Cancel();
  log_.Debug().Printf("closing: waiting for the source");
  // Cancelled, the source still ends what it is inside of (a look-up of an
  // API server that may not answer): waited for up to the stop's deadline,
  // then let go. What it took and did not hand over is listed again by the
  // next process; it is joined with the task set.
  core::Signal deadline;
  {
    std::lock_guard lock(mu_);
    deadline = *shutdownSignal_;
  }
  const bool sourceEnded =
      core::WaitAny({sourceDone_, deadline}, core::WithClock(core::Background(), clock())) == 0;
  {
    std::lock_guard lock(mu_);
    if (!sourceEnded && !sourceDone_.Closed()) {
      pipeline::NoteLetGoAtStop();
      log_.Warn().Printf(
          "closing: the source had not ended by the stop's deadline; not waiting for it any longer (what it had "
          "not handed over is listed again by the next process)");
    }
    sourceSettled_.Close();
    for (auto& [key, e] : entries_) kickLocked(e);
    wanted_ = 0;
    m_.objects->Store(0);
  }
  log_.Debug().Printf("closing: waiting for the transitions ({} operations in flight)", activity_.inFlight());
  transitions_.Wait();
  activity_.idle();
  unread_.Flush();
  failedBuilds_.Flush();
  tailsGivenUp_.Flush();
  // Handlers still reading on in the background (a drain parked behind a
  // stalled output) are waited for up to the stop's deadline; what comes
  // after the watcher (the outputs' close) ends them.
  core::Context untilShutdownEnd = core::WithCancel(core::Background());
  core::Signal shutdownEnd = *untilShutdown();
  tasks_.spawn([this, untilShutdownEnd, shutdownEnd]() mutable {
    core::Registration stop = shutdownEnd.OnClose([untilShutdownEnd]() mutable { untilShutdownEnd.Cancel(); });
    if (!runOn_.Wait(untilShutdownEnd))
      log_.Debug().Printf("closed with handlers still reading on in the background; they end with the outputs");
    stop.Stop();
    untilShutdownEnd.Cancel();
    done_.Close();
  });
  log_.Debug().Printf("closed");
}

bool engine::quiet(core::Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  if (!transitions_.WaitFor(bound)) return false;
  return opens_.WaitFor(std::max<core::Duration>(until - std::chrono::steady_clock::now(), core::Duration::zero()));
}

Watcher::Watcher(std::unique_ptr<engine> e) : e_(std::move(e)) {}

Watcher::~Watcher() = default;

core::Result<void> Watcher::Close() {
  e_->close();
  return core::Ok();
}

core::Signal Watcher::Done() { return e_->done(); }

bool Watcher::Quiet(core::Duration bound) { return e_->quiet(bound); }

std::vector<Watcher::UnitView> Watcher::Units(const std::string& objectKey) {
  return e_->shownUnits(objectKey);
}

bool Watcher::HasEntry(const std::string& objectKey) { return e_->hasEntry(objectKey); }

size_t Watcher::Threads() const { return e_->threads(); }

size_t Watcher::PeakThreads() const { return e_->peakThreads(); }

core::Result<std::unique_ptr<Watcher>> New(Config conf, core::Context ctx) {
  conf.ApplyDefaults();
  if (auto v = conf.Validate(); !v) return std::unexpected(v.error());
  auto e = std::make_unique<engine>(std::move(conf), std::move(ctx));
  e->start();
  return std::make_unique<Watcher>(std::move(e));
}

}  // namespace quorvand::pipeline::watcher
