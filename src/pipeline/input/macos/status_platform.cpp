// The platform's status readers. The portable ones (launchd, posture,
// updates, developer tools) read the host's tools and files; battery,
// power state and console sessions come from interfaces only a Mac has,
// and where macOS is not they report nothing.
#include <unistd.h>

#include "pipeline/input/macos/command.h"
#include "pipeline/input/macos/homes.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/status_input.h"
#include "pipeline/input/macos/status_readers.h"

namespace quorvand::pipeline::input::macos {

// The adapters over the Mac's power and login-session interfaces; on a Mac
// they come with the platform's readers, which are not part of this build.
std::optional<batteryReading> platformBattery();
powerStateReading platformPowerState();
usersReading platformUsers();
// The interface list (names with hardware and IP addresses) and the
// compliance scan results come from the Mac's own interfaces too.
core::Result<std::vector<netInterface>> platformInterfaces();
core::Result<std::vector<complianceReading>> platformCompliance();

#if !defined(__APPLE__)
// No battery, every power-state value unknown, nobody logged in.
std::optional<batteryReading> platformBattery() { return std::nullopt; }
powerStateReading platformPowerState() { return {}; }
usersReading platformUsers() { return {}; }
core::Result<std::vector<netInterface>> platformInterfaces() {
  return core::Fail("macos: the network interfaces are listed on macOS only");
}
core::Result<std::vector<complianceReading>> platformCompliance() {
  return core::Fail("macos: the compliance results are read on macOS only");
}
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
  s.interfaces = platformInterfaces;
  s.compliance = platformCompliance;
  s.accounts = [](const core::Context& ctx) { return readAccounts(ctx, runCommand); };
  s.launchItems = [homes = hostHomes()](const core::Context& ctx) {
    launchFolders f;
    const homesRead r = homes.read(ctx);
    for (const auto& h : r.folders()) {
      if (!h.unread) f.homes.emplace_back(h.user, h.path);
    }
    f.homesUnknown = r.usersCut || r.outsideUnknown || r.accountsIncomplete;
    f.run = runCommand;
    return readLaunchItems(ctx, f);
  };
  s.backgroundItems = [](const core::Context& ctx) { return readBackgroundItems(ctx, runCommand, ::geteuid() == 0); };
  return s;
}

}  // namespace quorvand::pipeline::input::macos
