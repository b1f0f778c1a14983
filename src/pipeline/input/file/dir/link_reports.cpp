#include "pipeline/input/file/dir/link_reports.h"

#include "core/text/text.h"

namespace quorvand::pipeline::input::file::dir {

void linkReports::warn(std::optional<ReportLimiter>& limiter, core::log::Logger& log, const char* what,
                       const std::string& text) {
  if (!limiter) limiter.emplace(log, clock_, what);
  if (limiter->Admit()) log.Warn().Printf("{}", text);
}

void linkReports::report(core::log::Logger& log, const std::string& key, const std::string& text) {
  if (told_.contains(key)) return;
  if (told_.size() >= kRemembered) told_.clear();
  told_.insert(key);
  warn(links_, log, "symbolic links were not followed, as they led out of the folder read, or an account other than root made them and they lead where it could not go itself or to what is not its own", text);
}

void linkReports::notNow(core::log::Logger& log, const std::string& key, const std::string& text) {
  if (told_.contains(key)) return;
  if (told_.size() >= kRemembered) told_.clear();
  told_.insert(key);
  warn(notNow_, log, "links were not read for now, as their opens as their accounts did not answer in time or found no thread to act", text);
}

void linkReports::tooDeep(core::log::Logger& log, const std::string& path, const std::string& text) {
  const core::SteadyTime now = clock_.Steady();
  if (deepNamed_.empty() || now - deepSince_ >= kInterval) {
    deepNamed_.clear();
    deepSince_ = now;
  }
  if (!deep_) {
    deep_.emplace(log, clock_, "folders over the maximum depth were not entered");
    // The sum names folders, not the walks that met them again.
    deep_->SummarizeWith([this, &log](const ReportLimiter::Summary&) {
      size_t n;
      {
        std::lock_guard lock(deepMu_);
        n = deepHeld_.size();
        deepHeld_.clear();
      }
      if (n == 0) return;
      log.Warn().Printf(
          "{} more folders over the maximum depth were not entered (within {}; at most {} such warnings are written "
          "one by one in that time)",
          n, core::text::FormatDuration(kInterval), kInFull);
    });
  }
  if (deep_->Admit()) {
    log.Warn().Printf("{}", text);
    if (deepNamed_.size() < kRemembered) deepNamed_.insert(path);
    return;
  }
  if (deepNamed_.contains(path)) return;
  std::lock_guard lock(deepMu_);
  // Past this many a folder may be counted twice, but memory stays bounded.
  if (deepHeld_.size() < kRemembered) deepHeld_.insert(path);
}

void linkReports::changed(core::log::Logger& log, const std::string& text) {
  warn(changed_, log, "files were closed unread, as their names led elsewhere than the walk had looked", text);
}

void linkReports::openFailed(core::log::Logger& log, const std::string& text) {
  warn(openFailed_, log, "files could not be opened", text);
}

}  // namespace quorvand::pipeline::input::file::dir
