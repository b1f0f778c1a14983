// Helpers shared by the multi-output tests.
#pragma once

#include <chrono>
#include <thread>

namespace quorvand::pipeline::output::multi::testutil {

// Waits, bounded in real time, until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorvand::pipeline::output::multi::testutil
