// Throughput of the rotated input over a Docker layout, beside the bare
// line reader and cat on the same bytes, and the cost of idle inputs.
//
//   - BM_RotatedDocker: the workload split into three generations (.3, .2,
//     .1) and the live file, read through one rotated input for an output
//     of its own, every event acknowledged, positions written at the end;
//     bytes/s, lines/s, CPU seconds per run;
//   - BM_BareReader: one line reader over the whole workload file, every
//     event acknowledged (what bench/file_reader measures);
//   - BM_Cat: `cat file > /dev/null`;
//   - BM_RotatedCompressed: the same workload as one gzip generation of a
//     kubelet layout (QUORVAND_BENCH_GZ, else `gzip -6` of the workload),
//     read end to end through a rotated input that inflates it into a copy,
//     reads and acknowledges it; lines/s, bytes/s of inflated bytes, CPU
//     seconds per run (compare with bench/rotated_inflate's BM_Inflate and
//     BM_BareReader here);
//   - BM_IdleInputs: 1,000 inputs over their own directories, each with its
//     first pass made and its rescan task running, measured over 10 s of
//     idling: CPU per second of all of them and RSS per input.
//
// The workload: QUORVAND_BENCH_FILE (gen_logs.py's containers.json.log),
// otherwise the benchmark lines repeated to 256 MiB. One core.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support/workload.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/context.h"
#include "pipeline/errors.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/input/file/rotated/patterns.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvand;
namespace db = pipeline::input::file::db;
namespace file = pipeline::input::file;
namespace reader = pipeline::input::file::reader;
namespace rotated = pipeline::input::file::rotated;

double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/quorvand-bench-rotated-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto h = database::New(false, (dir_ / "db").string(), "rotated-bench");
    if (!h) std::abort();
    handle_ = *h;
    auto s = db::NewAckDB(handle_, {});
    if (!s) std::abort();
    store_ = std::move(*s);
  }
  ~Fixture() {
    (void)store_->Close();
    (void)handle_.Close();
    core::database::RemoveConfiguration("rotated-bench");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  db::SQLiteAckDB* store() { return store_.get(); }
  // The workload layout is made on first use: the idle case needs none.
  const std::string& whole() {
    layout();
    return whole_;
  }
  std::string live() {
    layout();
    return (dir_ / "logs" / "c-json.log").string();
  }
  int64_t size() {
    layout();
    return size_;
  }
  int64_t lines() {
    layout();
    return lines_;
  }
  const fs::path& dir() const { return dir_; }

 private:
  void layout() {
    if (!laidOut_) makeLayout();
    laidOut_ = true;
  }
  void makeLayout() {
    if (const char* env = std::getenv("QUORVAND_BENCH_FILE"); env != nullptr && *env != '\0') {
      whole_ = env;
    } else {
      whole_ = (dir_ / "workload.log").string();
      std::ofstream out(whole_, std::ios::binary);
      const auto& lines = bench::WorkloadLines();
      size_t written = 0;
      for (size_t i = 0; written < (size_t{256} << 20); i = (i + 1) % lines.size()) {
        out << lines[i] << '\n';
        written += lines[i].size() + 1;
      }
    }
    size_ = static_cast<int64_t>(fs::file_size(whole_));
    fs::create_directories(dir_ / "logs");
    std::ifstream in(whole_, std::ios::binary);
    const char* names[] = {"c-json.log.3", "c-json.log.2", "c-json.log.1", "c-json.log"};
    std::string line;
    int part = 0;
    int64_t done = 0;
    std::ofstream out((dir_ / "logs" / names[0]).string(), std::ios::binary);
    while (std::getline(in, line)) {
      out << line << '\n';
      done += static_cast<int64_t>(line.size()) + 1;
      lines_++;
      if (part < 3 && done >= size_ * (part + 1) / 4) {
        out.close();
        out.open((dir_ / "logs" / names[++part]).string(), std::ios::binary);
      }
    }
  }

  fs::path dir_;
  core::database::Handle handle_;
  std::unique_ptr<db::SQLiteAckDB> store_;
  std::string whole_;
  int64_t size_ = 0;
  int64_t lines_ = 0;
  bool laidOut_ = false;
};

