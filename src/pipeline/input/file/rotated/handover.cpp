// Hand-over between container runs: the logs of later runs that an input
// holds open pass, when it closes, to the input of the run that follows,
// each on an open file description of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/natural/natural.h"
#include "core/syserr.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/listing.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/file/rotated/order.h"
#include "pipeline/input/file/rotated/reopen.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/input/file"); }

// All but the last element, as written.
std::string_view dirPart(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

core::Result<core::UniqueFd> reopen(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) return core::Fail(core::SysError("reopen", proc, EINVAL));
  // A closed descriptor has no /proc entry at all; say that, not ENOENT.
  if (::fcntl(fd, F_GETFD) < 0) return core::Fail(core::SysError("reopen", proc, errno));
  core::UniqueFd nf(::open(proc.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!nf) return core::Fail(core::SysError("open", proc, errno));
  return nf;
}

void Input::LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) {
  std::lock_guard lock(mu_);
  if (!cfg_.EarlierLiveFiles || closed_ || dirPart(run) != dirPart(cfg_.Path)) return;
  const std::string name = baseName(run);
  if (leftFrom_.empty() || fromRun(name, leftFrom_)) leftFrom_ = name;
  leftTo_ = std::move(give);
}

bool Input::left(const std::string& path) const {
  return !leftFrom_.empty() && fromRun(leftFrom_, baseName(path));
}

std::function<bool(int fd)> Input::floor(const std::string& path, std::function<void()> settle) const {
  return [freeSpace = cfg_.FreeSpace, floor = cfg_.MinFreeSpacePercent, path,
          settle = std::move(settle)](int fd) -> bool {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Still on disk: its reader opens it by name.
    if (st.st_nlink != 0) return false;
    auto sp = freeSpace(fd, path);
    if (!sp || sp->Total == 0) return false;
    if (sp->Free * 100 >= static_cast<uint64_t>(floor) * sp->Total) return false;
    logger().Warn().Printf(
        "{}, a later run's log handed over to that run's reader, was deleted by the runtime and is let go of before "
        "that reader was built: the filesystem has {}% free, under the {}% floor (retainedLogsMinFreeSpacePercent); up "
        "to {} unread bytes of it are lost{}",
        path, sp->Free * 100 / sp->Total, floor, st.st_size, countLoss("retained_shed", st.st_size));
    if (settle) settle();
    return true;
  };
}

void Input::handOver() {
  std::vector<pipeline::OpenLog> given;
  for (auto it = later_.begin(); it != later_.end();) {
    auto w = it->second;
    if (!left(w->path)) {
      ++it;
      continue;
    }
    it = later_.erase(it);
    if (!w->file) continue;
    auto nf = reopen(w->file->Fd());
    if (!nf) {
      if (w->retained || w->file->Unlinked()) {
        auto g = letGo(*w);
        if (g.unread > 0) {
          log().Warn().Printf("{}, a later run's log the runtime deleted, could not be handed over to that run's "
                              "reader, and is let go of with the close; {} unread bytes of it are lost. {}{}",
                              w->path, g.unread, nf.error().Message(), countLoss("retained_closed", g.unread));
        }
      } else {
        log().Debug().Printf("({}) {}, a later run's log, could not be handed over to that run's reader, which opens "
                             "it by name. {}",
                             initializedOutputName_, w->path, nf.error().Message());
      }
    } else {
      auto settle = settleOnShed(*w);
      std::function<bool(int)> shed;
      if (cfg_.MinFreeSpacePercent >= 0) shed = floor(w->path, std::move(settle));
      given.push_back({.Path = w->path, .File = std::move(*nf), .Shed = std::move(shed)});
      log().Debug().Printf("({}) {}, a later run's log, is handed over to that run's reader", initializedOutputName_,
                           w->path);
    }
    // Only the new descriptor refers to the file now.
    closeHeld(*w);
  }
  if (given.empty()) return;
  if (!leftTo_) {
    pipeline::CloseLogs(given);
    return;
  }
  leftTo_(std::move(given));
}

core::Result<void> Input::inherit(std::span<const pipeline::OpenLog> logs) {
  const std::string liveBase = baseName(cfg_.Path);
  for (const auto& l : logs) {
    auto nf = reopen(l.File.Get());
    if (!nf) {
      closeInherited();
      return core::Fail(core::Error::WrapPrefix(fmt::format("rotated: {}, handed over, could not be reopened: ", l.Path),
                                                nf.error()));
    }
    // New owns the descriptor from here, and closes it when it fails.
    auto f = file::New(nf->Release(), l.Path);
    if (!f) {
      closeInherited();
      return core::Fail(core::Error::WrapPrefix(fmt::format("rotated: {}, handed over: ", l.Path), f.error()));
    }
    auto w = std::make_shared<fileWrapper>();
    w->id = (*f)->ID;
    w->path = l.Path;
    w->file = *f;
    if (filesMap_.contains(w->id) || later_.contains(w->id)) {
      closeHeld(*w);
      continue;
    }
    w->retained = w->file->Unlinked();
    if (w->retained) {
      log().Info().Printf("{} was deleted before its reader was built; reading it from the descriptor the reader of an "
                          "earlier run held open",
                          l.Path);
    }
    if (cfg_.EarlierLiveFiles && core::natural::compareNames(baseName(l.Path), liveBase, true) > 0) {
      later_[w->id] = w;
    } else {
      filesMap_[w->id] = w;
      filesOrdered_.push_back(w);
    }
  }
  std::sort(filesOrdered_.begin(), filesOrdered_.end(),
            [&](const wrapper& a, const wrapper& b) { return compareNewestFirst(cfg_, a->path, b->path) < 0; });
  return core::Ok();
}

void Input::closeInherited() {
  for (const auto& w : filesOrdered_) closeHeld(*w);
  for (const auto& [id, w] : later_) closeHeld(*w);
  filesOrdered_.clear();
  filesMap_.clear();
  later_.clear();
}

}  // namespace quorvand::pipeline::input::file::rotated
