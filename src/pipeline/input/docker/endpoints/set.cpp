/*
 * Expands path patterns into sockets of rootless engines, keeps the set of followed endpoints in
 * step with them, and reads files through a pinned process directory. New checks the patterns;
 * Scan then gathers candidates from the file system without the lock and reconciles them with
 * rootless_ under mu_. MarkGone moves an endpoint's identity from rootless_ to gone_, which stops
 * later scans from taking the same socket back. Both swap the change signal under the lock and
 * close the old one after releasing it. PinProcess and ProcessRoot share no state with the set.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include "core/confined/confined.h"
#include "core/httpx/url.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/syserr.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "pipeline/input/file/dir/glob.h"
#include "pipeline/input/file/file.h"

namespace quorvand::pipeline::input::docker::endpoints {

namespace {

using namespace std::chrono_literals;
namespace dir = pipeline::input::file::dir;

constexpr core::Duration kRescanEvery = 15s;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Looked up once and kept. New calls it and drops the result, so the lookup happens even for a set
// without patterns, whose Scan returns before it reaches setGauge.
core::metrics::Gauge* gauge() {
  static core::metrics::Gauge* g = core::metrics::GetGauge(
      "docker_rootless_endpoints",
      "Rootless Podman engines ([general.docker] rootlessURL.*) the last scan found and quorvand monitors next to the "
      "primary engine.");
  return g;
}

// Paths are compared in their lexically cleaned form.
std::string cleanPath(std::string_view p) { return file::detail::CleanPath(p); }

struct socketStatus {
  fileID id;
  int uid = 0;
};

// The status of a socket file, following links.
core::Result<socketStatus> statSocket(const std::string& path) {
  struct stat st {};
  // Because stat follows links, a link and its target give the same device and inode, which
  // candidates needs to merge them.
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  if (!S_ISSOCK(st.st_mode)) return core::Fail("not a socket");
  socketStatus s;
  s.id.dev = static_cast<uint64_t>(st.st_dev);
  s.id.ino = static_cast<uint64_t>(st.st_ino);
  s.id.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.uid = static_cast<int>(st.st_uid);
  return s;
}

// The backslash counts as well, so a pattern with an escape goes to the matcher instead of being
// looked up literally.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The names of a folder, sorted; none when it cannot be read.
std::vector<std::string> namesOf(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting here is what gives expand its name order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The names in folder matching pattern (one path element).
core::Result<void> globIn(const std::string& folder, const std::string& pattern, std::vector<std::string>& out) {
  struct stat st {};
  // A folder reached through a symbolic link is searched too, since stat follows it.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Still report a malformed pattern, whatever the folder.
    auto m = dir::GlobMatch(pattern, "");
    if (!m) return core::Fail(m.error());
    return core::Ok();
  }
  for (const auto& name : namesOf(folder)) {
    auto m = dir::GlobMatch(pattern, name);
    if (!m) return core::Fail(m.error());
    if (*m) out.push_back(join(folder, name));
  }
  return core::Ok();
}

}  // namespace

core::Result<std::vector<std::string>> expand(const std::string& pattern) {
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    struct stat st {};
    // lstat lets a dangling link count as a match; statSocket turns it down later.
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : pattern.substr(0, slash));
  std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (!hasMeta(folder)) {
    if (auto r = globIn(folder, last, out); !r) return core::Fail(r.error());
    return out;
  }
  auto folders = expand(folder);
  if (!folders) return core::Fail(folders.error());
  for (const auto& f : *folders) {
    if (auto r = globIn(f, last, out); !r) return core::Fail(r.error());
  }
  return out;
}

core::Result<std::string> socketPath(std::string_view url) {
  auto u = core::httpx::ParseURL(url);
  if (!u) return core::Fail(u.error());
  if (u->scheme != "unix") return core::Fail(fmt::format("{} is not a unix:// socket URL", core::httpx::URLForLog(*u)));
  return cleanPath("/" + u->host + u->path);
}

Set::Set(std::shared_ptr<client::Client> primary, std::vector<std::string> patterns, NewClient newClient)
    : patterns_(std::move(patterns)), newClient_(std::move(newClient)) {
  // Key stays empty, which is how Rootless and MarkGone recognise the primary.
  primary_.Client = std::move(primary);
}

core::Result<std::shared_ptr<Set>> New(std::shared_ptr<client::Client> primary, std::string_view primaryURL,
                                       const std::vector<std::string>& patterns, NewClient newClient) {
  (void)gauge();
  std::vector<std::string> kept;
  for (const auto& raw : patterns) {
    if (raw.empty()) continue;
    auto path = socketPath(raw);
    if (!path) return core::Fail(path.error());
    // Matching against an empty name only tests the syntax, so a malformed pattern fails here and
    // not at every scan.
    if (auto m = dir::GlobMatch(*path, ""); !m)
      return core::Fail(core::Error::Wrap(
          fmt::format("rootless URL {}: {}", core::httpx::RawURLForLog(raw), m.error().Message()), m.error()));
    kept.push_back(std::move(*path));
  }
  if (!kept.empty() && !newClient) return core::Fail("rootless URLs need a client constructor");
  auto set = std::make_shared<Set>(std::move(primary), std::move(kept), std::move(newClient));
  // A primary URL that is not a unix socket is no error: primaryPath_ stays empty and
  // primaryOwner_ 0. Both are written before the set is handed out, so candidates may read the
  // path without mu_.
  if (auto p = socketPath(primaryURL); p) {
    set->primaryPath_ = std::move(*p);
    if (auto st = statSocket(set->primaryPath_); st) set->primaryOwner_ = st->uid;
  }
  return set;
}

endpoints::Snapshot Set::Snapshot() const {
  endpoints::Snapshot s;
  std::lock_guard lock(mu_);
  s.Endpoints.reserve(rootless_.size() + 1);
  s.Endpoints.push_back(primary_);
  for (const auto& [key, e] : rootless_) s.Endpoints.push_back(e);
  // The map is ordered by path alone, so the rootless part is sorted again: "/b" of uid 1000 comes
  // before "/a" of uid 1001. Starting at begin() + 1 keeps the primary first.
  std::sort(s.Endpoints.begin() + 1, s.Endpoints.end(),
            [](const Endpoint& a, const Endpoint& b) { return std::tie(a.UID, a.Key) < std::tie(b.UID, b.Key); });
  // Copied under the same lock as the list, so no change can slip in between the two unnoticed.
  s.Changed = changed_;
  return s;
}

// Runs without mu_, as it may spend time in the file system; it reads only fields that stay fixed
// once New has returned.
std::map<std::string, Set::candidate> Set::candidates() const {
  // Read afresh on each call, because the primary's socket may have been recreated since the last
  // one.
  std::optional<fileID> primaryID;
  if (!primaryPath_.empty()) {
    if (auto st = statSocket(primaryPath_); st) primaryID = st->id;
  }
  std::map<std::string, candidate> found;
  for (const auto& pattern : patterns_) {
    auto matches = expand(pattern);
    if (!matches) {
      logger().Debug().Printf("rootless pattern {}: {}", pattern, matches.error().Message());
      continue;
    }
    for (const auto& path : *matches) {
      auto st = statSocket(path);
      if (!st) {
        logger().Debug().Printf("skipping {}: {}", path, st.error().Message());
        continue;
      }
      // A root-owned socket is never a rootless engine, and the primary
      // engine is followed as the primary under whatever name.
      if (st->uid == 0) continue;
      if (cleanPath(path) == primaryPath_) continue;
      if (primaryID && *primaryID == st->id) continue;
      // Keyed by path, so a socket matched by two patterns under one name is entered once.
      found[path] = candidate{st->uid, st->id};
    }
  }
  // One endpoint per socket: among names of one file the first in path
  // order stays, unless a later one is the real path.
  std::map<std::string, candidate> out;
  std::vector<std::pair<fileID, std::string>> kept;  // identity -> kept path
  for (const auto& [path, c] : found) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first.sameFile(c.id); });
    if (it == kept.end()) {
      kept.emplace_back(c.id, path);
      out[path] = c;
      continue;
    }
    char real[PATH_MAX];
    // If "/a/link" points to "/b/real", the link is kept first and then replaced, because only
    // "/b/real" resolves to itself.
    if (::realpath(path.c_str(), real) != nullptr && path == real) {
      out.erase(it->second);
      it->second = path;
      out[path] = c;
    }
  }
  return out;
}

void Set::Scan() {
  if (patterns_.empty()) return;
  auto found = candidates();
  std::unique_lock lock(mu_);
  bool changed = false;
  // Dropping comes before adding, so a path whose socket is now another file loses its old
  // endpoint and gets a new client in the same scan.
  for (auto it = rootless_.begin(); it != rootless_.end();) {
    auto c = found.find(it->first);
    if (c != found.end() && c->second.id.sameFile(it->second.id)) {
      // A changed modification time alone keeps the client. The stored time must follow the file,
      // since MarkGone copies this identity into gone_ and the next scan looks it up there with
      // the time included.
      it->second.id.mtime = c->second.id.mtime;
      ++it;
      continue;
    }
    logger().Info().Printf("rootless podman of uid {} at {} is gone", it->second.UID, it->first);
    it = rootless_.erase(it);
    changed = true;
  }
  for (const auto& [path, c] : found) {
    if (rootless_.contains(path) || gone_.contains(c.id)) continue;
    // Called with mu_ held: a constructor that called Snapshot, Scan or MarkGone on this set would
    // deadlock.
    auto client = newClient_("unix://" + path, c.uid);
    if (!client) {
      logger().Warn().Printf("cannot build a client for rootless podman of uid {} at {}: {}", c.uid, path,
                             client.error().Message());
      // The path enters neither rootless_ nor gone_, which is why the next scan tries it again.
      continue;
    }
    Endpoint e;
    e.Key = path;
    e.UID = c.uid;
    e.Client = std::move(*client);
    e.id = c.id;
    rootless_.emplace(path, std::move(e));
    logger().Info().Printf("monitoring rootless podman of uid {} at {}", c.uid, path);
    changed = true;
  }
  // A gone identity that no socket has any more was removed or recreated.
  std::erase_if(gone_, [&](const auto& g) {
    return std::none_of(found.begin(), found.end(), [&](const auto& c) { return c.second.id == g.first; });
  });
  // Stored before the early return, so the gauge is refreshed by scans that change nothing too.
  setGauge();
  if (!changed) return;
  core::Signal fired = nextChange();
  lock.unlock();
  fired.Close();
}

void Set::Run(const core::Context& ctx) {
  // The loop waits before it scans, so the first scan comes 15 s after the call; a caller that
  // wants the sockets at once calls Scan first.
  if (patterns_.empty()) return;
  while (ctx.WaitFor(kRescanEvery)) Scan();
}

void Set::MarkGone(const Endpoint& e) {
  std::unique_lock lock(mu_);
  if (e.Key.empty()) return;
  auto it = rootless_.find(e.Key);
  // The comparison includes the modification time, so a failure seen on an old snapshot cannot
  // drop an endpoint whose socket was recreated in place.
  if (it == rootless_.end() || it->second.id != e.id) return;
  logger().Info().Printf("rootless podman of uid {} at {} refused connections, dropping it until its socket is recreated",
                         e.UID, e.Key);
  // Without this entry the next scan would find the file still there and follow it again.
  gone_[e.id] = true;
  rootless_.erase(it);
  setGauge();
  core::Signal fired = nextChange();
  lock.unlock();
  fired.Close();
}

// Reads rootless_, so callers hold mu_.
void Set::setGauge() const { gauge()->Store(static_cast<int64_t>(rootless_.size())); }

// Earlier snapshots carry the returned signal. A snapshot taken between the unlock and Close
// already carries the fresh one and so is not woken for a change it contains.
core::Signal Set::nextChange() {
  core::Signal fired = changed_;
  changed_ = core::Signal();
  return fired;
}

// Other failures, such as a timeout or a denied permission, do not count, and the endpoint stays
// followed.
bool IsGone(const core::Error& err) {
  int e = core::ErrnoOf(err);
  return e == ECONNREFUSED || e == ENOENT || core::Is(err, client::ErrWrongPeer);
}

ProcessRoot::ProcessRoot(ProcessRoot&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

ProcessRoot& ProcessRoot::operator=(ProcessRoot&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and leave -1.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ProcessRoot::~ProcessRoot() { Close(); }

void ProcessRoot::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close do nothing; the number may by then belong to another open file.
  fd_ = -1;
}

core::Result<std::string> ProcessRoot::ReadFile(const std::string& rel) const {
  int fd = core::confined::OpenBeneath(fd_, rel, O_RDONLY);
  if (fd < 0) return core::Fail(core::SysError("open", rel, errno));
  std::string out;
  // Files under /proc commonly report size 0, so the content is read in pieces until read returns
  // 0. An empty file gives an empty string, not an error.
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return core::Fail(core::SysError("read", rel, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<ProcessRoot> PinProcess(const std::string& procPath, int pid,
                                     const std::function<core::Result<void>(int pid)>& check) {
  std::string path = fmt::format("{}/{}", procPath, pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  // Takes ownership before the check runs, so each return below either closes the descriptor or
  // hands it on.
  ProcessRoot root(fd);
  // An empty function means no check.
  if (check) {
    if (auto r = check(pid); !r) return core::Fail(r.error());  // root closes on return
  }
  return root;
}

}  // namespace quorvand::pipeline::input::docker::endpoints
