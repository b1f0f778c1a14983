// Heap allocation counter for benchmarks that show a path allocates nothing.
//
// Linking the bench_alloc_count object library into a benchmark program
// replaces the global operator new/delete with counting forms over
// malloc/free. Allocations() is the number of operator new calls made so
// far by every thread; read it before and after the measured loop.
#pragma once

#include <cstdint>

namespace quorvand::bench {

int64_t Allocations();

}  // namespace quorvand::bench
