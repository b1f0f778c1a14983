// RowRemoval: what the directory watcher asks of a store beyond FileAckDB
// once a file is gone for good: to drop the file's saved point.
//
//   if (auto* rm = dynamic_cast<db::RowRemoval*>(&store)) {
//     if (auto r = rm->Forget(id, "splunk"); !r) log(r.error());
//   }
//
// A file's identity (device, inode, folder) outlives the file: a file
// system hands a freed inode to the next file made, and a new file whose
// first bytes are the old one's (a fixed header) would otherwise resume at
// the old file's position. Offered by the SQL store. Safe to call from many
// tasks at once.
#pragma once

#include <string_view>

#include "core/error.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

class RowRemoval {
 public:
  virtual ~RowRemoval() = default;

  // Deletes every point that GetPosForOutput could answer for the file and
  // output (those saved without a folder or an output included). Only for a
  // file that is gone from every name and read to its end: nothing can read
  // it again. Fails when the delete fails; the points then stay.
  virtual core::Result<void> Forget(const FileID& id, std::string_view output) = 0;
};

}  // namespace quorvand::pipeline::input::file::db
