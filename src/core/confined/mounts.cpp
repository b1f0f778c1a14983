#include "core/confined/mounts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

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

template <typename T>
bool whole(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool isFuse(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") || type.starts_with("fuseblk.");
}

// One mount table as read.
struct table {
  std::unordered_map<uint64_t, MountEntry> byId;
  // The superblocks of accounts' mounts, by device: a descriptor whose
  // mount id cannot be asked is judged by these.
  std::unordered_map<dev_t, uint64_t> accountDevs;
};

std::shared_ptr<const table> tableOf(const std::string& text) {
  auto t = std::make_shared<table>();
  for (auto& m : ParseMounts(text)) {
    if (m.Account != 0) t->accountDevs.emplace(m.Dev, m.Id);
    t->byId.emplace(m.Id, std::move(m));
  }
  return t;
}

// A mount table held open: the kernel marks the open file with a priority
// event at every mount or unmount of its namespace since it was last polled,
// so it is read again only then. The open file also holds its namespace.
class source {
 public:
  explicit source(int fd, ino_t ns = 0) : fd_(fd), ns_(ns) {}
  source(const source&) = delete;
  source& operator=(const source&) = delete;
  ~source() {
    if (fd_ >= 0) ::close(fd_);
  }
  ino_t ns() const { return ns_; }

  // The table, read again when the kernel says it changed.
  std::shared_ptr<const table> now() {
    struct pollfd p {.fd = fd_, .events = POLLPRI, .revents = 0};
    if (!current_ || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0)) reread();
    return current_;
  }

 private:
  void reread() {
    std::string text;
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
      std::array<char, 65536> buf{};
      ssize_t n;
      while ((n = ::read(fd_, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf.data(), static_cast<size_t>(n));
      }
    }
    current_ = tableOf(text);
  }

  int fd_;
  ino_t ns_;
  std::shared_ptr<const table> current_;
};

ino_t nsOf(int procDir) {
  struct stat st {};
  if (::fstatat(procDir, "ns/mnt", &st, 0) == 0 || ::fstatat(procDir, "../ns/mnt", &st, 0) == 0) return st.st_ino;
  return 0;
}

class registry {
 public:
  registry() = default;

  // The entry of mount id, from the daemon's table or a noted namespace's,
  // each read again first if the kernel says it changed.
  std::optional<MountEntry> byId(uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto m = find(*own().now(), id)) return m;
    for (auto& s : others_) {
      if (auto m = find(*s->now(), id)) return m;
    }
    return std::nullopt;
  }

  // The account mount whose superblock is dev, in any table.
  std::optional<MountEntry> accountByDev(dev_t dev) {
    std::lock_guard lock(mu_);
    auto look = [&](const table& t) -> std::optional<MountEntry> {
      auto it = t.accountDevs.find(dev);
      if (it == t.accountDevs.end()) return std::nullopt;
      return t.byId.at(it->second);
    };
    if (auto m = look(*own().now())) return m;
    for (auto& s : others_) {
      if (auto m = look(*s->now())) return m;
    }
    return std::nullopt;
  }

  void note(int procDir) {
    const ino_t ns = nsOf(procDir);
    std::lock_guard lock(mu_);
    if (ns == 0 || ns == own().ns()) return;
    for (const auto& s : others_) {
      if (s->ns() == ns) return;
    }
    int fd = ::openat(procDir, "mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = ::openat(procDir, "../mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (others_.size() >= kMostNamespaces) others_.pop_front();
    others_.push_back(std::make_unique<source>(fd, ns));
  }

 private:
  // The table of the mount namespace the process is in now, opened anew
  // when that is another than the one it was opened in (a child that
  // unshared its mounts after a fork keeps its parent's open table).
  // Under mu_.
  source& own() {
    struct stat st {};
    const ino_t ns = ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
    if (!own_ || own_->ns() != ns) own_ = std::make_unique<source>(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC), ns);
    return *own_;
  }

  static std::optional<MountEntry> find(const table& t, uint64_t id) {
    auto it = t.byId.find(id);
    if (it == t.byId.end()) return std::nullopt;
    return it->second;
  }

  // Namespaces entered through links of /proc, held at most.
  static constexpr size_t kMostNamespaces = 8;
  std::mutex mu_;
  std::unique_ptr<source> own_;
  std::deque<std::unique_ptr<source>> others_;
};

registry& theRegistry() {
  // Never destroyed: asked from threads that may outlive static destruction.
  static registry* r = new registry;
  return *r;
}

AccountMount accountOf(const MountEntry& m) {
  return AccountMount{.Point = m.Point, .Type = m.Type, .Uid = m.Account, .MountId = m.Id, .Dev = m.Dev};
}

std::atomic<bool> noOpenat2{false};

thread_local std::optional<AccountMount> lastRefused;

int closeWith(int fd, int err) {
  ::close(fd);
  errno = err;
  return -1;
}

// The mount id (0 when the kernel does not tell) and device of fd, asking
// nothing of its file system.
bool mountOf(int fd, uint64_t& id, dev_t& dev) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC | AT_SYMLINK_NOFOLLOW, 0, &sx) != 0) return false;
  id = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return true;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::string AccountMount::Why() const {
  if (Unplaced) {
    return fmt::format("'{}' lies on a mount (id {}) that is in no mount table quorvand reads, so it cannot tell "
                       "whose server answers there; it does not enter it, and nothing there is read",
                       Point, MountId);
  }
  return fmt::format("'{}' is a {} file system that uid {} mounted: quorvand does not enter it, since a request its "
                     "server never answers holds the thread that sent it for good; nothing there is read",
                     Point, Type, Uid);
}

