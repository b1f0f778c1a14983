// Per-event costs of the filtering and rewriting pipes over the reference
// workload: thruput (one thread and eight threads on one builder), time
// correction, sampling (random and keyed), trim, allow and deny lists,
// override, field extraction, time extraction, replace (digit runs, a
// two-group template, one processor shared by eight threads) and sha256
// hashing.
//
// Lines come from QUORVAND_BENCH_LOG (containers.plain.log of
// shared/bench/gen_logs.py) when set, else a few built-in lines of the same
// shape. "allocs/event" counts the heap allocations made per event by the
// pipe (this program counts every operator new), to show that the paths
// that keep an event allocate nothing.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/workload.h"
#include "pipeline/pipes/blacklist/blacklist.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/time_extract/time_extract.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/pipes/trim/trim.h"
#include "pipeline/pipes/whitelist/whitelist.h"

namespace quorvand::pipeline::pipes {
namespace {

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

// Events made once from the workload, handed out and given back in turn,
// so that a benchmark measures the pipe and not the making of events.
class Recycler : public Source {
 public:
  explicit Recycler(size_t n = 4096) {
    const auto& ls = lines();
    for (size_t i = 0; i < n; ++i) {
      auto ev = std::make_unique<Event>();
      ev->Message = ls[i % ls.size()];
      ev->Time = Time(std::chrono::system_clock::now().time_since_epoch());
      events_.push_back(std::move(ev));
      bytes_.push_back(static_cast<int64_t>(ls[i % ls.size()].size()));
    }
  }
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    if (next_ == events_.size()) next_ = 0;
    last_ = next_++;
    return std::move(events_[last_]);
  }
  // Takes the event back; restores its message when a pipe emptied it.
  int64_t Return(std::unique_ptr<Event> ev) {
    if (ev->Dropped()) {
      // A dropped event cannot be undropped: make it again (counted as an
      // allocation of the benchmark, not of the pipe).
      auto fresh = std::make_unique<Event>();
      fresh->Time = ev->Time;
      ev = std::move(fresh);
    }
    // An emptied message keeps its buffer: refilling it allocates nothing.
    if (ev->Message.empty()) ev->Message = lines()[last_ % lines().size()];
    events_[last_] = std::move(ev);
    return bytes_[last_];
  }

 private:
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<int64_t> bytes_;
  size_t next_ = 0;
  size_t last_ = 0;
};

// Pulls `pipe` over a Recycler for the benchmark's iterations.
void drive(benchmark::State& state, Pipe& pipe, Context ctx = Context(core::Context(), "splunk")) {
  Recycler src;
  int64_t bytes = 0;
  int64_t allocs0 = bench::Allocations();
  for (auto _ : state) {
    auto r = pipe.Next(ctx, src);
    if (!r || !*r) {
      state.SkipWithError("the pipe gave no event");
      return;
    }
    bytes += src.Return(std::move(*r));
  }
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - allocs0), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}

// Runs `proc` on events of the workload.
void process(benchmark::State& state, PipeProcessor& proc) {
  PipeStream stream(std::shared_ptr<PipeProcessor>(&proc, [](PipeProcessor*) {}));
  drive(state, stream);
}

// The harness alone: a pipe that passes events on.
class Passing : public Pipe {
 public:
  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return "passing"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override { return source.Next(ctx); }
};

void BM_Baseline(benchmark::State& state) {
  Passing pipe;
  drive(state, pipe);
}
BENCHMARK(BM_Baseline);

