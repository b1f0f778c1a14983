// Workload definitions: what one container, pod or namespace asks of the
// agent through its annotations or container labels.
//
// A Definition says which index, source, type and host a workload's events
// carry, which output receives them, which kinds of collection are off, how
// its log lines are joined, cut, masked, hashed, sampled, folded and
// filtered, which files of its volumes are read and which Prometheus
// endpoints are scraped. The annotation parser (pipeline/input) fills one
// definition per annotation group; Verify (definition_verify.h) lists the
// settings that cannot take effect; the per-container and per-pod pipeline
// factories read the finished definitions.
//
// Every leaf is either optional (a Leaf<T>: null means unset, so a setting
// given with its default value and one not given at all differ) or a map (a
// missing key means unset). A Leaf is a shared reference to an immutable
// value: inheritance copies the reference, never the value, so an inherited
// leaf is the very same object as the leaf it came from, and two leaves are
// one setting exactly when their pointers are equal. Verification and the
// attribution of its problems to annotations rely on that identity.
//
//   Definition pod, web;  // filled by the parser
//   pod.Normalize();
//   web.Normalize();
//   pod.OverrideNotSet(web);  // web's unset leaves now share pod's values
//
// Each record lists its fields, in declaration order, through a static
// Fields(visitor) that calls visitor.Field(name, member pointer, flags) for
// every field and visitor.Embedded<Base>() for an embedded record; the
// generic walks (OverrideNotSet, the parser's walk by field name, the leaf
// visitor of VisitLeaves) are built on it, and a field that is neither a
// leaf, a map nor a record does not compile. The field flag kSensitive marks
// secrets (the Prometheus password and authorization key): their values are
// used as given but every rendering for people shows "REDACTED".
//
// A definition is a plain value: copying it copies the maps and shares the
// leaves. It is not safe for concurrent modification; finished definitions
// are only read and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/ini/values.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"
#include "pipeline/annotations.h"

namespace quorvand::core::ini {
class Location;
}

namespace quorvand::pipeline {

// ---- Leaf kinds -------------------------------------------------------------

// An optional leaf: null when unset. The value is immutable and shared.
template <typename T>
using Leaf = std::shared_ptr<const T>;
// A reference to any leaf's value object, for identity only.
using LeafRef = std::shared_ptr<const void>;

using Duration = core::text::Duration;
using ByteSize = core::ini::Size;
using Regexp = core::regexpx::Regexp;
// A zone of the system's zone database; never null inside a set leaf.
using TimeZone = std::shared_ptr<const core::ini::Location>;

// Map from entry name to text (user fields).
using TextMap = std::map<std::string, std::string>;
// Map from entry name to expression (allow and deny lists).
using RegexpMap = std::map<std::string, Leaf<Regexp>>;

// A new leaf holding v.
template <typename T>
Leaf<T> MakeLeaf(T v) {
  return std::make_shared<const T>(std::move(v));
}

// Field flag: the value is a secret.
inline constexpr unsigned kSensitive = 1;
// What people are shown instead of a secret.
inline constexpr std::string_view kRedacted = "REDACTED";

// ---- Records -------------------------------------------------------------

// The event-annotation overrides, embedded in several records below.
struct DefinitionEventAnnotations {
  Leaf<std::string> Index;
  Leaf<std::string> Source;
  Leaf<std::string> Type;
  Leaf<std::string> Host;
  TextMap UserFields;

  // Source, Type, Index and Host with surrounding white space removed,
  // empty where unset; Output empty. UserFields is not part of it.
  EventAnnotations AsEventAnnotations() const;
  // Fills the unset leaves of `target` from this record and adds the user
  // fields `target` lacks.
  void overrideNotSet(DefinitionEventAnnotations& target) const;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Index", &DefinitionEventAnnotations::Index);
    v.Field("Source", &DefinitionEventAnnotations::Source);
    v.Field("Type", &DefinitionEventAnnotations::Type);
    v.Field("Host", &DefinitionEventAnnotations::Host);
    v.Field("UserFields", &DefinitionEventAnnotations::UserFields);
  }
};

struct DefinitionReplacePattern {
  Leaf<Regexp> Search;
  Leaf<std::string> Val;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Search", &DefinitionReplacePattern::Search);
    v.Field("Val", &DefinitionReplacePattern::Val);
  }
};

struct DefinitionHashing {
  Leaf<Regexp> Match;
  Leaf<std::string> Function;  // a hash function name
  Leaf<std::string> Field;     // the capture group whose text is hashed

