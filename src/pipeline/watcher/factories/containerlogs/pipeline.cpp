/*
 * Adds the processing stages for one container's log lines to a PipelineBuilder, with separate
 * settings for stdout and stderr. SetupWithDefinition chains the main stages in a fixed order,
 * from marking the acknowledgement stream through joining, cleaning and filtering to extraction,
 * hashing and sampling. A per-stream stage collects up to two pieces and adds nothing when both
 * are missing. Overrides, folding, repeats and patterns are separate calls, so the caller decides
 * whether and when to add them. The builder is moved in and handed back, so callers must go on
 * with the returned one.
 */
#include "pipeline/watcher/factories/containerlogs/pipeline.h"

#include <re2/re2.h>

#include <array>
#include <set>
#include <variant>

#include "core/ini/location.h"
#include "core/log/logger.h"
#include "pipeline/pipes/blacklist/blacklist.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/pipes/thruput/exempt.h"
#include "pipeline/pipes/time_extract/time_extract.h"
#include "pipeline/pipes/trim/trim.h"
#include "pipeline/pipes/whitelist/whitelist.h"
#include "pipeline/template.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {

namespace {

core::log::Logger& logger() {
  // The static reference is looked up on first use and then kept.
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/watcher");
  return l;
}

// An explicit value wins even when it is false: a stream with JoinPartial set to false is not
// joined although the pipeline's default is true.
template <typename T>
T valueOr(const Leaf<T>& leaf, T fallback) {
  return leaf ? *leaf : fallback;
}

// One per-stream piece of a stage: [0] stdout, [1] stderr.
template <typename T>
using PerStream = std::array<std::shared_ptr<T>, 2>;

// The order must agree with PerStream and streamLogs, since the same index picks the name, the
// settings and the slot.
constexpr std::array<std::string_view, 2> kStreams{kStdOut, kStdErr};

const DefinitionContainerLogs& streamLogs(const Definition& def, size_t i) {
  return i == 0 ? def.StdOut.Logs : def.StdErr.Logs;
}

// A stream without a processor keeps a null slot. The callers make sure that at least one slot is
// filled.
std::shared_ptr<StreamProcessor> byStream(PerStream<PipeProcessor> p) {
  auto sp = std::make_shared<StreamProcessor>();
  sp->Field = std::string(kStreamField);
  sp->StdOut = std::move(p[0]);
  sp->StdErr = std::move(p[1]);
  return sp;
}

// A processor stage: one StreamProcessor as a PipeStream, when a stream has
// a processor.
PipelineBuilder addProcessorStage(PipelineBuilder b, PerStream<PipeProcessor> p) {
  // Checked before anything is wrapped, so a stage that neither stream uses adds no pipe at all.
  if (!p[0] && !p[1]) return b;
  return b.AddPipe(std::make_shared<PipeStream>(byStream(std::move(p))));
}

// A builder stage: one StreamPipeBuilder routed by the "stream" field, when
// a stream has a builder.
PipelineBuilder addBuilderStage(PipelineBuilder b, PerStream<PipeBuilder> p) {
  if (!p[0] && !p[1]) return b;
  auto sb = std::make_shared<StreamPipeBuilder>();
  sb->Field = std::string(kStreamField);
  sb->StdOut = std::move(p[0]);
  sb->StdErr = std::move(p[1]);
  return b.AddPipeBuilder(std::move(sb));
}

// Leaves out unset entries and sorts the rest by name, so the combined expression does not depend
// on the order of the configuration.
std::map<std::string, core::regexpx::Regexp> regexpTable(const RegexpMap& m) {
  std::map<std::string, core::regexpx::Regexp> out;
  for (const auto& [name, re] : m)
    if (re) out.emplace(name, *re);
  return out;
}

// Stages 6 and 7: `make` builds the filter from the combined expression.
template <typename Make>
PipelineBuilder addLineFilter(const Definition& def, PipelineBuilder b, std::string_view kind, Make make,
                              const RegexpMap DefinitionLogs::*table) {
  PerStream<PipeProcessor> p;
  for (size_t i = 0; i < 2; ++i) {
    // The member pointer selects the Whitelist or the Blacklist table, so both filters share this
    // loop.
    const RegexpMap& m = streamLogs(def, i).*table;
    if (m.empty()) continue;
    auto re = core::regexpx::CompileMultiCoreRegexp(regexpTable(m));
    if (!re) {
      // An expression that does not compile costs only this stream its filter; the other stream is
      // still set up.
      logger().Warn().Printf("failed to compile {} {} regexp: {}", kStreams[i], kind, re.error().Message());
      continue;
    }
    // Success can still mean an empty expression, for instance when the table's entries are all
    // unset, and then there is nothing to filter by.
    if (!*re) continue;
    logger().Debug().Printf("{} {} = {}", kStreams[i], kind, re->String());
    p[i] = make(*re);
  }
  return addProcessorStage(std::move(b), std::move(p));
}

// Text is held either as a string or behind a shared TextRef. The view points into the value and
// must not outlive it; anything else gives an empty view.
std::string_view fieldText(const FieldValue* v) {
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* r = std::get_if<TextRef>(v); r && *r) return **r;
  return {};
}

