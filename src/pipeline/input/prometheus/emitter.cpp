#include "pipeline/input/prometheus/emitter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}

bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool typeIs(const Metric& m, std::string_view word) { return m.mType && *m.mType == word; }

// How a sample shows in the log line of a sample without TYPE.
std::string describe(const Metric& m) {
  std::string s = m.uniqueName;
  s.push_back(' ');
  s.append(core::text::FormatFloatG(m.val));
  return s;
}

// AppendFloat's %g form; whole numbers below a million, the most common
// sample values, print as the integer they are in that form too.
void appendValue(std::string& out, double v) {
  if (v > -1e6 && v < 1e6 && v == static_cast<double>(static_cast<int64_t>(v)) && !(v == 0 && std::signbit(v))) {
    char buf[24];
    out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v)).ptr - buf));
    return;
  }
  core::text::AppendFloat(out, v, 'g');
}

}  // namespace

std::optional<Metric> familyCount(const Metric& m) {
  if (!(typeIs(m, "histogram") || typeIs(m, "summary")) || !m.counterSet || !hasSuffix(m.name, "_sum")) {
    return std::nullopt;
  }
  Metric c;
  c.name = m.name.substr(0, m.name.size() - 4) + "_count";
  c.val = m.counter;
  c.labels = m.labels;
  c.ts = m.ts;
  c.uniqueName = m.uniqueName;
  c.mType = m.mType;
  c.counter = m.counter;
  c.counterSet = true;
  return c;
}

size_t packer::pack(const Metric& m, bool overwrite) {
  // The labels in name order (stable), as positions: no copy of the labels
  // unless a new group keeps them.
  sorted_.clear();
  for (size_t k = 0; k < m.labels.size(); ++k) {
    size_t j = sorted_.size();
    sorted_.push_back(k);
    for (; j > 0 && m.labels[k].label < m.labels[sorted_[j - 1]].label; --j) sorted_[j] = sorted_[j - 1];
    sorted_[j] = k;
  }
  // The numbers of the key are written in place: a temporary string per
  // number and label was a good part of packing a sample.
  // The key only tells groups apart, so its numbers go in as raw bytes:
  // the time, then each label's length and name, length and value.
  const auto number = [this](uint64_t n) {
    char buf[sizeof n];
    std::memcpy(buf, &n, sizeof n);
    key_.append(buf, sizeof buf);
  };
  key_.clear();
  number(static_cast<uint64_t>(m.ts.time_since_epoch().count()));
  for (size_t k : sorted_) {
    const metricLabel& lb = m.labels[k];
    number(lb.label.size());
    key_.append(lb.label);
    number(lb.value.size());
    key_.append(lb.value);
  }
  if (order_.empty() && order_.capacity() == 0 && lastSize_ > 0) {
    // A scrape is usually about as large as the one before.
    order_.reserve(lastSize_);
  }
  const size_t group = groupOf(m);
  packValue(group, m.name, m.val, overwrite);
  return group;
}

void packer::packValue(size_t group, std::string_view name, double val, bool overwrite) {
  packGroup& g = order_[group];
  constexpr uint32_t kNone = UINT32_MAX;
  constexpr size_t kInline = 16;
  const size_t inlined = g.values.size();
  const size_t n = inlined + g.count;
  // A value by its code in the table: 1 + its position, or 17 + its entry.
  const auto valueOf = [&](uint32_t code) -> EventMetricValue& {
    return code <= kInline ? g.values[code - 1] : entry(code - kInline - 1).v;
  };
  uint32_t at = 0;  // the code of the value found, 0 when none
  size_t freeSlot = 0;
  if (n <= kInline) {
    for (size_t i = 0; i < inlined; ++i) {
      if (g.values[i].Name == name) {
        at = static_cast<uint32_t>(i + 1);
        break;
      }
    }
  } else {
    if (2 * (n + 1) > g.slot.size()) {
      // Made, or grown, with every value placed again by its name's hash.
      size_t size = g.slot.empty() ? 64 : g.slot.size() * 2;
      while (2 * (n + 1) > size) size *= 2;
      g.slot.assign(size, 0);
      const auto place = [&](uint32_t code) {
        size_t k = std::hash<std::string_view>{}(valueOf(code).Name) & (size - 1);
        while (g.slot[k] != 0) k = (k + 1) & (size - 1);
        g.slot[k] = code;
      };
      for (size_t i = 0; i < inlined; ++i) place(static_cast<uint32_t>(i + 1));
      for (uint32_t i = g.first; i != kNone; i = entry(i).next) place(static_cast<uint32_t>(i + kInline + 1));
    }
    const size_t mask = g.slot.size() - 1;
    for (size_t k = std::hash<std::string_view>{}(name) & mask;; k = (k + 1) & mask) {
      const uint32_t code = g.slot[k];
      if (code == 0) {
        freeSlot = k;
        break;
      }
      if (valueOf(code).Name == name) {
        at = code;
        break;
      }
    }
  }
  if (at != 0) {
    if (overwrite) valueOf(at).Value = val;
    return;
  }
  uint32_t code;
  if (inlined < kInline) {
    g.values.push_back(EventMetricValue{std::string(name), val});
    code = static_cast<uint32_t>(inlined + 1);
  } else {
    const uint32_t e = addEntry(name, val);
    if (g.last == kNone) {
      g.first = e;
    } else {
      entry(g.last).next = e;
    }
    g.last = e;
    ++g.count;
    code = static_cast<uint32_t>(e + kInline + 1);
  }
  if (!g.slot.empty()) g.slot[freeSlot] = code;
}