  // "match is not set" without Match; "field %q is not a named capture
  // group in regex %q" when Field is set to a text that names no group of
  // Match (compared case-sensitively). Function is not examined.
  core::Result<void> Verify() const;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Match", &DefinitionHashing::Match);
    v.Field("Function", &DefinitionHashing::Function);
    v.Field("Field", &DefinitionHashing::Field);
  }
};

struct DefinitionOverridePattern {
  Leaf<Regexp> Match;
  Leaf<std::string> Index;
  Leaf<std::string> Source;
  Leaf<std::string> Type;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Match", &DefinitionOverridePattern::Match);
    v.Field("Index", &DefinitionOverridePattern::Index);
    v.Field("Source", &DefinitionOverridePattern::Source);
    v.Field("Type", &DefinitionOverridePattern::Type);
  }
};

struct DefinitionSampling {
  Leaf<Regexp> Key;
  Leaf<int64_t> Percent;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Key", &DefinitionSampling::Key);
    v.Field("Percent", &DefinitionSampling::Percent);
  }
};

struct DefinitionRepeat {
  Leaf<bool> Enabled;
  Leaf<Duration> MaxSpan;
  Leaf<bool> Offsets;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Enabled", &DefinitionRepeat::Enabled);
    v.Field("MaxSpan", &DefinitionRepeat::MaxSpan);
    v.Field("Offsets", &DefinitionRepeat::Offsets);
  }
};

struct DefinitionFold {
  Leaf<bool> Enabled;
  Leaf<int64_t> MaxPerMinute;
  Leaf<Regexp> Keep;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Enabled", &DefinitionFold::Enabled);
    v.Field("MaxPerMinute", &DefinitionFold::MaxPerMinute);
    v.Field("Keep", &DefinitionFold::Keep);
  }
};

struct DefinitionPatterns {
  Leaf<bool> Enabled;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Enabled", &DefinitionPatterns::Enabled);
  }
};

// Settings common to container logs and volume logs.
struct DefinitionLogs : DefinitionEventAnnotations {
  Leaf<bool> InternalNoFields;
  Leaf<Regexp> EventPattern;
  std::map<std::string, DefinitionReplacePattern> Replace;
  std::map<std::string, DefinitionHashing> Hashing;
  Leaf<Regexp> Extraction;
  Leaf<std::string> ExtractionMessageField;
  Leaf<std::string> TimestampField;
  Leaf<std::string> TimestampFormat;
  Leaf<bool> TimestampSetMonth;
  Leaf<bool> TimestampSetDay;
  Leaf<TimeZone> TimestampLocation;
  std::map<std::string, DefinitionOverridePattern> Override;
  DefinitionSampling Sampling;
  DefinitionRepeat Repeat;
  DefinitionFold Fold;
  DefinitionPatterns Patterns;
  Leaf<ByteSize> ThruputPerSecond;
  Leaf<Duration> TooOldEvents;
  Leaf<Duration> TooNewEvents;
  RegexpMap Whitelist;
  RegexpMap Blacklist;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("InternalNoFields", &DefinitionLogs::InternalNoFields);
    v.Field("EventPattern", &DefinitionLogs::EventPattern);
    v.Field("Replace", &DefinitionLogs::Replace);
    v.Field("Hashing", &DefinitionLogs::Hashing);
    v.Field("Extraction", &DefinitionLogs::Extraction);
    v.Field("ExtractionMessageField", &DefinitionLogs::ExtractionMessageField);
    v.Field("TimestampField", &DefinitionLogs::TimestampField);
    v.Field("TimestampFormat", &DefinitionLogs::TimestampFormat);
    v.Field("TimestampSetMonth", &DefinitionLogs::TimestampSetMonth);
    v.Field("TimestampSetDay", &DefinitionLogs::TimestampSetDay);
    v.Field("TimestampLocation", &DefinitionLogs::TimestampLocation);
    v.Field("Override", &DefinitionLogs::Override);
    v.Field("Sampling", &DefinitionLogs::Sampling);
    v.Field("Repeat", &DefinitionLogs::Repeat);
    v.Field("Fold", &DefinitionLogs::Fold);
    v.Field("Patterns", &DefinitionLogs::Patterns);
    v.Field("ThruputPerSecond", &DefinitionLogs::ThruputPerSecond);
    v.Field("TooOldEvents", &DefinitionLogs::TooOldEvents);
    v.Field("TooNewEvents", &DefinitionLogs::TooNewEvents);
    v.Field("Whitelist", &DefinitionLogs::Whitelist);
    v.Field("Blacklist", &DefinitionLogs::Blacklist);
  }
};

