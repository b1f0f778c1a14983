// The readings of the status input (status_input.h) and the records and
// change events built from them: battery, power state, security posture,
// pending software updates, launchd services, developer tools, console
// users and their sessions.
//
// Each reading is what one platform reader returns; the functions below
// turn one into the catalogue's records (record.h) or into the documents of
// host events, and are pure:
//
//   record r = batteryRecord(reading);
//   for (const auto& c : usersChanges(now, prev, cur)) emit(hub, at, userChangeDocument(c));
//
// What keeps state between reads (the lid clock, the posture seen, the
// update check, the launchd services) lives in the status input itself.
// Everything here is a plain value, safe to copy between tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "pipeline/input/macos/host_events.h"
#include "pipeline/input/macos/record.h"

namespace quorvand::pipeline::input::macos {

// ---- times from outside ----

// to - from, saturated at the bounds of a duration, so times read from the
// platform or the store (a date in 1677, a clock far off) cannot overflow.
core::Duration wallSince(core::WallTime from, core::WallTime to);

// Unix seconds as a time; nothing beyond about ±285 years of 1970, which a
// time in nanoseconds cannot hold.
std::optional<core::WallTime> wallFromUnixSeconds(int64_t s);

// ---- battery and power state ----

// One battery reading. Unknown values follow each field's convention.
struct batteryReading {
  int64_t current = 0;        // present charge, in the unit of max
  int64_t max = 0;            // full charge
  int64_t rawMax = 0;         // full-charge capacity, mAh
  int64_t design = 0;         // design capacity, mAh
  int64_t cycles = -1;        // charge cycles; negative when unknown
  int64_t temperature = 0;    // hundredths of a degree Celsius
  int64_t timeRemaining = -1; // minutes; >= 65535 or negative when unknown
  bool charging = false;
  bool external = false;      // external power connected
  int64_t voltage = 0;        // mV
  int64_t adapterWatts = 0;   // rated power of the adapter, W
  int64_t amperage = 0;       // mA, negative when discharging
  int64_t inputMilliwatts = 0;
  int64_t notCharging = 0;    // the platform's reason for not charging
  bool amperageOK = false;
  bool inputMilliwattsOK = false;
  bool notChargingOK = false;
};

// The power state: each value negative when unknown, 0 no, positive yes;
// lowPowerMode is 0 normal, 1 low power, 2 high power.
struct powerStateReading {
  int64_t lidClosed = -1;
  int64_t systemSleepPrevented = -1;
  int64_t displaySleepPrevented = -1;
  int64_t sleepDisabled = -1;
  int64_t lowPowerMode = -1;
  int64_t highPowerMode = -1;
};

// The "battery" record; always holds the charging and external-power
// values.
record batteryRecord(const batteryReading& b);

// The "power_state" record; closedOnBatterySec negative when unknown. May
// be empty (no finite value), and is then not sent.
record powerStateRecord(const powerStateReading& p, double closedOnBatterySec);

// ---- security posture ----

// The posture settings that are recorded and watched, in their order.
std::span<const std::string_view> postureSettings();

struct xprotectReading {
  int64_t version = 0;          // 0 or less when unknown
  core::WallTime installed{};   // zero when unknown
};

struct postureReading {
  // One value per setting the reader could determine; other names are
  // ignored.
  std::map<std::string, double, std::less<>> settings;
  xprotectReading xprotect;
};

// The "posture" record of a held reading at wall time now; the XProtect
// age grows with now.
record postureRecord(core::WallTime now, const postureReading& p);

// The document of a posture change: {"event":"posture_change","setting",
// "value","previous"}, values truncated toward zero (null when not a
// number).
hostDocument postureChangeDocument(std::string setting, double value, double previous);

// ---- software updates ----

struct pendingUpdate {
  // The text after its last "-" identifies the update's build.
  std::string label;
  std::string title;
  std::string version;
  bool restart = false;  // installing it needs a restart
};

struct updatesReading {
  std::vector<pendingUpdate> pending;
  // When the platform first offered each product, by product key.
  std::map<std::string, core::WallTime, std::less<>> firstOffered;
  core::WallTime lastSuccess{};  // zero when unknown
  std::optional<bool> lastOK;
};

// One update check, held until the next check succeeds.
struct updatesCheck {
  updatesReading reading;
  core::WallTime oldest{};  // zero when nothing is pending
  bool aged = false;        // oldest is meaningful

