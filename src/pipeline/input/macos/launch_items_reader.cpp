// The launch-items reader: the launchd job property lists of the system
// folders (below an injectable root) and of each user's
// ~/Library/LaunchAgents, each opened read-only, non-blocking and without
// following a link, and read up to 1 MiB, with the SHA-256 digest of its bytes. Folders whose
// listing was cut or failed part-way are named incomplete, those that could
// not be listed at all absent, so the change logic keeps what it could not
// see.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/hashx/hashx.h"
#include "core/plist/plist.h"
#include "core/syserr.h"
#include "pipeline/input/macos/apps_input.h"
#include "pipeline/input/macos/homes.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/listing.h"
#include "pipeline/input/macos/status_readers.h"

#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr size_t kLaunchFolderMax = 4096;
constexpr size_t kLaunchFileMax = 1 << 20;

struct launchFolder {
  std::string path;
  std::string scope;
  std::string user;
};

launchDigest launchSHA256(std::string_view bytes) {
  launchDigest d{};
  auto h = core::hashx::GetHashFunction("sha256")();
  if (!h->Write(bytes)) return d;
  auto sum = h->Sum();
  if (sum && sum->size() == d.size()) std::memcpy(d.data(), sum->data(), d.size());
  return d;
}

}}  // namespace

launchItem launchItemOf(std::string path, std::string scope, std::string user, std::string_view bytes) {
  launchItem it;
  it.Path = std::move(path);
  it.Scope = std::move(scope);
  it.User = std::move(user);
  it.digest = launchSHA256(bytes);
  auto v = core::plist::Parse(bytes);
  const core::plist::Dict* d = v ? v->AsDict() : nullptr;
  if (d == nullptr) {
    it.Unreadable = true;
    return it;
  }
  auto str = [&](std::string_view key) -> const std::string* {
    auto f = d->find(key);
    return f == d->end() ? nullptr : f->second.AsString();
  };
  if (auto s = str("Label")) it.Label = *s;
  if (auto s = str("Program")) {
    it.Program = *s;
  } else if (auto f = d->find("ProgramArguments"); f != d->end()) {
    if (auto a = f->second.AsArray(); a && !a->empty()) {
      if (auto s = a->front().AsString()) it.Program = *s;
    }
  }
  if (auto f = d->find("RunAtLoad"); f != d->end()) it.RunAtLoad = f->second.AsBoolean().value_or(false);
  if (auto f = d->find("KeepAlive"); f != d->end()) {
    // A table of conditions also keeps the job alive (when they hold).
    it.KeepAlive = f->second.AsDict() != nullptr || f->second.AsBoolean().value_or(false);
  }
  if (auto f = d->find("Disabled"); f != d->end()) it.Disabled = f->second.AsBoolean().value_or(false);
  it.known = it.Program;
  return it;
}

launchRead readLaunchItems(const core::Context& ctx, const launchFolders& f) {
  launchRead out;
  const std::string root = f.root == "/" ? std::string() : f.root;
  std::vector<launchFolder> folders{
      {root + "/Library/LaunchDaemons", "daemon", ""},
      {root + "/Library/LaunchAgents", "agent", ""},
      {root + "/System/Library/LaunchDaemons", "system_daemon", ""},
      {root + "/System/Library/LaunchAgents", "system_agent", ""},
  };
  const size_t systemFolders = folders.size();
  for (const auto& [name, home] : f.homes) folders.push_back({home + "/Library/LaunchAgents", "user_agent", name});
  if (f.homesUnknown) {
    // Without the full list of homes the usual place is looked at too.
    out.homesUnknown = true;
    auto users = listPath(root + "/Users", kLaunchFolderMax);
    for (const auto& e : users.entries) {
      if (e.name == "Shared" || e.name.starts_with(".") || e.type == DT_REG) continue;
      std::string path = root + "/Users/" + e.name + "/Library/LaunchAgents";
      if (std::none_of(folders.begin(), folders.end(), [&](const launchFolder& x) { return x.path == path; })) {
        folders.push_back({std::move(path), "user_agent", e.name});
      }
    }
  }

  std::map<std::string, bool, std::less<>> overrides;
  bool overridesKnown = false;
  if (f.run) {
    auto text = f.run(ctx, {"/bin/launchctl", "print-disabled", "system"});
    if (text) {
      overrides = disabledOverrides(*text);
      overridesKnown = true;
    }
  }

  for (size_t i = 0; i < folders.size(); i++) {
    if (ctx.Err()) {
      out.absent.push_back(folders[i].path);
      continue;
    }
    const auto& folder = folders[i];
    listing l = listPath(folder.path, kLaunchFolderMax);
    if (l.err && l.entries.empty()) {
      if (!core::IsNotExist(*l.err)) out.absent.push_back(folder.path);
      continue;
    }
    if (l.err || !l.complete) out.incomplete.push_back(folder.path);
    std::sort(l.entries.begin(), l.entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
    // No link below the folder is followed: a job file that is a link
    // reads as unreadable rather than as whatever it points to.
    auto view = noFollowFS(folder.path);
    for (const auto& e : l.entries) {
      if (!e.name.ends_with(".plist") || e.type == DT_DIR) continue;
      const std::string path = folder.path + "/" + e.name;
      auto bytes = readRegular(*view, e.name, kLaunchFileMax);
      launchItem it;
      if (!bytes) {
        it.Path = path;
        it.Scope = folder.scope;
        it.User = folder.user;
        it.Unreadable = true;
      } else {
        it = launchItemOf(path, folder.scope, folder.user, *bytes);
      }
      if (i < systemFolders && !it.Label.empty()) {
        if (!overridesKnown) {
          out.disabledUnknown.insert(it.Path);
        } else if (auto o = overrides.find(it.Label); o != overrides.end()) {
          it.Disabled = o->second;
        }
      }
      out.items.push_back(std::move(it));
    }
  }
  out.exists = [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  };
  return out;
}

}  // namespace quorvand::pipeline::input::macos
