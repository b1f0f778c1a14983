// Config: how a line reader reads one file and writes its position.
//
//   reader::Config cfg{.VerboseLevel = reader::VerboseLevelFor(section.VerboseFields, output),
//                      .Polling = 1s, .AckWait = 10s};
//   if (auto r = cfg.Validate(); !r) return r.error();   // "reader: polling must not be negative"
//   auto r = reader::New(file, ackdb, fields, annotations, cfg);
//
// A zero field means its default, applied by reader::New (see each field).
// A plain value; copy it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/file/db/file_ack_point.h"

namespace quorvand::pipeline {
class ReportLimiter;
}  // namespace quorvand::pipeline

namespace quorvand::pipeline::input::file::reader {

inline constexpr int64_t kDefaultBufferSize = 8192;
inline constexpr int64_t kDefaultMaxLineSize = 1 << 20;
inline constexpr int64_t kDefaultChecksumSize = 128;
inline constexpr core::Duration kDefaultAckWriteInterval = std::chrono::seconds(1);
// How often positions are written at most in the first AckWriteInterval
// after a reader starts, when that interval is longer: a daemon restarted
// every few seconds (a crash loop) keeps what each run had acknowledged,
// instead of reading the same backlog again at every start.
inline constexpr core::Duration kStartWriteInterval = std::chrono::milliseconds(500);
// The smallest buffer a reader reads through, whatever BufferSize says.
inline constexpr int64_t kMinBufferSize = 16;
// The verbose levels.
inline constexpr int kMinVerboseLevel = 0;
inline constexpr int kMaxVerboseLevel = 3;

struct Config {
  // Which file fields events carry: 0 none; 1 "file_path" in the base fields
  // (unless the caller set one); 2 also "file_dev", "file_iNode" and
  // "file_parent"; 3 also "file_offset" (the line's start) per event.
  int VerboseLevel = 0;
  // Base wait of the pipeline after no data; the longest wait is 8 times it.
  core::Duration Polling{0};
  // How long a closing reader waits for outstanding acknowledgements,
  // counted from the first time it is asked.
  core::Duration AckWait{0};
  // Bytes per read of the file (default 8192; at least 16 are used). A line
  // longer than this is gathered over several reads.
  int64_t BufferSize = 0;
  // Longest event message (default 1 MiB); longer lines become several
  // events of at most this size.
  int64_t MaxLineSize = 0;
  // Leading bytes that identify the file's content (default 128).
  int64_t ChecksumSize = 0;
  // Least time between two unforced position writes (default 1 s).
  core::Duration AckWriteInterval{0};
  // Write positions without a row state.
  bool NoRowState = false;
  // The row to start from in place of the store's: one the caller decided
  // and handed to the store's saver, which may not be written yet (a disk
  // that hangs). Checked against the file as a stored row is.
  std::optional<db::FileAckPoint> StartAt{};
  // Where failed position writes are warned: a limiter that the readers of
  // one input share (NewSaveFailureReports), so that a full disk writes a
  // few warnings a minute and then one sum, not one per file and write.
  // Null: the one limiter of the process, on the real clock.
  std::shared_ptr<pipeline::ReportLimiter> SaveFailures{};
  // Where files found truncated and written again, and over-long lines
  // split, are warned: limiters the readers of one input share
  // (NewRewriteReports, NewLongLineReports), so that many files write a few
  // warnings a minute and then one sum naming them. Null: the process's
  // own, on the real clock.
  std::shared_ptr<pipeline::ReportLimiter> Rewrites{};
  std::shared_ptr<pipeline::ReportLimiter> LongLines{};
  // Where a close that stopped waiting for acknowledgements of a removed
  // file is warned (NewAckWaitReports), the same way.
  std::shared_ptr<pipeline::ReportLimiter> AckWaits{};
  // Where a position look-up the ack database could not answer is warned
  // (NewLookUpFailureReports), the same way.
  std::shared_ptr<pipeline::ReportLimiter> LookUpFailures{};

  // The first failure among: the verbose level outside 0..3 ("reader:
  // verbose level 7 is not one of 0..3"), then a negative polling, ack wait,
  // buffer size, max line size, checksum size or ack write interval
  // ("reader: <what> must not be negative").
  core::Result<void> Validate() const;

  // This configuration with the defaults filled in where a field is 0 (and
  // where a size is negative).
  Config WithDefaults() const;
};

// A limiter of failed position writes for the readers of one input, on
// `clock` (which must outlive it): the first few of a minute are warned one
// by one, the rest in one line that gives their count, the number of files
// and the last error, tagged as position_not_saved.
std::shared_ptr<pipeline::ReportLimiter> NewSaveFailureReports(core::Clock& clock);
// Limiters of the readers of one input, on `clock` (which must outlive
// them), of files read again from their start because they were truncated
// and written again, and of over-long lines split into pieces: the first
// few of a minute are warned one by one, the rest in one line that gives
// their count and names some of the files.
std::shared_ptr<pipeline::ReportLimiter> NewRewriteReports(core::Clock& clock);
std::shared_ptr<pipeline::ReportLimiter> NewLongLineReports(core::Clock& clock);
std::shared_ptr<pipeline::ReportLimiter> NewAckWaitReports(core::Clock& clock);
std::shared_ptr<pipeline::ReportLimiter> NewLookUpFailureReports(core::Clock& clock);

// The verbose level for an input section's VerboseFields setting and the
// output's name: 3 when VerboseFields is set, else 1 for the output named
// exactly "syslog", else 0.
int VerboseLevelFor(bool verboseFields, std::string_view outputName);

}  // namespace quorvand::pipeline::input::file::reader
