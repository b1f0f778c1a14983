// Throughput of the line pipes over the shared workload: the json-file
// parser (with a simdjson parse of the same lines beside it), the CRI
// parser, the join pipe with a start-of-record pattern, the partial pipe,
// line masking, fold, pattern reports, the repeat key and the repeat pipe.
//
//   QUORVAND_BENCH_LOG=/path/containers.json.log build/bench/pipes_lines_bench
//
// The CRI lines are the json-file lines' "log" members (the bare lines of
// containers.plain.log) with a time, the stream and the tag "F" in front;
// the partial pipe gets the same bare lines, every line longer than 200
// bytes cut in two pieces.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/workload.h"
#include "core/context.h"
#include "core/jsonx/string.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"
#include "core/timefmt/timefmt.h"
#include "pipeline/pipes/crio_parser/crio_parser.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "pipeline/pipes/fold/fold.h"
#include "pipeline/pipes/internal/pattern/pattern.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/pipes/patterns/patterns.h"
#include "pipeline/pipes/repeat/key.h"
#include "pipeline/pipes/repeat/repeat.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline;
using namespace std::chrono_literals;

struct Lines {
  std::vector<std::string> json;   // json-file records
  std::vector<std::string> plain;  // what the container printed, with its newline
  std::vector<std::string> cri;
  int64_t jsonBytes = 0, criBytes = 0, plainBytes = 0;
};

const Lines& lines() {
  static const Lines l = [] {
    Lines out;
    pipes::docker_json_parser::Record rec;
    for (const auto& line : bench::WorkloadLines()) {
      std::string plain;
      if (pipes::docker_json_parser::DecodeRecord(line, rec)) {
        out.json.push_back(line);
        plain = rec.log;
      } else {
        // Not the json-file workload: make records of the bare lines.
        plain = line + "\n";
        std::string j = "{\"log\":";
        core::jsonx::AppendQuoted(j, plain);
        j += ",\"stream\":\"stdout\",\"time\":\"2026-12-13T10:00:00.000117739Z\"}";
        out.json.push_back(j);
      }
      out.cri.push_back("2026-12-13T10:00:00.000117739Z " + std::string(plain.starts_with("\t") ? "stderr" : "stdout") +
                        " F " + plain);
      out.plain.push_back(std::move(plain));
    }
    for (const auto& s : out.json) out.jsonBytes += static_cast<int64_t>(s.size());
    for (const auto& s : out.cri) out.criBytes += static_cast<int64_t>(s.size());
    for (const auto& s : out.plain) out.plainBytes += static_cast<int64_t>(s.size());
    return out;
  }();
  return l;
}

// Lines go through in batches: each batch's events are filled first, off
// the clock, as the reader would hand them over (the line just read, no
// event fields yet), then parsed on the clock. Cycling the whole workload
// through a single reused event would time the memory fetch of every line.
constexpr size_t kBatch = 512;

