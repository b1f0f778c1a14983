/*
 * Turns configuration sections into pipes and adds them to pipeline builders. setupSharedPipes
 * makes the pieces that pipelines have in common; AddEventPipes and addInputCommonPipes later pick
 * them up from the PipelineContext, the latter mixing them with the input's own pipes in a fixed
 * sequence. In between, small functions translate configuration keys into the settings of single
 * pipes. Unusable settings are mostly logged and left out, so that one bad section does not stop
 * the rest. Shared message pipes are closed by one shared closer, not by the pipelines that use
 * them.
 */
#include "environment/pipes.h"

#include <glob.h>

#include <mutex>
#include <re2/re2.h>

#include "configuration/general.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/pipes/blacklist/blacklist.h"
#include "pipeline/pipes/eventcount/eventcount.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/pipes/thruput/exempt.h"
#include "pipeline/pipes/thruput/rule.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/pipes/whitelist/whitelist.h"

namespace quorvand::environment {

namespace {

namespace pipes = pipeline::pipes;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

// Only the shared message pipes and the pattern reports are added with an explicit order; the
// other pipes here leave it to the pipeline builder.
constexpr int kMessagePipesOrder = 200;
constexpr int kPatternsOrder = 300;

// Runs the stored function on every Build, so whether pipelines share a pipe or get their own
// depends on what that function returns. An empty function is not noticed until Build, where the
// call throws.
class funcBuilder final : public pipeline::PipeBuilder {
 public:
  explicit funcBuilder(std::function<core::Result<std::shared_ptr<pipeline::Pipe>>()> make) : make_(std::move(make)) {}
  core::Result<std::shared_ptr<pipeline::Pipe>> Build() override { return make_(); }

 private:
  std::function<core::Result<std::shared_ptr<pipeline::Pipe>>()> make_;
};

// A shared pipe as one pipeline holds it: everything but the Closer role,
// so the pipeline's close passes it by.
class leftOpen final : public pipeline::Pipe {
 public:
  explicit leftOpen(std::shared_ptr<pipeline::Pipe> inner) : inner_(std::move(inner)) {}
  // Every pipeline that holds a wrapper around the same inner pipe forwards to that one object, so
  // the inner pipe can be initialized more than once and with different contexts.
  core::Result<void> Initialize(const pipeline::Context& ctx,
                                const std::shared_ptr<const pipeline::PipelineConfiguration>& conf) override {
    return inner_->Initialize(ctx, conf);
  }
  std::string Name() const override { return inner_->Name(); }
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx,
                                                      pipeline::Source& source) override {
    return inner_->Next(ctx, source);
  }

 private:
  // Also held by the sharedCloser, which is what finally closes it.
  std::shared_ptr<pipeline::Pipe> inner_;
};

// Closes the shared message pipes, once.
class sharedCloser final : public pipeline::Closer {
 public:
  explicit sharedCloser(std::vector<std::shared_ptr<pipeline::Pipe>> pipes) : pipes_(std::move(pipes)) {}
  // Takes the list out under the lock and closes the pipes after releasing it, so the mutex is not
  // held while a pipe shuts down. A second call finds an empty list and returns success, possibly
  // while the first is still closing.
  core::Result<void> Close() override {
    std::vector<std::shared_ptr<pipeline::Pipe>> pipes;
    {
      std::lock_guard lock(mu_);
      pipes.swap(pipes_);
    }
    std::vector<core::Error> errs;
    for (const auto& p : pipes) {
      // Not every pipe has something to close; those without the Closer role are passed over.
      if (auto* c = dynamic_cast<pipeline::Closer*>(p.get())) {
        if (auto r = c->Close(); !r) errs.push_back(r.error());
      }
    }
    // A failing pipe does not stop the ones after it from being closed. If the second and third of
    // three fail, all three have been asked to close and the second's error is returned.
    if (errs.empty()) return core::Ok();
    return core::Fail(errs.front());
  }

