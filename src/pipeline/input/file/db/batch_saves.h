// BatchSaves: a store that writes many saved points at once, as one
// write, for less than it takes to write them one by one.
//
//   if (auto* many = dynamic_cast<db::BatchSaves*>(&store)) {
//     std::vector<db::PointSave> saves = {{&id, "splunk", &point}, ...};
//     std::vector<core::Result<void>> r = many->SavePosesForOutput(saves);
//   }
//
// Offered by the SQL store. Safe to call from many tasks at once.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/input/file/db/file_ack_point.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

// One point to save: what SavePosForOutput takes, by reference.
struct PointSave {
  const FileID* ID = nullptr;
  std::string_view Output;
  const FileAckPoint* Point = nullptr;
};

class BatchSaves {
 public:
  virtual ~BatchSaves() = default;

  // Writes every point as SavePosForOutput would, and tells each one's
  // outcome as it would, in order: a point told written is written, one
  // told failed left its previous point in place.
  virtual std::vector<core::Result<void>> SavePosesForOutput(std::span<const PointSave> saves) = 0;
};

}  // namespace quorvand::pipeline::input::file::db
