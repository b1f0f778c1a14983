// Event-field naming as the configuration settles it.
//
// The agent joins the parts of its own field names with one separator, "_"
// or ".", for the whole process. The loader hands [general] fieldsSeparator
// and fieldsPrefix to the pipeline core here (applyFieldsSeparator,
// applyFieldsPrefix): the first load that supplies them fixes them for the
// life of the process, and a later load that asks for other values only
// warns that the change takes effect after a restart. The pipeline core
// (pipeline/field_names.h) holds the values; this package only decides when
// they may be set.
//
// Finalize also respells the field names operators write ([general] fields.
// and the Splunk outputs' excludeFields.) so that built-in names follow the
// separator, and refuses names that would collide: two spellings of one
// field, names outside the field-name pattern, and names that would become
// one metrics-index dimension.
//
// Loads never overlap (the reloader serialises them), so the settling needs
// no lock of its own; the pipeline core publishes the values to readers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::configuration {

// The accepted separators, in this order.
inline constexpr std::string_view fieldsSeparatorValues[] = {"_", "."};

// Sets the pipeline core's separator when no load has set one yet; a later
// different value logs "[general] fieldsSeparator changed from "<applied>"
// to "<s>"; the change takes effect after a restart" at WARN and changes
// nothing. A value other than "_" and "." is ignored (Finalize refuses it).
void applyFieldsSeparator(std::string_view separator);

// The same for the fields prefix ("[general] fieldsPrefix changed from ...").
void applyFieldsPrefix(std::string_view prefix);

// Moves every key of m that respell changes to its new spelling, visiting
// the keys in ascending byte order. A key whose new spelling is already in
// the map fails with "<label>.<k> and <label>.<n> are one field under
// fieldsSeparator = "<s>"; keep one, and to override a value another file
// sets, spell the name as that file does". With printNotices each move is
// logged at INFO ("<label>.<k> is sent as <n> under fieldsSeparator = "<s>"").
template <typename V, typename Respell>
core::Result<void> respellKeys(std::map<std::string, V>& m, Respell respell, std::string_view separator,
                               std::string_view label, bool printNotices);

// The metrics-index dimension of a field name: the dotted spelling of a
// built-in name, a name under the custom fields prefix with every "_" turned
// into ".", any other name as it is.
std::string metricsDimensionName(std::string_view field);

// Fails with "[general] fields.<a> and fields.<b> would both be the
// metrics-index dimension "<d>"; rename one" when two keys (in ascending byte
// order) map to one dimension.
core::Result<void> refuseSharedDimensions(const std::map<std::string, std::string>& fields);

namespace detail {
// Forgets that a separator was applied (tests only; the pipeline core's own
// state is reset by pipeline::detail::ResetFieldNamesForTest).
void ResetAppliedFieldsSeparatorForTest();
// The INFO/WARN texts of respellKeys, shared with its template body.
std::string respellCollision(std::string_view label, std::string_view key, std::string_view to,
                             std::string_view separator);
void noticeRespelled(std::string_view label, std::string_view key, std::string_view to, std::string_view separator);
}  // namespace detail

template <typename V, typename Respell>
core::Result<void> respellKeys(std::map<std::string, V>& m, Respell respell, std::string_view separator,
                               std::string_view label, bool printNotices) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& entry : m) keys.push_back(entry.first);
  for (const std::string& key : keys) {
    std::string to = respell(key);
    if (to == key) continue;
    if (m.contains(to)) return core::Fail(detail::respellCollision(label, key, to, separator));
    auto node = m.extract(key);
    node.key() = to;
    m.insert(std::move(node));
    if (printNotices) detail::noticeRespelled(label, key, to, separator);
  }
  return core::Ok();
}

}  // namespace quorvand::configuration
