/*
 * Turns a pod's prefixed annotations into Definition records, one per group, with the empty group
 * standing for the whole pod. Parse drops keys without a known prefix, orders the rest so that
 * stronger ones come last, and splits each key into a group and a path. A recursive walk then
 * matches the path against the record's fields one part at a time, and the last part receives the
 * parsed value. An annotation that fails is recorded as rejected and leaves the definitions
 * unchanged. Once the walk is over, definitions are normalised, combined with the pod-wide one and
 * verified, and problems are traced back to annotations by the address of the value object. Parse
 * only collects rejections and problems; Report logs and counts them.
 */
#include "pipeline/input/annotations_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/ini/location.h"
#include "core/ini/values.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "core/text/text.h"
#include "pipeline/reserved.h"

namespace quorvand::pipeline::input {
namespace {

using core::text::Quote;
using Parts = std::span<const std::string>;

// ---- Counters and logger ----

struct parserMetrics {
  core::metrics::CounterVec parsed;
  core::metrics::Counter* invalid;
  core::metrics::Counter* problems;
};

const parserMetrics& metrics() {
  // Built once, on the first call, and shared by every later one.
  static const parserMetrics m{
      core::metrics::NewCounterVec("annotations_parser",
                                   "Number of pod, namespace, container, or workload annotations successfully parsed "
                                   "by the quorvand.example annotation parser, labelled by the Definition field they "
                                   "set.",
                                   {"type"}),
      core::metrics::GetCounter("annotations_parser_invalid",
                                "Number of quorvand.example annotations rejected by the annotation parser; each is "
                                "logged at WARN with the reason."),
      core::metrics::GetCounter("annotations_parser_problems",
                                "Number of quorvand.example annotations that parsed but cannot take effect as "
                                "written; each is logged at WARN naming the annotation and the reason."),
  };
  return m;
}

// Registered when the package starts, so that the series exist before the
// first annotation is seen.
[[maybe_unused]] const parserMetrics& registeredAtStart = metrics();

core::log::Logger logger(std::string_view subject) {
  core::log::Logger& base = core::log::ForName("quorvand/pipeline");
  if (subject.empty()) return base;
  return base.WithPrefix(std::string(subject) + ": ");
}

// ---- Small text helpers ----

std::string lower(std::string_view s) {
  // Folds ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
  // untouched.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Undoes the split at "-" made by splitAnnotationKey. Empty parts keep their dashes, so {"a", "",
// "b"} becomes "a--b".
std::string joinParts(Parts parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '-';
    out += parts[i];
  }
  return out;
}

core::Error failure(std::string message) { return core::Error(std::move(message)); }

// ---- Value readers ----

template <typename T>
core::Result<T> parseValue(const std::string& text);

template <>
core::Result<std::string> parseValue<std::string>(const std::string& text) {
  return text;
}
template <>
core::Result<bool> parseValue<bool>(const std::string& text) {
  return parseBool(text);
}
template <>
core::Result<int64_t> parseValue<int64_t>(const std::string& text) {
  return parseInt(text);
}
template <>
core::Result<Duration> parseValue<Duration>(const std::string& text) {
  return core::ini::detail::ParseDurationValue(text);
}
template <>
core::Result<ByteSize> parseValue<ByteSize>(const std::string& text) {
  auto size = core::ini::ParseSize(text);
  if (!size) return std::unexpected(size.error());
  return ByteSize(*size);
}
template <>
core::Result<Regexp> parseValue<Regexp>(const std::string& text) {
  return core::regexpx::Compile(text);
}
template <>
core::Result<TimeZone> parseValue<TimeZone>(const std::string& text) {
  return core::ini::detail::ParseLocation(text);
}

// ---- The walk by field name ----

template <typename R>
core::Result<void> assignStruct(R& r, Parts parts, const std::string& value, annotationTarget& t);

// The first part of a path, cut at its first ".".
struct segment {
  std::string_view name;
  std::string_view entry;
  // Tells "x." (an entry with an empty name) from "x" (no entry at all); entry is empty in both
  // cases.
  bool dot = false;
};

segment cutSegment(std::string_view part) {
  // Only the first "." cuts: "x.a.b" gives the name "x" and the entry "a.b". The results are views
  // into the part, so the part must outlive them.
  size_t dot = part.find('.');
  if (dot == std::string_view::npos) return {part, {}, false};
  return {part.substr(0, dot), part.substr(dot + 1), true};
}

// Text and expression maps take the whole remaining key as the entry name and store the value
// directly. Maps of records take the entry name from this part alone and walk on into the record
// with the rest.
template <typename M>
core::Result<void> assignMap(M& m, std::string_view declared, Parts rest, const std::string& value, const segment& s,
                             annotationTarget& t) {
  if constexpr (std::is_same_v<M, TextMap> || std::is_same_v<M, RegexpMap>) {
    // Entry names of text and expression maps may hold "-": the rest of the
    // key after the "." is the name.
    std::string key;
    // For the parts {"x.foo", "bar"} the entry is "foo-bar". Without a ".", further parts are an
    // error, since they could not be told from a field name.
    if (s.dot) {
      key = std::string(s.entry);
      if (!rest.empty()) key += "-" + joinParts(rest);
    } else if (!rest.empty()) {
      return std::unexpected(failure(fmt::format("{} takes a .<name>, not {}", Quote(s.name), Quote("-" + joinParts(rest)))));
    }
    if constexpr (std::is_same_v<M, TextMap>) {
      // A text map refuses the empty name, while an expression map below accepts it, so there a
      // bare "x" writes the entry "".
      if (key.empty()) return std::unexpected(failure(fmt::format("{} needs a .<name>", Quote(s.name))));
      if (auto r = reservedEntry(declared, key); !r) return std::unexpected(r.error());
      t.extend(declared, key, !key.empty());
      // Text entries are plain strings without a value object, so verify leaves them out of its
      // index by address.
      t.leaf = nullptr;
      m.insert_or_assign(std::move(key), value);
    } else {
      auto re = parseValue<Regexp>(value);
      if (!re) return std::unexpected(re.error());
      Leaf<Regexp> leaf = MakeLeaf(std::move(*re));
      t.extend(declared, key, !key.empty());
      // The target and the map hold the same value object; verify relies on that shared address to
      // find the annotation behind a problem.
      t.leaf = leaf;
      m.insert_or_assign(std::move(key), std::move(leaf));
    }
    return core::Ok();
  } else {
    static_assert(DefinitionRecordMap<M>, "the annotation parser does not support this map type");
    using E = typename definition_detail::recordMapTraits<M>::record_type;
    if (rest.empty()) {
      std::string named(s.name);
      if (s.dot) named += "." + std::string(s.entry);
      return std::unexpected(failure(fmt::format("{} needs a field after it", Quote(named))));
    }
    // Extended before the walk goes deeper, so that the path grows from the outside in and errors
    // further down can name the place they occurred. A written "." stays in the path even when the
    // entry name is empty.
    t.extend(declared, s.entry, s.dot);
    const std::string key(s.dot ? s.entry : std::string_view());
    // Work on a copy so that a rejected annotation leaves the map as it was.
    E entry;
    // Starting from the stored entry keeps the fields that earlier annotations set:
    // "replace.x-search" followed by another field of "replace.x" fills one record.
    if (auto it = m.find(key); it != m.end()) entry = it->second;
    if (auto r = assignStruct(entry, rest, value, t); !r) return r;
    m.insert_or_assign(key, std::move(entry));
    return core::Ok();
  }
}

// The member's type picks the branch at compile time: a leaf ends the walk, a record continues it,
// and what remains is treated as a map.
template <typename M>
core::Result<void> assignField(M& member, std::string_view declared, unsigned flags, Parts rest,
                               const std::string& value, const segment& s, annotationTarget& t) {
  if constexpr (DefinitionLeaf<M>) {
    using T = typename definition_detail::leafTraits<M>::value_type;
    if (s.dot)
      return std::unexpected(
          failure(fmt::format("{} is not a map and takes no .<name> (got {})", Quote(s.name), Quote(s.entry))));
    if (!rest.empty())
      return std::unexpected(
          failure(fmt::format("{} is a value and takes nothing after it (got {})", Quote(s.name), Quote(joinParts(rest)))));
    auto parsed = parseValue<T>(value);
    if (!parsed) return std::unexpected(parsed.error());
    // Every check that can refuse the value comes before the target or the member is changed,
    // which is what keeps a rejected annotation free of side effects.
    if (auto r = reservedValue(declared, *parsed); !r) return r;
    if (auto r = t.scope.check(declared, *parsed); !r) return r;
    t.extend(declared, {}, false);
    Leaf<T> leaf = MakeLeaf(std::move(*parsed));
    t.leaf = leaf;
    // Parse reads this to record the redaction mark in the assignment instead of the annotation's
    // text.
    t.sensitive = (flags & kSensitive) != 0;
    member = std::move(leaf);
    return core::Ok();
  } else if constexpr (DefinitionRecord<M>) {
    if (s.dot)
      return std::unexpected(
          failure(fmt::format("{} is not a map and takes no .<name> (got {})", Quote(s.name), Quote(s.entry))));
    t.extend(declared, {}, false);
    // If nothing follows the record's name, assignStruct reports the missing field, using the path
    // that was just extended.
    return assignStruct(member, rest, value, t);
  } else {
    return assignMap(member, declared, rest, value, s, t);
  }
}

// Looks a written name up among a record's fields: its own fields first,
// then, only when none matches, the embedded records in declaration order.
template <typename R, typename Act>
bool findStructField(R& rec, std::string_view written, Act& act, core::Result<void>& result);

// Visitor that R::Fields calls for each field and embedded record. It runs in two passes, and
// embeddedPass decides which of the two kinds of call has an effect.
template <typename R, typename Act>
struct fieldFinder {
  R& rec;
  std::string_view written;
  Act& act;
  bool embeddedPass = false;
  bool found = false;
  core::Result<void> result{};

