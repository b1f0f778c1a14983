/*
 * Decides how many containers and events of one user are followed, and holds back an engine's
 * events until its listing is known. In the admission a container moves from pick, which reserves
 * a place in pending_, to admit, which gives it one in window_ and held_; settle then frees
 * leftover reservations and notes failures. beginWindow starts a listing round and swept ends it,
 * dropping held containers the round did not admit. The gate opens once and stays open: hold
 * stores observations until release replays them.
 */
#include "pipeline/input/docker/watcher/admission.h"

#include <algorithm>

#include "core/log/logger.h"

namespace quorvand::pipeline::input::docker::watcher {

namespace {
core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}
}  // namespace

admission::admission(int uid, int max, double burst, double rate, pipeline::watcher::LogLimiter& warned,
                     core::Clock& clock)
    : uid_(uid),
      max_(max),
      warned_(warned),
      clock_(clock),
      burst_(burst),
      rate_(rate),
      tokens_(burst),
      last_(clock.Steady()) {}

void admission::beginWindow() {
  std::lock_guard lock(mu_);
  window_.clear();
  pending_.clear();
}

int admission::countKind(const std::map<std::string, bool>& m, bool finished) const {
  return static_cast<int>(std::count_if(m.begin(), m.end(), [&](const auto& e) { return e.second == finished; }));
}

std::vector<std::string> admission::pick(const std::string& key, const std::vector<client::Listed>& entries) {
  std::lock_guard lock(mu_);
  std::set<std::string> listedIDs;
  for (const auto& e : entries) listedIDs.insert(e.ID);
  std::set<std::string>* failing = nullptr;
  if (auto it = failing_.find(key); it != failing_.end()) {
    failing = &it->second;
    // Forgets failures of ids absent from this listing, so removed containers do not pile up in
    // the set.
    std::erase_if(*failing, [&](const std::string& id) { return !listedIDs.contains(id); });
  }
  std::vector<std::string> out;
  for (bool finished : {false, true}) {
    std::vector<std::string> held, fresh, failed;
    std::set<std::string> seen;
    for (const auto& e : entries) {
      if (e.Finished != finished || !seen.insert(e.ID).second) continue;
      if (held_.contains(e.ID))
        held.push_back(e.ID);
      else if (failing != nullptr && failing->contains(e.ID))
        failed.push_back(e.ID);
      else
        fresh.push_back(e.ID);
    }
    std::sort(held.begin(), held.end());
    std::sort(fresh.begin(), fresh.end());
    std::sort(failed.begin(), failed.end());
    std::vector<std::string> candidates = std::move(held);
    candidates.insert(candidates.end(), fresh.begin(), fresh.end());
    candidates.insert(candidates.end(), failed.begin(), failed.end());
    // Pending ids count as taken, because another engine of this user may have picked them without
    // admitting them yet. With max_ 3, one id in window_ and one pending, room is 1. The clamp
    // stops a negative value, which resize would read as a huge size.
    const int room = std::max(0, max_ - countKind(window_, finished) - countKind(pending_, finished));
    if (static_cast<int>(candidates.size()) > room) {
      warnFull(finished);
      candidates.resize(room);
    }
    for (auto& id : candidates) {
      pending_[id] = finished;
      out.push_back(std::move(id));
    }
  }
  return out;
}

bool admission::admit(const std::string& id, bool finished) {
  std::lock_guard lock(mu_);
  if (auto it = window_.find(id); it != window_.end() && it->second == finished) return true;
  if (countKind(window_, finished) >= max_) {
    warnFull(finished);
    return false;
  }
  // An id already held skips this bound. held_ can outgrow one window because it still carries the
  // ids of earlier windows until swept.
  if (!held_.contains(id) && held_.size() >= static_cast<size_t>(2) * max_) {
    warnFull(finished);
    return false;
  }
  held_[id] = finished;
  window_[id] = finished;
  pending_.erase(id);
  for (auto& [key, ids] : failing_) ids.erase(id);
  return true;
}

