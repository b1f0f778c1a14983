// The platform readers of the macOS inputs: the interfaces through which
// the inputs get what only a Mac can tell them.
//
// Each input takes its readers through a package-internal constructor, so
// the logic they feed is built and tested everywhere with fixture readers;
// the public constructors take the platform's own readers from the
// functions below. On a platform that is not macOS those readers fail with
// ErrUnsupported (or, where a Part says so, yield nothing). The Mac's own
// readers talk to system interfaces (sysctl, Mach, notify, IOKit) and are
// not part of this build.
//
// Later macOS inputs add their readers here in the same shape: an
// interface, a factory for the platform's reader, a fixture in the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/macos/helpers.h"

namespace quorvand::pipeline::input::macos {

class HostEvents;
struct hostSample;

// The current boot of the host.
struct bootInfo {
  // The boot session identifier; changes with every boot.
  std::string session;
  core::WallTime bootTime{};
};

// Reads the current boot.
class bootReader {
 public:
  virtual ~bootReader() = default;
  virtual core::Result<bootInfo> read() = 0;
};

// Starts the watchers of memory-pressure, power and network changes, which
// post host events to hub from their own tasks until stopped. Returns the
// operation that stops them (and waits for their tasks), or an error.
class notificationWatchers {
 public:
  virtual ~notificationWatchers() = default;
  virtual core::Result<std::function<void()>> start(HostEvents* hub) = 0;
};

// What the sleep check keeps between its runs.
struct sleepTracker {
  Instant lastWake;
  bool started = false;
  Instant firstSleep;
  int64_t darkWakes = 0;
  bool dark = false;
};

// Looks at the host's sleeps and wakes since its last run and posts what
// it finds to hub. Runs on the events input's read task.
class sleepCheck {
 public:
  virtual ~sleepCheck() = default;
  virtual void check(sleepTracker& tracker, HostEvents* hub, const Instant& now) = 0;
};

// Takes one host sample; cannot fail (what it cannot read is marked in the
// sample). Runs on the host input's read task.
class hostSampler {
 public:
  virtual ~hostSampler() = default;
  virtual hostSample sample() = 0;
};

// The platform's readers. Elsewhere than on macOS: the boot reader and the
// watchers fail with ErrUnsupported, the sleep check does nothing, and
// there is no host sampler (null).
std::shared_ptr<bootReader> platformBootReader();
std::shared_ptr<notificationWatchers> platformNotificationWatchers();
std::shared_ptr<sleepCheck> platformSleepCheck();
std::shared_ptr<hostSampler> platformHostSampler();

}  // namespace quorvand::pipeline::input::macos
