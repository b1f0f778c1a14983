#include "pipeline/watcher/ownership.h"

#include <vector>

#include "core/context.h"

namespace quorvand::pipeline::watcher {

namespace {

// A source is free for a holder when nobody holds it, or when the holder
// holds it with no retired claim still reading.
bool isFree(const ownedSource& s, const std::string& holder) {
  return s.holder.empty() || (s.holder == holder && s.pending == 0);
}

}  // namespace

std::shared_ptr<ownedSource> ownership::findLocked(const std::string& name) {
  auto& s = sources_[name];
  if (!s) s = std::make_shared<ownedSource>();
  return s;
}

std::shared_ptr<ownerToken> ownership::takeLocked(const std::string& name, const std::string& holder,
                                                  std::shared_ptr<ownedSource>& s) {
  s->holder = holder;
  s->held++;
  s->refs++;
  return std::shared_ptr<ownerToken>(new ownerToken(this, name, s));
}

void ownership::unrefLocked(const std::string& name, const std::shared_ptr<ownedSource>& s) {
  if (--s->refs > 0) return;
  auto it = sources_.find(name);
  if (it != sources_.end() && it->second == s) sources_.erase(it);
}

std::pair<std::shared_ptr<ownerToken>, bool> ownership::acquire(const std::string& name, const std::string& holder,
                                                                std::optional<core::Signal> cancel) {
  bool waited = false;
  for (;;) {
    std::shared_ptr<ownedSource> s;
    core::Signal changed;
    {
      std::lock_guard lock(mu_);
      s = findLocked(name);
      if (isFree(*s, holder)) return {takeLocked(name, holder, s), waited};
      changed = s->changed;
      s->refs++;
    }
    std::vector<core::Signal> signals{changed};
    if (cancel) signals.push_back(*cancel);
    int r = core::WaitAny(signals, core::Background());
    {
      std::lock_guard lock(mu_);
      unrefLocked(name, s);
    }
    if (r != 0) return {nullptr, true};
    waited = true;
  }
}

std::shared_ptr<ownerToken> ownership::tryAcquire(const std::string& name, const std::string& holder) {
  return tryAcquire(name, holder, nullptr);
}

std::shared_ptr<ownerToken> ownership::tryAcquire(const std::string& name, const std::string& holder,
                                                  core::Signal* freed) {
  std::lock_guard lock(mu_);
  auto s = findLocked(name);
  if (isFree(*s, holder)) return takeLocked(name, holder, s);
  // A record made only for this look-up goes again.
  if (s->refs == 0) {
    sources_.erase(name);
    // Nobody holds it after all: try again at once.
    if (freed) {
      core::Signal now;
      now.Close();
      *freed = now;
    }
    return nullptr;
  }
  // The record stays while a claim holds it, and that claim's release
  // closes this signal.
  if (freed) *freed = s->changed;
  return nullptr;
}

size_t ownership::size() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

int ownership::waiting(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(name);
  // Every claim not yet released holds one reference, every waiter another.
  return it == sources_.end() ? 0 : it->second->refs - it->second->held - it->second->pending;
}

void ownerToken::retire() {
  std::lock_guard lock(o_->mu_);
  if (retired_ || released_) return;
  retired_ = true;
  s_->held--;
  s_->pending++;
}

void ownerToken::release() {
  core::Signal wake;
  {
    std::lock_guard lock(o_->mu_);
    if (released_) return;
    released_ = true;
    if (retired_) {
      s_->pending--;
    } else {
      s_->held--;
    }
    if (s_->held + s_->pending == 0) s_->holder.clear();
    wake = s_->changed;
    s_->changed = core::Signal();
    o_->unrefLocked(name_, s_);
  }
  // Every waiter re-checks the free rule.
  wake.Close();
}

}  // namespace quorvand::pipeline::watcher
