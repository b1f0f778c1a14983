#include "pipeline/input/file/reader/checkpoint.h"

#include "pipeline/input/file/reader/reader.h"

namespace quorvand::pipeline::input::file::reader {

// See the comment at the top of ackPayload.
static_assert(sizeof(ackPayload) <= 80, "a line's acknowledgement payload outgrew jemalloc's 80-byte class");

namespace {
constexpr size_t kInitialRing = 64;
// Where popFrontLocked puts the line of a payload whose line was passed on
// already.
struct linesPassedAlready {
  void push(const lineSum&) noexcept {}
};
// The checkpoint whose mutex the task holds through checkpoint::held.
thread_local const checkpoint* heldCheckpoint = nullptr;
}  // namespace

checkpoint::held::held(checkpoint& cp) : cp_(cp), outer_(heldCheckpoint) {
  cp_.mu.lock();
  heldCheckpoint = &cp_;
}

checkpoint::held::~held() {
  heldCheckpoint = outer_;
  cp_.mu.unlock();
}

bool checkpoint::heldHere() const noexcept { return heldCheckpoint == this; }

void ackPayload::SetStream(std::string_view name) {
  if (name.empty()) return;
  checkpoint* c = cp();
  checkpoint::held lock(*c);
  if (stream == nullptr) stream = c->streamLocked(name);
}

void ackPayload::Covered(const pipeline::AckPayload* carrier) noexcept {
  // Only a payload of the same checkpoint can stand for this one; a merge
  // across readers keeps both callbacks, so it never comes here.
  const auto* q = dynamic_cast<const ackPayload*>(carrier);
  checkpoint::held lock(*cp());
  covered = true;
  if (q != nullptr && q != this && q->owner_ == owner_) by = pipeline::AckPayloadRef(const_cast<ackPayload*>(q));
}

void ackPayload::Refused() noexcept {
  checkpoint* c = cp();
  checkpoint::held lock(*c);
  refused = true;
  c->refusedAny_.store(true, std::memory_order_release);
}

checkpoint::~checkpoint() {
  held lock(*this);
  clearLocked();
}

void checkpoint::growLocked() {
  const size_t n = capacity_ == 0 ? kInitialRing : capacity_ * 2;
  std::unique_ptr<ackPayload*[]> grown(new ackPayload*[n]);
  std::unique_ptr<lineSum[]> grownSums(new lineSum[n]);
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_relaxed);
  for (uint64_t i = h; i != t; ++i) {
    grown[i & (n - 1)] = ring_[i & mask_];
    grownSums[i & (n - 1)] = sums_[i & mask_];
  }
  ring_ = std::move(grown);
  sums_ = std::move(grownSums);
  capacity_ = n;
  mask_ = n - 1;
}

// In line in advanceLocked, which removes one per line acknowledged.
template <class Passed>
[[gnu::always_inline]] inline void checkpoint::popFrontLocked(Passed& passed) noexcept {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  ackPayload* p = ring_[h & mask_];
  passed.push(sums_[h & mask_]);
  // Read before popped is published: from then on a last reference going
  // elsewhere recycles the payload without the mutex, and the read task may
  // already be filling it for its next line.
  const bool released = p->released;
  // Releases the slot to the read task, which reads head_ before reusing it.
  head_.store(h + 1, std::memory_order_release);
  p->popped.store(true, std::memory_order_release);
  if (released) p->giveBack();
}

checkpoint::readResult checkpoint::readGrowing(ackPayload* p, const lineSum& line, uint64_t t) {
  held lock(*this);
  readResult r;
  // Dropping the oldest before appending is the same as appending and then
  // dropping it: the new line is acknowledged by nobody yet, so it cannot
  // change whether the lines before it are done.
  if (countLocked() >= kMaxPending) {
    popFrontLocked(passed_);
    r.overflow = true;
  } else if (countLocked() == capacity_) {
    growLocked();
  }
  ring_[t & mask_] = p;
  sums_[t & mask_] = line;
  tail_.store(t + 1, std::memory_order_release);
  if (r.overflow) r.adv = advanceLocked();
  return r;
}