  template <typename M, typename C>
  void Field(std::string_view name, M C::*member, unsigned flags = 0) {
    if (found || embeddedPass || !matchesAnnotationName(written, name)) return;
    // Set before the result is known: a field whose value is refused still counts as found, so its
    // error is returned and no embedded record is tried.
    found = true;
    result = act(rec.*member, name, flags);
  }
  template <typename B>
  void Embedded() {
    if (found || !embeddedPass) return;
    // The record is passed on as its embedded part, with the same two passes. The path is not
    // extended here, so an embedded field is addressed as if it were the outer record's own.
    found = findStructField<B>(rec, written, act, result);
  }
};

template <typename R, typename Act>
bool findStructField(R& rec, std::string_view written, Act& act, core::Result<void>& result) {
  fieldFinder<R, Act> finder{rec, written, act};
  R::Fields(finder);
  // A second run is needed because an own field may be declared after an embedded record and must
  // still win over it.
  if (!finder.found) {
    finder.embeddedPass = true;
    R::Fields(finder);
  }
  if (finder.found) result = std::move(finder.result);
  return finder.found;
}

// One step of the walk: takes the first part, finds its field and hands the rest to assignField,
// which may come back here for a nested record. For {"replace.x", "search"} the first step enters
// entry "x" of "replace" and the second sets "search", giving the path "replace.x-search".
template <typename R>
core::Result<void> assignStruct(R& r, Parts parts, const std::string& value, annotationTarget& t) {
  if (parts.empty()) return std::unexpected(failure(fmt::format("{} needs a field after it", Quote(t.path))));
  const segment s = cutSegment(parts.front());
  // Reached for a key that is only a prefix, and for a doubled or trailing "-" where a field name
  // is expected.
  if (s.name.empty()) return std::unexpected(failure(fmt::format("empty field name after {}", Quote(t.path))));
  Parts rest = parts.subspan(1);
  auto act = [&](auto& member, std::string_view declared, unsigned flags) {
    return assignField(member, declared, flags, rest, value, s, t);
  };
  core::Result<void> result;
  if (!findStructField(r, s.name, act, result)) {
    if (t.path.empty()) return std::unexpected(failure(fmt::format("unknown field {}", Quote(s.name))));
    return std::unexpected(failure(fmt::format("unknown field {} in {}", Quote(s.name), Quote(t.path))));
  }
  return result;
}

}  // namespace

// ---- Exposed helpers ----

core::Result<bool> parseBool(std::string_view text) {
  // Only these exact spellings count: "tRUE", "yes", an empty text or one with surrounding spaces
  // is an error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view w : kTrue) {
    if (text == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (text == w) return false;
  }
  return core::Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(text)));
}