uint32_t packer::addEntry(std::string_view name, double val) {
  if (used_ / kChunk == chunks_.size()) chunks_.push_back(std::make_unique<packedValue[]>(kChunk));
  packedValue& e = entry(used_);
  e.v.Name.assign(name);
  e.v.Value = val;
  e.next = UINT32_MAX;
  return used_++;
}

void packer::settleValues() {
  if (used_ == 0) return;  // no group grew past its first values
  for (packGroup& g : order_) {
    if (g.count == 0) continue;
    g.values.reserve(g.values.size() + g.count);
    for (uint32_t i = g.first; i != UINT32_MAX; i = entry(i).next) g.values.push_back(std::move(entry(i).v));
    g.first = g.last = UINT32_MAX;
    g.count = 0;
    std::vector<uint32_t>().swap(g.slot);
  }
  chunks_.clear();
  used_ = 0;
}

size_t packer::groupOf(const Metric& m) {
  if (table_.empty() || (order_.size() + 1) * 2 > table_.size()) growTable();
  const uint64_t full = std::hash<std::string_view>{}(key_);
  // The low bits choose the slot, the high ones are kept to compare.
  const uint32_t h = static_cast<uint32_t>(full >> 32);
  const size_t mask = table_.size() - 1;
  for (size_t i = full & mask;; i = (i + 1) & mask) {
    slotRef& r = table_[i];
    if (r.group == kNoGroup) {
      r.hash = h;
      r.group = static_cast<uint32_t>(order_.size());
      places_.push_back(keyPlace{keys_.size(), key_.size()});
      keys_.append(key_);
      packGroup& g = order_.emplace_back();
      g.ts = m.ts;
      g.labels.reserve(sorted_.size());
      for (size_t k : sorted_) g.labels.push_back(m.labels[k]);
      return r.group;
    }
    if (r.hash == h) {
      const keyPlace& p = places_[r.group];
      if (p.len == key_.size() && std::memcmp(keys_.data() + p.off, key_.data(), p.len) == 0) return r.group;
    }
  }
}

void packer::growTable() {
  size_t size = table_.empty() ? 64 : table_.size() * 2;
  while (size < (order_.size() + 1) * 2 || size < lastSize_ * 2) size *= 2;
  std::vector<slotRef> grown(size);
  const size_t mask = size - 1;
  // Slots are placed again by their key's hash.
  for (const slotRef& r : table_) {
    if (r.group == kNoGroup) continue;
    const keyPlace& p = places_[r.group];
    size_t i = std::hash<std::string_view>{}(std::string_view(keys_).substr(p.off, p.len)) & mask;
    while (grown[i].group != kNoGroup) i = (i + 1) & mask;
    grown[i] = r;
  }
  table_ = std::move(grown);
}

void packer::takeInto(std::vector<packGroup>& out) {
  settleValues();
  out.clear();
  out.swap(order_);
  lastSize_ = out.size();
  clear();
}

std::vector<packGroup> packer::take() {
  settleValues();
  std::vector<packGroup> out = std::move(order_);
  lastSize_ = out.size();
  clear();
  return out;
}

void packer::clear() {
  // The table keeps its size for the next scrape, which is usually alike.
  for (slotRef& r : table_) r.group = kNoGroup;
  places_.clear();
  keys_.clear();
  order_.clear();
  chunks_.clear();
  used_ = 0;
}

