#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "core/metrics/metrics.h"
#include "core/metrics/package_path.h"
#include "core/metrics/report.h"
#include "core/metrics/vec.h"
#include "core/text/text.h"

namespace quorvand::core::metrics {
namespace {

// ---- Reporting hooks ----------------------------------------------------

struct Hooks {
  std::atomic<std::shared_ptr<const Hook>> debug, error, warn, fatal;
};
Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: reports may come during teardown
  return *h;
}

void install(std::atomic<std::shared_ptr<const Hook>>& slot, Hook hook) {
  slot.store(hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr);
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Whatever the clock the histograms stamp their window with (tests drive it).
std::atomic<Clock*> histogramClock{nullptr};

std::chrono::system_clock::time_point histogramNow() {
  if (Clock* c = histogramClock.load(std::memory_order_relaxed)) return c->Now();
  return std::chrono::system_clock::now();
}

// ---- Series names -------------------------------------------------------

// A series name is "family" or "family(k=v k=v ...)". Read by hand rather
// than with a regular expression: metrics are registered at static
// initialisation, and compiling two expressions there was the largest part
// of every short command's start.
bool familyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool spaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool internal::splitSeriesName(std::string_view name, std::string_view& family, std::string_view& labels) {
  size_t i = 0;
  while (i < name.size() && familyChar(static_cast<unsigned char>(name[i]))) ++i;
  if (i == 0) return false;
  family = name.substr(0, i);
  labels = {};
  if (i == name.size()) return true;
  if (name[i] != '(' || name.back() != ')' || name.size() - i < 3) return false;
  labels = name.substr(i + 1, name.size() - i - 2);
  return labels.find(')') == std::string_view::npos;
}

void internal::forEachSeriesLabel(std::string_view labels,
                                  const std::function<void(std::string_view, std::string_view)>& label) {
  // Each run of non-space bytes holding an "=" with bytes on both sides is
  // one label, split at its last such "=".
  size_t i = 0;
  while (i < labels.size()) {
    while (i < labels.size() && spaceChar(labels[i])) ++i;
    size_t end = i;
    while (end < labels.size() && !spaceChar(labels[end])) ++end;
    const std::string_view token = labels.substr(i, end - i);
    if (token.size() >= 3) {
      const size_t eq = token.substr(0, token.size() - 1).rfind('=');
      if (eq != std::string_view::npos && eq > 0) label(token.substr(0, eq), token.substr(eq + 1));
    }
    i = end;
  }
}

namespace {

// Family name and label map of a series name; a name that does not follow
// the syntax is its own family without labels.
void splitSeriesName(namedMetricProvider& e) {
  std::string_view family, labels;
  if (!internal::splitSeriesName(e.name, family, labels)) {
    e.shortName = e.name;
    return;
  }
  e.shortName = std::string(family);
  internal::forEachSeriesLabel(labels, [&](std::string_view key, std::string_view value) {
    for (auto& [k, v] : e.labels) {
      if (k == key) {
        v = std::string(value);
        return;
      }
    }
    e.labels.emplace_back(std::string(key), std::string(value));
  });
  std::sort(e.labels.begin(), e.labels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool sameBuckets(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;  // NaN never compares equal
  }
  return true;
}

}  // namespace

void internal::validateBuckets(std::string_view name, const std::vector<double>& buckets) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (std::isnan(buckets[i])) {
      internal::fatal(fmt::format("metrics: {} bucket boundary {} is NaN; boundaries must be real numbers",
                                  text::Quote(name), i));
    }
  }
  for (size_t i = 1; i < buckets.size(); ++i) {
    if (!(buckets[i] > buckets[i - 1])) {
      internal::fatal(fmt::format("metrics: {} bucket boundaries must be in strictly ascending order (no duplicates), got {}",
                                  text::Quote(name), internal::formatBuckets(buckets)));
    }
  }
}

namespace {

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using NameMap = std::unordered_map<std::string, std::unique_ptr<T>, TransparentHash, std::equal_to<>>;

constexpr std::string_view kSelfNames[5] = {
    "registered(type=counter)", "registered(type=gauge)", "registered(type=rate)",
    "registered(type=timer)",   "registered_total",
};

}  // namespace

// ---- Registry -----------------------------------------------------------

struct Registry::Impl {
  std::mutex mu;
  NameMap<Timer> timers;
  NameMap<Counter> counters;
  NameMap<Gauge> gauges;
  NameMap<Histogram> histograms;
  std::vector<std::unique_ptr<namedMetricProvider>> entries;
  std::vector<const namedMetricProvider*> order;  // entries, for cheap snapshots
  // The first `exposedCount` of order, in the order of the text exposition.
  std::vector<const namedMetricProvider*> exposed;
  size_t exposedCount = 0;
  std::unordered_map<std::string, const namedMetricProvider*, TransparentHash, std::equal_to<>> families;
  Gauge* self[5] = {};  // set on the process registry only

