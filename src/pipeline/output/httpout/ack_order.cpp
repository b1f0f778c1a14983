#include "pipeline/output/httpout/ack_order.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pipeline/ack_run.h"
#include "pipeline/same_bytes.h"

namespace quorvand::pipeline::output::httpout {

size_t callbackSet::find(std::string_view id, uint32_t h) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return npos;
    if (static_cast<uint32_t>(slot >> 32) != h) continue;
    const size_t pos = static_cast<uint32_t>(slot) - 1;
    if (pipeline::SameBytes(ids_[pos], id)) return pos;
  }
}

void callbackSet::reserveSlot() {
  if ((indexed_ + 1) * 2 <= slots_.size()) return;
  // At most half full, so probes stay short.
  size_t size = 16;
  while (size < 2 * std::max(expected_, indexed_ + 1)) size *= 2;
  std::vector<uint64_t> old(size, 0);
  old.swap(slots_);
  indexed_ = 0;
  for (uint64_t slot : old) {
    if (slot != 0) place(static_cast<uint32_t>(slot >> 32), static_cast<uint32_t>(slot) - 1);
  }
}

void callbackSet::place(uint32_t h, size_t pos) {
  reserveSlot();
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (static_cast<uint64_t>(h) << 32) | static_cast<uint64_t>(pos + 1);
  ++indexed_;
}

void callbackSet::add(std::string_view id, const ackCallback* fn) {
  if (!id.empty()) {
    // Consecutive records of one source mostly share their id: compare with
    // the last entry before hashing.
    if (!ids_.empty() && pipeline::SameBytes(ids_.back(), id)) {
      fns_.back() = fn;
      return;
    }
    if (slots_.empty()) {
      // The index pays off from the second identity on; until then the
      // comparison with the last entry above is the whole look-up.
      bool named = false;
      for (std::string_view have : ids_) {
        if (!have.empty()) {
          named = true;
          break;
        }
      }
      if (named) {
        for (size_t i = 0; i < ids_.size(); ++i) {
          if (!ids_[i].empty()) place(hashOf(ids_[i]), i);
        }
      }
    }
    if (!slots_.empty()) {
      // One probe finds the id or the free slot it takes: the ids of a
      // batch are mostly all different.
      const uint32_t h = hashOf(id);
      reserveSlot();
      const size_t mask = slots_.size() - 1;
      size_t i = h & mask;
      for (; slots_[i] != 0; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if (static_cast<uint32_t>(slot >> 32) != h) continue;
        const size_t pos = static_cast<uint32_t>(slot) - 1;
        if (pipeline::SameBytes(ids_[pos], id)) {
          fns_[pos] = fn;
          return;
        }
      }
      slots_[i] = (static_cast<uint64_t>(h) << 32) | static_cast<uint64_t>(fns_.size() + 1);
      ++indexed_;
    }
  }
  ids_.push_back(id);
  fns_.push_back(fn);
}

void callbackSet::addOwned(std::string_view id, const ackCallback& fn) {
  std::string_view stored;
  if (!id.empty()) {
    if (!slots_.empty()) {
      if (const size_t at = find(id, hashOf(id)); at != npos) {
        add(ids_[at], &fnStore_.emplace_back(fn));
        return;
      }
    }
    stored = idStore_.emplace_back(id);
  }
  add(stored, &fnStore_.emplace_back(fn));
}

void callbackSet::merge(std::unique_ptr<callbackSet> other) {
  if (!other) return;
  heldRecords_ += other->heldRecords_;
  for (size_t i = 0; i < other->fns_.size(); ++i) add(other->ids_[i], other->fns_[i]);
  kept_.push_back(std::move(other));
}

namespace {
// The order whose turn this thread is running callbacks in, if any.
thread_local const ackOrder* runningTurnOf = nullptr;
}  // namespace

callbackSet::callbackSet(callbackSet&& o) noexcept
    : ids_(std::move(o.ids_)),
      fns_(std::move(o.fns_)),
      slots_(std::move(o.slots_)),
      indexed_(o.indexed_),
      idStore_(std::move(o.idStore_)),
      fnStore_(std::move(o.fnStore_)),
      kept_(std::move(o.kept_)),
      expected_(o.expected_),
      heldRecords_(o.heldRecords_),
      turnOf_(std::exchange(o.turnOf_, nullptr)),
      ticket_(o.ticket_) {}

