#include "pipeline/input/file/rotated/rescan_ticker.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/signal.h"
#include "core/thread_name.h"
#include "core/thread_start.h"

namespace quorvand::pipeline::input::file::rotated::rescanTicker {

namespace {

// The ticks of one clock and the task that runs them.
struct ticker {
  std::mutex mu;  // guards ticks and running
  std::condition_variable ended;
  std::map<uint64_t, std::function<void()>> ticks;
  // The token whose tick runs now; 0 for none.
  uint64_t running = 0;
  core::Signal stop;
  std::jthread task;

  void loop(core::Clock& clock, core::Duration every) {
    const core::Context ctx = core::WithClock(core::Background(), clock);
    for (;;) {
      if (core::WaitAny({stop}, ctx, every) != core::kWaitTimedOut) return;
      std::vector<uint64_t> tokens;
      {
        std::lock_guard lock(mu);
        for (const auto& [t, fn] : ticks) tokens.push_back(t);
      }
      for (uint64_t t : tokens) {
        std::function<void()> fn;
        {
          std::lock_guard lock(mu);
          auto it = ticks.find(t);
          if (it == ticks.end()) continue;
          fn = it->second;
          running = t;
        }
        fn();
        {
          std::lock_guard lock(mu);
          running = 0;
        }
        ended.notify_all();
        if (stop.Closed()) return;
      }
    }
  }
};

std::mutex tableMu;  // guards table and nextToken; taken before a ticker's mu
std::map<core::Clock*, std::shared_ptr<ticker>>& table() {
  static auto* t = new std::map<core::Clock*, std::shared_ptr<ticker>>();
  return *t;
}
uint64_t nextToken = 0;

}  // namespace

uint64_t add(core::Clock& clock, core::Duration every, std::function<void()> tick) {
  std::lock_guard lock(tableMu);
  auto& slot = table()[&clock];
  if (!slot) slot = std::make_shared<ticker>();
  if (!slot->task.joinable()) {
    // Without a thread the ticks wait for the next input's start, which
    // tries again.
    auto t = core::StartThread("the rescan ticker", [t = slot.get(), &clock, every] {
      core::NameThread("rescan-ticker");
      t->loop(clock, every);
    });
    if (t) slot->task = std::move(*t);
  }
  const uint64_t token = ++nextToken;
  std::lock_guard tl(slot->mu);
  slot->ticks.emplace(token, std::move(tick));
  return token;
}

void remove(core::Clock& clock, uint64_t token) {
  std::shared_ptr<ticker> t;
  {
    std::lock_guard lock(tableMu);
    auto it = table().find(&clock);
    if (it == table().end()) return;
    t = it->second;
  }
  {
    // Waited for without the table's lock: the tick may wait for a lock
    // that a task adding another input holds.
    std::unique_lock tl(t->mu);
    if (t->ticks.erase(token) == 0) return;
    t->ended.wait(tl, [&] { return t->running != token; });
  }
  std::shared_ptr<ticker> gone;
  {
    std::lock_guard lock(tableMu);
    auto it = table().find(&clock);
    if (it != table().end() && it->second == t) {
      std::lock_guard tl(t->mu);
      if (t->ticks.empty()) {
        gone = t;
        table().erase(it);
      }
    }
  }
  if (!gone) return;
  // The last tick of its clock went: its task ends before the clock may.
  gone->stop.Close();
  if (gone->task.joinable()) gone->task.join();
}

}  // namespace quorvand::pipeline::input::file::rotated::rescanTicker
