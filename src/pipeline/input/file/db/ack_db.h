// AckDB: the acknowledgement database that the instance owns, a FileAckDB
// that also keeps the read positions of container journals and is closed by
// its owner.
//
//   auto pos = ackdb.GetJournaldPosForOutput(containerID, "splunk");
//   ...
//   ackdb.SaveJournaldPosForOutput(containerID, "splunk", boot, mono, real);
//   ackdb.Close();   // at shutdown, before the state database
//
// Safe to call from many tasks at once; after Close the store is not used
// again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/input/file/db/file_ack_db.h"

namespace quorvand::pipeline::input::file::db {

// The saved read position of one container journal.
struct JournaldPos {
  std::string BootID;
  std::uint64_t MonotonicUsec = 0;
  std::uint64_t RealtimeUsec = 0;

  bool operator==(const JournaldPos&) const = default;
};

class AckDB : public FileAckDB {
 public:
  // Stops the store's tasks and releases its statements. Idempotent; always
  // succeeds. The database handle stays open (its owner closes it).
  virtual core::Result<void> Close() = 0;

  // The journal position saved for container and output, else the newest
  // one saved for a wildcard output; an empty position when there is none.
  // Fails when the store cannot be read.
  virtual core::Result<JournaldPos> GetJournaldPosForOutput(std::string_view container,
                                                           std::string_view output) = 0;

  // Replaces the journal position of container for output, written at the
  // current time. Fails when the write fails.
  virtual core::Result<void> SaveJournaldPosForOutput(std::string_view container, std::string_view output,
                                                      std::string_view boot_id, std::uint64_t monotonic_usec,
                                                      std::uint64_t realtime_usec) = 0;
};

}  // namespace quorvand::pipeline::input::file::db
