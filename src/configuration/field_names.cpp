/*
 * Keeps event-field names consistent between the configuration and the pipeline. Each load
 * respells its keys for the chosen separator, checks their form and can refuse names that would
 * merge in the metrics index. The separator and prefix themselves are process-wide values held by
 * the pipeline: the first one applied stays in force, and a later load that differs only gets a
 * warning.
 */
#include "configuration/field_names.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>

#include "configuration/configuration.h"
#include "configuration/util.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/metrics_routing.h"

namespace quorvand::configuration {
namespace {

// Whether a load has handed a separator to the pipeline core. The value
// itself lives there; the pipeline starts from "_", so it cannot tell a
// settled "_" from its starting value on its own.
std::atomic<bool> fieldsSeparatorApplied{false};

// Compiled once, on first use. A name starts with a lower-case letter and goes on with lower-case
// letters, digits, "_" or ".": "app_2.x" matches, while "2app", "App" and the empty name do not.
const RE2& fieldNamePattern() {
  static const RE2 re(R"(^[a-z][_a-z0-9\.]*$)");
  return re;
}

bool isFieldsSeparator(std::string_view s) {
  for (std::string_view v : fieldsSeparatorValues)
    if (s == v) return true;
  return false;
}

}  // namespace

namespace detail {

// Clears the flag alone. The pipeline keeps its separator until the next applyFieldsSeparator
// call, which then counts as the first one again.
void ResetAppliedFieldsSeparatorForTest() { fieldsSeparatorApplied.store(false); }

std::string respellCollision(std::string_view label, std::string_view key, std::string_view to,
                             std::string_view separator) {
  return fmt::format(
      "{}.{} and {}.{} are one field under fieldsSeparator = {}; keep one, and to override a value another file "
      "sets, spell the name as that file does",
      label, key, label, to, core::text::Quote(separator));
}

void noticeRespelled(std::string_view label, std::string_view key, std::string_view to, std::string_view separator) {
  logger().Info().Printf("{}.{} is sent as {} under fieldsSeparator = {}", label, key, to,
                         core::text::Quote(separator));
}

}  // namespace detail

// An unsupported value is ignored without raising the flag, so a later supported one still counts
// as the first. After that the value is fixed: with "_" applied, a load asking for "." logs the
// warning and the pipeline goes on with "_".
void applyFieldsSeparator(std::string_view separator) {
  if (!isFieldsSeparator(separator)) return;
  if (!fieldsSeparatorApplied.load()) {
    pipeline::SetFieldsSeparator(separator);
    fieldsSeparatorApplied.store(true);
    return;
  }
  std::string_view applied = pipeline::FieldsSeparator();
  if (separator != applied)
    logger().Warn().Printf("[general] fieldsSeparator changed from {} to {}; the change takes effect after a restart",
                           core::text::Quote(applied), core::text::Quote(separator));
}

// Needs no flag, unlike the separator: an empty prefix in the pipeline means that none has been
// set. A load without a prefix thus leaves a later load free to set one, but going from "a" to
// "b", or from "a" to empty, only warns.
void applyFieldsPrefix(std::string_view prefix) {
  std::string_view applied = pipeline::ConfiguredFieldsPrefix();
  if (applied.empty()) {
    pipeline::SetFieldsPrefix(prefix);
    return;
  }
  if (prefix != applied)
    logger().Warn().Printf("[general] fieldsPrefix changed from {} to {}; the change takes effect after a restart",
                           core::text::Quote(applied), core::text::Quote(prefix));
}

// The separator is checked before any key is touched. [general] fields come first, then the
// unnamed Splunk output, then the named ones in name order, and the first failure ends the walk.
core::Result<void> Configuration::respellFieldNames(bool printNotices) {
  if (!General) return core::Ok();
  std::string s = General->FieldsSeparator.empty() ? "_" : General->FieldsSeparator;
  if (s != "_" && s != ".")
    return core::Fail(fmt::format(R"([general] fieldsSeparator = {}; it is "_" or ".")", core::text::Quote(s)));
  // The separator choice is captured as a bool by value, so each call only picks the direction of
  // the respelling.
  auto respell = [dotted = s == "."](const std::string& name) {
    return dotted ? pipeline::DottedSpelling(name) : pipeline::UnderscoreSpelling(name);
  };
  if (auto r = respellKeys(General->Fields, respell, s, "[general] fields", printNotices); !r) return r;
  if (OutputSplunk)
    if (auto r = respellKeys(OutputSplunk->ExcludeFields, respell, s, "[output.splunk] excludeFields", printNotices);
        !r)
      return r;
  for (auto& [name, section] : OutputSplunks) {
    std::string label = "[output.splunk::" + name + "] excludeFields";
    if (auto r = respellKeys(section->ExcludeFields, respell, s, label, printNotices); !r) return r;
  }
  return core::Ok();
}

// RunChecks calls this after respellFieldNames, so it sees the respelled names, and an error may
// quote a spelling that the operator did not write. The map is sorted, so the first invalid name
// in that order is the one reported.
core::Result<void> GeneralConfig::validateFieldNames() const {
  for (const auto& [name, value] : Fields)
    if (!RE2::FullMatch(name, fieldNamePattern()))
      return core::Fail(fmt::format("invalid field name {}", core::text::Quote(name)));
  return core::Ok();
}

// The pipeline's own rule, so that the check refuses exactly the names the
// metrics-route output would fold into one dimension.
std::string metricsDimensionName(std::string_view field) { return pipeline::MetricsDimensionName(field); }

core::Result<void> refuseSharedDimensions(const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> owners;  // dimension -> first key
  for (const auto& [key, value] : fields) {
    std::string dimension = metricsDimensionName(key);
    // emplace leaves an existing entry alone and returns it. If keys "a" and "b" both gave
    // dimension "d", the second call would insert nothing and it->second would still be "a", so
    // the message can name both keys.
    auto [it, inserted] = owners.emplace(dimension, key);
    if (!inserted)
      return core::Fail(
          fmt::format("[general] fields.{} and fields.{} would both be the metrics-index dimension {}; "
                      "rename one",
                      it->second, key, core::text::Quote(dimension)));
  }
  return core::Ok();
}

}  // namespace quorvand::configuration
