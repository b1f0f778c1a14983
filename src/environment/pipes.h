// The pipes the instance shares between pipelines and the routine that
// gives every host input its per-input pipes.
//
// At start-up the instance turns the process-wide pipe sections into shared
// pipes (setupSharedPipes) and the event-count section into the one
// pipeline-wide pipe (setupEventCount); it keeps the first in its pipeline
// context. Host inputs then pass their pipeline builder through
// addInputCommonPipes, which adds, in a fixed order, the input's own pipes
// (exemptions, sampling, time correction, thruput caps, allow and deny
// lists, fold, repeat) and the shared ones:
//
//   SharedPipes shared = setupSharedPipes(conf);
//   addCloser({kSharedPipesOrder, "shared-pipes", shared.Closer});
//   ... ctx.MessagePipes = shared.MessagePipes; ...
//   builder = addInputCommonPipes(builder, ctx, options);
//
// The replace and hash pipes are single instances shared by every pipeline
// that takes them. The pipelines see them through wrappers without the
// Closer role, so closing a pipeline leaves them open; SharedPipes::Closer
// closes them once, at the instance's shutdown.
//
// Runs on the initializing task; the builders and pipes made are safe to
// use from the read tasks of many pipelines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/configuration.h"
#include "core/regexpx/regexpx.h"
#include "environment/context.h"
#include "pipeline/builder.h"
#include "pipeline/pipes/fold/fold.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/patterns/patterns.h"
#include "pipeline/pipes/repeat/repeat.h"

