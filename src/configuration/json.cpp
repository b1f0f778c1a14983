// The configuration record as JSON, field by field in declaration order.
// The tables below list every member that a configuration file can set, in
// the order of the record's declaration (which is also the order of the INI
// schema in schema.cpp; json_test.cpp holds the two together).

#include "configuration/json.h"

#include <re2/re2.h>

#include <cstring>
#include <type_traits>

#include "configuration/configuration.h"
#include "core/jsonx/writer.h"

namespace quorvand::configuration {
namespace detail {

// These declarations come before the code that uses the tables. writeRecord calls JSONFields for
// whatever record type it is given, and C++ requires an explicit specialization to be declared
// before the first use that would instantiate the general template. With them in place the
// definitions further down can stand in any order, even where one record holds another. A new
// section type needs a declaration here as well as a table.
template <>
const std::vector<JSONField<GeneralConfig>>& JSONFields<GeneralConfig>();
template <>
const std::vector<JSONField<GeneralDockerConfig>>& JSONFields<GeneralDockerConfig>();
template <>
const std::vector<JSONField<GeneralCRIOConfig>>& JSONFields<GeneralCRIOConfig>();
template <>
const std::vector<JSONField<GeneralContainerdConfig>>& JSONFields<GeneralContainerdConfig>();
template <>
const std::vector<JSONField<GeneralKubernetesConfig>>& JSONFields<GeneralKubernetesConfig>();
template <>
const std::vector<JSONField<DiagnosticsConfig>>& JSONFields<DiagnosticsConfig>();
template <>
const std::vector<JSONField<InputContainerFilesConfig>>& JSONFields<InputContainerFilesConfig>();
template <>
const std::vector<JSONField<InputApplicationLogsConfig>>& JSONFields<InputApplicationLogsConfig>();
template <>
const std::vector<JSONField<InputFilesConfig>>& JSONFields<InputFilesConfig>();
template <>
const std::vector<JSONField<InputJournaldConfig>>& JSONFields<InputJournaldConfig>();
template <>
const std::vector<JSONField<InputSystemConfig>>& JSONFields<InputSystemConfig>();
template <>
const std::vector<JSONField<InputProcConfig>>& JSONFields<InputProcConfig>();
template <>
const std::vector<JSONField<InputNetworkConfig>>& JSONFields<InputNetworkConfig>();
template <>
const std::vector<JSONField<InputSocketTableConfig>>& JSONFields<InputSocketTableConfig>();
template <>
const std::vector<JSONField<InputMountConfig>>& JSONFields<InputMountConfig>();
template <>
const std::vector<JSONField<InputDiskStatsConfig>>& JSONFields<InputDiskStatsConfig>();
template <>
const std::vector<JSONField<InputSystemdUnitsConfig>>& JSONFields<InputSystemdUnitsConfig>();
template <>
const std::vector<JSONField<InputDockerConfig>>& JSONFields<InputDockerConfig>();
template <>
const std::vector<JSONField<InputDockerAPIConfig>>& JSONFields<InputDockerAPIConfig>();
template <>
const std::vector<JSONField<InputKubernetesEventsConfig>>& JSONFields<InputKubernetesEventsConfig>();
template <>
const std::vector<JSONField<InputKubernetesWatchConfig>>& JSONFields<InputKubernetesWatchConfig>();
template <>
const std::vector<JSONField<PrometheusConfig>>& JSONFields<PrometheusConfig>();
template <>
const std::vector<JSONField<PrometheusAutoConfig>>& JSONFields<PrometheusAutoConfig>();
template <>
const std::vector<JSONField<QuorvandMetricsConfig>>& JSONFields<QuorvandMetricsConfig>();
template <>
const std::vector<JSONField<InputScriptConfig>>& JSONFields<InputScriptConfig>();
template <>
const std::vector<JSONField<PipeJoinConfig>>& JSONFields<PipeJoinConfig>();
template <>
const std::vector<JSONField<PipeJoinPatternConfig>>& JSONFields<PipeJoinPatternConfig>();
template <>
const std::vector<JSONField<PipeReplaceConfig>>& JSONFields<PipeReplaceConfig>();
template <>
const std::vector<JSONField<PipeHashConfig>>& JSONFields<PipeHashConfig>();
template <>
const std::vector<JSONField<PipeThruputExemptConfig>>& JSONFields<PipeThruputExemptConfig>();
template <>
const std::vector<JSONField<PipeEventCountConfig>>& JSONFields<PipeEventCountConfig>();
template <>
const std::vector<JSONField<GeneralMacOSConfig>>& JSONFields<GeneralMacOSConfig>();
template <>
const std::vector<JSONField<InputMacOSStatsConfig>>& JSONFields<InputMacOSStatsConfig>();
template <>
const std::vector<JSONField<InputMacOSProcessesConfig>>& JSONFields<InputMacOSProcessesConfig>();
template <>
const std::vector<JSONField<InputMacOSStatusConfig>>& JSONFields<InputMacOSStatusConfig>();
template <>
const std::vector<JSONField<InputMacOSEventsConfig>>& JSONFields<InputMacOSEventsConfig>();
template <>
const std::vector<JSONField<InputMacOSCrashReportsConfig>>& JSONFields<InputMacOSCrashReportsConfig>();
template <>
const std::vector<JSONField<InputMacOSConnectionsConfig>>& JSONFields<InputMacOSConnectionsConfig>();
template <>
const std::vector<JSONField<InputMacOSAppsConfig>>& JSONFields<InputMacOSAppsConfig>();
template <>
const std::vector<JSONField<InputMacOSLogsConfig>>& JSONFields<InputMacOSLogsConfig>();
template <>
const std::vector<JSONField<InputMacOSLogPackConfig>>& JSONFields<InputMacOSLogPackConfig>();
template <>
const std::vector<JSONField<InputMacOSLogCountsConfig>>& JSONFields<InputMacOSLogCountsConfig>();
template <>
const std::vector<JSONField<OutputSplunkConfig>>& JSONFields<OutputSplunkConfig>();
template <>
const std::vector<JSONField<OutputElasticSearchConfig>>& JSONFields<OutputElasticSearchConfig>();
template <>
const std::vector<JSONField<OutputSyslogConfig>>& JSONFields<OutputSyslogConfig>();
// The table of the root record. MarshalJSON starts its walk here and reaches the sections through
// the members listed in it.
template <>
const std::vector<JSONField<Configuration>>& JSONFields<Configuration>();
}  // namespace detail

namespace {

// These traits recognise wrapper types by partial specialization, so that writeValue can ask
// whether T is an optional, a map or a section pointer without knowing the inner type. They match
// exact types. writeValue takes its argument as const T&, so T is deduced without the const and
// the match holds.
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};
// Matches maps keyed by std::string with the default ordering. JSON keys are strings, and the
// default ordering is what gives the sorted output writeValue relies on. A map with another key
// type or comparator does not match and ends at the static_assert in writeValue.
template <typename T>
struct isMap : std::false_type {};
template <typename T>
struct isMap<std::map<std::string, T>> : std::true_type {};
// A shared_ptr alone is not enough: the type it points to must also satisfy core::ini::IniRecord.
// This keeps pointers to other types away from writeRecord, which would need a field table for
// them.
template <typename T>
struct isRecordPointer : std::false_type {};
template <typename T>
struct isRecordPointer<std::shared_ptr<T>> : std::bool_constant<core::ini::IniRecord<T>> {};

// Declared ahead because the two templates call each other: writeValue enters a section through
// writeRecord, and the fields of that section come back to writeValue. The recursion ends at plain
// values and at unset references.
template <typename R>
void writeRecord(core::jsonx::Writer& w, const R& record);

// One value the way a standard encoder writes the type it stands for:
// durations in nanoseconds, sizes in bytes, expressions as their source
// text, unset references as null. A time zone has no exported field and so
// is an empty object.
template <typename T>
void writeValue(core::jsonx::Writer& w, const T& v) {
  // The branch is picked at compile time from the member's type, and the branches not taken are
  // discarded, so each may use operations that other types lack. Exact types are tested before the
  // broad number classes, because a type can satisfy more than one test.
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Has to come before the integral branches. std::is_integral_v<bool> is true and bool is not
    // signed, so without this test a boolean would reach w.Uint and be written as a number.
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, core::ini::Size>) {
    // Only the byte count is passed on. The output has no unit beside it, so a reader must know
    // that the member is a size.
    w.Uint(v.Bytes());
  } else if constexpr (std::is_same_v<T, Duration>) {
    // count() gives the raw ticks: an interval of 30 s is written as 30000000000. The signed call
    // matters, since a negative duration such as -1s can be read from a configuration text before
    // a check rejects it.
    w.Int(v.count());
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Signed and unsigned integers use separate writer calls. A negative value keeps its sign
    // here, and a large unsigned value in the branch below does not have to pass through a signed
    // parameter.
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, Regex>) {
    // Tested as a pointer, so null stands for an expression that was not set. One that is set with
    // an empty pattern is not null and is written as an empty string, which keeps the two cases
    // apart.
    if (v) {
      w.String(v->pattern());
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, core::regexpx::Regexp>) {
    // The same rule for the second expression type. This one is used as an object, with String()
    // giving its source text, so it cannot share the branch for Regex.
    if (v) {
      w.String(v.String());
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const core::ini::Location>>) {
    // Only the presence of a location survives: an empty object if it is set, null if not. Which
    // zone was configured cannot be read back from the output.
    if (v) {
      w.BeginObject().EndObject();
    } else {
      w.Null();
    }
  } else if constexpr (isOptional<T>::value) {
    // The test asks whether a value is present, not what it is. An optional boolean holding false
    // is written as false, and null is left for one that was not filled, as can happen with
    // DisabledHost.
    if (v) {
      writeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (isRecordPointer<T>::value) {
    // A null pointer keeps its key and gets the value null, so a section that is absent can be
    // told from one that is present with nothing but default values.
    if (v) {
      writeRecord(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (isMap<T>::value) {
    // std::map keeps its keys in byte order, the order the encoder sorts
    // them in.
    w.BeginObject();
    // Values go back through writeValue, so a map of expressions gives their patterns and a map of
    // strings gives strings. An empty map comes out as an empty object here; the null for an empty
    // family of sections is made in writeSections.
    for (const auto& [key, value] : v) {
      w.Key(key);
      writeValue(w, value);
    }
    w.EndObject();
  } else {
    // The condition depends on T, so it is evaluated only when this branch is instantiated. A
    // plain false could be rejected even if no type ever got here. In effect a member of a new
    // type stops the build until it gets a branch above.
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

// Walks the table of R and writes its entries in table order. No entry is left out for being
// empty, zero or unset, so records of the same type give the same keys and differ in their values
// alone.
template <typename R>
void writeRecord(core::jsonx::Writer& w, const R& record) {
  w.BeginObject();
  for (const auto& f : detail::JSONFields<R>()) {
    // The key is the name from the table, not the INI key: what a configuration file calls
    // disabled.host appears here as DisabledHost.
    w.Key(f.name);
    f.write(w, record);
  }
  w.EndObject();
}

// The member pointer kept in a JSONField, back in its own type.
template <typename T, typename B, typename R>
T B::*memberOf(const unsigned char* bytes) {
  // Copied out with memcpy instead of read through a cast pointer. The source is an array of bytes
  // that need not be aligned for a member pointer, and reading it as another type would break the
  // aliasing rules. T and B must be the ones makeField was called with, because nothing in the
  // bytes records them.
  T B::*member;
  std::memcpy(&member, bytes, sizeof member);
  return member;
}

// Removes the member's type from the signature, so that fields of different types fit in one
// vector. What is kept is the name, the raw bytes of the member pointer and two plain functions
// instantiated with the real types: one finds the member in a record, the other writes it. The
// caller must pass functions made for the same T and B as member.
template <typename R, typename T, typename B>
detail::JSONField<R> makeField(std::string_view name, T B::*member,
                               const void* (*address_of)(const R&, const unsigned char*),
                               void (*write_to)(core::jsonx::Writer&, const void*)) {
  // The byte buffer starts zeroed and is filled by the memcpy below. The name arrives as a
  // string_view; the tables pass string literals, whose text lasts as long as the program.
  detail::JSONField<R> f{name, {}, address_of, write_to};
  // The size of a member pointer is left to the implementation, and some compilers make it depend
  // on how the class inherits. The build stops here if the buffer and the pointer differ in size,
  // or if the pointer could not be copied as bytes.
  static_assert(sizeof member == sizeof f.member && std::is_trivially_copyable_v<T B::*>);
  std::memcpy(f.member, &member, sizeof member);
  return f;
}

// The signature mentions R and raw bytes but not the member's type, so one function pointer type
// in JSONField<R> serves all members of the record. T and B live on in the template arguments.
template <typename R, typename T, typename B>
const void* memberAddress(const R& r, const unsigned char* m) {
  // The record is first converted to B, because the stored pointer belongs to the class that
  // declares the member. If B is a base that does not start at the first byte of R, this
  // conversion moves the address accordingly. The result points into r itself, so it is valid only
  // as long as the record is.
  return &(static_cast<const B&>(r).*memberOf<T, B, R>(m));
}

// The counterpart of memberAddress: it gives the untyped address its type back. The cast is right
// only if value really is the address of a T, which field ensures by using one T for both
// functions.
template <typename T>
void writeMember(core::jsonx::Writer& w, const void* value) {
  writeValue(w, *static_cast<const T*>(value));
}

// A family of named sections: null when the configuration has none, as the
// unmarshaller leaves such a map unset.
template <typename S>
void writeSections(core::jsonx::Writer& w, const void* value) {
  const auto& sections = *static_cast<const SectionMap<S>*>(value);
  // Without this early return the loop would write an empty object. An empty family becomes null,
  // unlike an empty plain map such as ListPath.
  if (sections.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  // The keys are the names of the sections, the part after the two colons.
  // [input.docker_api::nodes] is therefore written under the key nodes inside InputDockerApi.
  for (const auto& [key, section] : sections) {
    w.Key(key);
    writeValue(w, section);
  }
  w.EndObject();
}

// A member of R, or of a key group R inherits, with its writer.
template <typename R, typename T, typename B>
detail::JSONField<R> field(std::string_view name, T B::*member) {
  // The type of &C::X names the class that declares X, so for an inherited member B is deduced as
  // the base and not as C. The assertion accepts R itself and its bases, and refuses a member of
  // an unrelated record.
  static_assert(std::is_base_of_v<B, R>);
  // R is given by the caller, T and B are deduced. For Port of PrometheusConfig T is int64_t, so
  // the field stores writeMember<int64_t> and the value ends in the signed integer branch of
  // writeValue.
  return makeField<R>(name, member, &memberAddress<R, T, B>, &writeMember<T>);
}

// Overload resolution prefers this version for a family of sections, because SectionMap<S> is more
// specialized than a bare T. That is what sends families to writeSections instead of writeMember.
// The table entries look the same in both cases; the member's type decides.
template <typename R, typename S>
detail::JSONField<R> field(std::string_view name, SectionMap<S> R::*member) {
  return makeField<R>(name, member, &memberAddress<R, SectionMap<S>, R>, &writeSections<S>);
}

}  // namespace

namespace detail {

// The tables from here on share one pattern. C shortens the record's name, each entry pairs a JSON
// key with the member it is read from, and the order of the entries is the order of the keys in
// the output. The key is an ordinary string that the compiler does not compare with the member, so
// renaming or copying an entry means changing both halves.
template <>
const std::vector<JSONField<GeneralConfig>>& JSONFields<GeneralConfig>() {
  using C = GeneralConfig;
  // Built on the first call and kept until the program ends, which is why a reference can be
  // returned. C++ runs the initialization of a local static once, even if several threads get here
  // together, so later calls reuse the same vector.
  static const std::vector<JSONField<C>> fields{
      field<C>("Environment", &C::Environment),
      field<C>("HTTPServerBinding", &C::HTTPServerBinding),
      field<C>("HTTPServerLog", &C::HTTPServerLog),
      field<C>("HTTPServerEndpoints", &C::HTTPServerEndpoints),
      field<C>("DataPath", &C::DataPath),
      field<C>("DataPathLock", &C::DataPathLock),
      field<C>("Addon", &C::Addon),
      field<C>("LogLevel", &C::LogLevel),
      field<C>("LogLevels", &C::LogLevels),
      field<C>("Hostname", &C::Hostname),
      field<C>("ClkTck", &C::ClkTck),
      field<C>("Fields", &C::Fields),
      field<C>("FileInputMaxIOWait", &C::FileInputMaxIOWait),
      field<C>("FileInputBufferSize", &C::FileInputBufferSize),
      field<C>("FileInputLineMaxSize", &C::FileInputLineMaxSize),
      field<C>("FileInputChecksumSize", &C::FileInputChecksumSize),
      field<C>("FileInputUseParentDirHash", &C::FileInputUseParentDirHash),
      field<C>("FileInputAckWriteInterval", &C::FileInputAckWriteInterval),
      field<C>("FileInputMaxFiles", &C::FileInputMaxFiles),
      field<C>("WalkerMaximumDepth", &C::WalkerMaximumDepth),
      field<C>("DefaultOutput", &C::DefaultOutput),
      field<C>("DefaultIndexType", &C::DefaultIndexType),
      field<C>("EC2Metadata", &C::EC2Metadata),
      field<C>("FieldsPrefix", &C::FieldsPrefix),
      field<C>("FieldsSeparator", &C::FieldsSeparator),
      field<C>("AnnotationsSubdomain", &C::AnnotationsSubdomain),
      field<C>("DBCleanup", &C::DBCleanup),
      field<C>("ThruputPerSecond", &C::ThruputPerSecond),
      field<C>("TooOldEvents", &C::TooOldEvents),
      field<C>("TooNewEvents", &C::TooNewEvents),
      field<C>("AutoSkipGzipFiles", &C::AutoSkipGzipFiles),
      field<C>("MultioutputAsync", &C::MultioutputAsync),
      field<C>("MultioutputAsyncBufferSize", &C::MultioutputAsyncBufferSize),
      field<C>("FlightRecorder", &C::FlightRecorder),
      field<C>("ShutdownTimeout", &C::ShutdownTimeout),
  };
  return fields;
}

// RootlessURL is written beside URL, not in its place, so both values can be read from the output
// whichever one is used.
template <>
const std::vector<JSONField<GeneralDockerConfig>>& JSONFields<GeneralDockerConfig>() {
  using C = GeneralDockerConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("URL", &C::URL),
      field<C>("DockerRootFolder", &C::DockerRootFolder),
      field<C>("Timeout", &C::Timeout),
      field<C>("RootlessURL", &C::RootlessURL),
      field<C>("RootlessMaxContainers", &C::RootlessMaxContainers),
      field<C>("ContainersNameFilter", &C::ContainersNameFilter),
      field<C>("ContainersCgroupFilter", &C::ContainersCgroupFilter),
      field<C>("APIVersion", &C::APIVersion),
      field<C>("EnableOwnWatcher", &C::EnableOwnWatcher),
  };
  return fields;
}

// URL and Timeout are also keys of the Docker table above. They do not clash, because each record
// becomes an object of its own under its key in the root, here GeneralCRIO.
template <>
const std::vector<JSONField<GeneralCRIOConfig>>& JSONFields<GeneralCRIOConfig>() {
  using C = GeneralCRIOConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("URL", &C::URL),
      field<C>("Timeout", &C::Timeout),
  };
  return fields;
}

// Even a record this small needs a table: writeRecord has no other way to learn its members, and
// the root entry GeneralContainerd could not be written without it.
template <>
const std::vector<JSONField<GeneralContainerdConfig>>& JSONFields<GeneralContainerdConfig>() {
  using C = GeneralContainerdConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("RuntimePath", &C::RuntimePath),
      field<C>("Namespace", &C::Namespace),
  };
  return fields;
}

// The watch settings do not form one block: ClusterRole and TraverseOwnership stand between Watch
// and WatchImplementation. Grouping them by subject would change the order of the JSON and part it
// from the INI schema, which json_test.cpp holds this table against.
template <>
const std::vector<JSONField<GeneralKubernetesConfig>>& JSONFields<GeneralKubernetesConfig>() {
  using C = GeneralKubernetesConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("ServiceURL", &C::ServiceURL),
      field<C>("NodeName", &C::NodeName),
      field<C>("TokenPath", &C::TokenPath),
      field<C>("CertPath", &C::CertPath),
      field<C>("Timeout", &C::Timeout),
      field<C>("MetadataTTL", &C::MetadataTTL),
      field<C>("PodsCgroupFilter", &C::PodsCgroupFilter),
      field<C>("ContainersCgroupFilter", &C::ContainersCgroupFilter),
      field<C>("VolumesRootDir", &C::VolumesRootDir),
      field<C>("IncludeAnnotations", &C::IncludeAnnotations),
      field<C>("ExcludeLabels", &C::ExcludeLabels),
      field<C>("Watch", &C::Watch),
      field<C>("ClusterRole", &C::ClusterRole),
      field<C>("TraverseOwnership", &C::TraverseOwnership),
      field<C>("WatchImplementation", &C::WatchImplementation),
      field<C>("SmartWatchBufferSize", &C::SmartWatchBufferSize),
      field<C>("ListLimit", &C::ListLimit),
      field<C>("WatchQueueMaxBytes", &C::WatchQueueMaxBytes),
      field<C>("WatchReconnectBackoffMin", &C::WatchReconnectBackoffMin),
      field<C>("WatchReconnectBackoffMax", &C::WatchReconnectBackoffMax),
      field<C>("WatchHealthyDuration", &C::WatchHealthyDuration),
      field<C>("WatchList", &C::WatchList),
      field<C>("CrossNamespaceUserOutputs", &C::CrossNamespaceUserOutputs),
      field<C>("LegacyLogsFormatSupport", &C::LegacyLogsFormatSupport),
  };
  return fields;
}

// A record with a single member is still written as an object, so the settings are found one level
// down, at Diagnostics and then Settings, and not directly under the root key.
template <>
const std::vector<JSONField<DiagnosticsConfig>>& JSONFields<DiagnosticsConfig>() {
  using C = DiagnosticsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Settings", &C::Settings),
  };
  return fields;
}

// From ThruputPerSecond to PatternsType this table has the same eighteen entries, in the same
// order, as the tables for application logs, files and journald. Each table is written out in
// full, so a key added to that run for all four inputs has to be added in four places.
template <>
const std::vector<JSONField<InputContainerFilesConfig>>& JSONFields<InputContainerFilesConfig>() {
  using C = InputContainerFilesConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Path", &C::Path),
      field<C>("CriOPath", &C::CriOPath),
      field<C>("PollingInterval", &C::PollingInterval),
      field<C>("WalkingInterval", &C::WalkingInterval),
      field<C>("VerboseFields", &C::VerboseFields),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("StripTerminalEscapeSequences", &C::StripTerminalEscapeSequences),
      field<C>("StripTerminalEscapeSequencesRegex", &C::StripTerminalEscapeSequencesRegex),
      field<C>("JoinPartialEvents", &C::JoinPartialEvents),
      field<C>("SamplingPercent", &C::SamplingPercent),
      field<C>("SamplingKey", &C::SamplingKey),
      field<C>("Output", &C::Output),
      field<C>("ThruputPerSecond", &C::ThruputPerSecond),
      field<C>("TooOldEvents", &C::TooOldEvents),
      field<C>("TooNewEvents", &C::TooNewEvents),
      field<C>("RepeatEnabled", &C::RepeatEnabled),
      field<C>("RepeatMaxSpan", &C::RepeatMaxSpan),
      field<C>("RepeatOffsets", &C::RepeatOffsets),
      field<C>("RepeatMaxKeys", &C::RepeatMaxKeys),
      field<C>("RepeatMaxCount", &C::RepeatMaxCount),
      field<C>("RepeatMaxBytes", &C::RepeatMaxBytes),
      field<C>("FoldEnabled", &C::FoldEnabled),
      field<C>("FoldMaxPerMinute", &C::FoldMaxPerMinute),
      field<C>("FoldKeep", &C::FoldKeep),
      field<C>("FoldMaxBytes", &C::FoldMaxBytes),
      field<C>("PatternsEnabled", &C::PatternsEnabled),
      field<C>("PatternsInterval", &C::PatternsInterval),
      field<C>("PatternsTop", &C::PatternsTop),
      field<C>("PatternsMaxBytes", &C::PatternsMaxBytes),
      field<C>("PatternsType", &C::PatternsType),
      field<C>("MaxFilesPerContainer", &C::MaxFilesPerContainer),
      field<C>("RetainedLogsMinFreeSpacePercent", &C::RetainedLogsMinFreeSpacePercent),
      field<C>("ReadCompressed", &C::ReadCompressed),
      field<C>("CompressedInflateBudget", &C::CompressedInflateBudget),
  };
  return fields;
}

// The event pattern is spread over four entries here, EventPatternRegex and its MaxInterval,
// MaxWait and MaxSize limits. The files and journald tables have one EventPattern entry instead,
// so these lines cannot be copied between the tables unchanged.
template <>
const std::vector<JSONField<InputApplicationLogsConfig>>& JSONFields<InputApplicationLogsConfig>() {
  using C = InputApplicationLogsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Root", &C::Root),
      field<C>("SyncInterval", &C::SyncInterval),
      field<C>("Glob", &C::Glob),
      field<C>("PollingInterval", &C::PollingInterval),
      field<C>("WalkingInterval", &C::WalkingInterval),
      field<C>("VerboseFields", &C::VerboseFields),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("EventPatternRegex", &C::EventPatternRegex),
      field<C>("EventPatternMaxInterval", &C::EventPatternMaxInterval),
      field<C>("EventPatternMaxWait", &C::EventPatternMaxWait),
      field<C>("EventPatternMaxSize", &C::EventPatternMaxSize),
      field<C>("SamplingPercent", &C::SamplingPercent),
      field<C>("SamplingKey", &C::SamplingKey),
      field<C>("Output", &C::Output),
      field<C>("ThruputPerSecond", &C::ThruputPerSecond),
      field<C>("TooOldEvents", &C::TooOldEvents),
      field<C>("TooNewEvents", &C::TooNewEvents),
      field<C>("RepeatEnabled", &C::RepeatEnabled),
      field<C>("RepeatMaxSpan", &C::RepeatMaxSpan),
      field<C>("RepeatOffsets", &C::RepeatOffsets),
      field<C>("RepeatMaxKeys", &C::RepeatMaxKeys),
      field<C>("RepeatMaxCount", &C::RepeatMaxCount),
      field<C>("RepeatMaxBytes", &C::RepeatMaxBytes),
      field<C>("FoldEnabled", &C::FoldEnabled),
      field<C>("FoldMaxPerMinute", &C::FoldMaxPerMinute),
      field<C>("FoldKeep", &C::FoldKeep),
      field<C>("FoldMaxBytes", &C::FoldMaxBytes),
      field<C>("PatternsEnabled", &C::PatternsEnabled),
      field<C>("PatternsInterval", &C::PatternsInterval),
      field<C>("PatternsTop", &C::PatternsTop),
      field<C>("PatternsMaxBytes", &C::PatternsMaxBytes),
      field<C>("PatternsType", &C::PatternsType),
      field<C>("MaxHoldAfterClose", &C::MaxHoldAfterClose),
      field<C>("IgnoreCSIMountFolderForDiscovery", &C::IgnoreCSIMountFolderForDiscovery),
      field<C>("FollowSymlinks", &C::FollowSymlinks),
  };
  return fields;
}

// Singular and plural names are different members: Whitelist beside Whitelists, Blacklist beside
// Blacklists, ThruputExempt beside ThruputExempts. Both halves of a pair are listed. Take care
// with the pointers: field accepts a member of any type that writeValue can handle, so a singular
// key with the plural member would still compile and put the wrong value under a plausible name.
template <>
const std::vector<JSONField<InputFilesConfig>>& JSONFields<InputFilesConfig>() {
  using C = InputFilesConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Path", &C::Path),
      field<C>("Glob", &C::Glob),
      field<C>("Match", &C::Match),
      field<C>("Exclude", &C::Exclude),
      field<C>("Recursive", &C::Recursive),
      field<C>("PollingInterval", &C::PollingInterval),
      field<C>("WalkingInterval", &C::WalkingInterval),
      field<C>("VerboseFields", &C::VerboseFields),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Extraction", &C::Extraction),
      field<C>("ExtractionMessageField", &C::ExtractionMessageField),
      field<C>("ExtractionWriterFields", &C::ExtractionWriterFields),
      field<C>("TimestampField", &C::TimestampField),
      field<C>("TimestampFormat", &C::TimestampFormat),
      field<C>("TimestampSetMonth", &C::TimestampSetMonth),
      field<C>("TimestampSetDay", &C::TimestampSetDay),
      field<C>("TimestampLocation", &C::TimestampLocation),
      field<C>("Output", &C::Output),
      field<C>("SamplingPercent", &C::SamplingPercent),
      field<C>("SamplingKey", &C::SamplingKey),
      field<C>("EventPattern", &C::EventPattern),
      field<C>("ThruputPerSecond", &C::ThruputPerSecond),
      field<C>("TooOldEvents", &C::TooOldEvents),
      field<C>("TooNewEvents", &C::TooNewEvents),
      field<C>("RepeatEnabled", &C::RepeatEnabled),
      field<C>("RepeatMaxSpan", &C::RepeatMaxSpan),
      field<C>("RepeatOffsets", &C::RepeatOffsets),
      field<C>("RepeatMaxKeys", &C::RepeatMaxKeys),
      field<C>("RepeatMaxCount", &C::RepeatMaxCount),
      field<C>("RepeatMaxBytes", &C::RepeatMaxBytes),
      field<C>("FoldEnabled", &C::FoldEnabled),
      field<C>("FoldMaxPerMinute", &C::FoldMaxPerMinute),
      field<C>("FoldKeep", &C::FoldKeep),
      field<C>("FoldMaxBytes", &C::FoldMaxBytes),
      field<C>("PatternsEnabled", &C::PatternsEnabled),
      field<C>("PatternsInterval", &C::PatternsInterval),
      field<C>("PatternsTop", &C::PatternsTop),
      field<C>("PatternsMaxBytes", &C::PatternsMaxBytes),
      field<C>("PatternsType", &C::PatternsType),
      field<C>("Whitelist", &C::Whitelist),
      field<C>("Blacklist", &C::Blacklist),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
      field<C>("ThruputExempt", &C::ThruputExempt),
      field<C>("ThruputExempts", &C::ThruputExempts),
      field<C>("NodeSelector", &C::NodeSelector),
  };
  return fields;
}

// EventPattern comes after PatternsType here, while the files table has it before
// ThruputPerSecond. Each position follows the declaration of its own record, so the two tables
// should not be lined up with each other.
template <>
const std::vector<JSONField<InputJournaldConfig>>& JSONFields<InputJournaldConfig>() {
  using C = InputJournaldConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Path", &C::Path),
      field<C>("Paths", &C::Paths),
      field<C>("PollingInterval", &C::PollingInterval),
      field<C>("StartFromRel", &C::StartFromRel),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("SamplingPercent", &C::SamplingPercent),
      field<C>("SamplingKey", &C::SamplingKey),
      field<C>("ReopenInterval", &C::ReopenInterval),
      field<C>("ThruputPerSecond", &C::ThruputPerSecond),
      field<C>("TooOldEvents", &C::TooOldEvents),
      field<C>("TooNewEvents", &C::TooNewEvents),
      field<C>("RepeatEnabled", &C::RepeatEnabled),
      field<C>("RepeatMaxSpan", &C::RepeatMaxSpan),
      field<C>("RepeatOffsets", &C::RepeatOffsets),
      field<C>("RepeatMaxKeys", &C::RepeatMaxKeys),
      field<C>("RepeatMaxCount", &C::RepeatMaxCount),
      field<C>("RepeatMaxBytes", &C::RepeatMaxBytes),
      field<C>("FoldEnabled", &C::FoldEnabled),
      field<C>("FoldMaxPerMinute", &C::FoldMaxPerMinute),
      field<C>("FoldKeep", &C::FoldKeep),
      field<C>("FoldMaxBytes", &C::FoldMaxBytes),
      field<C>("PatternsEnabled", &C::PatternsEnabled),
      field<C>("PatternsInterval", &C::PatternsInterval),
      field<C>("PatternsTop", &C::PatternsTop),
      field<C>("PatternsMaxBytes", &C::PatternsMaxBytes),
      field<C>("PatternsType", &C::PatternsType),
      field<C>("EventPattern", &C::EventPattern),
      field<C>("Whitelist", &C::Whitelist),
      field<C>("Blacklist", &C::Blacklist),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
      field<C>("ThruputExempt", &C::ThruputExempt),
      field<C>("ThruputExempts", &C::ThruputExempts),
      field<C>("SpawnExternalProcess", &C::SpawnExternalProcess),
  };
  return fields;
}

// The three Disabled entries are optional booleans and can be true, false or null. The output
// shows the record as it is at the time of the call: with disabled = true alone, DisabledHost and
// DisabledCgroup are null before finalizing and true after it, once the obsolete key has been
// copied.
template <>
const std::vector<JSONField<InputSystemConfig>>& JSONFields<InputSystemConfig>() {
  using C = InputSystemConfig;
  // Where a member has host and cgroup variants, they follow it directly, and all three are
  // written even if their values agree. For index = ops with index.cgroup = pods, a finalized
  // record gives ops for IndexHost and pods for IndexCgroup.
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("DisabledHost", &C::DisabledHost),
      field<C>("DisabledCgroup", &C::DisabledCgroup),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("PathCgroups", &C::PathCgroups),
      field<C>("PathProc", &C::PathProc),
      field<C>("Type", &C::Type),
      field<C>("TypeHost", &C::TypeHost),
      field<C>("TypeCgroup", &C::TypeCgroup),
      field<C>("Index", &C::Index),
      field<C>("IndexHost", &C::IndexHost),
      field<C>("IndexCgroup", &C::IndexCgroup),
      field<C>("Source", &C::Source),
      field<C>("SourceHost", &C::SourceHost),
      field<C>("SourceCgroup", &C::SourceCgroup),
      field<C>("Output", &C::Output),
      field<C>("OutputHost", &C::OutputHost),
      field<C>("OutputCgroup", &C::OutputCgroup),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsIndexHost", &C::MetricsIndexHost),
      field<C>("MetricsIndexCgroup", &C::MetricsIndexCgroup),
      field<C>("MetricsOutput", &C::MetricsOutput),
      field<C>("MetricsOutputHost", &C::MetricsOutputHost),
      field<C>("MetricsOutputCgroup", &C::MetricsOutputCgroup),
  };
  return fields;
}

