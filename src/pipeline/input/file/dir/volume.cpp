#include "pipeline/input/file/dir/volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/confined/confined.h"
#include "core/confined/link_owners.h"
#include "core/confined/mounts.h"
#include "core/syserr.h"
#include "pipeline/input/file/dir/errors.h"
#include "pipeline/input/file/dir/selection.h"
#include "pipeline/input/file/file.h"

namespace quorvand::pipeline::input::file::dir {

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(100);
constexpr std::string_view kEscapes = "path escapes from parent";

core::Error accountMount(const core::confined::AccountMount& m) {
  return core::Error::Wrap(fmt::format("{}: {}", errAccountMount.Message(), m.Why()), errAccountMount);
}

// A refusal of the root handle reads like the one other platforms give, so
// that isLinkRefused recognises it by its text as well as by its errno.
core::Error resolveError(std::string_view op, const std::string& path, int err) {
  if (err == EREMOTE) {
    // The mount the walk met, as it met it (never looked for by path).
    if (auto m = core::confined::LastRefusedMount()) return accountMount(*m);
    return core::Error::Wrap(fmt::format("{}: a file system an account mounted lies on the way to '{}', and it is not "
                                         "entered",
                                         errAccountMount.Message(), path),
                             errAccountMount);
  }
  if (err == EXDEV) {
    return core::Error::WithDetail(fmt::format("{} {}: {}", op, path, kEscapes), std::error_code(err, std::generic_category()));
  }
  return core::SysError(op, path, err);
}

int openBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode = 0) {
  return core::confined::OpenBeneath(rootFd, rel, flags, mode);
}

