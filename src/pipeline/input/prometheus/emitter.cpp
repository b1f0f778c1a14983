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
  c.valuesCut = m.valuesCut;
  c.labelsLeftOut = m.labelsLeftOut;
  c.cutLabelsHash = m.cutLabelsHash;
  c.mType = m.mType;
  c.counter = m.counter;
  c.counterSet = true;
  return c;
}

namespace {

void appendVarint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

uint64_t readVarint(std::string_view s, size_t& at) {
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(s[at++]);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Group counts fit the 32-bit indexes of the packer: a scrape's body is at
// most 64 MiB.
uint32_t index32(size_t n) { return static_cast<uint32_t>(n); }

}  // namespace

uint64_t seriesHistory::keyOf(std::string_view identity) {
  const uint64_t h = IdentityHash(identity) & ~(kHeld | kKept);
  return h == 0 ? 1 : h;
}

seriesHistory::entry* seriesHistory::find(uint64_t key) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = key & mask;; i = (i + 1) & mask) {
    entry& e = slots_[i];
    if (e.key == 0) return nullptr;
    if (e.id() == key) return &e;
  }
}

seriesHistory::~seriesHistory() {
  if (joined_) budget_->leave(size_);
}

seriesHistory::entry* seriesHistory::add(uint64_t key, core::WallTime scrapeStart) {
  if (entry* e = find(key)) return e;
  if (budget_ != nullptr && !joined_) {
    budget_->join();
    joined_ = true;
  }
  const bool own = size_ < max_;
  // Nothing is borrowed while a history below its share found no room
  // since this one last looked.
  if (!own || (budget_ != nullptr && !budget_->take(size_, borrowing_ && budget_->pressure() == pressureSeen_))) {
    // No room: the entry of a series gone from the target makes room, its
    // part of the budget passed on to the new one.
    if (!takeStale(scrapeStart)) {
      if (own) {
        ++refusedProcess_;
        budget_->press(size_);
      } else {
        ++refusedOwn_;
      }
      return nullptr;
    }
  }
  if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  size_t i = key & mask;
  while (slots_[i].key != 0) i = (i + 1) & mask;
  slots_[i] = entry{};
  slots_[i].key = key;
  ++size_;
  return &slots_[i];
}

seriesHistory::settled seriesHistory::settle(core::WallTime start, core::Duration interval, core::WallTime now,
                                              bool ended) {
  settled out{refusedOwn_, refusedProcess_, 0};
  refusedOwn_ = refusedProcess_ = 0;
  // The sweep goes on where it stopped: each part of the table has its
  // turn, rather than the first slots at every scrape.
  swept_ = 0;
  if (ended) {
    const core::WallTime cutoff = out.refusedOwn + out.refusedProcess > 0 ? start : start - 2 * interval;
    removeIf([&](const entry& e) { return e.placed < cutoff; });
  }
  if (budget_ != nullptr && budget_->pressure() != pressureSeen_) {
    pressureSeen_ = budget_->pressure();
    const size_t keep = budget_->share();
    if (size_ > keep) {
      const size_t excess = size_ - keep;
      size_t& n = out.yielded;
      removeIf([&](const entry& e) { return n < excess && e.placed < start && ++n; });
      if (n < excess) removeIf([&](const entry&) { return n < excess && ++n; });
      noBorrowUntil_ = now + 2 * interval;
    }
  }
  borrowing_ = now >= noBorrowUntil_;
  return out;
}

bool seriesHistory::takeStale(core::WallTime scrapeStart) {
  // One pass a scrape at most: an entry passed over is kept or written in
  // this scrape, and stays so until it ends.
  const size_t n = slots_.size();
  while (swept_ < n) {
    const size_t i = sweep_ & (n - 1);
    ++sweep_;
    ++swept_;
    const entry& e = slots_[i];
    if (e.key != 0 && (e.key & kKept) == 0 && e.placed < scrapeStart) {
      eraseAt(i);
      // What moved back into slot i is looked at again.
      --sweep_;
      return true;
    }
  }
  return false;
}

void seriesHistory::eraseAt(size_t i) {
  // Linear probing: the entries of the run after i that may move back do,
  // so that no look-up stops at the gap.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].key != 0; j = (j + 1) & mask) {
    const size_t home = slots_[j].id() & mask;
    // The gap at i lies on the way from home to j (cyclically).
    if (((j - home) & mask) >= ((j - i) & mask)) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = entry{};
  --size_;
}

