#include "pipeline/output/hecformat/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/jsonx/string.h"
#include "core/text/text.h"

namespace quorvand::pipeline::output::hecformat {

namespace {

void appendMember(std::string& out, std::string_view intro, std::string_view value) {
  if (value.empty()) return;
  out.append(intro);
  core::jsonx::AppendQuoted(out, value);
}

// The index, sourcetype and source members, and the host member, are the
// same for every record of one source: the thread keeps the bytes it wrote
// for the last values of each group and copies them while the values stay
// (short ones only, so that the kept strings stay small).
constexpr size_t kKeptMembers = 512;

template <size_t N>
struct keptMembers {
  std::array<std::string, N> values;
  std::string bytes;
  bool valid = false;
};

template <size_t N>
void appendKept(std::string& out, keptMembers<N>& last, const std::array<std::string_view, N>& intros,
                const std::array<std::string_view, N>& values) {
  if (last.valid) {
    bool same = true;
    for (size_t i = 0; i < N && same; ++i) same = values[i] == last.values[i];
    if (same) {
      out.append(last.bytes);
      return;
    }
  }
  size_t size = 0;
  for (std::string_view v : values) size += v.size();
  if (size > kKeptMembers) {
    for (size_t i = 0; i < N; ++i) appendMember(out, intros[i], values[i]);
    return;
  }
  last.bytes.clear();
  for (size_t i = 0; i < N; ++i) {
    appendMember(last.bytes, intros[i], values[i]);
    last.values[i].assign(values[i]);
  }
  last.valid = true;
  out.append(last.bytes);
}

void appendAnnotations(std::string& out, const Message& m) {
  thread_local keptMembers<3> last;
  appendKept<3>(out, last, {R"(,"index":)", R"(,"sourcetype":)", R"(,"source":)"}, {m.Index, m.SourceType, m.Source});
}

void appendHost(std::string& out, std::string_view host) {
  thread_local keptMembers<1> last;
  appendKept<1>(out, last, {R"(,"host":)"}, {host});
}

bool holdsFields(const pipeline::EventFields* set) { return set != nullptr && !set->V.empty(); }

// The time member: a number as AppendTime writes it needs no escaping, so
// it is copied between its quotes; any other text goes through the escaper.
// `decimal` says the text is known to be such a number.
void appendTime(std::string& out, std::string_view value, bool decimal) {
  if (value.empty()) return;
  if (!decimal) {
    for (char c : value) {
      if ((c < '0' || c > '9') && c != '.' && c != '-') {
        appendMember(out, R"(,"time":)", value);
        return;
      }
    }
  }
  out.append(R"(,"time":")");
  out.append(value);
  out.push_back('"');
}

}  // namespace

bool Finite(double v) noexcept { return std::isfinite(v); }

int64_t EncodeMessageTwins(const Message& m, std::string& out, const ExclusionSet& excluded, bool twins) {
  const size_t start = out.size();
  out.append(R"({"event":)");
  core::jsonx::AppendQuoted(out, m.Event);
  appendAnnotations(out, m);
  appendTime(out, m.Time, m.TimeIsDecimal);
  appendHost(out, m.Host);

  const pipeline::EventFields* base = m.Fields.Base;
  const pipeline::EventFields* event = m.Fields.Event;
  // Presence counts fields before exclusions: a record whose fields are all
  // excluded still carries an empty object.
  if (!holdsFields(base) && !holdsFields(event) && m.EventID.empty() && m.Metrics.empty()) {
    out.push_back('}');
    return static_cast<int64_t>(out.size() - start);
  }
  out.append(R"(,"fields":{)");
  const bool metrics = !m.Metrics.empty();
  const pipeline::FieldsEncoding& enc = excluded.Encoding(metrics, twins);
  bool first = true;

  if (holdsFields(base)) {
    int64_t n = 0;
    pipeline::NameFlags carried;
    if (twins && !metrics) carried = pipeline::TwinsCarriedBy(base, event);
    if (carried.empty()) {
      n = base->EncodeFieldsWithCache(out, enc);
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
  out.append("}}");
  return static_cast<int64_t>(out.size() - start);
}

void AppendTime(std::string& out, pipeline::Time t, int precision) {
  static constexpr uint64_t kPow10[10] = {1,      10,      100,      1000,      10000,
                                          100000, 1000000, 10000000, 100000000, 1000000000};
  precision = std::clamp(precision, 0, 9);
  const int64_t ns = t.time_since_epoch().count();
  const bool negative = ns < 0;
  // Work on the magnitude so that rounding is symmetric around zero; whole
  // seconds and nanoseconds apart, by constant divisors (a record's time is
  // formatted once per event).
  const uint64_t mag = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t secs = mag / 1000000000u;
  const uint64_t nanos = mag % 1000000000u;
  uint64_t frac = nanos;
  if (precision < 9) {
    const uint64_t unit = kPow10[9 - precision];
    frac = nanos / unit;
    if (nanos - frac * unit >= (unit + 1) / 2) ++frac;  // half away from zero
    if (frac == kPow10[precision]) {
      frac = 0;
      ++secs;
    }
  }
  // Records come in runs of one second: the thread keeps the text of the
  // last whole seconds it wrote.
  thread_local uint64_t lastSecs = UINT64_MAX;
  thread_local char lastText[24];
  thread_local uint8_t lastLen = 0;
  if (secs != lastSecs) {
    lastLen = static_cast<uint8_t>(std::to_chars(lastText, lastText + sizeof lastText, secs).ptr - lastText);
    lastSecs = secs;
  }
  // Written in place: at most a sign, 20 digits, a point and 9 decimals.
  const bool sign = negative && (secs != 0 || frac != 0);
  const size_t at = out.size();
  out.resize_and_overwrite(at + 32, [&](char* base, size_t) {
    char* p = base + at;
    if (sign) *p++ = '-';
    std::memcpy(p, lastText, sizeof lastText);
    p += lastLen;
    if (precision > 0) {
      *p++ = '.';
      for (int i = precision - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      p += precision;
    }
    return static_cast<size_t>(p - base);
  });
}

}  // namespace quorvand::pipeline::output::hecformat
