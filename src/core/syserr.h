// Errors of system calls in the form the agent's messages use:
// "open /x/lock: no such file or directory" — the operation, the path and
// the lower-case reason — with the errno kept as a std::error_code detail so
// callers can test the cause (IsNotExist) without reading text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace quorvand::core {

// strerror(err) with its first letter lower-cased ("no such file or
// directory"); acronyms such as "I/O error" are left as they are.
std::string ErrnoText(int err);

// "<op> <name>: <reason>" carrying std::error_code(err) as its detail.
Error SysError(std::string_view op, std::string_view name, int err);

// The errno carried by err or its causes, 0 when none.
int ErrnoOf(const Error& err);

// True when err (or a cause) carries ENOENT.
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace quorvand::core
