// Throughput of the line reader: a file read to its end, every line made
// into an event and acknowledged, against a real state database.
//
//   - BM_ReadAndAck/workload: the reference workload (QUORVAND_BENCH_FILE: a
//     file made by shared/bench/gen_logs.py, for example
//     containers.json.log; otherwise lines of the same shapes repeated to
//     256 MiB), lines/s and bytes/s, with BM_CountLines (positional reads and
//     memchr, what `wc -l` does) on the same file as the floor;
//   - BM_ReadAndAckBatched/workload: the same with the acknowledgements taken
//     in batches, as a running pipeline opens them;
//   - BM_PipelineToDevnull/workload: the reader in a running pipeline (on
//     the read pool, with its hand-over book and acknowledgement batches)
//     into the devnull output, drained to the end: the daemon's read path
//     without its start-up, and a short one for callgrind
//     (QUORVAND_BENCH_FILE names a smaller file);
//   - BM_ReadAndAck/<size>: files of fixed line sizes (100 B, 1 KiB, 1 MiB);
//   - BM_AckOutOfOrder/threads:N: 65,536 events read, then acknowledged in
//     a shuffled order from N threads at once (acknowledgements/s).
//
// Files are made in a temporary directory and removed at exit; the first
// iteration warms the page cache. The reader reads on the calling thread,
// except that once a backlog fills its largest buffer it reads each next
// block ahead on a worker of the read pool: CPU times are the calling
// thread's alone, real times show what the two give together.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc_readings.h"
#include "bench/support/workload.h"
#include "core/context.h"
#include "core/database/configuration.h"
#include "core/database/handle.h"
#include "database/database.h"
#include "pipeline/context.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/builder.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/running_pipeline.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvand;
namespace db = pipeline::input::file::db;
namespace file = pipeline::input::file;
namespace reader = pipeline::input::file::reader;

constexpr size_t kGeneratedSize = size_t{256} << 20;