template <typename P>
void runProcessor(benchmark::State& state, const std::vector<std::string>& input) {
  P parser;
  std::vector<Event> evs(kBatch);
  Context ctx;
  size_t i = 0;
  int64_t bytes = 0, events = 0;
  for (auto _ : state) {
    for (auto& ev : evs) {
      const std::string& line = input[i];
      if (++i == input.size()) i = 0;
      ev.Message.assign(line);
      ev.EventFields.reset();
      bytes += static_cast<int64_t>(line.size());
    }
    auto start = std::chrono::steady_clock::now();
    for (auto& ev : evs) parser.Process(ctx, ev);
    auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(evs.data());
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    events += kBatch;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(events);
}

void BM_JsonFileParser(benchmark::State& state) {
  runProcessor<pipes::docker_json_parser::jsonParser>(state, lines().json);
}
BENCHMARK(BM_JsonFileParser)->UseManualTime();

// The same lines through simdjson's on-demand parser, taking "log",
// "stream" and "time" as strings (no event is touched).
void BM_SimdjsonSameLines(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded;
  for (const auto& s : lines().json) padded.emplace_back(s);
  simdjson::ondemand::parser parser;
  std::string log;
  size_t i = 0;
  int64_t bytes = 0, events = 0;
  std::vector<const simdjson::padded_string*> batch(kBatch);
  for (auto _ : state) {
    // Off the clock: bring the batch's lines into the cache, as the json
    // parser's batches are.
    uint64_t sum = 0;
    for (auto& b : batch) {
      b = &padded[i];
      if (++i == padded.size()) i = 0;
      for (char c : std::string_view(*b)) sum += static_cast<unsigned char>(c);
      bytes += static_cast<int64_t>(b->size());
    }
    benchmark::DoNotOptimize(sum);
    auto start = std::chrono::steady_clock::now();
    for (const auto* line : batch) {
      auto doc = parser.iterate(*line);
      std::string_view v, stream, time;
      if (doc["log"].get_string().get(v) == simdjson::SUCCESS) log.assign(v);
      auto e1 = doc["stream"].get_string().get(stream);
      auto e2 = doc["time"].get_string().get(time);
      benchmark::DoNotOptimize(e1);
      benchmark::DoNotOptimize(e2);
      benchmark::DoNotOptimize(log.data());
    }
    auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    events += kBatch;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_SimdjsonSameLines)->UseManualTime();

void BM_CriParser(benchmark::State& state) { runProcessor<pipes::crio_parser::parser>(state, lines().cri); }
BENCHMARK(BM_CriParser)->UseManualTime();

// What the two parsers spend on their time field alone.
void BM_ParseRFC3339(benchmark::State& state) {
  const std::string t = "2026-12-13T10:00:00.000117739Z";
  for (auto _ : state) {
    auto r = core::text::ParseRFC3339(t);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseRFC3339);

void BM_LayoutParse(benchmark::State& state) {
  static const core::timefmt::Layout layout(core::timefmt::kRFC3339Nano);
  const std::string t = "2026-12-13T10:00:00.000117739Z";
  for (auto _ : state) {
    auto r = layout.Parse(t);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LayoutParse);

// A source that makes one event per call from the prepared messages, as an
// input would, forever.
class Cycle : public Source {
 public:
  explicit Cycle(const std::vector<std::string>& msgs) : msgs_(msgs) {}
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    auto ev = std::make_unique<Event>();
    ev->Message = msgs_[i_];
    ev->Time = Time{} + step * made;
    if (++i_ == msgs_.size()) i_ = 0;
    ++made;
    return ev;
  }
  int64_t made = 0;
  // Event time advances by this much per line.
  core::Duration step{0};

 private:
  const std::vector<std::string>& msgs_;
  size_t i_ = 0;
};

template <typename PipeT>
void runPipe(benchmark::State& state, PipeT& pipe, const std::vector<std::string>& msgs,
             core::Duration step = core::Duration(0)) {
  Cycle src(msgs);
  src.step = step;
  Context ctx;
  int64_t out = 0, bytes = 0;
  for (auto _ : state) {
    auto r = pipe.Next(ctx, src);
    if (r && *r) {
      bytes += static_cast<int64_t>((*r)->Message.size());
      ++out;
    }
  }
  state.SetItemsProcessed(src.made);  // lines taken in
  state.SetBytesProcessed(bytes);
  state.counters["emitted"] = benchmark::Counter(static_cast<double>(out), benchmark::Counter::kIsRate);
}

// The source alone (an event made and freed per line): the floor under the
// two pipes' figures.
void BM_SourceOnly(benchmark::State& state) {
  Cycle src(lines().plain);
  Context ctx;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto r = src.Next(ctx);
    bytes += static_cast<int64_t>((*r)->Message.size());
  }
  state.SetItemsProcessed(src.made);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SourceOnly);

void BM_JoinStartOfRecord(benchmark::State& state) {
  pipes::join::Config conf;
  conf.Pattern = *core::regexpx::Compile(R"(^\d{4}-\d\d-\d\d)");
  conf.Interval = 1h;
  conf.Wait = 1h;
  conf.MaxSize = 102400;
  conf.Terminator = "\r\n";
  auto pipe = pipes::join::NewPipe(conf);
  runPipe(state, **pipe, lines().plain);
}
BENCHMARK(BM_JoinStartOfRecord);

void BM_Partial(benchmark::State& state) {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> out;
    for (const auto& l : lines().plain) {
      if (l.size() > 200) {
        out.push_back(l.substr(0, 200));
        out.push_back(l.substr(200));
      } else {
        out.push_back(l);
      }
    }
    return out;
  }();
  pipes::partial::pipe pipe(1h, 1h, 1 << 20);
  runPipe(state, pipe, pieces);
}
BENCHMARK(BM_Partial);

// Masking alone, into one reused buffer; "regrowths" counts the times the
// buffer moved after the first pass over the lines (0: no allocation).
void BM_Mask(benchmark::State& state) {
  const auto& msgs = lines().plain;
  std::string buf;
  for (const auto& m : msgs) {
    buf.clear();
    pipes::pattern::Mask(buf, m);
  }
  const char* data = buf.data();
  int64_t regrowths = 0, bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& m = msgs[i];
    if (++i == msgs.size()) i = 0;
    buf.clear();
    pipes::pattern::Mask(buf, m);
    if (buf.data() != data) {
      ++regrowths;
      data = buf.data();
    }
    bytes += static_cast<int64_t>(m.size());
  }
  state.SetBytesProcessed(bytes);
  state.counters["regrowths"] = static_cast<double>(regrowths);
}
BENCHMARK(BM_Mask);

