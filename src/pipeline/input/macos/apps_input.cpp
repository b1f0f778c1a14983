/*
 * Polls the application folders of a macOS host and turns the differences between two reads into
 * events. When an interval has passed, the input has readApps list the folders and parse the
 * bundles found, lets the tracker compare the result with the state it kept, and queues one event
 * per change. Paths that could not be read travel beside the apps, so that the tracker can tell a
 * removed app from one that was merely out of sight. Periodic snapshots report the whole state
 * again.
 */
#include "pipeline/input/macos/apps_input.h"

#include <dirent.h>
#include <sys/stat.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/field_names.h"
#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/helpers.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Counts directory entries per applications folder, its direct subfolders included.
constexpr size_t kAppsListBudget = 20000;
constexpr size_t kMaxBundles = 2000;
constexpr size_t kMaxInfoPlist = 1048576;
constexpr size_t kMaxAppText = 256;
// Room enough for a full fat table: 8 bytes of header and 16 entries of 32 bytes make 520.
constexpr size_t kMachOHead = 4096;
constexpr size_t kMaxFatArchs = 16;
// Bounds the state kept for a folder; the tracker drops remembered apps over it, not listed ones.
constexpr size_t kMaxAppsPerFolder = 4000;
// Caps how long the pipeline waits between polls, not how often the folders are read.
constexpr core::Duration kMaxAppsPolling = 60s;

// The Mach-O magic is compared in little-endian order, while fat headers are stored big-endian,
// hence the two readers le32 and be32.
constexpr uint32_t kMHMagic64 = 0xFEEDFACF;
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr uint32_t kCPUArm64 = 0x0100000C;
constexpr uint32_t kCPUX8664 = 0x01000007;

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// Format characters count as blank too, since an invisible mark such as U+200E before a name would
// otherwise survive the trimming.
bool trimmable(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

// The type letters of a file mode, as in "d---------" or "Dc---------".
std::string modeLetters(mode_t m) {
  std::string s;
  if (S_ISDIR(m)) s += 'd';
  if (S_ISLNK(m)) s += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) s += 'D';
  if (S_ISFIFO(m)) s += 'p';
  if (S_ISSOCK(m)) s += 'S';
  if (S_ISCHR(m)) s += 'c';
  if (!S_ISREG(m) && s.empty()) s += '?';
  return s + "---------";
}

// Separates what is gone from what could not be read: callers skip the first quietly and mostly
// record the second as unread.
bool notFound(const core::Error& e) { return core::IsNotExist(e); }

// The stored text of key: a text value trimmed and cut.
std::string plistText(const core::plist::Dict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return {};
  const std::string* s = it->second.AsString();
  // A value of another type counts as missing, so that firstNonEmpty moves on to the next
  // candidate.
  if (s == nullptr) return {};
  return std::string(cutUTF8(trimText(*s), kMaxAppText));
}

std::string lastElementOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string fieldName(std::string_view key) {
  const std::string_view sep = FieldsSeparator();
  std::string n = "macos";
  n += sep;
  n += "app";
  n += sep;
  n += key;
  return n;
}

