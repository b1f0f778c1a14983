/*
 * Tracks, for the current epoch, how many holders wait on each ID and which IDs were answered, all
 * under one mutex. A call to hold, pass or release with an older epoch does nothing, so late
 * callers cannot disturb IDs reused after a restart. Within an epoch an ID must be held before
 * pass records it, and the last release forgets the answer.
 */
#include "pipeline/output/httpout/hec/ack_channel.h"

namespace quorvand::pipeline::output::httpout::hec {

std::pair<uint64_t, core::Signal> AckChannel::current() const {
  std::lock_guard lock(mu_);
  return {epoch_, changed_};
}

// Only the first caller still on the current epoch advances it. If two come with epoch 3, the
// first gets {4, true} and the second {4, false}; both IDs are then held in epoch 4.
std::pair<uint64_t, bool> AckChannel::restart(uint64_t epoch, int64_t id, std::string_view endpoint) {
  core::Signal old;
  bool advanced = false;
  uint64_t now = 0;
  {
    std::lock_guard lock(mu_);
    if (epoch == epoch_) {
      ++epoch_;
      old = changed_;
      changed_ = core::Signal();
      waiting_.clear();
      answered_.clear();
      advanced = true;
      if (!endpoint.empty()) {
        endpoint_ = std::string(endpoint);
        endpointShown_.clear();
      }
    }
    ++waiting_[id];
    now = epoch_;
  }
  // Closed outside the lock: the signal's callbacks run on this thread.
  if (advanced) old.Close();
  return {now, advanced};
}

// The first endpoint named in an epoch is kept and a different one is refused, with the bound one
// reported. A stale epoch gets true and binds nothing.
bool AckChannel::bind(uint64_t epoch, std::string_view endpoint, std::string_view shownAs, std::string* boundShown) {
  std::lock_guard lock(mu_);
  if (endpoint.empty() || epoch != epoch_) return true;
  if (endpoint_.empty() || endpoint_ == endpoint) {
    endpoint_ = std::string(endpoint);
    endpointShown_ = std::string(shownAs);
    return true;
  }
  if (boundShown != nullptr) *boundShown = endpointShown_.empty() ? endpoint_ : endpointShown_;
  return false;
}

std::string AckChannel::endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

// True once per object; a restart does not reset it.
bool AckChannel::firstMissingAckID() {
  std::lock_guard lock(mu_);
  if (missingTold_) return false;
  missingTold_ = true;
  return true;
}

bool AckChannel::held(uint64_t epoch, int64_t id) const {
  std::lock_guard lock(mu_);
  if (epoch != epoch_) return false;
  auto it = waiting_.find(id);
  return it != waiting_.end() && it->second > 0;
}

void AckChannel::hold(uint64_t epoch, int64_t id) {
  std::lock_guard lock(mu_);
  if (epoch == epoch_) ++waiting_[id];
}

void AckChannel::release(uint64_t epoch, int64_t id) {
  std::lock_guard lock(mu_);
  if (epoch != epoch_) return;
  auto it = waiting_.find(id);
  if (it != waiting_.end() && it->second > 1) {
    --it->second;
    return;
  }
  if (it != waiting_.end()) waiting_.erase(it);
  answered_.erase(id);
}

void AckChannel::pass(uint64_t epoch, int64_t id) {
  std::lock_guard lock(mu_);
  if (epoch != epoch_) return;
  auto it = waiting_.find(id);
  if (it != waiting_.end() && it->second > 0) answered_.insert(id);
}

bool AckChannel::passed(uint64_t epoch, int64_t id) const {
  std::lock_guard lock(mu_);
  return epoch == epoch_ && answered_.count(id) != 0;
}

}  // namespace quorvand::pipeline::output::httpout::hec
