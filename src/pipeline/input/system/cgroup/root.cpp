// The cgroup root: version detection, the name search with its cache, and
// resolution through a process's cgroup entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/procfile.h"

namespace quorvand::pipeline::input::system::cgroup {

const core::Error ErrNotFound = core::Error::Sentinel("cgroup not found");

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

struct entry {
  std::string name;
  bool dir = false;
};

// Entries in byte-wise name order; symlinks to directories count as
// directories. Read with getdents64 on the descriptor: a search lists
// every directory of the hierarchy, and opendir's extra fstat per directory
// is a fifth of the system calls of a miss. dir names the directory in
// errors only.
core::Result<std::vector<entry>> readDir(int fd, const std::string& dir) {
  std::vector<entry> out;
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) return core::Fail(core::SysError("readdirent", dir, errno));
    if (n == 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
      };
      auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN || d->d_type == DT_LNK) {
        struct stat st;
        isDir = ::fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), isDir});
    }
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

core::Result<std::vector<entry>> listDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("open", dir, errno));
  auto r = readDir(fd, dir);
  ::close(fd);
  return r;
}

// Whether a directory's link count on the filesystem of path is two plus
// its subdirectories, so that a count of 2 tells a leaf without listing it.
// Only filesystems known to keep the count qualify (btrfs, for one, always
// reports 1; ext4 reports 1 past its limit, never a false 2).
bool linkCountsSubdirectories(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x27e0ebUL:      // cgroup
    case 0x63677270UL:    // cgroup2
    case 0x01021994UL:    // tmpfs
    case 0xef53UL:        // ext2, ext3, ext4
    case 0x58465342UL:    // xfs
      return true;
    default:
      return false;
  }
}

