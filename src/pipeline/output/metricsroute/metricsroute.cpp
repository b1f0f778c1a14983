/*
 * Splits the records of a pipeline between its ordinary output and a metrics output. FromFactory
 * and ApplyOutput set up a builder whose Build joins the two built outputs in a router. The router
 * passes plain events to the inner output; a metrics-index record is shaped, given its route,
 * output name and index, rendered and then emitted, in that order, because the index may itself be
 * a template. Publish fills the router's caches without taking a lock here, so calls to it must
 * not overlap. Initialize, Flush and Close share two closed flags that keep an output from being
 * closed twice.
 */
#include "pipeline/output/metricsroute/metricsroute.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <set>
#include <span>

#include "core/log/logger.h"
#include "core/metrics/vec.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/names.h"
#include "pipeline/output_name.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::metricsroute {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output");
  return l;
}

// Made on the first call and kept for the life of the process, so all routers add to the same
// counters.
const core::metrics::CounterVec& mRecords() {
  static const core::metrics::CounterVec v = core::metrics::ForName("metrics_index").NewCounterVec(
      "records",
      "Metrics-index records the metrics router sent to the metrics output, by origin: routed (the input emitted a "
      "metrics-index record), copied (a stats record was duplicated so both index types receive it), converted (a "
      "stats record was re-shaped in place because the routing is metrics-only).",
      {"kind"});
  return v;
}

// The output names already warned about as carrying no index, for the life
// of the process.
struct warnedNames {
  std::mutex mu;  // guards names
  std::set<std::string, std::less<>> names;
};

warnedNames& warnedUnresolved() {
  static warnedNames w;
  return w;
}

void warnUnresolvedName(std::string_view name) {
  // Records sent to devnull are dropped, so a missing index does no harm there.
  if (lowerName(name) == "devnull") return;
  auto& w = warnedUnresolved();
  {
    // The lock covers just the set; it is released before the message is logged.
    std::lock_guard lock(w.mu);
    // emplace reports false for a name already present, which limits the warning to one per name
    // across all routers.
    if (!w.names.emplace(name).second) return;
  }
  logger().Warn().Printf(
      "metrics-index records sent through {} carry no index: indexType = both names no metricsIndex and the output "
      "has no defaultMetricsIndex, so the HEC token's default index takes them; set [output.splunk] "
      "defaultMetricsIndex to the metrics index",
      name);
}

// Closes the output when it has the Closer role and otherwise succeeds. A failure is logged here
// as well as returned, so a caller may drop the result.
core::Result<void> closeOutput(pipeline::Output& o) {
  auto* c = dynamic_cast<Closer*>(&o);
  if (c == nullptr) return core::Ok();
  auto r = c->Close();
  if (!r) logger().Warn().Printf("failed to close output {}. {}", o.Name(), r.error().Message());
  return r;
}

// Called just before an insert. A full cache is emptied as a whole, which bounds its size at the
// cost of working the answers out again; references into the map do not survive the call.
template <typename Map>
void makeRoom(Map& m) {
  if (m.size() >= kCacheEntries) m.clear();
}

// The set with every "." of a name as "_"; null for null.
std::shared_ptr<EventFields> undotted(const EventFields* set) {
  if (set == nullptr) return nullptr;
  auto out = std::make_shared<EventFields>();
  out->V.reserve(set->V.size());
  for (const auto& [name, value] : set->V) {
    std::string n = name;
    for (char& c : n) {
      if (c == '.') c = '_';
    }
    // Names that become equal, such as "a.b" and "a_b", share one entry, and the one visited last
    // wins.
    out->V.insert_or_assign(n, value);
  }
  return out;
}

// A cheap test for "{{" that spares records with plain annotations the copying of their fields.
bool hasTemplate(const EventAnnotations& a) {
  return a.Index.find("{{") != std::string::npos || a.Source.find("{{") != std::string::npos ||
         a.Type.find("{{") != std::string::npos;
}

// Renders the Index, Source and Type templates, in this order, each seeing
// the annotations as rendered so far.
void render(Event& ev, std::span<const EventFields* const> sources) {
  for (std::string EventAnnotations::*field : {&EventAnnotations::Index, &EventAnnotations::Source,
                                               &EventAnnotations::Type}) {
    // Rendered into a local first, because the call reads the same annotations that the next line
    // changes.
    std::string rendered = TemplateString(ev.Annotations.*field, sources, &ev, std::nullopt, ev.Annotations, true);
    ev.EditAnnotations().*field = std::move(rendered);
  }
}