// Settings of a container's log streams.
struct DefinitionContainerLogs : DefinitionLogs {
  Leaf<bool> JoinPartial;
  Leaf<bool> JoinMultiLine;
  Leaf<bool> EscapeTerminalSequences;
  Leaf<Duration> EventPatternMaxInterval;
  Leaf<Duration> EventPatternMaxWait;
  Leaf<ByteSize> EventPatternMaxSize;
  Leaf<bool> EventPatternGapBased;

  // Fills the unset parts of `target` from this record: the event
  // annotations, the joining and pattern settings, the rule maps by rule
  // name (whole entries, never merged field by field), the extraction pair
  // (only when the target has no extraction of its own), the timestamp
  // settings and the repeat, fold and patterns settings. InternalNoFields,
  // Sampling, ThruputPerSecond, TooOldEvents and TooNewEvents are never
  // inherited.
  void overrideNotSet(DefinitionContainerLogs& target) const;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionLogs>();
    v.Field("JoinPartial", &DefinitionContainerLogs::JoinPartial);
    v.Field("JoinMultiLine", &DefinitionContainerLogs::JoinMultiLine);
    v.Field("EscapeTerminalSequences", &DefinitionContainerLogs::EscapeTerminalSequences);
    v.Field("EventPatternMaxInterval", &DefinitionContainerLogs::EventPatternMaxInterval);
    v.Field("EventPatternMaxWait", &DefinitionContainerLogs::EventPatternMaxWait);
    v.Field("EventPatternMaxSize", &DefinitionContainerLogs::EventPatternMaxSize);
    v.Field("EventPatternGapBased", &DefinitionContainerLogs::EventPatternGapBased);
  }
};

// One volume configuration: log files to read from a workload's volume.
struct DefinitionApplicationLogs : DefinitionLogs {
  Leaf<std::string> Name;  // the volume to read
  Leaf<std::string> Glob;  // may hold templates opened by "{{"
  Leaf<Regexp> Match;      // over file paths
  Leaf<bool> Recursive;
  Leaf<std::string> Output;
  Leaf<bool> Disabled;
  Leaf<Duration> MaxHoldAfterClose;
  Leaf<bool> OnVolumeDatabase;
  Leaf<bool> OnVolumeDatabaseSqlite;
  Leaf<bool> WithLock;

  // Whether this configuration and `other` read the same files into the
  // same output: both names set and equal, equal effective outputs (an
  // unset output, or one with an index or several outputs, is the default
  // output), equal recursive flags (unset is false), then equal match
  // sources when either match has a source, else globs that are both unset,
  // or both set, equal and free of "{{".
  bool SelectsSameFiles(const DefinitionApplicationLogs& other) const;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionLogs>();
    v.Field("Name", &DefinitionApplicationLogs::Name);
    v.Field("Glob", &DefinitionApplicationLogs::Glob);
    v.Field("Match", &DefinitionApplicationLogs::Match);
    v.Field("Recursive", &DefinitionApplicationLogs::Recursive);
    v.Field("Output", &DefinitionApplicationLogs::Output);
    v.Field("Disabled", &DefinitionApplicationLogs::Disabled);
    v.Field("MaxHoldAfterClose", &DefinitionApplicationLogs::MaxHoldAfterClose);
    v.Field("OnVolumeDatabase", &DefinitionApplicationLogs::OnVolumeDatabase);
    v.Field("OnVolumeDatabaseSqlite", &DefinitionApplicationLogs::OnVolumeDatabaseSqlite);
    v.Field("WithLock", &DefinitionApplicationLogs::WithLock);
  }
};

// One Prometheus endpoint of a workload.
struct DefinitionPrometheus : DefinitionEventAnnotations {
  Leaf<std::string> Path;
  Leaf<std::string> Query;
  Leaf<int64_t> Port;
  Leaf<Duration> Interval;
  Leaf<bool> IncludeHelp;
  Leaf<bool> Insecure;
  Leaf<std::string> Scheme;
  Leaf<std::string> Username;
  Leaf<std::string> Password;          // secret
  Leaf<std::string> AuthorizationKey;  // secret
  Leaf<std::string> CAName;
  RegexpMap Whitelist;
  RegexpMap Blacklist;
  Leaf<std::string> Output;
  Leaf<bool> Disabled;
  Leaf<std::string> IndexType;
  Leaf<std::string> MetricsIndex;
  Leaf<std::string> MetricsOutput;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Path", &DefinitionPrometheus::Path);
    v.Field("Query", &DefinitionPrometheus::Query);
    v.Field("Port", &DefinitionPrometheus::Port);
    v.Field("Interval", &DefinitionPrometheus::Interval);
    v.Field("IncludeHelp", &DefinitionPrometheus::IncludeHelp);
    v.Field("Insecure", &DefinitionPrometheus::Insecure);
    v.Field("Scheme", &DefinitionPrometheus::Scheme);
    v.Field("Username", &DefinitionPrometheus::Username);
    v.Field("Password", &DefinitionPrometheus::Password, kSensitive);
    v.Field("AuthorizationKey", &DefinitionPrometheus::AuthorizationKey, kSensitive);
    v.Field("CAName", &DefinitionPrometheus::CAName);
    v.Field("Whitelist", &DefinitionPrometheus::Whitelist);
    v.Field("Blacklist", &DefinitionPrometheus::Blacklist);
    v.Field("Output", &DefinitionPrometheus::Output);
    v.Field("Disabled", &DefinitionPrometheus::Disabled);
    v.Field("IndexType", &DefinitionPrometheus::IndexType);
    v.Field("MetricsIndex", &DefinitionPrometheus::MetricsIndex);
    v.Field("MetricsOutput", &DefinitionPrometheus::MetricsOutput);
  }
};

