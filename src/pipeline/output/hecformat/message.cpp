#include "pipeline/output/hecformat/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/jsonx/string.h"
#include "core/text/text.h"
#include "pipeline/same_bytes.h"

namespace quorvand::pipeline::output::hecformat {

namespace {

// Appends bytes the thread kept (a record's tail, a base set's fields):
// straight into the string's buffer, without the general append's
// aliasing and growth checks.
[[gnu::always_inline]] inline void appendKept(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + bytes.size(), [&](char* base, size_t) {
    std::memcpy(base + at, bytes.data(), bytes.size());
    return at + bytes.size();
  });
}

// Appends a literal of the record's frame: a copy of its known size,
// written in place, rather than a call to the general append.
template <size_t N>
[[gnu::always_inline]] inline void appendLiteral(std::string& out, const char (&text)[N]) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + N - 1, [&](char* base, size_t) {
    std::memcpy(base + at, text, N - 1);
    return at + N - 1;
  });
}

void appendMember(std::string& out, std::string_view intro, std::string_view value) {
  if (value.empty()) return;
  out.append(intro);
  core::jsonx::AppendQuoted(out, value);
}

// The index, sourcetype and source members, and the host member, are the
// same for every record of one source: the thread keeps the bytes it wrote
// for the last values and copies them while the values stay (short ones
// only, so that the kept strings stay small).
constexpr size_t kKeptMembers = 512;

constexpr std::array<std::string_view, 3> kAnnotationIntros = {R"(,"index":)", R"(,"sourcetype":)", R"(,"source":)"};
constexpr std::string_view kHostIntro = R"(,"host":)";

// A time's text as AppendTime writes it, with the range of times [lo, hi)
// that give the same text at `precision` (empty for times before the
// epoch, which are never matched).
struct timeText {
  uint64_t lo = 0, hi = 0;  // empty
  int precision = -1;
  uint8_t len = 0;
  char text[32];

  std::string_view view() const noexcept { return {text, len}; }
  // t at `precision` (0 to 9) gives this text.
  bool holds(pipeline::Time t, int p) const noexcept {
    const int64_t ns = t.time_since_epoch().count();
    return ns >= 0 && p == precision && static_cast<uint64_t>(ns) - lo < hi - lo;
  }
  // Makes the text of t at `p` (0 to 9) and its range.
  void format(pipeline::Time t, int p) noexcept;
};

// A number as AppendTime writes it needs no escaping, so it is copied
// between its quotes; any other text goes through the escaper. `decimal`
// says the text is known to be such a number.
bool plainTime(std::string_view value, bool decimal) {
  if (decimal) return true;
  for (char c : value) {
    if ((c < '0' || c > '9') && c != '.' && c != '-') return false;
  }
  return true;
}

// The time member, copied between its quotes when plainTime allows.
void appendTime(std::string& out, std::string_view value, bool decimal) {
  if (value.empty()) return;
  if (!plainTime(value, decimal)) {
    appendMember(out, R"(,"time":)", value);
    return;
  }
  out.append(R"(,"time":")");
  out.append(value);
  out.push_back('"');
}

// What the thread wrote after the event text of its last record: the
// member bytes of the annotations and the host, made from `values` (index,
// sourcetype, source, host), and the whole tail with the time between them.
struct keptTail {
  std::array<std::string, 4> values;
  std::string annotations, host;
  // Numbers the sets of values the thread kept (KeptMembers' token): a
  // new number with every change, never 0, never used again.
  uint64_t token = 0;
  bool members = false;  // values, annotations and host hold a record's
  std::string bytes;     // the tail of `time` and `close` over the members
  std::string time;
  timeText value;      // the time's text and range when given as a value
  bool byValue = false;  // the tail's time is `value`, not `time`
  bool tail = false;  // bytes, time and close are made from the members
  bool close = false;
};

// The members after the event text (index, sourcetype, source, time, host)
// and, with `close`, the record's closing brace. All but the time are the
// same for every record of one source, and the time for a run of records
// (a millisecond at the default precision), so the thread keeps the bytes
// it made for the last values and for the whole tail, and the usual record
// copies its tail in at once after one comparison of each value.
keptTail& kept() noexcept {
  thread_local keptTail t;
  return t;
}

// The values are those the thread keeps. One comparison of its own for
// each value (not a loop over the four): each then meets one length only,
// and its branches on the length are always taken the same way.
[[gnu::always_inline]] inline bool sameMembers(const keptTail& t, std::string_view index, std::string_view sourceType,
                                               std::string_view source, std::string_view host) noexcept {
  return t.members && pipeline::SameBytes(index, t.values[0]) && pipeline::SameBytes(sourceType, t.values[1]) &&
         pipeline::SameBytes(source, t.values[2]) && pipeline::SameBytes(host, t.values[3]);
}