 private:
  std::mutex mu_;  // guards pipes_
  std::vector<std::shared_ptr<pipeline::Pipe>> pipes_;
};

// An absent duration and an explicit zero both count as not set.
bool durationSet(const std::optional<core::Duration>& d) { return d && d->count() != 0; }

// The allow, deny and exemption lists of per-field expressions combined
// into one: a null Regexp when there is nothing to combine or it does not
// compile (logged with `what`).
core::regexpx::Regexp combined(const std::map<std::string, core::ini::Regex>& list, std::string_view what,
                               const std::string& name) {
  if (list.empty()) return {};
  // The list is compiled as a whole, so one bad expression discards all of it and the caller adds
  // no pipe for that list.
  auto re = core::regexpx::CompileMultiRegexp(list);
  if (!re) {
    logger().Warn().Printf("failed to compile {} regex list for {}. {}", what, name, re.error().Message());
    return {};
  }
  return *re;
}

std::shared_ptr<pipeline::PipeBuilder> exemptBuilder(core::regexpx::Regexp re) {
  // The expression is captured by value because Build may run long after the caller's options are
  // gone.
  return newPipeBuilder([re]() -> core::Result<std::shared_ptr<pipeline::Pipe>> { return pipes::thruput::ExemptPipe(re); });
}

}  // namespace

std::shared_ptr<pipeline::PipeBuilder> newPipeBuilder(std::function<core::Result<std::shared_ptr<pipeline::Pipe>>()> make) {
  return std::make_shared<funcBuilder>(std::move(make));
}

// Calls make on each Build, so every pipeline gets the processor that call returns, wrapped in a
// PipeStream of its own.
std::shared_ptr<pipeline::PipeBuilder> newProcessorBuilder(
    std::function<std::shared_ptr<pipeline::PipeProcessor>()> make) {
  return newPipeBuilder([make = std::move(make)]() -> core::Result<std::shared_ptr<pipeline::Pipe>> {
    return std::make_shared<pipeline::PipeStream>(make());
  });
}

SharedPipes setupSharedPipes(const configuration::Configuration& conf) {
  // Stands in for a missing general section so that the code below can read defaults without null
  // checks; it is static because general refers to it.
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& general = conf.General ? *conf.General : noGeneral;
  SharedPipes out;

  if (general.ThruputPerSecond.Bytes() != 0) {
    // The size is unsigned and the cap signed: a value above INT64_MAX is lowered to it, since a
    // plain cast would turn 2^63 into a negative number.
    out.GlobalThruput = pipes::thruput::NewBuilder(
        "global", static_cast<int64_t>(std::min<uint64_t>(general.ThruputPerSecond.Bytes(), INT64_MAX)));
  }
  // One limit is enough to create the pipe; the other is then passed as zero.
  if (durationSet(general.TooOldEvents) || durationSet(general.TooNewEvents)) {
    out.TimeCorrection = pipes::timecorrection::NewBuilder("global", general.TooOldEvents.value_or(core::Duration{0}),
                                                           general.TooNewEvents.value_or(core::Duration{0}));
  }

  // Holds the real pipes, replace patterns first and then hash patterns. Pipelines receive only
  // wrappers around them.
  std::vector<std::shared_ptr<pipeline::Pipe>> owned;
  owned.reserve(conf.PipeReplacePatterns.size() + conf.PipeHashPatterns.size());
  for (const auto& [name, section] : conf.PipeReplacePatterns) {
    if (!section || section->Disabled || !section->PatternRegex) continue;
    owned.push_back(std::make_shared<pipeline::PipeStream>(
        pipes::replace::NewProcessor(core::regexpx::Regexp(section->PatternRegex), section->Replace)));
  }
  for (const auto& [name, section] : conf.PipeHashPatterns) {
    if (!section || section->Disabled) continue;
    if (!section->Match) {
      logger().Warn().Printf("pipe.hash::{} has no match regex; skipping", name);
      continue;
    }
    if (section->Field) {
      const auto& groups = section->Match->NamedCapturingGroups();
      // A field that the regex does not capture, say user with no group of that name, only earns a
      // warning; the hashing pipe is still added with that field.
      if (section->Field->empty() || !groups.contains(*section->Field)) {
        logger().Warn().Printf("pipe.hash::{}: field {} is not a named capture group in regex {}", name,
                               core::text::Quote(*section->Field), core::text::Quote(section->Match->pattern()));
      }
    }
    owned.push_back(std::make_shared<pipeline::PipeStream>(pipes::hashing::NewProcessor(
        core::regexpx::Regexp(section->Match), section->Function.value_or(""), section->Field)));
  }
  out.MessagePipes.reserve(owned.size());
  // The wrappers must be made before owned is moved into the closer on the next statement, which
  // leaves it empty.
  for (const auto& p : owned) out.MessagePipes.push_back(std::make_shared<leftOpen>(p));
  out.Closer = std::make_shared<sharedCloser>(std::move(owned));

  out.ThruputExemptRules = thruputExemptRules(conf.PipeThruputExempt);
  return out;
}

