// FieldValue and FieldMap: the values of event fields and the map that holds
// them.
//
// A field value is one of: a text, a shared immutable text, a list of texts,
// a shared immutable list of texts, a timestamp, or a plain value (null,
// boolean, signed or unsigned integer, float). Outputs write texts and plain
// values as JSON strings and lists as arrays of strings (event_fields.h).
//
// FieldMap is a flat map kept sorted by name: one contiguous block, lookups
// by binary search with any string_view, merges in linear time, iteration in
// name order. Event field sets are small (a handful to a few dozen names), so
// this beats a node-based map on every operation the pipeline makes.
//
// A map may also be a layer over a shared, immutable base map: it then reads
// as the base's entries plus its own, its own winning on equal names, in one
// name order. Sets that repeat a larger set and add a few names (the fields
// of each container of a pod over the pod's) hold only what they add:
//
//   FieldMap layer(std::shared_ptr<const FieldMap>(podSet, &podSet->V));
//   layer.insert_or_assign("container_name", name);   // the base is not touched
//
// Every operation reads a layer as the whole; one that would change or
// hide a base entry (erase, erase_if, for_each_value, merge_from) first
// copies the base in. A layer reads its base as it stands: the base is
// changed only while neither is shared yet, like any set.
//
// Not safe for concurrent modification; concurrent reads are fine.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvand::pipeline {

// A point in time with nanoseconds, on the system clock.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using TextRef = std::shared_ptr<const std::string>;
using TextList = std::vector<std::string>;
using TextListRef = std::shared_ptr<const TextList>;

// std::monostate is the null value.
using FieldValue =
    std::variant<std::monostate, std::string, TextRef, TextList, TextListRef, Time, bool, int64_t, uint64_t, double>;

class FieldMap {
 public:
  using value_type = std::pair<std::string, FieldValue>;
  // Layers stacked deeper than this hold a flat copy of the lower ones.
  static constexpr size_t kMaxLevels = 4;

  // A forward iterator over the entries in name order (over a layer and its
  // bases, the entry that wins for each name).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FieldMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const noexcept { return *at_; }
    pointer operator->() const noexcept { return at_; }
    const_iterator& operator++() noexcept {
      if (levels_ == 1) {
        at_ = ++level_[0].cur == level_[0].end ? nullptr : level_[0].cur;
      } else {
        advanceLayered();
      }
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    friend class FieldMap;
    struct level {
      const value_type* cur = nullptr;
      const value_type* end = nullptr;
    };
    // The entry with the least name among the levels, the topmost on ties.
    void settle() noexcept;
    void advanceLayered() noexcept;

    std::array<level, kMaxLevels> level_{};
    size_t levels_ = 0;
    const value_type* at_ = nullptr;  // null at the end
  };

  FieldMap() = default;
  FieldMap(std::initializer_list<value_type> entries);
  // An empty layer over `base` (a null base gives a plain map), with room
  // for n entries of its own.
  explicit FieldMap(std::shared_ptr<const FieldMap> base, size_t n = 0);

  size_t size() const noexcept { return base_ ? layeredSize() : entries_.size(); }
  bool empty() const noexcept { return entries_.empty() && (!base_ || base_->empty()); }
  // Room for n entries of the map's own.
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() noexcept {
    entries_.clear();
    base_.reset();
  }
  // The map beneath this layer; null for a plain map.
  const FieldMap* base() const noexcept { return base_.get(); }
  // Copies the base's entries in and drops the base.
  void flatten();

  // Iteration in ascending byte order of the names.
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept { return const_iterator(); }

  const_iterator find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }
  // The value under `name`, or nullptr. Read-only, so a layer's read can
  // never write into the base it shares; write through operator[].
  const FieldValue* get(std::string_view name) const noexcept {
    for (const FieldMap* m = this; m != nullptr; m = m->base_.get()) {
      auto it = m->lower(name);
      if (it != m->entries_.end() && it->first == name) return &it->second;
    }
    return nullptr;
  }
  // The value under `name`, inserted as null when absent (a layer's base
  // entry is first copied in). The reference is valid until the next
  // insertion or erasure.
  FieldValue& operator[](std::string_view name);
  // Sets `name` to `value`; true when the name was new.
  template <typename V>
  bool insert_or_assign(std::string_view name, V&& value) {
    if (base_) {
      const bool below = base_->contains(name);
      return assignOwn(name, std::forward<V>(value)) && !below;
    }
    return assignOwn(name, std::forward<V>(value));
  }
  // Sets `name` to `value` only when absent; true when it was inserted.
  template <typename V>
  bool try_emplace(std::string_view name, V&& value) {
    if (base_ && base_->contains(name)) return false;
    if (entries_.empty() || std::string_view(entries_.back().first) < name) {
      entries_.emplace(entries_.end(), std::string(name), FieldValue(std::forward<V>(value)));
      return true;
    }
    auto it = lowerMut(name);
    if (it != entries_.end() && it->first == name) return false;
    entries_.emplace(it, std::string(name), FieldValue(std::forward<V>(value)));
    return true;
  }
  // Removes `name`; returns the count removed (0 or 1).
  size_t erase(std::string_view name);
  // Removes every entry for which pred(name, value) is true.
  template <typename Pred>
  size_t erase_if(Pred pred) {
    flatten();
    auto first = std::remove_if(entries_.begin(), entries_.end(),
                                [&](const value_type& e) { return pred(e.first, e.second); });
    size_t n = static_cast<size_t>(entries_.end() - first);
    entries_.erase(first, entries_.end());
    return n;
  }
  // Calls fn(name, value&) for every entry, in name order; fn may change
  // values but not names.
  template <typename Fn>
  void for_each_value(Fn fn) {
    flatten();
    for (auto& e : entries_) fn(std::string_view(e.first), e.second);
  }

  // Copies every entry of `other` in; other's values win on equal names.
  // Linear in the two sizes.
  void merge_from(const FieldMap& other);

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  // Sets `name` among the map's own entries; true when it was not one.
  template <typename V>
  bool assignOwn(std::string_view name, V&& value) {
    // Sets are mostly built in name order: a name past the last one goes
    // at the end without a search.
    if (entries_.empty() || std::string_view(entries_.back().first) < name) {
      entries_.emplace(entries_.end(), std::string(name), FieldValue(std::forward<V>(value)));
      return true;
    }
    auto it = lowerMut(name);
    if (it != entries_.end() && it->first == name) {
      it->second = std::forward<V>(value);
      return false;
    }
    entries_.emplace(it, std::string(name), FieldValue(std::forward<V>(value)));
    return true;
  }
  struct Less {
    bool operator()(const value_type& e, std::string_view name) const noexcept {
      return std::string_view(e.first) < name;
    }
  };
  std::vector<value_type>::const_iterator lower(std::string_view name) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), name, Less{});
  }
  std::vector<value_type>::iterator lowerMut(std::string_view name) noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), name, Less{});
  }

  size_t layeredSize() const noexcept;
  // The entries as read, whatever the layers.
  std::vector<value_type> flattened() const;
  void mergeSorted(const std::vector<value_type>& other);

  std::vector<value_type> entries_;
  std::shared_ptr<const FieldMap> base_;
};

}  // namespace quorvand::pipeline
