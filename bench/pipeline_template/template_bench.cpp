// Per-event costs of templates and of the reserved-name and metrics-index
// helpers: rendering a compiled template with one to three references into
// a reused string, the same through TemplateString (compiled per thread),
// function chains, compiling, expanding the annotations of an event, the
// time layouts, FieldKey and ReservedType, the rate gate, and building a
// metrics-index record beside an event.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/timefmt/timefmt.h"
#include "pipeline/event.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/once_per.h"
#include "pipeline/reserved.h"
#include "pipeline/template.h"

namespace quorvand::pipeline {
namespace {

// The base fields of a container (shared by its events) and a few fields
// of its own per event, as the container-log pipelines set them.
std::shared_ptr<EventFields> baseFields() {
  // The keys are written straight into V, already in lower case with underscores. One value is a
  // TextList, the others are strings.
  auto f = std::make_shared<EventFields>();
  f->V.insert_or_assign("kubernetes_namespace", std::string("payments-prod"));
  f->V.insert_or_assign("kubernetes_pod_name", std::string("checkout-7d9f8b6c4-x2x9q"));
  f->V.insert_or_assign("kubernetes_pod_id", std::string("2f6c1a52-8a3e-4d8e-9d59-6f0c1b7e2a11"));
  f->V.insert_or_assign("kubernetes_container_name", std::string("checkout"));
  f->V.insert_or_assign("kubernetes_container_id", std::string("containerd://9f2b7c"));
  f->V.insert_or_assign("kubernetes_container_image", std::string("registry.example/checkout:1.42.0"));
  f->V.insert_or_assign("kubernetes_node_name", std::string("node-17"));
  f->V.insert_or_assign("kubernetes_node_labels", TextList{"zone=a", "pool=general"});
  f->V.insert_or_assign("cluster_name", std::string("eu-west-1"));
  f->V.insert_or_assign("team", std::string("payments"));
  return f;
}

// Called once per event, so each event owns its set, unlike the base set.
std::shared_ptr<EventFields> eventFields() {
  auto f = std::make_shared<EventFields>();
  f->V.insert_or_assign("stream", std::string("stdout"));
  f->V.insert_or_assign("level", std::string("INFO"));
  f->V.insert_or_assign("trace_id", std::string("972a846916419f828b9d2434e465e150"));
  return f;
}

// The index equals the number of references in the text, so the range 1 to 3 of the benchmarks
// below reads as the reference count.
const char* const kTemplates[] = {
    "",
    "{{kubernetes_namespace}}-logs",
    "{{kubernetes_namespace}}-{{kubernetes_container_name}}-logs",
    "{{kubernetes_namespace}}-{{kubernetes_container_name}}-{{timestamp::format(2006.01.02)}}",
};

// Events a second apart, so that the time reference changes per event.
std::vector<std::unique_ptr<Event>> makeEvents(size_t n) {
  // One base set is shared by all the events, as with the lines of one container.
  auto base = baseFields();
  std::vector<std::unique_ptr<Event>> events;
  for (size_t i = 0; i < n; ++i) {
    auto ev = std::make_unique<Event>();
    // The step is 37 s, so with 256 events the last lies 255 * 37 = 9435 s after the first.
    ev->Time = Time(std::chrono::seconds(1714564800 + static_cast<int64_t>(i) * 37));
    ev->BaseFields = base;
    ev->EventFields = eventFields();
    ev->Annotations.Host = "node-17";
    ev->Annotations.Type = "kube:container:checkout";
    events.push_back(std::move(ev));
  }
  return events;
}

// The template is compiled once before the loop, so the time is that of rendering alone.
void BM_TemplateRender(benchmark::State& state) {
  const Template tmpl(kTemplates[state.range(0)]);
  auto events = makeEvents(256);
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 256 back to 0. It works because the number of events is a power of
    // two, so change both together.
    const Event& ev = *events[i++ & 255];
    // These are borrowed pointers, the base set first and the event's own second; events keeps the
    // sets alive.
    const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    // Clearing keeps the capacity, so once out has grown to the longest result, rendering need not
    // grow it again.
    out.clear();
    tmpl.AppendTo(out, TemplateData{sets, &ev, std::nullopt, &ev.Annotations, true});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Shows the last rendered text in the report, where a template that no longer expands as
  // expected can be seen.
  state.SetLabel(out);
}
BENCHMARK(BM_TemplateRender)->DenseRange(1, 3);

// Passes the text itself on every call and gets a new string back, so against BM_TemplateRender
// the difference is finding the compiled template and allocating the result.
void BM_TemplateString(benchmark::State& state) {
  std::string text = kTemplates[state.range(0)];
  auto events = makeEvents(256);
  size_t i = 0;
  for (auto _ : state) {
    const Event& ev = *events[i++ & 255];
    const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    std::string out = TemplateString(text, sets, &ev, std::nullopt, ev.Annotations, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplateString)->DenseRange(1, 3);

// Other spelling, coalesce, replace and escape in one template.
void BM_TemplateRenderFunctions(benchmark::State& state) {
  // The first reference is spelled with a dot while the stored key has an underscore. Neither
  // field set holds app, so coalesce has to go on to its second name.
  const Template tmpl(
      "{{kubernetes.namespace::replace(-,_)}}/{{::coalesce(app, kubernetes_container_name)::path_escape()}}");
  auto events = makeEvents(256);
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    const Event& ev = *events[i++ & 255];
    const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
    out.clear();
    tmpl.AppendTo(out, TemplateData{sets, &ev, std::nullopt, &ev.Annotations, true});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(out);
}
BENCHMARK(BM_TemplateRenderFunctions);

void BM_TemplateNoReferences(benchmark::State& state) {
  std::string text = "main-application-logs-index";
  // The text refers to nothing, so there is no event and no field set. An array needs at least one
  // element, hence the single null pointer.
  const EventFields* sets[] = {nullptr};
  for (auto _ : state) {
    std::string out = TemplateString(text, sets, nullptr, std::nullopt, {}, true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TemplateNoReferences);

// Uses the text with three references. The template is also destroyed within each iteration, so
// freeing it is part of the time.
void BM_TemplateCompile(benchmark::State& state) {
  std::string text = kTemplates[3];
  for (auto _ : state) {
    Template t(text);
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_TemplateCompile);

void BM_OverrideAnnotationTemplates(benchmark::State& state) {
  auto events = makeEvents(256);
  size_t i = 0;
  for (auto _ : state) {
    Event& ev = *events[i++ & 255];
    // Expansion overwrites the annotations in place and each event comes round again after 256
    // iterations. Without setting both templates anew, later rounds would find plain text and
    // measure less work. The two assignments are therefore part of the time.
    ev.Annotations.Index = "{{kubernetes_namespace}}-logs";
    ev.Annotations.Source = "kubernetes:{{kubernetes_pod_name}}";
    OverrideAnnotationTemplates(ev, true);
    benchmark::DoNotOptimize(ev.Annotations.Source.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OverrideAnnotationTemplates);

void BM_TimeFormatRFC3339(benchmark::State& state) {
  const core::timefmt::Layout layout(core::timefmt::kRFC3339Nano);
  const core::timefmt::Zone zone{3600, "CET"};
  std::string out;
  int64_t ns = 1714564800123456789LL;
  for (auto _ : state) {
    out.clear();
    // Each step adds 1 ms and 3 ns, so the fraction changes at every call: the first value
    // formatted ends in .124456792.
    layout.AppendFormat(out, core::timefmt::Time(std::chrono::nanoseconds(ns += 1000003)), zone);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TimeFormatRFC3339);

void BM_TimeParse(benchmark::State& state) {
  // Argument 0 picks the long layout with fraction and offset, 1 the short one without a year.
  // Layout and value are chosen by the same argument and must be changed as a pair.
  const core::timefmt::Layout layout(state.range(0) == 0 ? "2006-01-02T15:04:05.999999999Z07:00"
                                                         : "Jan _2 15:04:05");
  // The two spaces before the 1 are needed: _2 in the layout is a day padded with a space to two
  // places.
  const std::string value = state.range(0) == 0 ? "2024-05-01T12:00:00.123456+02:00" : "May  1 12:00:00";
  for (auto _ : state) {
    auto m = layout.Parse(value);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(state.range(0) == 0 ? "rfc3339nano" : "syslog");
}
BENCHMARK(BM_TimeParse)->Arg(0)->Arg(1);

void BM_FieldKey(benchmark::State& state) {
  // The first name is already lower case with underscores; the second has capitals and a dot to
  // convert.
  std::string_view name = state.range(0) == 0 ? "kubernetes_pod_name" : "Kubernetes.Pod_Name";
  // Kept outside the loop so that its memory is reused. The result is used up before the next call
  // gets scratch again.
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(FieldKeyInto(name, scratch).data());
  state.SetLabel(state.range(0) == 0 ? "normal form" : "folded");
}
BENCHMARK(BM_FieldKey)->Arg(0)->Arg(1);

void BM_ReservedType(benchmark::State& state) {
  // The two names compare plain text with text that holds a reference in its middle.
  std::string_view type = state.range(0) == 0 ? "myapp_access" : "app_{{namespace}}_access";
  for (auto _ : state) benchmark::DoNotOptimize(ReservedType(type));
  state.SetLabel(state.range(0) == 0 ? "plain" : "template");
}
BENCHMARK(BM_ReservedType)->Arg(0)->Arg(1);

void BM_OncePerAllow(benchmark::State& state) {
  // Static because each benchmark thread runs this function: a local gate would give every thread
  // its own, and the run with four threads would show no sharing. It also keeps its state between
  // runs, so with an interval of a minute nearly all calls measure the refusal.
  static OncePer gate;
  for (auto _ : state) benchmark::DoNotOptimize(gate.Allow(std::chrono::minutes(1)));
}
BENCHMARK(BM_OncePerAllow)->Threads(1)->Threads(4);

void BM_MetricsIndexCopy(benchmark::State& state) {
  auto events = makeEvents(256);
  // Set before the loop, so filling in the metrics is not timed.
  for (auto& ev : events) ev->Metrics = {{"cpu.usage", 0.25}, {"memory.rss", 1.5e8}};
  // Equal in content to the set the events share, but a separate object.
  auto base = baseFields();
  size_t i = 0;
  for (auto _ : state) {
    // The source event is used again after 256 iterations, while the copy is destroyed in each
    // one, so its release is timed too.
    auto copy = MetricsIndexCopy(*events[i++ & 255], base);
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsIndexCopy);

}  // namespace
}  // namespace quorvand::pipeline
BENCHMARK_MAIN();
