/*
 * Turns a family name and a tuple of label values into one registered metric, and caps how many
 * distinct tuples a family may have. A Vec handle builds a key from the escaped values and looks
 * it up in a seriesBound shared by handles of the same kind, name, keys and boundaries. An unknown
 * tuple takes the lock and is registered and cached, unless the cap is reached; from then on new
 * tuples share one overflow metric. LabelBound caps the values of a single label in a similar way,
 * and both raise the same gauge when a cap first takes effect.
 */
#include "core/metrics/vec.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/metrics/report.h"
#include "core/metrics/series_cache.h"
#include "core/text/text.h"

namespace quorvand::core::metrics {

namespace internal {

// The series of one family (name, label keys, boundaries) and its cap,
// shared by every handle of the family.
struct seriesBound {
  explicit seriesBound(std::string_view k) : kind(k) {}
  // A view, so the text must outlive the bound; kindOf supplies constants.
  const std::string_view kind;
  SeriesCache cache;
  std::mutex mu;  // admissions and the fields below
  int64_t maxSeries = 0;
  bool declared = false;
  // Counts the tuples put in the cache; the overflow metric is not included.
  int64_t series = 0;
  // Read without the lock. Once set it is never cleared, and no tuple enters the cache after that.
  std::atomic<bool> capped{false};
  std::atomic<Metric*> overflow{nullptr};
};

}  // namespace internal

namespace {

using internal::seriesBound;

constexpr std::string_view kOther = "other";

template <typename M>
constexpr std::string_view kindOf() {
  if constexpr (std::is_same_v<M, Counter>) return kTypeCounter;
  if constexpr (std::is_same_v<M, Gauge>) return kTypeGauge;
  if constexpr (std::is_same_v<M, Histogram>) return kTypeHistogram;
  return kTypeTimer;
}

// The type picks the branch at compile time; counters and gauges ignore the boundaries.
template <typename M>
M* registerSeries(const std::string& name, const std::string& help, const std::vector<double>& buckets) {
  if constexpr (std::is_same_v<M, Counter>) return GetCounter(name, help);
  if constexpr (std::is_same_v<M, Gauge>) return GetGauge(name, help);
  if constexpr (std::is_same_v<M, Histogram>) return GetHistogramWithBuckets(name, help, buckets);
  if constexpr (std::is_same_v<M, Timer>) return GetTimerWithBuckets(name, help, buckets);
}

// The static keeps the pointer, so the registry is asked only on the first call.
Gauge* seriesCappedGauge() {
  static Gauge* g = defaultRegistry().GetGauge("metrics_series_capped", "");
  return g;
}

Counter* escapedCounter() {
  static Counter* c = defaultRegistry().GetCounter("metrics_label_values_escaped", "");
  return c;
}

std::string shortestDecimal(double b) {
  // Minus zero equals zero, so both give "0" and cannot split a family in two.
  if (b == 0) return "0";
  return fmt::format("{}", b);
}

// Joins the parts with NUL bytes and ends with the boundary count and list, or "-" for a kind
// without boundaries. Name "lat", key "op" and boundaries 0.5 and 2.5 give the parts lat, op, 2,
// 0.5, 2.5.
std::string boundKey(std::string_view name, const std::vector<std::string>& keys, const std::vector<double>* buckets) {
  std::string k(name);
  for (const auto& key : keys) {
    k += '\0';
    k += key;
  }
  k += '\0';
  if (buckets == nullptr) {
    k += '-';
  } else {
    k += std::to_string(buckets->size());
    for (double b : *buckets) {
      k += '\0';
      k += shortestDecimal(b);
    }
  }
  return k;
}

struct SharedBounds {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<seriesBound>> bounds;
};
SharedBounds& sharedBounds() {
  static SharedBounds* s = new SharedBounds();  // lives for the process, like the registry
  return *s;
}

std::shared_ptr<seriesBound> boundFor(std::string_view kind, const std::string& key) {
  auto& shared = sharedBounds();
  std::lock_guard lock(shared.mu);
  // Inserting a null pointer first means that only a new key pays for a seriesBound; the lock
  // hides the null from other threads.
  auto [it, inserted] = shared.bounds.try_emplace(key, nullptr);
  if (inserted) {
    it->second = std::make_shared<seriesBound>(kind);
    return it->second;
  }
  if (it->second->kind == kind) return it->second;
  // Same name, keys and boundaries under another kind: a separate cache, so
  // the registry's cross-type check stops the first colliding series.
  return std::make_shared<seriesBound>(kind);
}

std::string capText(int64_t n) { return n == 0 ? "unbounded" : std::to_string(n); }

void noteEscapedLabelValue(std::string_view family, std::string_view key, std::string_view value) {
  escapedCounter()->Increment();
  static std::atomic<bool> reported{false};
  // The exchange returns false to exactly one caller, so concurrent first escapes still log once.
  if (!reported.exchange(true)) {
    internal::debug(fmt::format(
        "metric {}: label {} value {} contains characters that are illegal in the `name(k=v)` encoding; "
        "percent-escaping it. This is logged once per process; the metrics_label_values_escaped counter tracks "
        "every occurrence.",
        text::Quote(family), text::Quote(key), text::Quote(value)));
  }
}

// "family(k1=v1 k2=v2)" from the family name, keys and the series key (the
// escaped values joined by NUL bytes).
std::string synthesizeMetricName(std::string_view family, const std::vector<std::string>& keys,
                                 std::string_view seriesKey) {
  if (keys.empty()) return std::string(family);
  std::string out(family);
  out += '(';
  size_t pos = 0;
  // The series key must hold one value per label key: with fewer, pos would pass its end and
  // substr would throw.
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t end = seriesKey.find('\0', pos);
    if (end == std::string_view::npos) end = seriesKey.size();
    if (i > 0) out += ' ';
    out += keys[i];
    out += '=';
    out += seriesKey.substr(pos, end - pos);
    pos = end + 1;
  }
  out += ')';
  return out;
}

// Runs once per seriesBound, under its lock, since the overflow metric is set by then. Keys op and
// code are reported as op="other" code="other".
void noteSeriesCapped(std::string_view family, int64_t cap, const std::vector<std::string>& keys) {
  seriesCappedGauge()->Increment();
  std::string quoted;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) quoted += ' ';
    quoted += keys[i];
    quoted += "=\"other\"";
  }
  internal::logWarn(fmt::format(
      "metric family {} reached its bound of {} distinct label tuples (labels {}); every tuple seen from now on is "
      "reported as {} for the rest of the process lifetime. Family totals stay correct; per-tuple detail past the "
      "bound is lost.",
      text::Quote(family), cap, text::FormatList(keys), quoted));
}

}  // namespace

