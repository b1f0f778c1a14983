// Interrupting a running SQLite statement when the caller's context ends.
// Internal to the binding.
#pragma once

#include <memory>

#include "core/context.h"

struct sqlite3;

namespace quorvand::core::database {

using core::Background;
using core::Context;

// While it lives, the end of ctx interrupts the statement running on db
// (sqlite3_interrupt, which SQLite allows from any thread). Destroying it
// unregisters the callback and, when the callback is running, waits for it
// to finish, so an interrupt never reaches a later statement.
class InterruptWatch {
 public:
  // Null when ctx can never end: such a statement needs no watch.
  static std::unique_ptr<InterruptWatch> Start(const Context& ctx, sqlite3* db);
  ~InterruptWatch() { registration_.Stop(); }

 private:
  InterruptWatch() = default;
  core::Registration registration_;
};

}  // namespace quorvand::core::database
