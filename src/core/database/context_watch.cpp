/*
 * Ties a context's cancellation to sqlite3_interrupt. The callback holds the bare handle, so the
 * connection must stay open until the watch is destroyed.
 */
#include "core/database/context_watch.h"

#include <sqlite3.h>

#include "core/log/logger.h"

namespace quorvand::core::database {

std::unique_ptr<InterruptWatch> InterruptWatch::Start(const Context& ctx, sqlite3* db) {
  if (!ctx.Cancellable()) return nullptr;
  std::unique_ptr<InterruptWatch> w(new InterruptWatch());
  w->registration_ = ctx.OnCancel([db] {
    core::log::ForName("core/database/sqlite").Debug().Printf("ctx cancelled, calling sqlite3_interrupt");
    sqlite3_interrupt(db);
  });
  return w;
}

}  // namespace quorvand::core::database
