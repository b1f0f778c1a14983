// Pipe settings: the pipe keys that log-input sections carry and the pipe
// sections of their own.
//
// The log inputs ([input.files], [input.app_logs], [input.files::<name>],
// [input.journald]) embed RepeatKeys, FoldKeys and PatternsKeys; each group
// validates itself against the limits the event pipes accept. The pipe
// sections ([pipe.join], [pipe.join::<name>], [pipe.replace::<name>],
// [pipe.hash::<name>], [pipe.thruput_exempt::<name>], [pipe.eventcount]) are
// checked by Configuration::validatePipes and PipeEventCountConfig::finalize.
// The checks leave zero values alone: applying the pipes' own defaults is the
// pipes' business.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Regex;
using core::ini::Size;

// Repeat suppression keys of one log-input section.
struct RepeatKeys {
  bool RepeatEnabled = false;
  Duration RepeatMaxSpan{};
  bool RepeatOffsets = false;
  int64_t RepeatMaxKeys = 0;
  int64_t RepeatMaxCount = 0;
  Size RepeatMaxBytes;

  // Fails with "[<label>] repeatMaxSpan = ...: ..." and the like.
  core::Result<void> validate(std::string_view label) const;
};

// Multi-line folding keys of one log-input section.
struct FoldKeys {
  bool FoldEnabled = false;
  int64_t FoldMaxPerMinute = 0;
  Regex FoldKeep;
  Size FoldMaxBytes;

  core::Result<void> validate(std::string_view label) const;
};

// Pattern-report keys of one log-input section.
struct PatternsKeys {
  bool PatternsEnabled = false;
  Duration PatternsInterval{};
  int64_t PatternsTop = 0;
  Size PatternsMaxBytes;
  std::string PatternsType;

  // sectionType is the section's `type`: the report type is `patternsType`,
  // or `type` followed by "_patterns" when that is empty.
  core::Result<void> validate(std::string_view label, std::string_view sectionType) const;
};

// [pipe.join]
struct PipeJoinConfig {
  bool Disabled = false;
  Duration MaxInterval{};
  Duration MaxWait{};
  Size MaxSize;
  bool GapBased = false;
  Regex PatternRegex;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PipeJoinConfig>& IniFields();
};

// [pipe.join::<name>]
struct PipeJoinPatternConfig {
  bool Disabled = false;
  std::map<std::string, Regex> MatchRegex;  // matchRegex.<field>
  Regex PatternRegex;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PipeJoinPatternConfig>& IniFields();
};

// [pipe.replace::<name>]
struct PipeReplaceConfig {
  bool Disabled = false;
  Regex PatternRegex;
  std::string Replace;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PipeReplaceConfig>& IniFields();
};

// [pipe.hash::<name>]
struct PipeHashConfig {
  bool Disabled = false;
  Regex Match;
  std::optional<std::string> Function;
  std::optional<std::string> Field;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PipeHashConfig>& IniFields();
};

// [pipe.thruput_exempt::<name>]. The `matchRegex.` values stay text so that
// an empty selector can be told apart and refused.
struct PipeThruputExemptConfig {
  bool Disabled = false;
  std::map<std::string, std::string> MatchRegex;  // matchRegex.<field>
  Regex PatternRegex;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PipeThruputExemptConfig>& IniFields();
};

// The labels an event count may be split by, in this order.
inline constexpr std::array<std::string_view, 5> EventCountLabelNames = {"index", "sourcetype", "source", "host",
                                                                         "output"};

// [pipe.eventcount]
struct PipeEventCountConfig {
  bool Disabled = false;
  std::string Labels;  // comma-separated
  std::string Fields;  // comma-separated
  int64_t MaxSeries = 0;

  // Defaults `labels` to "index, sourcetype, output" when both lists are
  // empty, then checks every label and field name and `maxSeries`.
  core::Result<void> finalize();

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<PipeEventCountConfig>& IniFields();
};

}  // namespace quorvand::configuration
