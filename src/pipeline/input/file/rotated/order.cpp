/*
 * Ranks names and records newest first in layers: compareNewestFirst orders bare names, orderKey
 * reduces a record to a name and a live mark, and compareOrderNewestFirst joins the two. A record
 * at the live path has no useful name of its own, so placeFormerLive must give it a position
 * before it is sorted. The remaining functions judge from modification times whether a directory
 * listing can be relied on.
 */
#include "pipeline/input/file/rotated/order.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/natural/natural.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

constexpr std::string_view kGzSuffix = ".gz";

std::string withoutGz(std::string_view path) {
  if (path.ends_with(kGzSuffix)) path.remove_suffix(kGzSuffix.size());
  return std::string(path);
}

int liveFirst(bool a, bool b) {
  if (a == b) return 0;
  return a ? -1 : 1;
}

}  // namespace

bool isCounterName(std::string_view base, std::string_view name) {
  // The length test comes first so that name[base.size()] is in range, and it also rejects a name
  // that ends at the dot.
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return false;
  for (char c : name.substr(base.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int compareNewestFirst(const Config& cfg, std::string_view a, std::string_view b) {
  if (cfg.NumericSuffixCounter) {
    const bool ca = isCounterName(cfg.Path, a);
    const bool cb = isCounterName(cfg.Path, b);
    // Counter names form one block ahead of all others, so a mixed list still has a consistent
    // order for sorting.
    if (ca != cb) return ca ? -1 : 1;
    if (ca) return core::natural::Compare(a, b);
  }
  // Swapping the arguments reverses the order, so longer-first becomes shorter-first: 0.log comes
  // before 0.log.20240502-000000.
  if (cfg.AscendingOrder && cfg.EarlierLiveFiles) return core::natural::compareNames(b, a, true);
  if (cfg.AscendingOrder) return core::natural::Compare(b, a);
  return core::natural::Compare(a, b);
}

std::pair<std::string, bool> orderKey(const Config& cfg, const fileWrapper& w) {
  // Tested before the live path, so a copy found there is never live-marked.
  if (w.copy) return {withoutGz(w.path), false};
  if (w.compressed) return {withoutGz(w.compressed->path), false};
  if (w.path == cfg.Path) return {w.newerThan, true};
  return {w.path, false};
}

int compareOrderNewestFirst(const Config& cfg, const fileWrapper& a, const fileWrapper& b) {
  auto [ka, la] = orderKey(cfg, a);
  auto [kb, lb] = orderKey(cfg, b);
  if (ka == kb) return liveFirst(la, lb);
  if (ka.empty()) return 1;
  if (kb.empty()) return -1;
  if (int c = compareNewestFirst(cfg, ka, kb); c != 0) return c;
  return liveFirst(la, lb);
}

void placeFormerLive(const Config& cfg, const std::vector<std::shared_ptr<fileWrapper>>& records,
                     const std::vector<std::shared_ptr<fileWrapper>>& previous) {
  std::string newest;
  bool found = false;
  for (const auto& w : previous) {
    auto [key, live] = orderKey(cfg, *w);
    if (live) continue;
    // The found flag keeps the first candidate from being compared with the initial empty string.
    if (!found || compareNewestFirst(cfg, key, newest) < 0) {
      newest = std::move(key);
      found = true;
    }
  }
  for (const auto& w : records) {
    if (w->path != cfg.Path || w->copy || w->placed) continue;
    w->newerThan = newest;
    w->placed = true;
  }
}

bool fromRun(std::string_view run, std::string_view name) {
  // The prefix test is needed because longer-first order puts 1.log.20240101-000000 before its own
  // run 1.log.
  return name.starts_with(run) || core::natural::compareNames(name, run, true) > 0;
}

core::WallTime modTimeOf(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(since));
}

std::pair<core::WallTime, bool> dirModTime(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return {core::WallTime{}, errno == ENOENT};
  }
  return {modTimeOf(st), true};
}

bool tooRecentToTell(core::WallTime mod, core::WallTime look) {
  if (mod == core::WallTime{}) return false;
  const auto sinceEpoch = mod.time_since_epoch();
  const bool wholeSeconds = sinceEpoch == std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const core::Duration tick = wholeSeconds ? core::Duration(std::chrono::milliseconds(1100))
                                           : core::Duration(std::chrono::milliseconds(100));
  const auto d = look - mod;
  // The distance counts in both directions, since the modification time may lie slightly ahead of
  // look. Both bounds are exclusive: at a 100 ms tick, 99 ms is recent and 100 ms is not.
  return d > -tick && d < tick;
}

bracket settledBracket(core::WallTime before, core::WallTime after, bool knownBefore, bool knownAfter,
                       core::WallTime look) {
  if (!knownBefore || !knownAfter || before != after) return {};
  const bool recent = tooRecentToTell(before, look);
  return {.settled = !recent, .tooRecent = recent};
}

}  // namespace quorvand::pipeline::input::file::rotated
