// Per-record costs of the HEC output's own code: encoding a workload line
// into its record (three cached base fields, two event fields, the
// acknowledgement metadata), judging a collector's answer (success, and a
// code-7 answer that rewrites records), the rejected-index check on the
// publishing path, and removing a record's index.
//
// Lines come from QUORVAND_BENCH_LOG (containers.plain.log of
// shared/bench/gen_logs.py) when set, else a few built-in lines of the same
// shape. "allocs/record" counts the heap allocations per record (this
// program counts every operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/workload.h"
#include "core/clock.h"
#include "core/log/logger.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/httpout/hec/hook.h"
#include "pipeline/output/httpout/hec/interpret.h"
#include "pipeline/output/httpout/hec/record_index.h"
#include "pipeline/output/httpout/hec/rejected_indexes.h"
#include "pipeline/output/httpout/payload.h"
#include "tests/support/hec_collector/hec_collector.h"

#include <httplib.h>

namespace quorvand::pipeline::output::httpout::hec {
namespace {

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

void onAck(const pipeline::AckValue&) {}

// Events of the workload as a container-log input makes them: one shared
// base set per source, a small own set per event.
std::vector<std::unique_ptr<pipeline::Event>> makeEvents(size_t n) {
  auto base = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{
      {"kubernetes_namespace", std::string("payments")},
      {"kubernetes_pod_name", std::string("checkout-7d9f8b6c5d-x2x7q")},
      {"kubernetes_container_name", std::string("checkout")},
  });
  std::vector<std::unique_ptr<pipeline::Event>> out;
  for (size_t i = 0; i < n; ++i) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = lines()[i % lines().size()];
    ev->Time = pipeline::Time(std::chrono::nanoseconds(1700000000123456789LL + static_cast<int64_t>(i) * 1000));
    ev->Annotations.Index = "main";
    ev->Annotations.Source = "/var/log/containers/checkout.log";
    ev->Annotations.Type = "kube:container:checkout";
    ev->Annotations.Host = "node-1";
    ev->BaseFields = base;
    ev->EventFields = std::make_shared<pipeline::EventFields>(pipeline::FieldMap{
        {"stream", std::string(i % 3 == 0 ? "stderr" : "stdout")},
        {"quorvand_offset", static_cast<int64_t>(i * 262)},
    });
    ev->AckID = "file-42";
    ev->SetAckFunc(&onAck, pipeline::AckValue{{}, static_cast<int64_t>(i)});
    out.push_back(std::move(ev));
  }
  return out;
}

