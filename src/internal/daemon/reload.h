// What the running daemon does with its configuration and its shutdown:
// the managed-preferences warner, the reloader with its two tasks, and the
// shutdown context whose end cuts the drain short.
//
// A reload re-applies the component log levels and repeats the managed-
// preference warnings when they changed; it never rebuilds inputs, pipes or
// outputs. The reloader serialises every reload, so the callbacks never run
// at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "configuration/configuration.h"
#include "configuration/load.h"
#include "configuration/reloader.h"
#include "core/context.h"
#include "core/task.h"

namespace quorvand::internal::daemon {

// The managed-preferences file that macOS reloads watch when the options
// name none.
inline constexpr const char* kDefaultManagedPreferences = "/Library/Managed Preferences/com.brindlecove.quorvand.plist";

// Writes one WARN line "managed preferences %s: %s" per problem of a
// configuration's managed-preferences report, but only when the set of
// problems differs from the one reported last (initially none). Not safe
// for concurrent calls: the start-up calls it before the reloader exists,
// and the reloader serialises the others.
class ManagedPreferencesWarner {
 public:
  void operator()(const configuration::Configuration& conf);

 private:
  std::string last_;
};

// The reloader and its fast-watch and periodic tasks. The tasks end when the
// context given to startReloader ends, or when this is destroyed.
struct RunningReloader {
  std::unique_ptr<configuration::Reloader> reloader;
  core::Task fastWatch;
  core::Task periodic;
};

// Makes the reloader over a copy of confOptions without obsolete-setting
// notices, with the callbacks "apply the log levels with logLevelOverride"
// and then warner; on macOS it also watches the managed-preferences file.
// Starts the fast watch (every 1 s, 10 s on macOS) and the periodic reload
// (every 300 s). The warner must outlive the result.
RunningReloader startReloader(const core::Context& ctx, configuration::Options confOptions,
                              const std::string& logLevelOverride, const std::string& environment,
                              ManagedPreferencesWarner& warner);

// The shutdown context: it does not derive from the daemon's (which has
// ended) and ends by itself pipeline::kLayersGrace after the stop's deadline
// (pipeline::StopBound of `timeout`, from now on base's clock), whatever a
// layer still waits on: with a positive time-out with the cause "shutdown
// timeout (%s) reached", else "the stop's deadline (10s) passed". The
// operation ends it earlier with the given cause (ErrCanceled when none);
// calling it more than once is fine.
std::pair<core::Context, std::function<void(std::optional<core::Error>)>> newShutdownContext(const core::Context& base,
                                                                                             core::Duration timeout);

}  // namespace quorvand::internal::daemon
