// InputTestPeer: reaches the rotated input's record for the tests' checks
// that have no public face. Every call takes the input's lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/input/file/rotated/input.h"

namespace quorvand::pipeline::input::file::rotated {

class InputTestPeer {
 public:
  static std::vector<std::string> order(Input& in) {
    std::lock_guard lock(in.mu_);
    std::vector<std::string> v;
    for (const auto& w : in.filesOrdered_) v.push_back(w->path);
    return v;
  }
  static size_t held(Input& in) {
    std::lock_guard lock(in.mu_);
    return in.later_.size();
  }
  static bool pendingRelist(Input& in) {
    std::lock_guard lock(in.mu_);
    return in.pendingRelist_;
  }
  static void shed(Input& in) {
    std::lock_guard lock(in.mu_);
    in.shedUnderPressure();
  }
  static bool sync(Input& in, const pipeline::Context& ctx) {
    std::lock_guard lock(in.mu_);
    return in.sync(ctx);
  }
  static void onOpen(Input& in, std::function<void(const std::string&)> fn) {
    std::lock_guard lock(in.mu_);
    in.onOpen_ = std::move(fn);
  }
  static void afterListing(Input& in, std::function<void()> fn) {
    std::lock_guard lock(in.mu_);
    in.afterListing_ = std::move(fn);
  }
  // Records pendingRelist as each pass ends its decisions.
  static void watchRelist(Input& in, std::vector<bool>& seen) {
    std::lock_guard lock(in.mu_);
    in.beforeReaders_ = [&in, &seen] { seen.push_back(in.pendingRelist_); };
  }
  static bool pendingTail(Input& in) {
    std::lock_guard lock(in.mu_);
    return in.pendingTail_;
  }
  static int openCount(Input& in) {
    std::lock_guard lock(in.mu_);
    return in.openCount();
  }
  // Lowers the cap and enforces it, as the end of a pass does.
  static void enforceCap(Input& in, int maxFiles) {
    std::lock_guard lock(in.mu_);
    in.cfg_.MaxFiles = maxFiles;
    in.enforceCap();
  }
  // The later runs' logs held: path and whether it is an orphan.
  static std::map<std::string, bool> later(Input& in) {
    std::lock_guard lock(in.mu_);
    std::map<std::string, bool> m;
    for (const auto& [id, w] : in.later_) m[w->path] = w->retained;
    return m;
  }
  static bool laterRetry(Input& in) {
    std::lock_guard lock(in.mu_);
    return in.laterRetry_;
  }
  static std::string leftFrom(Input& in) {
    std::lock_guard lock(in.mu_);
    return in.leftFrom_;
  }
  static bool left(Input& in, const std::string& path) {
    std::lock_guard lock(in.mu_);
    return in.left(path);
  }
  // The descriptors of the held later-run logs, by path.
  static std::map<std::string, int> laterFds(Input& in) {
    std::lock_guard lock(in.mu_);
    std::map<std::string, int> m;
    for (const auto& [id, w] : in.later_) m[w->path] = w->file ? w->file->Fd() : -1;
    return m;
  }
  // Whether the record of path is retained (read from its descriptor).
  static bool retained(Input& in, const std::string& path) {
    std::lock_guard lock(in.mu_);
    for (const auto& w : in.filesOrdered_)
      if (w->path == path) return w->retained;
    return false;
  }
  // Rows left open still undecided, and how many were marked looked.
  static std::pair<size_t, size_t> stale(Input& in) {
    std::lock_guard lock(in.mu_);
    size_t looked = 0;
    for (const auto& [id, s] : in.stale_) looked += s.looked ? 1 : 0;
    return {in.stale_.size(), looked};
  }
  // Reads every line the input has now: Next until it has nothing three
  // times, with a discovery pass after each time it had nothing.
  static std::vector<std::string> readOn(Input& in, const pipeline::Context& ctx) {
    std::vector<std::string> got;
    for (int idle = 0; idle < 3;) {
      auto ev = in.Next(ctx);
      if (ev && *ev) {
        got.push_back((*ev)->Message.str());
        idle = 0;
        continue;
      }
      idle++;
      sync(in, ctx);
    }
    return got;
  }
};

}  // namespace quorvand::pipeline::input::file::rotated