// The container's log streams taken together.
struct DefinitionAllLogs : DefinitionContainerLogs {
  Leaf<std::string> Output;
  Leaf<bool> Disabled;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionContainerLogs>();
    v.Field("Output", &DefinitionAllLogs::Output);
    v.Field("Disabled", &DefinitionAllLogs::Disabled);
  }
};

// Container statistics.
struct DefinitionStats : DefinitionEventAnnotations {
  Leaf<Duration> Interval;
  Leaf<std::string> Output;
  Leaf<bool> Disabled;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Interval", &DefinitionStats::Interval);
    v.Field("Output", &DefinitionStats::Output);
    v.Field("Disabled", &DefinitionStats::Disabled);
  }
};

// Process statistics.
struct DefinitionProcStats : DefinitionEventAnnotations {
  Leaf<std::string> Output;
  Leaf<bool> Disabled;
  Leaf<bool> HideArgs;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Output", &DefinitionProcStats::Output);
    v.Field("Disabled", &DefinitionProcStats::Disabled);
    v.Field("HideArgs", &DefinitionProcStats::HideArgs);
  }
};

// Events collected about the workload.
struct DefinitionEvents : DefinitionEventAnnotations {
  Leaf<std::string> Output;
  Leaf<bool> Disabled;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Output", &DefinitionEvents::Output);
    v.Field("Disabled", &DefinitionEvents::Disabled);
  }
};

// Network statistics.
struct DefinitionNetStats : DefinitionEventAnnotations {
  Leaf<Duration> Interval;
  Leaf<std::string> Output;
  Leaf<bool> Disabled;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Interval", &DefinitionNetStats::Interval);
    v.Field("Output", &DefinitionNetStats::Output);
    v.Field("Disabled", &DefinitionNetStats::Disabled);
  }
};

// The network socket table.
struct DefinitionNetTable : DefinitionEventAnnotations {
  Leaf<Duration> Interval;
  Leaf<std::string> Output;
  Leaf<bool> Disabled;
  Leaf<bool> Group;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Interval", &DefinitionNetTable::Interval);
    v.Field("Output", &DefinitionNetTable::Output);
    v.Field("Disabled", &DefinitionNetTable::Disabled);
    v.Field("Group", &DefinitionNetTable::Group);
  }
};

// One log stream (standard output or standard error).
struct DefinitionStream {
  DefinitionContainerLogs Logs;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Logs", &DefinitionStream::Logs);
  }
};

// One entry of Definition::Volume.
struct DefinitionVolume {
  DefinitionApplicationLogs Logs;

  template <typename V>
  static void Fields(V& v) {
    v.Field("Logs", &DefinitionVolume::Logs);
  }
};

struct Problem;

// The settings of one workload (a container, a pod or a namespace).
struct Definition : DefinitionEventAnnotations {
  Leaf<std::string> Output;  // output names in the syntax of output_name.h
  // Switches every kind of collection off unless a part sets its own.
  Leaf<bool> Disabled;
  DefinitionAllLogs Logs;
  DefinitionStats Stats;
  DefinitionProcStats ProcStats;
  DefinitionEvents Events;
  DefinitionNetStats NetStats;
  DefinitionNetTable NetTable;
  DefinitionStream StdOut;
  DefinitionStream StdErr;
  std::map<std::string, DefinitionVolume> Volume;          // by volume-configuration name
  std::map<std::string, DefinitionPrometheus> Prometheus;  // by endpoint name

  // Inheritance inside this definition, in place: respells user-field
  // names, fills the parts' event annotations, outputs and disabled flags
  // from the workload-wide ones, the streams from Logs, and each Prometheus
  // endpoint's index, host, user fields, output and disabled flag (never
  // its source or type). A volume configuration inherits nothing from Logs.
  void Normalize();

