// State: where the macOS inputs keep what must survive a restart (the last
// reported boot, acknowledged baselines, resume points), as bytes under
// keys that begin with "macos.".
//
// In the daemon it is the settings store of the state database
// (NewState); tests hand their own implementation, for instance one that
// fails on demand. A key that was never stored reads as
// core::database::EndOfData, which callers test with Absent():
//
//   auto b = state->GetBytes(ctx, "macos.last_boot");
//   if (!b && Absent(b.error())) { ...never saved... }
//
// Implementations must be safe to call from any thread: saves run in the
// output's tasks when an acknowledgement arrives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace quorvand::settings {
class Store;
}

namespace quorvand::pipeline::input::macos {

class State {
 public:
  virtual ~State() = default;
  // The bytes stored under key; core::database::EndOfData when the key was
  // never stored; any other error as the store reported it.
  virtual core::Result<std::string> GetBytes(const core::Context& ctx, std::string_view key) = 0;
  // Stores bytes under key, replacing what was there.
  virtual core::Result<void> SaveBytes(const core::Context& ctx, std::string_view key, std::string_view bytes) = 0;
};

// The settings store as a State. The store must stay open while the State
// is used; null gives null.
std::shared_ptr<State> NewState(std::shared_ptr<settings::Store> store);

// True when err says the key was never stored.
bool Absent(const core::Error& err);

}  // namespace quorvand::pipeline::input::macos
