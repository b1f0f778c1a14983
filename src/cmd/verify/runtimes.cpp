// The runtime blocks in their order, and what their checks share: cgroup
// walks, path patterns, directory listings and the rootless helpers.
#include "cmd/verify/runtimes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <re2/re2.h>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "core/context.h"
#include "core/httpx/url.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "pipeline/input/system/cgroup/cgroup.h"

namespace quorvand::cmd::verify {
namespace {

namespace dclient = pipeline::input::docker::client;

// The entries of an open directory stream: names and whether each is a
// directory (links are not followed, as a walk does not follow them).
struct runtimeDirEntry {
  std::string name;
  bool dir = false;
};

// Leaves out "." and ".." and sorts by name in byte order, so walks and listings do not depend on
// the order the file system gives. A read that fails midway returns the error and drops the
// entries already collected.
core::Result<std::vector<runtimeDirEntry>> readRuntimeDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Fail(core::SysError("open", dir, errno));
  std::vector<runtimeDirEntry> out;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it must
  // be zero before the call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave d_type unset; the entry itself is then examined. One that cannot be
    // examined is listed as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), isDir});
    // fstatat may have left errno set, which would make a normal end look like a read error.
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return core::Fail(core::SysError("readdirent", dir, readErr));
  std::sort(out.begin(), out.end(),
            [](const runtimeDirEntry& a, const runtimeDirEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinRuntimePath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Goes depth first with two paths: dir is what gets opened, rel is what the filter sees. Below the
// root, a directory a holding b gives rel "/a" and then "/a/b". The count runs on through the
// whole recursion, so the caller sets it to zero first.
void walkCgroups(const std::string& dir, const std::string& rel, const std::vector<runtimeDirEntry>& entries,
                 const re2::RE2* filter, bool logMatches, int& count) {
  for (const auto& e : entries) {
    if (!e.dir) continue;
    const std::string full = joinRuntimePath(dir, e.name);
    const std::string relPath = rel + "/" + e.name;
    // The filter decides only what is counted. The walk still goes below a directory that does not
    // match, as a match may lie deeper.
    if (filter == nullptr || RE2::PartialMatch(relPath, *filter)) {
      ++count;
      if (logMatches) commandLogger().Debug().Printf("match = {}", full);
    }
    auto below = readRuntimeDir(full);
    if (!below) {
      commandLogger().Debug().Printf("failed to read {}. {}", e.name, below.error().Message());
      continue;
    }
    walkCgroups(full, relPath, *below, filter, logMatches, count);
  }
}

}  // namespace

bool onKubernetes(const configuration::Configuration& conf) {
  const std::string_view env = conf.environment();
  return env == "kubernetes" || env == "openshift";
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string cgroupWalkRoot(const std::string& pathCgroups) {
  if (pipeline::input::system::cgroup::isCgroupV2(pathCgroups)) return pathCgroups;
  return joinRuntimePath(pathCgroups, "cpu");
}

core::Result<int> countCgroups(const std::string& root, const re2::RE2* filter, bool logMatches) {
  auto entries = readRuntimeDir(root);
  if (!entries) return core::Fail(entries.error());
  int count = 0;
  // The empty rel makes the first paths begin with "/", so a filter can anchor on "^/". The root
  // itself is not counted.
  walkCgroups(root, "", *entries, filter, logMatches, count);
  return count;
}

std::optional<int> cgroupCheckCount(verifyReport& r, const std::string& label, const std::string& pathCgroups,
                                    const std::shared_ptr<const re2::RE2>& filter, bool logMatches) {
  const std::string root = cgroupWalkRoot(pathCgroups);
  auto n = countCgroups(root, filter.get(), logMatches);
  if (!n) {
    r.out("  x {}: FAILED\n", label);
    r.out("    failed to read {} (error = {})\n", root, n.error().Message());
    return std::nullopt;
  }
  // Zero is returned as a count; none stands only for a root that could not be read.
  return *n;
}

std::string cgroupFilterText(const std::shared_ptr<const re2::RE2>& filter) {
  return filter ? filter->pattern() : std::string();
}

core::Result<std::vector<std::string>> globPaths(const std::string& pattern) {
  std::string clean = std::filesystem::path(pattern).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return pipeline::input::docker::endpoints::expand(clean);
}

core::Result<std::vector<std::string>> listNames(const std::string& dir) {
  auto entries = readRuntimeDir(dir);
  if (!entries) return core::Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

// Tries the listing with a pick step, then the one that takes the context, then the plain call.
// The client must not be null, because the plain call goes through it.
rootlessCount countRootless(core::Duration timeout, const std::shared_ptr<dclient::Client>& c) {
  if (timeout <= core::Duration::zero()) timeout = std::chrono::seconds(30);
  const core::Context ctx = core::WithTimeout(core::Background(), timeout);
  rootlessCount out;
  if (auto* picker = dynamic_cast<dclient::PickingLister*>(c.get())) {
    auto listed = picker->GetContainersPicked(ctx, [&out](const std::vector<dclient::Listed>& rows) {
      out.containers += static_cast<int64_t>(rows.size());
      return std::vector<std::string>{};
    });
    if (!listed) out.err = listed.error();
    return out;
  }
  core::Result<dclient::ContainerList> listed;
  if (auto* lister = dynamic_cast<dclient::ContextLister*>(c.get())) {
    listed = lister->GetContainersContext(ctx);
  } else {
    listed = c->GetContainers();
  }
  if (listed) {
    out.containers = static_cast<int64_t>(listed->size());
  } else {
    out.err = listed.error();
    // A partial list travels inside the error, so here the count and err are both set.
    if (const auto* partial = core::As<dclient::PartialList>(listed.error()))
      out.containers = static_cast<int64_t>(partial->Containers.size());
  }
  return out;
}

std::string hostMountPoint(const std::vector<std::string>& patterns) {
  std::string point;
  for (const auto& pattern : patterns) {
    auto u = core::httpx::ParseURL(pattern);
    if (!u) return "";
    // The elements of "/" + host + path, cleaned as a path join cleans.
    std::vector<std::string> elements;
    const std::string joined = u->host + "/" + u->path;
    // Each pass takes the text up to the next slash. "//rootfs/./run/../run/p.sock" leaves rootfs,
    // run and p.sock: ".." removes the first run. With nothing left to remove, ".." is ignored.
    for (size_t i = 0; i <= joined.size();) {
      size_t j = joined.find('/', i);
      if (j == std::string::npos) j = joined.size();
      const std::string element = joined.substr(i, j - i);
      if (element == "..") {
        if (!elements.empty()) elements.pop_back();
      } else if (!element.empty() && element != ".") {
        elements.push_back(element);
      }
      i = j + 1;
    }
    // A lone element is the socket itself, with no directory above it to name.
    if (elements.size() < 2) return "";
    const std::string candidate = "/" + elements.front();
    // A candidate begins with "/", so an empty point can only mean the first pattern.
    if (point.empty()) {
      point = candidate;
    } else if (candidate != point) {
      return "";
    }
  }
  return point;
}

bool mountPropagates(std::string_view mountInfo, std::string_view mountPoint) {
  size_t start = 0;
  while (start < mountInfo.size()) {
    size_t end = mountInfo.find('\n', start);
    if (end == std::string_view::npos) end = mountInfo.size();
    const std::string_view line = mountInfo.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Counted from zero, field 4 is the mount point and the optional fields run from 6 up to a
    // lone "-". In "35 22 8:1 / /rootfs ro,relatime master:1 - ext4" field 6 is master:1, so the
    // answer is true.
    if (fields.size() < 7 || fields[4] != mountPoint) continue;
    for (size_t k = 6; k < fields.size() && fields[k] != "-"; ++k) {
      if (fields[k].starts_with("shared:") || fields[k].starts_with("master:")) return true;
    }
    return false;
  }
  return false;
}

void verifyReport::verifyRuntimes() {
  // Kubernetes goes first because its answer is handed to the three blocks after it. An empty one,
  // from a node that could not be read, leaves their checks to run.
  nodeRuntime = verifyKubernetesConfiguration();
  verifyDockerConfiguration(nodeRuntime);
  verifyCRIOConfiguration(nodeRuntime);
  verifyContainerdConfiguration(nodeRuntime);
}

}  // namespace quorvand::cmd::verify
