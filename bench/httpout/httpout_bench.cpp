// Costs of the delivery engine: admitting and releasing records in the
// acknowledgement order, encoding one record, gzip of 4 MiB workload batches
// beside the gzip program on the same bytes, and the engine end to end with
// a transport that discards every body.
//
// Records come from QUORVAND_BENCH_LOG (containers.json.log of
// shared/bench/gen_logs.py: about 262 bytes a line) when it is set,
// otherwise from a few built-in lines of the same shape.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <ctime>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_count.h"
#include "bench/support/workload.h"
#include "pipeline/output/httpout/ack_order.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/deflate_walk.h"
#include "pipeline/output/httpout/engine.h"
#include "pipeline/output/httpout/parallel_gzip.h"
#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::httpout {
namespace {

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

// One sealed batch of perBatch records per partition; the records come
// from `sources` sources in turn, each source always in the same partition.
struct admitFixture {
  admitFixture(int perBatch, int sources, int partitions) {
    std::vector<std::vector<Record>> byPartition(static_cast<size_t>(partitions));
    for (int i = 0; i < perBatch * partitions; ++i) {
      const int s = i % sources;
      const int p = s % partitions;
      Record r;
      r.Payload = lines()[static_cast<size_t>(i) % lines().size()];
      // One file per source: its events share the file's key and one
      // callback that advances its position.
      r.Meta.Source = "/var/log/containers/app-" + std::to_string(s) + "_ns_c-0123456789abcdef.log";
      r.Meta.AckID = r.Meta.Source;
      r.Meta.Partition = "index-" + std::to_string(p);
      r.Meta.Ack = [this] { acked.fetch_add(1, std::memory_order_relaxed); };
      byPartition[static_cast<size_t>(p)].push_back(std::move(r));
    }
    for (int p = 0; p < partitions; ++p) {
      batches.push_back(NewBatch("index-" + std::to_string(p), 0, std::move(byPartition[static_cast<size_t>(p)]), 0));
    }
  }
  std::vector<std::shared_ptr<Batch>> batches;
  std::atomic<int64_t> acked{0};
};

void admitRelease(benchmark::State& state, int sources, int partitions) {
  constexpr int kPerBatch = 512;
  admitFixture f(kPerBatch, sources, partitions);
  ackOrder order;
  int64_t records = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    const int64_t before = bench::Allocations();
    // Admission in publishing order: record i of every batch, round robin
    // over the sources as the fixture made them.
    for (auto& b : f.batches) {
      for (const Record& r : b->State().sealed) order.admit(const_cast<RecordMeta&>(r.Meta));
    }
    for (auto& b : f.batches) releaseCallbacks(&order, *b);
    allocs += bench::Allocations() - before;
    records += kPerBatch * partitions;
  }
  state.SetItemsProcessed(records);
  state.counters["allocs/record"] = static_cast<double>(allocs) / static_cast<double>(records);
  state.counters["ns/record"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AdmitReleaseOneSource(benchmark::State& state) { admitRelease(state, 1, 1); }
BENCHMARK(BM_AdmitReleaseOneSource);

void BM_AdmitRelease256SourcesOver16Partitions(benchmark::State& state) { admitRelease(state, 256, 16); }
BENCHMARK(BM_AdmitRelease256SourcesOver16Partitions);

// Admission alone of a record that continues its source's run.
void BM_AdmitContinuingRun(benchmark::State& state) {
  ackOrder order;
  RecordMeta m;
  m.Source = "/var/log/containers/app-0_ns_c-0123456789abcdef.log";
  m.AckID = m.Source;
  m.Partition = "index-0";
  order.admit(m);
  int64_t allocs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const int64_t before = bench::Allocations();
    order.admit(m);
    allocs += bench::Allocations() - before;
    ++n;
  }
  state.SetItemsProcessed(n);
  state.counters["allocs/record"] = static_cast<double>(allocs) / static_cast<double>(n);
}
BENCHMARK(BM_AdmitContinuingRun);

void BM_EncodePayload262(benchmark::State& state) {
  std::string line;
  for (const auto& l : lines()) {
    if (l.size() >= 250 && l.size() <= 280) {
      line = l;
      break;
    }
  }
  if (line.empty()) line = std::string(262, 'x');
  int64_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodePayload([&](BufferedWriter& w) -> core::Result<void> {
      w.Write("{\"event\":");
      w.Write(line);
      w.WriteByte('}');
      return core::Ok();
    });
    benchmark::DoNotOptimize(out);
    bytes += static_cast<int64_t>(out->size());
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(std::to_string(line.size()) + "-byte record");
}
BENCHMARK(BM_EncodePayload262);

// 4 MiB of workload lines, as one batch's payloads.
const std::vector<std::string_view>& batch4MiB() {
  static const std::vector<std::string_view> parts = [] {
    std::vector<std::string_view> out;
    size_t total = 0;
    for (size_t i = 0; total < (4u << 20); ++i) {
      const std::string& l = lines()[i % lines().size()];
      out.emplace_back(l);
      total += l.size();
    }
    return out;
  }();
  return parts;
}

int64_t batchBytes() {
  int64_t n = 0;
  for (auto s : batch4MiB()) n += static_cast<int64_t>(s.size());
  return n;
}

void BM_Gzip4MiB(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  int64_t out = 0;
  for (auto _ : state) {
    auto gz = Gzip(level, batch4MiB());
    out = static_cast<int64_t>(gz->size());
    benchmark::DoNotOptimize(gz);
  }
  state.SetBytesProcessed(state.iterations() * batchBytes());
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(batchBytes());
}
BENCHMARK(BM_Gzip4MiB)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// Batch bodies: libdeflate in one pass (what bodies below 8 MiB use) and
// zlib in parallel chunks (bodies from 8 MiB on), on the same bytes.
void BM_GzipWhole4MiB(benchmark::State& state) {
  std::string input;
  for (auto s : batch4MiB()) input.append(s);
  int64_t out = 0;
  for (auto _ : state) {
    auto gz = gzipWhole(static_cast<int>(state.range(0)), input);
    out = static_cast<int64_t>(gz->size());
  }
  state.SetBytesProcessed(state.iterations() * batchBytes());
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(batchBytes());
}
BENCHMARK(BM_GzipWhole4MiB)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipParallelChunks4MiB(benchmark::State& state) {
  int64_t out = 0;
  for (auto _ : state) {
    auto gz = gzipParallel(static_cast<int>(state.range(0)), batch4MiB());
    out = static_cast<int64_t>(gz->size());
  }
  state.SetBytesProcessed(state.iterations() * batchBytes());
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(batchBytes());
}
BENCHMARK(BM_GzipParallelChunks4MiB)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4 MiB root's pieces (256 KiB of payload each, what a 768 KiB body
// limit plans) on one thread, deflated by libdeflate and reopened by the
// walker (coder 0), by zlib with a sync flush (coder 1), or at level 1 by
// igzip with a full flush (coder 2, what level 1 uses).
void BM_Pieces4MiB(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const pieceCoder coder = state.range(1) == 0   ? pieceCoder::libdeflate
                           : state.range(1) == 1 ? pieceCoder::zlib
                                                 : pieceCoder::isal;
  std::string input;
  for (auto s : batch4MiB()) input.append(s);
  constexpr size_t kPiece = 256 << 10;
  int64_t out = 0;
  std::string piece;
  for (auto _ : state) {
    out = 0;
    for (size_t at = 0; at < input.size(); at += kPiece) {
      (void)deflatePiece(level, std::string_view(input).substr(at, kPiece), piece, coder);
      out += static_cast<int64_t>(piece.size());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(input.size());
  state.SetLabel(coder == pieceCoder::libdeflate ? "libdeflate+walk" : coder == pieceCoder::zlib ? "zlib" : "igzip");
}
BENCHMARK(BM_Pieces4MiB)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({6, 0})
    ->Args({6, 1})
    ->Unit(benchmark::kMillisecond);

// From a root's seal to its body made, at level 1: the batcher fills a
// 4 MiB root of HEC events at 600 MB/s of payload (what a daemon reading
// 400 MB/s of log file hands the HEC output), then it is sealed and its body made as
// the engine's compression threads make it. early 0: compressed at the
// seal, in the pieces the engine plans for a root posted whole; early 1:
// compressed in pieces while it was open (openPieces), only the last
// records left at the seal. The iteration time is the seal-to-body time
// (the sender's wait when it takes the root at once); cpu_ms/root is the
// process's CPU for the whole root, filling included.
void BM_SealToBody(benchmark::State& state) {
  const bool early = state.range(0) != 0;
  constexpr int kLevel = 1;
  constexpr int64_t kRaw = 4 << 20;
  constexpr int64_t kMaxBody = 768 << 10;
  constexpr double kBytesPerSecond = 600e6;
  // Workload lines as the HEC output encodes them: escaped into a string
  // member beside the event's metadata.
  static const std::vector<std::string> events = [] {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      std::string e = R"({"event":")";
      for (char c : l) {
        if (c == '"' || c == '\\') e.push_back('\\');
        if (c != '\n') e.push_back(c);
      }
      e += R"(","sourcetype":"log","source":"/var/log/containers/app-0_ns_c-0123456789abcdef.log","time":"1797266617.291"})";
      out.push_back(std::move(e));
    }
    return out;
  }();
  auto fill = [&](openPieces* pieces) {
    std::vector<Record> open;
    int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; bytes < kRaw; ++i) {
      Record& r = open.emplace_back();
      r.Payload = events[i % events.size()];
      bytes += static_cast<int64_t>(r.Payload.size());
      if (pieces != nullptr) pieces->appended(open);
      if (i % 64 == 63) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(
                                                  static_cast<double>(bytes) / kBytesPerSecond * 1e9)));
      }
    }
    return open;
  };
  auto body = [&](const std::shared_ptr<Batch>& b) {
    // As the engine plans a root before it compresses it (a root with
    // early pieces keeps them).
    const int64_t expect = predictBodySize(kLevel, b->PayloadBytes());
    b->PlanPieces(planTarget(b->PayloadBytes(), expect, kMaxBody), planBody(b->PayloadBytes(), expect, kMaxBody));
    (void)b->CompressedOver(kMaxBody);
    return b->Compressed();
  };
  // Bodies seen before: the expectation that decides early pieces.
  (void)body(NewBatch("p", 0, fill(nullptr), kLevel));
  double cpu = 0;
  int64_t out = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    openPieces pieces(kLevel, kRaw, kMaxBody);
    std::vector<Record> open = fill(early ? &pieces : nullptr);
    const auto sealed = std::chrono::steady_clock::now();
    auto b = NewBatch("p", 1, std::move(open), kLevel, {}, pieces.take());
    auto made = body(b);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - sealed).count());
    if (!made) state.SkipWithError("compression failed");
    out = made ? static_cast<int64_t>(made->size()) : 0;
    b.reset();
    getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cpu += secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  }
  state.counters["cpu_ms/root"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.counters["body_KiB"] = static_cast<double>(out) / 1024;
}
BENCHMARK(BM_SealToBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// The walker alone over libdeflate's 256 KiB pieces of the workload.
void BM_DeflateWalk(benchmark::State& state) {
  std::string input;
  for (auto s : batch4MiB()) input.append(s);
  input.resize(256 << 10);
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  std::string stream(libdeflate_deflate_compress_bound(c, input.size()), '\0');
  stream.resize(libdeflate_deflate_compress(c, input.data(), input.size(), stream.data(), stream.size()));
  libdeflate_free_compressor(c);
  for (auto _ : state) benchmark::DoNotOptimize(walkDeflate(stream));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DeflateWalk)->Arg(1)->Arg(6);

// The gzip program on the same bytes, for comparison (one core).
void BM_GzipProgram4MiB(benchmark::State& state) {
  const std::string path = "/tmp/httpout-bench-batch.bin";
  {
    std::ofstream f(path, std::ios::binary);
    for (auto s : batch4MiB()) f.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  const std::string cmd = "gzip -c -" + std::to_string(state.range(0)) + " " + path + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
  }
  state.SetBytesProcessed(state.iterations() * batchBytes());
  std::remove(path.c_str());
}
BENCHMARK(BM_GzipProgram4MiB)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();


// The gzip program's own CPU time on the same bytes (without its start-up
// and reading), as MB per CPU second: one core's rate.
void BM_GzipProgramCPU4MiB(benchmark::State& state) {
  const std::string path = "/tmp/httpout-bench-batch-cpu.bin";
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
      for (auto s : batch4MiB()) f.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }
  const std::string cmd = "gzip -c -" + std::to_string(state.range(0)) + " " + path + " > /dev/null";
  double cpu = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cpu += secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  }
  const double bytes = 8.0 * static_cast<double>(batchBytes()) * static_cast<double>(state.iterations());
  state.counters["MB/cpu-s"] = bytes / cpu / 1e6;
  std::remove(path.c_str());
}
BENCHMARK(BM_GzipProgramCPU4MiB)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The gzip program's MB per CPU second at `level` on 32 MiB of the workload
// (as BM_GzipProgramCPU4MiB): the one-core rate the engine's compressed
// throughput is compared with. Measured each time it is asked (the engine
// benchmark asks right before and right after its own run), since on a
// shared machine one core's rate moves with the load.
double gzipProgramRate(int level) {
  const std::string path = "/tmp/httpout-bench-rate.bin";
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
      for (auto s : batch4MiB()) f.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }
  const std::string cmd = "gzip -c -" + std::to_string(level) + " " + path + " > /dev/null";
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const bool ok = std::system(cmd.c_str()) == 0;
  getrusage(RUSAGE_CHILDREN, &after);
  std::remove(path.c_str());
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  return ok && cpu > 0 ? 8.0 * static_cast<double>(batchBytes()) / cpu / 1e6 : 0;
}

