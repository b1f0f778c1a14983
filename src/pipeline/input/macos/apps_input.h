// The "macos-apps" input: an inventory of the application bundles
// installed on the host, read from disk by the input itself.
//
// Every Interval it walks "/Applications" and, when enabled, the
// "Applications" folder of every user home, reads each bundle's Info.plist
// (for a wrapped iOS application the inner bundle's), tells the
// architectures of the main executable from its Mach-O header and looks
// for an App Store receipt. It compares the walk with the previous one,
// held in memory, and sends one event per installed, updated or removed
// application; the first walk and every walk at least SnapshotInterval
// after the last snapshot also send one "snapshot" event per application:
//
//   AppsOptions o{.Annotations = a, .Interval = 1h, .SnapshotInterval = 12h,
//                 .StartDelay = 120s, .UserDirectories = true};
//   auto in = NewAppsInput(std::move(o));
//
// The comparison tolerates partial reads: an application that vanished
// from a folder not read in full, or from a home that was not visible this
// time, stays known instead of being reported removed. Every read is
// bounded (listing entries, bundles, bytes read per file), and files are
// opened non-blocking and must be regular files before they are read.
//
// Initialize and Next run on the pipeline's read task and take one mutex;
// nothing runs in the background.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/plist/plist.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/homes.h"

namespace quorvand::pipeline::input::macos {

struct AppsOptions {
  EventAnnotations Annotations;
  // Base fields of every event; may be null. The input keeps a copy.
  std::shared_ptr<EventFields> Fields;
  // Time between two reads; must be positive.
  core::Duration Interval{};
  // Time between two full snapshots; must be positive.
  core::Duration SnapshotInterval{};
  // Time after Initialize before the first read; not positive: none.
  core::Duration StartDelay{};
  // Also scan the "Applications" folder of every user home.
  bool UserDirectories = false;
  // How files are reached; empty sys: the host's (hostFilesOf(hostHomes())).
  hostFiles files;
};

// Fails with "macos: the apps input needs its intervals" when Interval or
// SnapshotInterval is not positive.
core::Result<std::shared_ptr<Input>> NewAppsInput(AppsOptions o);
// The same on the given clock (null: the real clock, which must outlive
// the input).
core::Result<std::shared_ptr<Input>> newAppsInput(AppsOptions o, const core::Clock* clock);

// One folder to scan.
struct appsFolder {
  // Null when the home was not readable.
  std::shared_ptr<fileView> fsys;
  // The folder's path inside the view ("Applications").
  std::string dir;
  // The folder's absolute path as reported.
  std::string shown;
  // Links named like bundles are followed ("/Applications" only).
  bool links = false;
  std::vector<int64_t> uids;

  // A path inside the view as reported, and back.
  std::string show(std::string_view p) const;
  std::string name(std::string_view p) const;
};

struct app {
  std::string path;
  std::string name;
  std::string version;
  // Empty when equal to version.
  std::string build;
  std::string bundle;
  std::string arch = "unknown";
  bool store = false;
  std::string platform = "mac";
  std::string folder;

  friend bool operator==(const app&, const app&) = default;
};

struct appsRead {
  // Sorted by path.
  std::vector<app> apps;
  // Reported paths whose contents were not read in full.
  std::vector<std::string> unread;
  std::vector<appsFolder> folders;
  // The homes read's test; empty when user folders are not scanned.
  std::function<bool(std::string_view, const std::vector<int64_t>&)> missed;
  bool accountsIncomplete = false;
};

struct appChange {
  app a;
  // "installed", "updated", "removed" or "snapshot".
  std::string change;
  // The former version of an "updated" application.
  std::string previous;

  // The event of this change.
  std::unique_ptr<Event> event(pipeline::Time t, const std::shared_ptr<EventFields>& base,
                               const EventAnnotations& annotations) const;
};

// The in-memory comparison state.
struct appsTracker {
  std::optional<std::map<std::string, app>> previous;
  std::map<std::string, std::vector<int64_t>> owners;

  std::vector<appChange> read(bool snapshot, const appsRead& r);
};

// One walk; never fails.
appsRead readApps(const core::Context& ctx, const hostFiles& files, bool userDirectories);

struct appBundlesResult {
  std::vector<std::string> bundles;
  std::vector<std::string> unread;
  bool cut = false;
};
appBundlesResult appBundles(const appsFolder& f);

// One application without path and folder.
core::Result<app> readApp(fileView& view, const std::string& bundle);
std::string iosPlatform(const core::plist::Value* v);
core::Result<std::unique_ptr<fsFile>> openRegular(fileView& view, std::string_view path);
core::Result<std::string> readRegular(fileView& view, std::string_view path, size_t max);
std::string machOArch(fileView& view, std::string_view path);
bool bundleGone(fileView& view, std::string_view path);
// A text with leading and trailing white space and format characters
// (zero-width spaces, direction marks) removed.
std::string_view trimText(std::string_view s);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace quorvand::pipeline::input::macos
