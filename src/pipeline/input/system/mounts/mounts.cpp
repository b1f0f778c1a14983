/*
 * Turns the text of a mountinfo table into the short list of filesystems to measure. Discover
 * reads the host's table and, under a host root, the agent's own, and hands both to choose. There
 * the rows are parsed, reduced to those a path lookup can still reach, filtered by type and point,
 * and merged per filesystem before the runtime mark and the final sort. Rows refer to each other
 * by ID and parent ID, and since the table is only text, each walk along those links is bounded by
 * the number of rows. Nothing is cached: every Discover reads the files again.
 */
#include "pipeline/input/system/mounts/mounts.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/log/logger.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system::mounts {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

// Anchored at both ends, so the whole type must match. FUSE needs a subtype: "fuse.sshfs" passes,
// "fuse" and "fuseblk" do not.
constexpr const char* kInclude =
    "^(ext[234]|xfs|btrfs|zfs|f2fs|jfs|reiserfs|vfat|exfat|ntfs3?|nfs4?|cifs|smb3|ceph|glusterfs|lustre|fuse\\..+)$";
// The first part takes "/run" and all below it but not "/running". The second needs the closing
// slash, so "/var/lib/docker" itself stays and only mounts below it go.
constexpr const char* kExclude = "^/(proc|sys|dev|run)(/|$)|^/var/lib/(docker|containers|kubelet)/";
constexpr size_t kMaxLine = 1 << 20;

