/*
 * Builds a configuration record from files, environment overrides and, on macOS, managed
 * preferences. Load merges these sources as raw INI content first and decodes them once, so that
 * defaults and Finalize see the combined result. It then fills in the environment, field separator
 * and field prefix, hands them on and finalizes the record. The environment name is the one piece
 * of state kept here between loads: the first non-empty name stays for the process, guarded by a
 * mutex.
 */
#include "configuration/load.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "configuration/field_names.h"
#include "configuration/managed.h"
#include "configuration/util.h"
#include "core/ini/env.h"
#include "core/ini/unmarshal.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/field_names.h"

namespace quorvand::configuration {
namespace {

// The first environment name any load settled; kept for the process.
struct appliedState {
  // Held for each read and write of environment in this file.
  std::mutex mu;
  std::string environment;
};

appliedState& applied() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static appliedState* s = new appliedState;
  return *s;
}

std::string joinDir(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text from the last "." of a file name ("" without one).
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

core::Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Fail(core::SysError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before the call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved first, because closedir may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return core::Fail(core::SysError("readdirent", dir, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir gives no fixed order. Sorting makes the walk repeatable, which Load relies on for
  // files with equal base names.
  std::sort(names.begin(), names.end());
  return names;
}

core::Result<void> walkConfDir(const std::string& dir, std::vector<std::string>& files) {
  logger().Debug().Printf("scanning conf directory {}", dir);
  auto names = listNames(dir);
  if (!names) return core::Fail(names.error());
  for (const std::string& name : *names) {
    std::string full = joinDir(dir, name);
    if (name.front() == '.') {
      logger().Debug().Printf("ignoring hidden path {}", full);
      continue;
    }
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return core::Fail(core::SysError("lstat", full, errno));
    // A link is taken as a file, even when it leads to a directory: the walk
    // never follows links into other trees.
    if (S_ISDIR(st.st_mode)) {
      // A failure in a sub-folder ends the whole walk, so a load never goes on with part of the
      // tree.
      if (auto r = walkConfDir(full, files); !r) return r;
      continue;
    }
    // Only the text from the last dot counts: "a.conf" is taken, "a.conf.bak" is not.
    if (extension(name) == ".conf") {
      logger().Debug().Printf("found conf file {}", full);
      files.push_back(std::move(full));
    } else {
      logger().Debug().Printf("ignoring non-conf file {}", full);
    }
  }
  return core::Ok();
}

// The record's (or a default's) environment: Options.Environment, else the
// raw [general] environment of the merged text.
std::string rawEnvironment(const Options& opts, const core::ini::Content& content) {
  if (!opts.Environment.empty()) return opts.Environment;
  auto section = content.find("general");
  if (section == content.end()) return {};
  auto key = section->second.find("environment");
  if (key == section->second.end()) return {};
  return key->second;
}

bool hasElasticsearchOutput(const Configuration& c) {
  return c.OutputElasticSearch != nullptr || !c.OutputElasticSearchs.empty();
}

// Records the environment name for the process when none is yet.
void settleEnvironment(const std::string& environment) {
  if (environment.empty()) return;
  appliedState& s = applied();
  std::lock_guard lock(s.mu);
  // A later load with another environment keeps that name in its own record but does not change
  // the one for the process.
  if (!s.environment.empty()) return;
  s.environment = environment;
  pipeline::SetConfiguredEnvironment(environment);
}

}  // namespace

core::Result<std::vector<std::string>> findConfigurationFiles(const std::string& path) {
  struct stat st;
  // stat follows links, so a given path that links to a directory is walked, unlike links found
  // inside it. A path to a single file is taken whatever its extension.
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::SysError("stat", path, errno));
  std::vector<std::string> files;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return files;
  }
  if (auto r = walkConfDir(path, files); !r) return core::Fail(r.error());
  return files;
}

core::Result<void> readConfFile(core::ini::Content& content, const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  auto close = [&] {
    // Only a warning, since by then the text has been read or the read error recorded.
    if (::close(fd) != 0) logger().Warn().Printf("close {}: {}", path, core::ErrnoText(errno));
  };
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close(), which could change errno.
      core::Error cause = core::Error::WrapPrefix("ini: read failed: ", core::SysError("read", path, errno));
      close();
      return core::Fail(core::Error::WrapPrefix(fmt::format("parse {}: ", path), cause));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close();
  auto parsed = core::ini::Parse(text);
  if (!parsed) return core::Fail(core::Error::WrapPrefix(fmt::format("parse {}: ", path), parsed.error()));
  // Reached only after the whole file has parsed, so a file with an error leaves content as it
  // was.
  content.Override(*parsed);
  return core::Ok();
}

core::Result<std::shared_ptr<Configuration>> Load(const Options& opts) {
  auto c = std::make_shared<Configuration>();
  core::ini::Content content;

  if (!opts.ConfFile.empty()) {
    auto files = findConfigurationFiles(opts.ConfFile);
    if (!files) return core::Fail(files.error());
    // By base name, so that 10-in.conf in a sub-folder comes before 20-out.conf.
    std::stable_sort(files->begin(), files->end(),
                     [](const std::string& a, const std::string& b) { return baseName(a) < baseName(b); });
    // Files are merged one by one in base name order; the stable sort keeps files of equal base
    // name in walk order.
    for (const std::string& file : *files) {
      logger().Debug().Printf("reading configuration from {}", file);
      if (auto r = readConfFile(content, file); !r) return core::Fail(r.error());
    }
  }

  if (!opts.EnvOverride.empty()) core::ini::OverrideEnv(opts.EnvOverride, content);

  std::shared_ptr<ManagedReport> managed;
  // The raw text is consulted because no record exists yet, and the preferences must be in content
  // before it is decoded.
  if (rawEnvironment(opts, content) == "macos") {
    std::string path =
        opts.ManagedPreferences.empty() ? std::string(kDefaultManagedPreferencesPath) : opts.ManagedPreferences;
    managed = std::make_shared<ManagedReport>(applyManagedPreferences(content, path));
  }

  if (auto r = core::ini::UnmarshalContent(content, c.get()); !r)
    return core::Fail(core::Error::WrapPrefix("decode configuration: ", r.error()));
  // Stays null unless the environment is "macos".
  c->managed_ = std::move(managed);

  if (!c->General) return core::Fail("configuration has no [general] section");
  GeneralConfig& g = *c->General;
  if (!opts.Environment.empty()) g.Environment = opts.Environment;
  // The order matters: the default prefix is built from the environment and the separator, so both
  // must be final first. With "linux" and no Elasticsearch output the prefix becomes "linux_";
  // with one it becomes "linux.".
  if (g.FieldsSeparator.empty()) g.FieldsSeparator = std::string(hasElasticsearchOutput(*c) ? "." : "_");
  if (g.FieldsPrefix.empty()) g.FieldsPrefix = g.Environment + g.FieldsSeparator;

  applyFieldsSeparator(g.FieldsSeparator);
  // The name stays settled even if Finalize then returns an error.
  settleEnvironment(g.Environment);
  applyFieldsPrefix(g.FieldsPrefix);

  if (auto r = c->Finalize(opts.PrintObsoleteNotices); !r) return core::Fail(r.error());
  return c;
}

std::map<std::string, std::string> buildLogLevels(const Configuration& c, std::string_view override) {
  std::map<std::string, std::string> levels;
  // The empty key holds the general level. An override replaces only that one; the levels of
  // single components below still apply.
  if (!override.empty()) {
    levels[""] = std::string(override);
  } else if (c.General && !c.General->LogLevel.empty()) {
    levels[""] = c.General->LogLevel;
  }
  if (c.General) {
    for (const auto& [key, level] : c.General->LogLevels) {
      std::string component = key;
      // Keys use dots where component names use slashes: "a.b" sets the level of "a/b".
      std::replace(component.begin(), component.end(), '.', '/');
      levels[component] = level;
    }
  }
  return levels;
}

void Configuration::ApplyLogLevels(std::string_view override) const {
  core::log::SetLevels(buildLogLevels(*this, override));
}

std::string appliedEnvironment() {
  appliedState& s = applied();
  std::lock_guard lock(s.mu);
  // The copy is made while the lock is still held.
  return s.environment;
}

namespace detail {
void ResetAppliedEnvironmentForTest() {
  appliedState& s = applied();
  std::lock_guard lock(s.mu);
  // With the name empty again, the next load settles its own and passes it to the pipeline.
  s.environment.clear();
}
}  // namespace detail

}  // namespace quorvand::configuration
