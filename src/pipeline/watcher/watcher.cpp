#include "pipeline/watcher/watcher.h"

#include <pthread.h>

#include "core/health/health.h"
#include "pipeline/watcher/engine.h"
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
  if (looking_ > 0) {
    // Awake already: no call needed.
    --looking_;
    claims_.fetch_add(1, std::memory_order_release);
    return;
  }
  if (idle_ > 0) {
    // That thread, or one whose task ends first, takes it up.
    --idle_;
    ++calls_;
    lock.unlock();
    work_.notify_one();
    return;
  }
  // Threads that ended are joined here, so that none piles up.
  for (worker* done : ended_) {
    done->thread.join();
    workers_.erase(done->self);
  }
  ended_.clear();
  worker& w = workers_.emplace_back();
  w.self = std::prev(workers_.end());
  w.thread = std::jthread([this, p = &w] { loop(p); });
}

void taskSet::loop(worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (--busy_ == 0) quiet_.notify_all();
      continue;
    }
    if (stopping_) break;
    // Look for the next task a moment before sleeping.
    ++looking_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kLookAround;
    while (claims_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lock.lock();
    if (claims_.load(std::memory_order_relaxed) > 0) {
      // A claim on a looking thread: this one takes it up.
      claims_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    --looking_;
    if (stopping_ || idle_ >= kMaxIdle) break;
    ++idle_;
    work_.wait_for(lock, kLinger, [&] { return calls_ > 0 || stopping_; });
    if (calls_ > 0) {
      // The caller counted this thread out of the idle ones.
      --calls_;
      continue;
    }
    --idle_;
    break;
  }
  if (!stopping_) ended_.push_back(w);
}

void taskSet::joinAll() {
  std::list<worker> all;
  {
    std::unique_lock lock(mu_);
    quiet_.wait(lock, [&] { return busy_ == 0; });
    stopping_ = true;
    all.swap(workers_);
  }
  work_.notify_all();
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard lock(mu_);
  ended_.clear();
  idle_ = 0;
  calls_ = 0;
  looking_ = 0;
  claims_ = 0;
  stopping_ = false;
}

size_t taskSet::size() const {
  std::lock_guard lock(mu_);
  return workers_.size();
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
      health_(core::health::RegisterWatchdog(conf_.Name, conf_.WatchdogGrace)),
      ctx_(core::WithCancel(parent_)),
      buildSem_(conf_.MaxParallelBuilds),
      activity_(health_, parent_.GetClock()),
      sink_(std::make_unique<watcherSink>(this)) {}

engine::~engine() {
  close();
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
    std::string label = conf_.Name.substr(0, 15);
    pthread_setname_np(pthread_self(), label.c_str());
    runSourceLoop(ctx_, *conf_.Source, *sink_, conf_.Name, conf_, m_.sourceRestarts);
    sourceDone_.Close();
  });
}

void engine::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    if (conf_.ShutdownDrainTimeout > core::Duration::zero()) {
      shutdownBy_ = clock().Now() + conf_.ShutdownDrainTimeout;
      core::Signal s;
      shutdownSignal_ = s;
      shutdownTimer_ = core::AfterFunc(conf_.ShutdownDrainTimeout, [s]() mutable { s.Close(); }, clock());
    }
  }
  closed_.Close();
  ctx_.Cancel();
  log_.Debug().Printf("closing: waiting for the source");
  sourceDone_.Wait();
  {
    std::lock_guard lock(mu_);
    for (auto& [key, e] : entries_) kickLocked(e);
    wanted_ = 0;
    m_.objects->Store(0);
  }
  log_.Debug().Printf("closing: waiting for the transitions ({} operations in flight)", activity_.inFlight());
  transitions_.Wait();
  activity_.idle();
  tasks_.spawn([this] {
    runOn_.Wait();
    done_.Close();
  });
  log_.Debug().Printf("closed");
}

bool engine::quiet(core::Duration bound) {
  return transitions_.WaitFor(bound);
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
  std::vector<UnitView> out;
  e_->forEachState(objectKey, [&](const std::string& f, const std::string& k, const unitState& st) {
    out.push_back({f, k, st.unit.Fingerprint, st.unit.reads(), st.handler != nullptr, st.drained, st.owed, st.idle,
                   st.awaiting, st.unread, st.failedBuilds});
  });
  return out;
}

bool Watcher::HasEntry(const std::string& objectKey) { return e_->hasEntry(objectKey); }

size_t Watcher::Threads() const { return e_->threads(); }

core::Result<std::unique_ptr<Watcher>> New(Config conf, core::Context ctx) {
  conf.ApplyDefaults();
  if (auto v = conf.Validate(); !v) return std::unexpected(v.error());
  auto e = std::make_unique<engine>(std::move(conf), std::move(ctx));
  e->start();
  return std::make_unique<Watcher>(std::move(e));
}

}  // namespace quorvand::pipeline::watcher