void seriesHistory::rehash(size_t n) {
  std::vector<entry> old(n);
  old.swap(slots_);
  const size_t mask = n - 1;
  for (const entry& e : old) {
    if (e.key == 0) continue;
    size_t i = e.id() & mask;
    while (slots_[i].key != 0) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

uint32_t packer::timeID(pipeline::Time t) {
  if (!times_.empty() && times_.back() == t) return index32(times_.size() - 1);
  auto [it, made] = timeIDs_.try_emplace(t.time_since_epoch().count(), index32(times_.size()));
  if (made) times_.push_back(t);
  return it->second;
}

uint32_t packer::nameID(std::string_view name) {
  if ((nameEnd_.size() + 1) * 2 > nameSlots_.size()) {
    std::vector<uint32_t> grown(nameSlots_.empty() ? 64 : nameSlots_.size() * 2, 0);
    for (uint32_t id = 0; id < nameEnd_.size(); ++id) {
      size_t k = hashOf(nameOf(id)) & (grown.size() - 1);
      while (grown[k] != 0) k = (k + 1) & (grown.size() - 1);
      grown[k] = id + 1;
    }
    nameSlots_ = std::move(grown);
  }
  const size_t mask = nameSlots_.size() - 1;
  for (size_t k = hashOf(name) & mask;; k = (k + 1) & mask) {
    const uint32_t at = nameSlots_[k];
    if (at == 0) {
      names_.append(name);
      nameEnd_.push_back(index32(names_.size()));
      nameSlots_[k] = index32(nameEnd_.size());
      return index32(nameEnd_.size() - 1);
    }
    if (nameOf(at - 1) == name) return at - 1;
  }
}

size_t packer::pack(const Metric& m, bool overwrite) {
  // The labels in name order (stable), as positions: no copy of the labels.
  sorted_.clear();
  bool inOrder = true;
  for (size_t k = 0; k < m.labels.size(); ++k) {
    if (k > 0 && m.labels[k].label < m.labels[k - 1].label) inOrder = false;
    sorted_.push_back(k);
  }
  if (!inOrder) {
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [&](size_t a, size_t b) { return m.labels[a].label < m.labels[b].label; });
  }
  key_.clear();
  appendVarint(key_, timeID(m.ts));
  for (size_t k : sorted_) {
    const metricLabel& lb = m.labels[k];
    appendVarint(key_, nameID(lb.label));
    appendVarint(key_, lb.value.size());
    key_.append(lb.value);
  }
  if (m.cutLabelsHash != 0) {
    // Series alike in the labels they kept are told apart by the hash of
    // all they had, as a label of no name (a name the parser never gives).
    char hex[16];
    for (int k = 0; k < 16; ++k) hex[k] = "0123456789abcdef"[(m.cutLabelsHash >> (60 - 4 * k)) & 0xf];
    appendVarint(key_, nameID(""));
    appendVarint(key_, sizeof hex);
    key_.append(hex, sizeof hex);
  }
  if (keyEnd_.empty() && keyEnd_.capacity() == 0 && lastGroups_ > 0) {
    // A scrape is usually about as large as the one before: its arrays are
    // made once, not grown step by step with a copy at each.
    keys_.reserve(lastKeyBytes_);
    keyEnd_.reserve(lastGroups_);
    firstName_.reserve(lastGroups_);
    firstVal_.reserve(lastGroups_);
    more_.reserve(lastGroups_);
  }
  const size_t before = size();
  const size_t group = groupOf(m);
  if (group == before) {
    firstName_.push_back(nameID(m.name));
    firstVal_.push_back(m.val);
    more_.push_back(kNone);
  } else {
    packValue(group, m.name, m.val, overwrite);
  }
  return group;
}

uint32_t packer::findValue(size_t g, uint32_t name) {
  if (firstName_[g] == name) return 0;
  if (more_[g] == kNone) return kNone;
  if (auto big = many_.find(g); big != many_.end()) {
    auto it = big->second.find(name);
    return it == big->second.end() ? kNone : it->second;
  }
  size_t walked = 0;
  for (uint32_t i = more_[g]; i != kNone; i = extra_[i].next, ++walked) {
    if (extra_[i].name == name) return i + 1;
  }
  constexpr size_t kWalk = 16;
  if (walked > kWalk) {
    // From now on found by name: a group of many values (a family whose
    // samples carry no labels) would cost a walk per value.
    auto& index = many_[g];
    index.emplace(firstName_[g], 0);
    for (uint32_t i = more_[g]; i != kNone; i = extra_[i].next) index.emplace(extra_[i].name, i + 1);
  }
  return kNone;
}

void packer::packValue(size_t group, std::string_view name, double val, bool overwrite) {
  const uint32_t id = nameID(name);
  const uint32_t at = findValue(group, id);
  if (at != kNone) {
    if (overwrite) (at == 0 ? firstVal_[group] : extra_[at - 1].val) = val;
    return;
  }
  extra_.push_back(extraValue{id, more_[group], val});
  more_[group] = index32(extra_.size() - 1);
  if (auto big = many_.find(group); big != many_.end()) big->second.emplace(id, index32(extra_.size()));
}

size_t packer::groupOf(const Metric&) {
  if ((size() + 1) * 2 > slots_.size()) growSlots();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hashOf(key_) & mask;; i = (i + 1) & mask) {
    const uint32_t at = slots_[i];
    if (at == 0) {
      keys_.append(key_.data(), key_.size());
      keyEnd_.push_back(index32(keys_.size()));
      slots_[i] = index32(keyEnd_.size());
      return keyEnd_.size() - 1;
    }
    if (keyOf(at - 1) == key_) return at - 1;
  }
}