// The status of rel beneath the root, not following a final link.
core::Result<struct stat> lstatBeneath(int rootFd, const std::string& rel, const std::string& full) {
  int fd = openBeneath(rootFd, rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(resolveError("lstat", full, errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(core::SysError("lstat", full, err));
  return st;
}

EntryType typeOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryType::kRegular;
  if (S_ISDIR(m)) return EntryType::kDirectory;
  if (S_ISLNK(m)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// The entries of the directory open as fd (taken over and closed), sorted
// by name, with their types not following links. Entries read before an
// error are returned with it.
struct Listing {
  std::vector<DirEntry> entries;
  std::optional<core::Error> err;
};

Listing listDir(int fd, const std::string& path) {
  Listing out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    out.err = core::SysError("readdirent", path, errno);
    ::close(fd);
    return out;
  }
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = core::SysError("readdirent", path, errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), EntryType::kOther};
    switch (e->d_type) {
      case DT_REG: entry.type = EntryType::kRegular; break;
      case DT_DIR: entry.type = EntryType::kDirectory; break;
      case DT_LNK: entry.type = EntryType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        std::optional<core::confined::AccountMount> mount;
        const int err = core::confined::StatElement(::dirfd(d), e->d_name, st, &mount);
        if (err == EREMOTE && mount) {
          // Not looked at: its descent is refused, with a word.
          entry.type = EntryType::kDirectory;
        } else if (err == 0) {
          entry.type = typeOfMode(st.st_mode);
        } else {
          continue;  // gone since it was listed
        }
        break;
      }
      default: break;
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.entries.begin(), out.entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The depth-first walk shared by both volumes. openDir opens a directory
// (by its full path) for listing.
using OpenDir = std::function<core::Result<int>(const std::string& path)>;
// Told when the walk is done with a directory openDir opened.
using LeaveDir = std::function<void(const std::string& path)>;
// Told what a directory openDir opened holds, before its entries are visited.
using Listed = std::function<void(const std::string& path, const std::vector<DirEntry>& entries)>;

// Returns an error to stop everything; a skip answer for a directory only
// skips it.
core::Result<WalkAction> walkDir(const std::string& path, const DirEntry& entry, const Visitor& visit,
                                 const OpenDir& openDir, const LeaveDir& leave, const Listed& listed) {
  auto r = visit(path, &entry, std::nullopt);
  if (!r) return r;
  if (!entry.IsDir() || *r == WalkAction::kSkipDir) return WalkAction::kContinue;
  Listing listing;
  auto fd = openDir(path);
  if (!fd) {
    listing.err = fd.error();
  } else {
    listing = listDir(*fd, path);
    if (listed) listed(path, listing.entries);
  }
  auto done = [&]() -> core::Result<WalkAction> {
    if (listing.err) {
      auto again = visit(path, &entry, listing.err);
      if (!again) return again;
      if (*again == WalkAction::kSkipDir) return WalkAction::kContinue;
    }
    for (const auto& child : listing.entries) {
      auto c = walkDir(join(path, child.name), child, visit, openDir, leave, listed);
      if (!c) return c;
    }
    return WalkAction::kContinue;
  }();
  if (fd && leave) leave(path);
  return done;
}

core::Result<void> walkRoot(const std::string& root, std::optional<struct stat> top, std::optional<core::Error> topErr,
                            const Visitor& visit, const OpenDir& openDir, const LeaveDir& leave = {},
                            const Listed& listed = {}) {
  if (topErr) {
    auto r = visit(root, nullptr, topErr);
    if (!r) return std::unexpected(r.error());
    return core::Ok();
  }
  DirEntry entry{detail::CleanPath(root), typeOfMode(top->st_mode)};
  auto r = walkDir(root, entry, visit, openDir, leave, listed);
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

// The one-level listing: a listing error goes to the caller as is; a skip
// answer means nothing here.
core::Result<void> walkOne(const std::string& root, core::Result<int> fd, const Visitor& visit,
                           const Listed& listed = {}) {
  if (!fd) return std::unexpected(fd.error());
  Listing listing = listDir(*fd, root);
  if (listing.err) return std::unexpected(*listing.err);
  if (listed) listed(root, listing.entries);
  for (const auto& e : listing.entries) {
    auto r = visit(join(root, e.name), &e, std::nullopt);
    if (!r) return std::unexpected(r.error());
  }
  return core::Ok();
}

// Takes over fd, opened through core::confined (never blocking, never a
// controlling terminal): keeps it when it is the regular file looked at
// (when given), and closes it unread otherwise. A name checked as a regular
// file may be swapped for a FIFO, a terminal or another file before the
// open; only the descriptor tells what the open reached. A file of a kernel
// pseudo file system is closed unread too: actedAs names the account whose
// link led there, if one did.
core::Result<int> keepLooked(int fd, const std::string& path, const struct stat* looked,
                             std::optional<uid_t> actedAs = std::nullopt) {
  auto reached = core::confined::Judge(fd, looked);
  std::string_view pseudo;
  if (reached && *reached == core::confined::Reached::kPseudo) pseudo = core::confined::PseudoFileSystem(fd).value_or("?");
  if (!reached || *reached != core::confined::Reached::kFile) ::close(fd);
  if (!reached) return std::unexpected(reached.error());
  switch (*reached) {
    case core::confined::Reached::kFile:
      return fd;
    case core::confined::Reached::kNotRegular:
      return std::unexpected(core::Error::Wrap(fmt::format("{}: {}", errNotRegular.Message(), path), errNotRegular));
    case core::confined::Reached::kPseudo:
      return std::unexpected(core::Error::Wrap(
          actedAs ? fmt::format("{} is a file of {}, reached through a link of uid {}: its size does not tell what it "
                                "holds, so it cannot be tailed, and it was closed unread",
                                path, pseudo, *actedAs)
                  : fmt::format("{} is a file of {}, a kernel pseudo file system: its size does not tell what it "
                                "holds, so it cannot be tailed; it is not read",
                                path, pseudo),
          errPseudoFile));
    case core::confined::Reached::kOtherFile:
      break;
  }
  return std::unexpected(core::Error::Wrap(fmt::format("{}: {}", errNotLookedAt.Message(), path), errNotLookedAt));
}

// A refusal of a link by its owner, told with who made the link and what it
// reached.
core::Error linkNotOwned(const std::string& name, const core::confined::LinkRefusal& l) {
  if (l.Mount) return core::Error::Wrap(fmt::format("{}: {}", errAccountMount.Message(), l.Why), errAccountMount);
  if (l.NoAnswer || l.NoActor) {
    // Not the link's fault: what its account may reach is not judged yet.
    const core::Error& kind = l.NoAnswer ? errNoAnswer : errNoActor;
    std::string link = l.Link == name || l.Link.empty() ? std::string("the link") : fmt::format("the link '{}' on its way", l.Link);
    return core::Error::Wrap(fmt::format("{}: {} -> '{}' (uid {}): {}", kind.Message(), link, l.Text, l.LinkOwner, l.Why),
                             kind);
  }
  if (l.HardLink) {
    return core::Error::Wrap(fmt::format("dir: hard link not read: {}", l.Why), errLinkNotOwned);
  }
  std::string link = l.Link == name || l.Link.empty() ? std::string("the link") : fmt::format("the link '{}' on its way", l.Link);
  return core::Error::Wrap(
      fmt::format("{}: {} -> '{}' (uid {}) {}", errLinkNotOwned.Message(), link, l.Text, l.LinkOwner, l.Why),
      errLinkNotOwned);
}

// The host volume. Its walk holds a descriptor of every directory it is in
// and looks each name up beneath the descriptor of the directory that
// listed it, descending into real directories only: a directory swapped for
// a link while the walk runs is not entered, and a name is never looked up
// again by its full path. Links met at the end of a name are followed by
// OpenAsLinkOwners: root's as the kernel would, another account's only as
// far as that account could go itself and only to that account's own file. Names outside a walk are looked up
// from the root's descriptor, with no link in their directories.
class hostVolume final : public volume {
 public:
  explicit hostVolume(std::string root) : root_(std::move(root)) {}
  ~hostVolume() override {
    for (auto& d : dirs_) ::close(d.fd);
  }

  core::Result<void> close() override { return core::Ok(); }

  core::Result<core::filelock::Lock> lock(const std::string& path) override {
    auto at = parentOf(path);
    if (!at) return std::unexpected(at.error());
    {
      // The lock's name never leads onto an account's mount.
      struct stat st {};
      std::optional<core::confined::AccountMount> m;
      if (core::confined::StatElement(at->dirFd(), at->name + std::string(kLockSuffix), st, &m) == EREMOTE && m) {
        return std::unexpected(accountMount(*m));
      }
    }
    auto dir = core::filelock::BeneathDir(at->dirFd());
    if (!dir) return std::unexpected(core::SysError("dup", path, errno));
    return core::filelock::TryLockFileIn(dir, at->name + std::string(kLockSuffix), kLockWait);
  }

  core::Result<struct stat> lstat(const std::string& path) override {
    auto at = parentOf(path);
    if (!at) return std::unexpected(at.error());
    struct stat st {};
    std::optional<core::confined::AccountMount> m;
    if (const int err = core::confined::StatElement(at->dirFd(), at->name, st, &m); err != 0) {
      if (m) return std::unexpected(accountMount(*m));
      return std::unexpected(core::SysError("lstat", path, err));
    }
    return st;
  }

  core::Result<int> open(const std::string& path, const struct stat* looked) override {
    std::optional<uid_t> actedAs;
    auto fd = openOwned(path, O_RDONLY, "open", &actedAs);
    if (!fd) return fd;
    return keepLooked(*fd, path, looked, actedAs);
  }

  core::Result<struct stat> stat(const std::string& path) override {
    if (auto judged = judgedLink(path)) return std::move(*judged);
    auto fd = openOwned(path, O_PATH, "stat");
    return statOf(fd, path);
  }

  void pick(std::function<bool(const std::string& path)> wanted) override { wanted_ = std::move(wanted); }

  core::Result<std::string> resolve(const std::string& path) override {
    auto fd = openOwned(path, O_PATH, "resolve");
    if (!fd) return std::unexpected(fd.error());
    std::array<char, 4096> buf{};
    const std::string proc = "/proc/self/fd/" + std::to_string(*fd);
    const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size() - 1);
    const int err = errno;
    ::close(*fd);
    if (n <= 0) return std::unexpected(core::SysError("resolve", path, err));
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  core::Result<void> walk(bool recursive, const Visitor& visit) override {
    // The root is looked for anew at every walk, by the rule every name
    // follows: the operator's links are followed, an account's only as
    // that account could.
    auto opened = openTop();
    if (!opened) {
      if (!recursive) return std::unexpected(opened.error());
      return walkRoot(root_, std::nullopt, opened.error(), visit, {});
    }
    const int top = *opened;
    dirs_.push_back({root_, top});
    struct stat st {};
    core::Result<void> r;
    OpenDir below = [this](const std::string& path) -> core::Result<int> {
      // Entered from the directory that listed it, never through a link.
      auto at = parentOf(path);
      if (!at) return std::unexpected(at.error());
      std::optional<core::confined::AccountMount> m;
      int fd = core::confined::OpenElement(at->dirFd(), at->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &m);
      if (fd < 0 && m) return std::unexpected(accountMount(*m));
      if (fd < 0) return std::unexpected(core::SysError("open", path, errno));
      int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (keep < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(core::SysError("dup", path, err));
      }
      dirs_.push_back({path, keep});
      return fd;
    };
    LeaveDir leave = [this](const std::string& path) {
      if (!dirs_.empty() && dirs_.back().path == path && dirs_.size() > 1) {
        ::close(dirs_.back().fd);
        dirs_.pop_back();
      }

    };
    Listed listed = [this](const std::string& path, const std::vector<DirEntry>& entries) { noteLinks(path, entries); };
    if (!recursive) {
      int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
      r = walkOne(root_, fd < 0 ? core::Result<int>(std::unexpected(core::SysError("dup", root_, errno))) : fd, visit,
                  listed);
    } else if (::fstat(top, &st) != 0) {
      r = walkRoot(root_, std::nullopt, core::SysError("stat", root_, errno), visit, below, leave, listed);
    } else {
      OpenDir first = [&](const std::string& path) -> core::Result<int> {
        if (path != root_) return below(path);
        int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(core::SysError("dup", root_, errno));
        return fd;
      };
      r = walkRoot(root_, st, std::nullopt, visit, first, leave, listed);
    }
    for (auto& d : dirs_) ::close(d.fd);
    dirs_.clear();
    return r;
  }

 private:
  struct heldDir {
    std::string path;
    int fd;
    // The links the listing of the folder held that the walk wants (sorted
    // by name); those from nextLink on are not judged yet, the ones judged
    // and not yet asked for are in judged.
    std::vector<std::string> links = {};
    size_t nextLink = 0;
    std::unordered_map<std::string, core::Result<struct stat>> judged = {};
  };

  // Links judged at once, at most: what they hold is kept until asked for.
  static constexpr size_t kLinksAtOnce = 256;

  static core::Result<struct stat> statOf(core::Result<int> fd, const std::string& path) {
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    const int rc = ::fstat(*fd, &st);
    const int err = errno;
    ::close(*fd);
    if (rc != 0) return std::unexpected(core::SysError("stat", path, err));
    return st;
  }

  static core::Result<int> answerOf(core::confined::Followed& o, const std::string& name, const std::string& path,
                                    std::string_view op) {
    if (o.Refused) return std::unexpected(linkNotOwned(name, *o.Refused));
    if (o.Fd < 0) return std::unexpected(core::SysError(op, path, o.Errno));
    return std::exchange(o.Fd, -1);
  }

  void noteLinks(const std::string& path, const std::vector<DirEntry>& entries) {
    if (dirs_.empty() || dirs_.back().path != path) return;
    heldDir& d = dirs_.back();
    d.links.clear();
    d.judged.clear();
    d.nextLink = 0;
    for (const auto& e : entries) {
      if (e.type == EntryType::kSymlink && (!wanted_ || wanted_(join(path, e.name)))) d.links.push_back(e.name);
    }
  }

  // The status of path when it is a link of the folder the walk is in: the
  // links from it on are judged together (one call on the actor for those
  // of one account), and each answer is handed out once.
  std::optional<core::Result<struct stat>> judgedLink(const std::string& path) {
    const std::string clean = detail::CleanPath(path);
    const std::string parent = detail::DirOf(clean);
    const std::string name = clean.substr(clean.rfind('/') + 1);
    heldDir* d = nullptr;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (detail::CleanPath(it->path) == parent) {
        d = &*it;
        break;
      }
    }
    if (d == nullptr || d->links.empty()) return std::nullopt;
    if (auto it = d->judged.find(name); it != d->judged.end()) {
      auto out = std::move(it->second);
      d->judged.erase(it);
      return out;
    }
    auto at = std::lower_bound(d->links.begin() + static_cast<std::ptrdiff_t>(d->nextLink), d->links.end(), name);
    if (at == d->links.end() || *at != name) return std::nullopt;
    const auto end = d->links.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(d->links.size(), static_cast<size_t>(at - d->links.begin()) + kLinksAtOnce));
    std::vector<std::string> names(at, end);
    d->nextLink = static_cast<size_t>(end - d->links.begin());
    auto answers = core::confined::OpenAllAsLinkOwners(d->fd, names, O_PATH);
    d->judged.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string full = join(d->path, names[i]);
      d->judged.insert_or_assign(names[i], statOf(answerOf(answers[i], names[i], full, "stat"), full));
    }
    auto it = d->judged.find(name);
    auto out = std::move(it->second);
    d->judged.erase(it);
    return out;
  }
  // A name and the directory it is looked up in: one of the walk's, or one
  // opened for this look-up alone (owned, closed with the answer).
  struct place {
    int borrowed = -1;
    int owned = -1;
    std::string name;
    place() = default;
    place(const place&) = delete;
    place(place&& o) noexcept : borrowed(o.borrowed), owned(std::exchange(o.owned, -1)), name(std::move(o.name)) {}
    ~place() {
      if (owned >= 0) ::close(owned);
    }
    int dirFd() const { return owned >= 0 ? owned : borrowed; }
  };

  // The root, opened from "/" one element at a time (OpenRoot).
  core::Result<int> openTop() const { return OpenRoot(root_, O_RDONLY | O_DIRECTORY); }

  // The directory path lies in and its last element. The root itself is
  // "" in its own descriptor (AT_EMPTY_PATH, or "." for an open).
  core::Result<place> parentOf(const std::string& path) {
    const std::string clean = detail::CleanPath(path);
    place p;
    if (clean == detail::CleanPath(root_)) {
      for (const auto& d : dirs_) {
        if (d.path == root_) {
          p.borrowed = d.fd;
          p.name = ".";
          return p;
        }
      }
      auto fd = openTop();
      if (!fd) return std::unexpected(fd.error());
      p.owned = *fd;
      p.name = ".";
      return p;
    }
    const std::string parent = detail::DirOf(clean);
    p.name = clean.substr(clean.rfind('/') + 1);
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (detail::CleanPath(it->path) == parent) {
        p.borrowed = it->fd;
        return p;
      }
    }
    // Outside a walk: from the root, through real directories only.
    auto rel = RelPath(root_, parent);
    if (!rel) return std::unexpected(rel.error());
    if (LeavesBase(*rel)) {
      return std::unexpected(core::Error::Wrap(fmt::format("open {}: {}", path, errOutsideRoot.Message()), errOutsideRoot));
    }
    auto opened = openTop();
    if (!opened) return std::unexpected(opened.error());
    const int top = *opened;
    int fd = *rel == "." ? top
                         : core::confined::OpenBeneath(top, *rel, O_PATH | O_DIRECTORY, 0, core::confined::Links::kRefuse);
    const int err = errno;
    if (fd != top) ::close(top);
    if (fd < 0) return std::unexpected(resolveError("open", path, err));
    p.owned = fd;
    return p;
  }

  core::Result<int> openOwned(const std::string& path, uint64_t flags, std::string_view op,
                              std::optional<uid_t>* actedAs = nullptr) {
    auto at = parentOf(path);
    if (!at) return std::unexpected(at.error());
    auto o = core::confined::OpenAsLinkOwners(at->dirFd(), at->name, flags);
    if (actedAs != nullptr) *actedAs = o.ActedAs;
    return answerOf(o, at->name, path, op);
  }

  std::string root_;
  std::function<bool(const std::string& path)> wanted_;
  // The directories the running walk is in, the root first.
  std::vector<heldDir> dirs_;
};