core::Result<int64_t> parseInt(std::string_view text) {
  // The sign is taken off by hand because std::from_chars accepts no "+", and no "-" for an
  // unsigned type.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Allows decimal digits only, so "0x10", "1_000" and "+-5" are syntax errors. After this check,
  // the only way left to fail is a number that is too large.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return core::Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(text)));
  // Read the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative range reaches one further: 9223372036854775808 is accepted with a "-" and out of
  // range without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
    return core::Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(text)));
  // The magnitude 2^63 gets its own case because its positive value does not fit int64_t and so
  // cannot be negated there.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Plain ASCII names are compared letter by letter without allocating. Other names need the slower
// route, since a character may fold to one of a different byte length: the Kelvin sign takes three
// bytes in UTF-8, the letter k one.
bool matchesAnnotationName(std::string_view written, std::string_view declared) {
  bool ascii = true;
  for (char c : written) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    if (written.size() != declared.size()) return false;
    for (size_t i = 0; i < written.size(); ++i) {
      char a = written[i], b = declared[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return false;
    }
    return true;
  }
  // Case folding in full: the Kelvin sign folds to k, the long s to s.
  return pipeline::foldCase(written) == lower(declared);
}

// Builds the path from the declared name in lower case, not from the written one, so keys that
// differ only in the case of a field name reach the same path and Parse sees them as one
// destination. Entry names keep their case. Starting empty, "Replace" with entry "x" and then
// "Search" give "replace.x-search".
void annotationTarget::extend(std::string_view declared, std::string_view entry, bool addEntry) {
  fields.push_back(declared);
  std::string seg = lower(declared);
  if (addEntry) {
    seg += '.';
    seg += entry;
  }
  if (path.empty())
    path = std::move(seg);
  else
    path += "-" + seg;
}

