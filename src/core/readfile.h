// ReadFile: a whole file's bytes with plain system calls, for the small
// files (procfs, cgroup, configuration) read at start and on every pass.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvand::core {

// The file's whole content; otherwise SysError("open" or "read", path,
// errno). Interrupted calls are repeated.
Result<std::string> ReadFile(const std::string& path);

}  // namespace quorvand::core
