/*
 * Renders named field values as JSON object members and remembers the bytes per encoding. Encoding
 * walks the set's map with forEachMember, which filters names and adds twins, and hands each value
 * to appendFieldValue; that writes digits and literals directly and sends texts through the JSON
 * escaper. Finished encodings sit in an append-only list that readers reach through one atomic
 * pointer, while builders take turns under a mutex. Changing V does not touch that list, so a set
 * has to be filled before its first cached encoding.
 */
#include "pipeline/event_fields.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/text/text.h"

namespace quorvand::pipeline {
namespace {

// Names are unique within a map, so equal sizes plus every entry of a found in b with the same
// flag means equal maps. An entry flagged false still counts: {"x": false} differs from an empty
// map, which at worst costs a second cache entry with the same bytes.
bool flagsSame(const NameFlags& a, const NameFlags& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, on] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != on) return false;
  }
  return true;
}

// A scratch string per thread for the other spelling of a looked-up name.
std::string& spellingScratch() {
  // The buffer keeps its capacity between lookups. Its content lasts until the next use on the
  // same thread, so callers must not hold on to it.
  thread_local std::string s;
  return s;
}

}  // namespace

namespace detail {

// "%f" of the time in seconds as a float64, exactly as printf rounds it
// (half to even on exact ties), without a general float formatter: the
// double is split into mantissa and exponent and scaled in 128-bit integers.
size_t formatSeconds(Time t, char* buf) {
  double d = static_cast<double>(t.time_since_epoch().count()) / 1e9;
  char* p = buf;
  // The sign is taken before rounding, so -100 ns gives "-0.000000", as printf does.
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  int exp = 0;
  double frac = std::frexp(d, &exp);  // d = frac * 2^exp, frac in [0.5, 1)
  // d = m * 2^e with an integer m below 2^53.
  auto m = static_cast<unsigned __int128>(std::ldexp(frac, 53));
  int e = exp - 53;
  unsigned __int128 q;  // round(d * 10^6)
  if (d == 0) {
    q = 0;
  } else if (e >= 0) {
    q = (m << e) * 1000000u;  // times fit: |d| < 2^63 / 10^9
  } else {
    unsigned __int128 num = m * 1000000u;  // below 2^73
    int shift = -e;
    // num is below 2^73, so dividing by 2^100 or more leaves far less than one half and rounds to
    // 0. The check also keeps the shifts below the 128-bit width, beyond which they are undefined.
    if (shift >= 100) {
      q = 0;
    } else {
      q = num >> shift;
      unsigned __int128 rest = num - (q << shift);
      unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // On an exact tie only an odd q moves up: 0.0078125 s is 7812.5 microseconds and stays 7812,
      // while 0.0234375 s is 23437.5 and becomes 23438.
      if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }
  }
  // Splitting after rounding lets a carry reach the seconds: 0.9999996 s has q = 1000000 and
  // prints "1.000000".
  auto whole = static_cast<uint64_t>(q / 1000000u);
  auto micros = static_cast<uint32_t>(q % 1000000u);
  // Twenty characters hold any uint64_t, so the conversion cannot fail.
  p = std::to_chars(p, p + 20, whole).ptr;
  *p++ = '.';
  // Filled from the last digit backwards so that leading zeros appear: 42 becomes "000042".
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  return static_cast<size_t>(p + 6 - buf);
}

}  // namespace detail

bool FieldsEncoding::Same(const FieldsEncoding& other) const {
  return Metrics == other.Metrics && UnderscoreTwins == other.UnderscoreTwins &&
         flagsSame(Exclude, other.Exclude) && flagsSame(NoTwinFor, other.NoTwinFor);
}

