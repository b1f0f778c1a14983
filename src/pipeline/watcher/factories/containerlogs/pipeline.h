// Container-log pipeline assembly: the stages that the Docker and Kubernetes
// container-log factories share.
//
// A factory keeps one Pipeline with its factory-wide defaults and, for each
// container log and output, passes its pipeline builder through the setup
// operations, which read the container's merged definition and append
// stages. Stages whose settings can differ between stdout and stderr are
// built per stream and joined with the stream split of stream.h.
//
//   containerlogs::Pipeline tpl;            // defaults from the section
//   WithRepeat(repeat)(tpl); WithFold(fold)(tpl); WithPatterns(patterns)(tpl);
//   b = tpl.SetupWithDefinition(def, fields, b, percent, key, containerID);
//   ... the factory's own stages ...
//   b = tpl.SetupOverridePipes(def, b, fields, annotations);
//   if (!b.IsOutputDevNull()) {
//     b = tpl.SetupFoldPipe(def, b, source, includeOverrides, containerID);
//     b = tpl.SetupRepeatPipe(def, b, source, includeOverrides, containerID);
//     b = tpl.SetupPatternsPipe(def, b, containerID);
//   }
//
// Every operation returns the builder to use next (the given one when it
// adds nothing) and never fails: a stage that cannot be made is logged under
// "quorvand/pipeline/watcher" and left out. The operations only read the
// Pipeline and the definition; a Pipeline that is not changed any more may
// be used from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/builder.h"
#include "pipeline/definition.h"
#include "pipeline/pipes/fold/fold.h"
#include "pipeline/pipes/patterns/patterns.h"
#include "pipeline/pipes/repeat/repeat.h"
#include "pipeline/pipes/thruput/rule.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {

// Order numbers of the stages that run after everything of order 0.
inline constexpr int kRepeatOrder = 101;
inline constexpr int kPatternsOrder = 300;
// The layout of stage timestamps when a definition gives none: RFC 3339
// with up to nine fractional digits.
inline constexpr std::string_view kDefaultTimestampLayout = "2006-01-02T15:04:05.999999999Z07:00";

// A multi-line pattern chosen by the container's fields.
struct EventPatternRule {
  // Field name to expression; "stream" and "docker_stream" match the
  // stream name, other names the container's text fields. Empty: matches.
  std::map<std::string, core::regexpx::Regexp> Matches;
  core::regexpx::Regexp Pattern;
};

struct Pipeline {
  bool JoinPartialEvents = false;
  bool JoinMultiLineEvents = false;
  core::Duration EventPatternMaxInterval{0};
  core::Duration EventPatternMaxWait{0};
  int64_t EventPatternMaxSize = 0;
  bool EventPatternGapBased = false;
  // Limits of the partial-line join when set; unset, it takes the
  // EventPattern limits. A set-up without join limits of its own gives
  // these, since a join with no interval, wait or size joins nothing.
  std::optional<core::Duration> PartialMaxInterval;
  std::optional<core::Duration> PartialMaxWait;
  std::optional<int64_t> PartialMaxSize;
  // Null: no default pattern.
  core::regexpx::Regexp EventPatternRegex;
  std::vector<EventPatternRule> EventPatternRules;
  bool StripTerminalEscapeSequences = false;
  core::regexpx::Regexp StripTerminalEscapeSequencesRegex;
  std::vector<std::shared_ptr<const pipes::thruput::Rule>> ThruputExemptRules;
  pipes::repeat::Settings Repeat;
  pipes::fold::Settings Fold;
  pipes::patterns::Settings Patterns;

  // Appends, at order 0: the acknowledgement stream, partial-line join,
  // multi-line join, line-end trim, escape stripping, allow list, deny list,
  // throughput exemption, replace (one stage per name), field extraction,
  // timestamp parsing, hashing (one stage per name) and sampling. `fields`
  // (the container's fields) may be null. A sampling percentage outside
  // 1..99 samples nothing; `samplingKey` may be null.
  PipelineBuilder SetupWithDefinition(const Definition& def, const EventFields* fields, PipelineBuilder b,
                                      int64_t samplingPercent, const core::regexpx::Regexp& samplingKey,
                                      std::string_view container) const;
  // Appends the override stage (order 0); index, source and type are
  // rendered over `fields` and `annotations`.
  PipelineBuilder SetupOverridePipes(const Definition& def, PipelineBuilder b, const EventFields* fields,
                                     const EventAnnotations& annotations) const;
  // Appends the fold stage (order 0), routed by acknowledgement stream.
  // `defaultSource` is the source events carry when no stream sets one;
  // `includeOverrides` adds the overrides' sources to the checked formats.
  PipelineBuilder SetupFoldPipe(const Definition& def, PipelineBuilder b, std::string_view defaultSource,
                                bool includeOverrides, std::string_view container) const;
  // Appends the repeat stage (order 101), routed by acknowledgement stream.
  PipelineBuilder SetupRepeatPipe(const Definition& def, PipelineBuilder b, std::string_view defaultSource,
                                  bool includeOverrides, std::string_view container) const;
  // Appends the one pattern-report stage (order 300) when a stream has
  // reports on.
  PipelineBuilder SetupPatternsPipe(const Definition& def, PipelineBuilder b, std::string_view container) const;

  // The single stages of SetupWithDefinition, in its order.
  PipelineBuilder SetupJoinPartialEventsPipes(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupJoinEventPatternPipes(const Definition& def, const EventFields* fields,
                                             PipelineBuilder b) const;
  PipelineBuilder SetupStripTerminalEscapeSequences(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupWhitelistPipes(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupBlacklistPipes(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupThruputExemptPipe(const EventFields* fields, PipelineBuilder b,
                                         std::string_view container) const;
  PipelineBuilder SetupReplacePipes(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupExtraction(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupTimestampParse(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupHashingPipes(const Definition& def, PipelineBuilder b) const;
  PipelineBuilder SetupSamplingPipe(const Definition& def, PipelineBuilder b, int64_t samplingPercent,
                                    const core::regexpx::Regexp& samplingKey) const;
};

// Options that give a Pipeline its factory-wide repeat, fold and pattern
// settings.
using Option = std::function<void(Pipeline&)>;
Option WithRepeat(pipes::repeat::Settings settings);
Option WithFold(pipes::fold::Settings settings);
Option WithPatterns(pipes::patterns::Settings settings);

// The multi-line pattern of the first rule that matches `stream` and
// `fields` (null fields: only rules without field entries can match); a
// null Regexp when none does.
core::regexpx::Regexp findPattern(const std::vector<EventPatternRule>& rules, std::string_view stream,
                                  const EventFields* fields);

}  // namespace quorvand::pipeline::watcher::factories::containerlogs