// Entry names are left out, so "replace.x-search" and "replace.y-search" share the label
// "replace_search" and the number of series does not grow with the names users choose.
std::string annotationTarget::metricLabel() const {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '_';
    out += lower(fields[i]);
  }
  return out;
}

// Applies one annotation to d. On an error d is as it was before, which Parse needs because d may
// already hold values from earlier annotations.
core::Result<annotationTarget> assignAnnotation(pipeline::Definition& d, const std::vector<std::string>& parts,
                                                const std::string& value, std::string_view ns, bool cross) {
  annotationTarget t;
  t.scope.namespace_ = std::string(ns);
  t.scope.crossNamespace = cross;
  if (auto r = assignStruct(d, Parts(parts), value, t); !r) return std::unexpected(r.error());
  return t;
}

// Lists the accepted prefixes from weakest to strongest tier, as Parse lets later tiers overwrite
// earlier ones. A subdomain replaces the plain prefixes of the second tier: with "team", that tier
// holds the DNS form starting with "team." and the reverse form ending in "team.".
std::vector<std::vector<std::string>> prefixTiers(std::string_view subdomain) {
  std::vector<std::vector<std::string>> tiers;
  tiers.push_back({std::string(kTier0DNSPrefix), std::string(kTier0ReversePrefix)});
  if (subdomain.empty()) {
    tiers.push_back({std::string(kDNSPrefixSuffix), std::string(kReversePrefix)});
  } else {
    tiers.push_back({std::string(subdomain) + "." + std::string(kDNSPrefixSuffix),
                     std::string(kReversePrefix) + std::string(subdomain) + "."});
  }
  return tiers;
}