sampleEmitter::sampleEmitter(std::string name, EventAnnotations annotations, std::shared_ptr<EventFields> fields,
                             bool withHelp, core::Duration interval, core::regexpx::Regexp skipZero,
                             const MetricsRouting& routing, core::Clock& clock)
    : name_(std::move(name)),
      annotations_(std::move(annotations)),
      fields_(fields ? std::move(fields) : std::make_shared<EventFields>()),
      withHelp_(withHelp),
      interval_(interval),
      skipZero_(std::move(skipZero)),
      clock_(clock) {
  metricsFields_ = metricsIndexFieldsShaped(fields_.get(), {}, {}, nullptr);
  const std::string t = routing.indexType();
  events_ = t != kIndexTypeMetrics;
  metrics_ = t == kIndexTypeMetrics || t == kIndexTypeBoth;
  const std::string_view sep = FieldsSeparator();
  labelFieldPrefix_ = "metric";
  labelFieldPrefix_.append(sep);
  labelFieldPrefix_.append("label");
  labelFieldPrefix_.append(sep);
}

bool sampleEmitter::hold(const Metric& m, std::optional<Metric>& released) {
  if (!skipZero_ || !typeIs(m, "counter") || !skipZero_.Match(m.name)) return false;
  auto it = aggr_.find(m.uniqueName);
  if (m.val == 0 && (it == aggr_.end() || it->second.held)) {
    aggrEntry& e = aggr_[m.uniqueName];
    e.val = 0;
    e.ts = m.ts;
    e.tsPlaced = clock_.Now();
    e.held = m;
    return true;
  }
  if (it != aggr_.end()) released = std::move(it->second.held);
  if (!events_) {
    aggrEntry& e = it != aggr_.end() ? it->second : aggr_[m.uniqueName];
    e.val = m.val;
    e.ts = m.ts;
    e.tsPlaced = clock_.Now();
    e.held.reset();
  } else if (it != aggr_.end()) {
    it->second.held.reset();
  }
  return false;
}

std::unique_ptr<Event> sampleEmitter::observe(const Metric& m) {
  if (scrapeStart_ == core::WallTime{}) scrapeStart_ = clock_.Now();
  std::optional<Metric> released;
  if (hold(m, released)) return nullptr;
  if (metrics_) {
    if (released) packer_.pack(*released, true);
    const size_t group = packer_.pack(m, true);
    // The derived family count has m's time and labels, so m's group: it
    // goes there without a sample of its own (familyCount's).
    if ((typeIs(m, "histogram") || typeIs(m, "summary")) && m.counterSet && hasSuffix(m.name, "_sum")) {
      countName_.assign(m.name, 0, m.name.size() - 4);
      countName_.append("_count");
      if (!blacklist || !blacklist.Match(countName_)) packer_.packValue(group, countName_, m.counter, false);
    }
  }
  if (events_) return event(m);
  return nullptr;
}

