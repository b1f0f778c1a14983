// Mount discovery: the real filesystems of the host worth measuring, read
// from the mount table of its init process. Hidden, pseudo, automounted
// and excluded mounts are dropped; under a host root, so are mounts whose
// path is not the same filesystem in the agent's own view; each filesystem
// is kept once, under its shortest mount point.
//
//   auto d = mounts::NewDiscovery("/rootfs/proc", {}, {});
//   auto found = d.Discover();   // Result<std::vector<Mount>>, sorted by Point
//
// A value type: Discover works on a copy and keeps nothing between calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/regexpx/regexpx.h"

namespace quorvand::pipeline::input::system::mounts {

struct Mount {
  std::string ID;
  std::string Parent;
  std::string Point;   // octal escapes undone
  std::string FSType;
  std::string Device;  // "major:minor" as written
  std::string Source;  // octal escapes undone
  bool Runtime = false;

  // "/data (xfs, /dev/sdb1)".
  std::string String() const;
};

struct Discovery {
  std::string MountInfo;      // <proc>/1/mountinfo
  std::string Root;           // host-root prefix; "" = the host's files directly
  std::string SelfMountInfo;  // the agent's own table when Root is set
  core::regexpx::Regexp Include;  // of FSType; null = everything
  core::regexpx::Regexp Exclude;  // of Point; null = nothing
  std::string RuntimePath;        // as the agent sees it; "" = mark nothing

  // The chosen mounts, sorted by Point; the host table's read error.
  core::Result<std::vector<Mount>> Discover() const;
  // Root joined with the mount point: where the agent finds the mount.
  std::string Path(const Mount& m) const;

 private:
  std::vector<Mount> choose(std::string_view table, const std::map<std::string, Mount>* reached) const;
};

// Null patterns take the defaults; an empty proc path is "/proc".
Discovery NewDiscovery(const std::string& procPath, core::regexpx::Regexp include, core::regexpx::Regexp exclude);

// The rows of a mountinfo text in file order; malformed lines are skipped
// and a line over 1 MiB ends the reading.
std::vector<Mount> parseTable(std::string_view text);
// \NNN octal escapes of at most 255 undone; anything else kept as written.
std::string unescapeOctal(std::string_view s);
// The rows not covered by or hidden under another mount, in table order.
std::vector<Mount> visible(const std::vector<Mount>& rows);

}  // namespace quorvand::pipeline::input::system::mounts