void packer::growSlots() {
  size_t n = slots_.empty() ? 64 : slots_.size() * 2;
  while (n < (size() + 1) * 2 || n < lastGroups_ * 2) n *= 2;
  std::vector<uint32_t>().swap(slots_);  // the old table goes before the new one is made
  slots_.assign(n, 0);
  const size_t mask = n - 1;
  for (size_t g = 0; g < size(); ++g) {
    size_t i = hashOf(keyOf(g)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = index32(g + 1);
  }
}

pipeline::Time packer::time(size_t g) const {
  size_t at = 0;
  return times_[readVarint(keyOf(g), at)];
}

template <typename Fn>
void packer::eachLabel(size_t g, Fn&& fn) const {
  const std::string_view key = keyOf(g);
  size_t at = 0;
  (void)readVarint(key, at);
  while (at < key.size()) {
    const std::string_view label = nameOf(static_cast<uint32_t>(readVarint(key, at)));
    const size_t valueLen = readVarint(key, at);
    fn(label, key.substr(at, valueLen));
    at += valueLen;
  }
}

void packer::valueOrder(size_t g, std::vector<uint32_t>& out) const {
  out.clear();
  out.push_back(0);
  for (uint32_t i = more_[g]; i != kNone; i = extra_[i].next) out.push_back(i + 1);
  // The extra values are linked newest first.
  std::reverse(out.begin() + 1, out.end());
}

packer packer::take() {
  packer out;
  std::swap(out.keys_, keys_);
  std::swap(out.keyEnd_, keyEnd_);
  std::swap(out.firstName_, firstName_);
  std::swap(out.firstVal_, firstVal_);
  std::swap(out.more_, more_);
  std::swap(out.extra_, extra_);
  std::swap(out.many_, many_);
  std::swap(out.names_, names_);
  std::swap(out.nameEnd_, nameEnd_);
  std::swap(out.times_, times_);
  lastGroups_ = out.size();
  lastKeyBytes_ = out.keys_.size();
  clear();
  return out;
}

void packer::clear() {
  // The tables keep their size for the next scrape, which is usually
  // alike; everything else goes.
  std::fill(slots_.begin(), slots_.end(), 0);
  std::fill(nameSlots_.begin(), nameSlots_.end(), 0);
  keys_.release();
  keyEnd_.release();
  firstName_.release();
  firstVal_.release();
  more_.release();
  extra_.release();
  many_.clear();
  names_.clear();
  nameEnd_.clear();
  times_.clear();
  timeIDs_.clear();
}

sampleEmitter::sampleEmitter(std::string name, EventAnnotations annotations, std::shared_ptr<EventFields> fields,
                             bool withHelp, core::Duration interval, core::regexpx::Regexp skipZero,
                             const MetricsRouting& routing, core::Clock& clock, size_t maxSeries,
                             historyBudget* budget)
    : name_(std::move(name)),
      annotations_(std::move(annotations)),
      fields_(fields ? std::move(fields) : std::make_shared<EventFields>()),
      withHelp_(withHelp),
      interval_(interval),
      skipZero_(std::move(skipZero)),
      clock_(clock),
      budget_(budget),
      history_(maxSeries, budget) {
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

void sampleEmitter::tellHistory(const seriesHistory::settled& s) {
  ReportLimiter* reports = budget_ != nullptr ? &budget_->reports() : nullptr;
  const auto admit = [&](std::string_view cause) { return reports == nullptr || reports->Admit(name_, cause); };
  if (s.refusedOwn > 0 && admit("its most for one target")) {
    logger().Warn().Printf(
        "{} - {} series of this scrape were sent without counter history (no delta in their events, their zeros "
        "not held back): the target's history holds {} series, its most for one target; series the scrape did not "
        "bring leave it",
        name_, s.refusedOwn, history_.size());
  }
  if (s.refusedProcess > 0 && budget_ != nullptr && admit("the most for all targets")) {
    logger().Warn().Printf(
        "{} - {} series of this scrape were sent without counter history (no delta in their events, their zeros "
        "not held back): the histories of all targets hold {} series, their most ({}); this target holds {}, its "
        "share {}; targets past their share give back the excess at their next scrape",
        name_, s.refusedProcess, budget_->held(), budget_->most(), history_.size(), history_.share());
  }
  if (s.yielded > 0 && admit("given back to other targets")) {
    logger().Warn().Printf(
        "{} - the counter history gave back {} series to targets below their share of the {} series all targets "
        "hold at most: it keeps {} (its share), and their next samples go without a delta",
        name_, s.yielded, budget_->most(), history_.size());
  }
}

bool sampleEmitter::hold(const Metric& m, std::optional<pipeline::Time>& releasedAt) {
  if (!skipZero_ || !typeIs(m, "counter") || !skipZero_.Match(m.name)) return false;
  const uint64_t key = seriesHistory::keyOf(m.uniqueName);
  seriesHistory::entry* e = history_.find(key);
  if (m.val == 0 && (e == nullptr || e->held())) {
    if (e == nullptr) e = history_.add(key, scrapeStart_);
    // Past the history's most the zero goes as it is.
    if (e == nullptr) return false;
    e->hold(true);
    e->val = 0;
    e->ts = m.ts;
    seriesHistory::place(*e, clock_.Now(), scrapeStart_);
    return true;
  }
  if (e != nullptr && e->held()) {
    // The zero held is this series' (same identity: same name and labels)
    // at its own time.
    e->hold(false);
    releasedAt = e->ts;
  }
  if (!events_) {
    if (e == nullptr) e = history_.add(key, scrapeStart_);
    if (e != nullptr) {
      e->val = m.val;
      e->ts = m.ts;
      seriesHistory::place(*e, clock_.Now(), scrapeStart_);
    }
  }
  return false;
}

std::unique_ptr<Event> sampleEmitter::observe(const Metric& m) {
  if (scrapeStart_ == core::WallTime{}) scrapeStart_ = clock_.Now();
  std::optional<pipeline::Time> releasedAt;
  if (hold(m, releasedAt)) return nullptr;
  if (metrics_) {
    if (releasedAt) {
      Metric zero = m;
      zero.val = 0;
      zero.ts = *releasedAt;
      packer_.pack(zero, true);
    }
    const size_t group = packer_.pack(m, true);
    // The derived family count has m's time and labels, so m's group: it
    // goes there without a sample of its own (familyCount's).
    if ((typeIs(m, "histogram") || typeIs(m, "summary")) && m.counterSet && hasSuffix(m.name, "_sum")) {
      countName_.assign(m.name, 0, m.name.size() - 4);
      countName_.append("_count");
      if ((!blacklist || !blacklist.Match(countName_)) && whitelist && !whitelist.Match(countName_)) {
        packer_.packValue(group, countName_, m.counter, false);
      }
    }
    if (packer_.heldBytes() >= kPackBytes) pending_.push_back(packer_.take());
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
    std::stable_sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
    const uint64_t key = seriesHistory::keyOf(m.uniqueName);
    seriesHistory::entry* e = history_.find(key);
    if (e != nullptr) {
      const double d = m.val - e->val;
      const auto elapsed = m.ts - e->ts;
      if (!std::isnan(d) && d >= 0 && elapsed.count() >= 0) {
        msg.append(" d=");
        appendValue(msg, d);
        msg.append(" s=");
        msg.append(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
      }
    } else {
      e = history_.add(key, scrapeStart_);
    }
    if (e != nullptr) {
      e->hold(false);
      e->val = m.val;
      e->ts = m.ts;
      seriesHistory::place(*e, clock_.Now(), scrapeStart_);
    }
  } else if (*m.mType == "histogram" || *m.mType == "summary") {
    if (!hasSuffix(m.name, "_count")) {
      // A sample that went without its family count says nothing of it,
      // rather than a count of 0 no search could tell from a real one.
      if (m.counterSet) {
        msg.append(" c=");
        appendValue(msg, m.counter);
      } else {
        ++withoutCount_;
        ++withoutCountTotal_;
      }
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

std::unique_ptr<Event> sampleEmitter::record(const packer& p, size_t g) {
  auto fields = std::make_shared<EventFields>();
  p.eachLabel(g, [&](std::string_view label, std::string_view value) {
    if (value.empty()) return;
    if (label.empty()) {
      // The hash of a series whose labels were cut (packer::pack).
      fields->V.insert_or_assign("metric.series", std::string(value));
      return;
    }
    recordName_.assign("metric.label.");
    recordName_.append(label);
    fields->V.insert_or_assign(recordName_, std::string(value));
  });
  if (valueAt_ == 0) p.valueOrder(g, groupValues_);
  size_t end = valueAt_, bytes = 0;
  do {
    bytes += p.valueName(g, groupValues_[end]).size() + kValueBytes;
    ++end;
  } while (end < groupValues_.size() && bytes + p.valueName(g, groupValues_[end]).size() + kValueBytes <= kRecordBytes);
  std::vector<EventMetricValue> values;
  values.reserve(end - valueAt_);
  for (size_t k = valueAt_; k < end; ++k) {
    values.push_back(EventMetricValue{std::string(p.valueName(g, groupValues_[k])), p.valueAt(g, groupValues_[k])});
  }
  valueAt_ = end == groupValues_.size() ? 0 : end;
  auto ev = std::make_unique<Event>();
  ev->BaseFields = MetricsIndexBase(metricsFields_, fields.get());
  ev->EventFields = std::move(fields);
  ev->TemplateFields = fields_;
  ev->Metrics = std::move(values);
  ev->MetricsIndex = true;
  ev->Time = p.time(g);
  ev->Annotations = annotations_;
  return ev;
}

void sampleEmitter::endOfScrape() {
  core::WallTime start = scrapeStart_ == core::WallTime{} ? clock_.Now() : scrapeStart_;
  scrapeStart_ = core::WallTime{};
  // A zero still held when its entry goes is not sent, as with events: the
  // history keeps no more of it than its time.
  tellHistory(history_.settle(start, interval_, clock_.Now()));
  tellWithoutCount();
  if (!metrics_) return;
  if (!packer_.empty()) pending_.push_back(packer_.take());
}

std::unique_ptr<Event> sampleEmitter::next() {
  if (!hasPending()) return nullptr;
  std::unique_ptr<Event> ev = record(pending_.front(), pendingAt_);
  // The group goes on in the next event while values are left.
  if (valueAt_ == 0) ++pendingAt_;
  if (pendingAt_ == pending_.front().size()) {
    // The scrape's groups go once all are handed out.
    pending_.pop_front();
    pendingAt_ = 0;
  }
  handingOut_ = true;
  return ev;
}

void sampleEmitter::tellWithoutCount() {
  if (withoutCount_ > 0) {
    // Once a scrape while it goes on: a target whose counts always come
    // late is told at every scrape, at most once each.
    logger().Warn().Printf(
        "{} - {} histogram and summary samples were sent without their family count (their \"_count\" line came "
        "after more than {} samples waiting for it, or never came): their events carry no c= field",
        name_, withoutCount_, kMaxHeldSamples);
  }
  withoutCount_ = 0;
}

void sampleEmitter::abortScrape() {
  // A target whose scrapes keep failing still gives back its excess.
  const core::WallTime now = clock_.Now();
  tellHistory(history_.settle(scrapeStart_ == core::WallTime{} ? now : scrapeStart_, interval_, now, false));
  tellWithoutCount();
  packer_.clear();
  pending_.clear();
  pendingAt_ = 0;
  valueAt_ = 0;
  handingOut_ = false;
  scrapeStart_ = core::WallTime{};
}

}  // namespace quorvand::pipeline::input::prometheus
