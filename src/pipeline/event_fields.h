// EventFields: a named set of event fields with cached JSON encodings.
//
// Every event carries up to four field sets (base, event, index and
// template fields). A set is a FieldMap (`V`) shared freely between events,
// pipelines and tasks through std::shared_ptr. Outputs write a set's fields
// as the members of a JSON object; EncodeFieldsWithCache remembers the bytes
// per distinct FieldsEncoding, so a base-field set shared by all events of a
// source is encoded once per output encoding rather than once per event.
//
// Sets are changed (V, Merge*, direct writes) only while they are not shared
// yet: while an input is set up, or when one event owns the set. Once a set
// may have been encoded it must not change: cached encodings are never
// refreshed. After that, any number of tasks may read and encode the set at
// once: cached encodings are read without a lock and built under encodeMu_.
//
// Every value reaches the destination as a JSON string, except lists of
// texts, which stay arrays of strings: texts as they are, timestamps as
// seconds since the epoch with six fraction digits, null as "<nil>", other
// values in their default text form.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/jsonx/string.h"
#include "pipeline/field_map.h"
#include "pipeline/field_names.h"

namespace quorvand::pipeline {

// Hash and equality that look std::string keys up by string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// A map from names to flags; a name counts when its entry is true.
using NameFlags = std::unordered_map<std::string, bool, NameHash, std::equal_to<>>;

// How an output wants a field set written.
struct FieldsEncoding {
  // Names not to write.
  NameFlags Exclude;
  // The record is a metrics record: "metric_name" is not written, no twins.
  bool Metrics = false;
  // Also write the underscore spelling of dotted built-in names.
  bool UnderscoreTwins = false;
  // Underscore names for which no twin is written.
  NameFlags NoTwinFor;

  // True when both encodings write the same bytes for any set: the same
  // booleans and maps with the same names and flags (however filled).
  bool Same(const FieldsEncoding& other) const;
};

// The result of an encoding call: bytes written and the writer's error.
struct EncodeResult {
  int64_t n = 0;
  std::optional<core::Error> err;
  bool ok() const noexcept { return !err.has_value(); }
};

// A buffered byte writer: Write(bytes) returns the count written or the
// writer's error (std::expected<integer, core::Error>).
template <typename W>
concept FieldsWriter = requires(W& w, std::string_view s) {
  { static_cast<bool>(w.Write(s)) };
  { static_cast<int64_t>(*w.Write(s)) };
  { w.Write(s).error() } -> std::convertible_to<core::Error>;
};

namespace detail {
// Writes "%f" of the time in seconds into buf (at least 48 bytes); returns
// the length.
size_t formatSeconds(Time t, char* buf);
// Appends one field value as JSON to out.
void appendFieldValue(std::string& out, const FieldValue& v);
// Appends the text form of a value that is written as a quoted text (all
// but lists); returns false for lists, true otherwise. `text` receives a
// view of the text: into `scratch` or into the value itself.
bool fieldValueText(const FieldValue& v, std::string& scratch, std::string_view& text);
}  // namespace detail

class EventFields {
 public:
  EventFields() = default;
  explicit EventFields(FieldMap v) : V(std::move(v)) {}
  // Copies the fields, not the cached encodings.
  EventFields(const EventFields& other) : V(other.V) {}
  EventFields& operator=(const EventFields& other);
  ~EventFields();

  // The fields.
  FieldMap V;

  // A new set that reads as `base`'s fields plus the ones added to it, which
  // win on equal names, and holds only the added ones (room for n of them).
  // `base` must not change afterwards. A null base gives an empty set.
  static std::shared_ptr<EventFields> Over(const std::shared_ptr<const EventFields>& base, size_t n);

  // A new set with the same names and values; no cached encodings.
  std::shared_ptr<EventFields> Clone() const;
  // The same, with room for n more fields.
  std::shared_ptr<EventFields> CloneWith(size_t n) const;
  // Copies every field of `other` (null: nothing); other's values win.
  void Merge(const EventFields* other);
  void Merge(const std::shared_ptr<EventFields>& other) { Merge(other.get()); }
  // Copies every entry as a text field; the map's values win.
  template <typename Map>
  void MergeMap(const Map& m) {
    for (const auto& [name, value] : m) V.insert_or_assign(name, std::string(value));
  }
  // Copies only the entries whose name the set does not have.
  template <typename Map>
  void MergeMapMissing(const Map& m) {
    for (const auto& [name, value] : m) V.try_emplace(name, std::string(value));
  }

  // The value under `name`, or under its other spelling when the name is a
  // built-in one; nullptr when neither is there.
  const FieldValue* Lookup(std::string_view name) const;

  // Writes the fields as JSON object members ("name":value, separated by
  // commas; a comma first when `leading`), in name order. An empty set
  // writes nothing. Stops at the writer's first error and returns it with
  // the count so far.
  template <FieldsWriter W>
  EncodeResult EncodeFieldsSeparated(W& w, const FieldsEncoding& e, bool leading) const;
  // The same, appended to a string (the hot path: nothing can fail and no
  // intermediate text is built). Returns the bytes appended.
  int64_t EncodeFieldsSeparated(std::string& out, const FieldsEncoding& e, bool leading) const;
  // EncodeFieldsSeparated without a leading comma.
  template <FieldsWriter W>
  EncodeResult EncodeFields(W& w, const FieldsEncoding& e) const {
    return EncodeFieldsSeparated(w, e, false);
  }
  int64_t EncodeFields(std::string& out, const FieldsEncoding& e) const {
    return EncodeFieldsSeparated(out, e, false);
  }
  // The same bytes as EncodeFields, made once per distinct encoding and then
  // copied from the cache. Safe to call from many tasks at once.
  template <FieldsWriter W>
  EncodeResult EncodeFieldsWithCache(W& w, const FieldsEncoding& e) const;
  int64_t EncodeFieldsWithCache(std::string& out, const FieldsEncoding& e) const {
    const std::string& bytes = cachedEncoding(e);
    out.append(bytes);
    return static_cast<int64_t>(bytes.size());
  }