// Disabled is a plain bool in this record, so it is true or false and not null as in the system
// table. Type, MetricsIndex and MetricsOutput stand alone, although Index, Source and Output have
// host and cgroup variants.
template <>
const std::vector<JSONField<InputProcConfig>>& JSONFields<InputProcConfig>() {
  using C = InputProcConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("PathProc", &C::PathProc),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("IndexHost", &C::IndexHost),
      field<C>("IndexCgroup", &C::IndexCgroup),
      field<C>("IncludeSystemThreads", &C::IncludeSystemThreads),
      field<C>("SystemdUnit", &C::SystemdUnit),
      field<C>("Source", &C::Source),
      field<C>("SourceHost", &C::SourceHost),
      field<C>("SourceCgroup", &C::SourceCgroup),
      field<C>("Output", &C::Output),
      field<C>("OutputHost", &C::OutputHost),
      field<C>("OutputCgroup", &C::OutputCgroup),
      field<C>("HideArgs", &C::HideArgs),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// MetricsIndex and MetricsOutput have host and cgroup variants here, as in the system table and
// unlike the process table. Type and IndexType have none.
template <>
const std::vector<JSONField<InputNetworkConfig>>& JSONFields<InputNetworkConfig>() {
  using C = InputNetworkConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("PathProc", &C::PathProc),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("IndexHost", &C::IndexHost),
      field<C>("IndexCgroup", &C::IndexCgroup),
      field<C>("Source", &C::Source),
      field<C>("SourceHost", &C::SourceHost),
      field<C>("SourceCgroup", &C::SourceCgroup),
      field<C>("Output", &C::Output),
      field<C>("OutputHost", &C::OutputHost),
      field<C>("OutputCgroup", &C::OutputCgroup),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsIndexHost", &C::MetricsIndexHost),
      field<C>("MetricsIndexCgroup", &C::MetricsIndexCgroup),
      field<C>("MetricsOutput", &C::MetricsOutput),
      field<C>("MetricsOutputHost", &C::MetricsOutputHost),
      field<C>("MetricsOutputCgroup", &C::MetricsOutputCgroup),
  };
  return fields;
}

