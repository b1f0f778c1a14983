/*
 * Keeps one steady time per file and compares it with the interval under the map's mutex.
 */
#include "pipeline/input/file/db/keep_alive.h"

namespace quorvand::pipeline::input::file::db {

bool KeepAlive::due(const FileID& id) {
  const core::SteadyTime now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = last_.find(id);
  return it == last_.end() || now - it->second >= interval_;
}

void KeepAlive::touched(const FileID& id) {
  const core::SteadyTime now = clock_.Steady();
  std::lock_guard lock(mu_);
  // Clearing comes before the insert, so id's own time survives it.
  if (last_.size() >= kMaxEntries) last_.clear();
  last_[id] = now;
}

}  // namespace quorvand::pipeline::input::file::db
