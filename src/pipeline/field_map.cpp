#include "pipeline/field_map.h"

// The operations whose code instantiates FieldValue's copies, moves and
// comparisons live here rather than inline in the header, which almost every
// pipeline unit includes.

namespace quorvand::pipeline {

FieldMap::FieldMap(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) insert_or_assign(e.first, e.second);
}

FieldValue& FieldMap::operator[](std::string_view name) {
  auto it = lowerMut(name);
  if (it == entries_.end() || it->first != name) it = entries_.emplace(it, std::string(name), FieldValue{});
  return it->second;
}

size_t FieldMap::erase(std::string_view name) {
  auto it = lowerMut(name);
  if (it == entries_.end() || it->first != name) return 0;
  entries_.erase(it);
  return 1;
}

void FieldMap::merge_from(const FieldMap& other) {
  if (other.empty()) return;
  if (empty()) {
    entries_ = other.entries_;
    return;
  }
  std::vector<value_type> out;
  out.reserve(entries_.size() + other.entries_.size());
  auto a = entries_.begin();
  auto b = other.entries_.begin();
  while (a != entries_.end() && b != other.entries_.end()) {
    int c = a->first.compare(b->first);
    if (c < 0) {
      out.push_back(std::move(*a++));
    } else if (c > 0) {
      out.push_back(*b++);
    } else {
      out.push_back(*b++);
      ++a;
    }
  }
  for (; a != entries_.end(); ++a) out.push_back(std::move(*a));
  for (; b != other.entries_.end(); ++b) out.push_back(*b);
  entries_ = std::move(out);
}

bool operator==(const FieldMap& a, const FieldMap& b) { return a.entries_ == b.entries_; }

}  // namespace quorvand::pipeline
