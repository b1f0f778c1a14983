// Time-zone locations read from the system's zoneinfo files.
//
// A Location is one zone of the time-zone database ("Europe/Berlin"), loaded
// from the TZif file of that name under /usr/share/zoneinfo (Debian's tzdata).
// It answers which UTC offset and abbreviation are in force at a given
// instant, including instants past the file's last transition, which follow
// the file's POSIX TZ rule. Configuration records hold zones as
// std::shared_ptr<const Location>, null when no zone is set:
//
//   auto loc = Location::Load("America/New_York");
//   if (!loc) return Fail(loc.error());
//   Location::Zone z = (*loc)->Lookup(std::chrono::sys_seconds{...});
//   // z.offset is -18000 or -14400, z.abbrev "EST" or "EDT"
//
// A Location is immutable once loaded and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::core::ini {

class Location {
 public:
  // The zone in force at one instant.
  struct Zone {
    std::string abbrev;  // "CET", "EDT", "+03"
    int offset = 0;      // seconds east of UTC
    bool dst = false;
  };

  // Loads a zone by name. "" and "UTC" give UTC, "Local" the host's zone
  // (see Local()). Other names are read from the zoneinfo directory; a name
  // that is absolute or climbs out of it ("..") is refused, and an unknown
  // name is an error naming it ("unknown time zone Mars/Base").
  static Result<std::shared_ptr<const Location>> Load(std::string_view name);

  // The same, reading zone files below `dir` instead of /usr/share/zoneinfo.
  static Result<std::shared_ptr<const Location>> LoadFrom(std::string_view dir, std::string_view name);

  // Builds a zone from the bytes of a TZif file (versions 1 to 3). Errors
  // describe what is malformed.
  static Result<std::shared_ptr<const Location>> FromTZif(std::string name, std::string_view data);

  // The shared UTC zone (offset 0, abbreviation "UTC").
  static std::shared_ptr<const Location> UTC();

  // The host's zone, named "Local": the zone named by $TZ when it is set
  // ("" or an unreadable name give UTC), otherwise /etc/localtime, otherwise
  // UTC. Read once, on first use.
  static std::shared_ptr<const Location> Local();

  // The name the zone was loaded under.
  const std::string& Name() const { return name_; }

  // The zone in force at t.
  Zone Lookup(std::chrono::sys_seconds t) const;

  // Internal: a parsed POSIX TZ rule for instants past the last transition.
  struct Rule;

 private:
  struct Type {
    int offset = 0;
    bool dst = false;
    std::string abbrev;
  };
  Location() = default;
  Zone lookupFirst() const;

  std::string name_;
  std::vector<Type> types_;
  std::vector<int64_t> transitions_;     // UTC seconds, ascending
  std::vector<uint8_t> transition_type_;  // index into types_ per transition
  std::shared_ptr<const Rule> rule_;      // null when the file has no footer
};

}  // namespace quorvand::core::ini