// Fold over the workload, 10 µs of event time per line.
void BM_Fold(benchmark::State& state) {
  pipes::fold::pipe pipe(pipes::fold::Config{});
  runPipe(state, pipe, lines().plain, 10us);
}
BENCHMARK(BM_Fold);

// Fold when every line is a pattern of its own: the minute's budget fills
// and the rest pass unfolded.
void BM_FoldDistinctPatternsAtTheBudget(benchmark::State& state) {
  static const std::vector<std::string> distinct = [] {
    std::vector<std::string> out;
    int k = 0;
    for (const auto& l : lines().plain) {
      std::string w;
      for (int n = k++; n > 0 || w.empty(); n /= 20) w.push_back(static_cast<char>('g' + n % 20));
      out.push_back(w + " " + l);
    }
    return out;
  }();
  pipes::fold::pipe pipe(pipes::fold::Config{});
  runPipe(state, pipe, distinct, 10us);
}
BENCHMARK(BM_FoldDistinctPatternsAtTheBudget);

// Fold's own cost: the figure of BM_Fold also holds its source's, an event
// allocated and its message copied from a workload too large for the
// caches (see BM_SourceOnly). Here each batch's events are made off the
// clock, as in runProcessor, and freed off the clock after the pipe has
// handed them back; only the pipe's Next calls are timed.
class Prepared : public Source {
 public:
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    if (taken == evs.size()) return std::unexpected(ErrNoData);
    return std::move(evs[taken++]);
  }
  std::vector<std::unique_ptr<Event>> evs;
  size_t taken = 0;
};

