#include "core/confined/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "core/confined/mounts.h"
#include "core/syserr.h"

namespace quorvand::core::confined {

namespace {

// More links than this on one way is a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;
// Opens retried on EAGAIN at most this many times.
constexpr int kMaxRetries = 64;

std::atomic<bool> noOpenat2{false};

// Whether an open with these flags opens the file itself: neither a mere
// handle (O_PATH) nor a directory. Only such an open can meet a FIFO that
// blocks it or a terminal that would become the caller's.
bool opensFile(uint64_t flags) { return (flags & (O_PATH | O_DIRECTORY)) == 0; }


void pushFront(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char ch : path) {
    if (ch != '/') {
      part += ch;
    } else if (!part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
}

// Whether nothing but "." elements remain: the element just taken is the
// last one.
bool lastElement(const std::deque<std::string>& todo) {
  for (const auto& c : todo) {
    if (c != ".") return false;
  }
  return true;
}

// The directories walked so far beneath the root, owned, with their names.
struct Walk {
  std::vector<int> fds;
  std::vector<std::string> names;
  // The last element, when it does not exist (a name to create).
  std::string missing;

  Walk() = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    for (int fd : fds) ::close(fd);
  }
  int dir(int rootFd) const { return fds.empty() ? rootFd : fds.back(); }
  void pop() {
    ::close(fds.back());
    fds.pop_back();
    names.pop_back();
  }
};

// Walks rel beneath rootFd as described at OpenByComponents. followLast
// resolves a link in the last element too. On success w holds an O_PATH
// descriptor for every element of the resolved way, or, when only the last
// element is missing and allowMissing is set, its name in w.missing. 0 or
// the errno.
int walkBeneath(int rootFd, const std::string& rel, bool followLinks, bool followLast, bool allowMissing, Walk& w) {
  std::deque<std::string> todo;
  pushFront(todo, rel);
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (w.fds.empty()) return EXDEV;
      w.pop();
      continue;
    }
    const bool last = lastElement(todo);
    // An account's mount is never looked at (mounts.h): EREMOTE.
    int fd = OpenElement(w.dir(rootFd), c, O_PATH | O_NOFOLLOW, 0, nullptr);
    if (fd < 0) {
      if (errno == ENOENT && last && allowMissing) {
        w.missing = std::move(c);
        return 0;
      }
      return errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (!followLinks || ++links > kMaxLinks) {
        ::close(fd);
        return ELOOP;
      }
      std::array<char, 4096> buf{};
      const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
      const int err = errno;
      ::close(fd);
      if (n < 0) return err;
      if (static_cast<size_t>(n) >= buf.size()) return ENAMETOOLONG;
      const std::string_view target(buf.data(), static_cast<size_t>(n));
      if (target.empty()) return ENOENT;
      // An absolute link names a path of whoever wrote it, not one beneath
      // this root.
      if (target.front() == '/') return EXDEV;
      pushFront(todo, target);
      continue;
    }
    if (!last && !S_ISDIR(st.st_mode)) {
      ::close(fd);
      return ENOTDIR;
    }
    w.fds.push_back(fd);
    w.names.push_back(std::move(c));
  }
  return 0;
}

}  // namespace

uint64_t SafeOpenFlags(uint64_t flags) {
  flags |= O_CLOEXEC;
  if (opensFile(flags)) flags |= O_NOCTTY | O_NONBLOCK;
  return flags;
}

int SettleOpened(int fd, uint64_t asked) {
  if (fd < 0 || !opensFile(asked) || (asked & O_NONBLOCK) != 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int OpenByComponents(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode, Links links) {
  const bool followLast = (flags & O_NOFOLLOW) == 0;
  Walk w;
  const int err = walkBeneath(rootFd, rel, links == Links::kBeneath, followLast, (flags & O_CREAT) != 0, w);
  if (err != 0) {
    errno = err;
    return -1;
  }
  // The name to open and the directory it is opened from.
  const char* name = ".";
  int parent = w.dir(rootFd);
  if (!w.missing.empty()) {
    name = w.missing.c_str();
  } else if (!w.names.empty()) {
    name = w.names.back().c_str();
    parent = w.fds.size() > 1 ? w.fds[w.fds.size() - 2] : rootFd;
  }
  const bool top = std::string_view(name) == ".";
  // The element was no link a moment ago; O_NOFOLLOW keeps a link put in its
  // place since from being followed.
  const int oflags = static_cast<int>(SafeOpenFlags(flags) | (top ? 0 : O_NOFOLLOW));
  int fd;
  if (top) {
    do {
      fd = ::openat(parent, name, oflags, static_cast<mode_t>((flags & (O_CREAT | O_TMPFILE)) ? mode : 0));
    } while (fd < 0 && errno == EINTR);
  } else {
    // Never into an account's mount, whatever the name holds by now.
    fd = OpenElement(parent, name, static_cast<uint64_t>(oflags), 0, nullptr, mode);
  }
  return SettleOpened(fd, flags);
}

Result<Reached> Judge(int fd, const struct stat* looked) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("fstat", "/proc/self/fd/" + std::to_string(fd), errno));
  if (looked != nullptr && (st.st_dev != looked->st_dev || st.st_ino != looked->st_ino)) return Reached::kOtherFile;
  if (!S_ISREG(st.st_mode)) return Reached::kNotRegular;
  if (PseudoFileSystem(fd)) return Reached::kPseudo;
  return Reached::kFile;
}