// A temporary directory with a state database, and the files made for the
// benchmarks; removed at exit.
class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/quorvand-bench-reader-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto h = database::New(false, (dir_ / "db").string(), "reader-bench");
    if (!h) std::abort();
    handle_ = *h;
    auto s = db::NewAckDB(handle_, {});
    if (!s) std::abort();
    store_ = std::move(*s);
  }
  ~Fixture() {
    (void)store_->Close();
    (void)handle_.Close();
    core::database::RemoveConfiguration("reader-bench");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  db::SQLiteAckDB* store() { return store_.get(); }
  const fs::path& dir() const { return dir_; }

  // The workload file: QUORVAND_BENCH_FILE, or the workload lines repeated.
  const std::string& workload() {
    if (!workload_.empty()) return workload_;
    if (const char* env = std::getenv("QUORVAND_BENCH_FILE"); env != nullptr && *env != '\0') {
      workload_ = env;
      return workload_;
    }
    workload_ = (dir_ / "workload.log").string();
    std::ofstream out(workload_, std::ios::binary);
    const auto& lines = bench::WorkloadLines();
    size_t written = 0;
    for (size_t i = 0; written < kGeneratedSize; i = (i + 1) % lines.size()) {
      out << lines[i] << '\n';
      written += lines[i].size() + 1;
    }
    return workload_;
  }

  // A file of lines of exactly `size` bytes (newline included), about
  // 256 MiB in all.
  const std::string& fixed(size_t size) {
    auto it = fixed_.find(size);
    if (it != fixed_.end()) return it->second;
    std::string path = (dir_ / ("fixed-" + std::to_string(size) + ".log")).string();
    std::ofstream out(path, std::ios::binary);
    std::string line(size - 1, 'x');
    for (size_t i = 0; i < line.size(); i += 7) line[i] = static_cast<char>('a' + i % 26);
    line.push_back('\n');
    for (size_t written = 0; written < kGeneratedSize; written += size) out << line;
    return fixed_.emplace(size, path).first->second;
  }

 private:
  fs::path dir_;
  core::database::Handle handle_;
  std::unique_ptr<db::SQLiteAckDB> store_;
  std::string workload_;
  std::map<size_t, std::string> fixed_;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  // The fixture itself outlives main (the read pool may still hold its
  // store then), but its files, a quarter of a GiB or more, go at exit.
  static const struct removeAtExit {
    fs::path dir;
    ~removeAtExit() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{f->dir()};
  return *f;
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  return static_cast<int64_t>(fs::file_size(path, ec));
}

// A reader of path for an output of its own, so that it starts at 0.
std::shared_ptr<reader::Reader> startReader(const std::string& path, std::shared_ptr<file::File>& f) {
  static int outputs = 0;
  auto opened = file::Open(path);
  if (!opened) std::abort();
  f = *opened;
  auto r = reader::New(f, fixture().store(), nullptr, {}, {});
  pipeline::Context ctx(core::Background(), "bench-" + std::to_string(++outputs));
  if (!r->Initialize(ctx)) std::abort();
  return r;
}

// With `batched`, acknowledgements are taken in batches of
// pipeline::kAckBatch, as a running pipeline opens them on its read task.
void readAndAck(benchmark::State& state, const std::string& path, bool batched = false) {
  const int64_t size = fileSize(path);
  int64_t lines = 0;
  for (auto _ : state) {
    std::shared_ptr<file::File> f;
    auto r = startReader(path, f);
    pipeline::Context ctx(core::Background(), "bench");
    size_t inBatch = 0;
    for (;;) {
      auto ev = r->Next(ctx);
      if (!ev) break;
      if (batched && inBatch++ == 0) r->BeginAckBatch();
      (*ev)->Ack();
      ev->reset();
      if (inBatch == pipeline::kAckBatch) {
        r->EndAckBatch();
        inBatch = 0;
      }
      ++lines;
    }
    if (inBatch != 0) r->EndAckBatch();
    if (r->ReadPos() != size || r->AckedPos() != size) state.SkipWithError("not read to the end");
    (void)f->Close();
  }
  state.SetBytesProcessed(size * static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(lines);
  state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
}

void BM_ReadAndAck_Workload(benchmark::State& state) { readAndAck(state, fixture().workload()); }
void BM_ReadAndAckBatched_Workload(benchmark::State& state) { readAndAck(state, fixture().workload(), true); }
void BM_ReadAndAck_Fixed(benchmark::State& state) { readAndAck(state, fixture().fixed(static_cast<size_t>(state.range(0)))); }

// The devnull output under a name of its own, so that each run's reader
// starts at 0 rather than at the position the run before saved.
class namedDevnull final : public pipeline::Output {
 public:
  namedDevnull(std::shared_ptr<pipeline::Output> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  void Flush(const pipeline::Context& ctx, bool wait) override { inner_->Flush(ctx, wait); }
  core::Result<void> Initialize(const pipeline::Context& ctx) override { return inner_->Initialize(ctx); }
  std::string Name() const override { return name_; }
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override {
    inner_->Publish(ctx, std::move(event));
  }

 private:
  std::shared_ptr<pipeline::Output> inner_;
  std::string name_;
};

void BM_PipelineToDevnull_Workload(benchmark::State& state) {
  const std::string& path = fixture().workload();
  const int64_t size = fileSize(path);
  static int outputs = 0;
  // The whole process's CPU (the read pool's reads ahead and acknowledgement
  // runs included, which the calling thread's time leaves out): what the
  // daemon pays per GB.
  const double cpu0 = bench::CpuSeconds(::getpid());
  for (auto _ : state) {
    auto opened = file::Open(path);
    if (!opened) std::abort();
    std::shared_ptr<file::File> f = *opened;
    // An output name of its own, so that each run starts at 0.
    auto r = reader::New(f, fixture().store(), nullptr, {},
                         {.Polling = std::chrono::milliseconds(5), .AckWait = std::chrono::seconds(30)});
    auto devnull = pipeline::output::devnull::NewBuilder()->Build();
    if (!devnull) std::abort();
    auto out = std::make_shared<namedDevnull>(*devnull, "devnull-" + std::to_string(++outputs));
    auto running = pipeline::PipelineBuilder("bench").SetInput(r).SetOutput(out).Build();
    if (!running) std::abort();
    if (auto closed = (*running)->DrainAndClose(); !closed) state.SkipWithError("the drain failed");
    if (r->ReadPos() != size || r->AckedPos() != size) state.SkipWithError("not read to the end");
    running->reset();
    (void)f->Close();
  }
  state.SetBytesProcessed(size * static_cast<int64_t>(state.iterations()));
  state.counters["process_cpu_s_per_GB"] =
      (bench::CpuSeconds(::getpid()) - cpu0) / (static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e9);
}

// What `wc -l` does: large reads and memchr, nothing else.
void BM_CountLines_Workload(benchmark::State& state) {
  const std::string& path = fixture().workload();
  const int64_t size = fileSize(path);
  std::vector<char> buf(reader::kMaxReadSize);
  int64_t lines = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      off += n;
      const char* p = buf.data();
      const char* end = p + n;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    ::close(fd);
  }
  state.SetBytesProcessed(size * static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(lines);
}

// 65,536 events acknowledged in a shuffled order (windows of 4,096, dealt
// round-robin) from N threads.
void BM_AckOutOfOrder(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr size_t kBatch = 65536;
  const std::string& path = fixture().fixed(256);
  std::mt19937 rng(42);
  int64_t acks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<file::File> f;
    auto r = startReader(path, f);
    pipeline::Context ctx(core::Background(), "bench");
    std::vector<std::unique_ptr<pipeline::Event>> events;
    events.reserve(kBatch);
    while (events.size() < kBatch) {
      auto ev = r->Next(ctx);
      if (!ev) std::abort();
      events.push_back(std::move(*ev));
    }
    for (size_t w = 0; w < kBatch; w += 4096) std::shuffle(events.begin() + w, events.begin() + w + 4096, rng);
    state.ResumeTiming();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < kBatch; i += static_cast<size_t>(threads)) events[i]->Ack();
      });
    }
    for (auto& w : workers) w.join();
    state.PauseTiming();
    if (r->AckedPos() != r->ReadPos()) state.SkipWithError("not acknowledged to the end");
    acks += static_cast<int64_t>(kBatch);
    events.clear();
    r.reset();
    (void)f->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(acks);
}

BENCHMARK(BM_CountLines_Workload)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAndAck_Workload)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAndAckBatched_Workload)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PipelineToDevnull_Workload)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReadAndAck_Fixed)->Arg(100)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AckOutOfOrder)->DenseRange(1, 8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