void appendTail(std::string& out, const Message& m, bool close) {
  keptTail& t = kept();
  const std::array<std::string_view, 4> values = {m.Index, m.SourceType, m.Source, m.Host};
  // The token stands for the kept values only while they are kept: any
  // change since gives them another number.
  bool same = (m.MembersToken != 0 && m.MembersToken == t.token) ||
              sameMembers(t, values[0], values[1], values[2], values[3]);
  const bool byValue = m.TimeDigits >= 0;
  const int digits = std::min(m.TimeDigits, 9);
  const bool plain = byValue || m.Time.empty() || plainTime(m.Time, m.TimeIsDecimal);
  if (!same && plain && values[0].size() + values[1].size() + values[2].size() <= kKeptMembers &&
      values[3].size() <= kKeptMembers) {
    t.annotations.clear();
    for (size_t i = 0; i < kAnnotationIntros.size(); ++i) appendMember(t.annotations, kAnnotationIntros[i], values[i]);
    t.host.clear();
    appendMember(t.host, kHostIntro, values[3]);
    for (size_t i = 0; i < values.size(); ++i) t.values[i].assign(values[i]);
    ++t.token;
    t.members = true;
    t.tail = false;
    same = true;
  }
  if (same && plain) {
    const bool kept = t.tail && t.close == close &&
                      (byValue ? t.byValue && t.value.holds(m.TimeValue, digits)
                               : !t.byValue && pipeline::SameBytes(m.Time, t.time));
    if (!kept) {
      t.bytes.assign(t.annotations);
      if (byValue) {
        t.value.format(m.TimeValue, digits);
        appendTime(t.bytes, t.value.view(), true);
        t.time.clear();
      } else {
        appendTime(t.bytes, m.Time, true);
        t.time.assign(m.Time);
      }
      t.bytes.append(t.host);
      if (close) t.bytes.push_back('}');
      t.byValue = byValue;
      t.close = close;
      t.tail = true;
    }
    appendKept(out, t.bytes);
    return;
  }
  // Long annotations or a time of another form: member by member.
  for (size_t i = 0; i < kAnnotationIntros.size(); ++i) appendMember(out, kAnnotationIntros[i], values[i]);
  if (byValue) {
    timeText text;
    text.format(m.TimeValue, digits);
    appendTime(out, text.view(), true);
  } else {
    appendTime(out, m.Time, m.TimeIsDecimal);
  }
  appendMember(out, kHostIntro, m.Host);
  if (close) out.push_back('}');
}

bool holdsFields(const pipeline::EventFields* set) { return set != nullptr && !set->V.empty(); }

// The base set's bytes under one encoding, as the thread wrote them last.
// The set is held while kept, so that no other set can take its address,
// and the encoding is named by its exclusion set's serial number and the
// record's kind: a set never changes once encoded, so the same set under
// the same encoding always gives these bytes.
struct keptBase {
  std::shared_ptr<const pipeline::EventFields> set;
  uint64_t serial = 0;
  bool metrics = false;
  bool twins = false;
  std::string bytes;
};

// base->EncodeFieldsWithCache(out, enc), where enc is excluded's encoding
// for (metrics, twins): a run of records with one base set copies the
// bytes the thread kept instead of finding them in the set's cache.
int64_t appendBase(std::string& out, const Message& m, const pipeline::EventFields* base, const ExclusionSet& excluded,
                   const pipeline::FieldsEncoding& enc, bool metrics, bool twins) {
  if (m.BaseOwner == nullptr || m.BaseOwner->get() != base) return base->EncodeFieldsWithCache(out, enc);
  thread_local keptBase k;
  if (k.set.get() != base || k.serial != excluded.Serial() || k.metrics != metrics || k.twins != twins) {
    k.bytes.clear();
    base->EncodeFieldsWithCache(k.bytes, enc);
    k.set = *m.BaseOwner;
    k.serial = excluded.Serial();
    k.metrics = metrics;
    k.twins = twins;
  }
  appendKept(out, k.bytes);
  return static_cast<int64_t>(k.bytes.size());
}

}  // namespace

bool Finite(double v) noexcept { return std::isfinite(v); }

