/*
 * Turns a file identity and a row state into text for messages; a state outside the enum reads as
 * "unknown", like kUnknown.
 */
#include "pipeline/input/file/db/file_id.h"

#include "pipeline/input/file/db/file_ack_point.h"

namespace quorvand::pipeline::input::file::db {

std::string FormatFileID(const FileID& id) { return fmt::format("{}", id); }

std::string_view RowStateText(RowState s) {
  switch (s) {
    case RowState::kOpen:
      return "open";
    case RowState::kSettled:
      return "settled";
    default:
      return "unknown";
  }
}

}  // namespace quorvand::pipeline::input::file::db