callbackSet& callbackSet::operator=(callbackSet&& o) noexcept {
  if (this == &o) return *this;
  endTurn();
  ids_ = std::move(o.ids_);
  fns_ = std::move(o.fns_);
  slots_ = std::move(o.slots_);
  indexed_ = o.indexed_;
  idStore_ = std::move(o.idStore_);
  fnStore_ = std::move(o.fnStore_);
  kept_ = std::move(o.kept_);
  expected_ = o.expected_;
  heldRecords_ = o.heldRecords_;
  turnOf_ = std::exchange(o.turnOf_, nullptr);
  ticket_ = o.ticket_;
  return *this;
}

// Later sets wait for this turn: it is passed even when the set never ran.
callbackSet::~callbackSet() { endTurn(); }

void callbackSet::endTurn() {
  if (turnOf_ == nullptr) return;
  turnOf_->awaitTurn(*this);
  std::exchange(turnOf_, nullptr)->passTurn();
}

void callbackSet::run() const {
  const ackOrder* order = turnOf_;
  if (order == nullptr) {
    for (const auto* fn : fns_) {
      if (*fn) (*fn)();
    }
    return;
  }
  order->awaitTurn(*this);
  const ackOrder* outer = std::exchange(runningTurnOf, order);
  struct restore {
    const ackOrder* outer;
    const callbackSet& set;
    ~restore() {
      runningTurnOf = outer;
      set.turnOf_->passTurn();
      set.turnOf_ = nullptr;
    }
  } r{outer, *this};
  for (const auto* fn : fns_) {
    if (*fn) (*fn)();
  }
}

void ackOrder::takeTurn(callbackSet& set) {
  if (runningTurnOf == this) return;
  set.turnOf_ = this;
  set.ticket_ = nextTurn_++;
}

void ackOrder::awaitTurn(const callbackSet& set) const {
  uint64_t now = served_.load(std::memory_order_acquire);
  if (now == set.ticket_) return;
  waiting_.fetch_add(1);
  while (now != set.ticket_) {
    served_.wait(now, std::memory_order_acquire);
    now = served_.load(std::memory_order_acquire);
  }
  waiting_.fetch_sub(1);
}

void ackOrder::passTurn() const {
  served_.fetch_add(1, std::memory_order_release);
  served_.notify_all();
}

void ackQueue::compact() {
  // runs[0] is the head and stays; the run right behind it always stays too.
  size_t kept = std::min<size_t>(runs.size(), 2);
  for (size_t i = 2; i < runs.size(); ++i) {
    ackRun* r = runs[i];
    ackRun* last = runs[kept - 1];
    if (r->open > 0 || last->open > 0 || r->joined || last->joined) {
      runs[kept++] = r;
      continue;
    }
    if (r->held) {
      if (!last->held) last->held = std::make_unique<callbackSet>();
      last->held->merge(std::move(r->held));
    }
    // A run merged away sits in this queue only (unjoined) and is never a
    // queue's embedded first run (that one is always a head).
    delete r;
  }
  runs.truncate(kept);
  compactAt = std::max<int>(16, static_cast<int>(2 * kept));
}

ackOrder::~ackOrder() {
  // Runs left open (their batches were never released) are freed with the
  // order; each is freed once, from the last queue listing it.
  for (auto& [key, q] : sources) {
    for (ackRun* r : q->runs) {
      if (--r->listed == 0 && !r->embedded) delete r;
    }
  }
}

uint64_t keyHash(std::string_view key) {
  // Whole words only (the last one overlapping the one before), so that no
  // copy of a variable length is made.
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t h = (n + 1) * kMix;
  uint64_t w;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * kMix;
    }
    std::memcpy(&w, p + n - 8, 8);
    h = (h ^ w) * kMix;
  } else if (n >= 4) {
    // Two overlapping halves of a short key in one word.
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    h = (h ^ (static_cast<uint64_t>(hi) << 32 | lo)) * kMix;
  } else if (n > 0) {
    const auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    h = (h ^ (b(0) << 16 | b(n / 2) << 8 | b(n - 1))) * kMix;
  }
  return h;
}

ackQueue** ackOrder::recentSet(uint64_t hash) { return &recent[(hash >> 57) * 2]; }

