/*
 * Turns one configured name map into an events set and a metrics set: derived spellings are added
 * first, then each set copies the names into four encodings and draws a serial that stands for
 * them when the writer checks its kept bytes.
 */
#include "pipeline/output/hecformat/exclusions.h"

#include <atomic>

#include "pipeline/field_names.h"
#include "pipeline/metrics_routing.h"

namespace quorvand::pipeline::output::hecformat {

namespace {
uint64_t nextSerial() noexcept {
  static std::atomic<uint64_t> last{0};
  // Numbering starts at 1, so a cache's initial serial of 0 matches no set.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

ExclusionSet::serial::serial() noexcept : n(nextSerial()) {}

ExclusionSet::serial::serial(serial&& other) noexcept : n(other.n) { other.n = nextSerial(); }

ExclusionSet::serial& ExclusionSet::serial::operator=(serial&& other) noexcept {
  n = other.n;
  // The names have moved away, so keeping the old number would let two differing sets share it.
  other.n = nextSerial();
  return *this;
}

ExclusionSet::ExclusionSet(pipeline::NameFlags names) {
  for (int metrics = 0; metrics < 2; ++metrics) {
    for (int twins = 0; twins < 2; ++twins) {
      pipeline::FieldsEncoding& e = enc_[metrics][twins];
      e.Exclude = names;
      e.Metrics = metrics == 1;
      e.UnderscoreTwins = twins == 1;
    }
  }
}

bool ExclusionSet::Excludes(std::string_view name) const {
  const pipeline::NameFlags& names = Names();
  if (names.empty()) return false;
  auto it = names.find(name);
  // A name listed with a false flag is not excluded.
  return it != names.end() && it->second;
}

pipeline::NameFlags withSpellings(const pipeline::NameFlags& set,
                                  const std::function<std::string(std::string_view)>& respell) {
  if (set.empty()) return set;
  // Every configured entry goes in first, so a derived spelling never
  // overrides one the operator wrote.
  pipeline::NameFlags out = set;
  for (const auto& [name, flag] : set) {
    std::string spelled = respell(name);
    if (spelled == name) continue;
    // With kubernetes.pod_name true and kubernetes_pod_name false configured, the derived
    // kubernetes_pod_name finds its entry present and stays false.
    out.try_emplace(std::move(spelled), flag);
  }
  return out;
}

Exclusions NewExclusions(const pipeline::NameFlags& configured) {
  return Exclusions(ExclusionSet(withSpellings(configured, [](std::string_view n) { return OtherSpelling(n); })),
                    ExclusionSet(withSpellings(configured, [](std::string_view n) { return MetricsDimensionName(n); })));
}

}  // namespace quorvand::pipeline::output::hecformat
