/*
 * Keeps field maps sorted by name and reads a stack of them as one. begin() and find() give the
 * iterator one cursor per map, topmost first, and settle() picks the entry to show; counting,
 * flattening and comparing layers all go through that walk. Writes touch only the map's own
 * entries, never the shared base.
 */
#include "pipeline/field_map.h"

// The operations whose code instantiates FieldValue's copies, moves and
// comparisons live here rather than inline in the header, which almost every
// pipeline unit includes.

namespace quorvand::pipeline {

// The strict < keeps the first level found on a tie, so an upper entry hides a lower one. When
// every level is exhausted, at_ stays null, which is the end.
void FieldMap::const_iterator::settle() noexcept {
  at_ = nullptr;
  for (size_t i = 0; i < levels_; ++i) {
    const level& l = level_[i];
    if (l.cur != l.end && (at_ == nullptr || l.cur->first < at_->first)) at_ = l.cur;
  }
}

// With a layer of b, c, f over a, c, e, leaving c moves the cursors to f and e, and settle() picks
// e.
void FieldMap::const_iterator::advanceLayered() noexcept {
  // Every level at the current name moves on: the lower ones are shadowed.
  const std::string_view name = at_->first;
  for (size_t i = 0; i < levels_; ++i) {
    level& l = level_[i];
    if (l.cur != l.end && l.cur->first == name) ++l.cur;
  }
  settle();
}

FieldMap::FieldMap(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  // A name repeated in the list keeps its last value.
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

namespace {
size_t depth(const FieldMap* m) noexcept {
  size_t n = 0;
  for (; m != nullptr; m = m->base()) ++n;
  return n;
}
}  // namespace

FieldMap::FieldMap(std::shared_ptr<const FieldMap> base, size_t n) : base_(std::move(base)) {
  if (base_ && base_->empty()) base_.reset();
  // The iterator walks a fixed number of levels: a deeper stack reads
  // through one flat copy of what lies beneath.
  if (base_ && depth(base_.get()) >= kMaxLevels) {
    // A base three maps deep is kept, making four levels with this one; a base of four becomes one
    // flat map, making two.
    auto flat = std::make_shared<FieldMap>();
    flat->entries_ = base_->flattened();
    base_ = std::move(flat);
  }
  entries_.reserve(n);
}

FieldMap::const_iterator FieldMap::begin() const noexcept {
  const_iterator it;
  for (const FieldMap* m = this; m != nullptr; m = m->base_.get()) {
    it.level_[it.levels_++] = {m->entries_.data(), m->entries_.data() + m->entries_.size()};
  }
  it.settle();
  return it;
}

FieldMap::const_iterator FieldMap::find(std::string_view name) const noexcept {
  const_iterator it;
  bool found = false;
  for (const FieldMap* m = this; m != nullptr; m = m->base_.get()) {
    // lower() stops at the first entry not less than the name, so ++ can go on from here even in
    // levels that lack it.
    auto at = m->lower(name);
    found = found || (at != m->entries_.end() && at->first == name);
    const value_type* first = m->entries_.data();
    it.level_[it.levels_++] = {first + (at - m->entries_.begin()), first + m->entries_.size()};
  }
  // Every level stands at the name or past it: the name is the least.
  if (found) it.settle();
  return found ? it : const_iterator();
}

size_t FieldMap::layeredSize() const noexcept {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

std::vector<FieldMap::value_type> FieldMap::flattened() const {
  if (!base_) return entries_;
  std::vector<value_type> out;
  // An upper bound: a name held by both is counted twice but copied once.
  out.reserve(entries_.size() + base_->size());
  for (const auto& e : *this) out.push_back(e);
  return out;
}

void FieldMap::flatten() {
  if (!base_) return;
  entries_ = flattened();
  base_.reset();
}

FieldValue& FieldMap::operator[](std::string_view name) {
  auto it = lowerMut(name);
  if (it != entries_.end() && it->first == name) return it->second;
  // The base's value is copied, so writes through the returned reference leave the base alone.
  const FieldValue* below = base_ ? base_->get(name) : nullptr;
  it = entries_.emplace(it, std::string(name), below != nullptr ? *below : FieldValue{});
  return it->second;
}

size_t FieldMap::erase(std::string_view name) {
  // Removing only the own entry would let the base's entry show again.
  if (base_ && base_->contains(name)) flatten();
  auto it = lowerMut(name);
  if (it == entries_.end() || it->first != name) return 0;
  entries_.erase(it);
  return 1;
}

void FieldMap::merge_from(const FieldMap& other) {
  if (other.empty()) return;
  // mergeSorted() works on entries_ alone, so the base must be copied in first.
  flatten();
  if (!other.base_) {
    mergeSorted(other.entries_);
  } else {
    mergeSorted(other.flattened());
  }
}

void FieldMap::mergeSorted(const std::vector<value_type>& other) {
  if (empty()) {
    entries_ = other;
    return;
  }
  std::vector<value_type> out;
  out.reserve(entries_.size() + other.size());
  auto a = entries_.begin();
  auto b = other.begin();
  while (a != entries_.end() && b != other.end()) {
    int c = a->first.compare(b->first);
    if (c < 0) {
      out.push_back(std::move(*a++));
    } else if (c > 0) {
      out.push_back(*b++);
    } else {
      // On equal names the other's entry is taken and the own one skipped, keeping names unique.
      out.push_back(*b++);
      ++a;
    }
  }
  for (; a != entries_.end(); ++a) out.push_back(std::move(*a));
  for (; b != other.end(); ++b) out.push_back(*b);
  entries_ = std::move(out);
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  if (!a.base_ && !b.base_) return a.entries_ == b.entries_;
  // Equal maps may split their entries differently between layers, so the sequences as read are
  // compared.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace quorvand::pipeline
