#include "pipeline/input/file/reader/saver.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace quorvand::pipeline::input::file::reader::saver {

namespace {

using namespace std::chrono_literals;

// How long a saver task waits for a save before it ends; the next save
// starts another.
constexpr auto kIdle = 10s;

// The saves of one store, in order.
struct lane {
  std::mutex mu;  // guards the fields below
  std::condition_variable more;
  std::deque<std::function<void()>> saves;
  bool running = false;  // a task serves the lane
  bool busy = false;     // that task runs a save
};

struct registry {
  std::mutex mu;  // guards lanes
  std::unordered_map<const void*, std::shared_ptr<lane>> lanes;
  // Told whenever a save ends, for Flush.
  std::mutex doneMu;
  std::condition_variable done;
};

registry& lanes() {
  static registry* r = new registry();  // used by saver tasks until exit
  return *r;
}

void serve(std::shared_ptr<lane> l) {
  std::unique_lock lock(l->mu);
  for (;;) {
    if (!l->more.wait_for(lock, kIdle, [&] { return !l->saves.empty(); })) {
      l->running = false;
      return;
    }
    std::function<void()> save = std::move(l->saves.front());
    l->saves.pop_front();
    l->busy = true;
    lock.unlock();
    save();
    save = nullptr;  // what it holds goes before the lane is looked at again
    lock.lock();
    l->busy = false;
    lock.unlock();
    {
      std::lock_guard d(lanes().doneMu);
    }
    lanes().done.notify_all();
    lock.lock();
  }
}

}  // namespace

bool Post(const void* store, std::function<void()>& save) {
  std::shared_ptr<lane> l;
  {
    registry& r = lanes();
    std::lock_guard lock(r.mu);
    auto& slot = r.lanes[store];
    if (!slot) slot = std::make_shared<lane>();
    l = slot;
  }
  std::lock_guard lock(l->mu);
  if (!l->running) {
    try {
      std::thread(serve, l).detach();
    } catch (const std::system_error&) {
      return false;  // the next save tries again
    }
    l->running = true;
  }
  l->saves.push_back(std::move(save));
  l->more.notify_one();
  return true;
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
  std::unique_lock d(r.doneMu);
  while (!idle()) {
    if (r.done.wait_until(d, std::min(until, std::chrono::steady_clock::now() + 10ms)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return idle();
  }
  return true;
}

}  // namespace quorvand::pipeline::input::file::reader::saver