  // The "metrics_registered" gauges of the process registry.
  void refreshSelfLocked() {
    if (self[0] == nullptr) return;
    int64_t c = static_cast<int64_t>(counters.size());
    int64_t g = static_cast<int64_t>(gauges.size());
    int64_t h = static_cast<int64_t>(histograms.size());
    int64_t t = static_cast<int64_t>(timers.size());
    self[0]->Store(c);
    self[1]->Store(g);
    self[2]->Store(h);
    self[3]->Store(t);
    self[4]->Store(c + g + h + t);
  }

  // The cross-type check: the name must not be held by another kind.
  void checkTypeUnlocked(std::string_view name, std::string_view type) {
    auto held = [&](std::string_view kind) -> bool {
      if (kind == type) return false;
      if (kind == kTypeCounter) return counters.contains(name);
      if (kind == kTypeGauge) return gauges.contains(name);
      if (kind == kTypeHistogram) return histograms.contains(name);
      return timers.contains(name);
    };
    for (std::string_view kind : {kTypeCounter, kTypeGauge, kTypeHistogram, kTypeTimer}) {
      if (held(kind)) {
        internal::fatal(fmt::format("metrics: {} already registered as {}, cannot also register as {}", text::Quote(name),
                                    kind, type));
      }
    }
  }

  void registerUnlocked(const Metric* metric, std::string_view type, std::string_view name, std::string_view help) {
    auto e = std::make_unique<namedMetricProvider>();
    e->metric = metric;
    e->metricType = type;
    e->name = std::string(name);
    e->help = std::string(help);
    splitSeriesName(*e);
    e->exposedFamily = internal::exposedFamilyName(e->shortName);
    auto fam = families.find(e->shortName);
    if (fam == families.end()) {
      families.emplace(e->shortName, e.get());
    } else if (fam->second->metricType != type) {
      const namedMetricProvider* first = fam->second;
      internal::logError(fmt::format(
          "metric {} is registered as {} but {} already registered the same Prometheus family {} as {}; both "
          "render as `# TYPE {} \u2026` and Prometheus will reject the whole /metrics/prometheus payload. Rename "
          "one of them so each family has a single type.",
          text::Quote(e->name), type, text::Quote(first->name), text::Quote(e->shortName), first->metricType,
          e->shortName));
    }
    order.push_back(e.get());
    entries.push_back(std::move(e));
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

Counter* Registry::GetCounter(std::string_view name, std::string_view help) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->counters.find(name); it != impl_->counters.end()) return it->second.get();
  impl_->checkTypeUnlocked(name, kTypeCounter);
  auto m = std::make_unique<Counter>();
  Counter* p = m.get();
  impl_->counters.emplace(std::string(name), std::move(m));
  impl_->registerUnlocked(p, kTypeCounter, name, help);
  return p;
}

Gauge* Registry::GetGauge(std::string_view name, std::string_view help) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->gauges.find(name); it != impl_->gauges.end()) return it->second.get();
  impl_->checkTypeUnlocked(name, kTypeGauge);
  auto m = std::make_unique<Gauge>();
  Gauge* p = m.get();
  impl_->gauges.emplace(std::string(name), std::move(m));
  impl_->registerUnlocked(p, kTypeGauge, name, help);
  return p;
}

Timer* Registry::GetTimer(std::string_view name, std::string_view help) {
  return GetTimerWithBuckets(name, help, DefaultBuckets());
}