const std::string* checkpoint::streamLocked(std::string_view name) {
  for (const std::string& s : streams_)
    if (s == name) return &s;
  return &streams_.emplace_back(name);
}

void checkpoint::markStreamLocked(const ackPayload* p) {
  for (auto& [name, high] : acked_) {
    if (name == p->stream) {
      if (p->pos > high) high = p->pos;
      return;
    }
  }
  acked_.emplace_back(p->stream, p->pos);
}

// Rules 1 to 4a and 4c: whether p is done without looking at the payloads
// after it in the ring.
bool checkpoint::settledByOwnLocked(ackPayload* p) const {
  if (p->acked) return true;
  if (p->refused) return false;
  if (p->by) {
    // Follow the merges to the payload that carries the line now, and keep
    // that one, so that a long run of merged lines is walked once.
    ackPayload* q = p->by.As<ackPayload>();
    // Merges only ever hand a line on to a later one; the bound keeps an
    // odd pipe that hands one back from looping here.
    for (size_t steps = 0; !q->acked && !q->refused && q->by; ++steps) {
      if (steps > kMaxPending) return false;
      q = q->by.As<ackPayload>();
    }
    if (q != p->by.Get()) p->by = pipeline::AckPayloadRef(q);
    if (q->by || q->acked || q->refused || defers(q)) return q->acked;
    return settledByOwnLocked(q);
  }
  if (!p->covered) return false;
  if (p->stream != nullptr) {
    for (const auto& [name, high] : acked_)
      if (name == p->stream) return high >= p->pos;
    return false;
  }
  return ackedAny_ >= p->pos;
}

checkpoint::advance checkpoint::advanceLocked() {
  advance a;
  // The done prefix of the ring, counted first: its lines then go onto the
  // record in one run, straight from the ring's slots (settled once, and a
  // fast file's lines mostly never placed at all), before the slots go
  // back to the read task.
  const size_t count = countLocked();
  size_t done = 0;
  while (done < count) {
    ackPayload* p = at(done);
    // Most lines: acknowledged themselves, in order (rule 1), which needs
    // neither the other rules' look at merges and streams nor a call.
    if (p->acked) {
      a.pos = p->pos;
      ++done;
      continue;
    }
    if (!defers(p)) {
      if (!settledByOwnLocked(p)) break;
      a.pos = p->pos;
      ++done;
      continue;
    }
    // A run of dropped pieces without a stream: settled together by the
    // payload that ends it, which is then looked at on its own.
    size_t j = done + 1;
    while (j < count && defers(at(j))) ++j;
    if (j == count || !settledByOwnLocked(at(j))) break;
    a.pos = at(j - 1)->pos;
    done = j;
  }
  if (done == 0) return a;
  const size_t first = static_cast<size_t>(head_.load(std::memory_order_relaxed) & mask_);
  const size_t beforeWrap = std::min(done, capacity_ - first);
  passed_.pushAll(sums_.get() + first, beforeWrap);
  passed_.pushAll(sums_.get(), done - beforeWrap);
  linesPassedAlready passed;
  for (size_t i = 0; i < done; ++i) popFrontLocked(passed);
  a.moved = true;
  a.rec = passed_.share();
  return a;
}

void checkpoint::clearLocked() noexcept {
  for (size_t n = countLocked(); n != 0; --n) popFrontLocked(passed_);
  acked_.clear();
  ackedAny_ = -1;
  refusedAny_.store(false, std::memory_order_release);
}

void checkpoint::reset(uint64_t generation, const lineRecord& passed) {
  held lock(*this);
  clearLocked();
  passed_.reset(passed);
  generation_ = generation;
}

void checkpoint::dropRoomWhenEmpty() {
  // capacity_ changes on the read task only, so it is read here unlocked.
  if (capacity_ == 0) return;
  held lock(*this);
  if (countLocked() != 0) return;
  ring_.reset();
  sums_.reset();
  capacity_ = 0;
  mask_ = 0;
}

size_t checkpoint::pending() {
  held lock(*this);
  return countLocked();
}

int64_t checkpoint::ackedAny() {
  held lock(*this);
  return ackedAny_;
}

}  // namespace quorvand::pipeline::input::file::reader
