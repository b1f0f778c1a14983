// The outputs a separator keeps, one per key (an index or a data stream),
// each with the time it was last used, and what every separator does with
// them alike: find under the read lock, close all in parallel, and close
// and forget the idle ones.
//
//   keyedOutputs<writer> outs;                    // guarded by outs.mutex
//   if (auto w = outs.touch(key, now)) w->Publish(...);
//   outs.clean(now, period, log);                 // from the cleaner's tick
//   outs.closeAll([](key, err) { ...warn... });   // from Close
//
// W needs hasData() and Close() -> core::Result<void>.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/thread_start.h"
#include "core/clock.h"

namespace quorvand::pipeline::output::httpout::common {

template <class W>
struct keyedOutputs {
  struct entry {
    std::shared_ptr<W> v;
    std::shared_ptr<std::atomic<int64_t>> ts;  // last use, whole Unix seconds
  };

  mutable std::shared_mutex mutex;  // guards closing and outputs
  bool closing = false;
  std::map<std::string, entry, std::less<>> outputs;

  void add(std::string key, std::shared_ptr<W> v, int64_t now) {
    outputs.emplace(std::move(key), entry{std::move(v), std::make_shared<std::atomic<int64_t>>(now)});
  }

  // The key's output with its last use set to now; null when it has none.
  // Takes the read lock.
  std::shared_ptr<W> touch(std::string_view key, int64_t now) {
    std::shared_lock lock(mutex);
    auto it = outputs.find(key);
    if (it == outputs.end()) return nullptr;
    it->second.ts->store(now, std::memory_order_relaxed);
    return it->second.v;
  }

  std::shared_ptr<W> get(std::string_view key) const {
    std::shared_lock lock(mutex);
    auto it = outputs.find(key);
    return it == outputs.end() ? nullptr : it->second.v;
  }

  std::vector<std::string> keys() const {
    std::shared_lock lock(mutex);
    std::vector<std::string> out;
    for (const auto& [k, _] : outputs) out.push_back(k);
    return out;
  }

  // Marks closing, so later keys get no output, and closes every output in
  // parallel (each drains what it holds); failed words the warning of one
  // that could not close.
  void closeAll(const std::function<void(const std::string&, const core::Error&)>& failed) {
    std::unique_lock lock(mutex);
    closing = true;
    std::vector<std::jthread> closers;
    for (auto& [key, e] : outputs) {
      if (!e.v) continue;
      closers.push_back(core::RunOnThreadOrHere("an output's close", [&failed, key, v = e.v] {
        if (auto r = v->Close(); !r) failed(key, r.error());
      }));
    }
    outputs.clear();
    for (auto& t : closers)
      if (t.joinable()) t.join();
  }

  // Closes and forgets the outputs unused for a whole period that hold no
  // data; the output of the empty key, the default, always stays.
  void clean(int64_t now, core::Duration period, const core::log::Logger& log) {
    std::unique_lock lock(mutex);
    for (auto it = outputs.begin(); it != outputs.end();) {
      const std::string& key = it->first;
      if (it->second.v->hasData() > 0 || key.empty()) {
        ++it;
        continue;
      }
      const core::Duration idle = std::chrono::seconds(now - it->second.ts->load(std::memory_order_relaxed));
      if (idle < period) {
        ++it;
        continue;
      }
      log.Debug().Printf("closing '{}'", key);
      if (auto r = it->second.v->Close(); !r) {
        log.Warn().Printf("failed to close the output for index {}. {}", key, r.error().Message());
        ++it;
        continue;
      }
      log.Debug().Printf("deleting outdated index '{}' (clean period = {}, last used = {} ago)", key,
                         core::text::FormatDuration(period), core::text::FormatDuration(idle));
      const std::string name = key;
      it = outputs.erase(it);
      log.Debug().Printf("cleaned index '{}'", name);
    }
  }
};

}  // namespace quorvand::pipeline::output::httpout::common
