#include "pipeline/input/file/dir/link_reports.h"

#include "core/text/text.h"

namespace quorvand::pipeline::input::file::dir {

void linkReports::report(core::log::Logger& log, const std::string& key, const std::string& text) {
  if (told_.contains(key)) return;
  if (told_.size() >= kRemembered) told_.clear();
  told_.insert(key);
  flush(log);
  if (!open_) {
    open_ = true;
    start_ = clock_.Steady();
    logged_ = 0;
  }
  if (logged_ < kInFull) {
    ++logged_;
    log.Warn().Printf("{}", text);
    return;
  }
  ++held_;
}

void linkReports::flush(core::log::Logger& log) {
  if (!open_ || clock_.Steady() - start_ < kInterval) return;
  open_ = false;
  if (held_ == 0) return;
  log.Warn().Printf(
      "{} more symbolic links were not followed, as neither root nor the owner of what they lead to made them "
      "(within {}; at most {} such warnings are written one by one in that time)",
      held_, core::text::FormatDuration(kInterval), kInFull);
  held_ = 0;
}

}  // namespace quorvand::pipeline::input::file::dir
