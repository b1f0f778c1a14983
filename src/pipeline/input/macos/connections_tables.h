// The tables the connection tracker keeps between readings: an open-
// addressing hash table whose storage survives clear(), and the ids of the
// texts (process, app and peer names) the groups are keyed by. A reading
// of tens of thousands of sockets then allocates only when a table must
// grow past what earlier readings needed.
//
//   connFlatTable<sockKey, sockTraffic, sockKeyHash> t;
//   t.insert(k).first->in = 5;   // value-initialised when new
//   if (auto* v = t.find(k)) ...
//   t.clear();                   // keeps the slots for the next reading
//
// Not thread-safe; the tracker uses them under the input's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvand::pipeline::input::macos {

// Linear probing, at most three quarters full, capacity a power of two. Values and
// keys of freed slots keep their storage (strings their capacity).
template <class K, class V, class Hash>
class connFlatTable {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The hash the table files k under; the calls taking it spare hashing
  // a key again when one key is looked up in several tables of one type.
  size_t hashOf(const K& k) const {
    uint64_t h = static_cast<uint64_t>(Hash{}(k));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }

  V* find(const K& k) { return find(k, hashOf(k)); }
  V* find(const K& k, size_t hash) {
    if (size_ == 0) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == hash && s.key == k) return &s.value;
    }
  }
  const V* find(const K& k) const { return const_cast<connFlatTable*>(this)->find(k); }
  const V* find(const K& k, size_t hash) const { return const_cast<connFlatTable*>(this)->find(k, hash); }
  bool contains(const K& k) const { return find(k) != nullptr; }
  bool contains(const K& k, size_t hash) const { return find(k, hash) != nullptr; }

  // The value of k, value-initialised and inserted when absent; true when
  // it was inserted. The pointer holds until the next insertion.
  std::pair<V*, bool> insert(const K& k) { return insert(k, hashOf(k)); }
  std::pair<V*, bool> insert(const K& k, size_t hash) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.used) {
        s.used = true;
        s.hash = hash;
        s.key = k;
        s.value = V{};
        size_++;
        return {&s.value, true};
      }
      if (s.hash == hash && s.key == k) return {&s.value, false};
    }
  }

  // Room for n entries without growing.
  void reserve(size_t n) {
    size_t want = slots_.empty() ? 16 : slots_.size();
    while (n * 4 > want * 3) want *= 2;
    if (want != slots_.size()) grow(want);
  }

  void clear() {
    if (size_ == 0) return;
    for (auto& s : slots_) s.used = false;
    size_ = 0;
  }

  // f(key, value) for every entry, in no particular order.
  template <class F>
  void forEach(F&& f) {
    for (auto& s : slots_)
      if (s.used) f(static_cast<const K&>(s.key), s.value);
  }

  // Removes the entries pred(key, value) holds for; pred is asked again
  // about an entry that moved into a freed slot, so it must not change its
  // answer within the call.
  template <class P>
  void eraseIf(P&& pred) {
    for (size_t i = 0; i < slots_.size();) {
      if (slots_[i].used && pred(static_cast<const K&>(slots_[i].key), slots_[i].value))
        eraseAt(i);
      else
        i++;
    }
  }

 private:
  struct slot {
    size_t hash = 0;
    K key{};
    V value{};
    bool used = false;
  };

  void grow(size_t slots) {
    std::vector<slot> old = std::move(slots_);
    slots_ = std::vector<slot>(slots);
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (auto& s : old) {
      if (!s.used) continue;
      for (size_t i = s.hash & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].used) continue;
        slots_[i].used = true;
        slots_[i].hash = s.hash;
        slots_[i].key = std::move(s.key);
        slots_[i].value = std::move(s.value);
        size_++;
        break;
      }
    }
  }

  // Backward-shift deletion: the entries after the hole whose home is not
  // between the hole and them move up, so no probe chain breaks.
  void eraseAt(size_t hole) {
    for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t h = slots_[j].hash & mask_;
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      std::swap(slots_[hole].hash, slots_[j].hash);
      std::swap(slots_[hole].key, slots_[j].key);
      std::swap(slots_[hole].value, slots_[j].value);
      hole = j;
    }
    slots_[hole].used = false;
    size_--;
  }

  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Ids of texts: the same text has the same id while it is in use. Ids not
// marked between two sweeps are freed and reused; their strings keep their
// capacity for the next text.
class connTextIds {
 public:
  uint32_t id(std::string_view text);
  std::string_view text(uint32_t id) const { return texts_[id]; }
  // Whether the id is in use now (interned and not freed since).
  bool live(uint32_t id) const { return id < texts_.size() && inUse_[id]; }

  void mark(uint32_t id) { marked_[id] = true; }
  // Frees every id not marked since the last sweep, then unmarks all.
  void sweep();

  size_t size() const { return texts_.size() - free_.size(); }

 private:
  size_t homeOf(std::string_view text) const;
  void rehash(size_t slots);

  std::vector<std::string> texts_;
  std::vector<bool> inUse_;
  std::vector<bool> marked_;
  std::vector<uint32_t> free_;
  // Open addressing, at most half full: 1 + the id (0 is free).
  std::vector<uint32_t> slots_;
};

}  // namespace quorvand::pipeline::input::macos
