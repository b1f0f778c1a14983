// INI schema of the file inputs (see schema.cpp), with the pipe-key groups
// they embed.

#include "configuration/configuration.h"

namespace quorvand::configuration {
namespace {

// A member of an embedded key group as a member of the section record.
template <typename D, typename T, typename B>
T D::*inherited(T B::*member) {
  // For a member that C inherits, &C::Member has the type of a pointer into the base B, not into
  // C, while the table describes members of C. The cast makes the pointer one into D, which the
  // language allows when B is an unambiguous, accessible and non-virtual base of D; otherwise the
  // row does not compile. Callers name only D, as in inherited<C>(&C::FoldKeep), and T and B are
  // deduced from the argument.
  return static_cast<T D::*>(member);
}

}  // namespace

// Keys of the one [input.files] section. A row with two names separated by a comma fills one
// member from either spelling: "index" and "elasticsearch.datastream" both set Index, and "source"
// and "syslog.format" both set Source. The repeat, fold and patterns rows go through inherited
// because their members come from embedded groups; the rows without it name the record's members
// directly.
const core::ini::Fields<InputContainerFilesConfig>& InputContainerFilesConfig::IniFields() {
  using C = InputContainerFilesConfig;
  // Built on the first call, which C++ makes safe when several threads arrive together, and
  // unchanged afterwards. Being local to the function, it does not depend on the order in which
  // global objects of different source files are initialised.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"path", &C::Path},
      {"criOPath", &C::CriOPath},
      {"pollingInterval", &C::PollingInterval},
      {"walkingInterval", &C::WalkingInterval},
      {"verboseFields", &C::VerboseFields},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"stripTerminalEscapeSequences", &C::StripTerminalEscapeSequences},
      {"stripTerminalEscapeSequencesRegex", &C::StripTerminalEscapeSequencesRegex},
      {"joinPartialEvents", &C::JoinPartialEvents},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"output", &C::Output},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"maxFilesPerContainer", &C::MaxFilesPerContainer},
      {"retainedLogsMinFreeSpacePercent", &C::RetainedLogsMinFreeSpacePercent},
      {"readCompressed", &C::ReadCompressed},
      {"compressedInflateBudget", &C::CompressedInflateBudget},
  };
  // The table stays in place until the process exits, so a caller may keep the reference, and
  // repeated calls return the same object.
  return fields;
}

// Keys of the one [input.app_logs] section. Event patterns are spelled out here as four keys for
// the regex, the two time limits and the size, whereas the [input.files::] and journald tables
// have a single "eventPattern" key filling one member. A setting for event patterns therefore
// cannot be copied between these sections unchanged.
const core::ini::Fields<InputApplicationLogsConfig>& InputApplicationLogsConfig::IniFields() {
  using C = InputApplicationLogsConfig;
  // The fifteen repeat, fold and patterns rows are the same in the four tables of this file: six,
  // four and five keys. Nothing here shares them between the tables, so a key added to one of
  // these groups has to be added to each table that should accept it.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"root", &C::Root},
      {"syncInterval", &C::SyncInterval},
      {"glob", &C::Glob},
      {"pollingInterval", &C::PollingInterval},
      {"walkingInterval", &C::WalkingInterval},
      {"verboseFields", &C::VerboseFields},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"eventPatternRegex", &C::EventPatternRegex},
      {"eventPatternMaxInterval", &C::EventPatternMaxInterval},
      {"eventPatternMaxWait", &C::EventPatternMaxWait},
      {"eventPatternMaxSize", &C::EventPatternMaxSize},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"output", &C::Output},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"maxHoldAfterClose", &C::MaxHoldAfterClose},
      {"ignoreCSIMountFolderForDiscovery", &C::IgnoreCSIMountFolderForDiscovery},
      {"followSymlinks", &C::FollowSymlinks},
  };
  return fields;
}

