// Heap bytes held, for benchmarks that report what a held object costs.
//
// Linking the bench_live_bytes object library into a benchmark program
// replaces the global operator new/delete with forms over malloc/free that
// keep the usable size of every live block. LiveBytes() is that sum now;
// read it before making the objects and after.
#pragma once

#include <cstdint>

namespace quorvand::bench {

int64_t LiveBytes();

}  // namespace quorvand::bench