  // The "updates" record at wall time now.
  record toRecord(core::WallTime now) const;
};

// The earliest time among the offered keys that contain "_<build>_", the
// build being the label's text after its last "-"; nothing for a label
// without such a text or when that time is zero.
std::optional<core::WallTime> firstOffered(std::string_view label,
                                           const std::map<std::string, core::WallTime, std::less<>>& offered);

// What was added to and removed from a sorted list (both sorted).
std::pair<std::vector<std::string>, std::vector<std::string>> listChange(const std::vector<std::string>& previous,
                                                                         const std::vector<std::string>& current);

// The "updates" record without the oldest-pending metric.
record updatesCounts(core::WallTime now, const updatesReading& r);

// ---- launchd services and developer tools ----

struct launchdService {
  std::string label;
  int64_t pid = 0;
  bool running = false;
  int64_t status = 0;  // last exit status; 0 when clean or never exited

  friend bool operator==(const launchdService&, const launchdService&) = default;
};

struct xcodeInstall {
  std::string version;
  std::string build;
  bool selected = false;

  friend bool operator==(const xcodeInstall&, const xcodeInstall&) = default;
};

struct xcodeStorage {
  std::string user;
  int64_t derivedData = -1;    // bytes; negative when unknown
  int64_t simulatorData = -1;  // bytes; negative when unknown

  friend bool operator==(const xcodeStorage&, const xcodeStorage&) = default;
};

struct xcodeReading {
  std::vector<xcodeInstall> installs;
  // A user may have several rows.
  std::vector<xcodeStorage> storage;
};

// The "xcode" and "xcode_storage" records of a reading.
std::vector<record> xcodeRecords(const xcodeReading& x);

// Rows merged by user, users in the order of their first row; a further
// row adds its values that are 0 or more, an unknown merged value counting
// as 0 before the addition.
std::vector<xcodeStorage> storageByUser(const std::vector<xcodeStorage>& rows);

// ---- console users and sessions ----

struct userSession {
  std::string user;
  std::string line;    // "console" for a graphical login
  std::string remote;  // remote host; empty for a local login
  int64_t pid = 0;
  core::WallTime since{};  // zero when unknown

  // user, line, pid and the Unix seconds of since, joined with zero bytes.
  std::string key() const;
};

struct usersReading {
  std::string console;  // the console user; empty when nobody
  std::vector<userSession> sessions;
};

// "remote", "console", "background" or "terminal" given the console user.
std::string_view sessionKind(const userSession& s, std::string_view console);

// The "user" records of a reading at wall time now.
std::vector<record> userRecords(core::WallTime now, const usersReading& r);

struct consoleUserEvent {
  std::string user;
  std::string previous;
};

struct userSessionEvent {
  std::string state;  // "start" or "end"
  std::string user;
  std::string kind;
  std::string line;
  std::string remoteHost;   // left out when empty
  int64_t durationSec = 0;  // left out when 0
};

using userChange = std::variant<consoleUserEvent, userSessionEvent>;

// A session event: the kind under the given console user; an "end" event
// of a session with a known start not after now carries its duration.
userSessionEvent sessionEvent(std::string_view state, std::string_view console, core::WallTime now,
                              const userSession& s);

// The changes from prev to cur in the order to post them: a console-user
// change first, then starts in reading order, then ends in key order.
std::vector<userChange> usersChanges(core::WallTime now, const usersReading& prev, const usersReading& cur);

// The JSON document of a change.
hostDocument userChangeDocument(const userChange& c);

}  // namespace quorvand::pipeline::input::macos
