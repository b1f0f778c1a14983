// The launch-items reader: the launchd job property lists of the system
// folders (below an injectable root) and of each user's
// ~/Library/LaunchAgents, each opened read-only without following a link
// and read up to 1 MiB, with the SHA-256 digest of its bytes. Folders whose
// listing was cut or failed part-way are named incomplete, those that could
// not be listed at all absent, so the change logic keeps what it could not
// see.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/hashx/hashx.h"
#include "core/plist/plist.h"
#include "core/readfile.h"
#include "core/syserr.h"
#include "pipeline/input/macos/inventory.h"
#include "pipeline/input/macos/listing.h"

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

// The bytes of a regular file, opened without following a final link and
// without blocking on a FIFO.
core::Result<std::string> launchReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail("open " + path + ": not a regular file");
  }
  auto out = core::ReadAll(fd, path, kLaunchFileMax);
  ::close(fd);
  return out;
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

std::map<std::string, bool, std::less<>> parsePrintDisabled(std::string_view text) {
  std::map<std::string, bool, std::less<>> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto q1 = line.find('"');
    auto q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
    auto arrow = q2 == std::string_view::npos ? q2 : line.find("=>", q2);
    if (arrow == std::string_view::npos) continue;
    std::string_view v = line.substr(arrow + 2);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v == "disabled" || v == "true") out.insert_or_assign(std::string(line.substr(q1 + 1, q2 - q1 - 1)), true);
    else if (v == "enabled" || v == "false") out.insert_or_assign(std::string(line.substr(q1 + 1, q2 - q1 - 1)), false);
  }
  return out;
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
      overrides = parsePrintDisabled(*text);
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
    for (const auto& e : l.entries) {
      if (!e.name.ends_with(".plist") || e.type == DT_DIR) continue;
      const std::string path = folder.path + "/" + e.name;
      auto bytes = launchReadFile(path);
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