// Tells an empty text from a value that is no text, which fieldText cannot do. Without it, an
// expression that accepts the empty string would match a number or a missing field.
bool isText(const FieldValue* v) {
  return v && (std::holds_alternative<std::string>(*v) ||
               (std::holds_alternative<TextRef>(*v) && std::get<TextRef>(*v) != nullptr));
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " a b " the first kept index is 1 and the last is 3, so three characters remain: "a b".
  // The result is a view into the argument.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string> ownFormats(const DefinitionLogs& logs, std::string_view defaultSource, bool includeOverrides) {
  std::string name;
  if (logs.Source) name = std::string(trimSpace(*logs.Source));
  // A Source made up only of blanks counts as unset and gives way to the default.
  if (name.empty()) name = std::string(defaultSource);
  if (!includeOverrides) return {name};
  return pipes::repeat::Formats(name, logs.Override);
}

bool namesItsStream(const Leaf<core::regexpx::Regexp>& extraction) {
  // Both the leaf and the expression inside it can be empty, so both are tested before the groups
  // are read.
  if (!extraction || !*extraction) return false;
  return extraction->RE2().NamedCapturingGroups().contains("stream");
}

std::vector<std::string> streamFormats(const Definition& def, size_t i, std::string_view defaultSource,
                                       bool includeOverrides) {
  const DefinitionContainerLogs& logs = streamLogs(def, i);
  std::vector<std::string> formats = ownFormats(logs, defaultSource, includeOverrides);
  // A group named "stream" can change which stream a line appears to belong to, so its own formats
  // are not enough. For stdout the list then holds stdout's formats, stderr's and the common ones,
  // in that order. Duplicates are not removed here.
  if (namesItsStream(logs.Extraction)) {
    for (auto& f : ownFormats(streamLogs(def, 1 - i), defaultSource, includeOverrides)) formats.push_back(std::move(f));
    for (auto& f : ownFormats(def.Logs, defaultSource, includeOverrides)) formats.push_back(std::move(f));
  }
  return formats;
}

// Fold and repeat: one StreamPipeBuilder routed by acknowledgement stream.
template <typename Ask>
PipelineBuilder addAckRoutedStage(PipelineBuilder b, int order, std::string_view warning, std::string_view container,
                                  Ask ask) {
  PerStream<PipeBuilder> p;
  std::string reasons;
  for (size_t i = 0; i < 2; ++i) {
    // An empty builder with a reason is a refusal worth reporting; an empty builder without one
    // means the stage is simply not wanted.
    auto [builder, reason] = ask(i);
    if (builder) {
      p[i] = std::move(builder);
    } else if (!reason.empty()) {
      if (!reasons.empty()) reasons += "; ";
      reasons.append(kStreams[i]).append(": ").append(reason);
    }
  }
  // Reasons from both streams share one warning, in the form "stdout: x; stderr: y". It is logged
  // even if the other stream did get its builder.
  if (!reasons.empty()) logger().Warn().Printf("{} {}: {}", warning, container, reasons);
  if (!p[0] && !p[1]) return b;
  auto sb = std::make_shared<StreamPipeBuilder>();
  // Routes by the stream recorded for acknowledgement and not by the "stream" field, which an
  // extraction may have replaced by the time these stages run.
  sb->ByAckStream = true;
  sb->StdOut = std::move(p[0]);
  sb->StdErr = std::move(p[1]);
  return b.AddPipeBuilderWithOrder(std::move(sb), order);
}

}  // namespace

