/*
 * Keeps open logs behind one mutex until the next run takes them. The first gift with a log that
 * can shed starts a task, which on each tick closes the logs that ask for it. Taking marks the box
 * abandoned, stops the task and hands over the rest. The task needs the mutex on its tick, so it
 * is moved out under the lock and stopped after it; stopping it inside would deadlock.
 */
#include "pipeline/watcher/bequest.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/syserr.h"

namespace quorvand::pipeline::watcher {

bequest::~bequest() {
  core::Task stopping;
  std::vector<pipeline::OpenLog> left;
  {
    std::lock_guard lock(mu_);
    stopping = std::move(task_);
    left.swap(logs_);
  }
  stopping.Stop();
  // Nobody took them: they must not leak.
  if (!left.empty()) pipeline::CloseLogs(left);
}

void bequest::give(std::vector<pipeline::OpenLog> logs) {
  if (logs.empty()) return;
  std::unique_lock lock(mu_);
  if (abandoned_) {
    // Closing the files needs nothing the mutex guards, so other callers are not held up by it.
    lock.unlock();
    pipeline::CloseLogs(logs);
    return;
  }
  bool sheds = false;
  for (auto& l : logs) {
    // Shed must be looked at before the move on the next line takes it away.
    sheds = sheds || static_cast<bool>(l.Shed);
    logs_.push_back(std::move(l));
  }
  // Logs that never shed need no task (a burst of objects deleted before
  // they were built gives each its box).
  if (!watching_ && sheds) {
    watching_ = true;
    task_.Start(ctx_, [this](const core::Context& ctx) { watch(ctx); });
  }
}

void bequest::watch(const core::Context& ctx) {
  while (ctx.WaitFor(kShedInterval)) {
    std::lock_guard lock(mu_);
    for (auto it = logs_.begin(); it != logs_.end();) {
      if (it->Shed && it->Shed(it->File.Get())) {
        std::vector<pipeline::OpenLog> one;
        one.push_back(std::move(*it));
        pipeline::CloseLogs(one);
        it = logs_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::vector<pipeline::OpenLog> bequest::take() {
  core::Task stopping;
  std::vector<pipeline::OpenLog> taken;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    if (watching_) {
      watching_ = false;
      stopping = std::move(task_);
    }
    taken.swap(logs_);
    // Once set, this is never cleared, so a later take that finds the box empty does not undo it.
    if (!deleted_) {
      for (const auto& l : taken) {
        if (l.Deleted()) {
          deleted_ = true;
          break;
        }
      }
    }
  }
  // Joined outside the lock: the task takes it on its tick.
  stopping.Stop();
  return taken;
}

bool bequest::tookDeleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

void give(bequest* b, std::vector<pipeline::OpenLog> logs) {
  if (logs.empty()) return;
  if (b == nullptr) {
    pipeline::CloseLogs(logs);
    return;
  }
  b->give(std::move(logs));
}

std::vector<pipeline::OpenLog> take(bequest* b) { return b == nullptr ? std::vector<pipeline::OpenLog>{} : b->take(); }

bool tookDeleted(const bequest* b) { return b != nullptr && b->tookDeleted(); }

core::Result<bool> PathGone(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  // Saved at once, before another call can overwrite errno.
  int err = errno;
  if (err == ENOENT) return true;
  return std::unexpected(core::SysError("stat", path, err));
}

}  // namespace quorvand::pipeline::watcher