// There are no IndexType or metrics entries, because the record declares no such members; an entry
// for one would not compile. Group and DisableLookup take their place at the end.
template <>
const std::vector<JSONField<InputSocketTableConfig>>& JSONFields<InputSocketTableConfig>() {
  using C = InputSocketTableConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("PathProc", &C::PathProc),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("IndexHost", &C::IndexHost),
      field<C>("IndexCgroup", &C::IndexCgroup),
      field<C>("Source", &C::Source),
      field<C>("SourceHost", &C::SourceHost),
      field<C>("SourceCgroup", &C::SourceCgroup),
      field<C>("Output", &C::Output),
      field<C>("OutputHost", &C::OutputHost),
      field<C>("OutputCgroup", &C::OutputCgroup),
      field<C>("Group", &C::Group),
      field<C>("DisableLookup", &C::DisableLookup),
  };
  return fields;
}

// Include and Exclude are expressions and appear as their source text, or as null if unset. Mounts
// is a plain string by type, but a finalized record holds auto or root in it: AUTO in the
// configuration is written as auto, and an empty value as root.
template <>
const std::vector<JSONField<InputMountConfig>>& JSONFields<InputMountConfig>() {
  using C = InputMountConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("Mounts", &C::Mounts),
      field<C>("Include", &C::Include),
      field<C>("Exclude", &C::Exclude),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// The same entries as in the mount table, without Mounts, Include and Exclude. A StatsInterval of
// 10 s appears as 10000000000.
template <>
const std::vector<JSONField<InputDiskStatsConfig>>& JSONFields<InputDiskStatsConfig>() {
  using C = InputDiskStatsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// Interval and Timeout start at zero and have no unset state, so a 0 in the output does not tell
// whether the key was given. The record has no Source member, which is why that otherwise common
// entry is absent.
template <>
const std::vector<JSONField<InputSystemdUnitsConfig>>& JSONFields<InputSystemdUnitsConfig>() {
  using C = InputSystemdUnitsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Interval", &C::Interval),
      field<C>("Systemctl", &C::Systemctl),
      field<C>("Timeout", &C::Timeout),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Output", &C::Output),
  };
  return fields;
}

// The four strings are written even when empty, as empty strings, because std::string has no unset
// state. Together with the plain bool this means that null does not occur in this record.
template <>
const std::vector<JSONField<InputDockerConfig>>& JSONFields<InputDockerConfig>() {
  using C = InputDockerConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
  };
  return fields;
}

