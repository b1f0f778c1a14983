/*
 * Checks the cleanup TTL and derives from it how often held rows are refreshed, and defines the
 * errors that callers can recognise.
 */
#include "pipeline/input/file/db/options.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.h"
#include "pipeline/input/file/db/errors.h"

namespace quorvand::pipeline::input::file::db {

const core::Error ErrNoDirectories = core::Error::Sentinel(
    "db: the store keeps no directories, and cannot tell one directory's files from another's");
const core::Error ErrNoStates = core::Error::Sentinel("db: the store keeps no row states");
const core::Error ErrClosed = core::Error::Sentinel("db: the store is closed");

core::Result<void> CheckTTL(core::Duration ttl) {
  // Negative values are caught first, so that they get their own message and not the one about the
  // minimum.
  if (ttl < core::Duration::zero())
    return core::Fail(fmt::format("db: the cleanup TTL {} is negative; zero disables the cleanup",
                                  core::text::FormatDuration(ttl)));
  if (ttl > core::Duration::zero() && ttl < kMinimumTTL)
    return core::Fail(fmt::format("db: the cleanup TTL {} is below the minimum of {}",
                                  core::text::FormatDuration(ttl), core::text::FormatDuration(kMinimumTTL)));
  return core::Ok();
}

core::Duration RefreshPeriod(const Options& options) {
  // A TTL of 0 must leave here: the clamp below would turn it into a refresh every second.
  if (options.Shared || options.TTL == core::Duration::zero()) return kFixedRefreshPeriod;
  // 60s gives 6s, and 24h gives 2h24m, cut to 10min.
  return std::clamp(options.TTL / 10, kMinimumRefreshPeriod, kMaximumRefreshPeriod);
}

}  // namespace quorvand::pipeline::input::file::db