std::optional<std::string_view> PseudoFileSystem(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return std::nullopt;
  // Not every one of these has a name in linux/magic.h.
  constexpr struct {
    unsigned long magic;
    std::string_view name;
  } kPseudo[] = {
      {0x9fa0, "proc"},          {0x62656572, "sysfs"},    {0x27e0eb, "cgroup"},     {0x63677270, "cgroup2"},
      {0x64626720, "debugfs"},   {0x74726163, "tracefs"},  {0x73636673, "securityfs"}, {0x62656570, "configfs"},
      {0xcafe4a11, "bpf"},       {0x1cd1, "devpts"},
  };
  for (const auto& p : kPseudo) {
    if (static_cast<unsigned long>(sf.f_type) == p.magic) return p.name;
  }
  return std::nullopt;
}

Result<std::string> ResolveBeneath(int rootFd, const std::string& rel) {
  Walk w;
  if (const int err = walkBeneath(rootFd, rel, true, true, false, w); err != 0) return Fail(SysError("resolve", rel, err));
  if (w.names.empty()) return std::string(".");
  std::string out;
  for (const auto& n : w.names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

int OpenBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode, Links links) {
  if (noOpenat2.load(std::memory_order_relaxed)) return OpenByComponents(rootFd, rel, flags, mode, links);
  struct open_how how {};
  how.flags = SafeOpenFlags(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kRefuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  // The kernel crosses no mount on the way (it would look into an
  // account's without a word, were it mounted a moment ago): a way that
  // crosses one, or leads out (EXDEV alike), is walked one element at a
  // time, each mount placed before it is looked at.
  how.resolve |= RESOLVE_NO_XDEV;
  // EAGAIN is the kernel's "a rename raced the look-up, try again", but
  // also a non-blocking open of a file under a lease that another holds:
  // tried a bounded number of times, so the owner of such a file cannot
  // keep the caller here.
  int fd;
  int tries = 0;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof(how)));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < kMaxRetries)));
  if (fd < 0 && errno == ENOSYS) {
    noOpenat2.store(true, std::memory_order_relaxed);
    return OpenByComponents(rootFd, rel, flags, mode, links);
  }
  if (fd < 0 && errno == EXDEV) return OpenByComponents(rootFd, rel, flags, mode, links);
  return SettleOpened(fd, flags);
}

Result<struct stat> LstatBeneath(int rootFd, const std::string& rel, Links links) {
  int fd = OpenBeneath(rootFd, rel, O_PATH | O_NOFOLLOW, 0, links);
  if (fd < 0) return Fail(SysError("lstat", rel, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("lstat", rel, err));
  return st;
}

Result<std::string> ReadLink(int dirFd, const std::string& name) {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(SysError("readlink", name, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(SysError("readlink", name, ENAMETOOLONG));
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<Link> FirstLink(int rootFd, const std::string& rel) {
  std::deque<std::string> todo;
  pushFront(todo, rel);
  Walk w;
  std::string way;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "." || c == "..") return std::nullopt;
    const int dir = w.dir(rootFd);
    struct stat st {};
    if (StatElement(dir, c, st, nullptr) != 0) return std::nullopt;
    way = way.empty() ? c : way + "/" + c;
    if (S_ISLNK(st.st_mode)) {
      auto text = ReadLink(dir, c);
      return Link{.Path = way, .Target = text ? *text : std::string()};
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    const int fd = OpenElement(dir, c, O_PATH | O_NOFOLLOW | O_DIRECTORY, 0, nullptr);
    if (fd < 0) return std::nullopt;
    w.fds.push_back(fd);
    w.names.push_back(std::move(c));
  }
  return std::nullopt;
}

std::pair<std::string, std::string> SplitBeneath(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {slash == 0 ? "." : rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace quorvand::core::confined
