// Blocks 11 to 16 of the report: with the paths the host inputs are
// configured with, whether what they read is there and looks right. Nothing
// here reads more than the first bytes of a file, so a misconfigured path
// that names a device or a pipe cannot stall the command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include <re2/re2.h>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "environment/disk_stats.h"
#include "pipeline/input/file/dir/glob.h"

namespace quorvand::cmd::verify {
namespace {

namespace fs = std::filesystem;

// The file walk of a file input goes no deeper below its path than this.
constexpr int kFilesWalkMaxDepth = 10;

// The status of path (links followed), or the stat error.
core::Result<struct stat> inputPathStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  return st;
}

// Whether file can be opened and read. Only the first block is read, and
// without waiting: a pipe or a device put where a proc or cgroup file
// belongs gives an answer instead of a hang.
core::Result<void> firstBlockReadable(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::Fail(core::SysError("open", file, errno));
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int readErr = errno;
  ::close(fd);
  if (n < 0) return core::Fail(core::SysError("read", file, readErr));
  return core::Ok();
}

std::string inputPathJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  return (fs::path(dir) / name).lexically_normal().string();
}

// True when re is set and finds a match anywhere in text.
bool regexFinds(const core::ini::Regex& re, std::string_view text) { return re && re2::RE2::PartialMatch(text, *re); }

// Whether a path relative to a file input's path is excluded: never
// without an expression or with an empty one.
bool excluded(const core::ini::Regex& exclude, const std::string& rel) {
  if (!exclude || exclude->pattern().empty()) return false;
  return regexFinds(exclude, rel);
}

// The number of entries below dir/rel whose relative path match finds and
// exclude does not; directories are entered only when recursive, and never
// at kFilesWalkMaxDepth. A link is counted as a file and never followed.
int countFilesMatching(const std::string& dir, const std::string& rel, const core::ini::Regex& match,
                       const core::ini::Regex& exclude, int depth, bool recursive) {
  if (depth >= kFilesWalkMaxDepth) {
    commandLogger().Warn().Printf("do not go deep. level {} {}/{}", depth, dir, rel);
    return 0;
  }
  const std::string here = inputPathJoin(dir, rel);
  std::error_code ec;
  fs::directory_iterator it(here, ec);
  if (ec) {
    commandLogger().Debug().Printf("failed to read {}. {}", here, core::SysError("open", here, ec.value()).Message());
    return 0;
  }
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string entryRel = rel.empty() ? name : rel + "/" + name;
    std::error_code typeErr;
    if (recursive && it->symlink_status(typeErr).type() == fs::file_type::directory) {
      count += countFilesMatching(dir, entryRel, match, exclude, depth + 1, recursive);
    } else if (regexFinds(match, entryRel) && !excluded(exclude, entryRel)) {
      ++count;
    }
  }
  if (ec) commandLogger().Debug().Printf("failed to read {}. {}", here, core::SysError("readdir", here, ec.value()).Message());
  return count;
}

bool globMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// The entries of dir whose names match pattern as a whole, appended in name
// order; nothing when dir is no directory or cannot be read.
core::Result<void> globInDir(const std::string& dir, const std::string& pattern, std::vector<std::string>& found) {
  auto st = inputPathStat(dir);
  if (!st || !S_ISDIR(st->st_mode)) return core::Ok();
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = pipeline::input::file::dir::GlobMatch(pattern, n);
    if (!m) return core::Fail(m.error());
    if (*m) found.push_back(inputPathJoin(dir, n));
  }
  return core::Ok();
}