  // Fills every unset leaf of `other` from this definition (sharing the
  // value objects) and adds every map entry `other` lacks, whole.
  void OverrideNotSet(Definition& other) const;

  // The settings that cannot take effect (definition_verify.h). `group` is
  // empty for a pod-wide or workload-wide definition, a container name
  // otherwise; only the former verifies volumes and Prometheus endpoints.
  std::vector<Problem> Verify(std::string_view group) const;

  template <typename V>
  static void Fields(V& v) {
    v.template Embedded<DefinitionEventAnnotations>();
    v.Field("Output", &Definition::Output);
    v.Field("Disabled", &Definition::Disabled);
    v.Field("Logs", &Definition::Logs);
    v.Field("Stats", &Definition::Stats);
    v.Field("ProcStats", &Definition::ProcStats);
    v.Field("Events", &Definition::Events);
    v.Field("NetStats", &Definition::NetStats);
    v.Field("NetTable", &Definition::NetTable);
    v.Field("StdOut", &Definition::StdOut);
    v.Field("StdErr", &Definition::StdErr);
    v.Field("Volume", &Definition::Volume);
    v.Field("Prometheus", &Definition::Prometheus);
  }
};

// ---- Field-walk traits -------------------------------------------------

namespace definition_detail {
template <typename T>
struct leafTraits : std::false_type {};
template <typename T>
struct leafTraits<std::shared_ptr<const T>> : std::true_type {
  using value_type = T;
};

template <typename T>
struct recordMapTraits : std::false_type {};
template <typename R>
struct recordMapTraits<std::map<std::string, R>> {
  static constexpr bool value = !std::is_same_v<R, std::string> && !leafTraits<R>::value;
  using record_type = R;
};

struct noopVisitor {
  template <typename M, typename C>
  void Field(std::string_view, M C::*, unsigned = 0) {}
  template <typename B>
  void Embedded() {}
};
}  // namespace definition_detail

// An optional leaf of any value kind.
template <typename T>
concept DefinitionLeaf = definition_detail::leafTraits<T>::value;
// A record of the definition tree (it lists its fields).
template <typename T>
concept DefinitionRecord = requires(definition_detail::noopVisitor& v) { T::Fields(v); };
// A map whose entries are records (rules, volumes, endpoints).
template <typename T>
concept DefinitionRecordMap = definition_detail::recordMapTraits<T>::value;

// ---- Reading definitions leaf by leaf ---------------------------------------

// One leaf or map entry of a definition, as people are shown it.
struct DefinitionLeafView {
  // The annotation-style path (lower-case field names joined by "-", map
  // entries as name "." key): "stdout-logs-index", "userfields.team",
  // "volume.data-logs-glob".
  std::string Path;
  // The field's declared name ("Index", "UserFields", "Password").
  std::string_view Field;
  // The value as text: texts as written, booleans "true"/"false", numbers in
  // decimal, durations as "1m30s", byte sizes in bytes, expressions by
  // their source, zones by name; kRedacted for a secret.
  std::string Value;
  // True for secrets; Value then never holds the secret.
  bool Sensitive = false;
  // The leaf's value object; null for user-field entries and unset leaves.
  LeafRef Ptr;
  // False for an unset leaf (only with VisitLeavesOptions::IncludeUnset):
  // Value is then empty and Ptr null.
  bool Set = true;
};

struct VisitLeavesOptions {
  // Also visit the unset leaves (Set false), so that a listing shows every
  // setting a definition has. Maps have no unset entries: an empty map
  // gives nothing either way.
  bool IncludeUnset = false;
};

// Calls `visit` for every set leaf and every map entry of `d`, in
// declaration order, map entries by key in byte order. Unset leaves are
// skipped unless the options include them.
void VisitLeaves(const Definition& d, const std::function<void(const DefinitionLeafView&)>& visit,
                 VisitLeavesOptions options = {});

// A value kind as text (for VisitLeaves and diagnostics).
std::string FormatLeafValue(const std::string& v);
std::string FormatLeafValue(bool v);
std::string FormatLeafValue(int64_t v);
std::string FormatLeafValue(Duration v);
std::string FormatLeafValue(ByteSize v);
std::string FormatLeafValue(const Regexp& v);
std::string FormatLeafValue(const TimeZone& v);

// The names of the capture groups of an expression, in group order, index 0
// (the whole match) included with an empty name; unnamed groups have empty
// names. Empty for a null expression.
std::vector<std::string> SubexpNames(const Regexp& re);

}  // namespace quorvand::pipeline