core::regexpx::Regexp findPattern(const std::vector<EventPatternRule>& rules, std::string_view stream,
                                  const EventFields* fields) {
  // The first rule whose conditions all hold decides. A rule without conditions matches
  // everything, so rules placed after it are never reached.
  for (const EventPatternRule& rule : rules) {
    bool all = true;
    for (const auto& [key, re] : rule.Matches) {
      // Both keys are tested against the stream being set up, not against a field, because the
      // choice is made before there are any events.
      if (key == "stream" || key == "docker_stream") {
        all = re.Match(stream);
      } else {
        const FieldValue* v = fields ? fields->Lookup(key) : nullptr;
        // A field that is missing or is no text fails the rule, as does any field condition when
        // no fields were given.
        all = isText(v) && re.Match(fieldText(v));
      }
      if (!all) break;
    }
    if (all) return rule.Pattern;
  }
  // The empty expression tells the caller to fall back to its own default.
  return {};
}

PipelineBuilder Pipeline::SetupWithDefinition(const Definition& def, const EventFields* fields, PipelineBuilder b,
                                              int64_t samplingPercent, const core::regexpx::Regexp& samplingKey,
                                              std::string_view container) const {
  // Must come first, while the "stream" field still holds the original stream; the extraction
  // further down could change it.
  b = b.AddPipe(std::make_shared<PipeStream>(std::make_shared<ackStream>(std::string(kStreamField))));
  // Pieces of one line are put together before whole lines are joined into events, so the event
  // pattern is tested against complete lines.
  b = SetupJoinPartialEventsPipes(def, std::move(b));
  b = SetupJoinEventPatternPipes(def, fields, std::move(b));
  // Trims only the end of the joined event, so the line breaks between its lines remain.
  b = b.AddPipe(std::make_shared<PipeStream>(std::make_shared<pipes::trim::pipe>(pipes::trim::Side::kEnd, "\r\n")));
  // Runs ahead of the filters, so their expressions see the text without escape sequences.
  b = SetupStripTerminalEscapeSequences(def, std::move(b));
  b = SetupWhitelistPipes(def, std::move(b));
  b = SetupBlacklistPipes(def, std::move(b));
  b = SetupThruputExemptPipe(fields, std::move(b), container);
  b = SetupReplacePipes(def, std::move(b));
  b = SetupExtraction(def, std::move(b));
  // Follows the extraction because the timestamp may be read from a field that the extraction
  // creates.
  b = SetupTimestampParse(def, std::move(b));
  b = SetupHashingPipes(def, std::move(b));
  return SetupSamplingPipe(def, std::move(b), samplingPercent, samplingKey);
}