template <typename PipeT>
void runPipeOwnCost(benchmark::State& state, PipeT& pipe, const std::vector<std::string>& msgs,
                    core::Duration step) {
  Prepared src;
  src.evs.resize(kBatch);
  std::vector<std::unique_ptr<Event>> outs;
  outs.reserve(2 * kBatch);
  Context ctx;
  size_t i = 0;
  int64_t made = 0, out = 0, bytes = 0;
  for (auto _ : state) {
    for (auto& ev : src.evs) {
      ev = std::make_unique<Event>();
      ev->Message = msgs[i];
      ev->Time = Time{} + step * made;
      if (++i == msgs.size()) i = 0;
      ++made;
    }
    src.taken = 0;
    auto start = std::chrono::steady_clock::now();
    while (src.taken < src.evs.size()) {
      auto r = pipe.Next(ctx, src);
      if (r && *r) outs.push_back(std::move(*r));
    }
    auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (const auto& ev : outs) bytes += static_cast<int64_t>(ev->Message.size());
    out += static_cast<int64_t>(outs.size());
    outs.clear();
  }
  state.SetItemsProcessed(made);
  state.SetBytesProcessed(bytes);
  state.counters["emitted"] = benchmark::Counter(static_cast<double>(out), benchmark::Counter::kIsRate);
}

void BM_FoldOwnCost(benchmark::State& state) {
  pipes::fold::pipe pipe(pipes::fold::Config{});
  runPipeOwnCost(state, pipe, lines().plain, 10us);
}
BENCHMARK(BM_FoldOwnCost)->UseManualTime();

void BM_PatternReports(benchmark::State& state) {
  pipes::patterns::Config conf;
  conf.Type = "bench_patterns";
  pipes::patterns::pipe pipe(conf);
  runPipe(state, pipe, lines().plain, 10us);
}
BENCHMARK(BM_PatternReports);

// The repeat key with its timestamp finder, per workload line; the event
// time follows the workload's own clock (0.3 ms a line). Batches of events
// are filled off the clock, as in runProcessor.
void BM_RepeatKey(benchmark::State& state) {
  const auto& msgs = lines().plain;
  const Time t0 = *core::text::ParseRFC3339("2026-12-13T10:00:00Z");
  std::vector<Event> evs(kBatch);
  pipes::repeat::KeyBuilder kb;
  size_t i = 0;
  int64_t cut = 0, keys = 0;
  for (auto _ : state) {
    for (auto& ev : evs) {
      ev.Message.assign(msgs[i]);
      ev.Time = t0 + std::chrono::microseconds(300 * i);
      if (++i == msgs.size()) i = 0;
    }
    auto start = std::chrono::steady_clock::now();
    for (const auto& ev : evs) {
      const std::string_view k = kb.Key(ev);
      cut += k[8];
      benchmark::DoNotOptimize(k.data());
    }
    auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    keys += kBatch;
  }
  state.SetItemsProcessed(keys);
  state.counters["cut"] = static_cast<double>(cut) / static_cast<double>(keys);
}
BENCHMARK(BM_RepeatKey)->UseManualTime();

// The repeat pipe over the workload (0.3 ms of event time a line), over a
// burst variant (each line ten times), and with MaxKeys 16 (constant
// eviction).
void runRepeat(benchmark::State& state, const std::vector<std::string>& msgs, int64_t maxKeys) {
  pipes::repeat::Config conf;
  conf.MaxKeys = maxKeys;
  pipes::repeat::pipe pipe(conf);
  runPipe(state, pipe, msgs, 300us);
}
void BM_Repeat(benchmark::State& state) { runRepeat(state, lines().plain, 0); }
BENCHMARK(BM_Repeat);
void BM_RepeatBursts(benchmark::State& state) {
  static const std::vector<std::string> bursts = [] {
    std::vector<std::string> out;
    for (size_t k = 0; k < lines().plain.size() / 10; ++k) {
      for (int j = 0; j < 10; ++j) out.push_back(lines().plain[k]);
    }
    return out;
  }();
  runRepeat(state, bursts, 0);
}
BENCHMARK(BM_RepeatBursts);
void BM_RepeatMaxKeys16(benchmark::State& state) { runRepeat(state, lines().plain, 16); }
BENCHMARK(BM_RepeatMaxKeys16);

}  // namespace

BENCHMARK_MAIN();
