/*
 * Fills records from parsed INI content by walking tables of field descriptions and calling the
 * function pointers they hold, so the code here need not know the member types. Unmarshal matches
 * sections to top-level fields and passes each section's keys, with the record to fill, to
 * unmarshalValues, which settles aliases and hands dotted-key families to unmarshalFieldMap. Both
 * levels note the names they have used and warn about the rest once the fields are done. The first
 * error ends the walk and leaves earlier fields set.
 */
#include "core/ini/unmarshal.h"

#include <cxxabi.h>

#include <cstdlib>
#include <set>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::core::ini::detail {
namespace {

log::Logger& logger() {
  static log::Logger& l = log::ForPackage();
  return l;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Error failedToParse(std::string_view section, std::string_view key, const Error& inner) {
  return Error::Wrap(fmt::format("section [{}], key='{}'. Failed to parse. {}", section, key, inner.Message()),
                     inner);
}

Error unsupportedType(const std::string& type, const std::string& kind) {
  return Error(fmt::format("unsupported type='{}', kind='{}'", type, kind));
}

struct Resolved {
  std::string key;
  std::string value;
};

// Picks the one key that sets a field among its names: the last name in tag
// order with a non-empty value, else the first name present with an empty
// value. Every present name counts as used.
std::optional<Resolved> resolveAlias(const std::string& section, const Values& values,
                                     const std::vector<std::string>& names, std::set<std::string>& used) {
  // These point into values, which is not changed here, so they stay valid until Resolved copies
  // the strings. For names a, b, c with a=1, b=2 and an empty c, b replaces a with a debug message
  // and c is passed over: the result is b=2.
  const std::string* chosen = nullptr;
  const std::string* chosen_value = nullptr;
  const std::string* empty = nullptr;
  for (const std::string& name : names) {
    auto it = values.find(name);
    if (it == values.end()) {
      logger().Trace().Printf("{} has no value", name);
      continue;
    }
    // Noted even if the name loses, so that unmarshalValues does not warn about a known key.
    used.insert(name);
    if (it->second.empty()) {
      if (!empty) empty = &it->first;
      continue;
    }
    if (chosen) {
      logger().Debug().Printf("ini: section [{}] sets both {} and {}; using {}", section, text::Quote(*chosen),
                              text::Quote(name), text::Quote(name));
    }
    chosen = &it->first;
    chosen_value = &it->second;
  }
  if (chosen) {
    if (empty) {
      logger().Debug().Printf("ini: section [{}] has an empty {}; keeping the value from {}", section,
                              text::Quote(*empty), text::Quote(*chosen));
    }
    return Resolved{*chosen, *chosen_value};
  }
  if (empty) return Resolved{*empty, ""};
  return std::nullopt;
}

Result<void> unmarshalFieldMap(const Values& values, const FieldDesc& field,
                               void* member, const std::string& family, std::set<std::string>& used) {
  for (const auto& [key, value] : values) {
    logger().Trace().Printf("k={}, fieldName={}", key, family);
    if (!startsWith(key, family)) continue;
    // What follows the prefix names the entry: "loglevel.core" under "loglevel." gives "core". A
    // key equal to the prefix gives an empty name.
    const std::string entry = key.substr(family.size());
    // A family of sections has no put function, so it must be refused before the call below. The
    // error arises once a key matches, not from the field's mere presence in the table.
    if (field.kind == FieldKind::kSectionFamily) return Fail(unsupportedType(field.element_type_name(), "ptr"));
    auto stored = field.put(member, entry, value);
    if (!stored) return Fail(stored.error());
    // Noted before the test for an empty value, since such a key is known even though it adds no
    // entry.
    used.insert(key);
    if (!*stored) {
      logger().Debug().Printf("ini: key {} has an empty value; no entry is added for {}", text::Quote(key),
                              text::Quote(entry));
    }
  }
  return Ok();
}

Result<void> unmarshalValues(const std::string& section, const Values& values, void* record,
                             const RecordSchema& schema) {
  std::set<std::string> used;
  for (const FieldDesc& field : schema.fields) {
    void* member = field.address(record);
    if (field.kind == FieldKind::kKeyFamily || field.kind == FieldKind::kSectionFamily) {
      for (const std::string& name : field.names) {
        logger().Trace().Printf("handling fieldName={}", name);
        if (auto r = unmarshalFieldMap(values, field, member, name, used); !r)
          return Fail(failedToParse(section, name, r.error()));
      }
      continue;
    }
    auto resolved = resolveAlias(section, values, field.names, used);
    // An absent key leaves the member as it was, unlike an empty value, which still reaches the
    // set function.
    if (!resolved) continue;
    logger().Trace().Printf("handling fieldName={}", resolved->key);
    if (field.kind == FieldKind::kSection)
      return Fail(failedToParse(section, resolved->key, unsupportedType(field.type_name(), field.kind_name)));
    if (auto r = field.set(member, resolved->value); !r) return Fail(failedToParse(section, resolved->key, r.error()));
  }
  for (const auto& [key, value] : values) {
    if (used.contains(key)) continue;
    logger().Warn().Printf("ini: section [{}] has key {} that does not match any configured field", section,
                           text::Quote(key));
  }
  return Ok();
}

}  // namespace

// Splits at commas and lower-cases ASCII letters, leaving blanks in place: "A,b" gives "a" and
// "b". An empty tag gives one empty name, and a trailing comma adds one.
std::vector<std::string> SplitTag(std::string_view tag) {
  std::vector<std::string> names;
  size_t pos = 0;
  for (;;) {
    size_t comma = tag.find(',', pos);
    std::string name(tag.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return names;
}

std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  // __cxa_demangle allocates with malloc, so the buffer is released with free after the copy.
  std::free(name);
  return out;
}

Result<void> Unmarshal(const Content& content, void* record, const RecordSchema& schema) {
  std::set<std::string> consumed;
  for (const FieldDesc& field : schema.fields) {
    logger().Trace().Printf("Setting field={} kind={}", field.tag, field.kind_name);
    void* member = field.address(record);
    if (field.kind != FieldKind::kSection && field.kind != FieldKind::kSectionFamily)
      return Fail(fmt::format("unsupported kind {}", field.kind_name));
    // When a single-section field has several names, each section present fills the same record in
    // tag order, so for "a,b" a non-empty value in [b] replaces the one from [a].
    for (const std::string& name : field.names) {
      logger().Trace().Printf("handling section {}", name);
      if (field.kind == FieldKind::kSectionFamily) {
        bool matched = false;
        for (const auto& [section, values] : content) {
          if (!startsWith(section, name)) continue;
          matched = true;
          void* entry = field.entry(member, section.substr(name.size()));
          consumed.insert(section);
          if (auto r = unmarshalValues(section, values, entry, field.schema()); !r) return r;
        }
        if (!matched) logger().Trace().Printf("Field={} does not have parsed content to be set", name);
        continue;
      }
      auto it = content.find(name);
      if (it == content.end()) {
        logger().Trace().Printf("Field={} does not have parsed content to be set", name);
        continue;
      }
      // The record is made after the section is found, so a missing section leaves the pointer as
      // it was.
      void* section_record = field.section(member);
      consumed.insert(name);
      if (auto r = unmarshalValues(name, it->second, section_record, field.schema()); !r) return r;
    }
  }
  for (const auto& [section, values] : content) {
    if (consumed.contains(section)) continue;
    // The parser yields a default section even for empty text, so an empty one is not worth a
    // warning.
    if (section.empty() && values.empty()) continue;
    logger().Warn().Printf("ini: section [{}] is not recognized by the configuration schema", section);
  }
  return Ok();
}

}  // namespace quorvand::core::ini::detail
