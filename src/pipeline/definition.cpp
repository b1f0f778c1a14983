/*
 * Fills the unset parts of pipeline definitions and lists their leaves for display. Normalize
 * hands a definition's general settings down to its nested records, OverrideNotSet completes one
 * definition from another, and VisitLeaves reports leaves with path and rendered value. The last
 * two name no fields: they pass a walker to a record's Fields function, which calls back Field or
 * Embedded for its members. Unset means a null leaf or a missing map key, so an explicit false or
 * empty string counts as set and survives. The first value to reach a leaf stays, which makes the
 * order of the merges matter.
 */
#include "pipeline/definition.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/ini/location.h"
#include "pipeline/field_names.h"
#include "pipeline/output_name.h"

namespace quorvand::pipeline {
namespace {

// The run U+2000 to U+200A is tested in the default branch. U+200B, the zero-width space, lies
// just outside it and is kept as text.
bool unicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The text without leading and trailing white space (Unicode's, so that a
// no-break space pasted into an annotation does not end up in an index).
std::string trimSpace(std::string_view s) {
  // begin stays npos until a character that is not a space is found, which tells blank text from
  // text starting at 0. For " a b " begin becomes 1 and end 4, giving "a b" with its inner space.
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    // Steps by whole characters, since a space such as U+00A0 takes several bytes. The loop ends
    // only because a decoded character has a width above zero.
    auto d = core::text::DecodeRune(s.substr(i));
    if (!unicodeSpace(d.rune)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, end - begin));
}

// Unset and blank both become an empty string, so callers cannot tell them apart.
std::string text(const Leaf<std::string>& leaf) { return leaf ? trimSpace(*leaf) : std::string(); }

template <typename T>
void fill(Leaf<T>& target, const Leaf<T>& source) {
  if (!target) target = source;
}

// Adds every entry of `source` that `target` lacks; entries present in both
// keep the target's value.
template <typename Map>
void fillMap(Map& target, const Map& source) {
  // try_emplace leaves an existing key alone. The value under a key is taken whole or not at all;
  // a record present on both sides is not merged field by field.
  for (const auto& [key, value] : source) target.try_emplace(key, value);
}

// The generic inheritance walk: every unset leaf of `other` takes the base's
// reference, every map entry it lacks is added whole, records are descended.
template <typename R>
struct overrideWalk {
  const R& base;
  R& other;

  // The name and the flags play no part in merging; the parameters exist so that one Fields
  // function serves both walkers.
  template <typename M, typename C>
  void Field(std::string_view, M C::*member, unsigned = 0) {
    apply(base.*member, other.*member);
  }
  template <typename B>
  void Embedded() {
    // Binds the base-class parts of the same two objects, so inherited fields are written straight
    // into `other`.
    overrideWalk<B> inner{base, other};
    B::Fields(inner);
  }

 private:
  template <typename M>
  static void apply(const M& from, M& to) {
    if constexpr (DefinitionLeaf<M>) {
      if (!to) to = from;
    } else if constexpr (DefinitionRecord<M>) {
      // A nested record is always present, so it is completed leaf by leaf, unlike a record held
      // in a map.
      overrideWalk<M> inner{from, to};
      M::Fields(inner);
    } else {
      static_assert(DefinitionRecordMap<M> || std::is_same_v<M, TextMap> || std::is_same_v<M, RegexpMap>,
                    "every leaf of a definition must be optional or a map so that unset is representable");
      fillMap(to, from);
    }
  }
};

// ---- VisitLeaves ----

std::string lower(std::string_view s) {
  // Changes ASCII letters only, so the bytes of a UTF-8 character pass through untouched.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join(const std::string& prefix, std::string_view segment) {
  if (prefix.empty()) return std::string(segment);
  return prefix + "-" + std::string(segment);
}

// Only the field name is lowered; the key keeps its case. Field Volume with key Data gives
// "volume.Data", and an empty key gives just "volume".
std::string entrySegment(std::string_view field, const std::string& key) {
  std::string seg = lower(field);
  if (!key.empty()) seg += "." + key;
  return seg;
}

template <typename R>
struct leafWalk {
  const R& rec;
  std::string prefix;
  const std::function<void(const DefinitionLeafView&)>& visit;
  const VisitLeavesOptions& options;

