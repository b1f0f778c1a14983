#include "core/metrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

#include "core/jsonx/writer.h"
#include "core/metrics/report.h"
#include "core/text/text.h"

namespace quorvand::core::metrics {
namespace {

constexpr size_t kBufferSize = 4096;

// ---- Output -------------------------------------------------------------

// Buffers writes to the stream in blocks of kBufferSize; the first failed
// write sticks.
class bufWriter {
 public:
  explicit bufWriter(std::ostream& out) : out_(out) { buf_.reserve(kBufferSize); }

  std::string& buf() { return buf_; }
  // Hands the buffer to the stream once it holds a block.
  bool MaybeFlush() { return buf_.size() < kBufferSize ? ok_ : Flush(); }
  bool Flush() {
    if (!ok_) return false;
    if (!buf_.empty()) {
      out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
      buf_.clear();
    }
    out_.flush();
    ok_ = out_.good();
    return ok_;
  }

 private:
  std::ostream& out_;
  std::string buf_;
  bool ok_ = true;
};

Result<void> writeFailed() { return Fail("metrics: writing the metrics payload failed"); }

// ---- UTF-8 --------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t validRuneLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEC) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c >= 0xEE && c <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// Appends s with `escape` applied to ASCII bytes; bytes that are not valid
// UTF-8 become U+FFFD, which every Prometheus parser accepts.
template <typename Escape>
void appendText(std::string& out, std::string_view s, Escape escape) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      escape(out, static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = validRuneLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// ---- Prometheus names ---------------------------------------------------

bool isNameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isNameChar(s[i], i == 0, colon)) return false;
  }
  return true;
}

// A series name that does not follow the registry's syntax is its own
// family name and may hold characters (or a leading digit) that the text
// format does not allow in a metric or label name: those become "_".
std::string sanitizeName(std::string_view s, bool colon) {
  std::string out;
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) out += '_';
  for (char c : s) out += isNameChar(c, false, colon) ? c : '_';
  return out;
}

// ---- Prometheus samples -------------------------------------------------

