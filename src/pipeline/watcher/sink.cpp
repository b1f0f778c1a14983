// The front half of the watcher: the sink's operations, the enumeration
// sweep, scheduling transitions, the build slots and the shared waits.
#include <sys/resource.h>

#include "core/text/text.h"
#include "pipeline/watcher/engine.h"

namespace quorvand::pipeline::watcher {

entryPtr engine::newEntryLocked(const std::string& key) {
  auto e = std::make_shared<entry>(key);
  entries_[key] = e;
  return e;
}

void engine::upsert(std::shared_ptr<const Object> o) {
  if (!o) return;
  std::string key = o->Key();
  if (key.empty()) {
    log_.Warn().Printf("ignoring an object without a key");
    return;
  }
  if (conf_.Filter && !conf_.Filter(*o)) {
    log_.Trace().Printf("ignoring {}: rejected by the filter", key);
    del(key, true);
    return;
  }
  // Logs opened for the final read of an earlier deletion: the object is
  // back, and its units are built again. Closed outside the lock.
  decltype(entry::early) early;
  std::lock_guard lock(mu_);
  if (closing_) return;
  entryPtr e;
  bool made = false;
  if (auto it = entries_.find(key); it != entries_.end()) {
    e = it->second;
  } else {
    e = newEntryLocked(key);
    made = true;
  }
  if (!e->desired) {
    m_.objects->Store(++wanted_);
    if (made) {
      log_.Info().Printf("watching {}", key);
    } else {
      log_.Info().Printf("watching {} again", key);
    }
  }
  e->desired = std::move(o);
  early.swap(e->early);
  e->final.reset();
  e->finalUntrusted = false;
  e->epoch = epoch_;
  kickLocked(e);
}

void engine::del(const std::string& key, bool rejected) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second->desired) return;
  log_.Info().Printf("closing {}", key);
  if (!rejected) lastStateAsFinalLocked(it->second);
  forgetLocked(it->second);
}

void engine::lastStateAsFinalLocked(const entryPtr& e) {
  if (!e->desired || e->final) return;
  e->final = e->desired;
  e->finalUntrusted = false;
}

namespace {

// The descriptors that logs opened early may hold at once: a quarter of the
// process's limit, so that a burst of deletions whose final reads lag
// cannot take the descriptors its outputs and other inputs need.
int64_t earlyLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<int64_t>(lim.rlim_cur / 4);
}

}  // namespace

std::shared_ptr<bequest> engine::earlyBoxLocked(const entryPtr& e, const std::string& factory, const Unit& u) {
  auto& slot = e->early[factory][u.Key];
  if (!slot.box) {
    slot.reads = u.reads();
    slot.box = std::make_shared<bequest>(parent_);
  }
  return slot.reads == u.reads() ? slot.box : nullptr;
}

void engine::forgetLocked(const entryPtr& e) {
  e->desired.reset();
  m_.objects->Store(--wanted_);
  kickLocked(e);
}

void engine::deleteGone(const std::string& key, bool rejected) {
  std::lock_guard lock(mu_);
  if (!takesDeletionLocked()) return;
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second->desired) return;
  log_.Info().Printf("closing {}", key);
  if (!rejected) lastStateAsFinalLocked(it->second);
  forgetLocked(it->second);
}

void engine::deleteFinal(std::shared_ptr<const Object> o) {
  if (!o) return;
  std::string key = o->Key();
  if (key.empty()) {
    log_.Warn().Printf("ignoring an object without a key");
    return;
  }
  std::shared_ptr<const Object> final = o;
  bool trusted = true;
  if (auto fo = std::dynamic_pointer_cast<const FinalObject>(o)) {
    std::shared_ptr<const Object> previous;
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) previous = it->second->desired;
    }
    auto fs = fo->Final(previous);
    if (!fs.State) {
      deleteGone(key);
      return;
    }
    final = fs.State;
    trusted = fs.Trusted;
  }
  if (conf_.Filter && !conf_.Filter(*final)) {
    log_.Trace().Printf("ignoring the final state of {}: rejected by the filter", key);
    deleteGone(key, true);
    return;
  }
  std::lock_guard lock(mu_);
  if (!takesDeletionLocked()) return;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    auto e = newEntryLocked(key);
    log_.Info().Printf("closing {}: first observed deleted", key);
    e->final = final;
    e->finalUntrusted = !trusted;
    if (trusted) openEarlyLocked(e, final);
    kickLocked(e);
    return;
  }
  const auto& e = it->second;
  if (!e->desired) return;
  log_.Info().Printf("closing {}", key);
  e->final = final;
  e->finalUntrusted = !trusted;
  if (trusted) openEarlyLocked(e, final);
  forgetLocked(e);
}