// Each key is matched at most once, by the first tier that has a fitting prefix; keys that fit
// none are skipped without an error, as they belong to someone else.
std::vector<matchedAnnotation> matchAnnotations(const std::map<std::string, std::string>& annotations,
                                               const std::vector<std::vector<std::string>>& tiers) {
  std::vector<matchedAnnotation> matched;
  for (const auto& [key, value] : annotations) {
    bool done = false;
    for (size_t tier = 0; tier < tiers.size() && !done; ++tier) {
      for (const std::string& prefix : tiers[tier]) {
        if (!key.starts_with(prefix)) continue;
        matched.push_back({static_cast<int>(tier), key, key.substr(prefix.size()), value});
        done = true;
        break;
      }
    }
  }
  // This order decides who wins, because later annotations overwrite earlier ones: a higher tier
  // beats a lower one, and within a tier the key that sorts last wins.
  std::stable_sort(matched.begin(), matched.end(), [](const matchedAnnotation& a, const matchedAnnotation& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.key < b.key;
  });
  return matched;
}

std::pair<std::string, std::vector<std::string>> splitAnnotationKey(std::string_view rest) {
  std::string group;
  std::string_view path = rest;
  // The first "--" ends the group: "web--replace.x-search" gives "web" and {"replace.x",
  // "search"}. Without it the group is empty, meaning pod-wide. A later "--" stays in the path as
  // an empty part, so "--x.a--b" can reach the entry "a--b" of a text map.
  if (size_t cut = rest.find("--"); cut != std::string_view::npos) {
    group = std::string(rest.substr(0, cut));
    path = rest.substr(cut + 2);
  }
  std::vector<std::string> parts;
  // Yields at least one part, even for an empty path, so the walk always has a first part to look
  // at.
  while (true) {
    size_t dash = path.find('-');
    parts.emplace_back(path.substr(0, dash));
    if (dash == std::string_view::npos) break;
    path.remove_prefix(dash + 1);
  }
  return {std::move(group), std::move(parts)};
}

// ---- Parse ----

Result Parse(const ParseOptions& o) {
  const core::log::Logger log = logger(o.Subject);
  Result result;
  // The pod-wide definition exists even when no annotation matches; the lookup with at("") below
  // depends on it.
  result.Definitions.emplace(std::string(), pipeline::Definition{});

  // The annotation that last set a destination, kept only for the messages about overwritten
  // values.
  struct writer {
    std::string key;
    int tier;
  };
  std::map<std::pair<std::string, std::string>, writer> destinations;

  for (const matchedAnnotation& m : matchAnnotations(o.Annotations, prefixTiers(o.AnnotationsSubdomain))) {
    auto [group, parts] = splitAnnotationKey(m.rest);

    // A group not seen before is filled in a local definition and added only once an annotation is
    // accepted, so a group whose annotations are all rejected does not appear in the result.
    auto existing = result.Definitions.find(group);
    pipeline::Definition fresh;
    pipeline::Definition& d = existing != result.Definitions.end() ? existing->second : fresh;

    auto target = assignAnnotation(d, parts, m.value, o.Namespace, o.CrossNamespaceUserOutputs);
    if (!target) {
      std::string source;
      if (auto it = o.AnnotationSources.find(m.key); it != o.AnnotationSources.end()) source = it->second;
      result.Rejected.push_back({m.key, std::move(source), target.error()});
      continue;
    }

    if (existing == result.Definitions.end()) result.Definitions.emplace(group, std::move(fresh));
    metrics().parsed.WithLabels({target->metricLabel()})->Increment();
    result.Assignments.push_back(Assignment{m.key, m.rest, group, target->path,
                                            target->sensitive ? std::string(kRedacted) : m.value, target->leaf,
                                            target->sensitive});

    // The walk has already stored the new value; this only tells the user about it. Two keys of
    // one tier are a likely mistake and get a warning, while a higher tier overriding a lower one
    // is expected and logged at debug level.
    auto [it, first] = destinations.try_emplace({group, target->path}, writer{m.key, m.tier});
    if (!first) {
      if (it->second.tier == m.tier)
        log.Warn().Printf("annotations {} and {} both set {}; using {}", Quote(it->second.key), Quote(m.key),
                          Quote(target->path), Quote(m.key));
      else
        log.Debug().Printf("annotation {} overrides {} for {}", Quote(m.key), Quote(it->second.key),
                           Quote(target->path));
      // Moves on to the latest writer, so that a third annotation for the same destination is
      // compared with the value it really replaces.
      it->second = writer{m.key, m.tier};
    }
  }

  pipeline::Definition& podWide = result.Definitions.at("");
  // The pod-wide definition is normalised before it is combined with any group, and each group
  // before its own turn. The loop skips the empty group, which would otherwise be normalised twice
  // and combined with itself.
  podWide.Normalize();
  for (auto& [group, d] : result.Definitions) {
    if (group.empty()) continue;
    d.Normalize();
    podWide.OverrideNotSet(d);
  }

  // Runs after the definitions are combined, so that groups are checked in their final state.
  if (!o.SkipVerify) result.Problems = result.verify(o.AnnotationSources);
  return result;
}

