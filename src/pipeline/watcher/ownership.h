// ownership: one owner at a time for each source of a watcher.
//
// Units of one factory that read the same Source take a claim on it before
// they are built and give it up when closed. Several units of one holder
// (one object) may hold a source together; another holder waits until the
// source is free. A claim whose unit still reads on after its close is
// retired: the source stays owned, and even the same holder's new claims
// wait, until the claim is released once that reading has ended.
//
//   core::Signal freed;
//   auto claim = owners.tryAcquire(key, holder, &freed);
//   if (!claim) { retryWhen(freed); return; }   // held: no thread waits
//   ...
//   claim->retire();               // closed, still reading on
//   claim->release();              // reading ended
//
// Safe for concurrent use; claims may be retired and released from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/signal.h"

namespace quorvand::pipeline::watcher {

class ownership;

struct ownedSource {
  std::string holder;
  int held = 0;
  int pending = 0;
  core::Signal changed;
  int refs = 0;
};

// One claim. Dropping the last reference does not release it: call release.
class ownerToken {
 public:
  // Marks the claim's unit closed but still reading on.
  void retire();
  // Gives the claim up; only the first call has an effect.
  void release();

 private:
  friend class ownership;
  ownerToken(ownership* o, std::string name, std::shared_ptr<ownedSource> s)
      : o_(o), name_(std::move(name)), s_(std::move(s)) {}
  ownership* o_;
  std::string name_;
  std::shared_ptr<ownedSource> s_;
  bool released_ = false;  // guarded by the ownership's mutex
  bool retired_ = false;   // guarded by the ownership's mutex
};

class ownership {
 public:
  // Takes the source for `holder`, waiting while another holds it. An absent
  // cancel signal waits without end. Returns the claim (nullptr when
  // cancelled) and whether it had to wait (true too when cancelled).
  std::pair<std::shared_ptr<ownerToken>, bool> acquire(const std::string& name, const std::string& holder,
                                                       std::optional<core::Signal> cancel);
  // Takes the source without waiting; nullptr when it is not free for the
  // holder.
  std::shared_ptr<ownerToken> tryAcquire(const std::string& name, const std::string& holder);
  // The same; when the source is not free, also sets *freed to a signal
  // that closes as the next claim on it is released (the moment to try
  // again), so that the caller waits by registration, without a thread.
  std::shared_ptr<ownerToken> tryAcquire(const std::string& name, const std::string& holder, core::Signal* freed);

  // Records in the table (for tests and checks).
  size_t size() const;
  // Calls of acquire waiting for `name` (for tests and checks).
  int waiting(const std::string& name) const;

 private:
  friend class ownerToken;
  std::shared_ptr<ownerToken> takeLocked(const std::string& name, const std::string& holder,
                                         std::shared_ptr<ownedSource>& s);
  std::shared_ptr<ownedSource> findLocked(const std::string& name);
  void unrefLocked(const std::string& name, const std::shared_ptr<ownedSource>& s);

  mutable std::mutex mu_;  // guards sources_ and every ownedSource and token state
  std::map<std::string, std::shared_ptr<ownedSource>> sources_;
};

// Null-safe forms: an absent claim is ignored.
inline void retire(const std::shared_ptr<ownerToken>& t) {
  if (t) t->retire();
}
inline void release(const std::shared_ptr<ownerToken>& t) {
  if (t) t->release();
}

}  // namespace quorvand::pipeline::watcher
