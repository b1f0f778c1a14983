/*
 * Holds the shared pieces behind the pipeline contracts: closing a stream's processor, the metric
 * families that pipelines and pipes report to, and the handling of open log files. Metrics, logger
 * and name set are function-local statics, created on first use and then shared by all callers.
 */
#include "pipeline/contracts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log/logger.h"

namespace quorvand::pipeline {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

// An error text in the lower-case form the rest of the agent's messages use.
std::string errnoText(int err) {
  // For example, "Bad file descriptor" becomes "bad file descriptor".
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

core::Result<void> PipeStream::Close() {
  // Closing is optional for a processor: one that does not implement Closer counts as closed
  // successfully.
  if (auto* closer = dynamic_cast<Closer*>(processor_.get())) return closer->Close();
  return core::Ok();
}

core::metrics::Gauge* PipelinesNum() {
  static core::metrics::Gauge* g = core::metrics::GetGauge(
      "pipelines_num",
      "Number of pipelines currently running: raised when a pipeline finishes building and starts its read task, "
      "lowered when the pipeline closes, drained or not.");
  return g;
}

const core::metrics::GaugeVec& PipeGaugeFamily() {
  static const core::metrics::GaugeVec v = core::metrics::NewGaugeVec(
      "pipe",
      "Number of currently active pipe instances of the named kind. Each pipeline that includes the pipe "
      "contributes one for as long as the pipeline is alive.",
      {"name"});
  return v;
}

const core::metrics::CounterVec& PipeErrorFamily() {
  static const core::metrics::CounterVec v = core::metrics::NewCounterVec(
      "pipe_error",
      "Events the named pipe failed to process. For the parsers: lines not in the expected container-runtime "
      "format, tagged with an error and forwarded unchanged. For replace and hashing: lines whose matches were "
      "removed instead of rewritten, because rewriting them would have passed their size limit or needed more "
      "than it to hold their matches.",
      {"name"});
  return v;
}

PipeGauge::PipeGauge(std::string_view kind)
    : tracker_(core::metrics::NewGaugeTracker(PipeGaugeFamily().WithLabels({kind}))) {}

// A file removed while still open keeps its descriptor but has a link count of 0. A missing handle
// or a failing fstat gives false, so true is returned only on positive evidence.
bool OpenLog::Deleted() const {
  if (!File) return false;
  struct stat st {};
  if (::fstat(File.Get(), &st) != 0) return false;
  return st.st_nlink == 0;
}

void CloseLogs(std::vector<OpenLog>& logs) {
  for (OpenLog& log : logs) {
    if (!log.File) {
      // An entry without a file is warned about and skipped, so the remaining logs still get
      // closed.
      logger().Warn().Printf("failed to close {}. {}", log.Path, "invalid argument");
      continue;
    }
    // Closed here rather than by the owner so that a failure is told.
    // close(2) releases the descriptor even when it reports an error, so it
    // is never retried.
    const int fd = log.File.Release();
    // Release has taken the descriptor from its owner, which therefore cannot close the same
    // number again after the system has reused it.
    if (::close(fd) != 0)
      logger().Warn().Printf("failed to close {}. close {}: {}", log.Path, log.Path, errnoText(errno));
  }
}

const std::set<std::string, std::less<>>& omittedPrefixedDimensions() {
  // std::less<> permits lookups by string view without building a std::string.
  static const std::set<std::string, std::less<>> names = {
      "pod.ip",  "host.ip",          "container.imageid",   "container.runtime",
      "node.id", "node.info.bootid", "node.info.machineid", "node.info.systemuuid",
  };
  return names;
}

core::Result<void> AlreadyClosed() { return core::Fail("already closed"); }

}  // namespace quorvand::pipeline
