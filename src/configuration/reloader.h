// Reloading the configuration while the daemon runs.
//
// A Reloader loads the configuration again with the options it was made
// with, and hands every successfully loaded record to its callbacks, in
// order. It rebuilds nothing: the callbacks decide what of the new record
// to apply (the daemon re-applies the component log levels and reports the
// managed-preference problems). A load that fails changes nothing: no
// callback runs and the running configuration stays as it is.
//
// Three things ask for a reload: the daemon itself (on the hang-up signal)
// through Reload(), the periodic task Run() (every 300 s in the daemon) and
// the change watch WatchFast() (every 1 s, 10 s on macOS), which compares a
// cheap fingerprint of the configuration files and the extra watched paths
// (how many exist, their total size and latest modification time) and
// reloads only when it changed. One lock serialises all of them, so loads
// never overlap: a request that comes during a reload waits for it and then
// loads again in full.
//
//   Reloader r(opts, {[](const auto& c) { c->ApplyLogLevels(""); }});
//   std::jthread fast([&] { r.WatchFast(ctx, 1s); });
//   std::jthread slow([&] { r.Run(ctx, 300s); });
//
// Run and WatchFast wait on the clock of the context they are given, so a
// test drives them with a FakeClock. All members are safe to call from any
// thread; the callbacks run with the lock held and must not call Reload or
// AddWatchPath.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/load.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvand::configuration {

// What the change watch compares: how many watched paths exist, their total
// size in bytes and their latest modification time (ns since the epoch, 0
// when none exists).
struct confFingerprint {
  int64_t pathCount = 0;
  int64_t totalSize = 0;
  int64_t latestModification = 0;
  bool operator==(const confFingerprint&) const = default;
};

class Reloader {
 public:
  // Called with each newly loaded record, in list order.
  using Callback = std::function<void(const std::shared_ptr<const Configuration>&)>;

  Reloader(Options opts, std::vector<Callback> callbacks);

  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Adds files whose changes trigger a reload (on macOS the daemon adds the
  // managed-preferences file).
  void AddWatchPath(std::initializer_list<std::string> paths);
  void AddWatchPath(const std::vector<std::string>& paths);

  // Loads the configuration and calls every callback with it. Returns the
  // load error, with no callback called, when the load fails.
  core::Result<void> Reload();

  // Reloads every interval (the first one interval after the start) until
  // ctx ends; a failure is logged at WARN "config reload failed: <error>".
  void Run(const core::Context& ctx, core::Duration interval);

  // Every interval, reloads when the fingerprint differs from the one taken
  // at the previous tick (the first is taken at the start); a failure is
  // logged like Run's and not retried until the fingerprint changes again.
  // Returns when ctx ends.
  void WatchFast(const core::Context& ctx, core::Duration interval);

  // The fingerprint of the configuration files (the discovery of a load;
  // left out when discovery fails) and of the extra paths. Paths that are
  // empty or cannot be looked up are ignored.
  confFingerprint fingerprint() const;

 private:
  const Options opts_;
  const std::vector<Callback> callbacks_;
  // Serialises reloads and guards extraPaths_.
  mutable std::mutex mu_;
  std::vector<std::string> extraPaths_;
};

}  // namespace quorvand::configuration
