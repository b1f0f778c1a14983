#include "core/confined/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace quorvand::core::confined {

namespace { inline namespace QUORVAND_UNITY_ID {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The value of key= among comma-separated options, when there.
std::optional<std::string_view> option(std::string_view opts, std::string_view key) {
  size_t i = 0;
  while (i <= opts.size()) {
    const size_t comma = opts.find(',', i);
    const size_t end = comma == std::string_view::npos ? opts.size() : comma;
    const std::string_view o = opts.substr(i, end - i);
    if (o.size() > key.size() && o.starts_with(key) && o[key.size()] == '=') return o.substr(key.size() + 1);
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return std::nullopt;
}

std::string_view lastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What mountinfo said when last read.
struct snapshot {
  std::vector<AccountMount> mounts;
  // The last elements of their mount points: a name that is none of these
  // needs no further look.
  std::unordered_set<std::string> lastElements;
};

class registry {
 public:
  // Whether no account had a mount at the last look, a moment ago: most
  // hosts, at every name of every walk, answered without a lock.
  bool noneLately() {
    if (any_.load(std::memory_order_acquire)) return false;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    return now - lastLook_.load(std::memory_order_acquire) < kLookEvery.count();
  }

  std::shared_ptr<const snapshot> now() {
    std::lock_guard lock(mu_);
    if (watch_ < 0) {
      watch_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      polled_ = std::chrono::steady_clock::now();
      reread();
      lastLook_.store(polled_.time_since_epoch().count(), std::memory_order_release);
      return current_;
    }
    // The kernel marks the open mount table with a priority event at every
    // mount or unmount since it was last polled: asked at most once a
    // millisecond (a walk asks at every name).
    const auto now = std::chrono::steady_clock::now();
    if (now - polled_ < kLookEvery) return current_;
    polled_ = now;
    struct pollfd p {.fd = watch_, .events = POLLPRI, .revents = 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) reread();
    // Told only once what it says is known.
    lastLook_.store(now.time_since_epoch().count(), std::memory_order_release);
    return current_;
  }

 private:
  void reread() {
    auto s = std::make_shared<snapshot>();
    std::string text;
    if (const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); fd >= 0) {
      std::array<char, 65536> buf{};
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf.data(), static_cast<size_t>(n));
      }
      ::close(fd);
    }
    s->mounts = ParseAccountMounts(text);
    for (const auto& m : s->mounts) s->lastElements.emplace(lastElement(m.Point));
    any_.store(!s->mounts.empty(), std::memory_order_release);
    current_ = std::move(s);
  }

  static constexpr std::chrono::steady_clock::duration kLookEvery = std::chrono::milliseconds(1);
  std::atomic<bool> any_{false};
  std::atomic<int64_t> lastLook_{0};

  std::mutex mu_;
  int watch_ = -1;
  std::chrono::steady_clock::time_point polled_{};
  std::shared_ptr<const snapshot> current_ = std::make_shared<snapshot>();
};

registry& theRegistry() {
  // Never destroyed: asked from threads that may outlive static destruction.
  static registry* r = new registry;
  return *r;
}

std::string pathOfFd(int fd) {
  std::array<char, 4096> buf{};
  const std::string proc = fd == AT_FDCWD ? std::string("/proc/self/cwd") : "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::string AccountMount::Why() const {
  return fmt::format("'{}' is a {} file system that uid {} mounted: quorvand does not enter it, since a request its "
                     "server never answers holds the thread that sent it for good; nothing there is read",
                     Point, Type, Uid);
}

std::vector<AccountMount> ParseAccountMounts(const std::string& mountinfo) {
  std::vector<AccountMount> out;
  std::string_view text(mountinfo);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto f = fields(line);
    // id parent major:minor root point options [optional...] - type source super
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string_view type = f[dash + 1];
    if (type != "fuse" && type != "fuseblk" && !type.starts_with("fuse.") && !type.starts_with("fuseblk.")) continue;
    const std::string_view super = f[dash + 3];
    const auto user = option(super, "user_id");
    if (!user) continue;
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(user->data(), user->data() + user->size(), uid);
    if (ec != std::errc() || end != user->data() + user->size() || uid == 0) continue;
    out.push_back(AccountMount{.Point = unescape(f[4]), .Type = std::string(type), .Uid = uid});
  }
  return out;
}

std::optional<AccountMount> AccountMountAt(int dirFd, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (theRegistry().noneLately()) return std::nullopt;
  const auto s = theRegistry().now();
  if (s->mounts.empty() || !s->lastElements.contains(name)) return std::nullopt;
  std::string at = pathOfFd(dirFd);
  if (at.empty()) return std::nullopt;
  if (at.back() != '/') at += '/';
  at += name;
  for (const auto& m : s->mounts) {
    if (m.Point == at) return m;
  }
  return std::nullopt;
}

std::optional<AccountMount> AccountMountOn(const std::string& path) {
  const auto s = theRegistry().now();
  for (const auto& m : s->mounts) {
    if (path == m.Point || (path.starts_with(m.Point) && (m.Point.ends_with('/') || path[m.Point.size()] == '/'))) return m;
  }
  return std::nullopt;
}

std::vector<AccountMount> AccountMountsBeneath(const std::string& dir) {
  std::vector<AccountMount> out;
  if (dir.empty()) return out;
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (const auto& m : theRegistry().now()->mounts) {
    if (m.Point == dir || m.Point.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

bool AnyAccountMount() { return !theRegistry().now()->mounts.empty(); }

}  // namespace quorvand::core::confined
