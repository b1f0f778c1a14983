// KeepAlive: the throttle of a store's refreshes, so that a file touched
// over and over costs at most one refresh per interval.
//
//   if (!throttle.due(id)) return;   // refreshed less than interval ago
//   ... refresh ...
//   throttle.touched(id);            // only after a successful refresh
//
// Intervals are measured on the clock's steady time. Thread-safe; the mutex
// is held only for the map operation.
#pragma once

#include <mutex>
#include <unordered_map>

#include "core/allocator.h"
#include "core/clock.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

class KeepAlive {
 public:
  // When the map of last refreshes holds this many files it is emptied
  // whole, which only makes the next touch of each file run at once.
  static constexpr size_t kMaxEntries = 65536;

  KeepAlive(core::Duration interval, core::Clock& clock) : interval_(interval), clock_(clock) {}

  // True when id was never refreshed, or at least interval ago.
  bool due(const FileID& id);
  // Records a successful refresh of id now.
  void touched(const FileID& id);

  core::Duration interval() const { return interval_; }

 private:
  const core::Duration interval_;
  core::Clock& clock_;
  std::mutex mu_;  // guards last_
  // Outlives the files: kept apart from the work that touches them.
  std::unordered_map<FileID, core::SteadyTime, std::hash<FileID>, std::equal_to<FileID>,
                     core::KeptAllocator<std::pair<const FileID, core::SteadyTime>>>
      last_;
};

}  // namespace quorvand::pipeline::input::file::db
