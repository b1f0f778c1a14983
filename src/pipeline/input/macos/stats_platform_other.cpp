// Where macOS is not, there is no stats sampler: IOReport, the SMC and the
// IOKit statistics exist on a Mac only.
#if !defined(__APPLE__)

#include "pipeline/input/macos/stats_input.h"

namespace quorvand::pipeline::input::macos {

std::shared_ptr<statsSampler> platformStatsSampler(const StatsOptions&) { return nullptr; }

}  // namespace quorvand::pipeline::input::macos

#endif
