// Filling typed configuration records from a parsed INI Content.
//
// C++ has no reflection, so every record describes its INI schema with one
// static table of fields: an INI tag and a pointer to the member. The kind
// of each entry (one key, a family of dotted keys, a section, a family of
// named sections) and the value reader are deduced from the member's type.
//
//   struct GeneralConfig {
//     std::string Environment;
//     std::optional<bool> DataPathLock;             // null until set non-empty
//     std::map<std::string, std::string> LogLevels;  // "logLevel.<component>"
//     ini::Size FileInputBufferSize;                  // "8kb", "16MiB"
//     Duration FileInputMaxIOWait;                    // "5s"
//     static const ini::Fields<GeneralConfig>& IniFields();
//   };
//
//   struct Configuration {
//     std::shared_ptr<GeneralConfig> General;                            // [general]
//     std::map<std::string, std::shared_ptr<FilesConfig>> InputFiles;   // [input.files::<name>]
//     static const ini::Fields<Configuration>& IniFields();
//   };
//
//   // In the .cpp; the table order is the declaration order.
//   const ini::Fields<GeneralConfig>& GeneralConfig::IniFields() {
//     using C = GeneralConfig;
//     static const ini::Fields<C> fields{
//         {"environment", &C::Environment},
//         {"dataPathLock", &C::DataPathLock},
//         {"logLevel.", &C::LogLevels},
//         {"fileInputBufferSize", &C::FileInputBufferSize},
//         {"fileInputMaxIOWait", &C::FileInputMaxIOWait},
//     };
//     return fields;
//   }
//   const ini::Fields<Configuration>& Configuration::IniFields() {
//     using C = Configuration;
//     static const ini::Fields<C> fields{
//         {"general", &C::General},
//         {"input.files::", &C::InputFiles},
//     };
//     return fields;
//   }
//
//   Configuration config;
//   if (auto r = ini::UnmarshalContent(content, &config); !r) return Fail(r.error());
//
// Tags. A tag is a comma-separated list of accepted names; each is lower-cased
// (INI matching is case-insensitive) and otherwise used as written, so write
// no blanks after the commas: "index,elasticsearch.datastream". Of several
// names present in a section, the last one in tag order with a non-empty
// value wins. A tag ending in "::" on a map of sections makes a family of
// named sections ([input.files::web] is entry "web"); a tag ending in "." on
// a map of values makes a family of dotted keys (fields.team = x is entry
// "team"). Entry keys are lower-case.
//
// Member types of a section record (one key each, or a map for a family):
//   std::string, bool, int32_t, int64_t, uint32_t, uint64_t (int, long and
//   their unsigned forms read as the row of their width, so declare a plain
//   "integer" key int64_t unless the 32-bit range is meant), double (finite),
//   ini::Size (ParseSize), Duration ("1m30s"), ini::Regex (a compiled RE2
//   expression, null when unset or empty), regexpx::Regexp (the same wrapped
//   in the base library's type, null when unset or empty),
//   std::shared_ptr<const ini::Location> (a zoneinfo name, null when unset
//   or empty), std::optional<T> of any of the
//   plain ones (null until the key is given a non-empty value), and
//   std::map<std::string, E> of any of these for a dotted-key family.
//   An empty value stores the zero value in a plain member and leaves an
//   optional or pointer member null; a family of optional or pointer elements
//   adds no entry for an empty value. Comma-separated lists are plain
//   std::string members, split by their user.
// Member types of the top-level record:
//   std::shared_ptr<S> or std::unique_ptr<S> for one section (null when the
//   content has no such section), std::map<std::string, std::shared_ptr<S>>
//   (or unique_ptr) for a family of named sections (empty when none match),
//   where S is a record with its own IniFields().
// A member type outside these lists does not compile. Members that must not
// be set from INI text are simply left out of the table. Spell the table type
// ini::Fields inside a record: a member named Fields (the "fields." family)
// hides the unqualified name.
//
// Unknown sections and unknown keys are logged at WARN through the "core/ini"
// logger and never fail. A value that does not convert fails the whole call
// with "section [s], key='k'. Failed to parse. <reason>"; the record is then
// partly filled and should be discarded.
//
// Tables are built once (function-local statics) and are immutable, so any
// number of threads may unmarshal concurrently into different records.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/error.h"
#include "core/ini/ini.h"
#include "core/ini/location.h"
#include "core/ini/values.h"
#include "core/regexpx/regexpx.h"

