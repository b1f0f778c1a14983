// linkReports: the warnings of one directory walker about links it does
// not follow. Each link and target is told once; of those, the first few of
// an interval are written one by one and the rest are counted and summed up
// in one line when the interval ends (pipeline::ReportLimiter), so a tree
// full of planted links cannot flood the log.
//
//   linkReports reports(clock);
//   reports.report(logger, key, text);   // at each refused link
//
// report is called by the walking task only; the summary is written from
// the clock's timer task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/clock.h"
#include "core/log/logger.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::file::dir {

class linkReports {
 public:
  static constexpr core::Duration kInterval = ReportLimiter::kInterval;
  static constexpr int kInFull = ReportLimiter::kInFull;
  // Links remembered as told; past this many the memory starts again.
  static constexpr size_t kRemembered = 4096;

  explicit linkReports(core::Clock& clock) : clock_(clock) {}

  // Warns of the link once per key (its path and its target). log must
  // outlive this.
  void report(core::log::Logger& log, const std::string& key, const std::string& text);
  // Reports held back and not yet summed up (tests).
  int64_t held() const { return limiter_ ? limiter_->Held() : 0; }

 private:
  core::Clock& clock_;
  std::unordered_set<std::string> told_;
  std::optional<ReportLimiter> limiter_;
};

}  // namespace quorvand::pipeline::input::file::dir