namespace internal {

template <typename M>
Vec<M>::Vec(std::string name, std::string help, std::vector<std::string> labelKeys, std::vector<double> buckets,
            bool hasBuckets)
    : name_(std::move(name)), help_(std::move(help)), labelKeys_(std::move(labelKeys)), buckets_(std::move(buckets)) {
  // Reads the members because the parameters have already been moved from.
  series_ = boundFor(kindOf<M>(), boundKey(name_, labelKeys_, hasBuckets ? &buckets_ : nullptr));
}

// Tries the cache without a lock, then the overflow metric if the family is capped, and only then
// locks to register. With a cap of 2, tuples a and b get their own metrics, c creates the overflow
// metric, and d gets that one too, while a and b keep theirs.
template <typename M>
M* Vec<M>::WithLabels(std::span<const std::string_view> values) const {
  if (values.size() != labelKeys_.size()) {
    fatal(fmt::format("metrics.Vec({}): WithLabels expected {} values, got {}", text::Quote(name_),
                      labelKeys_.size(), values.size()));
  }
  // The series key is built in a per-thread buffer, so a known tuple costs
  // no allocation.
  thread_local std::string key;
  key.clear();
  uint64_t escapedMask = 0;
  bool escapedMany = false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) key += '\0';
    std::string_view v = values[i];
    if (v.empty()) {
      // An empty value gets a visible mark, as a label with nothing after its "=" would be skipped
      // when the series name is read back.
      key += "%-";
    } else if (needsEscape(v)) {
      appendEscaped(key, v);
      if (i < 64) {
        // One bit per escaped position, so values 0 and 2 give a mask of 5. Positions from 64 on
        // do not fit and are tested again below.
        escapedMask |= uint64_t{1} << i;
      } else {
        escapedMany = true;
      }
    } else {
      key += v;
    }
  }
  const size_t hash = SeriesCache::Hash(key);
  seriesBound& b = *series_;
  Metric* found = b.cache.Find(key, hash);
  if (found == nullptr && b.capped.load(std::memory_order_acquire)) {
    // Another thread may have added this tuple between the first lookup and the flag check. Seeing
    // the flag makes all earlier inserts visible, so a second miss proves that the tuple has no
    // series of its own.
    found = b.cache.Find(key, hash);
    if (found == nullptr) found = b.overflow.load(std::memory_order_acquire);
  }
  if (found == nullptr) {
    std::lock_guard lock(b.mu);
    // Looks again under the lock, since another thread may have registered the tuple or reached
    // the cap while this one waited. Insert relies on this, as it must not get a key twice.
    found = b.cache.Find(key, hash);
    if (found == nullptr) found = b.overflow.load(std::memory_order_acquire);
    if (found == nullptr) {
      if (b.maxSeries > 0 && b.series >= b.maxSeries) {
        std::string overflowKey;
        for (size_t i = 0; i < labelKeys_.size(); ++i) {
          if (i > 0) overflowKey += '\0';
          overflowKey += kOther;
        }
        // The overflow metric carries "other" for each label and stays out of the cache, so later
        // overflow tuples reach it through the flag.
        M* m = registerSeries<M>(synthesizeMetricName(name_, labelKeys_, overflowKey), help_, buckets_);
        // The flag goes up after the reference is stored, so whoever sees
        // the flag finds the overflow metric.
        b.overflow.store(m, std::memory_order_release);
        b.capped.store(true, std::memory_order_release);
        noteSeriesCapped(name_, b.maxSeries, labelKeys_);
        found = m;
      } else {
        M* m = registerSeries<M>(synthesizeMetricName(name_, labelKeys_, key), help_, buckets_);
        b.cache.Insert(key, hash, m);
        b.series++;
        found = m;
      }
    }
  }
  // Reported last: a report may log, and logging must not find this
  // thread's key buffer in use.
  if (escapedMask != 0 || escapedMany) {
    for (size_t i = 0; i < values.size(); ++i) {
      bool escaped = i < 64 ? (escapedMask >> i & 1) != 0 : !values[i].empty() && needsEscape(values[i]);
      if (escaped) noteEscapedLabelValue(name_, labelKeys_[i], values[i]);
    }
  }
  // The cast holds because boundFor hands a seriesBound only to handles of its own kind.
  return static_cast<M*>(found);
}