// Renders from the record's own variables: its template fields (or its
// undotted base fields) and its undotted event fields.
void renderTemplates(Event& ev) {
  if (!hasTemplate(ev.Annotations)) return;
  // Template fields win when the record has them; the base fields are copied and undotted just
  // when they are missing.
  std::shared_ptr<EventFields> vars = ev.TemplateFields ? ev.TemplateFields : undotted(ev.BaseFields.get());
  std::shared_ptr<EventFields> fields = undotted(ev.EventFields.get());
  const std::array<const EventFields*, 2> sources{vars.get(), fields.get()};
  render(ev, sources);
}

// A record made for one more metric of `from`: its time, the annotations
// given, its base and event fields and emitter, marked as a metrics-index
// record; no message, acknowledgement or identifier.
std::unique_ptr<Event> splitRecord(const Event& from, const EventAnnotations& annotations) {
  // The field sets are shared with `from` and not copied, so they must not be edited through the
  // new record.
  auto ev = std::make_unique<Event>();
  ev->Time = from.Time;
  ev->Annotations = annotations;
  ev->BaseFields = from.BaseFields;
  ev->EventFields = from.EventFields;
  ev->Emitter = from.Emitter;
  ev->MetricsIndex = true;
  return ev;
}

}  // namespace

// ---- builder ------------------------------------------------------------------

std::string builder::Name() const {
  // The side gives the name when the inner output is not the one that matters: metrics-only
  // routing, or an inner devnull. This must agree with router::carrier, or the builder and its
  // output would report different names.
  if (side_ && (routing_.MetricsOnly() || inner_->Name() == "devnull")) return side_->Name();
  return inner_->Name();
}

core::Result<std::shared_ptr<pipeline::Output>> builder::Build() {
  auto inner = inner_->Build();
  if (!inner) return inner;
  std::shared_ptr<pipeline::Output> side;
  if (side_) {
    auto s = side_->Build();
    // The inner output is already built at this point and nobody else will close it, so it is
    // closed before the side's error is returned.
    if (!s) {
      (void)closeOutput(**inner);
      return s;
    }
    side = std::move(*s);
  }
  auto r = std::make_shared<router>(std::move(*inner), std::move(side), routing_, own_);
  // The built output is asked first, in the router's constructor; the builder's own default is the
  // fallback. This has to come before warnUnresolvedAtBuild, which reads the value.
  if (r->defaultMetricsIndex_.empty()) {
    auto* dest = side_ ? side_.get() : inner_.get();
    if (auto* d = dynamic_cast<MetricsIndexDefaulter*>(dest)) r->defaultMetricsIndex_ = d->DefaultMetricsIndex();
  }
  r->warnUnresolvedAtBuild();
  return r;
}

// ---- sideOutput ---------------------------------------------------------------

sideOutput::sideOutput(std::shared_ptr<pipeline::Output> inner, int64_t capacity)
    : inner_(std::move(inner)),
      async_(multi::NewAsyncOutput(inner_->Name(), inner_, capacity > 0 ? capacity : multi::kDefaultBufferSize)) {}

// Reports success in each case, so an error from the wrapped output does not reach router::Close
// this way.
core::Result<void> sideOutput::Close() {
  async_->Close();
  return core::Ok();
}

// ---- router -------------------------------------------------------------------

router::router(std::shared_ptr<pipeline::Output> inner, std::shared_ptr<pipeline::Output> side,
               MetricsRouting routing, OwnOutputTest own)
    : inner_(std::move(inner)),
      metrics_(inner_.get()),
      routing_(std::move(routing)),
      ownRouting_(routing_.ForOwnOutput()),
      both_(routing_.Both()),
      own_(std::move(own)) {
  if (side) {
    // The side is used directly when the routing is metrics-only or asks for blocking. Otherwise
    // it gets an asynchronous buffer of its own, with the default size when BufferSize is zero or
    // less.
    if (routing_.MetricsOnly() || routing_.Proxy.Blocking) {
      side_ = std::move(side);
    } else {
      side_ = std::make_shared<sideOutput>(std::move(side), routing_.Proxy.BufferSize);
    }
    // metrics_ is a plain pointer into side_ or inner_, which own the output and live as long as
    // the router.
    metrics_ = side_.get();
  }
  // Both roles are asked of metrics_, so behind a sideOutput it is that wrapper which has to offer
  // them.
  if (auto* d = dynamic_cast<MetricsIndexDefaulter*>(metrics_)) defaultMetricsIndex_ = d->DefaultMetricsIndex();
  perOutput_ = dynamic_cast<OutputMetricsIndexDefaulter*>(metrics_);
}

