// The disk statistics input: per block device of a diskstats table, the
// seventeen counters as differences between two readings (one event per
// device and poll). A device's first reading only sets its base; devices
// that never did I/O are not tracked until they do.
//
//   auto in = diskstats::NewInput("/proc/diskstats", "quorvand.disk.", annotations, 30s, baseFields);
//
// Used by the one read task of its pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::input::system::diskstats {

// Error "diskstats: Path is required" without a path. An empty type becomes
// "diskstats", an empty source the path; index, source and type are
// rendered once as templates over a copy of `fields`.
core::Result<std::shared_ptr<Input>> NewInput(const std::string& path, const std::string& prefix,
                                              EventAnnotations annotations, core::Duration interval,
                                              const std::shared_ptr<EventFields>& fields);

struct Device {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::string Name;
  friend auto operator<=>(const Device& a, const Device& b) {
    return std::tie(a.Major, a.Minor, a.Name) <=> std::tie(b.Major, b.Minor, b.Name);
  }
  friend bool operator==(const Device&, const Device&) = default;
};
using Counters = std::array<uint64_t, 17>;

// The device lines of a diskstats text in file order (path only names it
// in messages): lines of fewer than 14 fields are skipped (debug), numbers
// that do not parse read as 0 (trace).
std::vector<std::pair<Device, Counters>> parse(std::string_view text, const std::string& path);

}  // namespace quorvand::pipeline::input::system::diskstats
