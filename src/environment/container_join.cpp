/*
 * Fills the join settings of a container-log pipeline in one of two ways: an enabled PipeJoin sets
 * the event pattern and its limits and clears the partial limits, and otherwise the partial limits
 * come from the general section.
 */
#include "environment/container_join.h"

#include <algorithm>

#include "configuration/general.h"
#include "configuration/pipes.h"
#include "environment/pipes.h"

namespace quorvand::environment {

void containerJoin(const configuration::Configuration& conf,
                   pipeline::watcher::factories::containerlogs::Pipeline& stages) {
  namespace logs = pipeline::watcher::factories::containerlogs;
  for (const auto& [name, rule] : conf.PipeJoinPatterns) {
    if (!rule || rule->Disabled) continue;
    logs::EventPatternRule r;
    for (const auto& [field, re] : rule->MatchRegex) r.Matches.emplace(field, core::regexpx::Regexp(re));
    r.Pattern = core::regexpx::Regexp(rule->PatternRegex);
    // Rules are appended to what is there, so a second call on the same stages would add them
    // twice.
    stages.EventPatternRules.push_back(std::move(r));
  }
  const auto& join = conf.PipeJoin;
  stages.JoinMultiLineEvents = join && !join->Disabled;
  if (stages.JoinMultiLineEvents) {
    const JoinLimits limits = joinLimits(join.get());
    stages.EventPatternRegex = core::regexpx::Regexp(join->PatternRegex);
    stages.EventPatternMaxInterval = limits.Interval;
    stages.EventPatternMaxWait = limits.Wait;
    stages.EventPatternMaxSize = limits.MaxSize;
    stages.EventPatternGapBased = limits.GapBased;
    // The partial join takes the same limits.
    stages.PartialMaxInterval.reset();
    stages.PartialMaxWait.reset();
    stages.PartialMaxSize.reset();
    return;
  }
  // Lets g refer to a living object when there is no general section; the struct's own defaults
  // then apply.
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& g = conf.General ? *conf.General : noGeneral;
  stages.PartialMaxInterval = g.FileInputMaxIOWait;
  stages.PartialMaxWait = g.FileInputMaxIOWait;
  // Capped before the cast: a size above INT64_MAX would otherwise turn negative.
  stages.PartialMaxSize = static_cast<int64_t>(std::min<uint64_t>(g.FileInputLineMaxSize.Bytes(), INT64_MAX));
}

}  // namespace quorvand::environment
