// RowStates: the rows that an earlier process left open, and settling them.
//
// A row whose state is "open" was written while its file was still being
// read. At start-up the rotated-generations input lists the rows the earlier
// process left open in a directory, decides for each whether its file was
// read on, replaced or lost, and settles it; the settle is a conditional
// update that succeeds for one caller only:
//
//   auto rows = states->LeftOpen(liveID, "splunk");
//   for (const db::Row& r : *rows)
//     if (auto won = states->Settle(r, "splunk", /*exact=*/true); won && *won) accountLoss(r);
//
// Offered by the SQL store. Safe to call from many tasks at once.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/input/file/db/file_ack_point.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

class RowStates {
 public:
  virtual ~RowStates() = default;

  // Whether the store records row states.
  virtual bool KeepsStates() = 0;

  // The rows left open at start-up in id's directory (its device and parent
  // hash; the inode is ignored) for output, in table order; a copy, empty
  // when there are none. ErrNoDirectories or ErrNoStates when the store
  // cannot tell.
  virtual core::Result<std::vector<Row>> LeftOpen(const FileID& id, std::string_view output) = 0;

  // Moves the row from open to settled when it still holds the listed
  // position and checksum; with `exact`, only when it was neither saved nor
  // touched since it was listed. True for the one call that changed it.
  // ErrNoStates on a store without row states; database errors as they
  // come.
  virtual core::Result<bool> Settle(const Row& row, std::string_view output, bool exact) = 0;
};

}  // namespace quorvand::pipeline::input::file::db
