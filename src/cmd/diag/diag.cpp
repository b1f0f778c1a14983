#include "cmd/diag/diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cmd/diag/procfs.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/load.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "internal/cliutil/flags.h"
#include "internal/daemon/signals.h"

namespace quorvand::cmd::diag {
namespace {

core::log::Logger& logger() {
  static auto& l = core::log::ForName("");
  return l;
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void fail(const std::string& text) {
  say(text);
  std::fflush(stdout);
  std::exit(1);
}

// Complete archives in dir, in lexical order.
core::Result<std::vector<std::string>> archives(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Fail(core::SysError("open", dir, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d))
    if (::fnmatch("diag-*.tar.gz", e->d_name, 0) == 0) out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<void> copyToStdout(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error(core::ErrnoText(errno)));
    }
    if (r == 0) return core::Ok();
    ssize_t off = 0;
    while (off < r) {
      ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error(core::ErrnoText(errno)));
      }
      off += w;
    }
  }
}

}  // namespace

core::Result<void> signalDiag(const std::string& dataPath, bool stream, int64_t timeoutSeconds, bool profiles,
                              bool keep, bool quiet) {
  const auto start = std::chrono::system_clock::now();
  const int sig = profiles ? SIGUSR2 : SIGUSR1;
  auto found = signalHostDaemon(dataPath, sig);
  if (!found) return std::unexpected(found.error());
  const auto& [pid, dir] = *found;
  logger().Debug().Printf("signaled quorvand pid {} with {}, waiting for its archive in {}", pid,
                          internal::daemon::SignalName(sig), dir);
  if (!quiet) say(fmt::format("collecting from quorvand pid {} (can take few minutes)...", pid));

  const auto deadline = start + std::chrono::seconds(timeoutSeconds);
  // Archive names carry nanoseconds whose leading digits are the seconds:
  // one begun in the start second or later compares as not less.
  const std::string earliest =
      fmt::format("diag-{}", std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  std::string archive;
  for (;;) {
    if (deadline < std::chrono::system_clock::now()) fail(fmt::format("\ntimed out waiting for diag in {}\n", dir));
    auto names = archives(dir);
    if (!names) say(fmt::format("failed to glob. {}\n", names.error().Message()));
    if (names) {
      for (const auto& n : *names) {
        if (n >= earliest) {
          archive = dir + "/" + n;
          break;
        }
      }
    }
    if (!archive.empty()) break;
    if (!quiet) say(".");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!quiet) say("\n");
  if (!stream) {
    say(fmt::format("\n\ncollected diag {}\n", archive));
    return core::Ok();
  }
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("failed to open {}. {}", archive, core::SysError("open", archive, errno).Message()));
  if (auto r = copyToStdout(fd); !r) {
    ::close(fd);
    fail(fmt::format("failed to copy {}. {}", archive, r.error().Message()));
  }
  if (::close(fd) != 0) say(fmt::format("failed to close {}. {}", archive, core::ErrnoText(errno)));
  if (!keep && ::unlink(archive.c_str()) != 0)
    say(fmt::format("failed to remove {}. {}", archive, core::SysError("remove", archive, errno).Message()));
  return core::Ok();
}

core::Result<void> Run(const std::vector<std::string>& args) {
  internal::cliutil::FlagSet fs(kName, internal::cliutil::ErrorHandling::kExitOnError);
  fs.SetUsage(internal::cliutil::StdUsage(fs, kName, kDescription));
  auto common = internal::cliutil::RegisterCommon(fs);
  bool* stream = fs.Bool("stream", false, "stream content to stdout");
  bool* profiles = fs.Bool("include-performance-profiles", false, "collect performance profiles");
  int64_t* timeout = fs.Int("timeout-seconds", 120, "timeout in seconds");
  bool* keep = fs.Bool("keep", false, "keep the file on filesystem");
  bool* quiet = fs.Bool("quiet", false, "do not print anything to stderr");
  if (auto r = fs.Parse(args); !r) return r;

  // Standard output carries nothing but a streamed archive.
  core::log::SetOutput(stderr);
  if (!common.LogLevel->empty()) core::log::SetLevel(*common.LogLevel);

  configuration::Options opts;
  opts.ConfFile = *common.ConfFile;
  opts.EnvOverride = *common.EnvOverride;
  opts.Environment = *common.Environment;
  opts.PrintObsoleteNotices = false;
  opts.ManagedPreferences = "";
  auto conf = configuration::Load(opts);
  if (!conf)
    return core::Fail(core::Error::Wrap(
        "failed to read conf, which names the data path of the daemon diag looks for. " + conf.error().Message(),
        conf.error()));
  (*conf)->ApplyLogLevels(*common.LogLevel);
  std::string dataPath = (*conf)->General ? (*conf)->General->DataPath : std::string();
  return signalDiag(dataPath, *stream, *timeout, *profiles, *keep, *quiet);
}

}  // namespace quorvand::cmd::diag