Timer* Registry::GetTimerWithBuckets(std::string_view name, std::string_view help,
                                     const std::vector<double>& buckets) {
  internal::validateBuckets(name, buckets);
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->timers.find(name); it != impl_->timers.end()) {
    const auto& existing = it->second->histogram().RegisteredBuckets();
    if (!sameBuckets(existing, buckets)) {
      internal::fatal(fmt::format("metrics: timer {} already registered with conflicting buckets: existing {}, new {}",
                                  text::Quote(name), internal::formatBuckets(existing),
                                  internal::formatBuckets(buckets)));
    }
    return it->second.get();
  }
  impl_->checkTypeUnlocked(name, kTypeTimer);
  auto m = std::make_unique<Timer>(buckets);
  Timer* p = m.get();
  impl_->timers.emplace(std::string(name), std::move(m));
  impl_->registerUnlocked(p, kTypeTimer, name, help);
  return p;
}

Histogram* Registry::GetHistogramWithBuckets(std::string_view name, std::string_view help,
                                             const std::vector<double>& buckets) {
  internal::validateBuckets(name, buckets);
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->histograms.find(name); it != impl_->histograms.end()) {
    // Compared with the list as registered: a histogram registered without
    // boundaries takes the default ones at its first observation, and asking
    // for it again the same way must still find it.
    const auto& existing = it->second->RegisteredBuckets();
    if (!sameBuckets(existing, buckets)) {
      internal::fatal(fmt::format("metrics: histogram {} already registered with conflicting buckets: existing {}, new {}",
                                  text::Quote(name), internal::formatBuckets(existing),
                                  internal::formatBuckets(buckets)));
    }
    return it->second.get();
  }
  impl_->checkTypeUnlocked(name, kTypeHistogram);
  auto m = std::make_unique<Histogram>(buckets);
  Histogram* p = m.get();
  impl_->histograms.emplace(std::string(name), std::move(m));
  impl_->registerUnlocked(p, kTypeHistogram, name, help);
  return p;
}

namespace {
bool exposedBefore(const namedMetricProvider* a, const namedMetricProvider* b) {
  if (int c = a->exposedFamily.compare(b->exposedFamily); c != 0) return c < 0;
  if (int c = a->metricType.compare(b->metricType); c != 0) return c < 0;
  return a->name < b->name;
}
}  // namespace

std::vector<const namedMetricProvider*> Registry::exposedSnapshot() {
  std::lock_guard lock(impl_->mu);
  impl_->refreshSelfLocked();
  auto& sorted = impl_->exposed;
  if (impl_->exposedCount < impl_->order.size()) {
    // Series are only ever added: the new ones are sorted and merged in.
    const size_t mid = sorted.size();
    sorted.insert(sorted.end(), impl_->order.begin() + static_cast<std::ptrdiff_t>(impl_->exposedCount),
                  impl_->order.end());
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end(), exposedBefore);
    std::inplace_merge(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end(), exposedBefore);
    impl_->exposedCount = impl_->order.size();
  }
  return sorted;
}

std::vector<const namedMetricProvider*> Registry::snapshot() {
  std::lock_guard lock(impl_->mu);
  impl_->refreshSelfLocked();
  return impl_->order;
}

void Registry::registerSelfMetrics() {
  static constexpr std::string_view kHelp[5] = {
      "Number of Counter metrics currently registered; rises monotonically across the process lifetime.",
      "Number of Gauge metrics currently registered; rises monotonically across the process lifetime.",
      "Number of Histogram (wire-name 'rate') metrics currently registered; rises monotonically across the "
      "process lifetime.",
      "Number of Timer metrics currently registered; rises monotonically across the process lifetime.",
      "Total number of metrics currently registered (sum of per-type counts); convenience for single-line "
      "cardinality alerts.",
  };
  // The package's own factory prefix, applied by hand: a Factory always
  // registers in the process registry, which may be the one being built.
  const Factory self("metrics");
  Gauge* gauges[5];
  for (int i = 0; i < 5; ++i) gauges[i] = GetGauge(self.metricName(kSelfNames[i]), kHelp[i]);
  GetGauge(self.metricName("series_capped"),
           "Number of bounded metric families that have reached their cap and are folding further label values "
           "into the `other` series; per-tuple detail past the cap is lost, family totals are not.");
  GetCounter(self.metricName("label_values_escaped"),
             "Vec label values that had to be percent-escaped because they contained characters illegal in the "
             "internal `name(k=v)` metric-name encoding.");
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < 5; ++i) impl_->self[i] = gauges[i];
}