void writeLabelValue(std::string& out, std::string_view v) {
  // Most values need neither an escape nor a check of their UTF-8.
  bool plain = true;
  for (char c : v) {
    if (c == '\\' || c == '"' || c == '\n' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(v.data(), v.size());
    return;
  }
  appendText(out, v, [](std::string& o, char c) {
    if (c == '\\') {
      o += "\\\\";
    } else if (c == '"') {
      o += "\\\"";
    } else if (c == '\n') {
      o += "\\n";
    } else {
      o += c;
    }
  });
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// The label names of one entry as the text format allows them: invalid
// characters become "_", and a name that then collides with another (or,
// for histograms, with the "le" that the bucket lines add) is prefixed
// with "exported_".
const Labels& promLabels(const namedMetricProvider& e, bool histogram, Labels& scratch) {
  bool clean = true;
  for (const auto& [k, v] : e.labels) {
    if (!validName(k, false) || (histogram && k == "le")) {
      clean = false;
      break;
    }
  }
  if (clean) return e.labels;
  scratch.clear();
  for (const auto& [k, v] : e.labels) {
    std::string name = validName(k, false) ? k : sanitizeName(k, false);
    auto taken = [&](const std::string& n) {
      if (histogram && n == "le") return true;
      return std::any_of(scratch.begin(), scratch.end(), [&](const auto& p) { return p.first == n; });
    };
    while (taken(name)) name = "exported_" + name;
    scratch.emplace_back(std::move(name), v);
  }
  std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return scratch;
}

// The labels of a series as written between its braces: rendered once
// and shared by every line of the series (a histogram writes a dozen).
void renderLabels(std::string& out, const Labels& labels) {
  out.clear();
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    writeLabelValue(out, v);
    out += '"';
  }
}

void convertToPrometheusName(std::string& out, std::string_view family, std::string_view suffix,
                             std::string_view labels, std::string_view le) {
  out += family;
  out += suffix;
  if (labels.empty() && le.empty()) return;
  out += '{';
  out += labels;
  if (!le.empty()) {
    if (!labels.empty()) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

void appendInt(std::string& out, int64_t v) {
  out += ' ';
  jsonx::AppendInt(out, v);
  out += '\n';
}

// The "le" texts of the bucket boundaries met so far in one writing:
// registries use a few boundary lists for many series.
class leTexts {
 public:
  const std::string& of(double b) {
    uint64_t bits;
    std::memcpy(&bits, &b, sizeof bits);
    for (const auto& [k, text] : entries_) {
      if (k == bits) return text;
    }
    if (entries_.size() == kMax) entries_.erase(entries_.begin());
    return entries_.emplace_back(bits, text::FormatFloatFixed(b)).second;
  }

 private:
  static constexpr size_t kMax = 64;
  std::vector<std::pair<uint64_t, std::string>> entries_;
};

void writeSamples(std::string& out, std::string_view family, const Labels& series, const Reading& reading,
                  leTexts& le, std::string& labelsScratch) {
  renderLabels(labelsScratch, series);
  const std::string_view labels = labelsScratch;
  if (const auto* c = std::get_if<CounterReport>(&reading)) {
    convertToPrometheusName(out, family, "", labels, "");
    appendInt(out, c->Value);
  } else if (const auto* g = std::get_if<GaugeReport>(&reading)) {
    convertToPrometheusName(out, family, "", labels, "");
    appendInt(out, g->Value);
  } else {
    const auto& h = std::get<HistogramReport>(reading);
    for (size_t i = 0; i < h.Buckets.size(); ++i) {
      convertToPrometheusName(out, family, "_bucket", labels, le.of(h.Buckets[i]));
      appendInt(out, i < h.Values.size() ? h.Values[i] : 0);
    }
    convertToPrometheusName(out, family, "_bucket", labels, "+Inf");
    appendInt(out, h.Count);
    convertToPrometheusName(out, family, "_sum", labels, "");
    out += ' ';
    out += text::FormatFloatG(h.Sum);
    out += '\n';
    convertToPrometheusName(out, family, "_count", labels, "");
    appendInt(out, h.Count);
  }
}

void writePrometheusHelp(std::string& out, std::string_view family, std::string_view help) {
  out += "# HELP ";
  out += family;
  out += ' ';
  // A carriage return stays as it is: the text format knows no "\r" escape
  // and its parsers reject one, while a bare carriage return reads back.
  appendText(out, help, [](std::string& o, char c) {
    if (c == '\\') {
      o += "\\\\";
    } else if (c == '\n') {
      o += "\\n";
    } else {
      o += c;
    }
  });
  out += '\n';
}

void writePrometheusType(std::string& out, std::string_view family, std::string_view type) {
  out += "# TYPE ";
  out += family;
  out += ' ';
  if (type == kTypeCounter) {
    out += "counter";
  } else if (type == kTypeGauge) {
    out += "gauge";
  } else {
    out += "histogram";
  }
  out += '\n';
}

// ---- JSON ---------------------------------------------------------------

void writeReadingJSON(jsonx::Writer& w, const Reading& reading) {
  if (const auto* c = std::get_if<CounterReport>(&reading)) {
    w.Int(c->Value);
  } else if (const auto* g = std::get_if<GaugeReport>(&reading)) {
    w.Int(g->Value);
  } else {
    const auto& h = std::get<HistogramReport>(reading);
    w.BeginObject();
    w.Key("Max").Double(h.Max);
    w.Key("Min").Double(h.Min);
    w.Key("Avg").Double(h.Avg);
    w.Key("Count").Int(h.Count);
    w.Key("Values").BeginArray();
    for (int64_t v : h.Values) w.Int(v);
    w.EndArray();
    w.Key("Buckets");
    if (h.Buckets.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (double b : h.Buckets) w.Double(b);
      w.EndArray();
    }
    w.Key("Sum").Double(h.Sum);
    w.EndObject();
  }
}

}  // namespace

std::string internal::exposedFamilyName(std::string_view shortName) {
  return validName(shortName, true) ? std::string(shortName) : sanitizeName(shortName, true);
}

Result<void> WritePrometheus(Registry& registry, std::ostream& out) {
  // Families by name and type word, each family's series by full name: the
  // registry keeps that order, sorting in only what was added since.
  const auto entries = registry.exposedSnapshot();
  bufWriter w(out);
  std::string& buf = w.buf();
  Labels scratch;
  leTexts le;
  std::string labelsText;
  for (size_t i = 0; i < entries.size(); ++i) {
    const namedMetricProvider& e = *entries[i];
    const bool groupStart = i == 0 || e.exposedFamily != entries[i - 1]->exposedFamily ||
                            e.metricType != entries[i - 1]->metricType;
    if (groupStart) {
      if (i > 0) buf += '\n';
      if (!e.help.empty()) writePrometheusHelp(buf, e.exposedFamily, e.help);
      writePrometheusType(buf, e.exposedFamily, e.metricType);
    }
    const bool histogram = e.metricType == kTypeHistogram || e.metricType == kTypeTimer;
    writeSamples(buf, e.exposedFamily, promLabels(e, histogram, scratch), e.metric->Read(), le, labelsText);
    if (!w.MaybeFlush()) return writeFailed();
  }
  if (!w.Flush()) return writeFailed();
  return Ok();
}

Result<void> WritePrometheus(std::ostream& out) { return WritePrometheus(defaultRegistry(), out); }

Result<void> WriteJSON(Registry& registry, std::ostream& out, bool indent) {
  auto entries = registry.snapshot();
  std::string buf;
  jsonx::Writer w(buf, jsonx::Escaping::kHTMLSafe, indent ? "  " : "");
  std::string reading;
  w.BeginArray();
  for (const auto* e : entries) {
    Reading r = e->metric->Read();
    reading.clear();
    jsonx::Writer rw(reading);
    writeReadingJSON(rw, r);
    if (!rw.Ok()) {
      if (internal::debugEnabled()) {
        internal::debug(fmt::format("failed to marshal metric {}. {}", text::Quote(e->name), rw.Error()));
      }
      continue;
    }
    w.BeginObject();
    w.Key("Type").String(e->metricType);
    w.Key("Name").String(e->name);
    if (!e->help.empty()) w.Key("Help").String(e->help);
    w.Key("Value");
    if (indent) {
      writeReadingJSON(w, r);  // laid out by the indenting writer
    } else {
      w.Raw(reading);
    }
    w.EndObject();
  }
  w.EndArray();
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.flush();
  if (!out.good()) return writeFailed();
  return Ok();
}

Result<void> WriteJSON(std::ostream& out, bool indent) { return WriteJSON(defaultRegistry(), out, indent); }

}  // namespace quorvand::core::metrics