uint64_t KeptMembers(const pipeline::EventAnnotations& a) noexcept {
  // Compared here rather than through the other form: every record of the
  // encoder asks, and the second call and its saving of registers cost as
  // much as a comparison.
  const keptTail& t = kept();
  return sameMembers(t, a.Index, a.Type, a.Source, a.Host) ? t.token : 0;
}

uint64_t KeptMembers(std::string_view index, std::string_view sourceType, std::string_view source,
                     std::string_view host) noexcept {
  const keptTail& t = kept();
  return sameMembers(t, index, sourceType, source, host) ? t.token : 0;
}

namespace {

// Everything of the record after the event text: the annotation and time
// members, the fields and the closing braces.
void appendAfterEvent(const Message& m, std::string& out, const ExclusionSet& excluded, bool twins) {
  const pipeline::EventFields* base = m.Fields.Base;
  const pipeline::EventFields* event = m.Fields.Event;
  // Presence counts fields before exclusions: a record whose fields are all
  // excluded still carries an empty object.
  if (!holdsFields(base) && !holdsFields(event) && m.EventID.empty() && m.Metrics.empty()) {
    appendTail(out, m, true);
    return;
  }
  appendTail(out, m, false);
  appendLiteral(out, R"(,"fields":{)");
  const bool metrics = !m.Metrics.empty();
  const pipeline::FieldsEncoding& enc = excluded.Encoding(metrics, twins);
  bool first = true;

  if (holdsFields(base)) {
    int64_t n = 0;
    // Without twins no map is made: even an empty one costs its clearing.
    if (!twins || metrics) {
      n = appendBase(out, m, base, excluded, enc, metrics, twins);
    } else if (pipeline::NameFlags carried = pipeline::TwinsCarriedBy(base, event); carried.empty()) {
      n = appendBase(out, m, base, excluded, enc, metrics, twins);
    } else {
      // The event set writes these underscore names itself; the cached bytes
      // would write them twice.
      pipeline::FieldsEncoding own = enc;
      own.NoTwinFor = std::move(carried);
      n = base->EncodeFieldsSeparated(out, own, false);
    }
    if (n > 0) first = false;
  }
  if (holdsFields(event)) {
    if (event->EncodeFieldsSeparated(out, enc, !first) > 0) first = false;
  }
  for (const pipeline::EventMetricValue& v : m.Metrics) {
    if (!Finite(v.Value)) continue;
    if (!first) out.push_back(',');
    first = false;
    core::jsonx::EncodePrefixedString("metric_name:", v.Name, out);
    out.push_back(':');
    core::text::AppendFloat(out, v.Value, 'f');
  }
  if (!m.EventID.empty()) {
    if (!first) out.push_back(',');
    out.append(R"("event_id":)");
    core::jsonx::AppendQuoted(out, m.EventID);
  }
  appendLiteral(out, "}}");
}

// What the thread wrote after the event text of its last record whose
// bytes there are a function of the kept annotation values (by their
// token), of the time's range at its precision and of the base set under
// one encoding: no event set, event ID or metric values, which differ from
// record to record. Within a source's run of records (a millisecond of
// them at the default precision) the record is then its event text between
// two copies.
struct keptRest {
  bool valid = false;
  uint64_t token = 0;
  timeText time;
  // The base set when it holds fields (held, so that no other set takes
  // its address meanwhile), else null: an empty or absent set writes
  // nothing.
  std::shared_ptr<const pipeline::EventFields> set;
  uint64_t serial = 0;
  bool twins = false;
  std::string bytes;
};

constexpr std::string_view kEventIntro = R"({"event":)";

}  // namespace

int64_t EncodeMessageTwins(const Message& m, std::string& out, const ExclusionSet& excluded, bool twins) {
  const size_t start = out.size();
  appendLiteral(out, R"({"event":)");
  core::jsonx::AppendQuoted(out, m.Event);
  appendAfterEvent(m, out, excluded, twins);
  return static_cast<int64_t>(out.size() - start);
}

