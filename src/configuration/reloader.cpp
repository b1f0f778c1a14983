#include "configuration/reloader.h"

#include <sys/stat.h>

#include "configuration/util.h"

namespace quorvand::configuration {
namespace {

// Calls fn one interval after the start and every interval after that, until
// ctx ends. When fn overruns, the tick that came meanwhile is delivered at
// once and the others it missed are dropped, so a slow reload never leaves a
// backlog of ticks behind it.
template <typename F>
void everyInterval(const core::Context& ctx, core::Duration interval, F fn) {
  if (interval <= core::Duration::zero()) {
    logger().Fatal().Printf("internal: non-positive reload interval {}", dur(interval));
    return;
  }
  core::Clock& clock = ctx.GetClock();
  core::SteadyTime next = core::SteadyAfter(clock.Steady(), interval);
  while (clock.SleepUntil(next, ctx)) {
    fn();
    core::SteadyTime now = clock.Steady();
    next += interval;
    if (next < now) next += ((now - next) / interval) * interval;
  }
}

void accumulate(confFingerprint& fp, const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  fp.pathCount++;
  fp.totalSize += static_cast<int64_t>(st.st_size);
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  if (mtime > fp.latestModification) fp.latestModification = mtime;
}

}  // namespace

Reloader::Reloader(Options opts, std::vector<Callback> callbacks)
    : opts_(std::move(opts)), callbacks_(std::move(callbacks)) {}

void Reloader::AddWatchPath(std::initializer_list<std::string> paths) {
  std::lock_guard lock(mu_);
  extraPaths_.insert(extraPaths_.end(), paths.begin(), paths.end());
}

void Reloader::AddWatchPath(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  extraPaths_.insert(extraPaths_.end(), paths.begin(), paths.end());
}

core::Result<void> Reloader::Reload() {
  std::lock_guard lock(mu_);
  auto c = Load(opts_);
  if (!c) return core::Fail(c.error());
  std::shared_ptr<const Configuration> loaded = std::move(*c);
  for (const auto& callback : callbacks_) callback(loaded);
  return core::Ok();
}

void Reloader::Run(const core::Context& ctx, core::Duration interval) {
  everyInterval(ctx, interval, [this] {
    if (auto r = Reload(); !r) logger().Warn().Printf("config reload failed: {}", r.error().Message());
  });
}

void Reloader::WatchFast(const core::Context& ctx, core::Duration interval) {
  confFingerprint previous = fingerprint();
  everyInterval(ctx, interval, [&] {
    confFingerprint current = fingerprint();
    if (current != previous) {
      if (auto r = Reload(); !r) logger().Warn().Printf("config reload failed: {}", r.error().Message());
    }
    // Also after a failure: a broken file is not loaded again every tick,
    // only once it changes (or at the next periodic reload).
    previous = current;
  });
}

confFingerprint Reloader::fingerprint() const {
  std::vector<std::string> extra;
  {
    std::lock_guard lock(mu_);
    extra = extraPaths_;
  }
  confFingerprint fp;
  if (!opts_.ConfFile.empty()) {
    if (auto files = findConfigurationFiles(opts_.ConfFile)) {
      for (const auto& file : *files) accumulate(fp, file);
    }
  }
  for (const auto& path : extra) accumulate(fp, path);
  return fp;
}

}  // namespace quorvand::configuration
