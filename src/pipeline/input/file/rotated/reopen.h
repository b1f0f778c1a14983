// reopen: a second, independent open file description of an open file.
#pragma once

#include "core/error.h"
#include "core/unique_fd.h"

namespace quorvand::pipeline::input::file::rotated {

// Opens "/proc/self/fd/<fd>" read-only (close-on-exec): a new open file
// description of the same file, with an offset of its own (a dup would
// share the offset), valid also when the file has no name left. The
// caller owns the descriptor returned; fd stays the caller's. EINVAL for
// a negative fd, EBADF for a descriptor that is not open, else the open
// error.
core::Result<core::UniqueFd> reopen(int fd);

}  // namespace quorvand::pipeline::input::file::rotated
