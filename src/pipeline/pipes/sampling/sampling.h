// Sampling: keeping a percentage of a pipeline's log events.
//
// Without a key expression every event is kept or not by an independent
// random draw. With one, the decision is a fixed function of the key the
// expression finds in the message (its last participating group named
// "key", or the whole match when it has none): every line with the same key
// shares one fate, and lines the expression does not match are kept.
// A sampled-away event stays in the stream, emptied and marked dropped
// (Event::Drop), so that its acknowledgement still completes. Dropped and
// thruput-exempt events pass untouched.
//
//   auto pipe = sampling::NewPipe(25, *regexpx::Compile(`user=(?P<key>\S+)`));
//   if (!pipe) logger.Warn()...;        // "sampling percent should be between 0 and 100"
//
// Threads: a pipe belongs to its pipeline's read task; the random draws come
// from per-thread generators, the expression is shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::sampling {

// A sampling pipe keeping `percent` (1 to 99) percent, by `key` when it is
// not null. Fails with "sampling percent should be between 0 and 100"
// otherwise; a key without a group named "key" is warned about once and
// samples by the whole match.
core::Result<std::shared_ptr<Pipe>> NewPipe(int64_t percent, core::regexpx::Regexp key);

// A builder whose Build is NewPipe(percent, key).
std::shared_ptr<PipeBuilder> NewBuilder(int64_t percent, core::regexpx::Regexp key);

// The 64-bit FNV-1 hash (multiply, then xor each byte).
uint64_t fnv1(std::string_view data) noexcept;

}  // namespace quorvand::pipeline::pipes::sampling
