// linkReports: the warnings of one directory walker that what others keep
// in the walked tree could repeat without end: links it does not follow,
// folders over the maximum depth, and names whose open reached something
// else than the walk looked at or could not be opened at all. Each link
// and target is told once; the sum of folders over the depth counts each
// folder once, however many walks met it; every
// kind is limited on its own: the first few of an interval are written one
// by one and the rest are counted and summed up in one line when the
// interval ends (pipeline::ReportLimiter), so a tree full of planted links,
// deep folders or swapped names cannot flood the log.
//
//   linkReports reports(clock);
//   reports.report(logger, key, text);   // at each refused link
//   reports.tooDeep(logger, path, text); // at each folder over the depth
//   reports.changed(logger, text);       // at each open closed unread
//   reports.openFailed(logger, text);    // at each open that failed
//
// Called by the walking task only; the summaries are written from the
// clock's timer task.
#pragma once

#include <cstdint>
#include <mutex>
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
  // Warns of the folder `path` over the maximum depth, at every walk that
  // meets it, within the limit; the interval's sum counts the folders held
  // back that were not written in full, each once however many walks met
  // it.
  void tooDeep(core::log::Logger& log, const std::string& path, const std::string& text);
  // Warns of a link put off, not refused (its open as an account did not
  // answer in time, or no thread could act for the account), once per key
  // and within its own limit.
  void notNow(core::log::Logger& log, const std::string& key, const std::string& text);
  // Warns of an open closed unread, as it reached another file than the
  // walk looked at or no regular file, within the limit.
  void changed(core::log::Logger& log, const std::string& text);
  // Warns of an open that failed (what was reached under a name may be a
  // socket or a device an account put there), within the limit.
  void openFailed(core::log::Logger& log, const std::string& text);
  // Link reports held back and not yet summed up (tests).
  int64_t held() const { return links_ ? links_->Held() : 0; }
  // Failed opens held back and not yet summed up (tests).
  int64_t openFailuresHeld() const { return openFailed_ ? openFailed_->Held() : 0; }

 private:
  void warn(std::optional<ReportLimiter>& limiter, core::log::Logger& log, const char* what, const std::string& text);

  core::Clock& clock_;
  std::unordered_set<std::string> told_;
  // The folders over the depth written in full in the interval that began
  // at deepSince_ (the walking task's), and those held back for its sum
  // (under deepMu_: the sum is written from the clock's timer task).
  // Before the limiters: the last sum is written as they go.
  std::unordered_set<std::string> deepNamed_;
  core::SteadyTime deepSince_{};
  std::mutex deepMu_;
  std::unordered_set<std::string> deepHeld_;
  std::optional<ReportLimiter> links_;
  std::optional<ReportLimiter> notNow_;
  std::optional<ReportLimiter> deep_;
  std::optional<ReportLimiter> changed_;
  std::optional<ReportLimiter> openFailed_;
};

}  // namespace quorvand::pipeline::input::file::dir
