// Hashing: replacing every match of an expression in the message, or one
// named group of every match, with a hash of its text, so that values such
// as identifiers stay correlatable without being readable.
//
// A hash is the digest of the text under the configured function
// (core/hashx: "sha256" when empty), as URL-safe Base64 without padding:
// 43 characters for sha256. In FIPS 140 mode md5 and sha1 are replaced by
// sha256, with a warning. A match in which the hashed group took no part is
// hashed whole and the event tagged "hash"; a group name the expression
// lacks hashes whole matches and tags every event with a message "hash".
//
// As with replace, the result and the positions held on the way may not
// pass the event's rewrite limit; past it the texts that would have been
// hashed are removed instead ("[removed by quorvand]" when nothing is
// left), the event is counted in "pipe_error" (series "hashing"), tagged
// "hash", and the processor warns at most once a minute.
//
//   auto p = hashing::NewProcessor(*regexpx::Compile(`user=(?P<u>\w+)`), "sha256", "u");
//
// Threads: Process keeps nothing outside the event (a fresh hash state per
// hash, the warning gate one atomic time): one processor serves the read
// tasks of every pipeline at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::hashing {

// A hashing processor named "hashing-" + expression + "-" + function (+ "-"
// + field when a field is given); takes one unit of the "hashing" pipe
// gauge until closed. The warning gate runs on `clock`, which must outlive
// the processor.
std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp search, std::string function,
                                            std::optional<std::string> field = std::nullopt,
                                            core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::pipes::hashing
