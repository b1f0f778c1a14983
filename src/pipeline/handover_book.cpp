#include "pipeline/handover_book.h"

#include <algorithm>

#include "pipeline/event.h"
#include "pipeline/same_bytes.h"

namespace quorvand::pipeline {

namespace {
// Settled keys kept for reuse before they are swept out.
constexpr size_t kIdleKeys = 256;
}  // namespace

using detail::publishingBook;

void Handover::hand(Event& event) {
  const std::string_view key = event.AckKey();
  uint64_t seq = 0;
  uint64_t prev = 0;
  {
    std::lock_guard lock(mu_);
    // The numbers of a key are recorded in the order they were handed.
    recordWindowLocked();
    seq = nextSeq();
    windowStart_ = seq + 1;
    prev = recordLocked(key, seq);
  }
  event.SetHandover(shared_from_this(), std::string(key), seq, prev);
}

uint64_t Handover::nextSeq() noexcept {
  // One task hands, so the count needs no read-modify-write.
  const uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
  seq_.store(seq, std::memory_order_relaxed);
  return seq;
}

// In line: when the window wraps it records every event it still holds
// (all of them, for an output that acknowledges after many more were
// handed), and the call was a third of that.
[[gnu::always_inline]] inline uint64_t Handover::recordInLocked(keyState& st, uint64_t seq) {
  uint64_t prev = 0;
  if (st.idle) {
    st.idle = false;
    --idle_;
  }
  if (st.empty()) {
    st.seqs.clear();
    st.head = 0;
  } else {
    prev = st.seqs.back();
  }
  st.seqs.push_back(seq);
  ++outstanding_;
  return prev;
}

void Handover::recordRunInLocked(keyState& st, uint64_t first, uint64_t n) {
  recordInLocked(st, first);
  if (n == 1) return;
  // Numbers are handed in increasing order, so the run follows what the
  // key holds already.
  const size_t at = st.seqs.size();
  st.seqs.resize(at + n - 1);
  uint64_t* out = st.seqs.data() + at;
  for (uint64_t i = 1; i != n; ++i) out[i - 1] = first + i;
  outstanding_ += n - 1;
}

uint64_t Handover::recordLocked(std::string_view key, uint64_t seq) {
  if (key.empty()) {
    alone_.insert(seq);
    ++outstanding_;
    return 0;
  }
  return recordInLocked(*findLocked(key, true), seq);
}

void Handover::handingSlow(Event& event, const std::shared_ptr<Handover>& self, HandoverKeySpares& spares) {
  const std::string_view key = event.AckKey();
  if (key.empty()) {
    // Rare (a callback without a stream): the locked path.
    hand(event);
    return;
  }
  if (!pubKey_ || !SameBytes(*pubKey_, key)) {
    pubKey_ = std::make_shared<const std::string>(key);
    pubPrev_ = 0;
  }
  // The spares' key is this one when it shares its text.
  const HandoverKey* k = spares.Key();
  if (k == nullptr || k->Name() != pubKey_.get() || k->Book() != this) spares.Reset(new HandoverKey(self, pubKey_));
  const uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
  const size_t at = seq % kWindow;
  if (window_[at].load(std::memory_order_relaxed) != 0) {
    // The window is full: what it holds goes into the map, under one lock.
    std::lock_guard lock(mu_);
    recordWindowLocked();
  }
  nextSeq();
  if (windowKeys_.empty() || windowKeys_.back().second != pubKey_) windowKeys_.emplace_back(seq, pubKey_);
  event.SetHandover(spares, seq, pubPrev_);
  pubPrev_ = seq;
  // Released before the event reaches the output, so that an
  // acknowledgement from any task finds it.
  window_[at].store(seq, std::memory_order_release);
  publishingBook = this;
  detail::handingSpares = &spares;
}

void Handover::recordWindowLocked() {
  const uint64_t end = seq_.load(std::memory_order_relaxed) + 1;
  size_t k = 0;
  // The state of windowKeys_[k], looked up once per run of its events (the
  // map's nodes stay where they are while keys are added).
  keyState* st = nullptr;
  for (uint64_t seq = windowStart_; seq != end;) {
    std::atomic<uint64_t>& slot = window_[seq % kWindow];
    uint64_t cur = slot.load(std::memory_order_acquire);
    if (cur == 0) {  // handed by the locked path
      ++seq;
      continue;
    }
    if ((cur & (kAckedBit | kWithdrawnBit)) == 0) {
      // Only this task and holders of the lock write a slot, so a plain
      // load and store take it: an acknowledgement that comes later finds
      // the event recorded when it gets the lock.
      while (k + 1 < windowKeys_.size() && windowKeys_[k + 1].first <= seq) {
        ++k;
        st = nullptr;
      }
      if (st == nullptr) st = findLocked(*windowKeys_[k].second, true);
      // The events still waiting come in runs of one key (an output that
      // acknowledges later leaves the whole window so): each run goes into
      // the key's numbers at once, rather than one append per event.
      const uint64_t keyEnd = k + 1 < windowKeys_.size() ? std::min(end, windowKeys_[k + 1].first) : end;
      uint64_t last = seq + 1;
      while (last != keyEnd && window_[last % kWindow].load(std::memory_order_acquire) == last) ++last;
      recordRunInLocked(*st, seq, last - seq);
      for (uint64_t s = seq; s != last; ++s) window_[s % kWindow].store(0, std::memory_order_relaxed);
      seq = last;
      continue;
    }
    // Settled in the window.
    if ((cur & kWithdrawnBit) != 0) ++givenBack_;
    slot.store(0, std::memory_order_relaxed);
    ++seq;
  }
  windowStart_ = end;
  windowKeys_.clear();
}

bool Handover::settleWindow(uint64_t seq, uint64_t bit) noexcept {
  // The task that publishes, within Publish (an output that acknowledges
  // at once): nothing but this task and holders of the lock write a slot,
  // and an event is settled once, by the task that holds it, so a plain
  // store settles it without a lock or a read-modify-write. Any other task
  // settles under the lock (settleWindowLocked): most outputs that
  // acknowledge from a task of their own do so long after the window
  // moved on, so they never touch the window's lines, which the read task
  // writes one per event, and the read task records the window without a
  // read-modify-write per slot.
  if (publishingBook != this) return false;
  std::atomic<uint64_t>& slot = window_[seq % kWindow];
  if (slot.load(std::memory_order_relaxed) != seq) return false;
  slot.store(seq | bit, std::memory_order_release);
  return true;
}

bool Handover::settleWindowLocked(uint64_t seq, uint64_t bit) noexcept {
  // Below the window's start it is in the map (or settled); a slot holding
  // anything but the bare number is settled already.
  if (seq < windowStart_) return false;
  std::atomic<uint64_t>& slot = window_[seq % kWindow];
  if (slot.load(std::memory_order_acquire) != seq) return false;
  slot.store(seq | bit, std::memory_order_release);
  return true;
}

size_t Handover::windowWaitingLocked() const noexcept {
  size_t n = 0;
  for (const auto& slot : window_) {
    const uint64_t cur = slot.load(std::memory_order_acquire);
    n += cur != 0 && (cur & (kAckedBit | kWithdrawnBit)) == 0 ? 1 : 0;
  }
  return n;
}

size_t Handover::windowGivenBackLocked() const noexcept {
  size_t n = 0;
  for (const auto& slot : window_) n += (slot.load(std::memory_order_acquire) & kWithdrawnBit) != 0 ? 1 : 0;
  return n;
}

Handover::keyState* Handover::findLocked(std::string_view key, bool make) {
  if (lastState_ != nullptr && key == lastKey_) return lastState_;
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (!make) return nullptr;
    it = keys_.emplace(std::string(key), keyState{}).first;
  }
  // Nodes of the map stay where they are until erased, and so do their keys.
  lastKey_ = it->first;
  lastState_ = &it->second;
  return lastState_;
}

