// Where macOS is not, there is no process sampler: the task and process
// information it reads exists on a Mac only.
#if !defined(__APPLE__)

#include "pipeline/input/macos/processes_input.h"

namespace quorvand::pipeline::input::macos {

std::shared_ptr<processSampler> platformProcessSampler() { return nullptr; }

}  // namespace quorvand::pipeline::input::macos

#endif