// Used once for each named section, with writeSections supplying the name as key. ListPath is a
// map, so listPath.services = /services becomes the key services in a nested object. In a
// finalized, enabled section an interval of 0 has been replaced by 5 minutes, which is written as
// 300000000000.
template <>
const std::vector<JSONField<InputDockerAPIConfig>>& JSONFields<InputDockerAPIConfig>() {
  using C = InputDockerAPIConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("Path", &C::Path),
      field<C>("ListPath", &C::ListPath),
      field<C>("InspectPath", &C::InspectPath),
      field<C>("Query", &C::Query),
      field<C>("Interval", &C::Interval),
      field<C>("APIVersion", &C::APIVersion),
      field<C>("SwarmRole", &C::SwarmRole),
      field<C>("SwarmTasks", &C::SwarmTasks),
  };
  return fields;
}

// The two switches at the end behave differently when they are not configured:
// ExcludeManagedFields is a plain bool and gives false, while ReduceDuplicateEvents is optional
// and gives null.
template <>
const std::vector<JSONField<InputKubernetesEventsConfig>>& JSONFields<InputKubernetesEventsConfig>() {
  using C = InputKubernetesEventsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("ExcludeManagedFields", &C::ExcludeManagedFields),
      field<C>("ReduceDuplicateEvents", &C::ReduceDuplicateEvents),
  };
  return fields;
}