const pipeline::Output* router::carrier() const {
  if (side_ && (routing_.MetricsOnly() || inner_->Name() == "devnull")) return side_.get();
  return inner_.get();
}

std::string router::Name() const { return carrier()->Name(); }

// Picks the settings and the destination for one record. A record whose own Output annotation
// passes the own_ test uses ownRouting_ and, when that names no metrics output, goes to the inner
// output even if a side exists. Without a test, the general routing applies to all records.
router::route router::routeOf(const Event& ev) const {
  if (own_ && own_(ev.Annotations.Output)) {
    return {&ownRouting_, ownRouting_.MetricsOutput.empty() ? inner_.get() : metrics_};
  }
  return {&routing_, metrics_};
}

std::string router::RouteName(const Event& event) {
  pipeline::Output* target = const_cast<pipeline::Output*>(carrier());
  // The carrier may be the side while this very event is routed to the inner output; the name must
  // then come from the inner one.
  if (target != inner_.get() && routeOf(event).dest == inner_.get()) target = inner_.get();
  if (auto* r = dynamic_cast<OutputRouter*>(target)) return r->RouteName(event);
  return target->Name();
}

void router::warnUnresolvedAtBuild() {
  // With per-output defaults the answer depends on the output name, so defaultIndexFor gives the
  // warning when a name is first looked up.
  if (both_ && perOutput_ == nullptr && routing_.ResolveMetricsIndex(defaultMetricsIndex_, "").empty()) {
    warnUnresolvedName(metrics_->Name());
  }
}

// Gives the default index for an output name on the metrics output. A per-output answer that is
// empty is replaced by defaultMetricsIndex_, and the result is cached, empty or not, so the
// warning check runs on a cache miss and not for each record.
std::string router::defaultIndexFor(std::string_view name) {
  if (perOutput_ == nullptr) return defaultMetricsIndex_;
  if (auto it = defaults_.find(name); it != defaults_.end()) return it->second;
  std::string answer = perOutput_->DefaultMetricsIndexFor(name);
  if (answer.empty()) answer = defaultMetricsIndex_;
  makeRoom(defaults_);
  defaults_.emplace(std::string(name), answer);
  if (both_ && routing_.ResolveMetricsIndex(answer, "").empty()) {
    warnUnresolvedName(name.empty() ? metrics_->Name() : std::string(name));
  }
  return answer;
}

std::string router::defaultIndexOn(std::string_view name, const route& rt) {
  // The metrics output's defaults apply unless a side exists and the record still goes to the
  // inner output.
  if (!side_ || rt.dest != inner_.get()) return defaultIndexFor(name);
  // A separate cache, because the same name can have another default on the inner output than on
  // the side.
  if (auto it = innerDefaults_.find(name); it != innerDefaults_.end()) return it->second;
  std::string answer;
  // The per-output role is preferred to the single default; an inner output with neither leaves
  // the answer empty.
  if (auto* d = dynamic_cast<OutputMetricsIndexDefaulter*>(inner_.get())) {
    answer = d->DefaultMetricsIndexFor(name);
  } else if (auto* d2 = dynamic_cast<MetricsIndexDefaulter*>(inner_.get())) {
    answer = d2->DefaultMetricsIndex();
  }
  makeRoom(innerDefaults_);
  innerDefaults_.emplace(std::string(name), answer);
  if (both_ && rt.routing->ResolveMetricsIndex(answer, "").empty()) {
    warnUnresolvedName(name.empty() ? inner_->Name() : std::string(name));
  }
  return answer;
}