ackQueue* ackOrder::queue(std::string_view key) {
  if (lastQueue != nullptr && pipeline::SameBytes(lastQueue->source, key)) return lastQueue;
  // Sources that take turns: their queues by the key's hash, two to a set
  // (the most recently found first), each entry checked by its hash before
  // its key, so that a look-up compares one key, the right one.
  const uint64_t h = keyHash(key);
  ackQueue** set = recentSet(h);
  for (int way = 0; way < 2; ++way) {
    ackQueue* q = set[way];
    if (q == nullptr || q->hash != h || !pipeline::SameBytes(q->source, key)) continue;
    if (way == 1) std::swap(set[0], set[1]);
    return lastQueue = q;
  }
  ackQueue* p = nullptr;
  if (auto it = sources.find(key); it != sources.end()) {
    p = it->second.get();
  } else {
    auto q = std::make_unique<ackQueue>();
    q->source = std::string(key);
    q->hash = h;
    q->first.embedded = true;
    p = q.get();
    sources.emplace(q->source, std::move(q));
  }
  set[1] = set[0];
  set[0] = p;
  return lastQueue = p;
}

void ackOrder::admit(RecordMeta& m) {
  if (m.AckID.empty()) return;
  std::lock_guard lock(mu);
  admitLocked(m, 0);
}

void ackOrder::admitOther(RecordMeta& m, uint64_t partitionTag) {
  ackQueue* own = queue(m.Source.empty() ? std::string_view(m.AckID) : std::string_view(m.Source));
  ackRun* run = nullptr;
  if (m.JoinedSources.empty()) {
    if (!own->runs.empty()) {
      ackRun* last = own->runs.back();
      if (!last->joined) {
        const bool same = pipeline::SameBytes(last->partition, m.Partition);
        if (same || last->open == 0) {
          if (!same) last->partition = m.Partition;
          last->partitionTag = partitionTag;
          ++last->open;
          m.run = last;
          return;
        }
      }
      if (static_cast<int>(own->runs.size()) >= own->compactAt) own->compact();
    }
    if (own->runs.empty() && own->first.queues.empty()) run = &own->first;
  }
  if (run == nullptr) run = new ackRun();
  run->partition = m.Partition;
  run->partitionTag = partitionTag;
  run->joined = !m.JoinedSources.empty();
  run->open = 1;
  run->ahead = 0;
  run->queues.push_back(own);
  run->listed = 1;
  if (!own->runs.empty()) ++run->ahead;
  own->runs.push_back(run);
  for (const std::string& key : m.JoinedSources) {
    ackQueue* q = queue(key);
    bool listed = false;
    for (ackQueue* have : run->queues) listed = listed || have == q;
    if (listed) continue;
    run->queues.push_back(q);
    ++run->listed;
    if (!q->runs.empty()) ++run->ahead;
    q->runs.push_back(run);
  }
  m.run = run;
}

callbackSet ackOrder::withdraw(RecordMeta& m) {
  callbackSet out;
  ackRun* run = m.run;
  if (run == nullptr) return out;
  m.run = nullptr;
  garbage g;
  {
    std::lock_guard lock(mu);
    if (--run->open == 0) advance(run, out, g);
    if (!out.empty()) takeTurn(out);
  }
  return out;
}

void ackOrder::fold(ackRun* run) {
  if (run == nullptr) return;
  std::lock_guard lock(mu);
  --run->open;
}

