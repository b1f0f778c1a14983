// The one runner of the commands whose output feeds the macOS readers
// (property lists from system tools, tool listings). It runs a program by
// its absolute path with the given arguments, without a shell, in a clean
// environment (PATH of the system folders, LC_ALL=C, nothing inherited),
// and returns its standard output:
//
//   auto ctx = core::WithTimeout(parent, 30s);
//   auto out = runCommand(ctx, {"/usr/sbin/system_profiler", "-xml", "SPHardwareDataType"});
//   if (!out) ...;   // "exit status 1\n<its standard error>", or the start error
//
// The context's end (its deadline) kills the program. The parsers of such
// output are portable code, tested on fixture text. Safe from any thread;
// call it from the task that waits for the result.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvand::pipeline::input::macos {

// args[0] is the program's absolute path. Errors: "macos: <program> is not
// an absolute path" (nothing runs), the start error, or the failure of the
// run followed by a line feed and the program's trimmed standard error.
core::Result<std::string> runCommand(const core::Context& ctx, const std::vector<std::string>& args);

// The runner as readers take it, so tests hand them fixture output.
using commandRunner =
    std::function<core::Result<std::string>(const core::Context& ctx, const std::vector<std::string>& args)>;

}  // namespace quorvand::pipeline::input::macos