std::unique_ptr<Event> sampleEmitter::event(const Metric& m) {
  // The fields go into the map in name order, each landing at its end
  // instead of shifting what is there; equal names keep the written order,
  // so the last label of a name still wins.
  constexpr int kName = -1, kType = -2, kHelp = -3;
  // Samples of a family mostly come with the label names of the one
  // before: its field names and their order serve again.
  const bool hasType = m.mType != nullptr;
  const bool hasHelp = withHelp_ && m.mHelp;
  bool same = orderLabels_ == m.labels.size() && orderHasType_ == hasType && orderHasHelp_ == hasHelp;
  for (size_t k = 0; same && k < m.labels.size(); ++k) {
    const std::string& label = m.labels[k].label;
    const std::string& fieldName = labelNames_[k];
    same = fieldName.size() == labelFieldPrefix_.size() + label.size() &&
           std::memcmp(fieldName.data() + labelFieldPrefix_.size(), label.data(), label.size()) == 0;
  }
  if (!same) {
    if (labelNames_.size() < m.labels.size()) labelNames_.resize(m.labels.size());
    order_.clear();
    order_.emplace_back("metric_name", kName);
    if (hasType) order_.emplace_back("metric_type", kType);
    if (hasHelp) order_.emplace_back("metric_help", kHelp);
    for (size_t k = 0; k < m.labels.size(); ++k) {
      std::string& fieldName = labelNames_[k];
      fieldName.assign(labelFieldPrefix_);
      fieldName.append(m.labels[k].label);
      order_.emplace_back(fieldName, static_cast<int>(k));
    }
    for (size_t k = 1; k < order_.size(); ++k) {
      const auto x = order_[k];
      size_t j = k;
      for (; j > 0 && x.first < order_[j - 1].first; --j) order_[j] = order_[j - 1];
      order_[j] = x;
    }
    orderLabels_ = m.labels.size();
    orderHasType_ = hasType;
    orderHasHelp_ = hasHelp;
  }
  auto fields = std::make_shared<EventFields>();
  fields->V.reserve(order_.size());
  for (const auto& [fieldName, from] : order_) {
    switch (from) {
      case kName:
        fields->V.insert_or_assign(fieldName, m.name);
        break;
      case kType:
        fields->V.insert_or_assign(fieldName, TextRef(m.mType));
        break;
      case kHelp:
        fields->V.insert_or_assign(fieldName, TextRef(m.mHelp));
        break;
      default:
        fields->V.insert_or_assign(fieldName, m.labels[static_cast<size_t>(from)].value);
    }
  }

  std::string msg = "v=";
  appendValue(msg, m.val);
  if (!m.mType) {
    if (quietNullType) {
      if (logger().TraceEnabled()) logger().Trace().Printf("{} - metric type is null: {}", name_, describe(m));
    } else if (logger().DebugEnabled()) {
      logger().Debug().Printf("{} - metric type is null: {}", name_, describe(m));
    }
  } else if (*m.mType == "counter") {
    auto it = aggr_.find(m.uniqueName);
    if (it != aggr_.end()) {
      const double d = m.val - it->second.val;
      const auto elapsed = m.ts - it->second.ts;
      if (!std::isnan(d) && d >= 0 && elapsed.count() >= 0) {
        msg.append(" d=");
        appendValue(msg, d);
        msg.append(" s=");
        msg.append(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
      }
    }
    aggrEntry& e = it != aggr_.end() ? it->second : aggr_[m.uniqueName];
    e.val = m.val;
    e.ts = m.ts;
    e.tsPlaced = clock_.Now();
    e.held.reset();
  } else if (*m.mType == "histogram" || *m.mType == "summary") {
    if (!hasSuffix(m.name, "_count")) {
      msg.append(" c=");
      appendValue(msg, m.counterSet ? m.counter : 0);
    }
  }

  auto ev = std::make_unique<Event>();
  ev->Time = m.ts;
  ev->BaseFields = fields_;
  ev->EventFields = std::move(fields);
  ev->Annotations = annotations_;
  ev->Message.assign(msg);
  return ev;
}

std::unique_ptr<Event> sampleEmitter::record(packGroup& g) {
  auto fields = std::make_shared<EventFields>();
  fields->V.reserve(g.labels.size());
  for (auto& lb : g.labels) {
    if (lb.value.empty()) continue;
    recordName_.assign("metric.label.");
    recordName_.append(lb.label);
    // The group is dropped after this: its values move.
    fields->V.insert_or_assign(recordName_, std::move(lb.value));
  }
  auto ev = std::make_unique<Event>();
  ev->BaseFields = MetricsIndexBase(metricsFields_, fields.get());
  ev->EventFields = std::move(fields);
  ev->TemplateFields = fields_;
  ev->Metrics = std::move(g.values);
  ev->MetricsIndex = true;
  ev->Time = g.ts;
  ev->Annotations = annotations_;
  return ev;
}

void sampleEmitter::endOfScrape() {
  core::WallTime start = scrapeStart_ == core::WallTime{} ? clock_.Now() : scrapeStart_;
  scrapeStart_ = core::WallTime{};
  const core::WallTime cutoff = start - 2 * interval_;
  for (auto it = aggr_.begin(); it != aggr_.end();) {
    if (it->second.tsPlaced < cutoff) {
      if (it->second.held && metrics_) packer_.pack(*it->second.held, true);
      it = aggr_.erase(it);
    } else {
      ++it;
    }
  }
  if (!metrics_) return;
  if (!hasPending()) {
    packer_.takeInto(pending_);
    pendingAt_ = 0;
  } else {
    for (packGroup& g : packer_.take()) pending_.push_back(std::move(g));
  }
}

std::unique_ptr<Event> sampleEmitter::next() {
  if (!hasPending()) return nullptr;
  std::unique_ptr<Event> ev = record(pending_[pendingAt_]);
  // What the event did not take goes now, not with the whole scrape.
  pending_[pendingAt_++] = packGroup{};
  if (pendingAt_ == pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
  }
  handingOut_ = true;
  return ev;
}

void sampleEmitter::abortScrape() {
  packer_.clear();
  pending_.clear();
  pendingAt_ = 0;
  handingOut_ = false;
  scrapeStart_ = core::WallTime{};
}

}  // namespace quorvand::pipeline::input::prometheus
