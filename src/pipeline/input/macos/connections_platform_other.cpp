// Where macOS is not, there is no socket table reader: the per-process
// socket listing it reads exists on a Mac only.
#if !defined(__APPLE__)

#include "pipeline/input/macos/connections_input.h"

namespace quorvand::pipeline::input::macos {

std::shared_ptr<socketSource> platformSocketSource() { return nullptr; }

}  // namespace quorvand::pipeline::input::macos

#endif