// Every record of a batch accepted, as a collector answering 200 would.
TransitionResult acceptAll(const Response&, const Batch& b) {
  TransitionResult v;
  v.Accepted = b.WireCount();
  return v;
}

// A transport that counts and discards every body, answering 200.
auto discardingTransport(std::atomic<int64_t>& posts) {
  return [&posts](const core::Context&, const Batch&, std::string_view) {
    posts.fetch_add(1);
    Response r;
    r.StatusCode = 200;
    return r;
  };
}

// The engine end to end: one publisher, 262-byte workload records spread
// over N partitions, a transport that discards every body, the outputs'
// defaults (4 MiB raw batches, 768 KiB bodies, 64 MiB budget). With gzip,
// x_gzip_core is the input rate over one core of the gzip program at the
// same level on the same data (gzip_core_MB/s, measured in the same run).
// publish_sleeps/1k: the publisher's sleeps inside Publish per 1000 records
// (waits for room, budget or a lock); publish_preempted/1k: its preemptions
// there (the machine's load).
void BM_Engine(benchmark::State& state) {
  const int partitions = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> maxHeld{0};
  std::atomic<int64_t> posts{0};
  Hooks h;
  h.Interpret = acceptAll;
  h.OnOutcome = [&](const Batch& b, const DeliveryOutcome&) { delivered.fetch_add(b.WireCount()); };
  h.OnBudgetUsed = [&](int64_t u) {
    held.store(u);
    if (u > maxHeld.load()) maxHeld.store(u);
  };
  EngineConfig c;
  c.RawBatchSize = 4 << 20;
  c.MaxCompressed = 768 << 10;
  c.MemoryBudget = 64 << 20;
  c.MaxActivePartitions = 64;
  c.MaxPartitions = 256;
  c.GzipLevel = level;
  auto engine = NewEngine(core::Background(), c, discardingTransport(posts), h);
  std::vector<std::string> keys;
  for (int p = 0; p < partitions; ++p) keys.push_back("index-" + std::to_string(p));
  std::vector<std::string> sources;
  for (int s = 0; s < 64; ++s) sources.push_back("/var/log/containers/app-" + std::to_string(s) + "_ns_c.log");
  const auto& ls = lines();
  constexpr int64_t kPerIteration = 200000;
  int64_t published = 0;
  int64_t bytes = 0;
  // Records are made outside the measured time, a chunk at a time (the
  // output's encoding is not the engine's cost, and a whole iteration's
  // records would hold a hundred MB at once).
  constexpr int64_t kChunk = 8192;
  std::vector<Record> chunk;
  chunk.reserve(kChunk);
  // CPU of every thread of the process (the machine may be loaded, so wall
  // time alone says little), less what making the records took.
  auto cpuNow = [](clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double cpu = 0;
  // The publishing thread's own CPU and wall time inside Publish, and the
  // wall time from the last publish until everything was delivered.
  double publishCPU = 0;
  double publishWall = 0;
  // Times the publishing thread slept inside Publish (waiting for room,
  // budget or a lock) and was preempted there (a loaded machine).
  int64_t publishSleeps = 0;
  int64_t publishPreempted = 0;
  double drainWall = 0;
  // Wall time of the loop less the making of records: what the engine took.
  double engineWall = 0;
  // One core of the gzip program, before the engine's run (and after it,
  // below).
  const double rateBefore = level != 0 ? gzipProgramRate(level) : 0;
  for (auto _ : state) {
    const auto iterStart = std::chrono::steady_clock::now();
    double makingWall = 0;
    const double cpuStart = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
    double making = 0;
    for (int64_t from = 0; from < kPerIteration; from += kChunk) {
      state.PauseTiming();
      const auto makeWallStart = std::chrono::steady_clock::now();
      const double makeStart = cpuNow(CLOCK_THREAD_CPUTIME_ID);
      chunk.clear();
      for (int64_t i = from; i < std::min(from + kChunk, kPerIteration); ++i) {
        Record& r = chunk.emplace_back();
        r.Payload = ls[static_cast<size_t>(published + i) % ls.size()];
        bytes += static_cast<int64_t>(r.Payload.size());
        const size_t s = static_cast<size_t>(i % 64);
        r.Meta.Partition = keys[s % keys.size()];
        r.Meta.Source = sources[s];
        r.Meta.AckID = sources[s];
      }
      making += cpuNow(CLOCK_THREAD_CPUTIME_ID) - makeStart;
      makingWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - makeWallStart).count();
      state.ResumeTiming();
      const double pubStart = cpuNow(CLOCK_THREAD_CPUTIME_ID);
      const auto pubWall = std::chrono::steady_clock::now();
      rusage ruStart{};
      getrusage(RUSAGE_THREAD, &ruStart);
      for (Record& r : chunk) engine->Publish(core::Background(), std::move(r));
      rusage ruEnd{};
      getrusage(RUSAGE_THREAD, &ruEnd);
      publishSleeps += ruEnd.ru_nvcsw - ruStart.ru_nvcsw;
      publishPreempted += ruEnd.ru_nivcsw - ruStart.ru_nivcsw;
      publishCPU += cpuNow(CLOCK_THREAD_CPUTIME_ID) - pubStart;
      publishWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - pubWall).count();
    }
    published += kPerIteration;
    const auto drainStart = std::chrono::steady_clock::now();
    engine->Flush(core::Background(), true);
    while (delivered.load() < published) std::this_thread::sleep_for(std::chrono::microseconds(200));
    drainWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - drainStart).count();
    cpu += cpuNow(CLOCK_PROCESS_CPUTIME_ID) - cpuStart - making;
    engineWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - iterStart).count() - makingWall;
  }
  if (level != 0) {
    // Input MB/s against one core of the gzip program at the same level, on
    // the same data, measured right before and right after this run: the
    // ratio against their mean, and the range the two give.
    const double rateAfter = gzipProgramRate(level);
    const double rate = (rateBefore + rateAfter) / 2;
    const double engineMBs = static_cast<double>(bytes) / engineWall / 1e6;
    if (rateBefore > 0 && rateAfter > 0) {
      state.counters["x_gzip_core"] = engineMBs / rate;
      state.counters["x_gzip_core_lo"] = engineMBs / std::max(rateBefore, rateAfter);
      state.counters["x_gzip_core_hi"] = engineMBs / std::min(rateBefore, rateAfter);
    }
    state.counters["gzip_core_MB/s"] = rate;
  }
  state.counters["cpu_ns/record"] = cpu * 1e9 / static_cast<double>(published);
  state.counters["publish_cpu_ns/record"] = publishCPU * 1e9 / static_cast<double>(published);
  state.counters["publish_wall_ns/record"] = publishWall * 1e9 / static_cast<double>(published);
  state.counters["publish_sleeps/1k"] = static_cast<double>(publishSleeps) * 1e3 / static_cast<double>(published);
  state.counters["publish_preempted/1k"] =
      static_cast<double>(publishPreempted) * 1e3 / static_cast<double>(published);
  state.counters["drain_ms/iteration"] = drainWall * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(published);
  state.SetBytesProcessed(bytes);
  state.counters["max_budget_held_MiB"] = static_cast<double>(maxHeld.load()) / (1 << 20);
  state.counters["posts"] = static_cast<double>(posts.load());
  engine->Close();
}
BENCHMARK(BM_Engine)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({256, 0})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({1, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// The engine with a destination that confirms every post 250 ms after it
// answered it (as a collector with indexer acknowledgement does), against
// the same destination without confirmation: a steady stream of 262-byte
// records into one partition, the publisher held back only by the budget
// (64 MiB) and the queues. Args: confirmation on, raw batch KiB, largest
// body KiB. Counters: the most posts waiting for their confirmation at once
// (a delivery waits on one post at a time), and the posts per delivery.
void BM_EngineConfirm(benchmark::State& state) {
  const bool confirm = state.range(0) != 0;
  const int64_t rawKiB = state.range(1);
  const int64_t bodyKiB = state.range(2);
  constexpr auto kDelay = std::chrono::milliseconds(250);
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> posts{0};
  std::atomic<int64_t> trees{0};
  std::atomic<int64_t> waiting{0};
  std::atomic<int64_t> maxWaiting{0};
  Hooks h;
  h.Interpret = acceptAll;
  h.OnOutcome = [&](const Batch& b, const DeliveryOutcome&) {
    delivered.fetch_add(b.WireCount());
    trees.fetch_add(1);
  };
  if (confirm) {
    h.Confirm = [&](const Response&, const Batch&) -> ConfirmWait {
      const auto due = std::chrono::steady_clock::now() + kDelay;
      return [&, due](const core::Context&, const core::Signal& closing) {
        const int64_t w = waiting.fetch_add(1) + 1;
        for (int64_t m = maxWaiting.load(); w > m && !maxWaiting.compare_exchange_weak(m, w);) {
        }
        const auto left = due - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
          (void)closing.WaitFor(std::chrono::duration_cast<core::Duration>(left));
        }
        waiting.fetch_sub(1);
        return Confirmed;
      };
    };
  }
  EngineConfig c;
  c.RawBatchSize = rawKiB << 10;
  c.MaxCompressed = bodyKiB << 10;
  c.MemoryBudget = 64 << 20;
  c.Frequency = std::chrono::seconds(1);
  c.ConfirmWindow = 64;
  auto engine = NewEngine(core::Background(), c, discardingTransport(posts), h);
  const auto& ls = lines();
  const std::string source = "/var/log/containers/app-0_ns_c.log";
  constexpr int64_t kPerIteration = 200000;
  int64_t published = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kPerIteration; ++i) {
      Record r;
      r.Payload = ls[static_cast<size_t>(published + i) % ls.size()];
      r.Meta.Partition = "main";
      r.Meta.Source = source;
      r.Meta.AckID = source;
      engine->Publish(core::Background(), std::move(r));
    }
    published += kPerIteration;
    engine->Flush(core::Background(), false);
    while (delivered.load() < published) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetItemsProcessed(published);
  state.counters["max_posts_waiting"] = static_cast<double>(maxWaiting.load());
  state.counters["posts/tree"] = static_cast<double>(posts.load()) / static_cast<double>(std::max<int64_t>(trees.load(), 1));
  engine->Close();
}
BENCHMARK(BM_EngineConfirm)
    ->ArgNames({"confirm", "raw_KiB", "body_KiB"})
    ->Args({0, 256, 1024})
    ->Args({1, 256, 1024})
    ->Args({0, 4096, 768})
    ->Args({1, 4096, 768})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace
}  // namespace quorvand::pipeline::output::httpout

BENCHMARK_MAIN();
