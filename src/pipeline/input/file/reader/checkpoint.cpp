#include "pipeline/input/file/reader/checkpoint.h"

namespace quorvand::pipeline::input::file::reader {

namespace {
constexpr size_t kInitialRing = 64;
}  // namespace

void ackPayload::SetStream(std::string_view name) {
  if (cp == nullptr) return;
  std::lock_guard lock(cp->mu);
  if (stream.empty()) stream.assign(name);
}

checkpoint::~checkpoint() {
  std::lock_guard lock(mu);
  clearLocked();
}

void checkpoint::growLocked() {
  const size_t n = capacity_ == 0 ? kInitialRing : capacity_ * 2;
  std::unique_ptr<ackPayload*[]> grown(new ackPayload*[n]);
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  for (uint64_t i = h; i != t; ++i) grown[i & (n - 1)] = ring_[i & mask_];
  ring_ = std::move(grown);
  capacity_ = n;
  mask_ = n - 1;
}

void checkpoint::popFrontLocked() noexcept {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  ackPayload* p = ring_[h & mask_];
  // Releases the slot to the read task, which reads head_ before reusing it.
  head_.store(h + 1, std::memory_order_release);
  p->Unref();
}

checkpoint::readResult checkpoint::read(ackPayload* p) {
  p->Ref();
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  const uint64_t used = t - head_.load(std::memory_order_acquire);
  if (used < capacity_) {
    ring_[t & mask_] = p;
    tail_.store(t + 1, std::memory_order_release);
    return {};
  }
  std::lock_guard lock(mu);
  readResult r;
  // Dropping the oldest before appending is the same as appending and then
  // dropping it: the new line is acknowledged by nobody yet, so it cannot
  // change whether the lines before it are done.
  if (countLocked() >= kMaxPending) {
    popFrontLocked();
    r.overflow = true;
  } else if (countLocked() == capacity_) {
    growLocked();
  }
  ring_[t & mask_] = p;
  tail_.store(t + 1, std::memory_order_release);
  if (r.overflow) r.adv = advanceLocked();
  return r;
}

checkpoint::advance checkpoint::ackLocked(ackPayload* p) {
  p->acked = true;
  if (!p->stream.empty()) {
    bool found = false;
    for (auto& [name, high] : acked_) {
      if (name == p->stream) {
        if (p->pos > high) high = p->pos;
        found = true;
        break;
      }
    }
    if (!found) acked_.emplace_back(p->stream, p->pos);
  }
  if (p->pos > ackedAny_) ackedAny_ = p->pos;
  return advanceLocked();
}

// Rules 1, 2 and 4: whether p is done without looking at later payloads.
bool checkpoint::settledByOwnLocked(const ackPayload* p) const {
  if (p->acked) return true;
  if (!p->stream.empty()) {
    for (const auto& [name, high] : acked_)
      if (name == p->stream) return high >= p->pos;
    return false;
  }
  return ackedAny_ >= p->pos;
}

checkpoint::advance checkpoint::advanceLocked() {
  advance a;
  size_t count = countLocked();
  while (count != 0) {
    const ackPayload* p = at(0);
    if (p->acked || !p->stream.empty() || !p->piece) {
      if (!settledByOwnLocked(p)) break;
      a.pos = p->pos;
      a.moved = true;
      popFrontLocked();
      --count;
      continue;
    }
    // A run of pieces without a stream: settled together by the payload
    // that ends it, which is then looked at on its own in the next round.
    size_t j = 1;
    while (j < count) {
      const ackPayload* q = at(j);
      if (q->acked || !q->stream.empty() || !q->piece) break;
      ++j;
    }
    if (j == count || !settledByOwnLocked(at(j))) break;
    for (size_t k = 0; k < j; ++k) {
      a.pos = at(0)->pos;
      popFrontLocked();
    }
    count -= j;
    a.moved = true;
  }
  return a;
}

void checkpoint::clearLocked() noexcept {
  for (size_t n = countLocked(); n != 0; --n) popFrontLocked();
  acked_.clear();
  ackedAny_ = -1;
}

void checkpoint::reset(uint64_t generation) {
  std::lock_guard lock(mu);
  clearLocked();
  generation_ = generation;
}

size_t checkpoint::pending() {
  std::lock_guard lock(mu);
  return countLocked();
}

int64_t checkpoint::ackedAny() {
  std::lock_guard lock(mu);
  return ackedAny_;
}

}  // namespace quorvand::pipeline::input::file::reader