class confinedVolume final : public volume {
 public:
  explicit confinedVolume(std::string root) : root_(std::move(root)) {}
  ~confinedVolume() override { (void)close(); }

  core::Result<void> close() override {
    locks_.reset();
    if (r_ < 0) return core::Ok();
    const int fd = r_;
    r_ = -1;
    if (::close(fd) != 0) return std::unexpected(core::SysError("close", root_, errno));
    return core::Ok();
  }

  core::Result<core::filelock::Lock> lock(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    if (!locks_) {
      locks_ = core::filelock::BeneathDir(r_);
      if (!locks_) return std::unexpected(core::SysError("dup", root_, errno));
    }
    return core::filelock::TryLockFileIn(locks_, *rel + std::string(kLockSuffix), kLockWait);
  }

  core::Result<struct stat> lstat(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    return lstatBeneath(r_, *rel, path);
  }

  core::Result<int> open(const std::string& path, const struct stat* looked) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    int fd = openBeneath(r_, *rel, O_RDONLY);
    if (fd < 0) return std::unexpected(resolveError("openat", path, errno));
    return keepLooked(fd, path, looked);
  }

  core::Result<struct stat> stat(const std::string& path) override { return lstat(path); }

  core::Result<std::string> resolve(const std::string& path) override {
    auto rel = this->rel(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto o = openRoot(); !o) return std::unexpected(o.error());
    auto way = core::confined::ResolveBeneath(r_, *rel);
    if (!way) return std::unexpected(resolveError("resolve", path, core::ErrnoOf(way.error())));
    if (*way == ".") return root_;
    return join(root_, *way);
  }

  core::Result<void> walk(bool recursive, const Visitor& visit) override {
    // The root looked for anew at every walk: a folder on its way swapped
    // for an account's link since the last is met now. A root that is no
    // longer there is walked through the handle held (a removed folder
    // lists nothing, so its files are found gone).
    if (auto fresh = OpenRoot(root_, O_PATH | O_DIRECTORY); fresh) {
      struct stat was {}, now {};
      if (r_ >= 0 && ::fstat(r_, &was) == 0 && ::fstat(*fresh, &now) == 0 && was.st_dev == now.st_dev &&
          was.st_ino == now.st_ino) {
        ::close(*fresh);
      } else {
        (void)close();
        r_ = *fresh;
      }
    } else if (core::Is(fresh.error(), errLinkNotOwned) || r_ < 0) {
      (void)close();
      return std::unexpected(fresh.error());
    }
    OpenDir openDir = [this](const std::string& path) -> core::Result<int> {
      auto rel = this->rel(path);
      if (!rel) return std::unexpected(rel.error());
      int fd = openBeneath(r_, *rel, O_RDONLY | O_DIRECTORY);
      if (fd < 0) return std::unexpected(resolveError("openat", path, errno));
      return fd;
    };
    if (!recursive) return walkOne(root_, openDir(root_), visit);
    struct stat top {};
    if (::fstat(r_, &top) != 0) return walkRoot(root_, std::nullopt, core::SysError("stat", root_, errno), visit, openDir);
    return walkRoot(root_, top, std::nullopt, visit, openDir);
  }

 private:
  core::Result<void> openRoot() {
    if (r_ >= 0) return core::Ok();
    auto fd = OpenRoot(root_, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    r_ = *fd;
    return core::Ok();
  }

  core::Result<std::string> rel(const std::string& path) const {
    auto r = RelPath(root_, path);
    if (!r) return r;
    if (LeavesBase(*r)) {
      return std::unexpected(core::Error::Wrap(fmt::format("open {}: {}", path, errOutsideRoot.Message()), errOutsideRoot));
    }
    return r;
  }

  std::string root_;
  int r_ = -1;
  std::shared_ptr<core::filelock::Dir> locks_;
};

}  // namespace

core::Result<int> OpenRoot(const std::string& root, uint64_t flags) {
  auto o = core::confined::OpenAsLinkOwners(AT_FDCWD, root, flags);
  if (o.Refused) return std::unexpected(linkNotOwned(root, *o.Refused));
  if (o.Fd < 0) return std::unexpected(core::SysError("open", root, o.Errno));
  return o.Fd;
}

std::unique_ptr<volume> newHostVolume(std::string root) { return std::make_unique<hostVolume>(std::move(root)); }

std::unique_ptr<volume> newConfinedVolume(std::string root) {
  return std::make_unique<confinedVolume>(std::move(root));
}

bool isLinkRefused(const core::Error& err) {
  if (core::Is(err, errOutsideRoot)) return true;
  if (core::ErrnoOf(err) == ELOOP) return true;
  return err.Message().find("escapes from parent") != std::string::npos;
}


}  // namespace quorvand::pipeline::input::file::dir
