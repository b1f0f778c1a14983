#include "cmd/monitor/monitor.h"

#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/log/logger.h"
#include "core/thread_start.h"
#include "internal/cliutil/exit_status.h"
#include "internal/cliutil/flags.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/signals.h"
#include "internal/logfile/logfile.h"
#include "pipeline/input/file/hung_calls.h"

namespace quorvand::cmd::monitor {
namespace {

core::log::Logger& logger() {
  static auto& l = core::log::ForName("");
  return l;
}

constexpr const char* kLogFileUsage =
    "write the daemon's standard output and error (its log) to this file, and open it again on SIGHUP, which a log "
    "rotation that renames it sends (newsyslog on macOS)";

// Opens the log file again on every SIGHUP, for the rest of the process.
void startReopenTask(std::shared_ptr<internal::logfile::File> file) {
  auto hup = internal::daemon::NotifySignals({SIGHUP});
  // Without a thread the log file is not opened again on SIGHUP.
  (void)core::StartDetached("the log file's reopening", [file = std::move(file), hup] {
    while (hup->Receive(core::Background())) {
      if (auto r = file->Reopen(); !r) {
        logger().Warn().Printf("the log file cannot be opened again; the log stays on the file it was on. {}",
                               r.error().Message());
      }
    }
  });
}

}  // namespace

core::Result<void> Run(const std::vector<std::string>& args) {
  // Before anything can start a thread: every thread must inherit the
  // blocked signals, or it would take them with their default effect.
  internal::daemon::CatchSignals();
  // Every deadline of the daemon, its stop's included, is kept by this
  // thread: without it the daemon does not start.
  if (auto r = core::StartRealClockTimers(); !r) return r;
  // The file inputs' walks and reads that a mount holds are told, on
  // that thread.
  pipeline::input::file::HungCalls::Process().Start();

  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  auto common = internal::cliutil::RegisterCommon(fs);
  std::string* logFile = fs.String("log-file", "", kLogFileUsage);
  if (auto r = fs.Parse(args); !r) return r;

  if (!common.LogLevel->empty()) core::log::SetLevels({{"", *common.LogLevel}});

  if (!logFile->empty()) {
    auto file = internal::logfile::File::Open(*logFile, {STDOUT_FILENO, STDERR_FILENO});
    if (!file) return core::Fail(core::Error::WrapPrefix("--log-file: ", file.error()));
    startReopenTask(std::shared_ptr<internal::logfile::File>(std::move(*file)));
  }

  internal::daemon::SignalContext signals(core::Background(), {SIGINT, SIGTERM});
  internal::daemon::Options opts;
  opts.ConfOptions.ConfFile = *common.ConfFile;
  opts.ConfOptions.EnvOverride = *common.EnvOverride;
  opts.ConfOptions.Environment = *common.Environment;
  opts.LogLevelOverride = *common.LogLevel;
  internal::daemon::Daemon d(std::move(opts));
  auto result = d.Run(signals.ctx());
  signals.Stop();
  if (result && d.StopCutShort()) internal::cliutil::SetExitStatus(internal::daemon::kStopCutShortStatus);
  return result;
}

}  // namespace quorvand::cmd::monitor
