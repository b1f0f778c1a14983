// The cgroup root: version detection, the name search with its cache, and
// resolution through a process's cgroup entry.
#include <dirent.h>
#include <sys/stat.h>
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
// directories as the kernel never makes them in a cgroup tree anyway.
core::Result<std::vector<entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Fail(core::SysError("open", dir, errno));
  std::vector<entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      isDir = ::stat(join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(n), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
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
    for (auto& c : cache_) {
      if (matchID(c.basename, id) && (!filter || RE2::PartialMatch(c.path, *filter))) return c.path;
    }
    cache_.clear();
    return findCgroup(walkRoot_, "/", id, filter);
  }

  core::Result<std::string> findCgroup(const std::string& dir, const std::string& rel, const std::string& id,
                                       const re2::RE2* filter) {
    auto ls = listDir(dir);
    if (!ls) return core::Fail(ls.error());
    std::string answer;
    for (auto& e : *ls) {
      if (!e.dir) continue;
      std::string r = join(rel, e.name);
      if (filter && !RE2::PartialMatch(r, *filter)) continue;
      cache_.push_back({r, e.name});
      if (answer.empty() && matchID(e.name, id)) answer = r;
    }
    if (!answer.empty()) return answer;
    for (auto& e : *ls) {
      if (!e.dir) continue;
      auto r = findCgroup(join(dir, e.name), join(rel, e.name), id, filter);
      if (r) return r;
      if (!core::Is(r.error(), ErrNotFound))
        logger().Debug().Printf("error while looking for cgroup {}. {}", id, r.error().Message());
    }
    return core::Fail(ErrNotFound);
  }
};

}  // namespace

core::Result<std::shared_ptr<Root>> NewRoot(std::shared_ptr<system::Info> info, const std::string& cgroupFS,
                                            const std::string& version) {
  if (!info) return core::Fail("cgroup: system info is required");
  std::string v = version;
  if (v.empty()) {
    struct stat st;
    bool missing = ::stat(join(cgroupFS, "cgroup.controllers").c_str(), &st) != 0 && errno == ENOENT;
    v = missing ? "1" : "2";
  }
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
  return std::shared_ptr<Root>(r);
}

}  // namespace quorvand::pipeline::input::system::cgroup
