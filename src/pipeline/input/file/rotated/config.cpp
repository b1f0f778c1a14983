/*
 * Fills in what a configuration for rotated generations leaves unset, checks the result, and
 * measures the free space of an open file's filesystem. applyDefaults works in place and refuses
 * nothing: a negative MaxFiles or a floor above 100 passes through unchanged for Validate to
 * reject. freeSpace can be called directly and is also the default that applyDefaults stores in
 * FreeSpace.
 */
#include "pipeline/input/file/rotated/config.h"

#include "core/fsstat/fsstat.h"
#include "core/log/logger.h"
#include "pipeline/input/file/db/content_lookup.h"
#include "pipeline/input/file/rotated/folder.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {
core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/input/file"); }
}  // namespace

void applyDefaults(Config& cfg) {
  if (cfg.MaxFiles == 0) cfg.MaxFiles = kDefaultMaxFiles;
  // An unset 0 has already become 10, so only an explicit 1 is raised and warned about.
  if (cfg.MaxFiles == 1) {
    logger().Warn().Printf("{}: maxFiles = 1 would read the live file only; reading one rotated generation at a time as well",
                           cfg.Path);
    cfg.MaxFiles = 2;
  }
  if (cfg.MinFreeSpacePercent == 0) cfg.MinFreeSpacePercent = kDefaultMinFreeSpacePercent;
  if (!cfg.FreeSpace) cfg.FreeSpace = freeSpace;
  if (!cfg.Fields) cfg.Fields = std::make_shared<pipeline::EventFields>();
  // Zero means unset. With 0 here and 250 ms in the reader the result is 250 ms; with 0 in both,
  // the second step gives 1 s.
  if (cfg.Polling == core::Duration::zero()) cfg.Polling = cfg.Reader.Polling;
  if (cfg.Polling == core::Duration::zero()) cfg.Polling = kDefaultPolling;
}

core::Result<void> Validate(const Config& cfg) {
  if (cfg.Path.empty()) return core::Fail("rotated: path is required");
  if (cfg.Pattern.IsNull()) return core::Fail("rotated: pattern is required");
  if (cfg.AckDB == nullptr) return core::Fail("rotated: ack database is required");
  if (!cfg.CompressedPattern.IsNull()) {
    // AckDB is known to be non-null by now, so a null cast means that the store lacks the
    // interface.
    if (dynamic_cast<db::ContentLookup*>(cfg.AckDB) == nullptr) {
      return core::Fail(
          "rotated: accounting for compressed generations needs an ack database that finds a file by its content");
    }
    if (cfg.ReadCompressed && cfg.Inflater == nullptr) {
      return core::Fail("rotated: reading compressed generations needs an inflater");
    }
  }
  if (cfg.Owner && !logFolder::beneath(cfg.Root, file::detail::DirOf(cfg.Path)))
    return core::Fail("rotated: the owner of the logs is checked beneath a root above the live file's folder only");
  if (cfg.MaxFiles < 0) return core::Fail("rotated: max files must not be negative");
  if (cfg.MinFreeSpacePercent > 100) return core::Fail("rotated: the free-space floor is a percentage, at most 100");
  if (cfg.Polling < core::Duration::zero()) return core::Fail("rotated: polling must not be negative");
  return cfg.Reader.Validate();
}

core::Result<Space> freeSpace(int fd, const std::string& path) {
  auto st = core::fsstat::StatFd(fd, path);
  if (!st) return core::Fail(st.error());
  return Space{.Free = st->Avail, .Total = st->Total};
}

}  // namespace quorvand::pipeline::input::file::rotated
