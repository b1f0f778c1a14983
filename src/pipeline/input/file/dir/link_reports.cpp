#include "pipeline/input/file/dir/link_reports.h"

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

void linkReports::tooDeep(core::log::Logger& log, const std::string& path, const std::string& text) {
  const core::SteadyTime now = clock_.Steady();
  if (deepMet_.empty() || now - deepSince_ >= kInterval) {
    deepMet_.clear();
    deepSince_ = now;
  }
  if (deepMet_.contains(path)) return;
  // Past this many the interval's folders may be counted twice, but
  // memory stays bounded.
  if (deepMet_.size() >= kRemembered) deepMet_.clear();
  deepMet_.insert(path);
  warn(deep_, log, "folders over the maximum depth were not entered", text);
}

void linkReports::changed(core::log::Logger& log, const std::string& text) {
  warn(changed_, log, "files were closed unread, as their names led elsewhere than the walk had looked", text);
}

void linkReports::openFailed(core::log::Logger& log, const std::string& text) {
  warn(openFailed_, log, "files could not be opened", text);
}

}  // namespace quorvand::pipeline::input::file::dir