void Handover::keyEmptied(keyState& st) {
  st.idle = true;
  ++idle_;
  st.seqs.clear();
  st.head = 0;
  // Keep the storage for the next events of the key, but not a long one.
  if (st.seqs.capacity() > 64) st.seqs.shrink_to_fit();
}

void Handover::sweepLocked() {
  if (idle_ <= kIdleKeys) return;
  lastKey_ = {};
  lastState_ = nullptr;
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->second.empty()) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  idle_ = 0;
}

void Handover::ack(std::string_view key, uint64_t seq) {
  if (settleWindow(seq, kAckedBit)) return;
  if (AckRunNotes* notes = JoinAckRun(this)) {
    // The number after the last note's run, under its key: the output
    // acknowledges a batch's events of a key in the order they were handed,
    // so the run grows by one, and the book records it as one.
    if (!notes->items.empty()) {
      AckRunNote& last = notes->items.back();
      if (last.number + last.count == seq && last.count != UINT32_MAX && SameBytes(notes->keys[last.key], key)) {
        ++last.count;
        return;
      }
    }
    // Keys of one book are few (one per source and stream); a run that
    // met many records what it has first.
    if (notes->keys.size() >= 16) {
      RecordAckRunNow();
      notes = JoinAckRun(this);
    }
    if (notes != nullptr && !notes->hold) notes->hold = weak_from_this().lock();
    if (notes != nullptr && notes->hold) {
      notes->items.push_back(AckRunNote{.object = {}, .number = seq, .key = notes->KeyIndex(key)});
      return;
    }
  }
  std::lock_guard lock(mu_);
  ackLocked(key, seq);
}