std::vector<MountEntry> ParseMounts(const std::string& mountinfo) {
  std::vector<MountEntry> out;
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
    MountEntry m;
    const size_t colon = f[2].find(':');
    unsigned major = 0, minor = 0;
    if (!whole(f[0], m.Id) || colon == std::string_view::npos || !whole(f[2].substr(0, colon), major) ||
        !whole(f[2].substr(colon + 1), minor)) {
      continue;
    }
    m.Dev = makedev(major, minor);
    m.Point = unescape(f[4]);
    m.Type = std::string(f[dash + 1]);
    if (isFuse(m.Type)) {
      uid_t uid = 0;
      if (const auto user = option(f[dash + 3], "user_id"); user && whole(*user, uid)) m.Account = uid;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<AccountMount> ParseAccountMounts(const std::string& mountinfo) {
  std::vector<AccountMount> out;
  for (const auto& m : ParseMounts(mountinfo)) {
    if (m.Account != 0) out.push_back(accountOf(m));
  }
  return out;
}

std::optional<AccountMount> AccountMountOf(int fd) {
  uint64_t id = 0;
  dev_t dev = 0;
  if (!mountOf(fd, id, dev)) return AccountMount{.Point = "?", .Type = "", .Uid = 0, .MountId = 0, .Dev = 0, .Unplaced = true};
  if (id == 0) {
    if (auto m = theRegistry().accountByDev(dev)) return accountOf(*m);
    return std::nullopt;
  }
  if (auto m = theRegistry().byId(id)) {
    if (m->Account != 0) return accountOf(*m);
    return std::nullopt;
  }
  // A mount of a namespace whose table is not read: a superblock an
  // account mounted here as well is known by its device all the same.
  if (auto m = theRegistry().accountByDev(dev)) return accountOf(*m);
  std::array<char, 4096> buf{};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size() - 1);
  return AccountMount{.Point = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("?"),
                      .Type = "",
                      .Uid = 0,
                      .MountId = id,
                      .Dev = dev,
                      .Unplaced = true};
}

int OpenElement(int dirFd, const std::string& name, uint64_t flags, uint64_t resolve,
                std::optional<AccountMount>* refused, uint64_t mode) {
  flags |= O_CLOEXEC;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = flags;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve | RESOLVE_NO_XDEV;
    int fd;
    int tries = 0;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof(how)));
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 64)));
    if (fd >= 0) return fd;
    if (errno == ENOSYS) {
      noOpenat2.store(true, std::memory_order_relaxed);
    } else if (errno != EXDEV) {
      return -1;
    }
  }
  // A mount point (or, without openat2, any name): a handle first, which
  // asks nothing of the file system behind it, and that handle placed.
  int handle;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = resolve;
    do {
      handle = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof(how)));
    } while (handle < 0 && errno == EINTR);
  } else {
    do {
      handle = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
  }
  if (handle < 0) {
    // Without openat2, a name to make is made where it is missing.
    if (errno == ENOENT && (flags & O_CREAT) != 0 && noOpenat2.load(std::memory_order_relaxed)) {
      int fd;
      do {
        fd = ::openat(dirFd, name.c_str(), static_cast<int>(flags), static_cast<mode_t>(mode));
      } while (fd < 0 && errno == EINTR);
      return fd;
    }
    return -1;
  }
  if (auto m = AccountMountOf(handle)) {
    lastRefused = *m;
    if (refused != nullptr) *refused = std::move(*m);
    return closeWith(handle, EREMOTE);
  }
  if ((flags & O_PATH) != 0) {
    if ((flags & O_DIRECTORY) != 0) {
      struct stat st {};
      if (::fstat(handle, &st) != 0) return closeWith(handle, errno);
      if (!S_ISDIR(st.st_mode)) return closeWith(handle, ENOTDIR);
    }
    return handle;
  }
  struct stat st {};
  if (::fstat(handle, &st) != 0) return closeWith(handle, errno);
  if (S_ISLNK(st.st_mode) && (flags & O_NOFOLLOW) != 0) return closeWith(handle, ELOOP);
  // Opened as asked through the handle: the very file placed, whatever the
  // name holds by now.
  const std::string self = "/proc/self/fd/" + std::to_string(handle);
  int fd;
  do {
    fd = ::open(self.c_str(), static_cast<int>(flags & ~static_cast<uint64_t>(O_NOFOLLOW | O_CREAT | O_EXCL)));
  } while (fd < 0 && errno == EINTR);
  const int err = errno;
  ::close(handle);
  errno = err;
  return fd;
}

int StatElement(int dirFd, const std::string& name, struct stat& st, std::optional<AccountMount>* refused) {
  const int fd = OpenElement(dirFd, name, O_PATH | O_NOFOLLOW, 0, refused);
  if (fd < 0) return errno;
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : err;
}

std::optional<AccountMount> LastRefusedMount() { return lastRefused; }

void NoteMountNamespace(int procDir) { theRegistry().note(procDir); }

}  // namespace quorvand::core::confined
