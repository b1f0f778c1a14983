// ContentLookup: what the rotated-generations input asks of a store beyond
// FileAckDB: points found by content, when a directory's files were last
// saved, and from which second on the store is complete.
//
//   if (auto* look = dynamic_cast<db::ContentLookup*>(&store); look && look->KeepsDirectories()) {
//     auto p = look->FindByContent(id, "splunk", sum);   // a renamed or copied file
//     auto since = look->CompleteSince();                // nullopt: read no unknown
//   }                                                    // compressed generation
//
// Offered by the SQL store (not by the shared-volume store). Safe to call
// from many tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/file/db/file_ack_point.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

class ContentLookup {
 public:
  virtual ~ContentLookup() = default;

  // The time from which every row of the store was written by an agent that
  // keeps the completeness marker (never earlier than now minus the TTL
  // when there is one); nullopt when the store does not keep the marker or
  // could not decide it.
  virtual std::optional<core::WallTime> CompleteSince() = 0;

  // The point saved for output under another inode of the same device and
  // directory (or one saved without a directory) whose CheckSum equals
  // `checksum`, with Found set; a zero point when there is none or when
  // `checksum` is 0. ErrNoDirectories on a store without directories.
  virtual core::Result<FileAckPoint> FindByContent(const FileID& id, std::string_view output,
                                                   std::uint64_t checksum) = 0;

  // Moves the complete-since time up to the current second: a checkpoint
  // that compressed generations may need was replaced or not kept.
  // `reason` is logged.
  virtual void Incomplete(std::string_view reason) = 0;

  // False for a store opened without parent-directory hashes.
  virtual bool KeepsDirectories() = 0;

  // When the other files of id's directory (same device and parent hash)
  // were last saved for output, leaving out the inodes of `known`;
  // nullopt when none was. ErrNoDirectories on a store without directories.
  virtual core::Result<std::optional<core::WallTime>> LastSaved(const FileID& id, std::string_view output,
                                                                const std::unordered_set<FileID>& known) = 0;
};

}  // namespace quorvand::pipeline::input::file::db