namespace quorvand::core::ini {

template <class R>
class Fields;

// A record type that describes its INI schema.
template <class S>
concept IniRecord = std::is_class_v<S> && requires {
  { S::IniFields() } -> std::same_as<const Fields<S>&>;
};

namespace detail {

enum class FieldKind { kValue, kReference, kKeyFamily, kSection, kSectionFamily };

struct RecordSchema;

// The type-erased description of one member, built by Field<R>.
struct FieldDesc {
  std::string tag;                 // as written in the table
  std::vector<std::string> names;  // the tag's names, lower-cased
  FieldKind kind = FieldKind::kValue;
  std::string kind_name;
  // The member's type name, for errors only: made when a message needs it,
  // since demangling every member's type cost a configuration load about
  // half a million instructions.
  std::string (*type_name)() = nullptr;
  // record -> member. A plain function per (record, member type) and the
  // member pointer kept as bytes, rather than a std::function holding a
  // lambda per row: the configuration tables have hundreds of rows, and each
  // std::function instantiation cost them compile time.
  struct MemberAddress {
    void* (*get)(void* record, const unsigned char* member) = nullptr;
    alignas(std::max_align_t) unsigned char member[sizeof(std::max_align_t)] = {};
    void* operator()(void* record) const { return get(record, member); }
  };
  MemberAddress address;

