/*
 * Decides whether records with metric values go out as events, metrics-index records or both, and
 * reshapes a record into its metrics-index form. The index type is normalized afresh each time it
 * is asked for. For the reshaping, metricsIndexParts strips omitted names from the base fields,
 * builds the dimensions against that reduced base, then takes out of the base what the record
 * carries itself; the copying and the converting function both go through it. Calls share a
 * mutex-guarded set of warning keys.
 */
#include "pipeline/metrics_routing.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/contracts.h"
#include "pipeline/field_names.h"
#include "pipeline/output_name.h"
#include "pipeline/reserved.h"

namespace quorvand::pipeline {
namespace {

auto& logger() {
  static auto& l = core::log::ForPackage();
  return l;
}

// The warnings already given: collisions and shadowed fields, by key.
struct WarnedSet {
  std::mutex mu;
  std::unordered_set<std::string> keys;

  // True for the one caller that inserts `key`.
  bool firstTime(std::string key) {
    // Looking up and inserting under one lock makes the answer unique: of two threads racing with
    // the same key, one gets true and logs, the other gets false.
    std::lock_guard lock(mu);
    return keys.insert(std::move(key)).second;
  }
};

WarnedSet& warnedDimensionCollisions() {
  static auto* set = new WarnedSet();
  return *set;
}

// Lower-cases code point by code point, ASCII directly and the rest through ICU's u_tolower, which
// does not depend on the locale. A lower-case form may differ in UTF-8 length, so the reserved
// size is a hint.
std::string lowerRoute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    auto [r, width] = core::text::DecodeRune(s.substr(i));
    core::text::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += width;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

std::string dotted(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', '.');
  return out;
}

// Only text can be empty here: a numeric 0 and a null TextRef both give false, so neither is
// dropped as blank.
bool emptyText(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (const auto* r = std::get_if<TextRef>(&v)) return *r && (*r)->empty();
  return false;
}

// Steps a to c of the shaping: fields that can become a dimension at all.
bool eligible(std::string_view name, const FieldValue& value, const IndexOmitSet& omit) {
  if (emptyText(value)) return false;
  if (omit.contains(name)) return false;
  return !OmittedFromMetricsIndex(name);
}

// A rename wins over the spelling rules and is taken as written: underscores in its target are not
// turned into dots.
std::string dimensionOf(std::string_view name, const IndexRenameMap& renames) {
  if (auto it = renames.find(name); it != renames.end()) return it->second;
  return MetricsDimensionName(name);
}

std::string joined(const std::vector<std::string_view>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(sep);
    out.append(names[i]);
  }
  return out;
}

// Builds the fields and base fields of a metrics-index record of `ev`.
void metricsIndexParts(const Event& ev, const std::shared_ptr<EventFields>& base, std::shared_ptr<EventFields>& fields,
                       std::shared_ptr<EventFields>& baseOut) {
  // The omissions come off the base first, so an omitted base name can neither shadow a dimension
  // in the next call nor appear in the final base.
  std::shared_ptr<EventFields> kept = withoutKeys(base, ev.IndexOmit);
  fields = metricsIndexFields(ev, kept);
  baseOut = MetricsIndexBase(kept, fields.get());
}

}  // namespace

namespace detail {
void ResetMetricsWarningsForTest() {
  WarnedSet& set = warnedDimensionCollisions();
  std::lock_guard lock(set.mu);
  set.keys.clear();
}
}  // namespace detail

// ---- MetricsRouting ---------------------------------------------------------------

std::string MetricsRouting::indexType() const { return lowerRoute(detail::TrimSpace(IndexType)); }

bool MetricsRouting::MetricsStream() const {
  std::string t = indexType();
  return t == kIndexTypeMetrics || t == kIndexTypeBoth;
}