std::string lastElement(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string findOwn(const std::string& dir, const std::string& pid) {
  std::string procs = join(dir, "cgroup.procs");
  if (auto t = readFile(procs); !t) {
    logger().Debug().Printf("failed to read {}. {}", procs, t.error().Message());
  } else {
    bool found = false;
    forEachLine(*t, [&](std::string_view l) {
      if (trim(l) == pid) found = true;
      return !found;
    });
    if (found) return dir;
  }
  auto ls = listDir(dir);
  if (!ls) return "";
  for (auto& e : *ls) {
    if (!e.dir) continue;
    if (auto r = findOwn(join(dir, e.name), pid); !r.empty()) return r;
  }
  return "";
}

// matchID with the underscore form of the id computed once per search.
struct idMatcher {
  std::string_view id;
  std::string alt;
  explicit idMatcher(std::string_view i) : id(i), alt(i) { std::replace(alt.begin(), alt.end(), '-', '_'); }
  bool operator()(std::string_view name) const {
    return name.find(id) != std::string_view::npos || (alt != id && name.find(alt) != std::string_view::npos);
  }
};

// A child's relative path: rel is already clean and begins with "/".
std::string child(const std::string& rel, const std::string& name) {
  return rel == "/" ? "/" + name : rel + "/" + name;
}

struct cacheEntry {
  std::string path, basename;
};

class RootImpl final : public Root {
 public:
  RootImpl(std::string version, std::shared_ptr<system::Info> info, std::string fs)
      : version_(std::move(version)), systemInfo_(std::move(info)), cgroupFS_(std::move(fs)), walkRoot_(cgroupFS_) {}

  std::string version_;
  std::shared_ptr<system::Info> systemInfo_;
  std::string cgroupFS_, walkRoot_;
  bool linkCountsSubdirs_ = false;  // set once the walk root is known
  int64_t rootShares_ = 1024;
  std::string ownCgroup_;
  std::mutex mu_;  // guards cache_ and serializes searches
  std::vector<cacheEntry> cache_;

  std::string Version() override { return version_; }

  std::string ResolveV2Path(const std::string& p) override {
    if (ownCgroup_.empty()) return p;
    std::string q = p;
    if (q.starts_with("/../")) q = q.substr(1);
    else if (q == "/") q = ".";
    if (!q.empty() && q[0] == '/') return q;
    std::string abs = join(ownCgroup_, q);
    std::error_code ec;
    auto rel = std::filesystem::relative(abs, cgroupFS_, ec);
    if (ec || rel.empty()) {
      logger().Debug().Printf("failed to resolve cgroup path {}. {}", core::text::Quote(p),
                              ec ? ec.message() : std::string("not below the cgroup mount"));
      return p;
    }
    std::string r = rel.generic_string();
    if (r == ".") return "/";
    return "/" + r;
  }

  core::Result<std::shared_ptr<Collector>> Resolve(const std::string& id, const re2::RE2* filter) override {
    if (id == "/" && !filter) return newCollector("/");
    auto p = findCgroupWithCache(id, filter);
    if (!p) return core::Fail(p.error());
    return newCollector(*p);
  }

  core::Result<std::shared_ptr<Collector>> ResolveByPID(int32_t pid, PIDType pidType, const std::string& id,
                                                        const re2::RE2* filter) override {
    if (pid <= 0) return core::Fail("cgroup: pid is not known");
    std::string proc = systemInfo_->ProcPath();
    if (proc.empty()) return core::Fail("cgroup: proc path is not known");
    auto cp = system::ProcessCgroupPath(join(proc, std::to_string(pid)), version_ == "2");
    if (!cp) return core::Fail(cp.error());
    std::string path = *cp;
    if (version_ == "2") path = ResolveV2Path(path);
    std::string start;
    switch (static_cast<int>(pidType)) {
      case 0: start = path; break;
      case 1: start = parentOf(path); break;
      default: return core::Fail(fmt::format("cgroup: unknown pid type {}", static_cast<int>(pidType)));
    }
    std::string cur = start;
    for (;;) {
      if (cur == "/" || cur == "." || cur.empty())
        return core::Fail(fmt::format("cgroup {} does not belong to {}", start, id));
      std::string name = lastElement(cur);
      if (name == "container") name = lastElement(parentOf(cur));
      if (matchID(name, id)) break;
      cur = parentOf(cur);
    }
    if (filter && !RE2::PartialMatch(cur, *filter))
      return core::Fail(fmt::format("cgroup {} does not match filter {}", cur, filter->pattern()));
    return newCollector(cur);
  }

  std::shared_ptr<Collector> newCollector(const std::string& path) {
    if (version_ == "2") return newV2(systemInfo_, cgroupFS_, path);
    return newV1(systemInfo_, cgroupFS_, path, rootShares_);
  }

  core::Result<std::string> findCgroupWithCache(const std::string& id, const re2::RE2* filter) {
    std::lock_guard lk(mu_);
    idMatcher match(id);
    for (auto& c : cache_) {
      if (match(c.basename) && (!filter || RE2::PartialMatch(c.path, *filter))) return c.path;
    }
    cache_.clear();
    int fd = ::open(walkRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::SysError("open", walkRoot_, errno));
    auto r = findCgroup(fd, walkRoot_, "/", match, filter);
    ::close(fd);
    return r;
  }

  // Searches the open directory fd (dir in messages, rel as a cgroup path):
  // its subdirectories first, then below each of them in name order.
  // Children are opened relative to fd, so that the kernel does not walk
  // the whole path again for every directory of the hierarchy, and leaves
  // are told by their link count where the filesystem keeps it: most
  // cgroups are leaves, and a stat costs a quarter of opening, listing and
  // closing one.
  core::Result<std::string> findCgroup(int fd, const std::string& dir, const std::string& rel,
                                       const idMatcher& match, const re2::RE2* filter) {
    auto ls = readDir(fd, dir);
    if (!ls) return core::Fail(ls.error());
    std::string answer;
    for (auto& e : *ls) {
      if (!e.dir) continue;
      std::string r = child(rel, e.name);
      if (filter && !RE2::PartialMatch(r, *filter)) continue;
      if (answer.empty() && match(e.name)) answer = r;
      cache_.push_back({std::move(r), e.name});
    }
    if (!answer.empty()) return answer;
    for (auto& e : *ls) {
      if (!e.dir) continue;
      if (linkCountsSubdirs_) {
        struct stat st;
        if (::fstatat(fd, e.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 2) continue;
      }
      const std::string path = dir + "/" + e.name;
      core::Result<std::string> r = core::Fail(ErrNotFound);
      if (int cfd = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); cfd < 0) {
        r = core::Fail(core::SysError("open", path, errno));
      } else {
        r = findCgroup(cfd, path, child(rel, e.name), match, filter);
        ::close(cfd);
      }
      if (r) return r;
      if (!core::Is(r.error(), ErrNotFound))
        logger().Debug().Printf("error while looking for cgroup {}. {}", match.id, r.error().Message());
    }
    return core::Fail(ErrNotFound);
  }
};

}  // namespace

bool isCgroupV2(const std::string& cgroupFS) {
  struct stat st;
  return !(::stat(join(cgroupFS, "cgroup.controllers").c_str(), &st) != 0 && errno == ENOENT);
}

core::Result<std::shared_ptr<Root>> NewRoot(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                            const std::string& version) {
  if (!info) return core::Fail("cgroup: system info is required");
  std::string v = version;
  if (v.empty()) v = isCgroupV2(cgroupFS) ? "2" : "1";
  if (v != "1" && v != "2") return core::Fail(fmt::format("cgroup: unknown version {}", core::text::Quote(v)));
  logger().Debug().Printf("initializing cgroup version {} in {}", v, cgroupFS);
  auto r = std::make_shared<RootImpl>(v, std::move(info), cgroupFS);
  if (v == "1") {
    std::string cpu = join(cgroupFS, "cpu");
    struct stat st;
    if (::stat(cpu.c_str(), &st) != 0 && errno == ENOENT) cpu = join(cgroupFS, "cpu,cpuacct");
    r->walkRoot_ = cpu;
    if (int64_t s = readInt64File(join(cpu, "cpu.shares")); s > 0) r->rootShares_ = s;
  } else {
    r->ownCgroup_ = findOwn(cgroupFS, std::to_string(::getpid()));
    logger().Debug().Printf("quorvand's own cgroup = {}", core::text::Quote(r->ownCgroup_));
  }
  r->linkCountsSubdirs_ = linkCountsSubdirectories(r->walkRoot_);
  return std::shared_ptr<Root>(r);
}

}  // namespace quorvand::pipeline::input::system::cgroup
