#include "pipeline/input/file/dir/link_reports.h"

namespace quorvand::pipeline::input::file::dir {

void linkReports::report(core::log::Logger& log, const std::string& key, const std::string& text) {
  if (told_.contains(key)) return;
  if (told_.size() >= kRemembered) told_.clear();
  told_.insert(key);
  if (!limiter_) {
    limiter_.emplace(log, clock_,
                     "symbolic links were not followed, as neither root nor the owner of what they lead to made them");
  }
  if (limiter_->Admit()) log.Warn().Printf("{}", text);
}

}  // namespace quorvand::pipeline::input::file::dir
