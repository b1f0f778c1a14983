// The process-wide CPU profile (gperftools' libprofiler) taken into memory
// in the pprof format that google-pprof reads.
//
//   auto prof = CPUProfile(45s, stop);   // blocks for 45 s unless stopped
//
// One CPU profile runs at a time in the process: while one runs, another
// fails at once with "cpu profiling already in use". Safe to call from any
// thread.
#pragma once

#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace quorvand::internal::diag {

// Profiles the whole process for d and returns the profile's bytes. Fails
// when another profile runs, when the profiler cannot start, or with
// "canceled" when stop is requested during the wait (the profile is then
// stopped and dropped).
core::Result<std::string> CPUProfile(core::Duration d, std::stop_token stop);

// Whether a CPU profile runs now.
bool CPUProfileRunning();

}  // namespace quorvand::internal::diag