bool admission::isHeld(const std::string& id) {
  std::lock_guard lock(mu_);
  return held_.contains(id);
}

void admission::release(const std::string& id) {
  std::lock_guard lock(mu_);
  held_.erase(id);
  window_.erase(id);
}

void admission::settle(const std::string& key, const std::vector<std::string>& picked) {
  std::lock_guard lock(mu_);
  for (const auto& id : picked) {
    // The reservation goes whatever the outcome. A picked id missing from window_ counts as
    // failed, whether its inspection failed or admit refused it, and goes last in this key's next
    // pick.
    pending_.erase(id);
    if (!window_.contains(id)) failing_[key].insert(id);
  }
}

void admission::swept(const std::set<std::string>& presentKeys) {
  std::lock_guard lock(mu_);
  held_ = window_;
  std::erase_if(failing_, [&](const auto& e) { return !presentKeys.contains(e.first); });
}

bool admission::event() {
  std::lock_guard lock(mu_);
  const core::SteadyTime now = clock_.Steady();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  // Refills by elapsed time up to burst_: at a rate of 20, half a second adds 10 tokens. A clock
  // reading before last_ adds nothing instead of taking tokens away.
  tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * rate_);
  last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  if (warned_.Allow("events of uid " + std::to_string(uid_)))
    logger().Warn().Printf("rootless podman of uid {} sends events faster than {} a second, leaving the rest to the next listing",
                           uid_, rate_);
  return false;
}

void admission::warnFull(bool finished) {
  const char* word = finished ? "finished" : "unfinished";
  if (warned_.Allow(std::string(word) + " containers of uid " + std::to_string(uid_)))
    logger().Warn().Printf(
        "rootless podman of uid {} reports more than {} {} containers, following {} of them ([general.docker] "
        "rootlessMaxContainers)",
        uid_, max_, word, max_);
}

size_t admission::heldCount() {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::set<std::string> admission::failingOf(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = failing_.find(key);
  return it == failing_.end() ? std::set<std::string>{} : it->second;
}

bool eventGate::older(const observation& o) const {
  if (o.gone || !o.info) return false;
  auto it = listed_.find(o.id);
  // An unlisted container gets the zero time, so its observation does not count as stale.
  const client::Time listedAt = it == listed_.end() ? client::kZeroTime : it->second;
  return o.info->InspectedAt < listedAt;
}

bool eventGate::hold(const observation& o) {
  std::lock_guard lock(mu_);
  if (open_) return o.gone ? false : older(o);
  auto it = held_.find(o.id);
  if (it == held_.end()) {
    // A full gate refuses only new containers; those already in held_ keep being updated.
    // Returning true still tells the caller not to apply the lost observation.
    if (max_ > 0 && order_.size() >= static_cast<size_t>(max_)) {
      ++skipped_;
      return true;
    }
    it = held_.emplace(o.id, heldContainer{}).first;
    order_.push_back(o.id);
  }
  if (o.gone) {
    it->second.gone = o;
  } else {
    it->second.live = o;
    // A later live observation cancels an earlier gone one, or release would report the container
    // gone although it came back.
    it->second.gone.reset();
  }
  return true;
}

int64_t eventGate::release(std::map<std::string, client::Time> listing, const applyFunc& apply) {
  std::lock_guard lock(mu_);
  listed_ = std::move(listing);
  for (const auto& id : order_) {
    const heldContainer& h = held_[id];
    if (h.live && !older(*h.live)) apply(h.live->id, h.live->info, false, h.live->replayed);
    if (h.gone) apply(h.gone->id, nullptr, true, h.gone->replayed);
  }
  order_.clear();
  held_.clear();
  // Opened under the same lock as the replay, so no later observation can pass before the held
  // ones are applied.
  open_ = true;
  return skipped_;
}

}  // namespace quorvand::pipeline::input::docker::watcher