// "/a/b" gives "/a" and "/a" gives "/". Both "/" and "." are their own parent, so a loop that
// climbs with this must stop on them.
std::string parentDir(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Whether dir holds path: the same, "/", or a prefix followed by "/".
bool holding(const std::string& dir, const std::string& path) {
  // The slash check keeps "/data" from holding "/database".
  if (dir == path || dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Decides for each row whether its mount point still leads to it. It keeps a reference to the rows
// and indexes into them, so the vector must outlive it and stay unchanged.
class visibility {
 public:
  explicit visibility(const std::vector<Mount>& rows) : rows_(rows) {
    // A pass of its own, because a parent may stand after its child in the table. Of rows with the
    // same ID the last is the one found.
    for (size_t i = 0; i < rows.size(); i++) byID_[rows[i].ID] = i;
    for (size_t i = 0; i < rows.size(); i++) {
      auto p = byID_.find(rows[i].Parent);
      if (p == byID_.end() || p->second == i) continue;
      // A child on its parent's own point lies on top of it, so the parent can no longer be
      // reached.
      if (rows[i].Point == rows[p->second].Point) covered_.insert(p->second);
      children_[p->second].insert(rows[i].Point);
    }
  }

  bool judge(size_t i, size_t depth) {
    const Mount& m = rows_[i];
    if (auto memo = memo_.find(m.ID); memo != memo_.end()) return memo->second;
    // A chain without a loop is at most rows - 1 deep, so a greater depth than rows means the
    // parents form a cycle. The false is then remembered for the rows on the way back.
    if (depth > rows_.size()) return false;
    bool v = decide(i, depth);
    memo_[m.ID] = v;
    return v;
  }

 private:
  bool decide(size_t i, size_t depth) {
    const Mount& m = rows_[i];
    if (covered_.contains(i)) return false;
    auto parentOf = [&](size_t k) -> std::optional<size_t> {
      auto p = byID_.find(rows_[k].Parent);
      if (p == byID_.end()) return std::nullopt;
      return p->second;
    };
    std::optional<size_t> parent = parentOf(i);
    // Steps over parents stacked on the same point. With 31 over 30 on /data and 30 below "/", row
    // 30 is covered; judging 31 by it would hide the top mount too, so the climb goes on to "/".
    for (size_t steps = 0; parent && *parent != i && rows_[*parent].Point == m.Point && steps < rows_.size(); steps++)
      parent = parentOf(*parent);
    // The table's root names a parent that is not listed, and nothing above it can hide it.
    if (!parent || *parent == i) return true;
    const std::string& top = rows_[*parent].Point;
    auto siblings = children_.find(*parent);
    // Looks for a sibling mounted on a directory between the parent's point and this one: "/opt"
    // hides "/opt/x" when both hang off "/". Table order plays no part.
    for (std::string dir = parentDir(m.Point); dir != top && dir != "/" && dir != "."; dir = parentDir(dir)) {
      if (siblings != children_.end() && siblings->second.contains(dir)) return false;
    }
    return judge(*parent, depth + 1);
  }

  const std::vector<Mount>& rows_;
  std::unordered_map<std::string, size_t> byID_;
  std::set<size_t> covered_;
  std::map<size_t, std::set<std::string>> children_;
  std::unordered_map<std::string, bool> memo_;
};

std::set<std::string> autofsDescendants(const std::vector<Mount>& rows) {
  std::unordered_map<std::string, const Mount*> byID;
  for (const auto& r : rows) byID[r.ID] = &r;
  std::set<std::string> out;
  for (const auto& r : rows) {
    const Mount* cur = &r;
    for (size_t steps = 0; steps <= rows.size(); steps++) {
      auto p = byID.find(cur->Parent);
      // Stops at the top of the table or on coming back to r; a cycle that does not contain r is
      // ended by the step count.
      if (p == byID.end() || p->second == cur || p->second->ID == r.ID) break;
      if (p->second->FSType == "autofs") {
        out.insert(r.ID);
        break;
      }
      cur = p->second;
    }
  }
  return out;
}

}  // namespace

std::string Mount::String() const { return Point + " (" + FSType + ", " + Source + ")"; }

std::string unescapeOctal(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash with three characters after it.
    if (s[i] == '\\' && s.size() - i > 3) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; k++) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      // "\040" is 4 * 8 = 32, a space. "\400" would be 256, which fits no byte, so it stays as
      // written.
      if (octal && v <= 255) {
        out.push_back(static_cast<char>(v));
        // With the loop's own increment this passes all four characters. Output is not scanned
        // again, so "\134040" becomes the text "\040".
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<Mount> parseTable(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A line of exactly 1 MiB is still read. A longer one drops itself and all that follows, while
    // the rows before it are kept.
    if (line.size() > kMaxLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The number of optional fields before the separator varies, so type and source are counted
    // from it and not from the line's start.
    auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto before = fields(line.substr(0, sep));
    auto after = fields(line.substr(sep + 3));
    if (before.size() < 5 || after.size() < 2) continue;
    Mount m;
    m.ID = std::string(before[0]);
    m.Parent = std::string(before[1]);
    m.Device = std::string(before[2]);
    m.Point = unescapeOctal(before[4]);
    m.FSType = std::string(after[0]);
    m.Source = unescapeOctal(after[1]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mount> visible(const std::vector<Mount>& rows) {
  visibility v(rows);
  std::vector<Mount> out;
  for (size_t i = 0; i < rows.size(); i++)
    if (v.judge(i, 0)) out.push_back(rows[i]);
  return out;
}

std::string Discovery::Path(const Mount& m) const { return Root.empty() ? m.Point : join(Root, m.Point); }

core::Result<std::vector<Mount>> Discovery::Discover() const {
  auto table = readFile(MountInfo);
  if (!table) return core::Fail(table.error());
  std::map<std::string, Mount> reached;
  // Kept apart from reached being empty: an own table that was read but has no rows rejects every
  // host mount, while one that could not be read rejects none.
  bool check = false;
  if (!Root.empty() && !SelfMountInfo.empty()) {
    auto self = readFile(SelfMountInfo);
    if (!self) {
      logger().Debug().Printf(
          "failed to read {}; measuring the host's mounts without checking they reach quorvand. {}", SelfMountInfo,
          self.error().Message());
    } else {
      check = true;
      for (auto& m : visible(parseTable(*self))) reached.insert_or_assign(m.Point, m);
    }
  }
  return choose(*table, check ? &reached : nullptr);
}

std::vector<Mount> Discovery::choose(std::string_view table, const std::map<std::string, Mount>* reached) const {
  auto rows = parseTable(table);
  // Taken from all rows, since an autofs mount covered by the filesystem mounted on it is missing
  // from shown.
  auto automounted = autofsDescendants(rows);
  auto shown = visible(rows);
  std::vector<Mount> kept;
  std::map<std::string, size_t> byKey;
  for (const auto& m : shown) {
    if (m.FSType == "autofs" || automounted.contains(m.ID)) continue;
    if (Include && !Include.Match(m.FSType)) continue;
    if (Exclude && Exclude.Match(m.Point)) continue;
    if (reached) {
      auto r = reached->find(Path(m));
      if (r == reached->end() || r->second.Device != m.Device || r->second.FSType != m.FSType) {
        logger().Debug().Printf("skipping {}: {} here is not its filesystem ({}, {})", m.Point, Path(m), m.FSType,
                                m.Device);
        continue;
      }
    }
    // Bind mounts of one filesystem share this key. A shorter point replaces the kept entry in its
    // slot, and on equal length the earlier row stays.
    const std::string key = m.Device + " " + m.FSType;
    auto k = byKey.find(key);
    if (k == byKey.end()) {
      byKey[key] = kept.size();
      kept.push_back(m);
    } else if (m.Point.size() < kept[k->second].Point.size()) {
      kept[k->second] = m;
    }
  }
  if (!RuntimePath.empty()) {
    const std::string runtime = cleanPath(RuntimePath);
    const Mount* holder = nullptr;
    size_t best = 0;
    // Searches shown, not kept, as the closest mount may have been excluded or merged. The mark
    // then goes to the kept entry of the same filesystem, or to none if that was dropped.
    for (const auto& m : shown) {
      const std::string p = cleanPath(Path(m));
      if (holding(p, runtime) && (!holder || p.size() > best)) {
        holder = &m;
        best = p.size();
      }
    }
    if (holder) {
      auto k = byKey.find(holder->Device + " " + holder->FSType);
      if (k != byKey.end()) kept[k->second].Runtime = true;
    }
  }
  // Must come last: byKey holds positions in kept, which sorting moves.
  std::sort(kept.begin(), kept.end(), [](const Mount& a, const Mount& b) { return a.Point < b.Point; });
  return kept;
}

Discovery NewDiscovery(const std::string& procPath, core::regexpx::Regexp include, core::regexpx::Regexp exclude) {
  Discovery d;
  const std::string proc = cleanPath(procPath.empty() ? std::string("/proc") : procPath);
  d.MountInfo = join(join(proc, "1"), "mountinfo");
  d.Root = HostRoot(proc);
  if (!d.Root.empty()) d.SelfMountInfo = "/proc/self/mountinfo";
  d.Include = include ? std::move(include) : *core::regexpx::Compile(kInclude);
  d.Exclude = exclude ? std::move(exclude) : *core::regexpx::Compile(kExclude);
  return d;
}

}  // namespace quorvand::pipeline::input::system::mounts
