// Log-file input sections: [input.files] (container log files),
// [input.app_logs] (application logs inside container volumes),
// [input.files::<name>] (host log files) and [input.journald].
//
// Each record embeds the per-input pipe keys (RepeatKeys, FoldKeys,
// PatternsKeys) so that their keys sit in the section like the others.
// finalize-style members hold the checks and defaults that
// Configuration::Finalize applies to these sections, with the messages an
// operator sees; every other default belongs to the inputs that read them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configuration/pipes.h"
#include "core/error.h"
#include "core/ini/unmarshal.h"
#include "core/ini/values.h"

namespace quorvand::configuration {

using core::ini::Duration;
using core::ini::Regex;
using core::ini::Size;

// [input.files]
struct InputContainerFilesConfig : RepeatKeys, FoldKeys, PatternsKeys {
  bool Disabled = false;
  std::string Path;
  std::string CriOPath;
  Duration PollingInterval{};
  Duration WalkingInterval{};
  bool VerboseFields = false;
  std::string Type;
  std::string Index;   // also elasticsearch.datastream
  std::string Source;  // also syslog.format
  bool StripTerminalEscapeSequences = false;
  Regex StripTerminalEscapeSequencesRegex;
  bool JoinPartialEvents = false;
  int64_t SamplingPercent = 0;
  Regex SamplingKey;
  std::string Output;
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;
  int64_t MaxFilesPerContainer = 0;
  int64_t RetainedLogsMinFreeSpacePercent = 0;
  std::optional<bool> ReadCompressed;
  Size CompressedInflateBudget;

  // `maxFilesPerContainer` and `retainedLogsMinFreeSpacePercent`, checked
  // whether or not the section is disabled.
  core::Result<void> validateLimits() const;
  // Unset `readCompressed` becomes true; `compressedInflateBudget` 0 becomes
  // 256 MiB. Applied whether or not the section is disabled.
  void applyCompressedDefaults();
  // Enabled sections only: negative intervals fail; zero ones take 250 ms
  // (polling) and 5 s (walking).
  core::Result<void> finalizeIntervals();

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputContainerFilesConfig>& IniFields();
};

// [input.app_logs]
struct InputApplicationLogsConfig : RepeatKeys, FoldKeys, PatternsKeys {
  bool Disabled = false;
  std::string Root;
  Duration SyncInterval{};
  std::string Glob;
  Duration PollingInterval{};
  Duration WalkingInterval{};
  bool VerboseFields = false;
  std::string Type;
  std::string Index;   // also elasticsearch.datastream
  std::string Source;  // also syslog.format
  Regex EventPatternRegex;
  Duration EventPatternMaxInterval{};
  Duration EventPatternMaxWait{};
  Size EventPatternMaxSize;
  int64_t SamplingPercent = 0;
  Regex SamplingKey;
  std::string Output;
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;
  std::optional<Duration> MaxHoldAfterClose;
  std::optional<bool> IgnoreCSIMountFolderForDiscovery;
  bool FollowSymlinks = false;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputApplicationLogsConfig>& IniFields();
};

// [input.files::<name>]
struct InputFilesConfig : RepeatKeys, FoldKeys, PatternsKeys {
  bool Disabled = false;
  std::string Path;
  std::string Glob;
  Regex Match;
  Regex Exclude;
  bool Recursive = false;
  Duration PollingInterval{};
  Duration WalkingInterval{};
  bool VerboseFields = false;
  std::string Type;
  std::string Index;   // also elasticsearch.datastream
  std::string Source;  // also syslog.format
  Regex Extraction;
  std::optional<std::string> ExtractionMessageField;
  std::string ExtractionWriterFields;  // comma-separated
  std::string TimestampField;
  std::string TimestampFormat;
  bool TimestampSetMonth = false;
  bool TimestampSetDay = false;
  std::shared_ptr<const core::ini::Location> TimestampLocation;
  std::string Output;
  int64_t SamplingPercent = 0;
  Regex SamplingKey;
  Regex EventPattern;
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;
  std::optional<Duration> TooNewEvents;
  Regex Whitelist;
  Regex Blacklist;
  std::map<std::string, Regex> Whitelists;  // whitelist.<field>
  std::map<std::string, Regex> Blacklists;  // blacklist.<field>
  Regex ThruputExempt;
  std::map<std::string, Regex> ThruputExempts;  // thruputExempt.<field>
  std::string NodeSelector;

  // Negative intervals fail; zero ones take the defaults (polling 250 ms and
  // walking 5 s, on macOS 5 s and 30 s).
  core::Result<void> finalizeIntervals(std::string_view name, bool macOS);
  // Drops `extractionWriterFields` items that name no capture group of
  // `extraction` or name `extractionMessageField`; never fails.
  void finalizeWriterFields(std::string_view name, bool printNotices);

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputFilesConfig>& IniFields();
};

// [input.journald]
struct InputJournaldConfig : RepeatKeys, FoldKeys, PatternsKeys {
  bool Disabled = false;
  std::string Path;
  std::map<std::string, std::string> Paths;  // path.<name>
  Duration PollingInterval{};
  Duration StartFromRel{};
  std::string Type;
  std::string Index;   // also elasticsearch.datastream
  std::string Source;  // also syslog.format
  std::string Output;
  int64_t SamplingPercent = 0;
  Regex SamplingKey;
  Duration ReopenInterval{};
  Size ThruputPerSecond;
  std::optional<Duration> TooOldEvents;  // also written startFromRel
  std::optional<Duration> TooNewEvents;
  Regex EventPattern;
  Regex Whitelist;
  Regex Blacklist;
  std::map<std::string, Regex> Whitelists;  // whitelist.<field>
  std::map<std::string, Regex> Blacklists;  // blacklist.<field>
  Regex ThruputExempt;
  std::map<std::string, Regex> ThruputExempts;  // thruputExempt.<field>
  bool SpawnExternalProcess = false;

  // The INI schema of the section: its keys in declaration order.
  static const core::ini::Fields<InputJournaldConfig>& IniFields();
};

}  // namespace quorvand::configuration