std::shared_ptr<EventFields> router::dottedBase(const std::shared_ptr<EventFields>& base) {
  if (!base) return nullptr;
  // Keyed by the address of the base set, so records sharing one set are shaped once. A set must
  // not change after its first use here, or the cached shape would be out of date.
  if (auto it = dotted_.find(base.get()); it != dotted_.end()) return it->second.second;
  auto shaped = metricsIndexFieldsShaped(base.get(), {}, {}, nullptr);
  makeRoom(dotted_);
  // The entry also holds `base` itself: while it is cached the set stays alive, and its address
  // cannot be reused by a different set.
  dotted_.emplace(base.get(), std::make_pair(base, shaped));
  return shaped;
}

// Tells whether a record must be split into one per metric because its templates use the metric's
// name. It has to be asked before rendering, which replaces the templates, and it is true only
// when there is at least one metric. Answers are cached by the three template texts.
bool router::readsMetricName(const Event& ev) {
  if (ev.Metrics.empty() || !hasTemplate(ev.Annotations)) return false;
  auto key = std::make_tuple(ev.Annotations.Index, ev.Annotations.Source, ev.Annotations.Type);
  if (auto it = metricNameTemplates_.find(key); it != metricNameTemplates_.end()) return it->second;
  const std::array<std::string, 3> templates{ev.Annotations.Index, ev.Annotations.Source, ev.Annotations.Type};
  const bool reads = TemplateReferences("metric_name", templates);
  makeRoom(metricNameTemplates_);
  metricNameTemplates_.emplace(std::move(key), reads);
  return reads;
}

void router::placeOnRoute(Event& ev, const route& rt) {
  EventAnnotations& a = ev.EditAnnotations();
  // The output name is settled first, since the default index on the next line is looked up by it.
  if (!rt.routing->MetricsOutput.empty()) a.Output = rt.routing->MetricsOutput;
  a.Index = rt.routing->ResolveMetricsIndex(defaultIndexOn(a.Output, rt), a.Index);
}

void router::emit(const Context& ctx, std::unique_ptr<Event> ev, std::string_view kind, pipeline::Output* dest) {
  // Counts records handed over; the destination's own outcome does not change the number.
  mRecords().WithLabels({kind})->Increment();
  dest->Publish(ctx, std::move(ev));
}

void router::Publish(const Context& ctx, std::unique_ptr<Event> ev) {
  if (!ev) return;
  if (ev->MetricsIndex) {
    publishRouted(ctx, std::move(ev));
    return;
  }
  // Without metrics there is nothing to route, so the record goes on unchanged.
  if (ev->Metrics.empty() && ev->IndexMetrics.empty()) {
    inner_->Publish(ctx, std::move(ev));
    return;
  }
  if (routing_.MetricsOnly()) {
    // The record itself becomes the metrics-index record; its fields as
    // they were stay the template sources.
    std::shared_ptr<EventFields> base = ev->BaseFields;
    std::shared_ptr<EventFields> fields = ev->EventFields;
    ConvertToMetricsIndex(*ev, dottedBase(base));
    publishShaped(ctx, std::move(ev), kConverted, base.get(), fields.get());
    return;
  }
  if (both_) {
    // The copy is made and published while `ev` is still owned here, which keeps its field sets
    // valid as template sources; the original moves on afterwards.
    auto copy = MetricsIndexCopy(*ev, dottedBase(ev->BaseFields));
    publishShaped(ctx, std::move(copy), kCopied, ev->BaseFields.get(), ev->EventFields.get());
  }
  inner_->Publish(ctx, std::move(ev));
}

