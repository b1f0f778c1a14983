// Gzip of batch bodies. A body is compressed whole by libdeflate (about two
// and a half times zlib's speed at levels 1 and 6 on the workload, with a
// smaller result); a very large one on several cores at once, as one
// standard gzip member: the input is cut into chunks that are deflated in parallel, each
// primed with the 32 KiB before it as its dictionary and ended on a byte
// boundary (a sync flush), so that the chunks' streams join into one deflate
// stream; the CRC-32s of the chunks are combined for the trailer. Any gzip
// reader reads the result; its bytes differ slightly from a one-pass Gzip of
// the same input.
//
// The calling thread compresses chunks too, so a call finishes even when the
// shared workers are busy. Thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout {

// Bodies from this size on are compressed in parallel chunks.
inline constexpr size_t kParallelGzipMin = size_t{8} << 20;
// Input bytes of one chunk.
inline constexpr size_t kParallelGzipChunk = size_t{256} << 10;

// The gzip stream of the payloads' concatenation at `level` (as Gzip:
// outside -2..9 reads as -1), in parallel chunks. Levels 0 and -2, and
// inputs of one chunk or less, go through Gzip.
core::Result<std::string> gzipParallel(int level, std::span<const std::string_view> payloads);

// One gzip member of `input` made in one pass by libdeflate (levels 1..9;
// others read as 6).
core::Result<std::string> gzipWhole(int level, std::string_view input);

// A batch body at `level` (as Gzip: outside -2..9 reads as -1): levels 0
// and -2 through Gzip, bodies from kParallelGzipMin on through gzipParallel,
// the others through gzipWhole.
core::Result<std::string> gzipBody(int level, std::span<const std::string_view> payloads);

}  // namespace quorvand::pipeline::output::httpout
