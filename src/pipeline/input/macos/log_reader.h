// The child side of the unified-log reader, run by the `log-reader`
// command. The unified log exists on macOS only; on this platform the
// reader refuses at once with ErrUnsupported.
#pragma once

#include <cstdio>

#include "core/error.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {

// Reads the reader's configuration from in and writes its records to out;
// returns ErrUnsupported where the unified log does not exist (Linux).
core::Result<void> RunLogReader(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace quorvand::pipeline::input::macos
