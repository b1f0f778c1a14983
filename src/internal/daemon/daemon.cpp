#include "internal/daemon/daemon.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_set>
#include <mutex>
#include <vector>

#include "configuration/configuration.h"
#include "core/childproc/descendants.h"
#include "core/database/legacy/import.h"
#include "core/health/health.h"
#include "core/log/hold.h"
#include "core/log/logger.h"
#include "internal/daemon/root_logger.h"
#include "core/task.h"
#include "environment/instance.h"
#include "environment/process_metrics.h"
#include "internal/daemon/datapath.h"
#include "internal/diag/archive.h"
#include "internal/daemon/memlimit.h"
#include "internal/daemon/open_files_limit.h"
#include "internal/daemon/reload.h"
#include "internal/daemon/signals.h"
#include "internal/daemon/startup.h"
#include "internal/version/version.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/reader/refusals.h"
#include "pipeline/stop.h"
#include "settings/store.h"

namespace quorvand::internal::daemon {
namespace {

using namespace std::chrono_literals;

// How often the daemon gives freed heap back when it nears its soft memory
// limit.
constexpr core::Duration kReclaimInterval = 10s;

// Why [general] flightRecorder cannot be honoured.
constexpr const char* kNoFlightRecorder =
    "this build has no execution tracer to keep a recent window of (the diagnostics archive carries no trace)";

// Runs the registered operations in reverse order when it goes away, so
// that what Run arranged is undone in the opposite order of its arrival.
class atExit {
 public:
  atExit() = default;
  atExit(const atExit&) = delete;
  atExit& operator=(const atExit&) = delete;
  ~atExit() {
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) (*it)();
  }
  void push(std::function<void()> op) { ops_.push_back(std::move(op)); }

 private:
  std::vector<std::function<void()>> ops_;
};

// The readiness check "startup", registered once per process.
core::health::Check* startupCheck() {
  static core::health::Check* check = core::health::RegisterReadiness("startup");
  return check;
}

// Tells every process below the daemon to end: SIGTERM, then SIGCONT, so
// that a stopped one (a journal reader someone stopped) acts on it.
// `told` keeps those told already: a repeated pass tells only newcomers.
void termDescendants(std::unordered_set<pid_t>& told) {
  std::unordered_set<pid_t> before = told;
  core::childproc::SignalDescendants(SIGTERM, &told);
  core::childproc::SignalDescendants(SIGCONT, &before);
}

// How long the processes below the daemon are given to end on SIGTERM when
// the stop is cut before its deadline (a second signal), and to vanish
// once killed.
constexpr core::Duration kChildGrace = pipeline::kStopGrace;

// Whether every process below the daemon is gone (or only waits to be
// collected) by `until`, looking every 20 ms.
bool descendantsGoneBy(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (core::childproc::Descendants().empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Kills what is still below the daemon; a process SIGKILL cannot end
// (stuck in the kernel) is left after kChildGrace.
void killDescendants() { core::childproc::KillDescendants(std::chrono::steady_clock::now() + kChildGrace); }

}  // namespace

// A handler registered now runs before the destructors of the process-wide
// objects (handlers and destructors run in the reverse order of their
// registration) and ends the process there. It is told the status exit()
// was given and ends with it: the stop's own, or the 1 of an error reported
// after it, is never turned into another. Everything the daemon owns is
// undone by then: Run's own clean-up (pid file, data-path lock) runs before
// it returns.
void EndProcessAtExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::on_exit(
        [](int status, void*) {
          std::fflush(nullptr);
          std::_Exit(status);
        },
        nullptr);
  });
}

Daemon::~Daemon() = default;

std::shared_ptr<environment::Instance> Daemon::instance() const {
  std::lock_guard lock(mu_);
  return instance_;
}