PipelineBuilder Pipeline::SetupJoinPartialEventsPipes(const Definition& def, PipelineBuilder b) const {
  PerStream<PipeBuilder> p;
  for (size_t i = 0; i < 2; ++i) {
    if (!valueOr(streamLogs(def, i).JoinPartial, JoinPartialEvents)) continue;
    // Each limit falls back on its own: with only PartialMaxWait set, the interval and the size
    // still come from the event pattern's limits.
    p[i] = pipes::partial::NewPipeBuilder(PartialMaxInterval.value_or(EventPatternMaxInterval),
                                          PartialMaxWait.value_or(EventPatternMaxWait),
                                          PartialMaxSize.value_or(EventPatternMaxSize));
  }
  return addBuilderStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupJoinEventPatternPipes(const Definition& def, const EventFields* fields,
                                                     PipelineBuilder b) const {
  PerStream<PipeBuilder> p;
  for (size_t i = 0; i < 2; ++i) {
    const DefinitionContainerLogs& logs = streamLogs(def, i);
    if (!valueOr(logs.JoinMultiLine, JoinMultiLineEvents)) continue;
    core::regexpx::Regexp pattern;
    // The stream's own pattern comes first, then the first matching rule, then the pipeline's
    // default. If all three are empty the stream is not joined, even though joining is switched
    // on.
    if (logs.EventPattern && *logs.EventPattern) pattern = *logs.EventPattern;
    if (!pattern) pattern = findPattern(EventPatternRules, kStreams[i], fields);
    if (!pattern) pattern = EventPatternRegex;
    if (!pattern) continue;
    logger().Debug().Printf("using pattern {} for {}", pattern.String(), kStreams[i]);
    pipes::join::Config conf;
    conf.Pattern = pattern;
    // Interval, wait and size can each be overridden separately; the configured size is converted
    // to a byte count.
    conf.Interval = logs.EventPatternMaxInterval ? *logs.EventPatternMaxInterval : EventPatternMaxInterval;
    conf.Wait = logs.EventPatternMaxWait ? *logs.EventPatternMaxWait : EventPatternMaxWait;
    conf.MaxSize =
        logs.EventPatternMaxSize ? static_cast<int64_t>(logs.EventPatternMaxSize->Bytes()) : EventPatternMaxSize;
    conf.GapBased = valueOr(logs.EventPatternGapBased, EventPatternGapBased);
    p[i] = pipes::join::NewPipeBuilder(std::move(conf));
  }
  return addBuilderStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupStripTerminalEscapeSequences(const Definition& def, PipelineBuilder b) const {
  PerStream<PipeProcessor> p;
  // The expression belongs to the pipeline, so a stream that asks for stripping gets none while it
  // is empty.
  if (StripTerminalEscapeSequencesRegex) {
    for (size_t i = 0; i < 2; ++i) {
      if (!valueOr(streamLogs(def, i).EscapeTerminalSequences, StripTerminalEscapeSequences)) continue;
      // The empty replacement deletes each match.
      p[i] = pipes::replace::NewProcessor(StripTerminalEscapeSequencesRegex, "");
    }
  }
  return addProcessorStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupWhitelistPipes(const Definition& def, PipelineBuilder b) const {
  return addLineFilter(
      def, std::move(b), "whitelist", [](const core::regexpx::Regexp& re) { return pipes::whitelist::NewProcessor(re); },
      &DefinitionLogs::Whitelist);
}

PipelineBuilder Pipeline::SetupBlacklistPipes(const Definition& def, PipelineBuilder b) const {
  return addLineFilter(
      def, std::move(b), "blacklist", [](const core::regexpx::Regexp& re) { return pipes::blacklist::NewProcessor(re); },
      &DefinitionLogs::Blacklist);
}

PipelineBuilder Pipeline::SetupThruputExemptPipe(const EventFields* fields, PipelineBuilder b,
                                                 std::string_view container) const {
  PerStream<PipeProcessor> p;
  for (size_t i = 0; i < 2; ++i) {
    // The rules are resolved once per stream at setup, from the stream name and the container's
    // fields, and not for each event.
    auto re = pipes::thruput::ExemptionFor(ThruputExemptRules, kStreams[i], fields);
    if (!re) {
      logger().Warn().Printf("failed to compile the thruput exemption for {} of container {}: {}", kStreams[i],
                             container, re.error().Message());
      continue;
    }
    if (!*re) continue;
    logger().Debug().Printf("thruput exemption for {} of container {} = {}", kStreams[i], container, re->String());
    p[i] = pipes::thruput::NewExemptProcessor(*re);
  }
  // This stage needs its own kind of pipe, so it cannot go through addProcessorStage and repeats
  // that function's check for two empty slots.
  if (!p[0] && !p[1]) return b;
  return b.AddPipe(pipes::thruput::NewExemptPipe(byStream(std::move(p))));
}

PipelineBuilder Pipeline::SetupReplacePipes(const Definition& def, PipelineBuilder b) const {
  // Collects the names used by either stream, sorted. With "b" and "a" on stdout and only "b" on
  // stderr, stage "a" serves stdout alone and stage "b" then serves both, so a later replacement
  // works on the result of an earlier one.
  std::set<std::string> names;
  for (size_t i = 0; i < 2; ++i)
    for (const auto& [name, _] : streamLogs(def, i).Replace) names.insert(name);
  for (const std::string& name : names) {
    PerStream<PipeProcessor> p;
    for (size_t i = 0; i < 2; ++i) {
      const auto& table = streamLogs(def, i).Replace;
      auto it = table.find(name);
      // An entry without a search expression is skipped for this stream only; the other stream may
      // still fill the stage.
      if (it == table.end() || !it->second.Search || !*it->second.Search) continue;
      // An unset Val becomes an empty string, so the matches are deleted.
      p[i] = pipes::replace::NewProcessor(*it->second.Search, valueOr(it->second.Val, std::string()));
    }
    b = addProcessorStage(std::move(b), std::move(p));
  }
  return b;
}

PipelineBuilder Pipeline::SetupExtraction(const Definition& def, PipelineBuilder b) const {
  PerStream<PipeProcessor> p;
  for (size_t i = 0; i < 2; ++i) {
    const DefinitionContainerLogs& logs = streamLogs(def, i);
    if (!logs.Extraction || !*logs.Extraction) continue;
    p[i] = pipes::extract_fields::NewProcessor(*logs.Extraction, valueOr(logs.ExtractionMessageField, std::string()),
                                               {});
  }
  return addProcessorStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupTimestampParse(const Definition& def, PipelineBuilder b) const {
  PerStream<PipeProcessor> p;
  for (size_t i = 0; i < 2; ++i) {
    const DefinitionContainerLogs& logs = streamLogs(def, i);
    // The field name switches the stage on; the other timestamp settings have no effect without
    // it.
    if (!logs.TimestampField) continue;
    pipes::time_extract::Config conf;
    conf.Field = *logs.TimestampField;
    // A format that is set but empty is treated like an unset one.
    conf.Layout = logs.TimestampFormat && !logs.TimestampFormat->empty() ? *logs.TimestampFormat
                                                                        : std::string(kDefaultTimestampLayout);
    // The leaf may be set and still hold no location, so both are tested before falling back to
    // the local time zone.
    conf.Location = logs.TimestampLocation && *logs.TimestampLocation ? *logs.TimestampLocation
                                                                      : core::ini::Location::Local();
    conf.NumericUnit = std::chrono::seconds(1);
    conf.SetMonth = valueOr(logs.TimestampSetMonth, false);
    conf.SetDay = valueOr(logs.TimestampSetDay, false);
    p[i] = pipes::time_extract::NewProcessor(std::move(conf));
  }
  return addProcessorStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupHashingPipes(const Definition& def, PipelineBuilder b) const {
  // Works as in SetupReplacePipes: one stage per name in sorted order, so a later hashing step
  // sees what an earlier one left.
  std::set<std::string> names;
  for (size_t i = 0; i < 2; ++i)
    for (const auto& [name, _] : streamLogs(def, i).Hashing) names.insert(name);
  for (const std::string& name : names) {
    PerStream<PipeProcessor> p;
    for (size_t i = 0; i < 2; ++i) {
      const auto& table = streamLogs(def, i).Hashing;
      auto it = table.find(name);
      if (it == table.end() || !it->second.Match || !*it->second.Match) continue;
      const DefinitionHashing& h = it->second;
      // An unset Field is passed on as no value, which stays distinct from a field with an empty
      // name.
      std::optional<std::string> field;
      if (h.Field) field = *h.Field;
      p[i] = pipes::hashing::NewProcessor(*h.Match, valueOr(h.Function, std::string()), std::move(field));
    }
    b = addProcessorStage(std::move(b), std::move(p));
  }
  return b;
}

PipelineBuilder Pipeline::SetupSamplingPipe(const Definition& def, PipelineBuilder b, int64_t samplingPercent,
                                            const core::regexpx::Regexp& samplingKey) const {
  PerStream<PipeBuilder> p;
  for (size_t i = 0; i < 2; ++i) {
    const DefinitionSampling& own = streamLogs(def, i).Sampling;
    const DefinitionSampling& common = def.Logs.Sampling;
    // The stream's percentage wins over the common one, and that over the argument: unset, 10 and
    // 50 give 10. A stream set to 100 is not sampled even if the common value is 10.
    int64_t percent = own.Percent ? *own.Percent : common.Percent ? *common.Percent : samplingPercent;
    // Only 1 to 99 makes a sampler; 0, 100 and values beyond them leave the stream as it is.
    if (percent < 1 || percent > 99) continue;
    // The key is looked up separately from the percentage, so a stream's own percentage can be
    // combined with the common key.
    core::regexpx::Regexp key = own.Key ? *own.Key : common.Key ? *common.Key : samplingKey;
    p[i] = pipes::sampling::NewBuilder(percent, std::move(key));
  }
  return addBuilderStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupOverridePipes(const Definition& def, PipelineBuilder b, const EventFields* fields,
                                             const EventAnnotations& annotations) const {
  const std::array<const EventFields*, 1> sets{fields};
  // Without fields the span is empty instead of holding one null pointer, so the template code is
  // not handed a null set.
  std::span<const EventFields* const> fieldSets = fields ? std::span<const EventFields* const>(sets)
                                                         : std::span<const EventFields* const>();
  // Templates are filled in here, once, from the container's fields and annotations. An unset
  // value becomes an empty string.
  auto render = [&](const Leaf<std::string>& v) {
    return v ? TemplateString(*v, fieldSets, nullptr, std::nullopt, annotations, false) : std::string();
  };
  PerStream<PipeProcessor> p;
  for (size_t i = 0; i < 2; ++i) {
    const auto& table = streamLogs(def, i).Override;
    if (table.empty()) continue;
    std::vector<pipes::override::Pattern> patterns;
    patterns.reserve(table.size());
    for (const auto& [name, o] : table) {
      pipes::override::Pattern pat;
      // With no Match set, the pattern keeps its default expression.
      if (o.Match) pat.Match = *o.Match;
      pat.Index = render(o.Index);
      pat.Source = render(o.Source);
      pat.Type = render(o.Type);
      patterns.push_back(std::move(pat));
    }
    p[i] = std::make_shared<pipes::override::pipe>(std::move(patterns));
  }
  return addProcessorStage(std::move(b), std::move(p));
}

PipelineBuilder Pipeline::SetupFoldPipe(const Definition& def, PipelineBuilder b, std::string_view defaultSource,
                                        bool includeOverrides, std::string_view container) const {
  // The name has to be read before the builder is moved into the call below.
  const std::string output = b.GetOutputName();
  return addAckRoutedStage(std::move(b), 0, "not folding the lines of container", container, [&](size_t i) {
    return Fold.Builder(&streamLogs(def, i).Fold, output, streamFormats(def, i, defaultSource, includeOverrides));
  });
}

PipelineBuilder Pipeline::SetupRepeatPipe(const Definition& def, PipelineBuilder b, std::string_view defaultSource,
                                          bool includeOverrides, std::string_view container) const {
  const std::string output = b.GetOutputName();
  // Takes the same route as folding but with its own order value, so its place does not depend on
  // when it is called.
  return addAckRoutedStage(std::move(b), kRepeatOrder, "not grouping the repeated lines of container", container,
                           [&](size_t i) {
                             return Repeat.Builder(&streamLogs(def, i).Repeat,
                                                   streamFormats(def, i, defaultSource, includeOverrides), output);
                           });
}

PipelineBuilder Pipeline::SetupPatternsPipe(const Definition& def, PipelineBuilder b,
                                            std::string_view container) const {
  // One builder serves both streams here, unlike the other stages, so the per-stream switches are
  // first gathered into a list.
  std::vector<std::string_view> enabled;
  for (size_t i = 0; i < 2; ++i)
    if (valueOr(streamLogs(def, i).Patterns.Enabled, Patterns.Enabled)) enabled.push_back(kStreams[i]);
  if (enabled.empty()) return b;
  // A copy, because this method is const and the pipeline's settings also serve other containers.
  pipes::patterns::Settings s = Patterns;
  // A stream can be switched on while the pipeline's default is off, so the copy must be enabled
  // explicitly.
  s.Enabled = true;
  // With only stdout enabled, Streams becomes just "stdout", which keeps stderr out. With both
  // enabled, the configured Streams stay in force.
  if (enabled.size() == 1) s.Streams = {{std::string(enabled[0]), true}};
  auto [builder, reason] = s.Builder(nullptr, b.GetOutputName());
  if (!builder) {
    logger().Warn().Printf("not reporting the patterns of container {}: {}", container, reason);
    return b;
  }
  return b.AddPipeBuilderWithOrder(std::move(builder), kPatternsOrder);
}

Option WithRepeat(pipes::repeat::Settings settings) {
  // The option owns its settings and copies them on each use, so the same option can be applied to
  // several pipelines.
  return [settings = std::move(settings)](Pipeline& p) { p.Repeat = settings; };
}
Option WithFold(pipes::fold::Settings settings) {
  return [settings = std::move(settings)](Pipeline& p) { p.Fold = settings; };
}
Option WithPatterns(pipes::patterns::Settings settings) {
  return [settings = std::move(settings)](Pipeline& p) { p.Patterns = settings; };
}

}  // namespace quorvand::pipeline::watcher::factories::containerlogs
