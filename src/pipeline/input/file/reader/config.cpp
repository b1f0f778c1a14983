#include "pipeline/input/file/reader/config.h"

#include <fmt/format.h>

namespace quorvand::pipeline::input::file::reader {

core::Result<void> Config::Validate() const {
  if (VerboseLevel < kMinVerboseLevel || VerboseLevel > kMaxVerboseLevel)
    return core::Fail(fmt::format("reader: verbose level {} is not one of {}..{}", VerboseLevel, kMinVerboseLevel,
                                  kMaxVerboseLevel));
  if (Polling < core::Duration::zero()) return core::Fail("reader: polling must not be negative");
  if (AckWait < core::Duration::zero()) return core::Fail("reader: ack wait must not be negative");
  if (BufferSize < 0) return core::Fail("reader: buffer size must not be negative");
  if (MaxLineSize < 0) return core::Fail("reader: max line size must not be negative");
  if (ChecksumSize < 0) return core::Fail("reader: checksum size must not be negative");
  if (AckWriteInterval < core::Duration::zero()) return core::Fail("reader: ack write interval must not be negative");
  return core::Ok();
}

namespace { inline namespace QUORVAND_UNITY_ID {
// The process's own limiter made by `make`, on the real clock: made once and
// never destroyed, since readers of the process use it up to its end and its
// summary timer must not outlive the clock's task.
template <std::shared_ptr<pipeline::ReportLimiter> (*make)(core::Clock&)>
std::shared_ptr<pipeline::ReportLimiter> processOwn() {
  static const auto* process = new std::shared_ptr<pipeline::ReportLimiter>(make(core::RealClock()));
  return *process;
}
}  // namespace QUORVAND_UNITY_ID
}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  // Negative sizes are refused by Validate; a caller that skipped it gets the
  // defaults rather than a reader that cannot hold a byte.
  if (c.BufferSize <= 0) c.BufferSize = kDefaultBufferSize;
  if (c.MaxLineSize <= 0) c.MaxLineSize = kDefaultMaxLineSize;
  if (c.ChecksumSize <= 0) c.ChecksumSize = kDefaultChecksumSize;
  if (c.AckWriteInterval == core::Duration::zero()) c.AckWriteInterval = kDefaultAckWriteInterval;
  if (!c.SaveFailures) c.SaveFailures = processOwn<NewSaveFailureReports>();
  if (!c.Rewrites) c.Rewrites = processOwn<NewRewriteReports>();
  if (!c.LongLines) c.LongLines = processOwn<NewLongLineReports>();
  if (!c.AckWaits) c.AckWaits = processOwn<NewAckWaitReports>();
  if (!c.LookUpFailures) c.LookUpFailures = processOwn<NewLookUpFailureReports>();
  return c;
}

int VerboseLevelFor(bool verboseFields, std::string_view outputName) {
  if (verboseFields) return 3;
  if (outputName == "syslog") return 1;
  return 0;
}

}  // namespace quorvand::pipeline::input::file::reader
