/*
 * Keeps a map from rejected index to the end of its current window and the serial of its
 * outstanding probe. Lookups inside a window answer true under the read lock; the first one past
 * it becomes the probe under the write lock, and its outcome comes back through reject(),
 * accepted() or expiry in probing(). The counters size_ and probes_ mirror the map and change
 * under the write lock, so they can be read without it.
 */
#include "pipeline/output/httpout/hec/rejected_indexes.h"

#include <mutex>

namespace quorvand::pipeline::output::httpout::hec {

RecordSerial NextRecordSerial() noexcept {
  static std::atomic<RecordSerial> next{0};
  // Adding 1 keeps 0 free to mean "no serial". Relaxed order is enough because just uniqueness
  // matters.
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

RejectedIndexes::RejectedIndexes(core::Duration ttl, int64_t limit, core::Clock& clock)
    : ttl_(ttl), limit_(limit), clock_(clock) {}

bool RejectedIndexes::shortCircuit(std::string_view index, std::string_view payload, RecordSerial& probeSerial) {
  probeSerial = 0;
  // The common case: nothing remembered, no lock.
  if (size_.load(std::memory_order_acquire) == 0 || index.empty() || payload.empty()) return false;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return false;
    if (clock_.Steady() < it->second.next) return true;
  }
  // The read lock is released before probe() takes the write lock, so probe() has to look the
  // entry up and test its window again.
  return probe(index, probeSerial);
}

bool RejectedIndexes::probe(std::string_view index, RecordSerial& probeSerial) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return false;  // forgotten meanwhile
  const core::SteadyTime now = clock_.Steady();
  if (now < it->second.next) return true;  // another event took the probe
  // An unanswered older probe is replaced without counting twice; its serial no longer matches in
  // reject().
  if (it->second.probe == 0) probes_.fetch_add(1, std::memory_order_acq_rel);
  probeSerial = NextRecordSerial();
  it->second.probe = probeSerial;
  // Moving the window admits one probe: with a ttl of 300 s, two threads arriving at 300 s see the
  // first set next to 600, and the second then gets true.
  it->second.next = core::SteadyAfter(now, ttl_);
  return false;
}

RejectedIndexes::rejection RejectedIndexes::reject(std::string_view index, RecordSerial serial) {
  if (index.empty()) return {};
  std::unique_lock lock(mu_);
  const core::SteadyTime now = clock_.Steady();
  auto it = entries_.find(index);
  if (it == entries_.end()) {
    prune(now);
    // At the limit the rejection is still reported but not remembered, so the next one for this
    // index is reported again.
    if (limit_ > 0 && static_cast<int64_t>(entries_.size()) >= limit_) return {true, false};
    entries_.emplace(std::string(index), rejectedEntry{core::SteadyAfter(now, ttl_), 0});
    size_.fetch_add(1, std::memory_order_acq_rel);
    return {true, true};
  }
  // The test for 0 matters: unmarked records and entries without a probe both hold 0, and a match
  // would drive probes_ below zero.
  if (serial != 0 && it->second.probe == serial) {
    it->second.probe = 0;
    probes_.fetch_sub(1, std::memory_order_acq_rel);
    it->second.next = core::SteadyAfter(now, ttl_);
    return {true, true};
  }
  // Rejections of records that aren't the current probe, such as those already under way, stay
  // quiet and leave the window alone.
  return {false, true};
}

bool RejectedIndexes::accepted(std::string_view index) {
  if (index.empty() || size_.load(std::memory_order_acquire) == 0) return false;
  std::unique_lock lock(mu_);
  auto it = entries_.find(index);
  if (it == entries_.end()) return false;
  // An outstanding probe disappears with its entry, so it must leave the count too.
  if (it->second.probe != 0) probes_.fetch_sub(1, std::memory_order_acq_rel);
  entries_.erase(it);
  size_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool RejectedIndexes::probing() {
  if (probes_.load(std::memory_order_acquire) == 0) return false;
  std::unique_lock lock(mu_);
  const core::SteadyTime now = clock_.Steady();
  for (auto& [name, e] : entries_) {
    if (e.probe != 0 && now >= e.next) {
      // Its answer never came within the window: a later event may probe.
      e.probe = 0;
      probes_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  return probes_.load(std::memory_order_acquire) > 0;
}

void RejectedIndexes::prune(core::SteadyTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // With a ttl of 300 s, an entry made at 0 has next at 300 and goes once the clock passes 600,
    // unless a probe moved next on.
    if (now - it->second.next > ttl_) {
      if (it->second.probe != 0) probes_.fetch_sub(1, std::memory_order_acq_rel);
      it = entries_.erase(it);
      size_.fetch_sub(1, std::memory_order_acq_rel);
    } else {
      ++it;
    }
  }
}

bool shortCircuit(RejectedIndexes* mem, std::string_view index, std::string_view payload, RecordSerial& probeSerial) {
  // Cleared here as well, so a null memory can't leave the caller a stale serial.
  probeSerial = 0;
  return mem != nullptr && mem->shortCircuit(index, payload, probeSerial);
}
RejectedIndexes::rejection reject(RejectedIndexes* mem, std::string_view index, RecordSerial serial) {
  return mem == nullptr ? RejectedIndexes::rejection{} : mem->reject(index, serial);
}
bool accepted(RejectedIndexes* mem, std::string_view index) { return mem != nullptr && mem->accepted(index); }
bool probing(RejectedIndexes* mem) { return mem != nullptr && mem->probing(); }

}  // namespace quorvand::pipeline::output::httpout::hec
