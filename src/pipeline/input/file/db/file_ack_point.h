// FileAckPoint, RowState and Row: what the acknowledgement stores keep per
// file and output.
//
// A FileAckPoint is the saved read point of one file for one output: the
// byte offset up to which delivery was acknowledged, with the checksums that
// tell one content from another under the same identity. Look-ups set Found
// when a row was found; it is never stored. A Row is one stored point as
// listed from the table (the rows an earlier process left open).
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::db {

// The read state of a row, stored as a small number.
enum class RowState : std::uint8_t {
  // No state recorded.
  kUnknown = 0,
  // The file was still being read when the row was written.
  kOpen = 1,
  // The row was settled after its reader was gone.
  kSettled = 2,
};

// "unknown", "open", "settled"; "unknown" for any other value.
std::string_view RowStateText(RowState s);

struct FileAckPoint {
  // Byte offset up to which delivery is acknowledged.
  std::int64_t Pos = 0;
  // Checksum of the file's first bytes.
  std::uint64_t CheckSum = 0;
  // Checksum of the bytes before Pos; 0 = none.
  std::uint64_t Prefix = 0;
  // Checksum of the bytes a reader compares before Pos (the last bytes
  // before the line that ends there, past the file's first line), which
  // tells a file truncated and written again from the one read; 0 = none
  // (rows of older versions, or no such bytes).
  std::uint64_t Tail = 0;
  // The reader's record of the last lines it handed out before Pos (their
  // lengths and checksums, in the reader's stored form), which a new reader
  // compares with the file; empty = none (rows of older versions).
  std::string Lines{};
  // Read state of the row.
  RowState State = RowState::kUnknown;
  // Set by look-ups when a row was found; never stored.
  bool Found = false;

  bool operator==(const FileAckPoint&) const = default;
};

// One stored file position as listed from the table.
struct Row {
  FileID ID;
  FileAckPoint Point;
  // The row's timestamp, in whole seconds.
  core::WallTime Saved{};

  bool operator==(const Row&) const = default;
};

}  // namespace quorvand::pipeline::input::file::db
