#include "pipeline/output/hecformat/message.h"

#include <charconv>
#include <cmath>

#include "core/jsonx/string.h"
#include "core/text/text.h"

namespace quorvand::pipeline::output::hecformat {

namespace {

void appendMember(std::string& out, std::string_view intro, std::string_view value) {
  if (value.empty()) return;
  out.append(intro);
  core::jsonx::AppendQuoted(out, value);
}

bool holdsFields(const pipeline::EventFields* set) { return set != nullptr && !set->V.empty(); }

}  // namespace

bool Finite(double v) noexcept { return std::isfinite(v); }

int64_t EncodeMessageTwins(const Message& m, std::string& out, const ExclusionSet& excluded, bool twins) {
  const size_t start = out.size();
  out.append(R"({"event":)");
  core::jsonx::AppendQuoted(out, m.Event);
  appendMember(out, R"(,"index":)", m.Index);
  appendMember(out, R"(,"sourcetype":)", m.SourceType);
  appendMember(out, R"(,"source":)", m.Source);
  appendMember(out, R"(,"time":)", m.Time);
  appendMember(out, R"(,"host":)", m.Host);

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
  if (precision < 0) precision = 0;
  if (precision > 9) precision = 9;
  int64_t ns = t.time_since_epoch().count();
  const bool negative = ns < 0;
  // Work on the magnitude so that rounding is symmetric around zero.
  uint64_t mag = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t unit = 1;
  for (int i = precision; i < 9; ++i) unit *= 10;
  uint64_t q = mag / unit;
  if (mag % unit >= (unit + 1) / 2 && unit > 1) ++q;  // half away from zero
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  uint64_t secs = q / scale;
  uint64_t frac = q % scale;
  if (negative && q != 0) out.push_back('-');
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, secs).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
  if (precision == 0) return;
  out.push_back('.');
  char digits[9];
  for (int i = precision - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, static_cast<size_t>(precision));
}

}  // namespace quorvand::pipeline::output::hecformat
