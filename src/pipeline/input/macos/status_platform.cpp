// The platform's status readers. The portable ones (launchd, posture,
// updates, developer tools) read the host's tools and files; battery,
// power state and console sessions come from interfaces only a Mac has,
// and where macOS is not they report nothing.
#include "pipeline/input/macos/command.h"
#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/status_readers.h"

namespace quorvand::pipeline::input::macos {

// The adapters over the Mac's power and login-session interfaces; on a Mac
// they come with the platform's readers, which are not part of this build.
std::optional<batteryReading> platformBattery();
powerStateReading platformPowerState();
usersReading platformUsers();

#if !defined(__APPLE__)
// No battery, every power-state value unknown, nobody logged in.
std::optional<batteryReading> platformBattery() { return std::nullopt; }
powerStateReading platformPowerState() { return {}; }
usersReading platformUsers() { return {}; }
#endif

statusSources platformStatusSources() {
  statusSources s;
  s.battery = platformBattery;
  s.power = platformPowerState;
  s.users = platformUsers;
  s.launchd = [](const core::Context& ctx) { return readLaunchd(ctx, runCommand); };
  s.posture = [](const core::Context& ctx) { return readPostureWith(ctx, runCommand); };
  s.updates = [](const core::Context&) { return readUpdates(""); };
  s.xcode = [](const core::Context& ctx, int64_t maxFiles) { return readXcode(ctx, "", maxFiles); };
  return s;
}

}  // namespace quorvand::pipeline::input::macos
