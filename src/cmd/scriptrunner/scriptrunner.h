// The `script-runner` command: a child the daemon starts for one run of a
// scripted input. It reads the run's spec from standard input and writes
// the outcome to descriptor 3 (pipeline/input/script/runner.h).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd::scriptrunner {

inline constexpr const char* kName = "script-runner";
inline constexpr const char* kDescription =
    "Helper that runs one scripted-input script (spawned by the daemon — not for direct use)";

// Parses the (empty) flag set and runs the script runner over standard
// input; its result is the command's.
core::Result<void> Run(const std::vector<std::string>& args);

}  // namespace quorvand::cmd::scriptrunner