// Destroyed at exit, so that its directory (twice the workload) goes too.
// Reads and acknowledges `want` lines from an initialized input, then
// saves its positions and closes it: the lines read, or -1 after a failure
// (reported to the benchmark).
template <class Input>
int64_t readAndAck(Input& in, const pipeline::Context& ctx, int64_t want, benchmark::State& state) {
  int64_t n = 0;
  while (n < want) {
    auto ev = in.Next(ctx);
    if (!ev) {
      if (core::Is(ev.error(), pipeline::ErrNoData)) continue;
      state.SkipWithError(ev.error().Message().c_str());
      return -1;
    }
    if (!*ev) continue;
    (*ev)->Ack();
    n++;
  }
  in.PersistAckState();
  (void)in.Close();
  return n;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

int outputs = 0;

void BM_RotatedDocker(benchmark::State& state) {
  auto& fx = fixture();
  int64_t lines = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    rotated::Config cfg{.Path = fx.live(),
                        .Pattern = rotated::DockerJSONLogPattern(fx.live()),
                        .AscendingOrder = true,
                        .NumericSuffixCounter = true,
                        .AckDB = fx.store()};
    auto in = rotated::New(std::move(cfg));
    if (!in) std::abort();
    pipeline::Context ctx(core::Background(), "bench-" + std::to_string(++outputs));
    if (!(*in)->Initialize(ctx)) std::abort();
    const int64_t n = readAndAck(**in, ctx, fx.lines(), state);
    if (n < 0) return;
    lines += n;
    cpu += cpuSeconds() - cpu0;
  }
  state.SetBytesProcessed(fx.size() * static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(lines);
  state.counters["cpu_s_per_run"] = cpu / double(state.iterations());
}

void BM_BareReader(benchmark::State& state) {
  auto& fx = fixture();
  int64_t lines = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    auto f = file::Open(fx.whole());
    if (!f) std::abort();
    auto r = reader::New(*f, fx.store(), nullptr, {}, {});
    pipeline::Context ctx(core::Background(), "bench-" + std::to_string(++outputs));
    if (!r->Initialize(ctx)) std::abort();
    for (;;) {
      auto ev = r->Next(ctx);
      if (!ev) break;
      (*ev)->Ack();
      lines++;
    }
    r->persistAcked();
    (void)(*f)->Close();
    cpu += cpuSeconds() - cpu0;
  }
  state.SetBytesProcessed(fx.size() * static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(lines);
  state.counters["cpu_s_per_run"] = cpu / double(state.iterations());
}

void BM_RotatedCompressed(benchmark::State& state) {
  auto& fx = fixture();
  const fs::path logs = fx.dir() / "gzlogs";
  const std::string gz = (logs / "0.log.20300101-000000.gz").string();
  if (!fs::exists(gz)) {
    fs::create_directories(logs);
    std::ofstream(logs / "0.log");
    if (const char* env = std::getenv("QUORVAND_BENCH_GZ"); env != nullptr && *env != '\0') {
      fs::copy_file(env, gz);
    } else if (std::system(("gzip -6 -c " + fx.whole() + " > " + gz).c_str()) != 0) {
      std::abort();
    }
  }
  auto inflater = rotated::NewInflater(fx.dir().string(), 0, -1, nullptr);
  if (!inflater) std::abort();
  auto c = rotated::readCompressed(gz, 0);
  if (!c) std::abort();
  int64_t lines = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    const std::string out = "bench-" + std::to_string(++outputs);
    // Its own frontier at 0: read from the start.
    if (!fx.store()->SavePosForOutput(c->id, out, {.Pos = 0, .CheckSum = c->sum})) std::abort();
    const std::string live = (logs / "0.log").string();
    auto in = rotated::New(rotated::Config{.Path = live,
                                           .Pattern = rotated::KubeletLogPattern(logs.string()),
                                           .CompressedPattern = rotated::KubeletCompressedLogPattern(logs.string()),
                                           .ReadCompressed = true,
                                           .Inflater = *inflater,
                                           .AscendingOrder = true,
                                           .EarlierLiveFiles = true,
                                           .MinFreeSpacePercent = -1,
                                           .AckDB = fx.store()});
    if (!in) std::abort();
    pipeline::Context ctx(core::Background(), out);
    if (!(*in)->Initialize(ctx)) std::abort();
    const int64_t n = readAndAck(**in, ctx, fx.lines(), state);
    if (n < 0) return;
    lines += n;
    cpu += cpuSeconds() - cpu0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(c->size) * static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(lines);
  state.counters["cpu_s_per_run"] = cpu / double(state.iterations());
}

void BM_Cat(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(("cat " + fx.whole() + " > /dev/null").c_str()) != 0) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(fx.size() * static_cast<int64_t>(state.iterations()));
}

void BM_IdleInputs(benchmark::State& state) {
  auto& fx = fixture();
  constexpr int kInputs = 1000;
  for (auto _ : state) {
    const long rss0 = rssKiB();
    std::vector<std::shared_ptr<rotated::Input>> inputs;
    for (int i = 0; i < kInputs; i++) {
      const fs::path d = fx.dir() / "idle" / std::to_string(i);
      fs::create_directories(d);
      const std::string live = (d / "c-json.log").string();
      std::ofstream(live) << "one line\n";
      auto in = rotated::New(rotated::Config{.Path = live,
                                             .Pattern = rotated::DockerJSONLogPattern(live),
                                             .AscendingOrder = true,
                                             .NumericSuffixCounter = true,
                                             .AckDB = fx.store()});
      if (!in) std::abort();
      pipeline::Context ctx(core::Background(), "idle");
      if (!(*in)->Initialize(ctx)) std::abort();
      for (int k = 0; k < 3; k++) {
        auto ev = (*in)->Next(ctx);
        if (ev && *ev) (*ev)->Ack();
      }
      inputs.push_back(*in);
    }
    const long rss1 = rssKiB();
    // For a profiler attached to the idle part alone.
    if (const char* mark = std::getenv("QUORVAND_BENCH_IDLE_MARK"); mark != nullptr && *mark != '\0') {
      std::ofstream(mark) << ::getpid() << '\n';
    }
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpuSeconds() - cpu0;
    state.counters["cpu_pct_of_core"] = cpu / 10.0 * 100;
    state.counters["rss_KiB_per_input"] = double(rss1 - rss0) / kInputs;
    for (auto& in : inputs) (void)in->Close();
  }
}

BENCHMARK(BM_RotatedDocker)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareReader)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RotatedCompressed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_IdleInputs)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