void engine::openEarlyLocked(const entryPtr& e, const std::shared_ptr<const Object>& final) {
  // The logs of the final state's units are opened ahead of every queued
  // transition, and off the source's task (which goes on with the next
  // event meanwhile): the runtime removes them a few seconds after the
  // deletion, and the final read of an object that went before it was
  // built may come later than that. Logs that come after the final read's
  // build, and those of units that still run (whose readers hold their
  // own), are closed unused.
  std::weak_ptr<entry> w = e;
  openLocked([this, w, final] {
    if (earlyHeld_->load() >= earlyLimit()) {
      log_.Debug().Printf("the logs of {} are not opened before its final read: {} logs opened early are held",
                          final->Key(), earlyHeld_->load());
      return;
    }
    for (const auto& factory : conf_.Factories) {
      // A plan that fails is told by the final read, which plans again.
      auto planned = factory->Plan(final);
      if (!planned) continue;
      for (const auto& u : *planned) {
        if (!u.OpenRun || !u.BuildHanded || u.Ephemeral || !ownRun(u)) continue;
        auto logs = u.OpenRun();
        if (logs.empty()) continue;
        const auto n = static_cast<int64_t>(logs.size());
        earlyHeld_->fetch_add(n);
        std::shared_ptr<void> held(nullptr, [count = earlyHeld_, n](void*) { count->fetch_sub(n); });
        std::shared_ptr<bequest> box;
        if (auto e = w.lock()) {
          std::lock_guard lock(mu_);
          if (!e->desired) {
            box = earlyBoxLocked(e, factory->Name(), u);
            if (box) e->early[factory->Name()][u.Key].held.push_back(held);
          }
        }
        // Given outside the lock; a box already taken closes them.
        give(box.get(), std::move(logs));
      }
    }
  });
}

void engine::beginEnumeration() {
  std::lock_guard lock(mu_);
  if (closing_) return;
  ++epoch_;
  log_.Debug().Printf("enumeration {} started", epoch_);
}

void engine::endEnumeration() {
  std::lock_guard lock(mu_);
  if (closing_) return;
  int swept = 0;
  for (auto& [key, e] : entries_) {
    if (!e->desired || e->epoch == epoch_) continue;
    log_.Info().Printf("closing {}: not observed by enumeration {}", key, epoch_);
    lastStateAsFinalLocked(e);
    forgetLocked(e);
    ++swept;
  }
  log_.Debug().Printf("enumeration {} ended, {} objects swept, {} wanted", epoch_, swept, wanted_);
}

void engine::kickLocked(const entryPtr& e) {
  if (e->busy) {
    e->dirty = true;
    // Ends the waits of the running transition at once.
    core::Signal old = e->wake;
    e->wake = core::Signal();
    old.Close();
    return;
  }
  e->busy = true;
  e->dirty = false;
  transitions_.Add(1);
  // The object of a build goes before the closes of deleted ones: a new
  // object is not kept waiting behind a burst of deletions. So does an
  // object that went before it was built, whose final read is its first
  // build: the runtime removes its logs soon. An ended object does not:
  // its logs are whole and stay, and a node's thousands of finished pods
  // read behind a slow output would keep a pod that runs waiting. The
  // transition ends transitions_ itself, also when it is resumed later.
  auto fn = [this, e] { transition(e); };
  const bool builds = e->desired ? !e->desired->Ended() : !e->taken;
  if (builds && !closing_) {
    spawnLocked([this, e, fn] {
      {
        // A built object deleted while it waited goes behind the builds
        // again.
        std::lock_guard lock(mu_);
        if (!e->desired && e->taken && !closing_) {
          tasks_.spawn(fn);
          return;
        }
      }
      fn();
    }, true);
  } else {
    spawnLocked(std::move(fn), false);
  }
}