// Defined by exclusion, so an empty or unknown word counts as events: for "event" this is true
// while MetricsStream is false.
bool MetricsRouting::EventsStream() const { return indexType() != kIndexTypeMetrics; }
bool MetricsRouting::MetricsOnly() const { return indexType() == kIndexTypeMetrics; }
bool MetricsRouting::Both() const { return indexType() == kIndexTypeBoth; }

bool MetricsRouting::DiscardsEveryRecord() const { return MetricsOnly() && lowerRoute(MetricsOutput) == "devnull"; }

std::string MetricsRouting::ResolveMetricsIndex(std::string_view fallback, std::string_view recordIndex) const {
  // The sources are tried in order and a blank one falls through. For "metrics" with no
  // MetricsIndex, fallback " " and recordIndex " own ", the result is " own ": the record's index
  // is passed on untrimmed.
  if (std::string_view index = detail::TrimSpace(MetricsIndex); !index.empty()) return std::string(index);
  if (std::string_view index = detail::TrimSpace(fallback); !index.empty()) return std::string(index);
  if (MetricsOnly()) return std::string(recordIndex);
  return {};
}

MetricsRouting MetricsRouting::ForOwnOutput() const {
  MetricsRouting r = *this;
  r.MetricsIndex.clear();
  if (!equalFold(detail::TrimSpace(MetricsOutput), "devnull")) r.MetricsOutput.clear();
  return r;
}

MetricsRouting MetricsRouting::Override(const std::optional<std::string>& indexType,
                                        const std::optional<std::string>& metricsIndex,
                                        const std::optional<std::string>& metricsOutput) const {
  MetricsRouting r = *this;
  if (indexType) r.IndexType.assign(detail::TrimSpace(*indexType));
  if (metricsIndex) r.MetricsIndex.assign(detail::TrimSpace(*metricsIndex));
  if (metricsOutput) r.MetricsOutput.assign(detail::TrimSpace(*metricsOutput));
  return r;
}

core::Result<void> MetricsRouting::Validate() const {
  // The type is checked first because the later checks rest on it: an unknown word makes
  // MetricsStream false, so a set MetricsIndex would otherwise be reported in place of the
  // misspelled type.
  if (!ValidIndexType(IndexType)) {
    return core::Fail(fmt::format("indexType {} is not one of {}, {} or {}", core::text::Quote(IndexType),
                                  kIndexTypeEvents, kIndexTypeMetrics, kIndexTypeBoth));
  }
  if (MetricsStream()) return core::Ok();
  if (!detail::TrimSpace(MetricsIndex).empty()) {
    return core::Fail(fmt::format(
        "metricsIndex {} is set but indexType {} sends no metrics-index records; use indexType = {} (events and "
        "metrics) or {}",
        core::text::Quote(MetricsIndex), kIndexTypeEvents, kIndexTypeBoth, kIndexTypeMetrics));
  }
  if (!detail::TrimSpace(MetricsOutput).empty()) {
    return core::Fail(fmt::format(
        "metricsOutput {} is set but indexType {} sends no metrics-index records; use indexType = {} (events and "
        "metrics) or {}",
        core::text::Quote(MetricsOutput), kIndexTypeEvents, kIndexTypeBoth, kIndexTypeMetrics));
  }
  return core::Ok();
}

bool ValidIndexType(std::string_view indexType) {
  std::string t = lowerRoute(detail::TrimSpace(indexType));
  return t.empty() || t == kIndexTypeEvents || t == kIndexTypeMetrics || t == kIndexTypeBoth;
}

bool NamedOwnOutput(std::string_view output, std::span<const std::string> names) {
  std::string_view o = detail::TrimSpace(output);
  if (o.find("::") == std::string_view::npos || HasAnIndexOrMoreThanOneOutput(o)) return false;
  for (const std::string& name : names)
    if (equalFold(o, detail::TrimSpace(name))) return false;
  return true;
}

// ---- dimensions ---------------------------------------------------------------------