// The wrapped iOS bundle inside bundle/Wrapper.
core::Result<std::string> wrappedBundle(fileView& view, const std::string& bundle) {
  const std::string wrapper = joinPath(bundle, "Wrapper");
  auto l = listFS(view, wrapper, SIZE_MAX);
  if (l.err) return core::Fail(*l.err);
  // Directory order is not fixed; sorting makes the choice stable, so with A.app and B.app present
  // A.app is taken on each read.
  std::sort(l.entries.begin(), l.entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (const auto& e : l.entries) {
    if (!e.name.ends_with(".app")) continue;
    bool dir = e.type == DT_DIR;
    // Some file systems give no entry type, so the status decides. A symbolic link is typed DT_LNK
    // and is passed over.
    if (e.type == DT_UNKNOWN) {
      auto st = view.stat(joinPath(wrapper, e.name));
      dir = st && S_ISDIR(st->st_mode);
    }
    if (dir) return joinPath(wrapper, e.name);
  }
  // Built on ENOENT, so that a Wrapper without a bundle looks to readApp like a missing Wrapper.
  return core::Fail(core::Error::Wrap(fmt::format("{} holds no bundle: {}", wrapper, core::ErrnoText(ENOENT)),
                                      core::SysError("open", wrapper, ENOENT)));
}

// Whether the entry e of a listing at p is a bundle.
core::Result<bool> isBundle(fileView& view, const std::string& p, const dirEntry& e, bool follow) {
  if (!e.name.ends_with(".app")) return false;
  // A type given by the listing settles the answer without a stat call.
  if (e.type != DT_LNK && e.type != DT_UNKNOWN) return e.type == DT_DIR;
  // A link (or an entry the listing did not type): the status through the
  // view, which follows the link only where links count.
  if (e.type == DT_LNK && !follow) return false;
  auto st = view.stat(p);
  if (!st) {
    // A dangling link, or an entry deleted since the listing, is no bundle rather than a failure.
    if (notFound(st.error())) return false;
    return core::Fail(st.error());
  }
  return S_ISDIR(st->st_mode);
}

// Links are not followed here, so a linked subfolder is not searched. A failed stat counts as no
// directory.
bool isDirEntry(fileView& view, const std::string& p, const dirEntry& e) {
  if (e.type == DT_DIR) return true;
  if (e.type != DT_UNKNOWN) return false;
  auto st = view.stat(p);
  return st && S_ISDIR(st->st_mode);
}

// One read can yield many events while Next hands out one per call, so the rest wait in queue_.
// Both public calls that touch state take mu_.
class appsInput final : public Input {
 public:
  appsInput(AppsOptions o, const core::Clock& clock)
      : o_(std::move(o)), fields_(o_.Fields ? o_.Fields->Clone() : std::make_shared<EventFields>()), clock_(clock) {}

  std::string Name() const override { return "macos-apps"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    std::lock_guard lock(mu_);
    // StartDelay is measured from here, so Initialize has to run before the first Next.
    started_ = Instant::Now(clock_);
    // With an Interval of ten minutes the pipeline polls each 60 seconds, and Next answers
    // ErrNoData until the ten minutes are over.
    const core::Duration polling = std::min(o_.Interval, kMaxAppsPolling);
    return inputConfiguration(o_.Annotations, polling, polling);
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    std::lock_guard lock(mu_);
    // Queued events go out before the clock is looked at, so the events of one read are not spread
    // over several intervals.
    if (!queue_.empty()) return pop();
    const Instant now = Instant::Now(clock_);
    if (!lastRead_) {
      if (elapsed(started_, now) < o_.StartDelay) return core::Fail(ErrNoData);
    } else if (elapsed(*lastRead_, now) < o_.Interval) {
      return core::Fail(ErrNoData);
    }
    // Set before the read, so the interval runs from start to start and the duration of a read
    // does not add to it.
    lastRead_ = now;
    bool snapshot = false;
    // The first read has no earlier snapshot and therefore makes one. Snapshots happen only along
    // with a read, so a SnapshotInterval shorter than Interval gives one per read.
    if (!lastSnapshot_ || elapsed(*lastSnapshot_, now) >= o_.SnapshotInterval) {
      snapshot = true;
      lastSnapshot_ = now;
    }
    const appsRead r = readApps(contextOf(ctx), o_.files, o_.UserDirectories);
    // The events of one read share a single time, taken before the folders were listed.
    for (const auto& c : tracker_.read(snapshot, r)) queue_.push_back(c.event(now.Time(), fields_, o_.Annotations));
    if (queue_.empty()) return core::Fail(ErrNoData);
    return pop();
  }

 private:
  // The caller holds mu_ and has checked that queue_ is not empty.
  std::unique_ptr<Event> pop() {
    auto ev = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return ev;
  }

  const AppsOptions o_;
  const std::shared_ptr<EventFields> fields_;
  // Held by reference, so the clock must outlive the input.
  const core::Clock& clock_;
  std::mutex mu_;  // guards everything below
  appsTracker tracker_;
  Instant started_;
  std::optional<Instant> lastRead_;
  std::optional<Instant> lastSnapshot_;
  std::vector<std::unique_ptr<Event>> queue_;
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// Walks the runes once, noting where the first kept one starts and the last kept one ends: "  Ab c
// " gives start 2 and end 6, hence "Ab c" with its inner blank. The result points into s and is
// valid only as long as that text.
std::string_view trimText(std::string_view s) {
  size_t start = 0;
  size_t end = 0;  // past the last kept rune
  bool seen = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto r = core::text::DecodeRune(s.substr(i));
    // At least one byte is consumed per step, or a decoder width of 0 would loop forever.
    const size_t w = std::max<size_t>(r.width, 1);
    // A broken byte is kept as text. A genuine U+FFFD takes three bytes in UTF-8, so width 1 tells
    // the two apart.
    const bool invalid = r.rune == 0xFFFD && w == 1;
    if (invalid || !trimmable(r.rune)) {
      if (!seen) start = i;
      seen = true;
      end = i + w;
    }
    i += w;
  }
  if (!seen) return {};
  return s.substr(start, end - start);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Maps a path inside the view to the path on the host: with dir "Applications" and shown
// "/Applications", "Applications/Foo.app" becomes "/Applications/Foo.app". It expects p to lie
// under dir; name() is the reverse and expects a path under shown.
std::string appsFolder::show(std::string_view p) const {
  std::string_view rest = p;
  if (rest.starts_with(dir)) rest.remove_prefix(dir.size());
  return shown + std::string(rest);
}

std::string appsFolder::name(std::string_view p) const {
  std::string_view rest = p;
  if (rest.starts_with(shown)) rest.remove_prefix(shown.size());
  return dir + std::string(rest);
}

// The type is checked on the opened file, not on the path, so the check holds for the very file
// that is read. On success asViewFile of the result is not null, which readRegular and machOArch
// rely on.
core::Result<std::unique_ptr<fsFile>> openRegular(fileView& view, std::string_view path) {
  auto f = view.open(path);
  if (!f) return core::Fail(f.error());
  auto* vf = asViewFile(*f);
  if (vf == nullptr) return core::Fail(core::SysError("stat", path, EINVAL));
  auto st = vf->stat();
  if (!st) return core::Fail(st.error());
  if (!S_ISREG(st->st_mode)) {
    return core::Fail(core::Error(fmt::format("{} is no regular file ({})", path, modeLetters(st->st_mode))));
  }
  return f;
}

core::Result<std::string> readRegular(fileView& view, std::string_view path, size_t max) {
  auto f = openRegular(view, path);
  if (!f) return core::Fail(f.error());
  auto out = readAtMost(*asViewFile(*f), max);
  if (!out) return core::Fail(out.error());
  // A file over the limit is refused rather than handed on shortened.
  if (out->size() > max) return core::Fail("too large");
  return out;
}

// Reads the processor types from the head of an executable. Failures end in "unknown", so an odd
// executable does not cost the app its event.
std::string machOArch(fileView& view, std::string_view path) {
  auto f = openRegular(view, path);
  if (!f) return "unknown";
  auto* vf = asViewFile(*f);
  std::string head;
  char buf[kMachOHead];
  // A read may return fewer bytes than asked for, so it repeats until the head is full, the file
  // ends or an error comes; what was read until then is still used.
  while (head.size() < kMachOHead) {
    auto n = vf->read(buf, kMachOHead - head.size());
    if (!n || *n == 0) break;
    head.append(buf, *n);
  }
  // Both formats need the magic and the word after it, 4 bytes each.
  if (head.size() < 8) return "unknown";
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  bool arm = false, intel = false;
  auto note = [&](uint32_t cpu) {
    if (cpu == kCPUArm64) arm = true;
    if (cpu == kCPUX8664) intel = true;
  };
  // A thin file names its one processor type right after the magic. 32-bit files have another
  // magic and stay "unknown".
  if (le32(b) == kMHMagic64) {
    note(le32(b + 4));
  } else if (be32(b) == kFatMagic || be32(b) == kFatMagic64) {
    // Table entries are 20 bytes, or 32 in the 64-bit form, and start with the processor type. In
    // the 20-byte form the types are thus at offsets 8, 28, 48 and so on.
    const size_t entry = be32(b) == kFatMagic ? 20 : 32;
    // The count comes from the file, so it is capped before it drives the loop.
    const size_t n = std::min<size_t>(be32(b + 4), kMaxFatArchs);
    for (size_t i = 0; i < n; i++) {
      const size_t off = 8 + i * entry;
      if (off + 4 > head.size()) break;
      note(be32(b + off));
    }
  }
  if (arm && intel) return "universal";
  if (arm) return "arm64";
  if (intel) return "x86_64";
  return "unknown";
}

// True only when the absence is certain: not found, or no directory any more. Other errors give
// false, which makes the tracker keep the app.
bool bundleGone(fileView& view, std::string_view path) {
  auto st = view.stat(path);
  if (!st) return notFound(st.error());
  return !S_ISDIR(st->st_mode);
}

// Family 2 stands for iPad, and one such element is enough: [1, 2] gives "ipad". A missing key, a
// value that is no array or an array without a 2 gives "iphone".
std::string iosPlatform(const core::plist::Value* v) {
  const core::plist::Array* a = v ? v->AsArray() : nullptr;
  if (a == nullptr) return "iphone";
  for (const auto& e : *a) {
    if (auto i = e.AsInteger(); i && *i == 2) return "ipad";
    // The family may also be written as a string; surrounding ASCII blanks are ignored, so " 2 "
    // counts.
    if (const std::string* s = e.AsString()) {
      std::string_view t = *s;
      while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) t.remove_suffix(1);
      if (t == "2") return "ipad";
    }
  }
  return "iphone";
}

// Tries the Mac layout first and the wrapped iOS layout second. The path and folder of the result
// stay empty here; readApps fills them in.
core::Result<app> readApp(fileView& view, const std::string& bundle) {
  std::string plistPath = joinPath(bundle, "Contents/Info.plist");
  std::string exeDir = joinPath(bundle, "Contents/MacOS");
  std::string receipt = joinPath(bundle, "Contents/_MASReceipt/receipt");
  bool wrapped = false;
  auto bytes = readRegular(view, plistPath, kMaxInfoPlist);
  // Only a missing Info.plist leads to the wrapped layout. One that is there but unreadable is
  // reported as it is.
  if (!bytes && notFound(bytes.error())) {
    auto inner = wrappedBundle(view, bundle);
    if (!inner) {
      // With neither layout present the error of the usual plist is returned; it is a not-found
      // error, so readApps skips the bundle without marking it unread.
      if (notFound(inner.error())) return core::Fail(bytes.error());
      return core::Fail(inner.error());
    }
    plistPath = joinPath(*inner, "Info.plist");
    // The store metadata lies beside the inner bundle, not inside it.
    receipt = joinPath(bundle, "Wrapper/iTunesMetadata.plist");
    exeDir = *inner;
    wrapped = true;
    bytes = readRegular(view, plistPath, kMaxInfoPlist);
  }
  if (!bytes) return core::Fail(bytes.error());
  auto root = core::plist::Parse(*bytes);
  if (!root) return core::Fail(root.error());
  const core::plist::Dict* d = root->AsDict();
  if (d == nullptr) return core::Fail("the Info.plist is no dictionary");

  app a;
  std::string base = lastElementOf(bundle);
  if (base.ends_with(".app")) base.resize(base.size() - 4);
  // The order is the priority. The folder name without ".app" is the last resort, so "Foo.app"
  // with no usable name key is called "Foo".
  a.name = firstNonEmpty({plistText(*d, "CFBundleDisplayName"), plistText(*d, "CFBundleName"), base});
  const std::string cfVersion = plistText(*d, "CFBundleVersion");
  a.version = firstNonEmpty({plistText(*d, "CFBundleShortVersionString"), cfVersion});
  a.bundle = plistText(*d, "CFBundleIdentifier");
  a.arch = "unknown";
  a.platform = "mac";
  if (wrapped) {
    auto it = d->find("UIDeviceFamily");
    a.platform = iosPlatform(it == d->end() ? nullptr : &it->second);
  }
  // The build is kept only where it adds something. If the short version is missing, cfVersion has
  // already become the version and the build stays empty.
  if (cfVersion != a.version) a.build = cfVersion;
  std::string exe;
  if (auto it = d->find("CFBundleExecutable"); it != d->end()) {
    // Trimmed but not cut to kMaxAppText, since a shortened name would not find the file.
    if (const std::string* s = it->second.AsString()) exe = std::string(trimText(*s));
  }
  // A name with a slash is not looked up, which keeps the lookup to entries directly in exeDir.
  if (!exe.empty() && exe.find('/') == std::string::npos) a.arch = machOArch(view, joinPath(exeDir, exe));
  // The presence of the receipt decides; its content is not read, and a failed stat counts as
  // absent.
  a.store = view.stat(receipt).has_value();
  return a;
}

// Searches the folder and one level of subfolders, without descending into bundles. What was left
// out is reported through unread and cut rather than as a failure.
appBundlesResult appBundles(const appsFolder& f) {
  appBundlesResult out;
  fileView& view = *f.fsys;
  auto top = listFS(view, f.dir, kAppsListBudget);
  if (top.err) {
    // A folder that does not exist holds no apps and is no problem; a user may have none.
    if (!notFound(*top.err)) out.unread.push_back(f.shown);
    return out;
  }
  out.cut = !top.complete;
  // Subfolders share what the top listing left over: 300 entries there leave 19700 for them
  // together.
  int64_t budget = static_cast<int64_t>(kAppsListBudget) - static_cast<int64_t>(top.entries.size());
  for (const auto& e : top.entries) {
    const std::string p = joinPath(f.dir, e.name);
    auto b = isBundle(view, p, e, f.links);
    if (!b) {
      out.unread.push_back(f.show(p));
      continue;
    }
    if (*b) {
      // Tested when a further bundle turns up, so exactly 2000 bundles do not count as cut.
      if (out.bundles.size() >= kMaxBundles) {
        out.cut = true;
        return out;
      }
      out.bundles.push_back(p);
      continue;
    }
    if (!isDirEntry(view, p, e)) continue;
    // The loop goes on, since bundles later in the top listing need no budget.
    if (budget <= 0) {
      out.cut = true;
      continue;
    }
    auto sub = listFS(view, p, static_cast<size_t>(budget));
    // A subfolder deleted since the top listing is skipped silently.
    if (sub.err) {
      if (!notFound(*sub.err)) out.unread.push_back(f.show(p));
      continue;
    }
    budget -= static_cast<int64_t>(sub.entries.size());
    if (!sub.complete) out.cut = true;
    for (const auto& s : sub.entries) {
      const std::string q = joinPath(p, s.name);
      auto sb = isBundle(view, q, s, f.links);
      if (!sb) {
        out.unread.push_back(f.show(q));
        continue;
      }
      if (!*sb) continue;
      if (out.bundles.size() >= kMaxBundles) {
        out.cut = true;
        return out;
      }
      out.bundles.push_back(q);
    }
  }
  return out;
}

appsRead readApps(const core::Context& ctx, const hostFiles& files, bool userDirectories) {
  appsRead r;
  // Links to bundles count in the system folder, but not in the home folders added below.
  r.folders.push_back(appsFolder{files.sys, "Applications", "/Applications", true, {}});
  if (userDirectories && files.homes) {
    // Shared, so that the test outlives this read as the tracker keeps it.
    auto homes = std::make_shared<homesRead>(files.homes(ctx));
    r.missed = [homes](std::string_view p, const std::vector<int64_t>& uids) { return homes->missed(p, uids); };
    r.accountsIncomplete = homes->accountsIncomplete;
    for (const auto& h : homes->folders()) {
      appsFolder f{files.home(*homes, h), "Applications", joinPath(h.path, "Applications"), false, h.uids()};
      // A home without a view is still pushed to folders, and marked unread. The tracker then
      // finds the folder and keeps its apps instead of reporting them removed.
      if (!f.fsys) r.unread.push_back(f.shown);
      r.folders.push_back(std::move(f));
    }
  }
  for (const auto& f : r.folders) {
    if (!f.fsys) continue;
    auto b = appBundles(f);
    r.unread.insert(r.unread.end(), b.unread.begin(), b.unread.end());
    if (b.cut) {
      logger().Warn().Printf("macos_apps: {} holds more than {} bundles or {} entries; the first are read", f.shown,
                             kMaxBundles, kAppsListBudget);
      // The folder as a whole becomes unread, so that apps beyond the limit are not taken for
      // removed.
      r.unread.push_back(f.shown);
    }
    for (const auto& p : b.bundles) {
      auto a = readApp(*f.fsys, p);
      if (!a) {
        if (!notFound(a.error())) r.unread.push_back(f.show(p));
        continue;
      }
      // From here on the app is known by its host path, which is the key the tracker compares by.
      a->path = f.show(p);
      a->folder = f.shown;
      r.apps.push_back(std::move(*a));
    }
  }
  std::sort(r.apps.begin(), r.apps.end(), [](const app& a, const app& b) { return a.path < b.path; });
  return r;
}

// Merges this read with the remembered state, derives the changes and stores the merged state for
// the next call. The order matters: retained apps must be in current before the removals are
// worked out.
std::vector<appChange> appsTracker::read(bool snapshot, const appsRead& r) {
  std::map<std::string, app> current;
  for (const auto& a : r.apps) current.emplace(a.path, a);
  // Taken before retained apps join current, so it holds just what this read found; the cap below
  // spares these.
  std::set<std::string> listed;
  for (const auto& [p, a] : current) listed.insert(p);
  const std::set<std::string> unread(r.unread.begin(), r.unread.end());

  std::map<std::string, const appsFolder*> folders;
  for (const auto& f : r.folders) {
    folders.emplace(f.shown, &f);
    // Owners are remembered per folder, because a folder absent from a later read can no longer
    // supply them and r.missed needs them.
    owners[f.shown] = ownersAfter(owners[f.shown], f.uids, r.accountsIncomplete);
  }

  // The first read has nothing to compare with, so it reports no installs; its apps appear through
  // the snapshot.
  if (previous) {
    for (const auto& [p, a] : *previous) {
      if (current.contains(p)) continue;
      bool retain = false;
      if (auto fit = folders.find(a.folder); fit != folders.end()) {
        const appsFolder& f = *fit->second;
        bool underUnread = false;
        // Climbs from the app to the root. For "/Applications/Tools/X.app" it tests that path,
        // then "/Applications/Tools", "/Applications" and "/", so one unread folder covers what
        // lies below it.
        for (std::string q = p;;) {
          if (unread.contains(q)) {
            underUnread = true;
            break;
          }
          if (q == "/" || q == ".") break;
          q = parentPath(q);
        }
        // Being under an unread path is not enough: where a view exists, a bundle that is
        // certainly gone is still reported as removed.
        retain = underUnread && (!f.fsys || !bundleGone(*f.fsys, f.name(p)));
      } else if (r.missed) {
        auto o = owners.find(a.folder);
        retain = r.missed(p, o == owners.end() ? std::vector<int64_t>{} : o->second);
      }
      if (retain) current.emplace(p, a);
    }
  }

  std::map<std::string, size_t> perFolder;
  for (const auto& [p, a] : current) perFolder[a.folder]++;
  for (auto it = current.begin(); it != current.end();) {
    size_t& n = perFolder[it->second.folder];
    // With 2000 listed and 2500 retained apps in a folder, the first 500 retained ones by path are
    // dropped, which brings n to 4000.
    if (n > kMaxAppsPerFolder && !listed.contains(it->first)) {
      // Forgotten in the old state as well, or the comparison below would report a removal nobody
      // observed.
      if (previous) previous->erase(it->first);
      n--;
      it = current.erase(it);
    } else {
      ++it;
    }
  }

  // Owners serve only to judge remembered apps, so a folder left without apps needs none.
  std::erase_if(owners, [&](const auto& kv) { return perFolder[kv.first] == 0; });

  std::vector<appChange> changes;
  if (previous) {
    for (const auto& [p, a] : current) {
      auto old = previous->find(p);
      if (old == previous->end()) {
        changes.push_back(appChange{a, "installed", ""});
      } else if (old->second.version != a.version || old->second.build != a.build) {
        changes.push_back(appChange{a, "updated", old->second.version});
      }
    }
    for (const auto& [p, a] : *previous) {
      // The event carries the last known data, since the bundle can no longer be read.
      if (!current.contains(p)) changes.push_back(appChange{a, "removed", ""});
    }
  }
  // Comes after the changes, so a newly installed app gives two events here. Retained apps are
  // included with their remembered data.
  if (snapshot) {
    for (const auto& [p, a] : current) changes.push_back(appChange{a, "snapshot", ""});
  }
  // Moved last, as the changes above are copied out of current.
  previous = std::move(current);
  return changes;
}

std::unique_ptr<Event> appChange::event(pipeline::Time t, const std::shared_ptr<EventFields>& base,
                                        const EventAnnotations& annotations) const {
  // The fields are new per event, while base is shared between the events of the input.
  auto f = std::make_shared<EventFields>();
  f->V.reserve(10);
  // Empty values leave no field behind, so "build" and "previous" appear only when set. "store" is
  // written either way, to make a false visible.
  auto put = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) f->V.insert_or_assign(fieldName(key), v);
  };
  put("name", a.name);
  put("version", a.version);
  put("build", a.build);
  put("bundle", a.bundle);
  put("path", a.path);
  put("arch", a.arch);
  put("platform", a.platform);
  f->V.insert_or_assign(fieldName("store"), std::string(a.store ? "true" : "false"));
  put("change", change);
  put("previous", previous);
  auto ev = std::make_unique<Event>();
  ev->Time = t;
  ev->BaseFields = base;
  ev->EventFields = std::move(f);
  ev->Annotations = annotations;
  // Trimming removes the joining blank when the name or the version is empty.
  ev->Message = std::string(trimText(a.name + " " + a.version));
  return ev;
}

core::Result<std::shared_ptr<Input>> newAppsInput(AppsOptions o, const core::Clock* clock) {
  // An Interval of zero would make Next read the folders again as soon as the queue ran dry.
  if (o.Interval <= core::Duration::zero() || o.SnapshotInterval <= core::Duration::zero()) {
    return core::Fail("macos: the apps input needs its intervals");
  }
  // Views supplied by the caller are kept; the host's own are the default.
  if (!o.files.sys) o.files = hostFilesOf(hostHomes());
  return std::shared_ptr<Input>(std::make_shared<appsInput>(std::move(o), clock ? *clock : core::RealClock()));
}

core::Result<std::shared_ptr<Input>> NewAppsInput(AppsOptions o) { return newAppsInput(std::move(o), nullptr); }

}  // namespace quorvand::pipeline::input::macos