// Makes one rule per usable section, in name order. Disabled sections and those without a pattern
// are dropped silently, while a bad matchRegex is logged and drops its section.
std::vector<std::shared_ptr<const pipes::thruput::Rule>> thruputExemptRules(
    const configuration::SectionMap<configuration::PipeThruputExemptConfig>& sections) {
  std::vector<std::shared_ptr<const pipes::thruput::Rule>> rules;
  // SectionMap is ordered by name, and so are the matchRegex. keys.
  for (const auto& [name, section] : sections) {
    if (!section || section->Disabled || !section->PatternRegex) continue;
    auto rule = std::make_shared<pipes::thruput::Rule>();
    rule->Name = name;
    rule->Pattern = core::regexpx::Regexp(section->PatternRegex);
    std::vector<std::string> selectors;
    bool usable = true;
    for (const auto& [field, expr] : section->MatchRegex) {
      // This text is logged for an empty expression; a compile error replaces it with its own
      // message.
      std::string why = "<nil>";
      if (!expr.empty()) {
        auto re = core::regexpx::Compile(expr);
        if (re) {
          selectors.push_back(field + "=" + re->String());
          rule->Matches.emplace(field, *re);
          continue;
        }
        why = re.error().Message();
      }
      logger().Warn().Printf(
          "pipe.thruput_exempt::{}: matchRegex.{} does not select anything ({}); leaving the section out", name,
          field, why);
      // The whole section goes, not just this selector: a rule with one condition fewer would
      // exempt more workloads than were asked for.
      usable = false;
      break;
    }
    if (!usable) continue;
    // With no selectors the rule covers every workload; otherwise they are joined for the log, as
    // in "the workloads where a=x, b=y".
    std::string where = "every workload";
    if (!selectors.empty()) {
      where = "the workloads where ";
      for (size_t i = 0; i < selectors.size(); ++i) {
        if (i > 0) where += ", ";
        where += selectors[i];
      }
    }
    // Logged before the move below, after which rule is null and could not be read.
    logger().Info().Printf("pipe.thruput_exempt::{}: no thruput cap holds back the lines matching {} in the logs of {}",
                           name, rule->Pattern.String(), where);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Returns null when the section is absent, disabled or refused by the event counter, so the caller
// has to check before adding the result.
std::shared_ptr<pipeline::PipeBuilder> setupEventCount(const configuration::Configuration& conf) {
  const auto& section = conf.PipeEventCount;
  if (!section || section->Disabled) return nullptr;
  pipes::eventcount::Config c;
  c.Labels = configuration::splitList(section->Labels);
  c.Fields = configuration::splitList(section->Fields);
  c.MaxSeries = section->MaxSeries;
  auto b = pipes::eventcount::NewBuilder(std::move(c));
  if (!b) {
    logger().Warn().Printf("pipe.eventcount: {}; not counting events", b.error().Message());
    return nullptr;
  }
  return *b;
}

// Adds only the shared pipes, for pipelines that take none of the input options. Time correction
// and the global cap may be null, meaning that they are not configured.
pipeline::PipelineBuilder AddEventPipes(const PipelineContext& ctx, pipeline::PipelineBuilder b) {
  if (ctx.TimeCorrection) b = b.AddPipeBuilder(ctx.TimeCorrection);
  if (ctx.GlobalThruput) b = b.AddPipeBuilder(ctx.GlobalThruput);
  for (const auto& p : ctx.MessagePipes) b = b.AddPipeWithOrder(p, kMessagePipesOrder);
  return b;
}

pipes::repeat::Settings repeatSettings(const configuration::RepeatKeys& keys) {
  pipes::repeat::Settings s;
  s.Enabled = keys.RepeatEnabled;
  s.MaxSpan = keys.RepeatMaxSpan;
  s.Offsets = keys.RepeatOffsets;
  s.MaxKeys = keys.RepeatMaxKeys;
  s.MaxCount = keys.RepeatMaxCount;
  // Clamped before the cast, as for the global cap; the fold, patterns and join sizes below are
  // treated the same way.
  s.MaxBytes = static_cast<int64_t>(std::min<uint64_t>(keys.RepeatMaxBytes.Bytes(), INT64_MAX));
  return s;
}

pipes::fold::Settings foldSettings(const configuration::FoldKeys& keys) {
  pipes::fold::Settings s;
  s.Enabled = keys.FoldEnabled;
  s.MaxPerMinute = keys.FoldMaxPerMinute;
  s.Keep = core::regexpx::Regexp(keys.FoldKeep);
  s.MaxBytes = static_cast<int64_t>(std::min<uint64_t>(keys.FoldMaxBytes.Bytes(), INT64_MAX));
  return s;
}

pipes::patterns::Settings patternsSettings(const configuration::PatternsKeys& keys, const std::string& sectionType) {
  pipes::patterns::Settings s;
  s.Enabled = keys.PatternsEnabled;
  s.Interval = keys.PatternsInterval;
  s.Top = keys.PatternsTop;
  s.MaxBytes = static_cast<int64_t>(std::min<uint64_t>(keys.PatternsMaxBytes.Bytes(), INT64_MAX));
  s.Type = keys.PatternsType;
  // An explicit type wins. Otherwise a section type of "file" gives "file_patterns", and with no
  // section type either, the type stays empty.
  if (s.Type.empty() && !sectionType.empty()) s.Type = sectionType + "_patterns";
  return s;
}

// A missing section or a zero value keeps the default that JoinLimits itself carries, so zero
// cannot be used to switch a limit off here.
JoinLimits joinLimits(const configuration::PipeJoinConfig* section) {
  JoinLimits l;
  if (!section) return l;
  if (section->MaxInterval.count() != 0) l.Interval = section->MaxInterval;
  if (section->MaxWait.count() != 0) l.Wait = section->MaxWait;
  if (section->MaxSize.Bytes() != 0) l.MaxSize = static_cast<int64_t>(std::min<uint64_t>(section->MaxSize.Bytes(), INT64_MAX));
  // Copied without a test, since false is a real choice here and not a sign of an unset key.
  l.GapBased = section->GapBased;
  return l;
}

// Adds event joining when a pattern is given. Without one, or when the join settings are refused,
// the builder comes back without a join pipe and the pipeline works on unjoined lines.
pipeline::PipelineBuilder addEventJoin(pipeline::PipelineBuilder b, const configuration::Configuration& conf,
                                       const core::ini::Regex& eventPattern,
                                       const std::function<void(pipeline::pipes::join::Config&)>& finish,
                                       std::string_view refused) {
  if (!eventPattern) return b;
  pipeline::pipes::join::Config j;
  j.Pattern = core::regexpx::Regexp(eventPattern);
  const JoinLimits limits = joinLimits(conf.PipeJoin.get());
  j.Interval = limits.Interval;
  j.Wait = limits.Wait;
  j.MaxSize = limits.MaxSize;
  j.GapBased = limits.GapBased;
  // Runs after the configured limits are filled in, so the caller can override them, and before
  // the trial pipe, so the check sees the final settings.
  if (finish) finish(j);
  // Checked once here, so that a section with unusable settings runs
  // without joining rather than failing every pipeline it builds.
  if (auto probe = pipeline::pipes::join::NewPipe(j); !probe) {
    logger().Warn().Printf("{} - {}", refused, probe.error().Message());
    return b;
  } else {
    (void)(*probe)->Close();
  }
  // The trial pipe has been closed and is not reused; the builder makes pipes from the same
  // settings.
  return b.AddPipeBuilder(pipeline::pipes::join::NewPipeBuilder(j));
}

// The order of the calls is part of the behaviour: exemptions come ahead of both thruput caps, and
// the allow and deny lists come after the shared message pipes. An option that is empty or zero
// simply leaves its pipe out.
pipeline::PipelineBuilder addInputCommonPipes(pipeline::PipelineBuilder b, const PipelineContext& ctx,
                                              const InputCommonOptions& o) {
  // 1, 2. Thruput exemptions.
  if (o.ThruputExempt) b = b.AddPipeBuilder(exemptBuilder(o.ThruputExempt));
  // A separate pipe from the single expression above, so both can be present. The condition is
  // false for an empty list and for one that did not compile.
  if (auto re = combined(o.ThruputExemptList, "thruputExempt", o.Name)) b = b.AddPipeBuilder(exemptBuilder(re));
  // 3. Sampling. Only percentages of 1 to 99 get here, which the sampling
  // pipe never refuses.
  if (o.SamplingPercent >= 1 && o.SamplingPercent <= 99) {
    b = b.AddPipeBuilder(pipes::sampling::NewBuilder(o.SamplingPercent, o.SamplingKey));
  }
  // 4 to 7. Time correction and thruput caps: the input's, then the global.
  if (durationSet(o.TooOldEvents) || durationSet(o.TooNewEvents)) {
    b = b.AddPipeBuilder(pipes::timecorrection::NewBuilder(o.Name, o.TooOldEvents.value_or(core::Duration{0}),
                                                           o.TooNewEvents.value_or(core::Duration{0})));
  }
  if (ctx.TimeCorrection) b = b.AddPipeBuilder(ctx.TimeCorrection);
  // The input's cap does not replace the global one: with both configured, events go through two
  // caps, this one first.
  if (o.ThruputPerSecond != 0) b = b.AddPipeBuilder(pipes::thruput::NewBuilder(o.Name, o.ThruputPerSecond));
  if (ctx.GlobalThruput) b = b.AddPipeBuilder(ctx.GlobalThruput);
  // 8. The shared message pipes.
  for (const auto& p : ctx.MessagePipes) b = b.AddPipeWithOrder(p, kMessagePipesOrder);
  // 9 to 12. Allow and deny lists.
  if (o.Whitelist) {
    // Captures a copy of the expression, not o, which is only a reference and may be gone when the
    // pipeline is built.
    b = b.AddPipeBuilder(newProcessorBuilder([re = o.Whitelist] { return pipes::whitelist::NewProcessor(re); }));
  }
  if (auto re = combined(o.WhitelistList, "whitelist", o.Name)) {
    b = b.AddPipeBuilder(newProcessorBuilder([re] { return pipes::whitelist::NewProcessor(re); }));
  }
  if (o.Blacklist) {
    b = b.AddPipeBuilder(newProcessorBuilder([re = o.Blacklist] { return pipes::blacklist::NewProcessor(re); }));
  }
  if (auto re = combined(o.BlacklistList, "blacklist", o.Name)) {
    b = b.AddPipeBuilder(newProcessorBuilder([re] { return pipes::blacklist::NewProcessor(re); }));
  }
  // 13 to 15. Fold, repeat and pattern reports, which a syslog output may
  // refuse.
  const std::string output = b.GetOutputName();
  // Fold and repeat are given the syslog format along with the output name; patterns gets the
  // output name alone.
  const std::vector<std::string> formats{o.SyslogFormat};
  if (o.Fold.Enabled) {
    // The builder decides whether it fits the output: a null builder with a reason is logged, and
    // a null builder with an empty reason is skipped without a word.
    auto [builder, reason] = o.Fold.Builder(nullptr, output, formats);
    if (builder) {
      b = b.AddPipeBuilder(builder);
    } else if (!reason.empty()) {
      logger().Warn().Printf("not folding the lines of {}: {}", o.Name, reason);
    }
  }
  if (o.Repeat.Enabled) {
    auto [builder, reason] = o.Repeat.Builder(nullptr, formats, output);
    if (builder) {
      b = b.AddPipeBuilder(builder);
    } else if (!reason.empty()) {
      logger().Warn().Printf("not grouping the repeated lines of {}: {}", o.Name, reason);
    }
  }
  if (o.Patterns.Enabled) {
    auto [builder, reason] = o.Patterns.Builder(nullptr, output);
    if (builder) {
      // Unlike fold and repeat, this one is placed by explicit order.
      b = b.AddPipeBuilderWithOrder(builder, kPatternsOrder);
    } else if (!reason.empty()) {
      logger().Warn().Printf("not reporting the patterns of {}: {}", o.Name, reason);
    }
  }
  return b;
}

// Returns the first match in sorted order. When nothing matches, the pattern is malformed or the
// search fails, the pattern itself comes back, so the caller still has a path to try and cannot
// tell these cases apart from the result.
std::string ResolveFileWithGlob(const std::string& pattern) {
  // glob(3) takes an unclosed bracket literally; a pattern is malformed
  // there as in every other glob this agent reads.
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Skips the escaped character, so that an escaped bracket does not open a set.
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '[') continue;
    size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
    // A closing bracket directly after the opening, or after its negation sign, is a member of the
    // set. In "[]a]" the set therefore ends at the last character, while "[]" has no end and is
    // malformed.
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') ++j;
    if (j >= pattern.size()) {
      logger().Debug().Printf("failed to run {} as glob. syntax error in pattern", pattern);
      return pattern;
    }
    // Continues after the closing bracket, so an opening bracket inside the set is not taken for a
    // new one.
    i = j;
  }
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::string out = pattern;
  if (rc == 0 && g.gl_pathc > 0) {
    // Copied into a string here because globfree below releases the path list.
    out = g.gl_pathv[0];  // glob(3) sorts its results
  } else if (rc != 0 && rc != GLOB_NOMATCH) {
    // Finding no match is an ordinary outcome and is not logged; only real failures are.
    logger().Debug().Printf("failed to run {} as glob. {}", pattern, rc == GLOB_NOSPACE ? "out of memory" : "read error");
  }
  ::globfree(&g);
  return out;
}

}  // namespace quorvand::environment