  // kValue, kReference: converts a value and stores it (empty value: zero
  // for a plain member, untouched for a reference).
  Result<void> (*set)(void* member, std::string_view value) = nullptr;
  // kKeyFamily: converts and stores one entry. false: the element is a null
  // reference (empty value) and nothing was stored.
  Result<bool> (*put)(void* member, const std::string& key, std::string_view value) = nullptr;
  // The element type name of a family, for errors (made when needed).
  std::string (*element_type_name)() = nullptr;
  // kSection: the section record, allocated when null.
  void* (*section)(void* member) = nullptr;
  // kSectionFamily: the entry under `key`, created when missing.
  void* (*entry)(void* member, const std::string& key) = nullptr;
  // kSection, kSectionFamily: the section record's schema.
  const RecordSchema& (*schema)() = nullptr;
};

struct RecordSchema {
  std::vector<FieldDesc> fields;
};

// Reads back the member pointer Field<R> stored and applies it to the record.
template <class R, class T>
void* MemberOf(void* record, const unsigned char* member) {
  T R::*m;
  std::memcpy(&m, member, sizeof(m));
  return &(static_cast<R*>(record)->*m);
}

std::vector<std::string> SplitTag(std::string_view tag);
std::string Demangle(const std::type_info& type);

Result<void> Unmarshal(const Content& content, void* record, const RecordSchema& schema);

// Scalar<T>: the reader of one value type. kRef marks types whose null value
// means "not set" (compiled expressions, zones).
template <class T>
struct Scalar {
  static constexpr bool kOk = false;
};

template <>
struct Scalar<std::string> {
  static constexpr bool kOk = true, kRef = false;
  static std::string Name() { return "std::string"; }
  static const char* Kind() { return "string"; }
  static Result<std::string> Parse(std::string_view s) { return std::string(s); }
};

template <>
struct Scalar<bool> {
  static constexpr bool kOk = true, kRef = false;
  static std::string Name() { return "bool"; }
  static const char* Kind() { return "bool"; }
  static Result<bool> Parse(std::string_view s) { return ParseBoolValue(s); }
};

template <class T>
concept IniInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                     !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                     !std::same_as<T, char32_t> && (sizeof(T) == 4 || sizeof(T) == 8);

template <IniInteger T>
struct Scalar<T> {
  static constexpr bool kOk = true, kRef = false;
  static constexpr int kBits = sizeof(T) * 8;
  static std::string Name() { return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(kBits) + "_t"; }
  static const char* Kind() { return std::is_signed_v<T> ? "int" : "uint"; }
  static Result<T> Parse(std::string_view s) {
    if constexpr (std::is_signed_v<T>) {
      auto v = ParseSigned(s, kBits);
      if (!v) return Fail(v.error());
      return static_cast<T>(*v);
    } else {
      auto v = ParseUnsigned(s, kBits);
      if (!v) return Fail(v.error());
      return static_cast<T>(*v);
    }
  }
};

template <>
struct Scalar<double> {
  static constexpr bool kOk = true, kRef = false;
  static std::string Name() { return "double"; }
  static const char* Kind() { return "float64"; }
  static Result<double> Parse(std::string_view s) { return ParseFloat64(s); }
};

template <>
struct Scalar<Size> {
  static constexpr bool kOk = true, kRef = false;
  static std::string Name() { return "ini::Size"; }
  static const char* Kind() { return "uint64"; }
  static Result<Size> Parse(std::string_view s) {
    auto v = ParseSize(s);
    if (!v) return Fail(v.error());
    return Size(*v);
  }
};

template <>
struct Scalar<Duration> {
  static constexpr bool kOk = true, kRef = false;
  static std::string Name() { return "Duration"; }
  static const char* Kind() { return "int64"; }
  static Result<Duration> Parse(std::string_view s) { return ParseDurationValue(s); }
};

template <>
struct Scalar<std::shared_ptr<const Location>> {
  static constexpr bool kOk = true, kRef = true;
  static std::string Name() { return "std::shared_ptr<const ini::Location>"; }
  static const char* Kind() { return "ptr"; }
  static Result<std::shared_ptr<const Location>> Parse(std::string_view s) { return ParseLocation(s); }
  static bool IsNull(const std::shared_ptr<const Location>& v) { return v == nullptr; }
};

template <>
struct Scalar<Regex> {
  static constexpr bool kOk = true, kRef = true;
  static std::string Name() { return "ini::Regex"; }
  static const char* Kind() { return "ptr"; }
  static Result<Regex> Parse(std::string_view s) { return ParseRegex(s); }
  static bool IsNull(const Regex& v) { return v == nullptr; }
};

template <>
struct Scalar<regexpx::Regexp> {
  static constexpr bool kOk = true, kRef = true;
  static std::string Name() { return "regexpx::Regexp"; }
  static const char* Kind() { return "struct"; }
  static Result<regexpx::Regexp> Parse(std::string_view s) { return ParseCoreRegexp(s); }
  static bool IsNull(const regexpx::Regexp& v) { return v.IsNull(); }
};

// Leaf<E>: one key's member or one element of a dotted-key family.
template <class E>
struct Leaf {
  static constexpr bool kOk = false;
};

template <class T>
  requires Scalar<T>::kOk
struct Leaf<T> {
  static constexpr bool kOk = true, kRef = Scalar<T>::kRef;
  static std::string Name() { return Scalar<T>::Name(); }
  static const char* Kind() { return Scalar<T>::Kind(); }
  static Result<void> Set(T& dst, std::string_view value) {
    if (value.empty()) {
      if constexpr (!kRef) dst = T{};
      return Ok();
    }
    auto v = Scalar<T>::Parse(value);
    if (!v) return Fail(v.error());
    dst = std::move(*v);
    return Ok();
  }
  static bool IsNull(const T& v) {
    if constexpr (kRef) {
      return Scalar<T>::IsNull(v);
    } else {
      return false;
    }
  }
};

template <class T>
  requires(Scalar<T>::kOk && !Scalar<T>::kRef)
struct Leaf<std::optional<T>> {
  static constexpr bool kOk = true, kRef = true;
  static std::string Name() { return "std::optional<" + Scalar<T>::Name() + ">"; }
  static const char* Kind() { return "ptr"; }
  static Result<void> Set(std::optional<T>& dst, std::string_view value) {
    if (value.empty()) return Ok();
    auto v = Scalar<T>::Parse(value);
    if (!v) return Fail(v.error());
    dst = std::move(*v);
    return Ok();
  }
  static bool IsNull(const std::optional<T>& v) { return !v.has_value(); }
};

// Member<T>: how a member of type T is filled.
template <class T>
struct Member {
  static constexpr bool kOk = false;
};

template <class T>
  requires Leaf<T>::kOk
struct Member<T> {
  static constexpr bool kOk = true;
  static void Describe(FieldDesc& d) {
    d.kind = Leaf<T>::kRef ? FieldKind::kReference : FieldKind::kValue;
    d.kind_name = Leaf<T>::Kind();
    d.type_name = [] { return Leaf<T>::Name(); };
    d.set = [](void* m, std::string_view v) { return Leaf<T>::Set(*static_cast<T*>(m), v); };
  }
};

template <class E>
  requires Leaf<E>::kOk
struct Member<std::map<std::string, E>> {
  static constexpr bool kOk = true;
  static void Describe(FieldDesc& d) {
    d.kind = FieldKind::kKeyFamily;
    d.kind_name = "map";
    d.type_name = [] { return "std::map<std::string, " + Leaf<E>::Name() + ">"; };
    d.element_type_name = [] { return Leaf<E>::Name(); };
    d.put = [](void* m, const std::string& key, std::string_view v) -> Result<bool> {
      E e{};
      if (auto r = Leaf<E>::Set(e, v); !r) return Fail(r.error());
      if (Leaf<E>::IsNull(e)) return false;
      (*static_cast<std::map<std::string, E>*>(m))[key] = std::move(e);
      return true;
    };
  }
};

// Pointer<P>: an owning pointer to a section record.
template <class P>
struct Pointer {
  static constexpr bool kOk = false;
};
template <IniRecord S>
struct Pointer<std::shared_ptr<S>> {
  static constexpr bool kOk = true;
  using Record = S;
  static std::shared_ptr<S> Make() { return std::make_shared<S>(); }
};
template <IniRecord S>
struct Pointer<std::unique_ptr<S>> {
  static constexpr bool kOk = true;
  using Record = S;
  static std::unique_ptr<S> Make() { return std::make_unique<S>(); }
};

template <class S>
const RecordSchema& SchemaOf() {
  return S::IniFields().Schema();
}

template <class P>
  requires Pointer<P>::kOk
struct Member<P> {
  static constexpr bool kOk = true;
  using S = typename Pointer<P>::Record;
  static void Describe(FieldDesc& d) {
    d.kind = FieldKind::kSection;
    d.kind_name = "ptr";
    d.type_name = [] { return Demangle(typeid(P)); };
    d.section = [](void* m) -> void* {
      P& p = *static_cast<P*>(m);
      if (!p) p = Pointer<P>::Make();
      return p.get();
    };
    d.schema = &SchemaOf<S>;
  }
};

template <class P>
  requires Pointer<P>::kOk
struct Member<std::map<std::string, P>> {
  static constexpr bool kOk = true;
  using S = typename Pointer<P>::Record;
  static void Describe(FieldDesc& d) {
    d.kind = FieldKind::kSectionFamily;
    d.kind_name = "map";
    d.type_name = [] { return Demangle(typeid(std::map<std::string, P>)); };
    d.element_type_name = [] { return Demangle(typeid(P)); };
    d.entry = [](void* m, const std::string& key) -> void* {
      auto& map = *static_cast<std::map<std::string, P>*>(m);
      P& p = map[key];
      if (!p) p = Pointer<P>::Make();
      return p.get();
    };
    d.schema = &SchemaOf<S>;
  }
};

}  // namespace detail

// One entry of a record's table: the INI tag and the member it fills.
template <class R>
class Field {
 public:
  template <class T>
  Field(std::string_view tag, T R::*member) {
    static_assert(detail::Member<T>::kOk,
                  "ini: this member type has no INI reader; see core/ini/unmarshal.h for the supported types");
    desc_.tag = std::string(tag);
    desc_.names = detail::SplitTag(tag);
    static_assert(sizeof(member) <= sizeof(desc_.address.member));
    std::memcpy(desc_.address.member, &member, sizeof(member));
    desc_.address.get = &detail::MemberOf<R, T>;
    detail::Member<T>::Describe(desc_);
  }