template <typename M>
M* Vec<M>::WithLabels(const std::vector<std::string>& values) const {
  std::vector<std::string_view> views(values.begin(), values.end());
  return WithLabels(std::span<const std::string_view>(views));
}

template <typename M>
const Vec<M>& Vec<M>::MaxSeries(int64_t n) const {
  if (n < 0) {
    fatal(fmt::format("metrics.Vec({}): MaxSeries must be >= 0 (0 means unbounded), got {}", text::Quote(name_), n));
  }
  seriesBound& b = *series_;
  std::lock_guard lock(b.mu);
  if (b.declared) {
    if (n == b.maxSeries) return *this;
    int64_t before = b.maxSeries;
    // Zero means unbounded, so it loses to a real bound; otherwise the smaller one wins. 100 and
    // 20 keep 20, 0 and 50 keep 50.
    int64_t kept = before == 0 ? n : (n == 0 ? before : std::min(before, n));
    b.maxSeries = kept;
    logError(fmt::format(
        "metric family {} is declared with two different bounds ({} and {}); keeping {}. Every handle for one family "
        "must declare the same MaxSeries, or the ceiling depends on which package initializes first.",
        text::Quote(name_), capText(before), capText(n), capText(kept)));
    return *this;
  }
  b.declared = true;
  if (b.series > 0 || b.capped.load()) {
    logError(fmt::format(
        "metric family {} was bounded to {} series after it had already registered {}; the bound applies from now "
        "on, so the family can hold more than {}. Declare MaxSeries at construction, before the family is first "
        "observed.",
        text::Quote(name_), n, b.series, n));
  }
  // Existing series are kept: with 5 registered and a bound of 3, the next new tuple already goes
  // to the overflow metric.
  b.maxSeries = n;
  return *this;
}