Registry& defaultRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: handles outlive static teardown
    reg->registerSelfMetrics();
    return reg;
  }();
  return *r;
}

Counter* GetCounter(std::string_view name, std::string_view help) {
  return defaultRegistry().GetCounter(name, help);
}
Gauge* GetGauge(std::string_view name, std::string_view help) { return defaultRegistry().GetGauge(name, help); }
Timer* GetTimer(std::string_view name, std::string_view help) { return defaultRegistry().GetTimer(name, help); }
Timer* GetTimerWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets) {
  return defaultRegistry().GetTimerWithBuckets(name, help, buckets);
}
Histogram* GetHistogramWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets) {
  return defaultRegistry().GetHistogramWithBuckets(name, help, buckets);
}

// ---- Metric kinds -------------------------------------------------------

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  return kBuckets;
}

void Counter::Add(int64_t n) {
  if (n > 0) {
    count_.fetch_add(n, std::memory_order_relaxed);
  } else if (n < 0 && internal::debugEnabled()) {
    internal::debug(fmt::format("ignored negative counter delta {}", n));
  }
}

Histogram::Histogram(std::vector<double> buckets) : registered_(buckets), buckets_(std::move(buckets)) {}

void Histogram::resetLocked() {
  if (buckets_.empty()) buckets_ = DefaultBuckets();
  values_.assign(buckets_.size(), 0);
  count_ = 0;
  sum_ = 0;
}

void Histogram::Value(double v) {
  auto now = histogramNow();
  std::lock_guard lock(mutex_);
  // The counts are made at the first observation; a sum about to overflow
  // starts them over.
  if (values_.empty() || sum_ + v > std::numeric_limits<double>::max()) resetLocked();
  count_++;
  sum_ += v;
  // From the top down, every boundary >= v; a NaN is >= nothing.
  for (size_t i = buckets_.size(); i-- > 0;) {
    if (!(v <= buckets_[i])) break;
    values_[i]++;
  }
  if (window_.empty()) window_.resize(kWindowSlots);
  window_[static_cast<size_t>(windowIdx_)] = {v, now};
  windowIdx_ = (windowIdx_ + 1) % kWindowSlots;
  if (windowCount_ < kWindowSlots) windowCount_++;
}

HistogramReport Histogram::Get() const {
  auto now = histogramNow();
  HistogramReport r;
  std::lock_guard lock(mutex_);
  auto span = windowDuration_.count() == 0 ? std::chrono::nanoseconds(std::chrono::minutes(10)) : windowDuration_;
  auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
  int idx = windowIdx_;
  int n = 0;
  for (int k = 0; k < windowCount_; ++k) {
    idx = (idx + kWindowSlots - 1) % kWindowSlots;
    const histogramObs& o = window_[static_cast<size_t>(idx)];
    if (o.ts < cutoff) break;
    double v = o.v;
    ++n;
    if (n == 1) {
      r.Min = r.Max = r.Avg = v;
    } else {
      if (v < r.Min) r.Min = v;
      if (v > r.Max) r.Max = v;
      r.Avg = r.Avg + (v - r.Avg) / n;
    }
  }
  r.Count = count_;
  r.Sum = sum_;
  r.Buckets = buckets_;
  if (values_.empty()) {
    r.Values.assign(buckets_.size(), 0);
  } else {
    r.Values = values_;
  }
  return r;
}

void Timer::Observe(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  histogram_.Value(static_cast<double>(s) + static_cast<double>(rem) / 1e9);
}

void Deferred::Done() const {
  metrics_->Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_));
}

std::unique_ptr<GaugeTracker> NewGaugeTracker(Gauge* gauge) {
  if (gauge == nullptr) return nullptr;
  return std::make_unique<GaugeTracker>(gauge);
}

// ---- Factories ----------------------------------------------------------

std::string Factory::metricName(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  std::string out;
  out.reserve(prefix_.size() + 1 + name.size());
  out += prefix_;
  out += '_';
  out += name;
  return out;
}