void EncodeRecord(const Message& m, std::string& record, std::string& scratch, const ExclusionSet& excluded,
                  bool twins) {
  scratch.clear();
  const pipeline::EventFields* base = m.Fields.Base;
  // Records whose bytes after the text may be kept: the time given as a
  // value, and neither an event set, an event ID nor metric values. A base
  // set with fields is kept only when its owner is at hand to hold it.
  const bool baseHolds = holdsFields(base);
  if (m.TimeDigits < 0 || m.TimeDigits > 9 || !m.Metrics.empty() || !m.EventID.empty() ||
      holdsFields(m.Fields.Event) || (baseHolds && (m.BaseOwner == nullptr || m.BaseOwner->get() != base))) {
    EncodeMessageTwins(m, scratch, excluded, twins);
    appendKept(record, scratch);
    return;
  }
  thread_local keptRest k;
  const pipeline::EventFields* held = baseHolds ? base : nullptr;
  const int digits = m.TimeDigits;
  // The token stands for one set of values for good (see KeptMembers), so
  // the rest kept under it holds this record's members even when the
  // writer's kept members have moved on since.
  uint64_t token = m.MembersToken;
  if (token == 0) token = KeptMembers(m.Index, m.SourceType, m.Source, m.Host);
  if (!(k.valid && token != 0 && token == k.token && k.time.holds(m.TimeValue, digits) && k.set.get() == held &&
        k.serial == excluded.Serial() && k.twins == twins)) {
    k.valid = false;
    k.bytes.clear();
    appendAfterEvent(m, k.bytes, excluded, twins);
    // Kept only when the tail came from the members the writer now keeps
    // for these values (not written member by member) with the time's
    // range.
    const keptTail& t = kept();
    const uint64_t now = KeptMembers(m.Index, m.SourceType, m.Source, m.Host);
    if (now != 0 && t.tail && t.byValue && t.value.holds(m.TimeValue, digits)) {
      k.token = now;
      k.time = t.value;
      if (held != nullptr) {
        k.set = *m.BaseOwner;
      } else {
        k.set.reset();
      }
      k.serial = excluded.Serial();
      k.twins = twins;
      k.valid = true;
    }
  }
  core::jsonx::AppendQuoted(scratch, m.Event);
  const size_t at = record.size(), text = scratch.size(), rest = k.bytes.size();
  const size_t size = at + kEventIntro.size() + text + rest;
  record.resize_and_overwrite(size, [&](char* buf, size_t) {
    char* o = buf + at;
    std::memcpy(o, kEventIntro.data(), kEventIntro.size());
    o += kEventIntro.size();
    std::memcpy(o, scratch.data(), text);
    std::memcpy(o + text, k.bytes.data(), rest);
    return size;
  });
}

void timeText::format(pipeline::Time t, int p) noexcept {
  static constexpr uint64_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};
  const int64_t ns = t.time_since_epoch().count();
  const bool negative = ns < 0;
  // Work on the magnitude so that rounding is symmetric around zero.
  const uint64_t mag = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Whole seconds and nanoseconds apart, by constant divisors.
  uint64_t secs = mag / 1000000000u;
  const uint64_t nanos = mag % 1000000000u;
  uint64_t frac = nanos;
  uint64_t unit = 1;
  if (p < 9) {
    unit = kPow10[9 - p];
    frac = nanos / unit;
    if (nanos - frac * unit >= (unit + 1) / 2) ++frac;  // half away from zero
    if (frac == kPow10[p]) {
      frac = 0;
      ++secs;
    }
  }
  // At most a sign, 20 digits, a point and 9 decimals.
  char* o = text;
  if (negative && (secs != 0 || frac != 0)) *o++ = '-';
  o = std::to_chars(o, text + sizeof text, secs).ptr;
  if (p > 0) {
    *o++ = '.';
    uint64_t f = frac;
    for (int i = p - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    o += p;
  }
  len = static_cast<uint8_t>(o - text);
  precision = p;
  if (negative) {
    lo = hi = 0;
    return;
  }
  // The rounded count of units v covers the magnitudes
  // [v*unit - unit + half, v*unit + half), half = (unit+1)/2, as rounding
  // half away from zero gives; v*unit + half stays below 2^64 for any
  // int64 time.
  const uint64_t v = secs * kPow10[p] + frac;
  const uint64_t half = (unit + 1) / 2;
  lo = v == 0 ? 0 : v * unit - unit + half;
  hi = v * unit + half;
}

void AppendTime(std::string& out, pipeline::Time t, int precision) {
  precision = std::clamp(precision, 0, 9);
  // Records come in runs within one unit of the precision (a millisecond
  // at the default, when a reader stamps the lines it reads): the thread
  // keeps the last text it wrote with the range of times that round to
  // it, so that a run costs one comparison.
  thread_local timeText last;
  if (!last.holds(t, precision)) last.format(t, precision);
  const size_t at = out.size();
  out.resize_and_overwrite(at + sizeof last.text, [&](char* base, size_t) {
    std::memcpy(base + at, last.text, sizeof last.text);
    return at + last.len;
  });
}

}  // namespace quorvand::pipeline::output::hecformat
