// The diagnostics archive: on request the daemon writes one gzip-compressed
// tar file "diag-<unix ns>.tar.gz" into its data path with what support
// needs to understand the process (health summary and thread listing, a
// CPU profile on request, metrics, the process and resolver reports, the
// redacted configuration, crash files).
//
//   Collector diag({.ConfOptions = opts, .StartupDataPath = [&] { ... }});
//   diag.Request(false);   // from the SIGUSR1 handler; returns at once
//   ...
//   diag.Close();          // cancels a running archive and joins its task
//
// One archive at a time: a request while one is written is dropped with a
// warning. The archive is created with mode 0600, never over an existing
// file or through a link, and only renamed to its final ".tar.gz" name when
// every write and close succeeded; otherwise the partial file is removed.
// A crash file that is not a regular file (a FIFO) is left out with a
// warning naming it, never waited on.
// Request and Close are safe to call from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "configuration/load.h"
#include "core/clock.h"
#include "core/confined/data_folder.h"
#include "internal/diag/info.h"
#include "internal/netdns/netdns.h"

namespace quorvand::core::health {
class Registry;
}

namespace quorvand::internal::diag {

// The crash files copied into the archive, in archive order.
inline constexpr std::string_view kCrashFiles[] = {"crash-previous.txt", "crash.txt", "crash-addon-previous.txt",
                                                    "crash-addon.txt"};

struct CollectorOptions {
  // The loader options the daemon started with; the archive reloads the
  // files with them for the data path and the configuration dump.
  configuration::Options ConfOptions;
  // The data path of the start-up configuration, or nothing while the
  // daemon has not built its instance yet (requests are then refused).
  std::function<std::optional<std::string>()> StartupDataPath;
  // The data folder the daemon holds open for the start-up data path: while
  // the configuration names that path, the archive and the crash files are
  // reached beneath it, never by the path again. Null: the data path is
  // opened (as itself) for each archive.
  std::shared_ptr<const core::confined::DataFolder> Folder;
  // The health registry summarised in tasks.txt; null means the process's.
  core::health::Registry* Health = nullptr;
  // What info.txt reads of the daemon; a daemon still starting when empty.
  std::function<DaemonFacts()> Facts = {};
  // The descriptor listing's proc directories and stat (tests replace them).
  DescriptorOptions Descriptors = {};
  // What the resolver report reads (the process's when left as is).
  netdns::Inputs Resolver = {};
  // How long the CPU profile of an archive with profiles runs.
  core::Duration ProfileDuration = std::chrono::seconds(45);
};

class Collector {
 public:
  explicit Collector(CollectorOptions opts);
  ~Collector();  // Close()
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts collectDiag on a task of its own, unless the daemon is not ready
  // or an archive is being written (each logged at WARN).
  void Request(bool withProfiles);

  // Cancels a running archive (its partial file is removed) and joins it.
  void Close();

  // Writes one archive on the calling thread (what Request's task runs).
  // Returns the final path when the archive was written, else nothing.
  std::optional<std::string> collectDiag(bool withProfiles, std::stop_token stop = {});

  // The data path: the reloaded configuration's, else the start-up one.
  std::string getDiagLocation();

 private:
  std::optional<std::string> runDiag(bool withProfiles, const std::stop_token& stop);
  bool writeDiag(const core::confined::DataFolder& folder, const std::string& name, bool withProfiles,
                 const std::stop_token& stop);

  CollectorOptions opts_;
  std::atomic<int> diagInProgress_{0};
  std::mutex taskMu_;  // guards task_
  std::jthread task_;
};

// The health summary that opens tasks.txt.
std::string healthSummary(const core::health::Registry& registry);

// Every thread of the process: id, name, scheduler state and the kernel
// function it waits in.
std::string threadListing();

}  // namespace quorvand::internal::diag