// Routes and renders a record that was just converted or copied. src1 and src2 are the fields from
// before the shaping; they may be null and must outlive the call.
void router::publishShaped(const Context& ctx, std::unique_ptr<Event> ev, std::string_view kind,
                           const EventFields* src1, const EventFields* src2) {
  const route rt = routeOf(*ev);
  // Comes before the template check because the index it sets may be a template itself.
  placeOnRoute(*ev, rt);
  if (!readsMetricName(*ev)) {
    const std::array<const EventFields*, 2> sources{src1, src2};
    render(*ev, sources);
    emit(ctx, std::move(ev), kind, rt.dest);
    return;
  }
  // One record per metric: the first is the record itself (with its
  // acknowledgement), the others are made beside it before it is handed
  // over.
  const EventAnnotations noted = ev->Annotations;
  // With the metrics cpu and mem, `values` has two entries and two records leave: the original
  // holding cpu alone, then a split record holding mem.
  std::vector<EventMetricValue> values = std::move(ev->Metrics);
  std::vector<std::unique_ptr<Event>> records;
  records.reserve(values.size());
  records.push_back(std::move(ev));
  for (size_t i = 1; i < values.size(); ++i) records.push_back(splitRecord(*records.front(), noted));
  for (size_t i = 0; i < records.size(); ++i) {
    Event& rec = *records[i];
    rec.EditAnnotations() = noted;
    rec.Metrics.assign(1, values[i]);
    EventFields name;
    name.V.insert_or_assign("metric_name", values[i].Name);
    const std::array<const EventFields*, 3> sources{src1, src2, &name};
    render(rec, sources);
    emit(ctx, std::move(records[i]), kind, rt.dest);
  }
}

// Handles records that the input already marked as metrics-index ones. They need no shaping, and
// their template variables come from the record itself instead of from separate sources.
void router::publishRouted(const Context& ctx, std::unique_ptr<Event> ev) {
  const route rt = routeOf(*ev);
  placeOnRoute(*ev, rt);
  if (!readsMetricName(*ev)) {
    renderTemplates(*ev);
    emit(ctx, std::move(ev), kRouted, rt.dest);
    return;
  }
  // perMetricName: each record carries one metric and, as its template
  // variables, the record's variables plus its metric's name.
  std::shared_ptr<EventFields> vars = ev->TemplateFields ? ev->TemplateFields : undotted(ev->BaseFields.get());
  std::vector<EventMetricValue> values = std::move(ev->Metrics);
  std::vector<std::unique_ptr<Event>> records;
  records.reserve(values.size());
  records.push_back(std::move(ev));
  for (size_t i = 1; i < values.size(); ++i) {
    // The annotations copied here still hold the templates, since rendering starts in the loop
    // below.
    records.push_back(splitRecord(*records.front(), records.front()->Annotations));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    Event& rec = *records[i];
    rec.Metrics.assign(1, values[i]);
    // A fresh copy for each record: `vars` may be shared with others, and metric_name differs from
    // record to record.
    auto tf = vars ? std::make_shared<EventFields>(*vars) : std::make_shared<EventFields>();
    tf->V.insert_or_assign("metric_name", values[i].Name);
    rec.TemplateFields = std::move(tf);
    renderTemplates(rec);
    emit(ctx, std::move(records[i]), kRouted, rt.dest);
  }
}

void router::release(const std::shared_ptr<pipeline::Output>& o, bool& closed, std::string_view failed) {
  if (closed) return;
  // Set before the attempt, so that a later Close or Flush skips this output even when closing it
  // failed.
  closed = true;
  if (auto r = closeOutput(*o); !r) {
    logger().Warn().Printf("metrics routing - could not release {} after {} failed to start - {}", o->Name(), failed,
                           r.error().Message());
  }
}

// Starts the inner output, then the side. When the inner one fails, the side is released and the
// inner one is left for Close, as its flag stays unset. When the side fails, both are released at
// once.
core::Result<void> router::Initialize(const Context& ctx) {
  if (auto r = inner_->Initialize(ctx); !r) {
    if (side_) release(side_, sideClosed_, "the inner output");
    return r;
  }
  if (side_) {
    if (auto r = side_->Initialize(ctx); !r) {
      // Taken before the side is closed, for use in both messages.
      const std::string failed = side_->Name();
      release(inner_, innerClosed_, failed);
      release(side_, sideClosed_, failed);
      return r;
    }
  }
  return core::Ok();
}

void router::Flush(const Context& ctx, bool final) {
  Context flushCtx = ctx;
  std::function<void()> releaseBudget;
  // One budget covers both flushes of a final Flush, so the side gets what the inner output leaves
  // of it. Other flushes use the caller's context as it is.
  if (final) std::tie(flushCtx, releaseBudget) = WithFlushBudget(ctx);
  if (!innerClosed_) inner_->Flush(flushCtx, final);
  if (side_ && !sideClosed_) side_->Flush(flushCtx, final);
  if (releaseBudget) releaseBudget();
}

