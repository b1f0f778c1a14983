// The soft memory limit: 95 % of the tightest cgroup memory limit that
// applies to the process, set before the configuration is read so that a
// daemon in a memory-limited container gives memory back before the kernel's
// out-of-memory handling ends it.
//
// The limit is a target, not a cap: when the resident size nears it, the
// daemon returns freed heap pages to the system (ReclaimIfNearLimit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::internal::daemon {

// The environment variable through which an operator sets the soft limit (in
// bytes) directly; when it is set and not empty the cgroup is not consulted.
inline constexpr const char* kMemoryLimitEnv = "QUORVAND_MEMORY_LIMIT";

// The start-up step: applies the operator's setting or 95 % of the cgroup
// limit found under /proc/self/cgroup and /sys/fs/cgroup. Never fails.
void configureMemoryLimit();

struct CgroupLimit {
  int64_t limit = 0;
  std::string file;
};

// The smallest limit on the path from the process's cgroup up to the root,
// with the file it came from; nullopt when none applies.
std::optional<CgroupLimit> cgroupMemoryLimit(const std::string& membershipFile, const std::string& cgroupRoot);

// One limit file: nullopt for unreadable, "max", malformed, and values
// outside 1 to 2^60-1.
std::optional<int64_t> readCgroupLimit(const std::string& file);

// True when one element of the comma-separated list equals name exactly.
bool hasController(std::string_view list, std::string_view name);

// 95 % of a cgroup limit, computed after the truncating division: 200 gives
// 190, 150 gives 95, 99 gives 0.
inline int64_t softLimitFor(int64_t cgroupLimit) { return cgroupLimit / 100 * 95; }

// The soft limit in force (0 = none).
int64_t SoftMemoryLimit();
void SetSoftMemoryLimit(int64_t bytes);

// Returns freed heap pages to the system when the resident size is at 90 %
// of the soft limit or above. Cheap when no limit is set; meant to be called
// periodically (the process-metrics collector does).
void ReclaimIfNearLimit();

}  // namespace quorvand::internal::daemon
