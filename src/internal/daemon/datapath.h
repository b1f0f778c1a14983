// Preparing the data path at start-up: waiting for (or creating) the
// directory, taking its lock, writing the pid file and registering the crash
// file. The daemon calls these in that order, from its start-up task, before
// any other task of its own exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "configuration/general.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvand::internal::daemon {

// Succeeds once the data path exists. A normal instance creates it (one
// level, mode 0777 less the umask); an addon instance waits for the
// DaemonSet instance to create it, in steps of 100 ms on ctx's clock, 300
// times at most (an ended ctx stops the wait early with the same error).
core::Result<void> waitForDataPath(const std::string& dataPath, bool addon,
                                   const core::Context& ctx = core::Background());

// Takes the exclusive lock on "<dataPath>/lock" (waiting at most 1 s) unless
// this is an addon instance or DataPathLock is false. Returns the release
// operation (nullopt when no lock was taken), or the error "the data path %s
// is locked by another quorvand instance" when another process holds it.
// Other locking problems are logged and the daemon goes on without a lock.
core::Result<std::optional<std::function<void()>>> lockDataPath(const configuration::GeneralConfig& general);

// With the environment "macos", writes "<dataPath>/quorvand.pid" through a
// temporary file and a rename; returns the clean-up that removes it (a no-op
// when nothing was written or on other environments).
std::function<void()> writePIDFile(const std::string& environment, const std::string& dataPath);

// Keeps a non-empty crash file of the previous run as its "-previous" name,
// starts an empty one and registers it to receive the fault report when the
// process dies of a fatal signal. Problems are logged, never returned.
void configureCrashOutput(const std::string& dataPath, bool addon);

}  // namespace quorvand::internal::daemon