std::string MetricsDimensionName(std::string_view name) {
  // Built-in names are tested before the custom prefix, and DottedSpelling need not replace every
  // underscore: metric_label_pod_name becomes metric.label.pod_name.
  if (BuiltinField(name)) return DottedSpelling(name);
  std::string_view custom = CustomFieldsPrefix();
  if (!custom.empty() && name.starts_with(custom)) return dotted(name);
  return std::string(name);
}

bool OmittedFromMetricsIndex(std::string_view name) {
  // Splits at the first separator of either spelling. For kubernetes_pod_ip, i is 10, the head is
  // "kubernetes" and the rest is looked up as "pod.ip". A name without a separator, or starting
  // with one, has no prefix and is not omitted.
  size_t i = name.find_first_of("_.");
  if (i == std::string_view::npos || i == 0) return false;
  const auto& omitted = omittedPrefixedDimensions();
  std::string_view custom = CustomFieldsPrefix();
  if (!custom.empty() && name.starts_with(custom)) return omitted.contains(dotted(name.substr(custom.size())));
  std::string_view head = name.substr(0, i);
  std::string_view family = EnvironmentFamily();
  bool builtin = std::find(std::begin(kBuiltinPrefixes), std::end(kBuiltinPrefixes), head) != std::end(kBuiltinPrefixes) ||
                 (!family.empty() && head == family);
  if (!builtin) return false;
  return omitted.contains(dotted(name.substr(i + 1)));
}

std::string dimensionOwner(const EventFields& set, std::string_view dimension, const IndexRenameMap& renames,
                           const IndexOmitSet& omit) {
  std::vector<std::string_view> names;
  for (const auto& [name, value] : set.V) {
    if (!eligible(name, value, omit)) continue;
    if (dimensionOf(name, renames) == dimension) names.emplace_back(name);
  }
  if (names.empty()) return {};
  // Sorting makes the owner and the warning key independent of the order in which the set is
  // iterated. '.' sorts before '_', so kubernetes.pod.name beats kubernetes_pod_name.
  std::sort(names.begin(), names.end());
  std::string owner(names.front());
  // The explicit length 1 is needed: built from the bare literal, the view would be empty and the
  // names would run together in the key.
  if (names.size() > 1 && warnedDimensionCollisions().firstTime(joined(names, std::string_view("\0", 1)))) {
    logger().Warn().Printf("fields {} are one metrics-index dimension {}; the record carries {}, rename the others",
                           joined(names, " and "), core::text::Quote(dimension), owner);
  }
  return owner;
}

void warnIndexFieldShadowed(std::string_view name) {
  std::string key("index-field");
  key.push_back('\0');
  key.append(name);
  if (!warnedDimensionCollisions().firstTime(std::move(key))) return;
  logger().Warn().Printf(
      "field {} is also a metrics-index dimension the input sets for its record; the field is sent and the input's "
      "value is not, rename one of them",
      name);
}

std::shared_ptr<EventFields> metricsIndexFieldsShaped(const EventFields* set, const IndexRenameMap& renames,
                                                      const IndexOmitSet& omit, const EventFields* shadow) {
  if (set == nullptr) return nullptr;
  auto out = std::make_shared<EventFields>();
  out->V.reserve(set->V.size());
  for (const auto& [name, value] : set->V) {
    if (!eligible(name, value, omit)) continue;
    std::string dimension;
    if (auto it = renames.find(name); it != renames.end()) {
      dimension = it->second;
      // Only a rename that really moves the field is checked against the base. With b renamed to
      // host and a base carrying host, b is dropped; a field named host itself passes, and
      // MetricsIndexBase later takes host out of the base.
      if (shadow != nullptr && dimension != MetricsDimensionName(name) && shadow->V.contains(dimension)) {
        warnIndexFieldShadowed(dimension);
        continue;
      }
    } else {
      dimension = MetricsDimensionName(name);
    }
    // A dimension already present means two fields meet. dimensionOwner scans the whole set, so it
    // runs only then; a field that is not the owner is skipped, while the owner overwrites the
    // earlier value below.
    if (out->V.contains(dimension) && dimensionOwner(*set, dimension, renames, omit) != name) continue;
    out->V.insert_or_assign(dimension, value);
  }
  return out;
}

