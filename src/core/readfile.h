// ReadFile: a whole file's bytes with plain system calls, for the small
// files (procfs, cgroup, configuration) read at start and on every pass.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvand::core {

// The file's whole content; otherwise SysError("open" or "read", path,
// errno). Interrupted calls are repeated.
Result<std::string> ReadFile(const std::string& path);
// The rest of an open descriptor's bytes, at most max of them: past it,
// "read <path>: larger than <max> bytes"; a failed read, SysError("read",
// path, errno). path only names the file in errors. Interrupted calls are
// repeated; the descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& path, size_t max = static_cast<size_t>(-1));

}  // namespace quorvand::core