void Handover::RecordAckRun(AckRunNotes& notes) noexcept {
  std::lock_guard lock(mu_);
  // A run's notes come in runs of one key: its state is looked up once per
  // run of notes, and looked up again once anything else was (findLocked
  // moves lastState_) or keys were swept out (which clears it).
  uint32_t index = UINT32_MAX;
  keyState* st = nullptr;
  for (const AckRunNote& n : notes.items) {
    const uint64_t first = n.number;
    const uint64_t end = first + n.count;
    const std::string& key = notes.keys[n.key];
    if (key.empty()) {
      for (uint64_t seq = first; seq != end; ++seq) ackLocked(key, seq);
      index = UINT32_MAX;
      continue;
    }
    // Numbers from the window's start on are in the window (settled there
    // or not handed yet), never in the map.
    const uint64_t inMap = std::clamp(windowStart_, first, end);
    for (uint64_t seq = inMap; seq != end; ++seq) settleWindowLocked(seq, kAckedBit);
    if (inMap == first) continue;
    if (n.key != index || st != lastState_) {
      index = UINT32_MAX;
      st = findLocked(key, false);
      if (st == nullptr) continue;
      index = n.key;
    }
    if (!st->empty()) ackRunInLocked(*st, first, inMap - first);
  }
}

void Handover::ackRunInLocked(keyState& st, uint64_t first, uint64_t n) {
  // In order, as most outputs acknowledge: the key's next n outstanding
  // numbers are the run when its two ends are (they ascend, each once).
  const size_t left = st.seqs.size() - st.head;
  if (n > 1 && left >= n && st.seqs[st.head] == first && st.seqs[st.head + n - 1] == first + n - 1) {
    st.head += n;
    outstanding_ -= n;
    afterHeadMovedLocked(st);
    return;
  }
  // Out of order, or some acknowledged or given back before: one by one.
  // Once the key has nothing outstanding the rest are repeats, and its
  // state may have been swept out.
  for (uint64_t seq = first; seq != first + n; ++seq)
    if (ackInLocked(st, seq)) return;
}

void Handover::ackLocked(std::string_view key, uint64_t seq) {
  if (settleWindowLocked(seq, kAckedBit)) return;
  if (key.empty()) {
    outstanding_ -= alone_.erase(seq);
    return;
  }
  keyState* found = findLocked(key, false);
  if (found == nullptr || found->empty()) return;
  ackInLocked(*found, seq);
}

bool Handover::ackInLocked(keyState& st, uint64_t seq) {
  if (st.seqs[st.head] == seq) {
    // In order, as most outputs acknowledge.
    ++st.head;
    --outstanding_;
    return afterHeadMovedLocked(st);
  }
  if (!removeLocked(st, seq)) return false;  // acknowledged twice, or given back before
  --outstanding_;
  if (!st.empty()) return false;
  keyEmptied(st);
  sweepLocked();
  return true;
}

bool Handover::afterHeadMovedLocked(keyState& st) {
  if (st.empty()) {
    keyEmptied(st);
    sweepLocked();
    return true;
  }
  if (st.head > 32 && st.head * 2 > st.seqs.size()) {
    st.seqs.erase(st.seqs.begin(), st.seqs.begin() + static_cast<std::ptrdiff_t>(st.head));
    st.head = 0;
  }
  return false;
}

bool Handover::removeLocked(keyState& st, uint64_t seq) {
  auto first = st.seqs.begin() + static_cast<std::ptrdiff_t>(st.head);
  auto at = std::lower_bound(first, st.seqs.end(), seq);
  if (at == st.seqs.end() || *at != seq) return false;
  st.seqs.erase(at);
  return true;
}

void Handover::withdraw(std::string_view key, uint64_t seq, uint64_t /*prev*/) {
  if (settleWindow(seq, kWithdrawnBit)) return;
  std::lock_guard lock(mu_);
  if (settleWindowLocked(seq, kWithdrawnBit)) return;
  if (key.empty()) {
    const size_t n = alone_.erase(seq);
    outstanding_ -= n;
    givenBack_ += n;
    return;
  }
  keyState* found = findLocked(key, false);
  if (found == nullptr || found->empty()) return;
  keyState& st = *found;
  // Only this event leaves the book: the events before it under the key
  // are still out there, and the ones acknowledged or given back before
  // are gone already.
  if (!removeLocked(st, seq)) return;
  --outstanding_;
  ++givenBack_;
  if (st.empty()) {
    keyEmptied(st);
    sweepLocked();
  }
}

bool Handover::settled() const {
  std::lock_guard lock(mu_);
  return outstanding_ + windowWaitingLocked() == 0;
}

size_t Handover::givenBack() const {
  std::lock_guard lock(mu_);
  return givenBack_ + windowGivenBackLocked();
}

size_t Handover::outstanding() const {
  std::lock_guard lock(mu_);
  return outstanding_ + windowWaitingLocked();
}

}  // namespace quorvand::pipeline
