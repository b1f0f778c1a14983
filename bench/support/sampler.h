// Benchmark support: readings of a running daemon taken in the background
// (its threads and RSS every 100 ms), and a count of texts in its output.
//
//   bench::Sampler s(p.pid());
//   ...                          // the load
//   auto f = s.Take();           // the most threads and RSS since the last Take
//   size_t n = bench::CountOf(p.Out() + p.Err(), "[loss=");
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/proc_readings.h"

namespace quorvand::bench {

// Samples one process's threads and RSS every 100 ms on a thread of its
// own, from construction to destruction. Safe for concurrent use.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), t_([this](std::stop_token st) { loop(st); }) {}
  struct Figures {
    long maxThreads = 0, maxRSS = 0;  // RSS in kB
    int samples = 0, over = 0;        // over: samples above 64 threads
  };
  // The figures since the last call (or since construction).
  Figures Take() {
    std::lock_guard lock(mu_);
    Figures f = f_;
    f_ = {};
    return f;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      const long threads = StatusValue(pid_, "Threads"), rss = StatusValue(pid_, "VmRSS");
      {
        std::lock_guard lock(mu_);
        f_.maxThreads = std::max(f_.maxThreads, threads);
        f_.maxRSS = std::max(f_.maxRSS, rss);
        f_.samples++;
        if (threads > 64) f_.over++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const pid_t pid_;
  std::mutex mu_;  // guards f_
  Figures f_;
  std::jthread t_;
};

// How many times `what` occurs in `text`.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The sum of the numbers that stand right before each `what` in `text`
// ("12 more drains ..." summed over every such line).
inline size_t SummedBefore(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    size_t from = at;
    while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
    if (from < at) n += std::stoul(text.substr(from, at - from));
  }
  return n;
}

// The summary line of the tails of deleted objects' units a stop gave up
// past the first few told in full.
inline constexpr const char* kTailsSummedUp = " more drains of deleted objects' units left a tail";

}  // namespace quorvand::bench
