// Cost of the container-log stage assembly per event: the shared workload's
// json-file lines go through a running pipeline whose input hands them out
// and whose output counts them, with the json-file parser alone (bare) and
// with the parser followed by the assembly of an empty definition, and of a
// definition with partial join, a stderr multi-line join, a stdout allow
// list and a replace. Allocations per event are counted over the same runs.
//
//   QUORVAND_BENCH_LOG=/path/containers.json.log build/bench/containerlogs_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/workload.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/builder.h"
#include "pipeline/contracts.h"
#include "pipeline/definition.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/watcher/factories/containerlogs/pipeline.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline;
using namespace std::chrono_literals;
namespace cl = quorvand::pipeline::watcher::factories::containerlogs;

// Each iteration pushes this many events through a pipeline of its own, so the cost of starting
// and draining it is spread thin over them.
constexpr int64_t kEvents = 200000;

// Hands out `count` events made from the workload's lines, then ends.
class linesInput final : public Input {
 public:
  // Keeps a reference to the lines, so the vector must outlive the pipeline; it must also hold at
  // least one line, because Next reads an entry before it checks for the end.
  linesInput(const std::vector<std::string>& lines, int64_t count) : lines_(lines), left_(count) {}
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto c = std::make_shared<PipelineConfiguration>();
    c->Polling = 1ms;
    return std::shared_ptr<const PipelineConfiguration>(c);
  }
  std::string Name() const override { return "lines"; }
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    // This error is how the input tells the pipeline that it has ended.
    if (left_ == 0) return std::unexpected(ErrExhausted);
    --left_;
    auto ev = std::make_unique<Event>();
    ev->Message = lines_[i_];
    ev->AckID = "containers/0123456789abcdef-json.log";
    // Starts over at the end: three lines are handed out as 0, 1, 2, 0 and so on.
    if (++i_ == lines_.size()) i_ = 0;
    return ev;
  }

 private:
  const std::vector<std::string>& lines_;
  size_t i_ = 0;
  int64_t left_;
};

class countingOutput final : public Output {
 public:
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "count"; }
  // Takes ownership, so the event is freed on return and its release falls within the measured
  // time.
  void Publish(const Context&, std::unique_ptr<Event> ev) override {
    benchmark::DoNotOptimize(ev.get());
    published.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> published{0};
};

// Built once, on the first call. run makes that call while setting the input, before it reads the
// clock or the allocation count, so the conversion is in neither.
const std::vector<std::string>& jsonLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& l : bench::WorkloadLines()) {
      // A line that begins with a brace is taken as a finished record without being parsed; an
      // empty line is wrapped like plain text.
      if (!l.empty() && l.front() == '{') {
        out.push_back(l);
      } else {
        // Bare lines: wrap them as json-file records, every fourth on stderr.
        std::string j = "{\"log\":\"";
        for (char c : l) {
          if (c == '"' || c == '\\') j.push_back('\\');
          // JSON strings may not hold raw control bytes, so these are dropped. The cast keeps
          // UTF-8 bytes from 0x80 up, which a signed char would make negative.
          if (static_cast<unsigned char>(c) >= 0x20) j.push_back(c);
        }
        // Adds the two characters of the JSON newline escape, with which json-file marks a
        // complete line. The size is the record's index, counting those taken unchanged: wrapped
        // records at 3, 7 and 11 go to stderr.
        j += "\\n\",\"stream\":\"" + std::string(out.size() % 4 == 3 ? "stderr" : "stdout") +
             "\",\"time\":\"2026-12-13T10:00:00.000117739Z\"}";
        out.push_back(std::move(j));
      }
    }
    return out;
  }();
  return lines;
}

enum class Kind { kBare, kEmpty, kConfigured };

void run(benchmark::State& state, Kind kind) {
  cl::Pipeline tpl;
  tpl.EventPatternMaxInterval = 100ms;
  tpl.EventPatternMaxWait = 1s;
  tpl.EventPatternMaxSize = 1 << 20;
  Definition def;
  if (kind == Kind::kConfigured) {
    tpl.JoinPartialEvents = true;
    def.StdErr.Logs.JoinMultiLine = MakeLeaf(true);
    def.StdErr.Logs.EventPattern = MakeLeaf(*core::regexpx::Compile(R"(^\S)"));
    // Matches any line with a non-blank character, so the allow list costs its search yet passes
    // nearly everything.
    def.StdOut.Logs.Whitelist["a"] = MakeLeaf(*core::regexpx::Compile(R"(\S)"));
    def.StdOut.Logs.Replace["mask"] = {MakeLeaf(*core::regexpx::Compile(R"(password=\S+)")),
                                       MakeLeaf(std::string("password=***"))};
  }
  int64_t events = 0, allocs = 0;
  for (auto _ : state) {
    auto output = std::make_shared<countingOutput>();
    auto b = PipelineBuilder("bench")
                 .SetInput(std::make_shared<linesInput>(jsonLines(), kEvents))
                 .SetOutput(output)
                 .AddPipeWithOrder(pipes::docker_json_parser::NewPipe(), -1);
    if (kind != Kind::kBare) b = tpl.SetupWithDefinition(def, nullptr, b, 0, {}, "bench");
    // Read after the builder is set up: building, running and draining are counted, the setup is
    // not.
    const int64_t a0 = bench::Allocations();
    auto start = std::chrono::steady_clock::now();
    auto built = b.Build();
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      return;
    }
    (void)(*built)->DrainAndClose();
    auto stop = std::chrono::steady_clock::now();
    allocs += bench::Allocations() - a0;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    // Counts events handed in, not published, since joining can publish fewer; the three kinds
    // stay comparable.
    events += kEvents;
    benchmark::DoNotOptimize(output->published.load());
  }
  state.SetItemsProcessed(events);
  // The inverted rate is seconds per event: 200000 events in 0.2 s give 1e-6.
  state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate |
                                                                                        benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(events);
}

void BM_Bare(benchmark::State& s) { run(s, Kind::kBare); }
void BM_EmptyDefinition(benchmark::State& s) { run(s, Kind::kEmpty); }
void BM_ConfiguredDefinition(benchmark::State& s) { run(s, Kind::kConfigured); }
// Manual time makes the benchmark use the span run reports, leaving its setup out.
BENCHMARK(BM_Bare)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyDefinition)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfiguredDefinition)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
