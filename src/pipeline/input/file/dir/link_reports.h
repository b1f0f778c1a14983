// linkReports: the warnings of one directory watcher about links it does
// not follow. Each link and target is told once; of those, the first
// kInFull of an interval are written one by one and the rest are counted
// and summed up in one line by the first report or walk after the interval
// ends, so a tree full of planted links cannot flood the log.
//
//   linkReports reports(clock);
//   reports.report(logger, key, text);   // at each refused link
//   reports.flush(logger);              // at the end of each walk
//
// Not locked: used by the walking task only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/clock.h"
#include "core/log/logger.h"

namespace quorvand::pipeline::input::file::dir {

class linkReports {
 public:
  static constexpr core::Duration kInterval = std::chrono::minutes(1);
  static constexpr int kInFull = 5;
  // Links remembered as told; past this many the memory starts again.
  static constexpr size_t kRemembered = 4096;

  explicit linkReports(core::Clock& clock) : clock_(clock) {}

  // Warns of the link once per key (its path and its target).
  void report(core::log::Logger& log, const std::string& key, const std::string& text);
  // Writes the summary of an interval that has ended, if it held any back.
  void flush(core::log::Logger& log);
  // Reports held back and not yet summed up (tests).
  int64_t held() const { return held_; }

 private:
  core::Clock& clock_;
  std::unordered_set<std::string> told_;
  bool open_ = false;
  core::SteadyTime start_{};
  int logged_ = 0;
  int64_t held_ = 0;
};

}  // namespace quorvand::pipeline::input::file::dir