callbackSet ackOrder::release(const Batch& root, int64_t* held) {
  if (held != nullptr) *held = 0;
  const auto& sealed = root.State().sealed;
  // The batch as stretches of consecutive records of one run, made before
  // the lock is taken: a batch holds thousands of records of a few runs,
  // and publishers wait for the lock while it is held, so the order is
  // settled a stretch at a time rather than a record at a time. Whether a
  // run is ahead changes only as runs advance, after every stretch was
  // settled, so all records of a stretch are decided alike.
  struct stretch {
    ackRun* run;
    uint32_t from;
    uint32_t to;
    uint32_t acks;  // records with a callback
    bool now;       // their callbacks may run now (else they are held)
  };
  std::vector<stretch> stretches;
  for (size_t i = 0; i < sealed.size(); ++i) {
    const Record& r = sealed[i];
    ackRun* run = r.Meta.run;
    if (stretches.empty() || stretches.back().run != run) {
      stretches.push_back({run, static_cast<uint32_t>(i), static_cast<uint32_t>(i), 0, true});
    }
    stretch& s = stretches.back();
    s.to = static_cast<uint32_t>(i + 1);
    if (r.Meta.Ack) ++s.acks;
  }
  // Held callbacks that this release made eligible; they follow the batch's
  // own.
  callbackSet later;
  // The turn of this release's callbacks, taken under the lock with the
  // decisions it runs.
  callbackSet turn;
  {
    // Runs whose last record this batch settles, in settling order; mostly
    // one.
    inlineList<ackRun*, 4> settled;
    garbage g;
    std::lock_guard lock(mu);
    for (stretch& s : stretches) {
      ackRun* run = s.run;
      if (run == nullptr) continue;
      if (run->ahead != 0 && s.acks > 0) {
        s.now = false;
        if (!run->held) run->held = std::make_unique<callbackSet>();
        for (uint32_t i = s.from; i < s.to; ++i) {
          if (sealed[i].Meta.Ack) run->held->addOwned(sealed[i].Meta.AckID, sealed[i].Meta.Ack);
        }
        run->held->countHeld(s.acks);
        if (held != nullptr) *held += s.acks;
      }
      run->open -= static_cast<int64_t>(s.to - s.from);
      if (run->open == 0) settled.push_back(run);
    }
    for (ackRun* run : settled) advance(run, later, g);
    bool any = !later.empty();
    for (const stretch& s : stretches) any = any || (s.now && s.acks > 0);
    if (any) takeTurn(turn);
  }
  // The set of callbacks to run now is made after the lock is given up, so
  // that publishers admitting records meanwhile do not wait for a whole
  // batch's callbacks to be listed.
  size_t now = 0;
  for (const stretch& s : stretches) now += s.now ? s.acks : 0;
  callbackSet out = std::move(turn);
  out.reserve(now + later.size());
  for (const stretch& s : stretches) {
    if (!s.now || s.acks == 0) continue;
    for (uint32_t i = s.from; i < s.to; ++i) {
      if (sealed[i].Meta.Ack) out.add(sealed[i].Meta.AckID, &sealed[i].Meta.Ack);
    }
  }
  if (!later.empty() || later.heldRecords() > 0) out.merge(std::make_unique<callbackSet>(std::move(later)));
  return out;
}

void ackOrder::leave(ackRun* run, garbage& g) {
  if (--run->listed == 0 && !run->embedded) g.runs.push_back(run);
}

void ackOrder::advance(ackRun* run, callbackSet& out, garbage& g) {
  // The run may leave its last queue inside this loop (and a queue may empty
  // and leave the order): both are freed only once the operation ends.
  for (ackQueue* q : run->queues) {
    for (;;) {
      if (q->runs.empty() || q->runs.front()->open > 0) break;
      ackRun* head = q->runs.front();
      q->runs.pop_front();
      leave(head, g);
      if (q->runs.empty()) {
        auto it = sources.find(std::string_view(q->source));
        if (it != sources.end() && it->second.get() == q) {
          if (lastQueue == q) lastQueue = nullptr;
          ackQueue** set = recentSet(q->hash);
          if (set[0] == q) set[0] = set[1];
          if (set[1] == q || set[0] == set[1]) set[1] = nullptr;
          g.queues.push_back(std::move(it->second));
          sources.erase(it);
        }
        break;
      }
      ackRun* next = q->runs.front();
      if (--next->ahead == 0 && next->held) out.merge(std::move(next->held));
    }
  }
}

size_t ackOrder::sourceCount() const {
  std::lock_guard lock(mu);
  return sources.size();
}

size_t ackOrder::runCount(std::string_view source) const {
  std::lock_guard lock(mu);
  auto it = sources.find(source);
  return it == sources.end() ? 0 : it->second->runs.size();
}

int ackOrder::compactAtOf(std::string_view source) const {
  std::lock_guard lock(mu);
  auto it = sources.find(source);
  return it == sources.end() ? 0 : it->second->compactAt;
}

void releaseCallbacks(ackOrder* order, const Batch& root) {
  // The callbacks of a batch mostly reach a few sources (the files its
  // records were read from) many times each: the run records each source's
  // acknowledgements once, under one lock, when the batch's are all made.
  pipeline::AckRun run;
  if (order != nullptr) {
    order->release(root).run();
    return;
  }
  for (const auto& fn : root.Callbacks()) {
    if (fn) fn();
  }
}

}  // namespace quorvand::pipeline::output::httpout