std::shared_ptr<EventFields> MetricsIndexBase(const std::shared_ptr<EventFields>& base, const EventFields* index) {
  if (!base || index == nullptr) return base;
  bool shared = std::any_of(index->V.begin(), index->V.end(),
                            [&](const auto& entry) { return base->V.contains(entry.first); });
  if (!shared) return base;
  auto copy = std::make_shared<EventFields>(*base);
  for (const auto& entry : index->V) copy->V.erase(entry.first);
  return copy;
}

std::shared_ptr<EventFields> withoutKeys(const std::shared_ptr<EventFields>& set, const IndexOmitSet& omit) {
  if (!set || omit.empty()) return set;
  std::shared_ptr<EventFields> copy;
  for (const std::string& name : omit) {
    for (const std::string& candidate : {name, MetricsDimensionName(name)}) {
      // Looks in the copy once there is one. A name whose dimension spelling is the same gives one
      // candidate twice, and the second is then no longer found.
      const FieldMap& current = copy ? copy->V : set->V;
      if (!current.contains(candidate)) continue;
      if (!copy) copy = std::make_shared<EventFields>(*set);
      copy->V.erase(candidate);
    }
  }
  return copy ? copy : set;
}

std::shared_ptr<EventFields> metricsIndexFields(const Event& ev, const std::shared_ptr<EventFields>& base) {
  std::shared_ptr<EventFields> fields =
      metricsIndexFieldsShaped(ev.EventFields.get(), ev.IndexRenames, ev.IndexOmit, base.get());
  if (!ev.IndexFields || ev.IndexFields->V.empty()) return fields;
  if (!fields) fields = std::make_shared<EventFields>();
  for (const auto& [name, value] : ev.IndexFields->V) {
    if (emptyText(value)) continue;
    // A name already in the record or the reduced base keeps its value, and the input's is
    // dropped. With a field host and an input dimension host, the field's value is sent.
    if (fields->V.contains(name) || (base && base->V.contains(name))) {
      warnIndexFieldShadowed(name);
      continue;
    }
    fields->V.insert_or_assign(name, value);
  }
  return fields;
}

// ---- the event's metrics-index record ----------------------------------------------------

std::unique_ptr<Event> MetricsIndexCopy(const Event& ev, const std::shared_ptr<EventFields>& base) {
  auto out = std::make_unique<Event>();
  metricsIndexParts(ev, base, out->EventFields, out->BaseFields);
  out->Time = ev.Time;
  out->Annotations = ev.Annotations;
  out->Metrics = ev.metricsIndexValues();
  out->Emitter = ev.Emitter;
  out->MetricsIndex = true;
  return out;
}

void ConvertToMetricsIndex(Event& ev, const std::shared_ptr<EventFields>& base) {
  // Both sets are built into locals because metricsIndexParts still reads the fields, renames and
  // omissions of ev; ev is changed only after it returns.
  std::shared_ptr<EventFields> fields;
  std::shared_ptr<EventFields> baseFields;
  metricsIndexParts(ev, base, fields, baseFields);
  // With no separate index values the event keeps its Metrics.
  if (!ev.IndexMetrics.empty()) ev.Metrics = std::move(ev.IndexMetrics);
  // Needed after the move as well, since a moved-from container is valid but not guaranteed to be
  // empty.
  ev.IndexMetrics.clear();
  // The shaping inputs are used up here, so they cannot be applied again to fields that are
  // already shaped.
  ev.IndexFields.reset();
  ev.IndexRenames.clear();
  ev.IndexOmit.clear();
  ev.MetricsIndex = true;
  ev.EventFields = std::move(fields);
  ev.BaseFields = std::move(baseFields);
}

}  // namespace quorvand::pipeline