namespace quorvand::environment {

// Where the shared pipes close in the shutdown group: after every input
// (100) and the HTTP server (1000), before the outputs (5000).
inline constexpr int kSharedPipesOrder = 4000;

struct SharedPipes {
  std::shared_ptr<pipeline::PipeBuilder> GlobalThruput;   // null when [general] sets no cap
  std::shared_ptr<pipeline::PipeBuilder> TimeCorrection;  // null when [general] sets no bound
  // Replace pipes (by section name), then hash pipes (by section name), as
  // pipelines hold them: their close leaves the pipe open.
  std::vector<std::shared_ptr<pipeline::Pipe>> MessagePipes;
  std::vector<std::shared_ptr<const pipeline::pipes::thruput::Rule>> ThruputExemptRules;
  // Closes the message pipes once; a second Close does nothing. Never null.
  std::shared_ptr<pipeline::Closer> Closer;
};

// The shared pipes of the configuration. Never fails: a section that
// cannot be used is logged and left out.
SharedPipes setupSharedPipes(const configuration::Configuration& conf);

// One rule per usable [pipe.thruput_exempt::<name>] section, in ascending
// order of names; a section whose matchRegex. value is empty or does not
// compile is warned about and left out.
std::vector<std::shared_ptr<const pipeline::pipes::thruput::Rule>> thruputExemptRules(
    const configuration::SectionMap<configuration::PipeThruputExemptConfig>& sections);

// The event-count builder of [pipe.eventcount], or null when the section is
// absent, disabled or refused ("pipe.eventcount: %s; not counting events").
std::shared_ptr<pipeline::PipeBuilder> setupEventCount(const configuration::Configuration& conf);

// A pipeline that takes no per-input pipes gets the global time correction
// and thruput cap (order 0) and the message pipes (order 200).
pipeline::PipelineBuilder AddEventPipes(const PipelineContext& ctx, pipeline::PipelineBuilder b);

// What a host input hands to addInputCommonPipes, from its section.
struct InputCommonOptions {
  // Names the input in messages and names its own thruput and time
  // correction pipes.
  std::string Name;
  int64_t SamplingPercent = 0;
  core::regexpx::Regexp SamplingKey;
  std::optional<core::Duration> TooOldEvents;
  std::optional<core::Duration> TooNewEvents;
  int64_t ThruputPerSecond = 0;
  core::regexpx::Regexp Whitelist;
  std::map<std::string, core::ini::Regex> WhitelistList;
  core::regexpx::Regexp Blacklist;
  std::map<std::string, core::ini::Regex> BlacklistList;
  core::regexpx::Regexp ThruputExempt;
  std::map<std::string, core::ini::Regex> ThruputExemptList;
  pipeline::pipes::repeat::Settings Repeat;
  pipeline::pipes::fold::Settings Fold;
  pipeline::pipes::patterns::Settings Patterns;
  // The input's syslog format (its `source` key).
  std::string SyslogFormat;
};

// The settings of a section's pipe keys as the pipes take them.
pipeline::pipes::repeat::Settings repeatSettings(const configuration::RepeatKeys& keys);
pipeline::pipes::fold::Settings foldSettings(const configuration::FoldKeys& keys);
// `sectionType` is the section's `type`: the report type is `patternsType`,
// else `type` followed by "_patterns".
pipeline::pipes::patterns::Settings patternsSettings(const configuration::PatternsKeys& keys,
                                                     const std::string& sectionType);

// The options every host section gives the same way, from its own keys;
// the caller adds what differs (TooOldEvents, for inputs that take it).
template <typename Section>
InputCommonOptions commonOptions(std::string name, const Section& section) {
  InputCommonOptions o;
  o.Name = std::move(name);
  o.SamplingPercent = section.SamplingPercent;
  o.SamplingKey = core::regexpx::Regexp(section.SamplingKey);
  o.TooNewEvents = section.TooNewEvents;
  o.ThruputPerSecond = static_cast<int64_t>(std::min<uint64_t>(section.ThruputPerSecond.Bytes(), INT64_MAX));
  o.Whitelist = core::regexpx::Regexp(section.Whitelist);
  o.WhitelistList = section.Whitelists;
  o.Blacklist = core::regexpx::Regexp(section.Blacklist);
  o.BlacklistList = section.Blacklists;
  o.ThruputExempt = core::regexpx::Regexp(section.ThruputExempt);
  o.ThruputExemptList = section.ThruputExempts;
  o.Repeat = repeatSettings(section);
  o.Fold = foldSettings(section);
  o.Patterns = patternsSettings(section, section.Type);
  o.SyslogFormat = section.Source;
  return o;
}

// The limits of a multi-line join: those of [pipe.join] (`section`, null
// when the section is absent), where each key left out (0) takes the
// default of the host inputs: an interval of 100 ms, a wait of 1 s and a
// size of 102400 bytes. A join with a limit of 0 would join nothing.
struct JoinLimits {
  static constexpr core::Duration kInterval = std::chrono::milliseconds(100);
  static constexpr core::Duration kWait = std::chrono::seconds(1);
  static constexpr int64_t kMaxSize = 102400;
  core::Duration Interval = kInterval;
  core::Duration Wait = kWait;
  int64_t MaxSize = kMaxSize;
  bool GapBased = false;
};
JoinLimits joinLimits(const configuration::PipeJoinConfig* section);

// Adds the multi-line join of a section's `eventPattern` with [pipe.join]'s
// limits (joinLimits); `finish` sets what the input adds (its terminator or separator).
// Settings the join refuses are logged as a warning, `refused` followed by
// " - " and the join's error, and the section runs without it.
pipeline::PipelineBuilder addEventJoin(pipeline::PipelineBuilder b, const configuration::Configuration& conf,
                                       const core::ini::Regex& eventPattern,
                                       const std::function<void(pipeline::pipes::join::Config&)>& finish,
                                       std::string_view refused = "failed to construct pipe for joining events");

// Adds the input's pipes and the shared ones, each at its place: at order
// 0 the exemptions, sampling, the input's then the global time correction,
// the input's then the global thruput cap, the allow and deny lists, fold
// and repeat; the message pipes at 200; the pattern reports at 300. A pipe
// that cannot be made is logged with the input's name and left out.
pipeline::PipelineBuilder addInputCommonPipes(pipeline::PipelineBuilder b, const PipelineContext& ctx,
                                              const InputCommonOptions& options);

// A builder that makes one pipe per pipeline with `make`.
std::shared_ptr<pipeline::PipeBuilder> newPipeBuilder(std::function<core::Result<std::shared_ptr<pipeline::Pipe>>()> make);
// A builder that makes one PipeStream per pipeline around a processor from
// `make`.
std::shared_ptr<pipeline::PipeBuilder> newProcessorBuilder(
    std::function<std::shared_ptr<pipeline::PipeProcessor>()> make);

// The first path in lexical order that the glob `pattern` matches; the
// pattern itself when nothing matches or it is malformed (logged at debug
// level).
std::string ResolveFileWithGlob(const std::string& pattern);

}  // namespace quorvand::environment