// Collects the problems of every definition and names the annotation behind each where one can be
// found. It first looks for assignments that share the problem's value object, then for ones below
// its path.
std::vector<Problem> Result::verify(const std::map<std::string, std::string>& sources) const {
  std::unordered_map<const void*, std::vector<const Assignment*>> byLeaf;
  for (const Assignment& a : Assignments) {
    if (a.Ptr) byLeaf[a.Ptr.get()].push_back(&a);
  }

  // The standard library has no hash for pairs.
  struct keyHash {
    size_t operator()(const std::pair<const void*, std::string>& k) const {
      return std::hash<const void*>()(k.first) ^ (std::hash<std::string>()(k.second) << 1);
    }
  };
  std::unordered_set<std::pair<const void*, std::string>, keyHash> taken;

  std::vector<Problem> out;
  for (const auto& [group, d] : Definitions) {
    for (pipeline::Problem& p : d.Verify(group)) {
      // The same value object can be reached from more than one group; the same message about it
      // is kept once, for the first group in map order, and the pod-wide group sorts first.
      if (!taken.emplace(p.Ptr.get(), p.Err.Message()).second) continue;

      std::string responsible;
      std::vector<Assignment> candidates;
      if (auto it = byLeaf.find(p.Ptr.get()); p.Ptr && it != byLeaf.end()) {
        for (const Assignment* a : it->second) candidates.push_back(*a);
      }
      if (auto [closest, found] = ClosestAssignment(group, p.Path, candidates); found) {
        responsible = closest.Key;
      } else {
        // For a problem with a record as a whole, the first assignment inside it is named. The
        // added "-" stops at a part boundary: "replace.x-" matches "replace.x-search" but not
        // "replace.xy-search".
        const std::string below = p.Path + "-";
        for (const Assignment& a : Assignments) {
          if (a.Group == group && a.Path.starts_with(below)) {
            responsible = a.Key;
            break;
          }
        }
      }

      // Moves the problem out, so its path, address and message must have been used before this
      // point.
      Problem attributed{std::move(p), group, responsible, {}};
      if (auto s = sources.find(responsible); !responsible.empty() && s != sources.end()) attributed.Source = s->second;
      out.push_back(std::move(attributed));
    }
  }
  return out;
}

namespace {
std::string fromSource(const std::string& source) { return source.empty() ? std::string() : " (from " + source + ")"; }
}  // namespace

// Adds to the counters on every call, so it should run once per result. A problem without a
// responsible annotation is logged under its path instead.
void Result::Report(std::string_view subject) const {
  const core::log::Logger log = logger(subject);
  for (const input::Rejected& r : Rejected) {
    log.Warn().Printf("invalid annotation {}{}: {}", Quote(r.Key), fromSource(r.Source), r.Err.Message());
    metrics().invalid->Increment();
  }
  for (const input::Problem& p : Problems) {
    if (!p.Key.empty())
      log.Warn().Printf("annotation {}{}: {}", Quote(p.Key), fromSource(p.Source), p.Err.Message());
    else
      log.Warn().Printf("{}: {}", Quote(p.Path), p.Err.Message());
    metrics().problems->Increment();
  }
}

std::map<std::string, pipeline::Definition> ParseAnnotated(const ParseOptions& options) {
  Result result = Parse(options);
  result.Report(options.Subject);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return. Assignments, rejections and problems are dropped here; callers that need them use
  // Parse.
  return std::move(result.Definitions);
}

}  // namespace quorvand::pipeline::input
