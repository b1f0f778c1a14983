// The allocator's controls: jemalloc's mallctl, which the executable
// exports. Test programs and builds with glibc's allocator have none; the
// calls here then do nothing.
#pragma once

#include <cstddef>

namespace quorvand::core {

using MallctlFn = int (*)(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

// jemalloc's mallctl, or null without jemalloc.
MallctlFn Mallctl();

// For a pool's worker that ran much work and found its queue empty. Its
// thread cache holds blocks its work freed (up to a few hundred per size
// class), and each keeps the whole slab it was cut from in use: after a
// burst of pods that a few long-lived objects outlive, the slabs the read
// pool's and the watcher's workers had freed stayed resident (21 and 10 MB
// of a 2,000-pod burst's +52 MB, 30 s after). The cache's blocks go back
// to the allocator, and the pages left empty go back to the system, at
// most once a second for the whole process (the allocator otherwise
// returns them only as it is used, which an idle daemon hardly does).
// Costs a few lock round trips and the page faults of the next work.
void ReleaseThreadCache();

}  // namespace quorvand::core
