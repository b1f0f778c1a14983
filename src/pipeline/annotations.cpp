/*
 * Merges two annotation records field by field, with one shared helper walking the fields and a
 * predicate from each public operation deciding which side wins. An empty text counts as unset.
 */
#include "pipeline/annotations.h"

namespace quorvand::pipeline {
namespace {

template <typename Take>
EventAnnotations combine(const EventAnnotations& self, const EventAnnotations& other, Take take) {
  // Works on a copy, so neither argument changes. A field added to the record needs a pick line
  // below, or it would keep the value from self.
  EventAnnotations out = self;
  auto pick = [&](std::string& mine, const std::string& theirs) {
    if (take(mine, theirs)) mine = theirs;
  };
  pick(out.Source, other.Source);
  pick(out.Type, other.Type);
  pick(out.Index, other.Index);
  pick(out.Host, other.Host);
  pick(out.Output, other.Output);
  return out;
}

}  // namespace

EventAnnotations EventAnnotations::Override(const EventAnnotations& other) const {
  return combine(*this, other, [](const std::string&, const std::string& theirs) { return !theirs.empty(); });
}

EventAnnotations EventAnnotations::OverrideNotSet(const EventAnnotations& other) const {
  return combine(*this, other,
                 [](const std::string& mine, const std::string& theirs) { return mine.empty() && !theirs.empty(); });
}

EventAnnotations EventAnnotations::WithSource(std::string_view source) const {
  EventAnnotations out = *this;
  // Unlike Override, this stores an empty source too, which unsets the field.
  out.Source.assign(source);
  return out;
}

}  // namespace quorvand::pipeline