  template <typename M, typename C>
  void Field(std::string_view name, M C::*member, unsigned flags = 0) {
    apply(name, rec.*member, flags);
  }
  template <typename B>
  void Embedded() {
    // The prefix is passed on unchanged, so inherited fields appear as the record's own: Index
    // inside Logs gives "logs-index", with no segment for the base class.
    leafWalk<B> inner{rec, prefix, visit, options};
    B::Fields(inner);
  }

 private:
  template <typename T>
  void emit(std::string path, std::string_view name, const Leaf<T>& leaf, unsigned flags) {
    // With IncludeUnset a null leaf is reported too, with Set false and no rendered value.
    if (!leaf && !options.IncludeUnset) return;
    DefinitionLeafView view;
    view.Path = std::move(path);
    view.Field = name;
    view.Sensitive = (flags & kSensitive) != 0;
    view.Set = leaf != nullptr;
    // Redaction covers the rendered Value; Ptr below still refers to the leaf itself.
    if (leaf) view.Value = view.Sensitive ? std::string(kRedacted) : FormatLeafValue(*leaf);
    view.Ptr = leaf;
    visit(view);
  }

  template <typename M>
  void apply(std::string_view name, const M& value, unsigned flags) {
    if constexpr (DefinitionLeaf<M>) {
      emit(join(prefix, lower(name)), name, value, flags);
    } else if constexpr (DefinitionRecord<M>) {
      leafWalk<M> inner{value, join(prefix, lower(name)), visit, options};
      M::Fields(inner);
    } else if constexpr (std::is_same_v<M, TextMap>) {
      for (const auto& [key, text] : value) {
        // These values are plain strings and not leaves, so the view is built here and Ptr is not
        // filled.
        DefinitionLeafView view;
        view.Path = join(prefix, entrySegment(name, key));
        view.Field = name;
        view.Sensitive = (flags & kSensitive) != 0;
        view.Value = view.Sensitive ? std::string(kRedacted) : text;
        visit(view);
      }
    } else if constexpr (std::is_same_v<M, RegexpMap>) {
      // The entries are leaves, so a null one follows the same IncludeUnset rule as a field.
      for (const auto& [key, leaf] : value) emit(join(prefix, entrySegment(name, key)), name, leaf, flags);
    } else {
      static_assert(DefinitionRecordMap<M>, "unsupported definition field");
      for (const auto& [key, entry] : value) {
        using E = typename definition_detail::recordMapTraits<M>::record_type;
        // Each entry opens its own prefix: Logs in the entry "data" of Volume gives
        // "volume.data-logs".
        leafWalk<E> inner{entry, join(prefix, entrySegment(name, key)), visit, options};
        E::Fields(inner);
      }
    }
  }
};

}  // namespace

// ---- DefinitionEventAnnotations ----

EventAnnotations DefinitionEventAnnotations::AsEventAnnotations() const {
  // Carries over the four text annotations only; UserFields is not part of the result.
  EventAnnotations out;
  out.Source = text(Source);
  out.Type = text(Type);
  out.Index = text(Index);
  out.Host = text(Host);
  return out;
}

// Values flow from this record into `target`; the user fields are merged key by key.
void DefinitionEventAnnotations::overrideNotSet(DefinitionEventAnnotations& target) const {
  fill(target.Index, Index);
  fill(target.Source, Source);
  fill(target.Type, Type);
  fill(target.Host, Host);
  fillMap(target.UserFields, UserFields);
}

// ---- DefinitionContainerLogs ----

void DefinitionContainerLogs::overrideNotSet(DefinitionContainerLogs& target) const {
  // The fields are listed by hand from here on: a new one that streams should inherit from Logs
  // needs its own line, while the generic walk finds it through Fields.
  DefinitionEventAnnotations::overrideNotSet(target);

  fill(target.JoinPartial, JoinPartial);
  fill(target.JoinMultiLine, JoinMultiLine);
  fill(target.EscapeTerminalSequences, EscapeTerminalSequences);
  fill(target.EventPattern, EventPattern);

  fill(target.EventPatternMaxInterval, EventPatternMaxInterval);
  fill(target.EventPatternMaxWait, EventPatternMaxWait);
  fill(target.EventPatternMaxSize, EventPatternMaxSize);
  fill(target.EventPatternGapBased, EventPatternGapBased);

  fillMap(target.Replace, Replace);
  fillMap(target.Hashing, Hashing);
  fillMap(target.Override, Override);
  fillMap(target.Whitelist, Whitelist);
  fillMap(target.Blacklist, Blacklist);

  // The message field belongs to the expression it names a group of: a
  // target with its own extraction keeps its own message field, or none.
  if (!target.Extraction) {
    target.Extraction = Extraction;
    fill(target.ExtractionMessageField, ExtractionMessageField);
  }

  fill(target.TimestampField, TimestampField);
  fill(target.TimestampFormat, TimestampFormat);
  fill(target.TimestampSetMonth, TimestampSetMonth);
  fill(target.TimestampSetDay, TimestampSetDay);
  fill(target.TimestampLocation, TimestampLocation);

  // Filled one leaf at a time, so a target that sets only Repeat.MaxSpan still inherits
  // Repeat.Enabled.
  fill(target.Repeat.Enabled, Repeat.Enabled);
  fill(target.Repeat.MaxSpan, Repeat.MaxSpan);
  fill(target.Repeat.Offsets, Repeat.Offsets);
  fill(target.Fold.Enabled, Fold.Enabled);
  fill(target.Fold.MaxPerMinute, Fold.MaxPerMinute);
  fill(target.Fold.Keep, Fold.Keep);
  fill(target.Patterns.Enabled, Patterns.Enabled);
}

// ---- DefinitionApplicationLogs ----

namespace {
// An unset output and one that HasAnIndexOrMoreThanOneOutput accepts both become empty, and so
// compare as equal.
std::string effectiveOutput(const Leaf<std::string>& output) {
  if (!output || HasAnIndexOrMoreThanOneOutput(*output)) return {};
  return *output;
}
}  // namespace

bool DefinitionApplicationLogs::SelectsSameFiles(const DefinitionApplicationLogs& other) const {
  // An unnamed definition equals none, not even itself.
  if (!Name || !other.Name || *Name != *other.Name) return false;
  if (effectiveOutput(Output) != effectiveOutput(other.Output)) return false;
  // An unset Recursive counts as false, so it equals an explicit false.
  if ((Recursive && *Recursive) != (other.Recursive && *other.Recursive)) return false;
  const std::string match = Match ? Match->String() : std::string();
  const std::string otherMatch = other.Match ? other.Match->String() : std::string();
  // Match outranks Glob: once either side has a non-empty expression, the globs are not looked at.
  // A Match on one side only gives false even when both globs are equal.
  if (!match.empty() || !otherMatch.empty()) return match == otherMatch;
  if (!Glob && !other.Glob) return true;
  // A glob containing "{{" does not count as the same, even against identical text. Testing one
  // side is enough, as both are equal by then.
  if (Glob && other.Glob) return *Glob == *other.Glob && Glob->find("{{") == std::string::npos;
  return false;
}

// ---- DefinitionHashing ----

core::Result<void> DefinitionHashing::Verify() const {
  if (!Match) return core::Fail("match is not set");
  if (!Field) return core::Ok();
  // SubexpNames lists unnamed groups and the whole match as empty strings, so without this test an
  // empty Field would match slot 0 and pass.
  if (!Field->empty()) {
    for (const std::string& name : SubexpNames(*Match)) {
      if (name == *Field) return core::Ok();
    }
  }
  return core::Fail(fmt::format("field {} is not a named capture group in regex {}", core::text::Quote(*Field),
                                core::text::Quote(Match->String())));
}

// ---- Definition ----

void Definition::Normalize() {
  // Respelling runs before any merge because the merges compare keys exactly: two spellings of one
  // field would otherwise both end up in the map.
  RespellUserFields(UserFields);
  RespellUserFields(Logs.UserFields);
  RespellUserFields(Stats.UserFields);
  RespellUserFields(ProcStats.UserFields);
  RespellUserFields(Events.UserFields);
  RespellUserFields(NetStats.UserFields);
  RespellUserFields(NetTable.UserFields);
  RespellUserFields(StdOut.Logs.UserFields);
  RespellUserFields(StdErr.Logs.UserFields);
  for (auto& [name, volume] : Volume) RespellUserFields(volume.Logs.UserFields);
  for (auto& [name, endpoint] : Prometheus) RespellUserFields(endpoint.UserFields);

  DefinitionEventAnnotations::overrideNotSet(Logs);
  DefinitionEventAnnotations::overrideNotSet(Stats);
  DefinitionEventAnnotations::overrideNotSet(ProcStats);
  DefinitionEventAnnotations::overrideNotSet(Events);
  DefinitionEventAnnotations::overrideNotSet(NetStats);
  DefinitionEventAnnotations::overrideNotSet(NetTable);

  // Output and Disabled are not covered by the annotation merge above. An explicit Disabled of
  // false under Stats survives a general true.
  fill(Logs.Output, Output);
  fill(Stats.Output, Output);
  fill(ProcStats.Output, Output);
  fill(Events.Output, Output);
  fill(NetStats.Output, Output);
  fill(NetTable.Output, Output);
  fill(Logs.Disabled, Disabled);
  fill(Stats.Disabled, Disabled);
  fill(ProcStats.Disabled, Disabled);
  fill(Events.Disabled, Disabled);
  fill(NetStats.Disabled, Disabled);
  fill(NetTable.Disabled, Disabled);

  // Volumes inherit from the general settings and not from Logs, so a value set only under Logs
  // does not reach them.
  for (auto& [name, volume] : Volume) {
    DefinitionEventAnnotations::overrideNotSet(volume.Logs);
    fill(volume.Logs.Output, Output);
    fill(volume.Logs.Disabled, Disabled);
  }

  // Output and Disabled of Logs are not part of the stream records.
  Logs.overrideNotSet(StdOut.Logs);
  // Both stream merges need Logs already filled: a stream's own value wins, then the one set under
  // Logs, then the general one.
  Logs.overrideNotSet(StdErr.Logs);

  // An endpoint names its own source and type: a scrape is not a log line.
  for (auto& [name, endpoint] : Prometheus) {
    fill(endpoint.Index, Index);
    fill(endpoint.Host, Host);
    fillMap(endpoint.UserFields, UserFields);
    fill(endpoint.Output, Output);
    fill(endpoint.Disabled, Disabled);
  }
}

// This definition is the base and `other` receives. If `other` was normalized before, its nested
// leaves already hold its general values and the base's nested ones no longer reach them.
void Definition::OverrideNotSet(Definition& other) const {
  overrideWalk<Definition> walk{*this, other};
  Definition::Fields(walk);
}

// ---- Rendering ----

std::string FormatLeafValue(const std::string& v) { return v; }
std::string FormatLeafValue(bool v) { return v ? "true" : "false"; }
std::string FormatLeafValue(int64_t v) { return fmt::format("{}", v); }
std::string FormatLeafValue(Duration v) { return core::text::FormatDuration(v); }
std::string FormatLeafValue(ByteSize v) { return fmt::format("{}", v.Bytes()); }
std::string FormatLeafValue(const Regexp& v) { return v.String(); }
std::string FormatLeafValue(const TimeZone& v) { return v ? v->Name() : std::string(); }

std::vector<std::string> SubexpNames(const Regexp& re) {
  // A null expression has no groups to ask for and gives an empty list, without even slot 0.
  if (re.IsNull()) return {};
  // One slot more than there are groups, because slot 0 stands for the whole match. RE2 reports
  // named groups only, so the others stay empty: "(?P<a>x)(y)" gives "", "a", "".
  std::vector<std::string> names(static_cast<size_t>(re.NumSubexp()) + 1);
  for (const auto& [index, name] : re.RE2().CapturingGroupNames()) {
    if (index >= 0 && static_cast<size_t>(index) < names.size()) names[static_cast<size_t>(index)] = name;
  }
  return names;
}

void VisitLeaves(const Definition& d, const std::function<void(const DefinitionLeafView&)>& visit,
                 VisitLeavesOptions options) {
  // The walker only borrows the definition, the callback and the options; that holds because every
  // call to `visit` happens before this function returns.
  leafWalk<Definition> walk{d, std::string(), visit, options};
  Definition::Fields(walk);
}

}  // namespace quorvand::pipeline