namespace detail {

// The view may point into v or scratch, so both must outlive it and stay unchanged while it is
// used. For lists text is left untouched.
bool fieldValueText(const FieldValue& v, std::string& scratch, std::string_view& text) {
  struct Visit {
    std::string& scratch;
    std::string_view& text;
    bool operator()(std::monostate) const {
      text = "<nil>";
      return true;
    }
    bool operator()(const std::string& s) const {
      text = s;
      return true;
    }
    bool operator()(const TextRef& s) const {
      // A null reference is a null value, written like one.
      text = s ? std::string_view(*s) : std::string_view("<nil>");
      return true;
    }
    // Returning false tells the writer version of writeFieldValue to write the brackets and items
    // itself.
    bool operator()(const TextList&) const { return false; }
    bool operator()(const TextListRef&) const { return false; }
    bool operator()(const Time& t) const {
      char buf[48];
      // The local buffer ends with this call, so the text is copied into scratch before the view
      // is taken.
      scratch.assign(buf, formatSeconds(t, buf));
      text = scratch;
      return true;
    }
    bool operator()(bool b) const {
      text = b ? "true" : "false";
      return true;
    }
    bool operator()(int64_t n) const {
      char buf[24];
      scratch.assign(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
      text = scratch;
      return true;
    }
    bool operator()(uint64_t n) const {
      char buf[24];
      scratch.assign(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
      text = scratch;
      return true;
    }
    bool operator()(double d) const {
      scratch = core::text::FormatFloat(d);
      text = scratch;
      return true;
    }
  };
  return std::visit(Visit{scratch, text}, v);
}

namespace {

// Appends `"` + text + `"` for a text that needs no escaping (digits, a
// point, a sign, the literals below).
void appendPlainQuoted(std::string& out, const char* text, size_t n) {
  const size_t base = out.size();
  // Grows the string once without zero-filling the new part; the bytes before base are kept. text
  // must not point into out, because growing may move its storage.
  out.resize_and_overwrite(base + n + 2, [&](char* p, size_t) {
    p[base] = '"';
    std::memcpy(p + base + 1, text, n);
    p[base + n + 1] = '"';
    return base + n + 2;
  });
}

// Used for int64_t and uint64_t, whose longest texts have 20 characters, so the 24-byte buffer
// suffices.
template <typename Int>
void appendQuotedInt(std::string& out, Int n) {
  char buf[24];
  appendPlainQuoted(out, buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

// A null list gives "[]", the same as an empty one.
void appendList(std::string& out, const TextList* list) {
  out.push_back('[');
  if (list != nullptr) {
    bool first = true;
    for (const std::string& item : *list) {
      if (!first) out.push_back(',');
      first = false;
      core::jsonx::AppendQuoted(out, item);
    }
  }
  out.push_back(']');
}

}  // namespace

// The switch below names the alternatives by their place.
static_assert(std::is_same_v<std::variant_alternative_t<1, FieldValue>, std::string> &&
              std::is_same_v<std::variant_alternative_t<2, FieldValue>, TextRef> &&
              std::is_same_v<std::variant_alternative_t<3, FieldValue>, TextList> &&
              std::is_same_v<std::variant_alternative_t<4, FieldValue>, TextListRef> &&
              std::is_same_v<std::variant_alternative_t<5, FieldValue>, Time> &&
              std::is_same_v<std::variant_alternative_t<6, FieldValue>, bool> &&
              std::is_same_v<std::variant_alternative_t<7, FieldValue>, int64_t> &&
              std::is_same_v<std::variant_alternative_t<8, FieldValue>, uint64_t> &&
              std::is_same_v<std::variant_alternative_t<9, FieldValue>, double> &&
              std::variant_size_v<FieldValue> == 10);

// Numbers, booleans and times are written straight between their quotes:
// their text never needs escaping. Only texts go through the escaper.
void appendFieldValue(std::string& out, const FieldValue& v) {
  // The index has already fixed the alternative, so each get_if below yields a non-null pointer.
  switch (v.index()) {
    case 0:  // null
      appendPlainQuoted(out, "<nil>", 5);
      return;
    case 1:
      core::jsonx::AppendQuoted(out, *std::get_if<std::string>(&v));
      return;
    case 2: {
      const TextRef& ref = *std::get_if<TextRef>(&v);
      // A null reference is a null value, written like one.
      if (ref) {
        core::jsonx::AppendQuoted(out, *ref);
      } else {
        appendPlainQuoted(out, "<nil>", 5);
      }
      return;
    }
    case 3:
      appendList(out, std::get_if<TextList>(&v));
      return;
    case 4:
      // The reference itself may be null; unlike a null text, it is written as an empty list
      // rather than "<nil>".
      appendList(out, std::get_if<TextListRef>(&v)->get());
      return;
    case 5: {
      char buf[48];
      appendPlainQuoted(out, buf, formatSeconds(*std::get_if<Time>(&v), buf));
      return;
    }
    case 6:
      if (*std::get_if<bool>(&v)) {
        appendPlainQuoted(out, "true", 4);
      } else {
        appendPlainQuoted(out, "false", 5);
      }
      return;
    case 7:
      appendQuotedInt(out, *std::get_if<int64_t>(&v));
      return;
    case 8:
      appendQuotedInt(out, *std::get_if<uint64_t>(&v));
      return;
    default: {
      // Floats: their default text form ("NaN" and "+Inf" among them) goes
      // through the escaper like any other text.
      std::string scratch;
      std::string_view text;
      fieldValueText(v, scratch, text);
      core::jsonx::AppendQuoted(out, text);
      return;
    }
  }
}

}  // namespace detail

// References are not followed: a TextRef or TextListRef counts 8 whatever it points to. A TextList
// of "ab" and "c" counts 3 + 2 = 5.
int64_t approximateValueSize(const FieldValue& v) noexcept {
  if (const auto* s = std::get_if<std::string>(&v)) return static_cast<int64_t>(s->size());
  if (const auto* list = std::get_if<TextList>(&v)) {
    int64_t n = 0;
    for (const std::string& item : *list) n += static_cast<int64_t>(item.size()) + 1;
    return n;
  }
  return 8;
}

// Cached bytes describe the old fields, so they are dropped after the copy; self-assignment keeps
// them. References from cachedEncoding end here, so no other task may be using the set.
EventFields& EventFields::operator=(const EventFields& other) {
  if (this != &other) {
    V = other.V;
    dropCaches();
  }
  return *this;
}

EventFields::~EventFields() = default;

// Unpublishes the list before freeing it. The mutex holds back builders but not lock-free readers,
// so the caller must own the set alone.
void EventFields::dropCaches() {
  std::lock_guard lock(encodeMu_);
  encoded_.store(nullptr, std::memory_order_release);
  lists_.clear();
  entries_.clear();
}

std::shared_ptr<EventFields> EventFields::Over(const std::shared_ptr<const EventFields>& base, size_t n) {
  if (!base) return std::make_shared<EventFields>(FieldMap(nullptr, n));
  // The aliasing shared_ptr points at the base's map but shares ownership of the whole base set,
  // which therefore lives as long as the new map holds the pointer.
  return std::make_shared<EventFields>(FieldMap(std::shared_ptr<const FieldMap>(base, &base->V), n));
}

std::shared_ptr<EventFields> EventFields::Clone() const { return std::make_shared<EventFields>(V); }

std::shared_ptr<EventFields> EventFields::CloneWith(size_t n) const {
  auto out = std::make_shared<EventFields>();
  // Room is reserved before merging so that the copied fields and the n later ones are covered by
  // one request.
  out->V.reserve(V.size() + n);
  out->V.merge_from(V);
  return out;
}

// Merging a set into itself is a no-op. Cached encodings are not dropped, so this must come before
// the first one is made.
void EventFields::Merge(const EventFields* other) {
  if (other == nullptr || other == this) return;
  V.merge_from(other->V);
}

const FieldValue* EventFields::Lookup(std::string_view name) const {
  if (const FieldValue* v = V.get(name)) return v;
  std::string& other = spellingScratch();
  // The underscore spelling is tried only when there is no dotted one, so at most one second
  // lookup follows. An exact match has already won by then.
  if (DottedSpellingInto(name, other) || UnderscoreSpellingInto(name, other)) return V.get(other);
  return nullptr;
}

const FieldValue* LookupField(const EventFields* set, std::string_view name) {
  return set == nullptr ? nullptr : set->Lookup(name);
}

// The result is keyed by the name as `other` spells it, because forEachMember checks NoTwinFor
// against the twin's name. If "a.b" and "a_b" are such a pair, with the first in receiver and the
// second in other, the result is {"a_b": true}, and encoding receiver with it leaves "a_b" to
// other.
NameFlags TwinsCarriedBy(const EventFields* receiver, const EventFields* other) {
  NameFlags out;
  if (receiver == nullptr || other == nullptr) return out;
  std::string dotted;
  for (const auto& [name, value] : other->V) {
    if (DottedSpellingInto(name, dotted) && receiver->V.contains(dotted)) out.emplace(name, true);
  }
  return out;
}

int64_t EventFields::EncodeFieldsSeparated(std::string& out, const FieldsEncoding& e, bool leading) const {
  size_t before = out.size();
  // With leading set, the first member already counts as a later one and gets a comma. Commas are
  // written only together with a member, so a set with nothing to write adds no stray comma.
  bool first = !leading;
  forEachMember(e, [&](std::string_view name, const FieldValue& value) {
    if (!first) out.push_back(',');
    first = false;
    core::jsonx::AppendQuoted(out, name);
    out.push_back(':');
    detail::appendFieldValue(out, value);
    return true;
  });
  return static_cast<int64_t>(out.size() - before);
}

const EventFields::fieldsEncoding* EventFields::findCached(const EncodingList* list, const FieldsEncoding& e) {
  if (list == nullptr) return nullptr;
  for (const fieldsEncoding* item : list->items)
    if (item->opt.Same(e)) return item;
  return nullptr;
}

// Looks without the lock first, then again under it. The returned reference stays valid until the
// set is assigned to or destroyed, since later encodings add entries without moving existing ones.
const std::string& EventFields::cachedEncoding(const FieldsEncoding& e) const {
  if (const fieldsEncoding* hit = findCached(encoded_.load(std::memory_order_acquire), e)) return hit->bytes;
  std::lock_guard lock(encodeMu_);
  // Relaxed is enough here: the pointer is stored only under encodeMu_, which is held.
  const EncodingList* current = encoded_.load(std::memory_order_relaxed);
  // Another task may have built this encoding while this one waited for the lock.
  if (const fieldsEncoding* hit = findCached(current, e)) return hit->bytes;

  auto entry = std::make_unique<fieldsEncoding>();
  entry->opt = e;
  entry->bytes.reserve(4096);
  EncodeFieldsSeparated(entry->bytes, e, false);
  entry->bytes.shrink_to_fit();

  // Publish a new list; readers keep seeing the old one (kept alive with the
  // set) until the store, never a half-built one.
  auto list = std::make_unique<EncodingList>();
  if (current != nullptr) {
    list->items.reserve(current->items.size() + 1);
    // Copies pointers, not bytes; both lists share the same entries.
    list->items = current->items;
  }
  list->items.push_back(entry.get());
  // Moving the unique_ptr leaves the entry at its address, so the raw pointer just put in the list
  // stays good.
  entries_.push_back(std::move(entry));
  lists_.push_back(std::move(list));
  // Pairs with the acquire load above: a reader that sees the new pointer also sees the finished
  // list and bytes. Ownership is stored first, so what is published is already owned by the set.
  encoded_.store(lists_.back().get(), std::memory_order_release);
  return entries_.back()->bytes;
}

// Counts stored fields only, without quotes, separators or twins: "host" with the text "ab" adds
// 6, with an integer 12.
int64_t EventFields::approximateSize() const noexcept {
  int64_t n = 0;
  for (const auto& [name, value] : V) n += static_cast<int64_t>(name.size()) + approximateValueSize(value);
  return n;
}

}  // namespace quorvand::pipeline