// The paths that pattern matches, component by component with the file
// inputs' own pattern rules ('*' stops at '/', dot files are not special);
// a malformed pattern fails. Directories that cannot be read match nothing.
core::Result<std::vector<std::string>> globFiles(const std::string& pattern) {
  if (auto bad = pipeline::input::file::dir::GlobMatch(pattern, ""); !bad) return core::Fail(bad.error());
  if (!globMeta(pattern)) {
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{pattern};
  }
  std::string dir, file = pattern;
  if (auto slash = pattern.rfind('/'); slash != std::string::npos) {
    dir = pattern.substr(0, slash + 1);
    file = pattern.substr(slash + 1);
  }
  // The directory part without its trailing slashes ("/" stays, none is ".").
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  std::vector<std::string> found;
  if (!globMeta(dir)) {
    if (auto r = globInDir(dir, file, found); !r) return core::Fail(r.error());
    return found;
  }
  if (dir == pattern) return core::Fail(pipeline::input::file::dir::ErrBadPattern);
  auto dirs = globFiles(dir);
  if (!dirs) return core::Fail(dirs.error());
  for (const auto& d : *dirs)
    if (auto r = globInDir(d, file, found); !r) return core::Fail(r.error());
  return found;
}

// The cgroup hierarchy's directory with "cpu.stat": pathCgroups on version
// 2, its "cpu" controller on version 1. Anything but a missing
// "cgroup.controllers" counts as version 2.
std::string hostCgroupRoot(const std::string& pathCgroups) {
  auto controllers = inputPathStat(inputPathJoin(pathCgroups, "cgroup.controllers"));
  if (!controllers && core::IsNotExist(controllers.error())) return inputPathJoin(pathCgroups, "cpu");
  return pathCgroups;
}

// The proc check of blocks 12 to 15.
void verifyProcPath(verifyReport& r, const std::string& pathProc) {
  auto st = inputPathStat(pathProc);
  if (!st) {
    r.out("  x path proc: FAILED\n");
    r.out("    err = {}\n", st.error().Message());
    return;
  }
  if (!S_ISDIR(st->st_mode)) {
    r.out("  x path proc: FAILED\n");
    r.out("    not a dir\n");
    return;
  }
  if (auto read = firstBlockReadable(inputPathJoin(pathProc, "stat")); !read) {
    r.out("  x path proc: FAILED\n");
    r.out("    does not look like a proc path (err = {})\n", read.error().Message());
    return;
  }
  r.out("  + path proc: OK\n");
}

// Blocks 13 to 15: a section that reads only its proc path.
template <typename Section>
void procInputBlock(verifyReport& r, std::string_view title, const std::shared_ptr<Section>& s) {
  if (!s || s->Disabled) return;
  r.out(" \n");
  r.out("  {}:\n", title);
  verifyProcPath(r, s->PathProc);
}

}  // namespace

void verifyReport::verifyInputFiles() {
  const bool any = std::any_of(conf->InputFiles.begin(), conf->InputFiles.end(),
                               [](const auto& e) { return e.second && !e.second->Disabled; });
  if (!any) return;
  out(" \n");
  out("  File Inputs:\n");
  for (const auto& [name, s] : conf->InputFiles) {
    if (!s || s->Disabled) continue;
    auto selected = nodeMatches(s->NodeSelector);
    if (!selected) {
      out("  x input({}): FAILED\n", name);
      out("    nodeSelector: {}\n", selected.error().Message());
      continue;
    }
    if (!*selected) {
      out("  - input({}): not read on this node\n", name);
      out("    its labels do not match nodeSelector {}\n", core::text::Quote(s->NodeSelector));
      continue;
    }
    bool recursive = s->Recursive;
    if (!recursive && s->Match) {
      if (s->Match->pattern().find('/') != std::string::npos) {
        commandLogger().Debug().Printf("changing to recursive, as match pattern contains {}", '/');
        recursive = true;
      }
    } else if (!recursive && s->Glob.find('/') != std::string::npos) {
      commandLogger().Debug().Printf("changing to recursive, as glob pattern contains {}", '/');
      recursive = true;
    }
    auto st = inputPathStat(s->Path);
    if (!st) {
      out("  x input({}): FAILED\n", name);
      out("    cannot access {} (err = {})\n", s->Path, st.error().Message());
      continue;
    }
    if (!S_ISDIR(st->st_mode)) {
      out("  x input({}): FAILED\n", name);
      out("    path {} is not a dir\n", s->Path);
      continue;
    }
    if (s->Match) {
      if (countFilesMatching(s->Path, "", s->Match, s->Exclude, 0, recursive) == 0) {
        out("  x input({}): FAILED\n", name);
        out("    no matches\n");
      } else {
        out("  + input({}): OK\n", name);
        out("    path {}\n", s->Path);
      }
      continue;
    }
    auto found = globFiles(inputPathJoin(s->Path, s->Glob));
    if (!found) {
      out("  x input({}): FAILED\n", name);
      out("    glob failed (err = {})\n", found.error().Message());
      continue;
    }
    const fs::path base = fs::path(s->Path).lexically_normal();
    std::erase_if(*found, [&](const std::string& p) {
      const fs::path rel = fs::path(p).lexically_normal().lexically_relative(base);
      return !rel.empty() && excluded(s->Exclude, rel.string());
    });
    if (found->empty()) {
      out("  x input({}): FAILED\n", name);
      out("    no matches\n");
    } else {
      out("  + input({}): OK\n", name);
      out("    path {}\n", s->Path);
    }
  }
}