// The member templates are defined in this source file, so they are instantiated here for the four
// metric types that other sources can link against.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;
template class Vec<Timer>;

}  // namespace internal

namespace {
std::vector<double> prepareBuckets(std::string_view name, const std::vector<double>& buckets) {
  // Checked here too so that a bad list fails when the family is built, not
  // at its first series.
  internal::validateBuckets(name, buckets);
  // Filled in before the family key is built, so an empty list and the default list written out
  // name the same family.
  return buckets.empty() ? DefaultBuckets() : buckets;
}
}  // namespace

CounterVec NewCounterVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) {
  return CounterVec(std::string(name), std::string(help), std::move(labelKeys), {}, false);
}

GaugeVec NewGaugeVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) {
  return GaugeVec(std::string(name), std::string(help), std::move(labelKeys), {}, false);
}

TimerVec NewTimerVecWithBuckets(std::string_view name, std::string_view help, const std::vector<double>& buckets,
                                std::vector<std::string> labelKeys) {
  return TimerVec(std::string(name), std::string(help), std::move(labelKeys), prepareBuckets(name, buckets), true);
}

TimerVec NewTimerVec(std::string_view name, std::string_view help, std::vector<std::string> labelKeys) {
  return NewTimerVecWithBuckets(name, help, {}, std::move(labelKeys));
}

HistogramVec NewHistogramVecWithBuckets(std::string_view name, std::string_view help,
                                        const std::vector<double>& buckets, std::vector<std::string> labelKeys) {
  return HistogramVec(std::string(name), std::string(help), std::move(labelKeys), prepareBuckets(name, buckets),
                      true);
}

// ---- Label bounds -------------------------------------------------------

struct LabelBound::State {
  std::string scope;
  std::string key;
  int64_t max = 0;
  std::mutex mu;
  // Holds the escaped values let through so far, at most max of them when max is not 0.
  std::set<std::string, std::less<>> seen;
  bool capped = false;
};

LabelBound NewLabelBound(std::string_view scope, std::string_view key, int64_t max) {
  if (max < 0) {
    internal::fatal(fmt::format("metrics.NewLabelBound({}, {}): max must be >= 0 (0 means unbounded), got {}",
                                text::Quote(scope), text::Quote(key), max));
  }
  LabelBound b;
  b.state_ = std::make_shared<LabelBound::State>();
  b.state_->scope = std::string(scope);
  b.state_->key = std::string(key);
  b.state_->max = max;
  return b;
}

// Returns the escaped value while there is room or if it was let through before, otherwise
// "other". With max 2, a and b pass, c becomes "other", and a still passes afterwards.
std::string LabelBound::Value(std::string_view value) const {
  std::string escaped = LabelValue(value);
  // A LabelBound without state, or with max 0, only escapes and records nothing.
  if (!state_ || state_->max == 0) return escaped;
  State& s = *state_;
  bool warn = false;
  {
    std::lock_guard lock(s.mu);
    if (s.seen.contains(escaped)) return escaped;
    if (static_cast<int64_t>(s.seen.size()) < s.max) {
      s.seen.insert(escaped);
      return escaped;
    }
    if (!s.capped) {
      s.capped = true;
      warn = true;
    }
  }
  // Logged after the lock is released, so a log hook that calls Value on this bound does not block
  // on it.
  if (warn) {
    seriesCappedGauge()->Increment();
    internal::logWarn(fmt::format(
        "{}: label {} reached its bound of {} distinct values; every value seen from now on is reported as {}={} for "
        "the rest of the process lifetime. Totals across the label stay correct; per-value detail past the bound is "
        "lost.",
        s.scope, text::Quote(s.key), s.max, s.key, text::Quote(kOther)));
  }
  return std::string(kOther);
}

// Raises the same gauge as the caps above but logs nothing.
void NoteCappedFamily() { seriesCappedGauge()->Increment(); }

}  // namespace quorvand::core::metrics