  // Sum over the fields of the name's length plus the value's: a text's
  // length, a list's item lengths plus one each, 8 for anything else.
  int64_t approximateSize() const noexcept;

 private:
  struct fieldsEncoding {
    FieldsEncoding opt;
    std::string bytes;
  };
  // One published version of the cache; never changed once published.
  struct EncodingList {
    std::vector<const fieldsEncoding*> items;
  };
  static const fieldsEncoding* findCached(const EncodingList* list, const FieldsEncoding& e);
  // The cached bytes for `e`, made now when there are none yet.
  const std::string& cachedEncoding(const FieldsEncoding& e) const;
  void dropCaches();
  // Calls member(name, value) for each member the encoding writes, twins
  // included, in order; stops when member returns false.
  template <typename Member>
  void forEachMember(const FieldsEncoding& e, Member member) const;

  mutable std::atomic<const EncodingList*> encoded_{nullptr};
  mutable std::mutex encodeMu_;
  // What the published lists point to; only grows, freed with the set.
  mutable std::vector<std::unique_ptr<fieldsEncoding>> entries_;
  mutable std::vector<std::unique_ptr<EncodingList>> lists_;
};

// Lookup on a set that may be null.
const FieldValue* LookupField(const EventFields* set, std::string_view name);

// The names of `other` whose dotted spelling differs and is carried by
// `receiver`, as flags ready for FieldsEncoding::NoTwinFor; empty when either
// set is null or no name qualifies.
NameFlags TwinsCarriedBy(const EventFields* receiver, const EventFields* other);

// Writes one field value as JSON (see the file comment).
template <FieldsWriter W>
EncodeResult writeFieldValue(W& w, const FieldValue& v);
inline int64_t writeFieldValue(std::string& out, const FieldValue& v) {
  size_t before = out.size();
  detail::appendFieldValue(out, v);
  return static_cast<int64_t>(out.size() - before);
}

// Size of a value in approximateSize terms.
int64_t approximateValueSize(const FieldValue& v) noexcept;

// Null-safe approximateSize.
inline int64_t ApproximateFieldsSize(const EventFields* set) noexcept {
  return set == nullptr ? 0 : set->approximateSize();
}

// ---- templates -------------------------------------------------------------

namespace detail {
template <typename W>
bool writeTo(W& w, std::string_view s, EncodeResult& r) {
  auto res = w.Write(s);
  if (!res) {
    r.err = res.error();
    return false;
  }
  r.n += static_cast<int64_t>(*res);
  return true;
}
template <typename W>
bool writeQuoted(W& w, std::string_view s, EncodeResult& r) {
  auto res = core::jsonx::EncodeString(s, w);
  if (!res) {
    r.err = res.error();
    return false;
  }
  r.n += static_cast<int64_t>(*res);
  return true;
}
}  // namespace detail

template <FieldsWriter W>
EncodeResult writeFieldValue(W& w, const FieldValue& v) {
  EncodeResult r;
  std::string scratch;
  std::string_view text;
  if (detail::fieldValueText(v, scratch, text)) {
    detail::writeQuoted(w, text, r);
    return r;
  }
  const TextList* list = std::get_if<TextList>(&v);
  if (list == nullptr) {
    const auto& ref = std::get<TextListRef>(v);
    list = ref.get();
  }
  if (!detail::writeTo(w, "[", r)) return r;
  if (list != nullptr) {
    bool first = true;
    for (const std::string& item : *list) {
      if (!first && !detail::writeTo(w, ",", r)) return r;
      first = false;
      if (!detail::writeQuoted(w, item, r)) return r;
    }
  }
  detail::writeTo(w, "]", r);
  return r;
}

template <typename Member>
void EventFields::forEachMember(const FieldsEncoding& e, Member member) const {
  const bool twins = e.UnderscoreTwins && !e.Metrics;
  std::string twin;
  auto flagged = [](const NameFlags& flags, std::string_view name) {
    if (flags.empty()) return false;
    auto it = flags.find(name);
    return it != flags.end() && it->second;
  };
  for (const auto& [name, value] : V) {
    if (flagged(e.Exclude, name)) continue;
    if (e.Metrics && name == "metric_name") continue;
    if (!member(std::string_view(name), value)) return;
    if (!twins || !UnderscoreSpellingInto(name, twin)) continue;
    if (flagged(e.Exclude, twin) || flagged(e.NoTwinFor, twin) || V.contains(twin)) continue;
    if (!member(std::string_view(twin), value)) return;
  }
}

template <FieldsWriter W>
EncodeResult EventFields::EncodeFieldsSeparated(W& w, const FieldsEncoding& e, bool leading) const {
  EncodeResult r;
  bool first = !leading;
  forEachMember(e, [&](std::string_view name, const FieldValue& value) {
    if (!first && !detail::writeTo(w, ",", r)) return false;
    first = false;
    if (!detail::writeQuoted(w, name, r)) return false;
    if (!detail::writeTo(w, ":", r)) return false;
    EncodeResult v = writeFieldValue(w, value);
    r.n += v.n;
    if (!v.ok()) {
      r.err = std::move(v.err);
      return false;
    }
    return true;
  });
  return r;
}

template <FieldsWriter W>
EncodeResult EventFields::EncodeFieldsWithCache(W& w, const FieldsEncoding& e) const {
  EncodeResult r;
  detail::writeTo(w, cachedEncoding(e), r);
  return r;
}

}  // namespace quorvand::pipeline
