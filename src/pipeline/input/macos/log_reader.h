// The child side of the unified-log reader, run by the `log-reader`
// command. The unified log exists on macOS only; on this platform the
// reader refuses at once with ErrUnsupported.
#pragma once

#include <cstdio>
#include <filesystem>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {

class logRunner;

// Reads the reader's configuration from in and writes its records to out;
// returns ErrUnsupported where the unified log does not exist (Linux).
core::Result<void> RunLogReader(std::FILE* in, std::FILE* out, std::FILE* err);

// The whole conversation with the daemon over in and out, with warnings on
// warn, the `log` command run by runner, time from clock and the log store's
// time index in timesyncDir. Returns when in ends.
core::Result<void> runLogReaderWith(std::FILE* in, std::FILE* out, std::FILE* warn, logRunner& runner,
                                    core::Clock& clock, const std::filesystem::path& timesyncDir);

}  // namespace quorvand::pipeline::input::macos