// Whitelists and Blacklists map a field name to an expression. They are written as nested objects
// of patterns, sorted by field name whatever the order in the configuration file. ModifyValues has
// the same shape with strings as values.
template <>
const std::vector<JSONField<InputKubernetesWatchConfig>>& JSONFields<InputKubernetesWatchConfig>() {
  using C = InputKubernetesWatchConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("Refresh", &C::Refresh),
      field<C>("APIVersion", &C::APIVersion),
      field<C>("Kind", &C::Kind),
      field<C>("Namespace", &C::Namespace),
      field<C>("ExcludeManagedFields", &C::ExcludeManagedFields),
      field<C>("ModifyValues", &C::ModifyValues),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
  };
  return fields;
}

// Endpoint and PodSelector are strings, while Endpoints and PodSelectors are maps filled from keys
// that start with endpoint. and podSelector.; the plural forms are therefore nested objects. Port
// starts at 0, so a 0 by itself does not show whether a port was configured. PortDeclared is a
// separate member and is written as it stands.
template <>
const std::vector<JSONField<PrometheusConfig>>& JSONFields<PrometheusConfig>() {
  using C = PrometheusConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Host", &C::Host),
      field<C>("Source", &C::Source),
      field<C>("Interval", &C::Interval),
      field<C>("Timeout", &C::Timeout),
      field<C>("Endpoint", &C::Endpoint),
      field<C>("Endpoints", &C::Endpoints),
      field<C>("EndpointSlice", &C::EndpointSlice),
      field<C>("Service", &C::Service),
      field<C>("PodSelector", &C::PodSelector),
      field<C>("PodSelectors", &C::PodSelectors),
      field<C>("PodNamespace", &C::PodNamespace),
      field<C>("NodeSelector", &C::NodeSelector),
      field<C>("Port", &C::Port),
      field<C>("PortName", &C::PortName),
      field<C>("PortDeclared", &C::PortDeclared),
      field<C>("Scheme", &C::Scheme),
      field<C>("Path", &C::Path),
      field<C>("TokenPath", &C::TokenPath),
      field<C>("CertPath", &C::CertPath),
      field<C>("CAName", &C::CAName),
      field<C>("ClientCertPath", &C::ClientCertPath),
      field<C>("ClientKeyPath", &C::ClientKeyPath),
      field<C>("Insecure", &C::Insecure),
      field<C>("IncludeHelp", &C::IncludeHelp),
      field<C>("Output", &C::Output),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
      field<C>("SkipZeroCounters", &C::SkipZeroCounters),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// IncludeHelp comes before Timeout here, whereas PrometheusConfig has Timeout right after
// Interval; each table follows its own record. Authorization is a plain map and not a family of
// sections, so with no authorization. keys it is an empty object and not null.
template <>
const std::vector<JSONField<PrometheusAutoConfig>>& JSONFields<PrometheusAutoConfig>() {
  using C = PrometheusAutoConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Interval", &C::Interval),
      field<C>("IncludeHelp", &C::IncludeHelp),
      field<C>("Timeout", &C::Timeout),
      field<C>("Output", &C::Output),
      field<C>("Authorization", &C::Authorization),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// All of these names also occur in the PrometheusConfig table, but the pointers have to belong to
// this record. C is this type here, so a line copied from there for a member that is not declared
// in this one, such as Port, fails to compile.
template <>
const std::vector<JSONField<QuorvandMetricsConfig>>& JSONFields<QuorvandMetricsConfig>() {
  using C = QuorvandMetricsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Host", &C::Host),
      field<C>("Source", &C::Source),
      field<C>("Interval", &C::Interval),
      field<C>("Output", &C::Output),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// Source stands before Index here, the reverse of the input tables above. This is the order of the
// record's declaration, so it should not be evened out.
template <>
const std::vector<JSONField<InputScriptConfig>>& JSONFields<InputScriptConfig>() {
  using C = InputScriptConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Command", &C::Command),
      field<C>("Args", &C::Args),
      field<C>("Env", &C::Env),
      field<C>("Interval", &C::Interval),
      field<C>("StartDelay", &C::StartDelay),
      field<C>("Timeout", &C::Timeout),
      field<C>("Format", &C::Format),
      field<C>("EventPattern", &C::EventPattern),
      field<C>("User", &C::User),
      field<C>("Root", &C::Root),
      field<C>("WorkingDirectory", &C::WorkingDirectory),
      field<C>("MaxOutputSize", &C::MaxOutputSize),
      field<C>("Type", &C::Type),
      field<C>("Source", &C::Source),
      field<C>("Index", &C::Index),
      field<C>("Output", &C::Output),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
      field<C>("IncludeHelp", &C::IncludeHelp),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// A reader of the JSON has to know the member types to interpret the limits: writeValue gives a
// duration in nanoseconds and a size in bytes, and neither the value nor the key states the unit.
template <>
const std::vector<JSONField<PipeJoinConfig>>& JSONFields<PipeJoinConfig>() {
  using C = PipeJoinConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("MaxInterval", &C::MaxInterval),
      field<C>("MaxWait", &C::MaxWait),
      field<C>("MaxSize", &C::MaxSize),
      field<C>("GapBased", &C::GapBased),
      field<C>("PatternRegex", &C::PatternRegex),
  };
  return fields;
}

// The three keys are the same as in the PipeThruputExemptConfig table. Each record still needs its
// own, because a JSONField is tied to one record type and its member pointers to the class that
// declares the members.
template <>
const std::vector<JSONField<PipeJoinPatternConfig>>& JSONFields<PipeJoinPatternConfig>() {
  using C = PipeJoinPatternConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("MatchRegex", &C::MatchRegex),
      field<C>("PatternRegex", &C::PatternRegex),
  };
  return fields;
}

// JSON requires backslashes in strings to be escaped, so a pattern containing \d is written as
// \\d. Someone copying a pattern from the output back into a configuration file has to decode the
// string first.
template <>
const std::vector<JSONField<PipeReplaceConfig>>& JSONFields<PipeReplaceConfig>() {
  using C = PipeReplaceConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("PatternRegex", &C::PatternRegex),
      field<C>("Replace", &C::Replace),
  };
  return fields;
}

// The entry is called Match here, while the join pattern and exemption tables have MatchRegex.
// Both spellings repeat the member's own name, so neither key should be changed to agree with the
// other.
template <>
const std::vector<JSONField<PipeHashConfig>>& JSONFields<PipeHashConfig>() {
  using C = PipeHashConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Match", &C::Match),
      field<C>("Function", &C::Function),
      field<C>("Field", &C::Field),
  };
  return fields;
}