core::Result<void> Daemon::Run(const core::Context& ctx) {
  auto& log = logger();
  // Set once the shutdown drain is reached; until then leaving drains what
  // the instance has started (declared before the clean-up that reads it).
  bool shutdownReached = false;
  atExit cleanup;

  core::database::legacy::RegisterMetrics();
  // The FIPS line leads the log, but finding out means opening libcrypto and
  // reading its configuration: about half of what the start did before the
  // health endpoint answered. A task of its own finds out while the start
  // goes on; the lines written meanwhile are held and follow it. The line
  // obeys the level in force now, as it did when it was written right here.
  std::atomic<int> fipsThreshold = log.InfoEnabled() ? static_cast<int>(core::log::Level::kInfo)
                                                     : static_cast<int>(core::log::Level::kFatal) + 1;
  core::log::Hold heldLines;
  core::Task fips;
  auto findFIPS = [&, find = opts_.FIPSLine ? opts_.FIPSLine : fipsLine](const core::Context&) {
    std::optional<std::string> line = find();
    heldLines.Release([&] {
      if (line) core::log::Logger(log.Name(), &fipsThreshold, "").Info().Printf("{}", *line);
    });
  };
  // Without a thread it is found here: the held lines must go out.
  if (!fips.Start(core::Background(), findFIPS)) findFIPS(core::Background());
  log.Info().Printf("Build date = {}, version = {}, commit = {}", version::BuildDate, version::Version,
                    version::CommitString());

  configureMemoryLimit();
  environment::SetProcessMemoryHooks(SoftMemoryLimit, nullptr);
  // The limit is settled above and never changes afterwards: without one
  // there is nothing to reclaim for, and no task to start.
  core::Task reclaim;
  if (SoftMemoryLimit() > 0) {
    reclaim.Start(core::Background(), [](const core::Context& c) {
      while (c.WaitFor(kReclaimInterval)) ReclaimIfNearLimit();
    });
  }

  configuration::Options loadOptions = opts_.ConfOptions;
  loadOptions.PrintObsoleteNotices = true;
  auto loaded = configuration::Load(loadOptions);
  if (!loaded) return core::Fail(loaded.error());
  std::shared_ptr<const configuration::Configuration> conf = std::move(*loaded);
  if (!conf->General) return core::Fail("empty configuration");
  const configuration::GeneralConfig& general = *conf->General;

  conf->ApplyLogLevels(opts_.LogLevelOverride);
  // Before any input opens a file: one descriptor per tailed file.
  raiseOpenFilesLimit();
  ManagedPreferencesWarner warner;
  warner(*conf);

  if (general.FlightRecorder) log.Warn().Printf("failed to start flight recorder. {}", kNoFlightRecorder);

  auto folder = waitForDataPath(general.DataPath, general.Addon);
  if (!folder) return core::Fail(folder.error());
  std::shared_ptr<const DataFolder> dataFolder = std::move(*folder);
  auto release = lockDataPath(general, dataFolder);
  if (!release) return core::Fail(release.error());
  if (*release) {
    cleanup.push(std::move(**release));
    cleanup.push(writePIDFile(general.Environment, dataFolder));
  }
  // Under the lock: no other daemon of this folder writes it meanwhile.
  if (!general.Addon) tightenDataFolder(*dataFolder);
  configureCrashOutput(*dataFolder, general.Addon);

  // An older agent's table-file store in the data path is imported by the
  // first migration and moved aside once that migration has committed. It
  // is looked for in the held folder, through its descriptor.
  if (!general.Addon) core::database::legacy::InstallV1Import(dataFolder->ProcPath());
  auto db = openDatabase(core::Background(), general.Addon, dataFolder);
  if (!db) return core::Fail(db.error());
  if (!general.Addon) core::database::legacy::FinishV1Import();
  auto settingsStore = std::make_shared<settings::Store>(*db);
  // The identity is read before the acknowledgement store starts its tasks:
  // the database has one connection, and the store's first heartbeat holds
  // it while the write-ahead log is created and synced.
  auto identity = seedInstanceIdentity(core::Background(), *settingsStore, general.Addon);
  if (!identity) {
    db->Close();
    return core::Fail(identity.error());
  }
  auto ackDB = newAckDB(general, *db, dataFolder);
  if (!ackDB) {
    db->Close();
    return core::Fail(ackDB.error());
  }

  // Files refused for their other names before a restart stay refused
  // after it: restored before any walk starts. The addon opens the
  // database read-only and keeps its refusals for its own run alone.
  std::unique_ptr<pipeline::input::file::reader::refusals::Keeper> refusals;
  if (!general.Addon) {
    auto kept = pipeline::input::file::reader::refusals::Keep(*db);
    if (kept)
      refusals = std::move(*kept);
    else
      log.Warn().Printf("files refused for their other names before this start may be read: {}",
                        kept.error().Message());
  }

  auto backends = chooseBackends(*conf);
  environment::InstanceOptions io;
  io.Configuration = conf;
  io.DB = *db;
  io.AckDB = *ackDB;
  io.AckDBCleanup = ackDBOptions(general).TTL;
  io.Settings = settingsStore;
  io.InstanceID = identity->InstanceID;
  io.CreatedAt = identity->CreatedAt;
  io.Backends = std::move(backends);
  io.DataFolderPath = dataFolder->ProcPath();
  io.Outputs = opts_.Outputs;
  std::shared_ptr<environment::Instance> inst = environment::NewInstance(std::move(io));
  {
    std::lock_guard lock(mu_);
    instance_ = inst;
  }
  cleanup.push([&shutdownReached, inst] {
    if (shutdownReached) return;
    logger().Info().Printf("draining inputs after bring-up failure");
    inst->ShutdownAll(core::Background());
  });

  RunningReloader reloader = startReloader(ctx, opts_.ConfOptions, opts_.LogLevelOverride, general.Environment, warner);
  configuration::Reloader* rl = reloader.reloader.get();
  core::Task hupHandler =
      installSignalHandler(ctx,
                           [rl](int) {
                             logger().Info().Printf("got SIGHUP, reloading configuration");
                             if (auto r = rl->Reload(); !r)
                               logger().Warn().Printf("SIGHUP reload failed: {}", r.error().Message());
                           },
                           {SIGHUP});
  // Declared before its signal handler so that the handler is gone before
  // the collector cancels and joins a running archive.
  diag::Collector diagCollector({.ConfOptions = opts_.ConfOptions,
                                 .StartupDataPath = [dataPath = general.DataPath]() -> std::optional<std::string> {
                                   return dataPath;
                                 },
                                 .Folder = dataFolder,
                                 .Facts = [this, inst] { return diag::FactsOf(*inst, initialized()); }});
  core::Task usrHandler = installSignalHandler(
      ctx,
      [&diagCollector](int sig) {
        logger().Info().Printf("Got signal: {}", SignalName(sig));
        diagCollector.Request(sig == SIGUSR2);
      },
      {SIGUSR1, SIGUSR2});

  core::health::Check* startup = startupCheck();

  auto initialized = inst->Initialize(ctx);
  initialized_.store(true);
  if (initialized) {
    startup->Ready();
  } else if (!ctx.Done()) {
    return core::Fail(initialized.error());
  } else {
    log.Info().Printf("shutdown signal received during startup. {}", initialized.error().Message());
  }

  log.Debug().Printf("waiting for shutdown signal");
  ctx.Wait();
  shutdownReached = true;
  // The handlers end with the context, but on their own tasks: until each
  // has let go of its subscription, a SIGHUP or SIGUSR1 sent during the
  // drain would still reach it (a reload or a diagnostics archive while
  // the inputs close) or be swallowed unlogged. Waiting for them here
  // leaves such a signal to the dispatcher's "nothing handles it" path.
  hupHandler.Join();
  usrHandler.Join();

  auto cause = ctx.Err();
  log.Info().Printf("received shutdown signal, draining inputs ({})",
                    cause ? cause->Message() : std::string("context canceled"));
  auto [shutdownCtx, cancelShutdown] = newShutdownContext(core::Background(), general.ShutdownTimeout);
  cleanup.push([cancel = cancelShutdown] { cancel(std::nullopt); });
  // One deadline for the whole stop: the watchers' drains, the wait for
  // acknowledgements and the outputs' close share it instead of waiting one
  // after the other. The shutdown context ends a short grace after it, and
  // the drain of the group with it, whatever a layer still waits on.
  const core::WallTime stopBy = core::RealClock().Now() + pipeline::StopBound(general.ShutdownTimeout);
  pipeline::BeginStop(stopBy);
  cleanup.push([] { pipeline::EndStop(); });
  // The children the inputs started end with their inputs' closes; those
  // still there when the deadline passes are told to end (their closes are
  // being cut), and killed if the stop is cut.
  std::atomic<bool> childrenTold{false};
  core::Task children;
  if (opts_.EndProcessAfterCutShortDrain) {
    children.Start(core::Background(), [stopBy, &childrenTold](const core::Context& c) {
      if (!c.WaitUntil(stopBy)) return;
      childrenTold.store(true);
      std::unordered_set<pid_t> told;
      do termDescendants(told);
      while (c.WaitFor(50ms));
    });
  }
  core::Task secondSignal = installSignalHandler(
      shutdownCtx,
      [cancel = cancelShutdown](int sig) {
        logger().Warn().Printf("second shutdown signal {} received, forcing immediate drain", SignalName(sig));
        cancel(core::Error("second " + SignalName(sig) + " received"));
      },
      {SIGINT, SIGTERM});
  inst->ShutdownAll(shutdownCtx);
  refusals.reset();
  const bool letGo = shutdownCtx.Done() || pipeline::LetGoAtStop();
  // Its deadline came before everything was drained, or a second signal
  // ended it: what it cut is read again by the next process.
  const bool cut = letGo || core::RealClock().Now() >= stopBy;
  cutShort_.store(cut);
  children.Stop();
  if (cut && opts_.EndProcessAfterCutShortDrain) {
    if (!childrenTold.load()) {
      std::unordered_set<pid_t> told;
      termDescendants(told);
      descendantsGoneBy(std::chrono::steady_clock::now() + kChildGrace);
    }
    killDescendants();
  }
  if (cut) {
    log.Warn().Printf(
        "the stop was cut short before everything was drained; what it cut is read again by the next process "
        "(exit status {})",
        kStopCutShortStatus);
  }
  if (letGo && opts_.EndProcessAfterCutShortDrain) {
    EndProcessAtExit();
    // What the stop let go still runs and is joined by its owner's
    // destructor (a source blocked in a look-up): the instance is not
    // destroyed on the way out, the process ends at exit instead.
    static auto* const keptToTheEnd = new std::shared_ptr<environment::Instance>();
    *keptToTheEnd = inst;
  }
  log.Info().Printf("All inputs are closed. Exiting.");
  return core::Ok();
}

}  // namespace quorvand::internal::daemon
