#include "pipeline/input/file/reader/saver.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <exception>
#include <unordered_map>
#include <vector>

#include "core/log/logger.h"
#include "core/thread_name.h"
#include "core/thread_start.h"

namespace quorvand::pipeline::input::file::reader::saver {

namespace {

using namespace std::chrono_literals;

// How long a saver task waits for a save before it ends; the next save
// starts another.
constexpr auto kIdle = 10s;
// How long saves that nobody waits for are gathered. Far below any save
// interval, so a position is written as often as asked; a kill loses what
// the interval would lose and at most this much more.
constexpr auto kGather = 50ms;
// At most this many saves run in one round: a round's joined rows are
// written at once, and whatever waits for the store waits for all of them.
constexpr size_t kRoundMax = 256;

// The round the saver task of this thread runs, if any.
struct roundSlot {
  bool running = false;
  std::unique_ptr<Round> joined;
};
thread_local roundSlot tRound;

// The saves of one store, in order.
struct lane {
  std::mutex mu;  // guards the fields below
  std::condition_variable more;
  std::deque<std::function<void()>> saves;
  bool running = false;  // a task serves the lane
  bool busy = false;     // that task runs a save
  bool hurry = false;    // somebody waits for a queued save
};

struct registry {
  std::mutex mu;  // guards lanes
  std::unordered_map<const void*, std::shared_ptr<lane>> lanes;
  // Told whenever a save ends, for Flush.
  std::mutex doneMu;
  std::condition_variable done;
};

// Used by saver tasks until exit, so never freed. A child forked without
// exec has none of its parent's saver tasks, while the lanes it copied say
// they are served (and their mutexes may be held by a thread it does not
// have): it starts on lanes of its own, or its first save would wait for
// ever on a task that is not there.
std::atomic<registry*> gRegistry{nullptr};

registry& lanes() {
  static std::once_flag once;
  std::call_once(once, [] {
    gRegistry.store(new registry(), std::memory_order_release);
    ::pthread_atfork(nullptr, nullptr, [] { gRegistry.store(new registry(), std::memory_order_release); });
  });
  return *gRegistry.load(std::memory_order_acquire);
}

// Runs one step of a round (a save, or the round's End). A step that
// throws fails alone: the task goes on with the next, and the process
// with it.
template <typename F>
void guarded(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    static core::log::Logger& log = core::log::ForName("quorvand/pipeline/input/file");
    log.Warn().Printf("a position save failed: {} ended with an exception: {}", what, e.what());
  } catch (...) {
    static core::log::Logger& log = core::log::ForName("quorvand/pipeline/input/file");
    log.Warn().Printf("a position save failed: {} ended with an exception", what);
  }
}

void serve(std::shared_ptr<lane> l) {
  core::NameThread("saver");
  std::unique_lock lock(l->mu);
  for (;;) {
    if (!l->more.wait_for(lock, kIdle, [&] { return !l->saves.empty(); })) {
      l->running = false;
      return;
    }
    if (!l->hurry) l->more.wait_for(lock, kGather, [&] { return l->hurry; });
    while (!l->saves.empty()) {
      std::vector<std::function<void()>> round;
      const size_t n = std::min(l->saves.size(), kRoundMax);
      round.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        round.push_back(std::move(l->saves.front()));
        l->saves.pop_front();
      }
      l->busy = true;
      lock.unlock();
      tRound.running = true;
      for (std::function<void()>& save : round) {
        guarded("a save", save);
        save = nullptr;  // what it holds goes before the round ends
      }
      tRound.running = false;
      if (std::unique_ptr<Round> joined = std::move(tRound.joined)) guarded("a round's write", [&] { joined->End(); });
      round.clear();
      lock.lock();
      l->busy = false;
      lock.unlock();
      {
        std::lock_guard d(lanes().doneMu);
      }
      lanes().done.notify_all();
      lock.lock();
    }
    l->hurry = false;
  }
}

std::shared_ptr<lane> laneOf(const void* store, bool make) {
  registry& r = lanes();
  std::lock_guard lock(r.mu);
  if (!make) {
    const auto it = r.lanes.find(store);
    return it == r.lanes.end() ? nullptr : it->second;
  }
  auto& slot = r.lanes[store];
  if (!slot) slot = std::make_shared<lane>();
  return slot;
}

void hurry(lane& l) {
  std::lock_guard lock(l.mu);
  if (l.saves.empty() || l.hurry) return;
  l.hurry = true;
  l.more.notify_one();
}

}  // namespace

Round* Joined(const std::function<std::unique_ptr<Round>()>& make) {
  if (!tRound.running) return nullptr;
  if (!tRound.joined) tRound.joined = make();
  return tRound.joined.get();
}

bool Post(const void* store, std::function<void()>& save, bool leisurely) {
  const std::shared_ptr<lane> l = laneOf(store, true);
  std::lock_guard lock(l->mu);
  if (!l->running) {
    // With no thread to be had the caller writes the save itself; the next
    // save tries again.
    if (!core::StartDetached("position saver", [l] { serve(l); })) return false;
    l->running = true;
  }
  l->saves.push_back(std::move(save));
  // A gathering under way ends by itself; only the first save of one
  // wakes the task.
  if (!leisurely) {
    l->hurry = true;
    l->more.notify_one();
  } else if (l->saves.size() == 1) {
    l->more.notify_one();
  }
  return true;
}

void Hurry(const void* store) {
  if (const std::shared_ptr<lane> l = laneOf(store, false)) hurry(*l);
}

bool Flush(std::chrono::milliseconds bound) {
  registry& r = lanes();
  const auto until = std::chrono::steady_clock::now() + bound;
  auto idle = [&] {
    std::lock_guard lock(r.mu);
    for (auto& [key, l] : r.lanes) {
      std::lock_guard ll(l->mu);
      if (!l->saves.empty() || l->busy) return false;
    }
    return true;
  };
  {
    std::lock_guard lock(r.mu);
    for (auto& [key, l] : r.lanes) hurry(*l);
  }
  std::unique_lock d(r.doneMu);
  while (!idle()) {
    if (r.done.wait_until(d, std::min(until, std::chrono::steady_clock::now() + 10ms)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return idle();
  }
  return true;
}

}  // namespace quorvand::pipeline::input::file::reader::saver
