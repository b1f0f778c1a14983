// The allocator's pages in use, for tests of what a workload leaves
// resident. Needs the executable's allocator (jemalloc), which a test
// program is linked with where it looks at this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

namespace quorvand::testsupport {

// Whether the allocator can be asked: false in programs built with glibc's
// allocator (and under the sanitizers), where such a test skips.
bool HeapStatsAvailable();

// Pages of the process's arenas in use by slabs and large blocks, after
// this thread's cache went back and the empty pages were returned; none
// when the allocator cannot be asked or refused a step.
std::optional<size_t> ActiveHeapBytes();

// A burst of work that some records outlive: `records` times, `perRecord`
// short-lived blocks (of `sizes` in turn) and then record(i). Frees the
// burst and returns how far the pages in use grew meanwhile (what the
// records keep resident), or none where the allocator cannot be asked.
std::optional<int64_t> PagesLeftByBurst(size_t records, size_t perRecord, std::initializer_list<size_t> sizes,
                                        const std::function<void(size_t i)>& record);

}  // namespace quorvand::testsupport