// PatternRegex and MatchRegex are separate members with the same kind of name, so exchanging their
// pointers would still compile if their types agree. The key and the pointer on each line have to
// be read together.
template <>
const std::vector<JSONField<PipeThruputExemptConfig>>& JSONFields<PipeThruputExemptConfig>() {
  using C = PipeThruputExemptConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("MatchRegex", &C::MatchRegex),
      field<C>("PatternRegex", &C::PatternRegex),
  };
  return fields;
}

// The general table has a Fields entry too. C is defined anew in each function, so &C::Fields is
// the same text in both places but names a different member.
template <>
const std::vector<JSONField<PipeEventCountConfig>>& JSONFields<PipeEventCountConfig>() {
  using C = PipeEventCountConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Labels", &C::Labels),
      field<C>("Fields", &C::Fields),
      field<C>("MaxSeries", &C::MaxSeries),
  };
  return fields;
}

// HardwareClass is the one entry, written inside its own object. A further key has to be added
// here and in the INI schema at the same position.
template <>
const std::vector<JSONField<GeneralMacOSConfig>>& JSONFields<GeneralMacOSConfig>() {
  using C = GeneralMacOSConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("HardwareClass", &C::HardwareClass),
  };
  return fields;
}

// StatsInterval comes after the metrics entries, while the system, mount and disk tables have it
// near the start. The processes and status tables below open with the same nine entries, from
// Disabled to StatsInterval, and what is particular to each input follows after them.
template <>
const std::vector<JSONField<InputMacOSStatsConfig>>& JSONFields<InputMacOSStatsConfig>() {
  using C = InputMacOSStatsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("CPU", &C::CPU),
      field<C>("CPUPerCore", &C::CPUPerCore),
      field<C>("GPU", &C::GPU),
      field<C>("Power", &C::Power),
      field<C>("PowerPowermetrics", &C::PowerPowermetrics),
      field<C>("Thermals", &C::Thermals),
      field<C>("Disks", &C::Disks),
      field<C>("Filesystems", &C::Filesystems),
      field<C>("FilesystemsExclude", &C::FilesystemsExclude),
      field<C>("FilesystemsRemote", &C::FilesystemsRemote),
      field<C>("Network", &C::Network),
      field<C>("NetworkVirtual", &C::NetworkVirtual),
      field<C>("NetworkTunnels", &C::NetworkTunnels),
      field<C>("NetworkExclude", &C::NetworkExclude),
  };
  return fields;
}

// BusyCores, BusyProcesses and BusyEvery share a prefix with Busy but stay flat keys beside it.
// The tables do not build nested objects from common prefixes; nesting arises from maps and from
// members that are records.
template <>
const std::vector<JSONField<InputMacOSProcessesConfig>>& JSONFields<InputMacOSProcessesConfig>() {
  using C = InputMacOSProcessesConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("Top", &C::Top),
      field<C>("Include", &C::Include),
      field<C>("VMs", &C::VMs),
      field<C>("Busy", &C::Busy),
      field<C>("BusyCores", &C::BusyCores),
      field<C>("BusyProcesses", &C::BusyProcesses),
      field<C>("BusyEvery", &C::BusyEvery),
  };
  return fields;
}