// RE2's own search of the allow and deny benchmarks' expression, for
// comparison.
void BM_RE2SearchErrorWarn(benchmark::State& state) {
  auto re = *core::regexpx::Compile("ERROR|WARN");
  const auto& ls = lines();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& l = ls[i++ % ls.size()];
    benchmark::DoNotOptimize(re.Match(l));
    bytes += static_cast<int64_t>(l.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RE2SearchErrorWarn);

void BM_Thruput(benchmark::State& state) {
  // One builder for all threads of a run: they share its budget.
  static std::shared_ptr<PipeBuilder> builder;
  if (state.thread_index() == 0) builder = thruput::NewBuilder("bench", int64_t{1} << 38);
  static std::atomic<int> ready{0};
  if (state.thread_index() == 0) ready.store(1);
  while (ready.load() == 0) {
  }
  auto pipe = builder->Build();
  (void)(*pipe)->Initialize(Context{}, std::make_shared<PipelineConfiguration>());
  drive(state, **pipe);
  if (state.thread_index() == 0) ready.store(0);
}
BENCHMARK(BM_Thruput)->Threads(1)->Threads(8)->UseRealTime();

void BM_TimeCorrection(benchmark::State& state) {
  using namespace std::chrono_literals;
  auto pipe = timecorrection::NewBuilder("global", 24h, 10min)->Build();
  drive(state, **pipe);
}
BENCHMARK(BM_TimeCorrection);

void BM_SamplingRandom(benchmark::State& state) {
  auto pipe = sampling::NewPipe(99, core::regexpx::Regexp());
  drive(state, **pipe);
}
BENCHMARK(BM_SamplingRandom);

void BM_SamplingKeyed(benchmark::State& state) {
  auto pipe = sampling::NewPipe(99, *core::regexpx::Compile(R"(user=(?P<key>\S+))"));
  drive(state, **pipe);
}
BENCHMARK(BM_SamplingKeyed);

void BM_Trim(benchmark::State& state) {
  trim::pipe proc(trim::Side::kEnd, "\r\n");
  Recycler src;
  Context ctx;
  int64_t bytes = 0;
  int64_t allocs0 = bench::Allocations();
  for (auto _ : state) {
    auto ev = *src.Next(ctx);
    ev->Message.append("\r\n");
    proc.Process(ctx, *ev);
    bytes += src.Return(std::move(ev));
  }
  state.counters["allocs/event"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - allocs0), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Trim)->Threads(1)->Threads(8)->UseRealTime();

void BM_Whitelist(benchmark::State& state) {
  auto proc = whitelist::NewProcessor(*core::regexpx::Compile("ERROR|WARN"));
  process(state, *proc);
}
BENCHMARK(BM_Whitelist);

void BM_Blacklist(benchmark::State& state) {
  auto proc = blacklist::NewProcessor(*core::regexpx::Compile("ERROR|WARN"));
  process(state, *proc);
}
BENCHMARK(BM_Blacklist);

void BM_OverrideThreeRules(benchmark::State& state) {
  override::pipe proc({{*core::regexpx::Compile(R"(path=/healthz)"), "health", "", ""},
                       {*core::regexpx::Compile(R"(slow query detected)"), "", "", "slow"},
                       {*core::regexpx::Compile(R"(^\tat )"), "stack", "java", ""}});
  process(state, proc);
}
BENCHMARK(BM_OverrideThreeRules);

// Runs a rewriting processor on every workload line; the line is put back
// into the event's message buffer before each run (no allocation once the
// buffer has grown), its fields dropped.
void rewrite(benchmark::State& state, PipeProcessor& proc) {
  const auto& ls = lines();
  auto ev = std::make_unique<Event>();
  Context ctx(core::Context(), "splunk");
  size_t i = 0;
  int64_t bytes = 0;
  int64_t changed = 0;
  for (auto _ : state) {
    const std::string& line = ls[i++ % ls.size()];
    ev->Message = line;
    ev->EventFields.reset();
    proc.Process(ctx, *ev);
    changed += ev->Message.view() != line;
    bytes += static_cast<int64_t>(line.size());
  }
  state.counters["changed"] = benchmark::Counter(static_cast<double>(changed), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}

constexpr std::string_view kFiveGroups =
    R"(^(?P<ts>\S+) (?P<level>[A-Z]+) (?P<msg>.*?)(?: user=(?P<user>\S+))? trace_id=(?P<trace>[0-9a-f]+)$)";

// RE2 alone on the extraction's expression: the match, then its six
// submatches over the matched span, for comparison with the processor.
void BM_RE2FiveGroupSubmatches(benchmark::State& state) {
  auto re = *core::regexpx::Compile(kFiveGroups);
  const auto& ls = lines();
  size_t i = 0;
  int64_t bytes = 0;
  re2::StringPiece subs[6];
  for (auto _ : state) {
    const std::string& l = ls[i++ % ls.size()];
    if (re.RE2().Match(l, 0, l.size(), re2::RE2::UNANCHORED, subs, 1)) {
      size_t b = static_cast<size_t>(subs[0].data() - l.data());
      benchmark::DoNotOptimize(re.RE2().Match(l, b, b + subs[0].size(), re2::RE2::ANCHOR_BOTH, subs, 6));
    }
    bytes += static_cast<int64_t>(l.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RE2FiveGroupSubmatches);

// RE2 alone walking the digit runs of each line (one search per match).
void BM_RE2DigitRunMatches(benchmark::State& state) {
  auto re = *core::regexpx::Compile(R"(\d+)");
  const auto& ls = lines();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& l = ls[i++ % ls.size()];
    size_t pos = 0;
    re2::StringPiece m;
    while (pos <= l.size() && re.RE2().Match(l, pos, l.size(), re2::RE2::UNANCHORED, &m, 1)) {
      pos = static_cast<size_t>(m.data() - l.data()) + std::max<size_t>(m.size(), 1);
    }
    bytes += static_cast<int64_t>(l.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RE2DigitRunMatches);

void BM_ExtractFiveGroups(benchmark::State& state) {
  auto proc = extract_fields::NewProcessor(*core::regexpx::Compile(kFiveGroups), "msg", {"user"});
  rewrite(state, *proc);
}
BENCHMARK(BM_ExtractFiveGroups);

void BM_TimeExtractRFC3339(benchmark::State& state) {
  time_extract::Config cfg;
  cfg.Field = "ts";
  cfg.Location = core::ini::Location::UTC();
  auto proc = time_extract::NewProcessor(cfg);
  auto ev = std::make_unique<Event>();
  ev->EventFields = std::make_shared<EventFields>();
  const std::string stamps[] = {"2026-12-13T10:00:00.123456789Z", "2026-12-13T10:00:01.5+01:00",
                                "2026-12-13T10:00:02Z"};
  size_t i = 0;
  Context ctx;
  for (auto _ : state) {
    ev->EventFields->V.insert_or_assign("ts", stamps[i++ % 3]);
    proc->Process(ctx, *ev);
  }
  if (ev->EventFields->V.contains("ts")) state.SkipWithError("the time was not extracted");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeExtractRFC3339);

void BM_ReplaceDigitRuns(benchmark::State& state) {
  auto proc = replace::NewProcessor(*core::regexpx::Compile(R"(\d+)"), "N");
  rewrite(state, *proc);
}
BENCHMARK(BM_ReplaceDigitRuns);

void BM_ReplaceTwoGroupTemplate(benchmark::State& state) {
  auto proc = replace::NewProcessor(*core::regexpx::Compile(R"((\w+)=(\d+))"), "${2}<-${1}");
  rewrite(state, *proc);
}
BENCHMARK(BM_ReplaceTwoGroupTemplate);

void BM_HashSha256Ids(benchmark::State& state) {
  auto proc = hashing::NewProcessor(*core::regexpx::Compile(R"(trace_id=(?P<id>[0-9a-f]{32}))"), "sha256", "id");
  rewrite(state, *proc);
}
BENCHMARK(BM_HashSha256Ids);

void BM_SharedReplace(benchmark::State& state) {
  // One processor for every thread, as a [pipe.replace::<name>] rule serves
  // every pipeline.
  static auto proc = replace::NewProcessor(*core::regexpx::Compile(R"(\d+)"), "N");
  rewrite(state, *proc);
}
BENCHMARK(BM_SharedReplace)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace quorvand::pipeline::pipes

BENCHMARK_MAIN();
