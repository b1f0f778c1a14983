// The status readers that are portable code: parsers of the output of the
// Mac's own tools (the launchd service list, the posture commands) and
// readers of property lists and folders below a root (pending software
// updates, installed developer tools and their storage). The status input
// takes them through statusSources (status_input.h); tests hand them
// fixture text and temporary trees.
//
//   auto services = parseLaunchctlList(output);          // "PID Status Label" lines
//   auto posture = readPostureWith(ctx, runCommand);      // runs the posture commands
//   auto updates = readUpdates("/");                      // software-update preferences
//   auto xcode = readXcode(ctx, "/", 200000);             // installs and per-user storage
//
// Every function is safe from any thread; the readers block on the
// commands and the file system and give up when the context ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/macos/command.h"
#include "pipeline/input/macos/status_readings.h"

namespace quorvand::pipeline::input::macos {

// ---- launchd ----

// The services of `launchctl list` output: a header "PID\tStatus\tLabel",
// then one line per service whose PID is a number or "-" (not running) and
// whose status is the last exit status ("-" for none). Fails with
// "macos: launchctl list printed no header" when the header is missing;
// lines that are not services are skipped.
core::Result<std::vector<launchdService>> parseLaunchctlList(std::string_view text);

// Runs "/bin/launchctl list" with run and parses it.
core::Result<std::vector<launchdService>> readLaunchd(const core::Context& ctx, const commandRunner& run);

// ---- posture ----

// The numeric state of the firewall's state line ("... (State = 1)").
std::optional<double> firewallState(std::string_view text);

// The labels of launchd's disabled overrides with whether each is
// disabled ("com.openssh.sshd" => disabled / true: disabled; enabled /
// false: enabled; other words are skipped).
std::map<std::string, bool, std::less<>> disabledOverrides(std::string_view text);

// The sharing settings ("remote_login", "screen_sharing", "file_sharing")
// of the sharing services that have an override: 1 enabled, 0 disabled.
std::map<std::string, double, std::less<>> sharingSettings(const std::map<std::string, bool, std::less<>>& overrides);

// The XProtect version and its installation time ("Version: 5287
// Installed: 2024-05-01 10:00:00 +0200"); an unknown reading when the
// line is not there.
xprotectReading xprotectVersion(std::string_view text);

// Runs the posture commands with run, each under ctx; a command that fails
// or prints what is not understood leaves its settings out.
postureReading readPostureWith(const core::Context& ctx, const commandRunner& run);

// ---- software updates ----

// The pending updates below root: the recommended updates, the last
// successful check and its outcome from
// Library/Preferences/com.apple.SoftwareUpdate.plist, and when each product
// was first offered from the folders Library/Updates/<product key>. Fails
// when the preferences cannot be read or parsed.
core::Result<updatesReading> readUpdates(const std::string& root);

// ---- developer tools ----

// The Xcode installations below root (Applications/Xcode*.app with their
// Contents/version.plist), the one var/db/xcode_select_link points into,
// and per user of Users/ the bytes of Library/Developer/Xcode/DerivedData
// and Library/Developer/CoreSimulator/Devices. The sums visit at most
// maxFiles entries in all; a sum cut short, or cut by the context's end,
// is unknown (-1).
xcodeReading readXcode(const core::Context& ctx, const std::string& root, int64_t maxFiles);

}  // namespace quorvand::pipeline::input::macos