// The interval entries do not follow a strict pairing. Posture and Updates are each followed by an
// interval of their own, Battery, PowerState and Users have none, and InventoryInterval has no
// Inventory entry before it. New entries should be taken from the record's declaration and not
// completed by analogy.
template <>
const std::vector<JSONField<InputMacOSStatusConfig>>& JSONFields<InputMacOSStatusConfig>() {
  using C = InputMacOSStatusConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
      field<C>("StatsInterval", &C::StatsInterval),
      field<C>("Posture", &C::Posture),
      field<C>("PostureInterval", &C::PostureInterval),
      field<C>("Updates", &C::Updates),
      field<C>("UpdatesInterval", &C::UpdatesInterval),
      field<C>("Battery", &C::Battery),
      field<C>("PowerState", &C::PowerState),
      field<C>("Users", &C::Users),
      field<C>("Launchd", &C::Launchd),
      field<C>("LaunchdInclude", &C::LaunchdInclude),
      field<C>("LaunchdExclude", &C::LaunchdExclude),
      field<C>("Xcode", &C::Xcode),
      field<C>("XcodeInterval", &C::XcodeInterval),
      field<C>("XcodeMaxFiles", &C::XcodeMaxFiles),
      field<C>("Interfaces", &C::Interfaces),
      field<C>("Accounts", &C::Accounts),
      field<C>("AccountsInterval", &C::AccountsInterval),
      field<C>("InventoryInterval", &C::InventoryInterval),
      field<C>("Compliance", &C::Compliance),
      field<C>("ComplianceInterval", &C::ComplianceInterval),
      field<C>("LaunchItems", &C::LaunchItems),
      field<C>("LaunchItemsInterval", &C::LaunchItemsInterval),
      field<C>("BackgroundItems", &C::BackgroundItems),
      field<C>("BackgroundItemsInterval", &C::BackgroundItemsInterval),
      field<C>("StartDelay", &C::StartDelay),
  };
  return fields;
}

// TypeLaunchd is a second type key and stands last, not next to Type in the way TypeHost does in
// the system table. Its place follows the declaration.
template <>
const std::vector<JSONField<InputMacOSEventsConfig>>& JSONFields<InputMacOSEventsConfig>() {
  using C = InputMacOSEventsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("TypeLaunchd", &C::TypeLaunchd),
  };
  return fields;
}

// There are no metrics entries here, and none in the events, connections, apps and logs tables
// either. Among the macOS tables they occur in statistics, processes, status and log counts.
template <>
const std::vector<JSONField<InputMacOSCrashReportsConfig>>& JSONFields<InputMacOSCrashReportsConfig>() {
  using C = InputMacOSCrashReportsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("ScanInterval", &C::ScanInterval),
      field<C>("UserDirectories", &C::UserDirectories),
      field<C>("MaxFileSize", &C::MaxFileSize),
      field<C>("StartFromRel", &C::StartFromRel),
  };
  return fields;
}

// Four intervals are written under four separate keys. Equal numbers in the output do not show
// whether one was configured or took over the value of another.
template <>
const std::vector<JSONField<InputMacOSConnectionsConfig>>& JSONFields<InputMacOSConnectionsConfig>() {
  using C = InputMacOSConnectionsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("Interval", &C::Interval),
      field<C>("IdleInterval", &C::IdleInterval),
      field<C>("ListenersInterval", &C::ListenersInterval),
      field<C>("Loopback", &C::Loopback),
      field<C>("MaxGroups", &C::MaxGroups),
      field<C>("Traffic", &C::Traffic),
      field<C>("TrafficInterval", &C::TrafficInterval),
  };
  return fields;
}

// StartDelay and UserDirectories recur in other macOS tables at other positions: StartDelay closes
// the status table but is the last entry but one here. Matching names do not imply a matching
// order.
template <>
const std::vector<JSONField<InputMacOSAppsConfig>>& JSONFields<InputMacOSAppsConfig>() {
  using C = InputMacOSAppsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("Interval", &C::Interval),
      field<C>("SnapshotInterval", &C::SnapshotInterval),
      field<C>("StartDelay", &C::StartDelay),
      field<C>("UserDirectories", &C::UserDirectories),
  };
  return fields;
}

// The six NoiseSampler entries are flat keys of this object. PackRateLimit belongs to this record,
// but the packs themselves are not nested in it; they are written at the root under
// InputMacOSLogPacks.
template <>
const std::vector<JSONField<InputMacOSLogsConfig>>& JSONFields<InputMacOSLogsConfig>() {
  using C = InputMacOSLogsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("TypeSamples", &C::TypeSamples),
      field<C>("RateLimit", &C::RateLimit),
      field<C>("PackRateLimit", &C::PackRateLimit),
      field<C>("CountsOnly", &C::CountsOnly),
      field<C>("CatchUp", &C::CatchUp),
      field<C>("NoiseSampler", &C::NoiseSampler),
      field<C>("NoiseSamplerEvery", &C::NoiseSamplerEvery),
      field<C>("NoiseSamplerWindow", &C::NoiseSamplerWindow),
      field<C>("NoiseSamplerTop", &C::NoiseSamplerTop),
      field<C>("NoiseSamplerSamples", &C::NoiseSamplerSamples),
      field<C>("NoiseSamplerStartDelay", &C::NoiseSamplerStartDelay),
  };
  return fields;
}

// A pack has no Type, Index, Source or Output entry of its own, unlike the macOS input tables
// around it. Its record consists of the switch, two names and the two lists.
template <>
const std::vector<JSONField<InputMacOSLogPackConfig>>& JSONFields<InputMacOSLogPackConfig>() {
  using C = InputMacOSLogPackConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Subsystem", &C::Subsystem),
      field<C>("Process", &C::Process),
      field<C>("Whitelists", &C::Whitelists),
      field<C>("Blacklists", &C::Blacklists),
  };
  return fields;
}

// The same eight entries that open the macOS statistics table, but without a StatsInterval or
// anything after it, since this record declares no interval.
template <>
const std::vector<JSONField<InputMacOSLogCountsConfig>>& JSONFields<InputMacOSLogCountsConfig>() {
  using C = InputMacOSLogCountsConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Disabled", &C::Disabled),
      field<C>("Type", &C::Type),
      field<C>("Index", &C::Index),
      field<C>("Source", &C::Source),
      field<C>("Output", &C::Output),
      field<C>("IndexType", &C::IndexType),
      field<C>("MetricsIndex", &C::MetricsIndex),
      field<C>("MetricsOutput", &C::MetricsOutput),
  };
  return fields;
}

// Related keys are not always neighbours: the proxy and engine entries stand between BatchSize and
// RawBatchSize, and Timeout comes after the acknowledgement entries. The limits for connections
// close the table. As elsewhere the declaration decides, so a new key goes where the record
// declares it and not beside the keys it resembles.
template <>
const std::vector<JSONField<OutputSplunkConfig>>& JSONFields<OutputSplunkConfig>() {
  using C = OutputSplunkConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("URL", &C::URL),
      field<C>("URLs", &C::URLs),
      field<C>("URLSelection", &C::URLSelection),
      field<C>("Token", &C::Token),
      field<C>("Insecure", &C::Insecure),
      field<C>("MinTLSVersion", &C::MinTLSVersion),
      field<C>("MaxTLSVersion", &C::MaxTLSVersion),
      field<C>("TLSCipherSuites", &C::TLSCipherSuites),
      field<C>("TLSCurvePreferences", &C::TLSCurvePreferences),
      field<C>("CAPath", &C::CAPath),
      field<C>("CAName", &C::CAName),
      field<C>("ClientCertPath", &C::ClientCertPath),
      field<C>("ClientKeyPath", &C::ClientKeyPath),
      field<C>("Frequency", &C::Frequency),
      field<C>("Events", &C::Events),
      field<C>("BatchSize", &C::BatchSize),
      field<C>("ProxyURL", &C::ProxyURL),
      field<C>("ProxyBasicAuth", &C::ProxyBasicAuth),
      field<C>("HTTPEngine", &C::HTTPEngine),
      field<C>("RawBatchSize", &C::RawBatchSize),
      field<C>("AckURL", &C::AckURL),
      field<C>("AckURLs", &C::AckURLs),
      field<C>("AckEnabled", &C::AckEnabled),
      field<C>("AckTimeout", &C::AckTimeout),
      field<C>("Timeout", &C::Timeout),
      field<C>("DedicatedClientPerIndex", &C::DedicatedClientPerIndex),
      field<C>("IncorrectIndexBehavior", &C::IncorrectIndexBehavior),
      field<C>("CompressionLevel", &C::CompressionLevel),
      field<C>("Threads", &C::Threads),
      field<C>("ThreadsAlgorithm", &C::ThreadsAlgorithm),
      field<C>("AccurateEstimate", &C::AccurateEstimate),
      field<C>("ExcludeFields", &C::ExcludeFields),
      field<C>("DuplicateFieldsWithUnderscore", &C::DuplicateFieldsWithUnderscore),
      field<C>("RequireExplicitIndex", &C::RequireExplicitIndex),
      field<C>("DefaultMetricsIndex", &C::DefaultMetricsIndex),
      field<C>("MaximumMessageLength", &C::MaximumMessageLength),
      field<C>("IncludeEventID", &C::IncludeEventID),
      field<C>("QueueSize", &C::QueueSize),
      field<C>("TimestampPrecision", &C::TimestampPrecision),
      field<C>("MaxIdleConns", &C::MaxIdleConns),
      field<C>("MaxIdleConnsPerHost", &C::MaxIdleConnsPerHost),
      field<C>("IdleConnTimeout", &C::IdleConnTimeout),
      field<C>("MaxConnsPerHost", &C::MaxConnsPerHost),
  };
  return fields;
}

