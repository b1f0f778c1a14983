// Per-record costs of the Elasticsearch output's own code: encoding a
// workload line into its bulk record (cached base fields, two event fields,
// the acknowledgement metadata, the data stream resolved from a template),
// reading bulk answers of 1000 items, and judging them (all indexed, some
// rejected with their failed-event records made).
//
// Lines come from QUORVAND_BENCH_LOG (containers.plain.log of
// shared/bench/gen_logs.py) when set, else a few built-in lines of the same
// shape. "allocs/record" counts the heap allocations per record (this
// program counts every operator new).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/workload.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/esbulk/encoder.h"
#include "pipeline/output/httpout/esbulk/interpret.h"
#include "pipeline/output/httpout/esbulk/response.h"

namespace quorvand::pipeline::output::httpout::esbulk {
namespace {

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

void onAck(const pipeline::AckValue&) {}

std::vector<std::unique_ptr<pipeline::Event>> makeEvents(size_t n) {
  auto base = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{
      {"kubernetes.namespace.name", std::string("payments")},
      {"kubernetes.pod.name", std::string("checkout-7d9f8b6c5d-x2x7q")},
      {"container.name", std::string("checkout")},
  });
  std::vector<std::unique_ptr<pipeline::Event>> out;
  for (size_t i = 0; i < n; ++i) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = lines()[i % lines().size()];
    // A file reader stamps the lines of one read with one time.
    ev->Time = pipeline::Time(std::chrono::nanoseconds(1700000000123456789LL + static_cast<int64_t>(i / 128) * 1000));
    ev->Annotations.Type = "kube:container:checkout";
    ev->BaseFields = base;
    ev->EventFields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{
        {"stream", std::string(i % 3 == 0 ? "stderr" : "stdout")},
        {"log.offset", static_cast<int64_t>(i * 262)},
    });
    ev->AckID = "file-42";
    ev->SetAckFunc(&onAck, pipeline::AckValue{{}, static_cast<int64_t>(i)});
    out.push_back(std::move(ev));
  }
  return out;
}

void BM_Encode(benchmark::State& state) {
  auto events = makeEvents(4096);
  Encoder enc({.DefaultDataStream = state.range(0) != 0 ? "logs-{{container.name}}" : "logs-quorvand"});
  for (auto& ev : events) (void)enc.Encode(*ev);  // base encodings cached
  size_t i = 0;
  int64_t bytes = 0;
  const int64_t before = bench::Allocations();
  for (auto _ : state) {
    // As a reader hands events over: no index annotation yet, so the data
    // stream is rendered for each one.
    pipeline::Event& ev = *events[i++ & 4095];
    ev.Annotations.Index.clear();
    Encoded e = enc.Encode(ev);
    bytes += static_cast<int64_t>(e.Record.Payload.size());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(bytes);
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / static_cast<double>(i ? i : 1));
}
// template=1: the data stream comes from a placeholder over a base field.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->ArgName("template");

std::string itemsAnswer(int n, int everyFailed) {
  std::string items;
  bool errors = false;
  for (int i = 0; i < n; ++i) {
    if (i > 0) items += ",";
    const bool failed = everyFailed > 0 && i % everyFailed == 0;
    errors = errors || failed;
    items += failed ? R"({"create":{"_index":".ds-logs-a-2024.05.06-000001","_id":null,"status":400,"error":{"type":"mapper_parsing_exception","reason":"failed to parse field [x] of type [long]"}}})"
                    : R"({"create":{"_index":".ds-logs-a-2024.05.06-000001","_id":"cE8yR48Bf3GJ2aXz9k1L","_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":12345,"_primary_term":1,"status":201}})";
  }
  return std::string(R"({"took":30,"errors":)") + (errors ? "true" : "false") + R"(,"items":[)" + items + "]}";
}

// The loopback server's counting answer: the shortest item of the real shape.
std::string shortItemsAnswer(int n) {
  std::string out = R"({"took":1,"errors":false,"items":[)";
  for (int i = 0; i < n; ++i) out += i > 0 ? R"(,{"create":{"status":201}})" : R"({"create":{"status":201}})";
  return out + "]}";
}

void BM_ParseBulkResponse(benchmark::State& state) {
  const int failEvery = static_cast<int>(state.range(0));
  const std::string body = failEvery < 0 ? shortItemsAnswer(1000) : itemsAnswer(1000, failEvery);
  const bool skip = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(parseBulkResponse(body, 1000, skip));
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
// failEvery=0: all indexed; 10: every tenth item rejected; -1: all indexed,
// the short items of the loopback server. skipClean=1: as the output reads
// answers, a clean answer's items only checked for their grammar.
BENCHMARK(BM_ParseBulkResponse)
    ->ArgsProduct({{0, 10, -1}, {0, 1}})
    ->ArgNames({"failEvery", "skipClean"})
    ->Unit(benchmark::kMicrosecond);

void BM_Interpret(benchmark::State& state) {
  auto events = makeEvents(1000);
  Encoder enc({.DefaultDataStream = "logs-a"});
  std::vector<httpout::Record> records;
  for (auto& ev : events) records.push_back(enc.Encode(*ev).Record);
  auto b = httpout::NewBatch("logs-a", 0, std::move(records), 0);
  Interpreter in({.FailedEventsDataStream = "failed-a", .Now = {}});
  httpout::Response r;
  r.StatusCode = 200;
  r.Body = itemsAnswer(1000, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(in.Interpret(r, *b));
  state.SetItemsProcessed(state.iterations() * 1000);
}
// failEvery=10: 100 failed-event records made per answer.
BENCHMARK(BM_Interpret)->Arg(0)->Arg(10)->ArgName("failEvery")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk

BENCHMARK_MAIN();