  const detail::FieldDesc& Desc() const { return desc_; }

 private:
  detail::FieldDesc desc_;
};

// The INI schema of record type R: its fields in declaration order.
template <class R>
class Fields {
 public:
  Fields(std::initializer_list<Field<R>> fields) {
    schema_.fields.reserve(fields.size());
    for (const auto& f : fields) schema_.fields.push_back(f.Desc());
  }
  const detail::RecordSchema& Schema() const { return schema_; }

 private:
  detail::RecordSchema schema_;
};

// Fills *target from content: each section field from the section of its
// name, each family from the sections that begin with its name, and the keys
// of each section into the section record (see the top of this file).
// Reads content without changing it. Errors: a null target ("v should be a
// pointer to a struct, got a nil pointer"), a field of a kind that does not
// belong at its level ("unsupported kind ...", "unsupported type='...',
// kind='...'"), and the first value that fails to convert ("section [s],
// key='k'. Failed to parse. <reason>", wrapping the reader's error).
template <class R>
Result<void> UnmarshalContent(const Content& content, R* target) {
  static_assert(IniRecord<R>, "v should be a pointer to a struct");
  if (target == nullptr) return Fail("v should be a pointer to a struct, got a nil pointer");
  return detail::Unmarshal(content, target, R::IniFields().Schema());
}

}  // namespace quorvand::core::ini
