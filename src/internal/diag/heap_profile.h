// The allocator's heap profile: jemalloc's sampled record of the live
// allocations and the call stacks that made them, in the text form that
// jeprof (and google-pprof) read.
//
//   auto session = StartHeapProfile();      // sampling on
//   ...                                     // the process runs on
//   auto prof = HeapProfile();              // purge, dump, sampling off
//
// The executable starts jemalloc with profiling available but inactive
// (allocator_conf.h), which costs nothing measurable; sampling runs only
// between the two calls. jemalloc is looked up at run time (mallctl), so a
// build with glibc's allocator, or a jemalloc without profiling, gets a
// clear error instead. One profile at a time: the archive takes its
// profiles one request after the other. Safe to call from any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvand::internal::diag {

// Turns jemalloc's allocation sampling on. Fails when the allocator offers
// no heap profiler or was started without profiling.
core::Result<void> StartHeapProfile();

// Returns the freed pages of every arena to the system (the forced
// collection before a heap profile), dumps the profile into memory and
// turns sampling off again (also when the dump fails). Fails as
// StartHeapProfile does, or when the dump cannot be written or read.
core::Result<std::string> HeapProfile();

}  // namespace quorvand::internal::diag
