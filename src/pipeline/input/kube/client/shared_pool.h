// SharedPool: one shared, immutable copy of each distinct value (a label
// map, a list of texts, a text) for as long as some record holds it.
//
//   static auto* pool = new SharedPool<StringMap>;          // process-wide
//   std::shared_ptr<const StringMap> m = pool->Get(decoded); // equal values share one copy
//
// The pool holds no value of its own: when the last holder of a copy lets
// go, the copy leaves the pool with it. A pod's distinct labels (a
// StatefulSet's pod name, a Job's uid) therefore cost nothing once the pod
// is gone, however many pods a burst brought, and the pool never holds a
// stale entry waiting for a later sweep. A copy's release finds the pool
// again, so a pool must outlive every copy it handed out (make it once and
// never delete it). Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quorvand::pipeline::input::kube::client {

template <class Value>
class SharedPool {
 public:
  // The shared copy equal to `probe` (anything that orders against Value
  // with <), made as Value(probe) when the pool has none (probe is moved
  // from then, if given as an rvalue). Throws std::bad_alloc.
  template <class Probe>
  std::shared_ptr<const Value> Get(Probe&& probe) {
    {
      std::lock_guard lock(mu_);
      if (auto held = findLocked(probe)) return held;
    }
    // Made outside the lock: should making it fail, its release (which
    // takes the lock) runs at once.
    std::shared_ptr<const Value> made(new Value(std::forward<Probe>(probe)), release{this});
    std::shared_ptr<const Value> other;  // an equal copy made meanwhile
    {
      std::lock_guard lock(mu_);
      other = findLocked(*made);
      if (!other) {
        slots_.insert(slot{made.get(), made});
        return made;
      }
    }
    return other;  // `made` is released past the lock, and has no entry
  }

  // Entries the pool holds now (tests).
  size_t Size() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  struct slot {
    const Value* value;  // alive while this entry is: its release takes the entry out first
    std::weak_ptr<const Value> held;
  };
  struct byValue {
    using is_transparent = void;
    static const Value& of(const slot& s) noexcept { return *s.value; }
    template <class T>
    static const T& of(const T& v) noexcept {
      return v;
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return of(a) < of(b);
    }
  };
  struct release {
    SharedPool* pool;
    void operator()(const Value* v) const noexcept {
      pool->forget(v);
      delete v;
    }
  };

  // The live copy equal to probe, or null. An entry whose last holder is
  // letting go and whose release waits for the lock is taken out here: the
  // release then finds no entry of its own.
  template <class Probe>
  std::shared_ptr<const Value> findLocked(const Probe& probe) {
    auto it = slots_.find(probe);
    if (it == slots_.end()) return nullptr;
    if (auto held = it->held.lock()) return held;
    slots_.erase(it);
    return nullptr;
  }

  // Takes v's own entry out (a newer copy of an equal value stays).
  void forget(const Value* v) noexcept {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(*v); it != slots_.end() && it->value == v) slots_.erase(it);
  }

  std::mutex mu_;  // guards slots_
  std::set<slot, byValue> slots_;
};

}  // namespace quorvand::pipeline::input::kube::client
