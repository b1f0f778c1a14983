// The `log-reader` command: a child the daemon starts to read the macOS
// unified log; it hands its standard streams to the reader's child side.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd::logreader {

inline constexpr const char* kName = "log-reader";
inline constexpr const char* kDescription =
    "Helper unified-log reader process on macOS (spawned by the daemon — not for direct use)";

// Parses the (empty) flag set, then runs the reader; on Linux its error is
// "macos inputs run on macOS only".
core::Result<void> Run(const std::vector<std::string>& args);

}  // namespace quorvand::cmd::logreader
