#include "pipeline/input/macos/log_reader.h"

namespace quorvand::pipeline::input::macos {

core::Result<void> RunLogReader(std::FILE*, std::FILE*, std::FILE*) { return core::Fail(ErrUnsupported); }

}  // namespace quorvand::pipeline::input::macos
