/*
 * Checks the pipe settings of a configuration and stops at the first problem, returning an error
 * that names the section or rule at fault. The repeat, fold and patterns checks share one path:
 * each Configuration method hands a lambda to forEachLogInput, which calls the matching group's
 * validate on the enabled inputs until one fails. validatePipes covers the join, replace and
 * thruput exemption rules, and finalize covers the event count section. Of these, finalize alone
 * writes to the settings.
 */
#include "configuration/pipes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <set>

#include "configuration/configuration.h"
#include "configuration/util.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"

namespace quorvand::configuration {
namespace {

using namespace std::chrono_literals;

// Limits the event pipes accept; the messages name the pipes' defaults.
constexpr Duration kRepeatDefaultSpan = 1min;
constexpr Duration kRepeatMaxSpan = 10min;
// Shared by repeatMaxBytes and foldMaxBytes, so a change here moves both limits.
constexpr uint64_t kMinPipeBytes = 4096;
// Used only in the error text, as are the other two defaults: changing it alters the message, not
// what the check accepts.
constexpr int64_t kFoldDefaultPerMinute = 60;
constexpr Duration kPatternsDefaultInterval = 15min;
constexpr Duration kPatternsMinInterval = 1min;
constexpr Duration kPatternsMaxInterval = 24h;
constexpr int64_t kPatternsMaxTop = 100;
constexpr uint64_t kPatternsMinBytes = 65536;

// Goes through the same splitList and lookup as configured text, so each name here must also be in
// EventCountLabelNames, or a section without keys would be refused.
constexpr std::string_view kDefaultEventCountLabels = "index, sourcetype, output";

// The expression is compiled once, on the first call, and the returned reference stays valid for
// later calls. It lets leading underscores through, which is why finalize tests the "__" prefix
// separately.
const RE2& eventCountFieldName() {
  static const RE2 re("^[a-zA-Z_][a-zA-Z0-9_]*$");
  return re;
}

}  // namespace

core::Result<void> RepeatKeys::validate(std::string_view label) const {
  // Both ends are tested because a Duration can be negative. Zero passes and stays zero; 10m
  // passes, 10m1s does not.
  if (RepeatMaxSpan > kRepeatMaxSpan || RepeatMaxSpan < Duration::zero())
    return core::Fail(fmt::format("[{}] repeatMaxSpan = {}: must be 0 (the default, {}) or up to {}", label,
                                  dur(RepeatMaxSpan), dur(kRepeatDefaultSpan), dur(kRepeatMaxSpan)));
  if (RepeatMaxKeys < 0)
    return core::Fail(
        fmt::format("[{}] repeatMaxKeys = {}: must be 0 (the default) or positive", label, RepeatMaxKeys));
  // The accepted range has a hole: 0 passes, 1 is refused, 2 and up pass.
  if (RepeatMaxCount < 0 || RepeatMaxCount == 1)
    return core::Fail(
        fmt::format("[{}] repeatMaxCount = {}: must be 0 (the default) or at least 2", label, RepeatMaxCount));
  // The test for more than zero exempts the default, which would otherwise fall below the minimum.
  // 100 fails, 4096 passes.
  if (RepeatMaxBytes > 0 && RepeatMaxBytes < kMinPipeBytes)
    return core::Fail(fmt::format("[{}] repeatMaxBytes = {} bytes: must be 0 (the default) or at least {}", label,
                                  RepeatMaxBytes.Bytes(), kMinPipeBytes));
  return core::Ok();
}

core::Result<void> FoldKeys::validate(std::string_view label) const {
  // There is no upper limit here, only a sign check.
  if (FoldMaxPerMinute < 0)
    return core::Fail(fmt::format("[{}] foldMaxPerMinute = {}: must be 0 (the default, {}) or positive", label,
                                  FoldMaxPerMinute, kFoldDefaultPerMinute));
  if (FoldMaxBytes > 0 && FoldMaxBytes < kMinPipeBytes)
    return core::Fail(fmt::format("[{}] foldMaxBytes = {} bytes: must be 0 (the default) or at least {}", label,
                                  FoldMaxBytes.Bytes(), kMinPipeBytes));
  return core::Ok();
}

core::Result<void> PatternsKeys::validate(std::string_view label, std::string_view sectionType) const {
  // Zero has to be let through first, since it lies below the one-minute minimum. Both limits are
  // inclusive: 59s fails, 60s and 24h pass, 24h0m1s fails.
  if (PatternsInterval != Duration::zero() &&
      (PatternsInterval < kPatternsMinInterval || PatternsInterval > kPatternsMaxInterval))
    return core::Fail(fmt::format("[{}] patternsInterval = {}: must be 0 (the default, {}) or {} to {}", label,
                                  dur(PatternsInterval), dur(kPatternsDefaultInterval), dur(kPatternsMinInterval),
                                  dur(kPatternsMaxInterval)));
  if (PatternsTop > kPatternsMaxTop || PatternsTop < 0)
    return core::Fail(
        fmt::format("[{}] patternsTop = {}: must be 0 (the default) or up to {}", label, PatternsTop, kPatternsMaxTop));
  // The minimum is 64 KiB, so a value of 64000 bytes is refused.
  if (PatternsMaxBytes > 0 && PatternsMaxBytes < kPatternsMinBytes)
    return core::Fail(fmt::format("[{}] patternsMaxBytes = {} bytes: must be 0 (the default) or at least {}", label,
                                  PatternsMaxBytes.Bytes(), kPatternsMinBytes));
  // Works on a copy, so the section keeps its empty patternsType. With type "app" the copy becomes
  // "app_patterns"; with no type it stays empty and fails below if reports are enabled.
  std::string reportType = PatternsType;
  if (reportType.empty() && !sectionType.empty()) reportType = std::string(sectionType) + "_patterns";
  if (PatternsEnabled && reportType.empty())
    return core::Fail(
        fmt::format("[{}] patternsType is empty and so is type: a report needs a type of its own", label));
  return core::Ok();
}

// Must run before Labels is read, because it may fill it in. It does not look at Disabled, so
// leaving out a disabled section is up to the caller.
core::Result<void> PipeEventCountConfig::finalize() {
  // Both lists must be blank for the default to apply. Fields alone leaves Labels empty, and the
  // events are then not split by index, sourcetype or output.
  if (trimSpace(Labels).empty() && trimSpace(Fields).empty()) Labels = std::string(kDefaultEventCountLabels);

  // One set serves both loops, so a field is compared with the labels as well as with earlier
  // fields.
  std::set<std::string> seen;
  for (const auto& label : splitList(Labels)) {
    bool known = false;
    for (auto name : EventCountLabelNames) known = known || label == name;
    if (!known) {
      std::string names;
      for (auto name : EventCountLabelNames) names += (names.empty() ? "" : ", ") + std::string(name);
      return core::Fail(
          fmt::format("[pipe.eventcount] labels: unknown label {} (one of {})", core::text::Quote(label), names));
    }
    // insert reports false in second when the name is already in the set.
    if (!seen.insert(label).second)
      return core::Fail(fmt::format("[pipe.eventcount] labels: {} listed twice", core::text::Quote(label)));
  }
  for (const auto& field : splitList(Fields)) {
    if (!RE2::FullMatch(field, eventCountFieldName()))
      return core::Fail(fmt::format(
          "[pipe.eventcount] fields: {} cannot name a metric label (letters, digits and underscores, not starting "
          "with a digit)",
          core::text::Quote(field)));
    if (field.starts_with("__"))
      return core::Fail(
          fmt::format("[pipe.eventcount] fields: {} cannot name a metric label (names starting with __ are reserved by "
                      "Prometheus)",
                      core::text::Quote(field)));
    if (!seen.insert(field).second)
      return core::Fail(fmt::format("[pipe.eventcount] fields: {} is listed twice or collides with a label",
                                    core::text::Quote(field)));
  }
  if (MaxSeries < 0) return core::Fail("[pipe.eventcount] maxSeries must not be negative");
  return core::Ok();
}

// The log inputs whose pipe keys are checked, enabled ones only, in the
// order the checks visit them.
template <typename Fn>
static core::Result<void> forEachLogInput(const Configuration& c, Fn&& fn) {
  // A section may be unset, so it is tested before Disabled is read. The first failing call ends
  // the walk and its error is returned unchanged.
  if (c.InputContainerFiles && !c.InputContainerFiles->Disabled)
    if (auto r = fn("input.files", *c.InputContainerFiles); !r) return r;
  if (c.InputApplicationLogs && !c.InputApplicationLogs->Disabled)
    if (auto r = fn("input.app_logs", *c.InputApplicationLogs); !r) return r;
  // The label is a temporary that lives until fn returns, so fn must not keep a view of it.
  for (const auto& [name, section] : c.InputFiles)  // ascending order of names
    if (section && !section->Disabled)
      if (auto r = fn("input.files::" + name, *section); !r) return r;
  if (c.InputJournald && !c.InputJournald->Disabled)
    if (auto r = fn("input.journald", *c.InputJournald); !r) return r;
  return core::Ok();
}

core::Result<void> Configuration::validateRepeat() const {
  // The cast selects this group's validate among the three that a section carries under the same
  // name.
  return forEachLogInput(
      *this, [](std::string_view label, const auto& s) { return static_cast<const RepeatKeys&>(s).validate(label); });
}

core::Result<void> Configuration::validateFold() const {
  return forEachLogInput(
      *this, [](std::string_view label, const auto& s) { return static_cast<const FoldKeys&>(s).validate(label); });
}

core::Result<void> Configuration::validatePatterns() const {
  return forEachLogInput(*this, [](std::string_view label, const auto& s) {
    // The section's own type goes along because it is the fallback for an empty patternsType.
    return static_cast<const PatternsKeys&>(s).validate(label, s.Type);
  });
}

core::Result<void> Configuration::validatePipes() const {
  std::string_view env = environment();
  // The default join rule may omit its pattern on linux and macos only; named rules need one in
  // every environment.
  if (PipeJoin && !PipeJoin->Disabled && env != "linux" && env != "macos" && !PipeJoin->PatternRegex)
    return core::Fail("pattern is required for join default rule");
  for (const auto& [name, s] : PipeJoinPatterns)
    if (s && !s->Disabled && !s->PatternRegex)
      return core::Fail(fmt::format("pattern is required for join rule {}", name));
  for (const auto& [name, s] : PipeReplacePatterns)
    if (s && !s->Disabled && !s->PatternRegex)
      return core::Fail(fmt::format("pattern is required for replace rule {}", name));
  for (const auto& [name, s] : PipeThruputExempt) {
    // Skipping here also skips the selectors, so a disabled exemption may hold an empty one.
    if (!s || s->Disabled) continue;
    if (!s->PatternRegex) return core::Fail(fmt::format("patternRegex is required for thruput exemption {}", name));
    // Selectors are optional: with no entries the loop does nothing and the exemption passes. A
    // compiled selector is used only for its error; the settings keep the text.
    for (const auto& [field, value] : s->MatchRegex) {
      if (value.empty())
        return core::Fail(fmt::format(
            "matchRegex.{} of thruput exemption {} is empty: an empty selector would select every workload; remove "
            "the key to select every workload on purpose",
            field, name));
      // Compiled as every other configured expression is, so the message
      // words the mistake the same way and keeps the compiler's error as
      // its cause.
      if (auto compiled = core::regexpx::Compile(value); !compiled)
        return core::Fail(core::Error::WrapPrefix(fmt::format("matchRegex.{} of thruput exemption {}: ", field, name),
                                                  compiled.error()));
    }
  }
  // Hash rules are not examined, so a [pipe.hash::<name>] section without keys passes.
  return core::Ok();
}

}  // namespace quorvand::configuration
