/*
 * Derives a soft memory target at start and later hands freed heap pages back when the resident
 * size comes near it. The target comes from the environment or, failing that, from a walk up the
 * process's cgroup path that keeps the smallest limit found. The start-up step and the periodic
 * check share one atomic number, so a check made before a positive target is stored does nothing.
 */
#include "internal/daemon/memlimit.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "core/log/logger.h"
#include "core/readfile.h"
#include "internal/daemon/root_logger.h"

namespace quorvand::internal::daemon {
namespace {

// Relaxed ordering is enough because the number stands alone: no other data is published through
// it. Zero or less switches reclaiming off.
std::atomic<int64_t> softLimit{0};

// Returns the allocator's freed pages to the system. With jemalloc linked
// in (the default build) glibc's malloc_trim would find nothing to trim, so
// jemalloc's own purge of every arena is asked for when it is there; it is
// looked up at run time so that builds with glibc's allocator need nothing.
void releaseFreedMemory() {
  using mallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);
  // Resolved once, on the first call. A null result is kept as well, so later calls then go
  // straight to malloc_trim.
  static const mallctlFn mallctl = reinterpret_cast<mallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl != nullptr) {
    // "arena.4096" names all arenas (MALLCTL_ARENAS_ALL).
    if (mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0) == 0) return;
  }
  ::malloc_trim(0);
}

// Plain reads rather than a file stream: the start reads the cgroup files
// first thing, and a stream's first use there cost about 90,000
// instructions for a few hundred bytes.
std::optional<std::string> readWhole(const std::string& path) {
  auto r = core::ReadFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The result points into the caller's buffer, which must outlive it. Text of nothing but white
// space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Joins cgroup paths the way path.Join does: "/" + "/a/b" gives "/a/b".
std::string joinPath(const std::string& base, const std::string& dir, const std::string& file) {
  // The clean-up is purely textual, so the path need not exist and no symlink is resolved:
  // "/sys/fs/cgroup" with "/a" and "memory.max" gives "/sys/fs/cgroup/a/memory.max".
  return (std::filesystem::path(base + "/" + dir + "/" + file)).lexically_normal().string();
}

// Climbs one level: "/a/b" gives "/a", then "/". A bare "a" gives ".", one of the values that end
// the walk in cgroupMemoryLimit.
std::string parentDir(const std::string& dir) {
  auto p = std::filesystem::path(dir).parent_path().string();
  return p.empty() ? "." : p;
}

}  // namespace

bool hasController(std::string_view list, std::string_view name) {
  while (true) {
    auto comma = list.find(',');
    // Without a comma left, find returns npos and substr takes the whole remainder, so the last
    // element is compared before the loop gives up.
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<int64_t> readCgroupLimit(const std::string& file) {
  auto content = readWhole(file);
  if (!content) return std::nullopt;
  auto text = trimSpace(*content);
  if (text == "max") return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12; comparing end
  // with the end of the text rejects it. Numbers too large for int64_t are reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // The upper bound catches the huge number by which cgroup v1 expresses "unlimited":
  // 9223372036854771712 fits in int64_t but lies above 2^60-1, so it counts as no limit.
  if (v < 1 || v > (int64_t{1} << 60) - 1) return std::nullopt;
  return v;
}

std::optional<CgroupLimit> cgroupMemoryLimit(const std::string& membershipFile, const std::string& cgroupRoot) {
  auto content = readWhole(membershipFile);
  if (!content) return std::nullopt;
  std::string base, dir, fileName;
  bool matched = false;
  std::string_view rest = trimSpace(*content);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    auto id = line.substr(0, c1);
    auto after = line.substr(c1 + 1);
    auto c2 = after.find(':');
    if (c2 == std::string_view::npos) continue;
    auto controllers = after.substr(0, c2);
    // Only the first two colons separate fields, so a path that itself holds colons stays whole.
    auto path = after.substr(c2 + 1);
    // Replaces whatever an earlier memory line set, and the break stops a later one from replacing
    // it, so line order does not matter.
    if (id == "0" && controllers.empty()) {  // the unified hierarchy wins outright
      base = cgroupRoot;
      dir = std::string(path);
      fileName = "memory.max";
      matched = true;
      break;
    }
    // The scan goes on after a match because a unified line may still follow.
    if (hasController(controllers, "memory")) {
      base = cgroupRoot + "/memory";
      dir = std::string(path);
      fileName = "memory.limit_in_bytes";
      matched = true;
    }
  }
  if (!matched) return std::nullopt;
  std::optional<CgroupLimit> best;
  for (;;) {
    std::string file = joinPath(base, dir, fileName);
    // The walk starts at the process's own group, so the strict comparison reports the deeper file
    // on a tie. A level without a usable limit is skipped and does not end the walk.
    if (auto v = readCgroupLimit(file); v && (!best || *v < best->limit)) best = CgroupLimit{*v, file};
    // Tested after the read so that the root's own file counts too. Without "." here a relative
    // path would loop for ever, since parentDir(".") is "." again.
    if (dir == "/" || dir == "." || dir.empty()) break;
    dir = parentDir(dir);
  }
  return best;
}

void configureMemoryLimit() {
  if (const char* env = std::getenv(kMemoryLimitEnv); env && *env) {
    logger().Debug().Printf("{} is set; the operator's soft memory limit stays in force and the cgroup is not consulted",
                            kMemoryLimitEnv);
    int64_t v = 0;
    std::string_view s(env);
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v > 0) SetSoftMemoryLimit(v);
    return;
  }
  auto found = cgroupMemoryLimit("/proc/self/cgroup", "/sys/fs/cgroup");
  if (!found) {
    logger().Debug().Printf("no cgroup memory limit found; the soft memory limit stays at its default (none)");
    return;
  }
  // Dividing before multiplying keeps the product within int64_t: 2147483648 gives 21474836 * 95 =
  // 2040109420.
  int64_t soft = softLimitFor(found->limit);
  SetSoftMemoryLimit(soft);
  logger().Info().Printf("memory limit = {} bytes ({}% of the cgroup limit {} at {})", soft, 95, found->limit,
                         found->file);
}

int64_t SoftMemoryLimit() { return softLimit.load(std::memory_order_relaxed); }
void SetSoftMemoryLimit(int64_t bytes) { softLimit.store(bytes, std::memory_order_relaxed); }

void ReclaimIfNearLimit() {
  int64_t limit = SoftMemoryLimit();
  if (limit <= 0) return;
  auto statm = readWhole("/proc/self/statm");
  if (!statm) return;
  std::istringstream in(*statm);
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  // statm counts in pages, and its second field is the resident set: 25600 pages of 4096 bytes are
  // 104857600 bytes.
  int64_t rss = resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
  // No earlier reclaim is remembered, so each call at or above the threshold releases again. A
  // limit of 2040109420 puts the threshold at 1836098478.
  if (rss >= limit / 10 * 9) releaseFreedMemory();
}

}  // namespace quorvand::internal::daemon