void verifyReport::verifyInputSystem() {
  const auto& s = conf->InputSystem;
  if (!s || !s->DisabledHost || *s->DisabledHost || conf->onMacOS()) return;
  out(" \n");
  out("  System Input:\n");
  if (auto st = inputPathStat(s->PathCgroups); !st) {
    out("  x path cgroup: FAILED\n");
    out("    err = {}\n", st.error().Message());
  } else if (!S_ISDIR(st->st_mode)) {
    out("  x path cgroup: FAILED\n");
    out("    not a dir\n");
  } else if (auto read = firstBlockReadable(inputPathJoin(hostCgroupRoot(s->PathCgroups), "cpu.stat")); !read) {
    out("  x path cgroup: FAILED\n");
    out("    does not look like a cgroup path (err = {})\n", read.error().Message());
  } else {
    out("  + path cgroup: OK\n");
  }
  verifyProcPath(*this, s->PathProc);
}

void verifyReport::verifyNetworkPathProc() {
  procInputBlock(*this, "Network stats Input", conf->InputNetworkStats);
}

void verifyReport::verifyNetworkSocketTablePathProc() {
  procInputBlock(*this, "Network socket table Input", conf->InputNetworkSocketTable);
}

void verifyReport::verifyInputProc() { procInputBlock(*this, "Proc Input", conf->InputProc); }

void verifyReport::verifyInputMount() {
  const auto& s = conf->InputMount;
  if (!s || s->Disabled) return;
  out(" \n");
  out("  Mount Input:\n");
  if (s->Mounts == "auto") {
    const auto discovery = environment::MountDiscovery(*conf);
    auto found = discovery.Discover();
    if (!found) {
      out("  x stats: FAILED\n");
      out("    mount table {}: {}\n", discovery.MountInfo, found.error().Message());
    } else if (found->empty()) {
      out("  x stats: FAILED\n");
      out("    no filesystem in {} matches include {} and not exclude {}\n", discovery.MountInfo,
          discovery.Include.String(), discovery.Exclude.String());
      if (!discovery.SelfMountInfo.empty())
        out("    (the host's root is at {}: only a mount that reaches this process there counts, so mount it with "
            "propagation, rslave)\n",
            discovery.Root);
    } else {
      out("  + stats: OK\n");
      for (const auto& m : *found) out("    mount {}\n", m.String());
    }
    return;
  }
  const std::string_view environment = conf->environment();
  std::string runtimePath;
  if (environment == "linux") {
    runtimePath = "/";
  } else if (environment == "docker") {
    if (conf->GeneralDocker) runtimePath = conf->GeneralDocker->DockerRootFolder;
  } else if (environment == "kubernetes" || environment == "openshift") {
    if (conf->GeneralKubernetes) runtimePath = conf->GeneralKubernetes->VolumesRootDir;
  }
  if (runtimePath.empty()) {
    out("  x stats: FAILED\n");
    out("    runtime path is not set\n");
    return;
  }
  if (auto st = inputPathStat(runtimePath); !st) {
    out("  x stats: FAILED\n");
    out("    err = {}\n", st.error().Message());
    return;
  }
  out("  + stats: OK\n");
  out("    path {}\n", runtimePath);
}

}  // namespace quorvand::cmd::verify