// Closes the side and then the inner output; a failure of the first does not stop the second.
// Outputs already released by Initialize are skipped, and a second call finds both flags set and
// succeeds. A single error is returned as it is, two are joined.
core::Result<void> router::Close() {
  std::vector<core::Error> errs;
  if (side_ && !sideClosed_) {
    sideClosed_ = true;
    if (auto r = closeOutput(*side_); !r) errs.push_back(r.error());
  }
  if (!innerClosed_) {
    innerClosed_ = true;
    if (auto r = closeOutput(*inner_); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return core::Ok();
  if (errs.size() == 1) return core::Fail(errs.front());
  return core::Fail(core::Error::Join(std::move(errs)));
}

// ---- package operations ----------------------------------------------------------

std::shared_ptr<PipelineOutputBuilder> NewBuilder(std::shared_ptr<PipelineOutputBuilder> inner,
                                                  std::shared_ptr<PipelineOutputBuilder> side,
                                                  const MetricsRouting& routing) {
  // Without a metrics stream no router is needed: the inner builder comes back as it is and the
  // side is dropped.
  if (!routing.MetricsStream()) return inner;
  return std::make_shared<builder>(std::move(inner), std::move(side), routing);
}

std::shared_ptr<PipelineOutputBuilder> FromFactory(const std::shared_ptr<Factory>& f, std::string_view outputName,
                                                   const MetricsRouting& routing) {
  auto inner = PerBuild(f, outputName);
  if (!routing.MetricsStream()) return inner;
  std::shared_ptr<PipelineOutputBuilder> side;
  // The refusing variant is used for the side, so an unresolved user output fails the build
  // instead of sending metrics to the default output.
  if (!routing.MetricsOutput.empty()) side = MetricsPerBuild(f, routing.MetricsOutput);
  return NewBuilder(std::move(inner), std::move(side), routing);
}

MetricsRouting WorkloadRouting(const MetricsRouting& routing, const std::optional<std::string>& workloadOutput,
                               const std::shared_ptr<Factory>& f, const PipelineBuilder& pipelineBuilder) {
  if (workloadOutput) {
    // The pipeline's current output is excluded: a workload that names the same output again keeps
    // the full routing.
    const std::array<std::string, 1> current{pipelineBuilder.GetOutputName()};
    if (OwnOutput(f, *workloadOutput, current)) return routing.ForOwnOutput();
  }
  return routing;
}

PipelineBuilder ApplyOutput(const PipelineBuilder& pipelineBuilder, const std::shared_ptr<Factory>& f,
                            const std::optional<std::string>& workloadOutput,
                            const std::function<void()>& onNotSupported, const MetricsRouting& routing) {
  bool named = workloadOutput.has_value();
  // A list or a name with an index cannot be used here. The caller is told, if it gave a callback,
  // and the workload is then treated as if it had named no output.
  if (named && HasAnIndexOrMoreThanOneOutput(*workloadOutput)) {
    if (onNotSupported) onNotSupported();
    named = false;
  }
  if (named) return pipelineBuilder.SetOutputBuilder(FromFactory(f, *workloadOutput, routing));
  if (routing.MetricsStream()) {
    // The pipeline's own output is looked up again by name, so that it can be wrapped together
    // with the metrics output.
    return pipelineBuilder.SetOutputBuilder(FromFactory(f, pipelineBuilder.GetOutputName(), routing));
  }
  return pipelineBuilder;
}

// Differs from ApplyOutput in the routing alone, which WorkloadRouting first adapts to an output
// of the workload's own.
PipelineBuilder ApplyWorkloadOutput(const PipelineBuilder& pipelineBuilder, const std::shared_ptr<Factory>& f,
                                    const std::optional<std::string>& workloadOutput,
                                    const std::function<void()>& onNotSupported, const MetricsRouting& routing) {
  return ApplyOutput(pipelineBuilder, f, workloadOutput, onNotSupported,
                     WorkloadRouting(routing, workloadOutput, f, pipelineBuilder));
}

namespace detail {
// Empties the process-wide set under its lock, so that a test can expect a warning for a name that
// an earlier test already used.
void ResetWarnedUnresolvedForTest() {
  auto& w = warnedUnresolved();
  std::lock_guard lock(w.mu);
  w.names.clear();
}
}  // namespace detail

}  // namespace quorvand::pipeline::output::metricsroute