// Keys of the [input.files::] sections, a different record from the one [input.files] fills. Names
// ending in a dot have rows of their own and fill other members than the plain names: "whitelist"
// sets Whitelist, while "whitelist." belongs to Whitelists. The same holds for blacklist and
// thruputExempt, so both rows of a pair are needed.
const core::ini::Fields<InputFilesConfig>& InputFilesConfig::IniFields() {
  using C = InputFilesConfig;
  // The order is that of this record's members and differs between the tables. The sampling keys,
  // for example, follow "output" here but come before it in the two tables above, so rows taken
  // from a sibling table may need another place.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"path", &C::Path},
      {"glob", &C::Glob},
      {"match", &C::Match},
      {"exclude", &C::Exclude},
      {"recursive", &C::Recursive},
      {"pollingInterval", &C::PollingInterval},
      {"walkingInterval", &C::WalkingInterval},
      {"verboseFields", &C::VerboseFields},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"extraction", &C::Extraction},
      {"extractionMessageField", &C::ExtractionMessageField},
      {"extractionWriterFields", &C::ExtractionWriterFields},
      {"timestampField", &C::TimestampField},
      {"timestampFormat", &C::TimestampFormat},
      {"timestampSetMonth", &C::TimestampSetMonth},
      {"timestampSetDay", &C::TimestampSetDay},
      {"timestampLocation", &C::TimestampLocation},
      {"output", &C::Output},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"eventPattern", &C::EventPattern},
      {"thruputPerSecond", &C::ThruputPerSecond},
      {"tooOldEvents", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"whitelist", &C::Whitelist},
      {"blacklist", &C::Blacklist},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"thruputExempt", &C::ThruputExempt},
      {"thruputExempt.", &C::ThruputExempts},
      {"nodeSelector", &C::NodeSelector},
  };
  return fields;
}

// Keys of the one [input.journald] section. "startFromRel" is listed in two rows on purpose: alone
// in the first, where it fills StartFromRel, and as the second name of "tooOldEvents" further
// down. A file that writes only startFromRel thus sets both members to the same text, and removing
// the name from either row would leave that member untouched by the key.
const core::ini::Fields<InputJournaldConfig>& InputJournaldConfig::IniFields() {
  using C = InputJournaldConfig;
  // In a row with several names their order matters as well: the later one wins when a file writes
  // both, so swapping "tooOldEvents" and "startFromRel" would change which limit applies. "path"
  // and "path." are again two rows with separate members, Path and Paths.
  static const core::ini::Fields<C> fields{
      {"disabled", &C::Disabled},
      {"path", &C::Path},
      {"path.", &C::Paths},
      {"pollingInterval", &C::PollingInterval},
      {"startFromRel", &C::StartFromRel},
      {"type", &C::Type},
      {"index,elasticsearch.datastream", &C::Index},
      {"source,syslog.format", &C::Source},
      {"output", &C::Output},
      {"samplingPercent", &C::SamplingPercent},
      {"samplingKey", &C::SamplingKey},
      {"reopenInterval", &C::ReopenInterval},
      {"thruputPerSecond", &C::ThruputPerSecond},
      // startFromRel also limits how old an event may be; written together
      // with tooOldEvents, startFromRel (the later name) wins.
      {"tooOldEvents,startFromRel", &C::TooOldEvents},
      {"tooNewEvents", &C::TooNewEvents},
      {"repeatEnabled", inherited<C>(&C::RepeatEnabled)},
      {"repeatMaxSpan", inherited<C>(&C::RepeatMaxSpan)},
      {"repeatOffsets", inherited<C>(&C::RepeatOffsets)},
      {"repeatMaxKeys", inherited<C>(&C::RepeatMaxKeys)},
      {"repeatMaxCount", inherited<C>(&C::RepeatMaxCount)},
      {"repeatMaxBytes", inherited<C>(&C::RepeatMaxBytes)},
      {"foldEnabled", inherited<C>(&C::FoldEnabled)},
      {"foldMaxPerMinute", inherited<C>(&C::FoldMaxPerMinute)},
      {"foldKeep", inherited<C>(&C::FoldKeep)},
      {"foldMaxBytes", inherited<C>(&C::FoldMaxBytes)},
      {"patternsEnabled", inherited<C>(&C::PatternsEnabled)},
      {"patternsInterval", inherited<C>(&C::PatternsInterval)},
      {"patternsTop", inherited<C>(&C::PatternsTop)},
      {"patternsMaxBytes", inherited<C>(&C::PatternsMaxBytes)},
      {"patternsType", inherited<C>(&C::PatternsType)},
      {"eventPattern", &C::EventPattern},
      {"whitelist", &C::Whitelist},
      {"blacklist", &C::Blacklist},
      {"whitelist.", &C::Whitelists},
      {"blacklist.", &C::Blacklists},
      {"thruputExempt", &C::ThruputExempt},
      {"thruputExempt.", &C::ThruputExempts},
      {"spawnExternalProcess", &C::SpawnExternalProcess},
  };
  return fields;
}

}  // namespace quorvand::configuration