// Events cycle through a pool: 256 stay in the core's caches, as an event
// does that the pipeline made just before the output encodes it; 4096 are
// read from memory each time. With "held" the last records stay alive in a
// ring, as a batch in flight keeps them, so that a new record's payload is
// memory this core wrote that many records ago, as it is in the daemon
// (0: the payload just freed, still in the caches).
void BM_Encode(benchmark::State& state) {
  const size_t pool = static_cast<size_t>(state.range(1));
  std::vector<Encoded> held(static_cast<size_t>(state.range(2)));
  auto events = makeEvents(pool);
  EncoderConfig conf;
  conf.UnderscoreTwins = state.range(0) != 0;
  Encoder enc(conf);
  size_t i = 0;
  int64_t bytes = 0;
  (void)enc.Encode(*events[0]);  // the base set's cached encoding is made once
  const int64_t before = bench::Allocations();
  for (auto _ : state) {
    Encoded e = enc.Encode(*events[i++ % pool]);
    bytes += static_cast<int64_t>(e.Record.Payload.size());
    benchmark::DoNotOptimize(e);
    if (!held.empty()) held[i % held.size()] = std::move(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(bytes);
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(bench::Allocations() - before) / static_cast<double>(i ? i : 1));
}
BENCHMARK(BM_Encode)
    ->ArgsProduct({{0, 1}, {256, 4096}, {0}})
    ->Args({0, 256, 16384})
    ->ArgNames({"twins", "events", "held"});

std::shared_ptr<httpout::Batch> batchOf(size_t n, bool indexes) {
  auto events = makeEvents(n);
  Encoder enc;
  std::vector<httpout::Record> records;
  for (size_t i = 0; i < n; ++i) {
    if (indexes) events[i]->Annotations.Index = i % 2 == 0 ? "bad" : "main";
    records.push_back(enc.Encode(*events[i]).Record);
  }
  return httpout::NewBatch("", 0, std::move(records), 0);
}

httpout::Response answer(int status, std::string body) {
  httpout::Response r;
  r.StatusCode = status;
  r.Body = std::move(body);
  return r;
}

void BM_InterpretSuccess(benchmark::State& state) {
  auto b = batchOf(static_cast<size_t>(state.range(0)), false);
  Interpreter in;
  auto r = answer(200, R"({"text":"Success","code":0})");
  for (auto _ : state) benchmark::DoNotOptimize(in.Interpret(r, *b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterpretSuccess)->Arg(1)->Arg(500);

void BM_HookSuccess(benchmark::State& state) {
  auto b = batchOf(500, false);
  auto mem = std::make_shared<RejectedIndexes>(RejectedIndexes::kTTL, RejectedIndexes::kLimit);
  interpretHook hook(Interpreter{}, core::log::ForName("quorvand/pipeline/output/splunk"), mem);
  auto r = answer(200, R"({"text":"Success","code":0})");
  for (auto _ : state) benchmark::DoNotOptimize(hook(r, *b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookSuccess);

void BM_InterpretIncorrectIndexRedirect(benchmark::State& state) {
  auto b = batchOf(500, true);
  Interpreter in{IncorrectIndexBehavior::RedirectToDefault};
  auto r = answer(400, R"({"text":"Incorrect index","code":7,"invalid-event-number":1})");
  for (auto _ : state) benchmark::DoNotOptimize(in.Interpret(r, *b));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_InterpretIncorrectIndexRedirect);

void BM_ShortCircuitNothingRemembered(benchmark::State& state) {
  RejectedIndexes mem(RejectedIndexes::kTTL, RejectedIndexes::kLimit);
  std::string payload = R"({"event":"x","index":"main"})";
  RecordSerial probe = 0;
  for (auto _ : state) benchmark::DoNotOptimize(mem.shortCircuit("main", payload, probe));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShortCircuitNothingRemembered);

void BM_ShortCircuitRemembered(benchmark::State& state) {
  RejectedIndexes mem(RejectedIndexes::kTTL, RejectedIndexes::kLimit);
  mem.reject("bad", 0);
  std::string payload = R"({"event":"x","index":"bad"})";
  RecordSerial probe = 0;
  for (auto _ : state) benchmark::DoNotOptimize(mem.shortCircuit("bad", payload, probe));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShortCircuitRemembered);

void BM_StripTopLevelIndex(benchmark::State& state) {
  auto b = batchOf(64, true);
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& p = b->WireRecord(static_cast<int>(i++ & 63)).Payload;
    bytes += static_cast<int64_t>(p.size());
    benchmark::DoNotOptimize(stripTopLevelIndex(p));
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StripTopLevelIndex);

// The loopback collector's own capacity (counting mode), so that a figure
// of the output against it can be read against what the collector can take:
// bodies of 1000 encoded workload records, plain or gzip (level 1), posted
// on keep-alive connections, one per benchmark thread.
void BM_CollectorCapacity(benchmark::State& state) {
  static testsupport::HECCollector* hec = nullptr;
  static std::string plain, zipped;
  constexpr int kRecords = 1000;
  if (state.thread_index() == 0) {
    hec = new testsupport::HECCollector(testsupport::HECCollectorOptions{.token = "tok", .count_only = true});
    auto b = batchOf(kRecords, false);
    plain = b->Payload();
    std::vector<std::string_view> parts;
    for (int i = 0; i < b->WireCount(); ++i) parts.push_back(b->WireRecord(i).Payload);
    zipped = *httpout::Gzip(1, parts);
  }
  const bool gzip = state.range(0) != 0;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers h{{"Authorization", "Splunk tok"}};
  if (gzip) h.emplace("Content-Encoding", "gzip");
  int64_t posted = 0;
  for (auto _ : state) {
    if (!client) {
      client = std::make_unique<httplib::Client>("127.0.0.1", hec->Port());
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);
    }
    auto r = client->Post("/services/collector/event", h, gzip ? zipped : plain, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("the collector did not accept a batch");
      break;
    }
    posted += kRecords;
  }
  state.SetItemsProcessed(posted);
  state.SetBytesProcessed(posted / kRecords * static_cast<int64_t>(plain.size()));
  client.reset();
  if (state.thread_index() == 0) {
    delete hec;
    hec = nullptr;
  }
}
BENCHMARK(BM_CollectorCapacity)->Arg(0)->Arg(1)->ArgName("gzip")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec

BENCHMARK_MAIN();
