// The counters of the rotated-generations input and countLoss, through
// which every loss of a generation is counted and tagged.
//
//   logger.Warn().Printf("{} was let go of ...{}", path, countLoss("retained_shed", unread));
//
// The sixteen "file_input_*" counters are registered in the default
// registry when the program starts (this package's object is linked), so
// they are listed at 0 before any input exists. Counters are atomic;
// everything here is safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/metrics/metrics.h"

namespace quorvand::pipeline::input::file::rotated {

struct lossCounters {
  core::metrics::Counter* retained;
  core::metrics::Counter* retainedShed;
  core::metrics::Counter* retainedShedBytes;
  core::metrics::Counter* retainedEvicted;
  core::metrics::Counter* retainedEvictedBytes;
  core::metrics::Counter* retainedClosed;
  core::metrics::Counter* retainedClosedBytes;
  core::metrics::Counter* vanished;
  core::metrics::Counter* compressedUndelivered;
  core::metrics::Counter* compressedUndeliveredBytes;
  core::metrics::Counter* compressedRead;
  core::metrics::Counter* compressedReadBytes;
  core::metrics::Counter* compressedUnverified;
  core::metrics::Counter* compressedUnverifiedBytes;
  core::metrics::Counter* deletedUnread;
  core::metrics::Counter* deletedUnreadBytes;
};

// The package's counters, registered once.
const lossCounters& counters();

// Counts one loss of `reason` ("vanished", "retained_shed",
// "retained_evicted", "retained_closed", "compressed_undelivered",
// "deleted_unread"; any other reason counts nothing) with `bytes` unread
// bytes (ignored for "vanished"; a negative count adds nothing), and returns
// the loss tag to end the message with: " [loss=vanished]",
// " [loss=retained_shed bytes=500]".
std::string countLoss(std::string_view reason, int64_t bytes);
// The same for `files` files lost at once, told in one message.
std::string countLosses(std::string_view reason, int64_t files, int64_t bytes);

}  // namespace quorvand::pipeline::input::file::rotated