Counter* Factory::GetCounter(std::string_view name, std::string_view help) const {
  return metrics::GetCounter(metricName(name), help);
}
Gauge* Factory::GetGauge(std::string_view name, std::string_view help) const {
  return metrics::GetGauge(metricName(name), help);
}
Timer* Factory::GetTimer(std::string_view name, std::string_view help) const {
  return metrics::GetTimer(metricName(name), help);
}
CounterVec Factory::NewCounterVec(std::string_view name, std::string_view help,
                                  std::vector<std::string> labelKeys) const {
  return metrics::NewCounterVec(metricName(name), help, std::move(labelKeys));
}
GaugeVec Factory::NewGaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) const {
  return metrics::NewGaugeVec(metricName(name), help, std::move(labelKeys));
}
TimerVec Factory::NewTimerVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) const {
  return metrics::NewTimerVec(metricName(name), help, std::move(labelKeys));
}
TimerVec Factory::NewTimerVecWithBuckets(std::string_view name, std::string_view help,
                                         const std::vector<double>& buckets,
                                         std::vector<std::string> labelKeys) const {
  return metrics::NewTimerVecWithBuckets(metricName(name), help, buckets, std::move(labelKeys));
}
HistogramVec Factory::NewHistogramVecWithBuckets(std::string_view name, std::string_view help,
                                                 const std::vector<double>& buckets,
                                                 std::vector<std::string> labelKeys) const {
  return metrics::NewHistogramVecWithBuckets(metricName(name), help, buckets, std::move(labelKeys));
}

Factory ForPackage(std::source_location where) {
  std::string prefix = PackagePath(where.file_name());
  for (char& c : prefix) {
    if (c == '/') c = '_';
  }
  return Factory(std::move(prefix));
}

Factory ForName(std::string prefix) { return Factory(std::move(prefix)); }

// ---- Utilities ----------------------------------------------------------

std::vector<double> AscendingBuckets(const std::vector<double>& buckets) {
  std::vector<double> out;
  out.reserve(buckets.size());
  for (double b : buckets) {
    if (!out.empty() && out.back() == b) continue;
    out.push_back(b);
  }
  return out;
}

namespace internal {

bool isIllegalLabelByte(unsigned char c) {
  return c == '%' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ')' || c == 0;
}

bool needsEscape(std::string_view value) {
  for (unsigned char c : value) {
    if (isIllegalLabelByte(c)) return true;
  }
  return false;
}

void appendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (isIllegalLabelByte(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void setHistogramClock(Clock* clock) { histogramClock.store(clock); }

bool debugEnabled() { return hooks().debug.load() != nullptr; }

void debug(std::string_view message, std::source_location where) {
  if (auto h = hooks().debug.load()) (*h)(fmt::format("metrics: {}", message), where);
}

void logError(std::string_view message, std::source_location where) {
  if (auto h = hooks().error.load()) {
    (*h)(fmt::format("metrics: {}", message), where);
  } else {
    writeStderr(fmt::format("ERROR metrics: {}\n", message));
  }
}

void logWarn(std::string_view message, std::source_location where) {
  if (auto h = hooks().warn.load()) {
    (*h)(fmt::format("metrics: {}", message), where);
  } else {
    writeStderr(fmt::format("WARN metrics: {}\n", message));
  }
}

void fatal(std::string_view message, std::source_location where) {
  if (auto h = hooks().fatal.load()) {
    (*h)(message, where);
  } else {
    writeStderr(fmt::format("FATAL {}\n", message));
  }
  std::_Exit(1);
}

std::string formatBuckets(const std::vector<double>& buckets) {
  std::vector<std::string> items;
  items.reserve(buckets.size());
  for (double b : buckets) items.push_back(text::FormatFloat(b));
  return text::FormatList(items);
}

}  // namespace internal

std::string EscapeLabelValue(std::string_view value) {
  if (!internal::needsEscape(value)) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  internal::appendEscaped(out, value);
  return out;
}

std::string LabelValue(std::string_view value) {
  if (value.empty()) return "%-";
  return EscapeLabelValue(value);
}

void SetDebugLogger(Hook hook) { install(hooks().debug, std::move(hook)); }
void SetErrorLogger(Hook hook) { install(hooks().error, std::move(hook)); }
void SetWarnLogger(Hook hook) { install(hooks().warn, std::move(hook)); }
void SetFatalLogger(Hook hook) { install(hooks().fatal, std::move(hook)); }

}  // namespace quorvand::core::metrics
