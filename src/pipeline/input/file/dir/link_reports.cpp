#include "pipeline/input/file/dir/link_reports.h"

namespace quorvand::pipeline::input::file::dir {

void linkReports::report(core::log::Logger& log, const std::string& key, const std::string& text) {
  if (told_.contains(key)) return;
  if (told_.size() >= kRemembered) told_.clear();
  told_.insert(key);
  if (!limiter_) {
    limiter_.emplace(log, clock_,
                     "symbolic links were not followed, as an account other than root made them and they lead where it "
                     "could not go itself or to what is not its own");
  }
  if (limiter_->Admit()) log.Warn().Printf("{}", text);
}

}  // namespace quorvand::pipeline::input::file::dir
