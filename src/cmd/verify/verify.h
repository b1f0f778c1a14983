// The `verify` command: loads the configuration exactly as the daemon does,
// checks it on this host without starting the daemon (DNS names of the
// outputs, the state database and instance identity, every Splunk and
// Elasticsearch output) and prints one plain-text report (report.h),
// followed by "Errors: N" when N checks failed.
//
//   quorvand verify --conf /etc/quorvand/
//
// Log lines go out while the checks run, ahead of the report. Nothing on
// disk changes: the state database is only opened read-only, never created
// or migrated.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::cmd::verify {

inline constexpr const char* kName = "verify";
inline constexpr const char* kDescription =
    "Verify the loaded configuration: probe each output, runtime, and host check";

// The run operation of the `verify` row. A bad flag ends the process with
// status 2, -h with 0. Returns the load error when the configuration does
// not load (no report is printed then), and no error otherwise, whatever
// the report holds.
core::Result<void> Run(const std::vector<std::string>& args);

}  // namespace quorvand::cmd::verify