// Many names are shared with the Splunk table, but the order is not: HTTPEngine and RawBatchSize
// close this table, while there they stand in the middle. Host, Hosts and HostSelection correspond
// to URL, URLs and URLSelection, so entries cannot be carried over without changing their names.
template <>
const std::vector<JSONField<OutputElasticSearchConfig>>& JSONFields<OutputElasticSearchConfig>() {
  using C = OutputElasticSearchConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Host", &C::Host),
      field<C>("Hosts", &C::Hosts),
      field<C>("HostSelection", &C::HostSelection),
      field<C>("AuthorizationBasicUsername", &C::AuthorizationBasicUsername),
      field<C>("AuthorizationBasicPassword", &C::AuthorizationBasicPassword),
      field<C>("Headers", &C::Headers),
      field<C>("Insecure", &C::Insecure),
      field<C>("CAPath", &C::CAPath),
      field<C>("CAName", &C::CAName),
      field<C>("ClientCertPath", &C::ClientCertPath),
      field<C>("ClientKeyPath", &C::ClientKeyPath),
      field<C>("Frequency", &C::Frequency),
      field<C>("Events", &C::Events),
      field<C>("BatchSize", &C::BatchSize),
      field<C>("ProxyURL", &C::ProxyURL),
      field<C>("ProxyBasicAuth", &C::ProxyBasicAuth),
      field<C>("Timeout", &C::Timeout),
      field<C>("CompressionLevel", &C::CompressionLevel),
      field<C>("Threads", &C::Threads),
      field<C>("ThreadsAlgorithm", &C::ThreadsAlgorithm),
      field<C>("DataStream", &C::DataStream),
      field<C>("DataStreamFailedEvents", &C::DataStreamFailedEvents),
      field<C>("Put", &C::Put),
      field<C>("QueueSize", &C::QueueSize),
      field<C>("HTTPEngine", &C::HTTPEngine),
      field<C>("RawBatchSize", &C::RawBatchSize),
  };
  return fields;
}

// Written under OutputSyslog. The root table has no plural entry for this output, while Splunk and
// Elasticsearch have both a single entry and a plural one.
template <>
const std::vector<JSONField<OutputSyslogConfig>>& JSONFields<OutputSyslogConfig>() {
  using C = OutputSyslogConfig;
  static const std::vector<JSONField<C>> fields{
      field<C>("Network", &C::Network),
      field<C>("Address", &C::Address),
  };
  return fields;
}

// The table the walk starts from. An entry that points to a section gives null if the section is
// absent, and a family of sections goes through the second field overload and gives null if it is
// empty. No entry is skipped, so the top-level object has the same keys for every configuration.
template <>
const std::vector<JSONField<Configuration>>& JSONFields<Configuration>() {
  using C = Configuration;
  // The order is that of the record's declaration and not one of subject: InputJournald comes well
  // after the other log inputs, and GeneralMacOS stands among the inputs instead of beside
  // General. An entry can move only together with the member in the record and its place in the
  // INI schema.
  static const std::vector<JSONField<C>> fields{
      field<C>("General", &C::General),
      field<C>("GeneralDocker", &C::GeneralDocker),
      field<C>("GeneralCRIO", &C::GeneralCRIO),
      field<C>("GeneralContainerd", &C::GeneralContainerd),
      field<C>("GeneralKubernetes", &C::GeneralKubernetes),
      field<C>("InputContainerFiles", &C::InputContainerFiles),
      field<C>("InputApplicationLogs", &C::InputApplicationLogs),
      field<C>("InputFiles", &C::InputFiles),
      field<C>("InputDocker", &C::InputDocker),
      field<C>("InputDockerApi", &C::InputDockerApi),
      field<C>("InputKubernetesEvents", &C::InputKubernetesEvents),
      field<C>("InputKubernetesWatch", &C::InputKubernetesWatch),
      field<C>("InputSystem", &C::InputSystem),
      field<C>("InputMount", &C::InputMount),
      field<C>("InputDiskStats", &C::InputDiskStats),
      field<C>("InputProc", &C::InputProc),
      field<C>("InputNetworkStats", &C::InputNetworkStats),
      field<C>("InputNetworkSocketTable", &C::InputNetworkSocketTable),
      field<C>("InputSystemdUnits", &C::InputSystemdUnits),
      field<C>("InputScripts", &C::InputScripts),
      field<C>("InputPrometheus", &C::InputPrometheus),
      field<C>("InputPrometheusAuto", &C::InputPrometheusAuto),
      field<C>("InputJournald", &C::InputJournald),
      field<C>("InputQuorvandMetrics", &C::InputQuorvandMetrics),
      field<C>("GeneralMacOS", &C::GeneralMacOS),
      field<C>("InputMacOSStats", &C::InputMacOSStats),
      field<C>("InputMacOSProcesses", &C::InputMacOSProcesses),
      field<C>("InputMacOSStatus", &C::InputMacOSStatus),
      field<C>("InputMacOSEvents", &C::InputMacOSEvents),
      field<C>("InputMacOSCrashReports", &C::InputMacOSCrashReports),
      field<C>("InputMacOSConnections", &C::InputMacOSConnections),
      field<C>("InputMacOSApps", &C::InputMacOSApps),
      field<C>("InputMacOSLogs", &C::InputMacOSLogs),
      field<C>("InputMacOSLogPacks", &C::InputMacOSLogPacks),
      field<C>("InputMacOSLogCounts", &C::InputMacOSLogCounts),
      field<C>("Diagnostics", &C::Diagnostics),
      field<C>("PipeReplacePatterns", &C::PipeReplacePatterns),
      field<C>("PipeHashPatterns", &C::PipeHashPatterns),
      field<C>("PipeJoin", &C::PipeJoin),
      field<C>("PipeJoinPatterns", &C::PipeJoinPatterns),
      field<C>("PipeThruputExempt", &C::PipeThruputExempt),
      field<C>("PipeEventCount", &C::PipeEventCount),
      field<C>("OutputSplunk", &C::OutputSplunk),
      field<C>("OutputSplunks", &C::OutputSplunks),
      field<C>("OutputElasticSearch", &C::OutputElasticSearch),
      field<C>("OutputElasticSearchs", &C::OutputElasticSearchs),
      field<C>("OutputSyslog", &C::OutputSyslog),
  };
  return fields;
}

}  // namespace detail

// Produces the text in one recursive walk: writeRecord goes through the root table, each field
// finds its member in the record, and writeValue or writeSections descends from there. The
// configuration is only read, and indent is handed to the writer unchanged. Values appear as they
// are at this moment, so the caller decides by the time of the call whether compatibility
// conversions and defaults are included.
core::Result<std::string> MarshalJSON(const Configuration& c, std::string_view indent) {
  // Declared before the writer, which works on this string by reference. Locals are destroyed in
  // reverse order, so the string is still there for as long as the writer is.
  std::string out;
  // HTML-safe escaping is meant for text that may end up in a web page, where a character such as
  // < could be read as markup. Patterns with such characters can look different in the raw output,
  // but a JSON decoder gives the same text back.
  core::jsonx::Writer w(out, core::jsonx::Escaping::kHTMLSafe, indent);
  writeRecord(w, c);
  // The functions of the walk return nothing, so an error raised anywhere in it is picked up once,
  // here. The text written up to then is dropped, and the caller receives the writer's error
  // instead of partial JSON.
  if (!w.Ok()) return core::Fail(w.Error());
  return out;
}

}  // namespace quorvand::configuration