void engine::spawnLocked(std::function<void()> fn, bool first) {
  if (batcher_ == std::this_thread::get_id()) {
    (first ? heldFirst_ : held_).push_back(std::move(fn));
  } else if (first) {
    tasks_.spawnFirst(std::move(fn));
  } else {
    tasks_.spawn(std::move(fn));
  }
}

void engine::openLocked(std::function<void()> fn) {
  // Counted until the function goes, run or not (a task set dropping it at
  // its end).
  opens_.Add(1);
  std::shared_ptr<void> counted(nullptr, [this](void*) { opens_.Done(); });
  fn = [fn = std::move(fn), counted = std::move(counted)] { fn(); };
  if (batcher_ == std::this_thread::get_id()) {
    heldOpens_.push_back(std::move(fn));
  } else {
    opener_.spawn(std::move(fn));
  }
}

void engine::beginBatch() {
  std::lock_guard lock(mu_);
  batcher_ = std::this_thread::get_id();
}

void engine::endBatch() {
  std::vector<std::function<void()>> first, rest, opens;
  {
    std::lock_guard lock(mu_);
    if (batcher_ != std::this_thread::get_id()) return;
    batcher_ = {};
    first.swap(heldFirst_);
    rest.swap(held_);
    opens.swap(heldOpens_);
  }
  // The opens first: the runtime removes those logs soon.
  if (!opens.empty()) opener_.spawnAll({}, std::move(opens));
  if (!first.empty() || !rest.empty()) tasks_.spawnAll(std::move(first), std::move(rest));
}

void engine::takeUpAgain(const std::weak_ptr<entry>& w, const char* why) {
  auto e = w.lock();
  if (!e) return;
  std::lock_guard lock(mu_);
  // A stop takes every entry up itself.
  if (closing_) return;
  if (auto it = entries_.find(e->key); it == entries_.end() || it->second != e) return;
  log_.Debug().Printf("{}: {}", e->key, why);
  kickLocked(e);
}

namespace {

// Takes a permit, or gives up when one of `stops` closes first.
bool acquireUnless(core::Semaphore& sem, const std::vector<core::Signal>& stops) {
  if (sem.TryAcquire()) return true;
  if (stops.empty()) return sem.Acquire(core::Background());
  core::Context ctx = core::WithCancel(core::Background());
  std::vector<core::Registration> regs;
  for (const auto& s : stops) regs.push_back(s.OnClose([ctx]() mutable { ctx.Cancel(); }));
  bool ok = sem.Acquire(ctx);
  for (auto& r : regs) r.Stop();
  ctx.Cancel();
  return ok;
}

}  // namespace

bool engine::acquireBuildSlot(const core::Signal& cancel, bool shutdownAware) {
  std::vector<core::Signal> stops;
  if (shutdownAware) {
    {
      std::lock_guard lock(mu_);
      if (shutdownBy_ != core::WallTime{} && clock().Now() >= shutdownBy_) return false;
    }
    if (auto s = untilShutdown()) stops.push_back(*s);
  } else {
    stops = {closed_, cancel};
  }
  return acquireUnless(buildSem_, stops);
}

void engine::releaseBuildSlot() { buildSem_.Release(); }

std::optional<core::Signal> engine::untilShutdown() {
  std::lock_guard lock(mu_);
  return shutdownSignal_;
}

bool engine::await(const std::optional<core::Signal>& signal, const std::optional<core::Signal>& cancel,
                   bool shutdownAware) {
  if (!signal) return true;
  std::optional<core::Signal> stop = shutdownAware ? untilShutdown() : cancel;
  if (!stop) {
    signal->Wait();
    return true;
  }
  return core::WaitAny({*signal, *stop}, core::Background()) == 0;
}

bool engine::awaitHandoffs(const handoffList& list, const core::Signal& cancel) {
  for (const auto& h : list) {
    if (!await(h->closed(), cancel, false)) return false;
    if (!await(h->pending(), cancel, false)) return false;
  }
  return true;
}

bool engine::isDirty(const entryPtr& e) {
  std::lock_guard lock(mu_);
  return e->dirty || closing_;
}

}  // namespace quorvand::pipeline::watcher
