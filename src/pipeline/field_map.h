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
// Not safe for concurrent modification; concurrent reads are fine.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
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
  using const_iterator = std::vector<value_type>::const_iterator;

  FieldMap() = default;
  FieldMap(std::initializer_list<value_type> entries);

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear() noexcept { entries_.clear(); }

  // Iteration in ascending byte order of the names.
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  const_iterator find(std::string_view name) const noexcept {
    auto it = lower(name);
    return (it != entries_.end() && it->first == name) ? it : entries_.end();
  }
  bool contains(std::string_view name) const noexcept { return find(name) != end(); }
  // The value under `name`, or nullptr.
  const FieldValue* get(std::string_view name) const noexcept {
    auto it = find(name);
    return it == end() ? nullptr : &it->second;
  }
  FieldValue* get(std::string_view name) noexcept {
    auto it = lowerMut(name);
    return (it != entries_.end() && it->first == name) ? &it->second : nullptr;
  }

  // The value under `name`, inserted as null when absent. The reference is
  // valid until the next insertion or erasure.
  FieldValue& operator[](std::string_view name);
  // Sets `name` to `value`; true when the name was new.
  template <typename V>
  bool insert_or_assign(std::string_view name, V&& value) {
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
  // Sets `name` to `value` only when absent; true when it was inserted.
  template <typename V>
  bool try_emplace(std::string_view name, V&& value) {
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
    for (auto& e : entries_) fn(std::string_view(e.first), e.second);
  }

  // Copies every entry of `other` in; other's values win on equal names.
  // Linear in the two sizes.
  void merge_from(const FieldMap& other);

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  struct Less {
    bool operator()(const value_type& e, std::string_view name) const noexcept {
      return std::string_view(e.first) < name;
    }
  };
  const_iterator lower(std::string_view name) const noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), name, Less{});
  }
  std::vector<value_type>::iterator lowerMut(std::string_view name) noexcept {
    return std::lower_bound(entries_.begin(), entries_.end(), name, Less{});
  }

  std::vector<value_type> entries_;
};

}  // namespace quorvand::pipeline
